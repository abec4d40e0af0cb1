// Received frames as JSON Lines: one object per answer or notification, with
// its time, source, header fields and every property decoded by its
// definition, through the same tables as the text printers.
#pragma once

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <string>

#include "engine/object_model.hpp"
#include "net/ether.hpp"
#include "text/name_tables.hpp"

// Where a frame came from.
struct frame_source {
    char address[INET_ADDRSTRLEN]; // dotted text, empty when unknown
    uint16_t port;
    bool tcp;
};

// The sender of the frame last received on ctx.
frame_source frame_source_of(const ether_ctx_t* ctx);

// The JSON object (one line, no line end) of the frame's first length bytes,
// received at the given time; empty when no line could be built (no whole
// header, or no memory).
std::string json_frame_line(const uint8_t* frame, int32_t length, const frame_source& source,
                            std::chrono::system_clock::time_point received_at);

// A decoded value (length bytes of value, in host form) laid out by its type
// code as the JSON object {"value": ..., "unit": ...}, with the unit of the
// name row where the layout shows one; count is the definition's element count.
std::string json_decoded_value(uint8_t type, int count, std::span<const uint8_t, PROPERTY_VALUE_MAX> value,
                               int length, const name_entry_t* name);

// Writes the frame's line, stamped now, to the JSON stream. 0, or -1 when no
// line could be built.
int32_t print_json_frame(const uint8_t* frame, int32_t length, const frame_source& source);

// Makes standard output the JSON stream alone: the descriptor that was
// standard output carries the JSON lines (line-buffered), and descriptor 1,
// with everything else the program prints, goes to standard error. 0 or -1.
int32_t json_lines_open();
