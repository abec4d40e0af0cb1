// Host form <-> wire form of property values, driven by the type code.
// Both forms share one packed layout; only the byte order of the numeric
// fields differs (date and raw bytes are never reordered).
#pragma once

#include <cstdint>

enum : int32_t {
    CONV_TO_WIRE = 1,
    CONV_TO_HOST = 2,
};

// Converts one value; returns the bytes written (= read), 0 on failure
// (bad direction, null buffer, unknown type, count of 0 or below, or a
// value that would exceed 255 bytes). Type 0x81 is a byte string like 0x91.
// Reads the type's full layout for the given count from source, whatever
// length the value arrived with: callers hand it buffers of 255 bytes.
int32_t MidEndianConvert(uint32_t type, int32_t count, int32_t direction, const uint8_t* source,
                         uint8_t* destination);

// Wire form -> host form of a received value; returns its decoded size, or -1
// (null buffer, unknown type, negative count). Byte strings, integers and 0xF1
// take count as their element count; the variable-length composites (0xF6,
// 0xF8..0xFB) take count as the received length: they read at most count
// bytes of source, convert only the fields wholly inside them, leave the rest
// of destination untouched and report count, at most their layout's total.
// The fixed composites ignore count and read their whole layout.
int32_t MidDecodeRecvValue(uint8_t* destination, const uint8_t* source, uint32_t type, int32_t count);
