// Date-time fields and dated records: splitting, validating, and moving the
// dated values between their transmitted form and their stored form.
#pragma once

#include <cstdint>

// Sizes of the transmitted forms.
constexpr int DATE_TIME_SIZE = 7;          // year (big-endian 16-bit), month, day, hour, minute, seventh byte
constexpr int DATED_VALUE_SIZE = 11;       // date-time field, 32-bit number (host order) at 7
constexpr int HOURLY_RECORD_SIZE = 109;    // date-time field, 24 numbers, total at 103, minutes at 107
constexpr int PREDICTION_RECORD_SIZE = 51; // month, day, hour, 24 signed 16-bit numbers (host order)
constexpr int HOURLY_VALUES = 24;

// A dated number that means "no data", accepted whatever the bounds.
constexpr uint32_t DATED_VALUE_NO_DATA = 0xFFFFFFFE;

// Stored form of a dated value; the date-time bytes keep their raw order.
struct dated_value_t {
    uint8_t datetime[DATE_TIME_SIZE];
    uint32_t value;
};

// Stored form of a day of hourly values.
struct hourly_record_t {
    uint8_t datetime[DATE_TIME_SIZE];
    uint32_t values[HOURLY_VALUES];
    uint32_t total;
    uint16_t minutes;
};

// The days of a month of the Gregorian calendar (29 in February of a leap year); 0 for a
// month that is none.
unsigned days_in_month(unsigned year, unsigned month);

// All return 0, or 4 for a null pointer or an invalid value.
int32_t MidGetDateTime(const uint8_t* datetime, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                       uint32_t* minute, uint32_t* seventh);
int32_t MidCheckDateTime(const uint8_t* datetime);
int32_t MidPackDatedValue(const dated_value_t* value, uint32_t* length, uint8_t* out);
int32_t MidUnpackDatedValue(const uint8_t* packed, dated_value_t* value);
int32_t MidCheckDatedValue(const uint8_t* packed, uint32_t low, uint32_t high);
int32_t MidUnpackHourlyRecord(const uint8_t* packed, hourly_record_t* record);
int32_t MidCheckPredictionRecord(const uint8_t* record, int32_t low, int32_t high);
