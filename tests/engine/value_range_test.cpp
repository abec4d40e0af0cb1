/*
 * Checks that integer property values are held to a minimum and maximum, with reserved codes
 * standing for overflow and underflow. Each case stores a bit pattern in host order, runs the
 * check, then compares both the result and the value left behind, because the check may replace
 * the value in place. The mode flags decide whether a value outside the limits is refused or
 * replaced by a code; MidCheckValueRangeClamp takes no mode and accepts both codes.
 */
#include "engine/value_range.hpp"

#include <gtest/gtest.h>

#include <array>

#include "engine/bytes.hpp"
#include "engine/object_model.hpp"
#include "engine/status.hpp"

namespace {

// The low three bits of these type codes give the width in bytes. That holds for the integer types
// used here, whose widths are 1, 2 and 4.
int width_of(uint8_t type) { return type & 0x07; }

// Stores the low bytes of bits at the type's width, in host order, and leaves the rest zero. For
// an 8-bit type, 0xF6 fills only value[0], which a signed type reads as -10.
std::array<uint8_t, 4> host_value(uint8_t type, uint32_t bits)
{
    std::array<uint8_t, 4> value{};
    switch (width_of(type)) {
    case 1: value[0] = static_cast<uint8_t>(bits); break;
    case 2: store_host16(value.data(), static_cast<uint16_t>(bits)); break;
    default: store_host32(value.data(), bits); break;
    }
    return value;
}

// Reads back what host_value stored, without sign extension: an S8 of 0x80 comes back as 0x80, not
// 0xFFFFFF80. Expected values must therefore be written at the type's own width.
uint32_t host_bits(uint8_t type, const std::array<uint8_t, 4>& value)
{
    switch (width_of(type)) {
    case 1: return value[0];
    case 2: return load_host16(value.data());
    default: return load_host32(value.data());
    }
}

// The value and its expected result are patterns of the type's width, while min and max are always
// 32 bits wide. A signed 8-bit -10 is thus 0xF6 as a value but 0xFFFFFFF6 as a limit.
struct range_case {
    const char* what;
    uint8_t type;
    uint32_t value;
    uint32_t min;
    uint32_t max;
    uint8_t mode;
    int32_t expected;
    uint32_t after; // the value once tested
};

// With neither flag set, a value outside the limits is refused and left unchanged, even if it
// equals a code.
constexpr uint8_t NO_CODES = 0;
constexpr uint8_t OVER = RANGE_CLAMP_OVER;
constexpr uint8_t UNDER = RANGE_CLAMP_UNDER;
constexpr uint8_t BOTH = RANGE_CLAMP_OVER | RANGE_CLAMP_UNDER;

// For every integer type: the limits, one past them with and without the
// code replacement, and the codes themselves. Signed limits are passed as
// their 32-bit patterns.
// clang-format off
constexpr range_case range_cases[] = {
    // signed 8-bit, range -10..50
    {"s8 at min", PROP_TYPE_S8, 0xF6, 0xFFFFFFF6, 50, NO_CODES, MID_OK, 0xF6},
    {"s8 at max", PROP_TYPE_S8, 50, 0xFFFFFFF6, 50, NO_CODES, MID_OK, 50},
    {"s8 inside", PROP_TYPE_S8, 0xFB, 0xFFFFFFF6, 50, NO_CODES, MID_OK, 0xFB},
    {"s8 below refused", PROP_TYPE_S8, 0xEC, 0xFFFFFFF6, 50, NO_CODES, MID_ERR_PARAM, 0xEC},
    {"s8 below replaced", PROP_TYPE_S8, 0xEC, 0xFFFFFFF6, 50, UNDER, MID_RANGE_UNDERFLOW, 0x80},
    {"s8 above refused", PROP_TYPE_S8, 51, 0xFFFFFFF6, 50, UNDER, MID_ERR_PARAM, 51},
    {"s8 above replaced", PROP_TYPE_S8, 51, 0xFFFFFFF6, 50, OVER, MID_RANGE_OVERFLOW, 0x7F},
    {"s8 overflow code", PROP_TYPE_S8, 0x7F, 0, 0x7F, OVER, MID_RANGE_OVERFLOW, 0x7F},
    {"s8 underflow code", PROP_TYPE_S8, 0x80, 0xFFFFFF80, 0, UNDER, MID_RANGE_UNDERFLOW, 0x80},
    // unsigned 8-bit
    {"u8 at limits", PROP_TYPE_U8, 0xFD, 0, 0xFD, NO_CODES, MID_OK, 0xFD},
    {"u8 underflow code", PROP_TYPE_U8, 0xFE, 0, 100, UNDER, MID_RANGE_UNDERFLOW, 0xFE},
    {"u8 underflow code above max", PROP_TYPE_U8, 0xFE, 0, 0xFD, NO_CODES, MID_ERR_PARAM, 0xFE},
    {"u8 overflow code", PROP_TYPE_U8, 0xFF, 0, 0xFD, BOTH, MID_RANGE_OVERFLOW, 0xFF},
    {"u8 above replaced", PROP_TYPE_U8, 101, 0, 100, BOTH, MID_RANGE_OVERFLOW, 0xFF},
    {"u8 below min", PROP_TYPE_U8, 0, 1, 255, NO_CODES, MID_ERR_PARAM, 0},
    {"u8 below replaced", PROP_TYPE_U8, 0, 1, 255, UNDER, MID_RANGE_UNDERFLOW, 0xFE},
    {"u8 0x80 is large", PROP_TYPE_U8, 0x80, 0, 100, NO_CODES, MID_ERR_PARAM, 0x80},
    // signed 16-bit, range -32767..32766
    {"s16 at min", PROP_TYPE_S16, 0x8001, 0xFFFF8001, 32766, NO_CODES, MID_OK, 0x8001},
    {"s16 at max", PROP_TYPE_S16, 32766, 0xFFFF8001, 32766, NO_CODES, MID_OK, 32766},
    {"s16 overflow code", PROP_TYPE_S16, 0x7FFF, 0xFFFF8001, 32766, BOTH, MID_RANGE_OVERFLOW, 0x7FFF},
    {"s16 overflow code refused", PROP_TYPE_S16, 0x7FFF, 0xFFFF8001, 32766, UNDER, MID_ERR_PARAM, 0x7FFF},
    {"s16 underflow code", PROP_TYPE_S16, 0x8000, 0xFFFF8001, 32766, BOTH, MID_RANGE_UNDERFLOW, 0x8000},
    {"s16 below replaced", PROP_TYPE_S16, 0xFFFF, 1, 32766, UNDER, MID_RANGE_UNDERFLOW, 0x8000},
    {"s16 above replaced", PROP_TYPE_S16, 200, 0xFFFFFF9C, 100, OVER, MID_RANGE_OVERFLOW, 0x7FFF},
    // unsigned 16-bit
    {"u16 overflow code unchanged", PROP_TYPE_U16, 0xFFFF, 0, 65533, OVER, MID_RANGE_OVERFLOW, 0xFFFF},
    {"u16 overflow code refused", PROP_TYPE_U16, 0xFFFF, 0, 65533, NO_CODES, MID_ERR_PARAM, 0xFFFF},
    {"u16 underflow code", PROP_TYPE_U16, 0xFFFE, 0, 65533, BOTH, MID_RANGE_UNDERFLOW, 0xFFFE},
    {"u16 at max", PROP_TYPE_U16, 65533, 0, 65533, NO_CODES, MID_OK, 65533},
    {"u16 0x8000 is large", PROP_TYPE_U16, 0x8000, 0, 32766, NO_CODES, MID_ERR_PARAM, 0x8000},
    {"u16 below replaced", PROP_TYPE_U16, 0, 1, 65533, UNDER, MID_RANGE_UNDERFLOW, 0xFFFE},
    // signed 32-bit, range -999999999..999999999
    {"s32 at min", PROP_TYPE_S32, 0xC4653601, 0xC4653601, 999999999, NO_CODES, MID_OK, 0xC4653601},
    {"s32 at max", PROP_TYPE_S32, 999999999, 0xC4653601, 999999999, NO_CODES, MID_OK, 999999999},
    {"s32 below refused", PROP_TYPE_S32, 0xC4653600, 0xC4653601, 999999999, OVER, MID_ERR_PARAM, 0xC4653600},
    {"s32 below replaced", PROP_TYPE_S32, 0xC4653600, 0xC4653601, 999999999, BOTH, MID_RANGE_UNDERFLOW,
     0x80000000},
    {"s32 above replaced", PROP_TYPE_S32, 1000000000, 0xC4653601, 999999999, BOTH, MID_RANGE_OVERFLOW,
     0x7FFFFFFF},
    {"s32 negative max", PROP_TYPE_S32, 0, 0xC4653601, 0xFFFFFFFF, NO_CODES, MID_ERR_PARAM, 0},
    {"s32 overflow code", PROP_TYPE_S32, 0x7FFFFFFF, 1, 999999999, OVER, MID_RANGE_OVERFLOW, 0x7FFFFFFF},
    // unsigned 32-bit
    {"u32 above refused", PROP_TYPE_U32, 70000, 0, 65533, NO_CODES, MID_ERR_PARAM, 70000},
    {"u32 above replaced", PROP_TYPE_U32, 70000, 0, 65533, OVER, MID_RANGE_OVERFLOW, 0xFFFFFFFF},
    {"u32 at max", PROP_TYPE_U32, 4294967293, 0, 4294967293, BOTH, MID_OK, 4294967293},
    {"u32 underflow code", PROP_TYPE_U32, 0xFFFFFFFE, 0, 4294967293, BOTH, MID_RANGE_UNDERFLOW, 0xFFFFFFFE},
    {"u32 high bit is large", PROP_TYPE_U32, 0x80000000, 0, 999999999, NO_CODES, MID_ERR_PARAM, 0x80000000},
    {"u32 below replaced", PROP_TYPE_U32, 5, 10, 20, UNDER, MID_RANGE_UNDERFLOW, 0xFFFFFFFE},
};
// clang-format on

} // namespace

