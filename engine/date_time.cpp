#include "engine/date_time.hpp"

#include <cstring>

#include "engine/bytes.hpp"
#include "engine/status.hpp"

namespace {

constexpr uint32_t YEAR_MAX = 9999;
constexpr int DATED_NUMBER_OFFSET = DATE_TIME_SIZE; // the numbers follow the date-time field
// The numbers fill 7 + 4 * 24 = 103 bytes, so the total starts there and the minutes four bytes
// later. The assertions below tie these offsets to the record sizes.
constexpr int HOURLY_TOTAL_OFFSET = 103;
constexpr int HOURLY_MINUTES_OFFSET = 107;
constexpr int PREDICTION_VALUES_OFFSET = 3;
constexpr int PREDICTION_VALUES = 24;
static_assert(HOURLY_MINUTES_OFFSET + 2 == HOURLY_RECORD_SIZE);
static_assert(PREDICTION_VALUES_OFFSET + 2 * PREDICTION_VALUES == PREDICTION_RECORD_SIZE);

} // namespace

int32_t MidGetDateTime(const uint8_t* datetime, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                       uint32_t* minute, uint32_t* seventh)
{
    if (datetime == nullptr || year == nullptr || month == nullptr || day == nullptr || hour == nullptr ||
        minute == nullptr || seventh == nullptr) {
        return MID_ERR_PARAM;
    }
    *year = load_be16(datetime);
    *month = datetime[2];
    *day = datetime[3];
    *hour = datetime[4];
    *minute = datetime[5];
    *seventh = datetime[6];
    return MID_OK;
}

unsigned days_in_month(unsigned year, unsigned month)
{
    constexpr uint8_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29u : days[month - 1];
}

int32_t MidCheckDateTime(const uint8_t* datetime)
{
    uint32_t year, month, day, hour, minute, seventh;
    if (MidGetDateTime(datetime, &year, &month, &day, &hour, &minute, &seventh) != MID_OK) {
        return MID_ERR_PARAM;
    }
    // The day is not held against the length of its month.
    const bool valid = year <= YEAR_MAX && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
                       minute <= 59 && seventh <= 59;
    return valid ? MID_OK : MID_ERR_PARAM;
}

// Copies field by field because the stored struct can have padding after its seven date bytes,
// while the packed number starts right at 7. length is output only; out needs room for 11 bytes.
int32_t MidPackDatedValue(const dated_value_t* value, uint32_t* length, uint8_t* out)
{
    if (value == nullptr || length == nullptr || out == nullptr) {
        return MID_ERR_PARAM;
    }
    std::memcpy(out, value->datetime, DATE_TIME_SIZE);
    store_host32(out + DATED_NUMBER_OFFSET, value->value);
    *length = DATED_VALUE_SIZE;
    return MID_OK;
}

int32_t MidUnpackDatedValue(const uint8_t* packed, dated_value_t* value)
{
    if (packed == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    std::memcpy(value->datetime, packed, DATE_TIME_SIZE);
    value->value = load_host32(packed + DATED_NUMBER_OFFSET);
    return MID_OK;
}

int32_t MidCheckDatedValue(const uint8_t* packed, uint32_t low, uint32_t high)
{
    // This also turns away a null packed, so the load below has a pointer to read from.
    if (MidCheckDateTime(packed) != MID_OK) {
        return MID_ERR_PARAM;
    }
    const uint32_t number = load_host32(packed + DATED_NUMBER_OFFSET);
    // "No data" escapes the bounds but not the date check. With bounds 0 to 100, 0xFFFFFFFE passes
    // and 101 fails.
    const bool valid = number == DATED_VALUE_NO_DATA || (number >= low && number <= high);
    return valid ? MID_OK : MID_ERR_PARAM;
}

int32_t MidUnpackHourlyRecord(const uint8_t* packed, hourly_record_t* record)
{
    if (packed == nullptr || record == nullptr) {
        return MID_ERR_PARAM;
    }
    std::memcpy(record->datetime, packed, DATE_TIME_SIZE);
    for (int i = 0; i < HOURLY_VALUES; ++i) {
        record->values[i] = load_host32(packed + DATED_NUMBER_OFFSET + 4 * i);
    }
    record->total = load_host32(packed + HOURLY_TOTAL_OFFSET);
    record->minutes = load_host16(packed + HOURLY_MINUTES_OFFSET);
    return MID_OK;
}

int32_t MidCheckPredictionRecord(const uint8_t* record, int32_t low, int32_t high)
{
    if (record == nullptr) {
        return MID_ERR_PARAM;
    }
    // Month, day and hour are checked as a date-time field of a valid year
    // with minute and second 1.
    const uint8_t datetime[DATE_TIME_SIZE] = {0x01, 0x01, record[0], record[1], record[2], 1, 1};
    // The year bytes 0x01 0x01 read as 257, so only the record's own three bytes can fail here.
    if (MidCheckDateTime(datetime) != MID_OK) {
        return MID_ERR_PARAM;
    }
    for (int i = 0; i < PREDICTION_VALUES; ++i) {
        // The cast restores the sign before widening: 0xFFFE becomes -2 rather than 65534, and so
        // compares correctly with a negative low.
        const int32_t number = static_cast<int16_t>(load_host16(record + PREDICTION_VALUES_OFFSET + 2 * i));
        if (number < low || number > high) {
            return MID_ERR_PARAM;
        }
    }
    return MID_OK;
}
