// A received property value decoded into host form, as both result printers
// (text and JSON) read it: numbers at byte offsets, and the date-time field.
#pragma once

#include <cstdint>
#include <span>

#include "engine/bytes.hpp"
#include "engine/date_time.hpp"
#include "engine/object_model.hpp"

struct decoded_value {
    std::span<const uint8_t, PROPERTY_VALUE_MAX> bytes;
    int length; // the decoded length

    bool fits(int i, int width) const { return i + width <= length; }
    unsigned u8(int i) const { return bytes[static_cast<size_t>(i)]; }
    uint16_t u16(int i) const { return load_host16(&bytes[static_cast<size_t>(i)]); }
    int s16(int i) const { return static_cast<int16_t>(u16(i)); }
    uint32_t u32(int i) const { return load_host32(&bytes[static_cast<size_t>(i)]); }
    int32_t s32(int i) const { return static_cast<int32_t>(u32(i)); }
};

// The date-time field at the start of a dated value; seventh is the second
// (0xF4, 0xF5) or a count (0xF6, 0xF7).
struct date_time {
    int year, month, day, hour, minute, seventh;
};

inline date_time read_date_time(const decoded_value& v)
{
    uint32_t field[6] = {};
    MidGetDateTime(&v.bytes[0], &field[0], &field[1], &field[2], &field[3], &field[4], &field[5]);
    return {static_cast<int>(field[0]), static_cast<int>(field[1]), static_cast<int>(field[2]),
            static_cast<int>(field[3]), static_cast<int>(field[4]), static_cast<int>(field[5])};
}

// Where the numbers of the composite layouts stand.
constexpr int DATED_NUMBER_AT = 7;     // 0xF4, 0xF5, 0xF6: after the date-time field
constexpr int HOURLY_TOTAL_AT = 103;   // 0xF5
constexpr int HOURLY_MINUTES_AT = 107; // 0xF5
constexpr int DAY_NUMBERS = 48;        // 0xF2: after a 16-bit day number
constexpr int PREDICTION_AT = 3;       // 0xFC: after month, day and hour

// The count byte of 0xF8..0xFB as the list is read: 0xFD stands for one element.
inline int counted_list_count(unsigned declared)
{
    constexpr unsigned COUNT_MEANING_ONE = 0xFD;
    return declared == COUNT_MEANING_ONE ? 1 : static_cast<int>(declared);
}