// The signed codes are the type's largest value for overflow and its smallest for underflow; the
// unsigned ones are the largest value and the one below it, such as 0xFF and 0xFE. An admitted
// code takes precedence over the limits: with RANGE_CLAMP_OVER, an S8 of 0x7F reports overflow
// even when max is 0x7F, and with RANGE_CLAMP_UNDER, a U8 of 0xFE reports underflow although it
// lies above a max of 100.
TEST(ValueRange, CodesAndLimitsOfEveryIntegerType)
{
    for (const auto& c : range_cases) {
        SCOPED_TRACE(c.what);
        auto value = host_value(c.type, c.value);
        // The copy must be taken before the call, which may overwrite value in place.
        const auto untouched = value;
        EXPECT_EQ(MidCheckValueRange(value.data(), c.type, c.min, c.max, c.mode), c.expected);
        EXPECT_EQ(host_bits(c.type, value), c.after);
        // Bytes beyond the type's width are never written.
        for (auto i = static_cast<size_t>(width_of(c.type)); i < 4; ++i) {
            // For a U8 this covers bytes 1 to 3, for a 16-bit type bytes 2 and 3; for a 32-bit
            // type the loop does not run.
            EXPECT_EQ(value[i], untouched[i]);
        }
    }
}

// A max of 65533 leaves 0xFFFE and 0xFFFF free as the two codes of a U16. Both are reported and
// kept as they are, while the limits themselves pass as ordinary values.
TEST(ValueRange, ClampAdmitsBothCodes)
{
    struct {
        uint32_t value;
        int32_t expected;
        uint32_t after;
    } cases[] = {
        {0xFFFF, MID_RANGE_OVERFLOW, 0xFFFF},
        {0xFFFE, MID_RANGE_UNDERFLOW, 0xFFFE},
        {65533, MID_OK, 65533},
        {0, MID_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto value = host_value(PROP_TYPE_U16, c.value);
        EXPECT_EQ(MidCheckValueRangeClamp(value.data(), PROP_TYPE_U16, 0, 65533), c.expected);
        EXPECT_EQ(host_bits(PROP_TYPE_U16, value), c.after);
    }
    // 150 is over the limit but is not itself a code, so it has to be replaced by the overflow
    // code 0xFF.
    auto value = host_value(PROP_TYPE_U8, 150);
    EXPECT_EQ(MidCheckValueRangeClamp(value.data(), PROP_TYPE_U8, 0, 100), MID_RANGE_OVERFLOW);
    EXPECT_EQ(value[0], 0xFF);
}

// The stored 1 lies within 0..100, so for an accepted integer type nothing would be wrong with it
// and each refusal must come from the type.
TEST(ValueRange, RefusesOtherTypesAndNullValues)
{
    uint8_t value[4] = {1, 0, 0, 0};
    for (uint32_t type : {0x91u, 0x81u, 0x00u, 0x13u, 0xF4u, 0x111u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(MidCheckValueRange(value, type, 0, 100, 3), MID_ERR_PARAM);
    }
    // PROP_TYPE_U8 and the limits are valid here, leaving the null pointer as the only reason to
    // refuse. Both entry points have to report it as a parameter error.
    EXPECT_EQ(MidCheckValueRange(nullptr, PROP_TYPE_U8, 0, 100, 3), MID_ERR_PARAM);
    EXPECT_EQ(MidCheckValueRangeClamp(nullptr, PROP_TYPE_U8, 0, 100), MID_ERR_PARAM);
}
