// Property maps (the status-change, Set and Get maps): a count byte, then the
// EPCs themselves while there are at most 15, or else a 16-byte bitmap in which
// EPC 0x80 + 16 b + j is bit b of byte j. The change records of local objects
// keep the same bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr int PROPERTY_MAP_LIST_MAX = 15;
constexpr int PROPERTY_MAP_BITMAP_BYTES = 16;
// A whole map in bitmap form: the count byte and the bitmap.
constexpr int PROPERTY_MAP_SIZE = 1 + PROPERTY_MAP_BITMAP_BYTES;

struct property_map_bit {
    size_t byte; // index into the bitmap, which starts after the count byte
    uint8_t mask;
};

constexpr property_map_bit property_map_bit_of(uint8_t epc)
{
    return {static_cast<size_t>(epc & 0x0F), static_cast<uint8_t>(1u << ((epc >> 4) & 7))};
}

inline void property_map_set(std::span<uint8_t> bitmap, uint8_t epc)
{
    property_map_bit bit = property_map_bit_of(epc);
    if (bit.byte < bitmap.size()) {
        bitmap[bit.byte] |= bit.mask;
    }
}

// A bitmap cut short lacks the EPCs of its missing bytes.
inline bool property_map_has(std::span<const uint8_t> bitmap, uint8_t epc)
{
    property_map_bit bit = property_map_bit_of(epc);
    return bit.byte < bitmap.size() && (bitmap[bit.byte] & bit.mask) != 0;
}

// Writes the map of epcs (each from 0x80 up, none twice) into out, the bytes
// after its length cleared; returns its length.
size_t encode_property_map(std::span<const uint8_t> epcs, std::span<uint8_t, PROPERTY_MAP_SIZE> out);

// The EPCs of a received map value (pdc as received, map the bytes of it that
// arrived) into epcs, as many as it holds room for; returns how many. A pdc
// above 16 is a bitmap, giving ascending EPCs; a count byte that claims more
// EPCs than the list holds gives those it holds.
size_t decode_property_map(std::span<const uint8_t> map, uint8_t pdc, std::span<uint8_t> epcs);
