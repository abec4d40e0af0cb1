/*
 * Checks one host-order integer against a minimum and maximum and, where the mode allows, replaces
 * an out-of-range value with the type's overflow or underflow code. The limits and codes arrive as
 * raw 32-bit patterns, which as_number turns into signed 64-bit numbers so that one comparison
 * serves every width and signedness.
 */
#include "engine/value_range.hpp"

#include <optional>

#include "engine/bytes.hpp"
#include "engine/property_type.hpp"
#include "engine/status.hpp"

namespace {

// The integers the range checks take, with their overflow and underflow codes:
// for a signed type its largest and smallest number, for an unsigned one its
// largest and the one below it.
struct range_type {
    int width; // bytes
    bool is_signed;
    uint32_t overflow_code;
    uint32_t underflow_code;
};

std::optional<range_type> find_range_type(uint32_t type)
{
    const property_type_desc* t = property_type_of(type);
    if (t == nullptr || t->layout != value_layout::integers) {
        return std::nullopt;
    }
    // Width 4 is handled apart because shifting a 32-bit 1 by 32 is undefined. For width 2 this
    // gives 0xFFFF and a sign bit of 0x8000, so the codes are 0x7FFF and 0x8000 when signed,
    // 0xFFFF and 0xFFFE when unsigned.
    const uint32_t all_ones = t->element_width == 4 ? 0xFFFFFFFFu : (1u << (8 * t->element_width)) - 1;
    const uint32_t sign_bit = (all_ones >> 1) + 1;
    if (t->is_signed) {
        return range_type{t->element_width, true, sign_bit - 1, sign_bit};
    }
    return range_type{t->element_width, false, all_ones, all_ones - 1};
}

// The low width bytes of bits, read with the type's signedness.
int64_t as_number(const range_type& type, uint32_t bits)
{
    // Narrowing drops the upper bits of a limit: 0xFFFFFFF6 for a signed one-byte type reads as
    // -10.
    switch (type.width) {
    case 1: return type.is_signed ? static_cast<int8_t>(bits) : static_cast<uint8_t>(bits);
    case 2: return type.is_signed ? static_cast<int16_t>(bits) : static_cast<uint16_t>(bits);
    default: return type.is_signed ? static_cast<int32_t>(bits) : static_cast<int64_t>(bits);
    }
}

uint32_t load_value(const range_type& type, const uint8_t* value)
{
    switch (type.width) {
    case 1: return *value;
    case 2: return load_host16(value);
    default: return load_host32(value);
    }
}

void store_value(const range_type& type, uint8_t* value, uint32_t bits)
{
    switch (type.width) {
    case 1: *value = static_cast<uint8_t>(bits); break;
    case 2: store_host16(value, static_cast<uint16_t>(bits)); break;
    default: store_host32(value, bits); break;
    }
}

} // namespace

int32_t MidCheckValueRange(uint8_t* value, uint32_t type, uint32_t min, uint32_t max, uint8_t mode)
{
    const std::optional<range_type> entry = find_range_type(type);
    if (value == nullptr || !entry) {
        return MID_ERR_PARAM;
    }
    const int64_t v = as_number(*entry, load_value(*entry, value));
    const bool clamp_over = (mode & RANGE_CLAMP_OVER) != 0;
    const bool clamp_under = (mode & RANGE_CLAMP_UNDER) != 0;

    // Codes already present are recognised before the limits are applied. For an unsigned byte
    // with max 100 and both clamps, 0xFE is reported as underflow; the max test alone would
    // rewrite it to 0xFF as overflow.
    if (clamp_over && v == as_number(*entry, entry->overflow_code)) {
        return MID_RANGE_OVERFLOW;
    }
    if (clamp_under && v == as_number(*entry, entry->underflow_code)) {
        return MID_RANGE_UNDERFLOW;
    }
    if (v > as_number(*entry, max)) {
        // Without the clamp flag the value is refused and left as it was.
        if (!clamp_over) {
            return MID_ERR_PARAM;
        }
        store_value(*entry, value, entry->overflow_code);
        return MID_RANGE_OVERFLOW;
    }
    if (v < as_number(*entry, min)) {
        if (!clamp_under) {
            return MID_ERR_PARAM;
        }
        // For a signed byte with min -10, a value of -20 becomes 0x80 and the result is 31.
        store_value(*entry, value, entry->underflow_code);
        return MID_RANGE_UNDERFLOW;
    }
    return MID_OK;
}

int32_t MidCheckValueRangeClamp(uint8_t* value, uint32_t type, uint32_t min, uint32_t max)
{
    return MidCheckValueRange(value, type, min, max, RANGE_CLAMP_OVER | RANGE_CLAMP_UNDER);
}
