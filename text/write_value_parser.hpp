// Turns a write value typed on the command line into property data (wire form).
#pragma once

#include <cstdint>

#include "engine/object_model.hpp"

// Parses text (split in place at commas) by def's type into out (255 bytes,
// cleared by the caller); stores the length. 0 on success, -1 on failure.
int32_t tavrisk_parse_write_value(char* text, const anlz_entry_t* def, uint8_t* len_out, uint8_t* out);
// Prints "Wrong value" and gives -1 for a text with a field that is no
// number (a byte type may instead be one 0x hex string); else 0. The parser
// itself reads such a field as 0, which must never reach a device.
int32_t tavrisk_check_write_text(const char* text, const anlz_entry_t* def);
// Hex digits to at most max bytes; returns the bytes written, or -1.
int32_t tavrisk_hex_to_bytes(const char* hex, uint8_t* out, int32_t max);
// 0..15 for a hex digit, 0 for anything else.
uint8_t tavrisk_hex_digit(char ch);

// A number that tavrisk_parse_write_value cut to its field's width, reported
// so: what was given, the field's width and what will be sent.
struct write_value_cut {
    bool cut;
    char field[32];
    uint8_t width;
    uint32_t sent;
};
// The first cut of the last value parsed; .cut is false when none was cut.
const write_value_cut& tavrisk_last_cut();
