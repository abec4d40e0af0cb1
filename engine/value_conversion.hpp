// Host form <-> wire form of property values, driven by the type code.
#pragma once

#include <cstdint>

enum : int32_t {
    CONV_TO_WIRE = 1,
    CONV_TO_HOST = 2,
};

// Converts one value; returns the bytes written (= read), 0 on failure.
// source must hold the type's full layout for the given count.
int32_t MidEndianConvert(uint32_t type, int32_t count, int32_t direction, const uint8_t* source,
                         uint8_t* destination);

// Wire form -> host form of a received value; returns its decoded size, or -1.
// Variable-length types read at most count bytes of source.
int32_t MidDecodeRecvValue(uint8_t* destination, const uint8_t* source, uint32_t type, int32_t count);
