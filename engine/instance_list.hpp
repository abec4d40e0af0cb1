// Instance lists (the node profile's 0xD5 and 0xD6 values): a count byte, then
// 3-byte EOJs, at most 84 in one value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr int INSTANCE_ENTRY_SIZE = 3;
constexpr int INSTANCE_LIST_MAX = 84;
constexpr int INSTANCE_LIST_SIZE = 1 + INSTANCE_ENTRY_SIZE * INSTANCE_LIST_MAX;
static_assert(INSTANCE_LIST_SIZE <= 255, "a whole list fits one property value");

// Writes the count byte (which may count more objects than are listed) and
// the EOJs that fit in out; returns the bytes written, 0 when out is empty.
size_t encode_instance_list(uint8_t count, std::span<const uint32_t> eojs, std::span<uint8_t> out);

// The EOJs of a received list into eojs: as many as its count byte claims,
// the whole entries present hold and eojs has room for. Returns how many.
size_t decode_instance_list(std::span<const uint8_t> value, std::span<uint32_t> eojs);
