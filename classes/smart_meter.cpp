#include "classes/smart_meter.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "classes/device_operations.hpp"
#include "engine/bytes.hpp"
#include "engine/status.hpp"

namespace {

// Offset and width of a member of the meter record.
#define METER_FIELD(member) offsetof(meter_record_t, member), sizeof(meter_record_t::member)
#define METER_LENGTH(member) offsetof(meter_record_t, member)

// The fields moved as they are stored; the two fixed-time readings (0xEA,
// 0xEB) are packed and unpacked instead. No meter field records a change.
// clang-format off
constexpr record_field meter_fields[] = {
    //          epc   field                                                        change
    fixed_field(0xD3, METER_FIELD(synthetic_transformation_ratio),                 CHANGE_NEVER),
    fixed_field(0xD7, METER_FIELD(integral_power_consumption_significant_figures), CHANGE_NEVER),
    fixed_field(0xE0, METER_FIELD(integral_power_consumption_forward),             CHANGE_NEVER),
    fixed_field(0xE1, METER_FIELD(integral_power_consumption_unit),                CHANGE_NEVER),
    fixed_field(0xE2, METER_FIELD(history_integral_power_consumption_forward),     CHANGE_NEVER),
    fixed_field(0xE3, METER_FIELD(integral_power_consumption_reverse),             CHANGE_NEVER),
    fixed_field(0xE4, METER_FIELD(history_integral_power_consumption_reverse),     CHANGE_NEVER),
    fixed_field(0xE5, METER_FIELD(integrated_history_collection_date),             CHANGE_NEVER),
    fixed_field(0xE7, METER_FIELD(instantaneous_power),                            CHANGE_NEVER),
    fixed_field(0xE8, METER_FIELD(instantaneous_current),                          CHANGE_NEVER),
    // History 2 reads back with the length it was given.
    { 0xEC, METER_FIELD(history_integral_power_consumption_forward2), READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER,
      METER_LENGTH(history_forward2_len), 0, 0 },
    fixed_field(0xED, METER_FIELD(instrument_certification_number2),               CHANGE_NEVER),
};
// clang-format on

#undef METER_FIELD
#undef METER_LENGTH

struct dated_field {
    uint8_t epc;
    dated_value_t meter_record_t::*member;
};

// clang-format off
constexpr dated_field meter_dated_fields[] = {
    { 0xEA, &meter_record_t::integral_power_consumption_forward_at_the_time },
    { 0xEB, &meter_record_t::integral_power_consumption_reverse_at_the_time },
};
// clang-format on

const dated_field* find_dated_field(uint32_t epc)
{
    auto found = std::find_if(std::begin(meter_dated_fields), std::end(meter_dated_fields),
                              [epc](const dated_field& field) { return field.epc == epc; });
    return found == std::end(meter_dated_fields) ? nullptr : found;
}

// EPCs of the meter's range that it defines no property for: refused, never handed on.
constexpr std::array<uint8_t, CHECK_ROW_EPCS> meter_refused_epcs = {0xD0, 0xD1, 0xD2, 0xD4, 0xD5, 0xD6, 0xE9};

bool is_refused(uint32_t epc)
{
    return epc != 0 &&
           std::find(meter_refused_epcs.begin(), meter_refused_epcs.end(), epc) != meter_refused_epcs.end();
}

constexpr uint32_t EPC_HISTORY2 = 0xEC;
constexpr int HISTORY2_COUNT_OFFSET = 6; // N, the seventh byte of the date-time field
constexpr int HISTORY2_PAIR_SIZE = 8;

constexpr uint32_t AMOUNT_MAX = 99999999;
constexpr uint16_t HISTORY_DAY_MAX = 99;
constexpr uint16_t HISTORY_DAY_NONE = 0x00FF;
constexpr int HISTORY_AMOUNTS = 48;
constexpr uint8_t COLLECTION_DAY_NONE = 0xFF;
constexpr uint32_t POWER_NO_DATA = 0x7FFFFFFE;
constexpr uint16_t CURRENT_NO_DATA = 0x7FFE;
constexpr uint8_t DATE_UNSET = 0xFF;

// A cumulative amount: 0 to 99999999, or the code for no data.
bool amount_valid(const uint8_t* number)
{
    uint32_t n = load_host32(number);
    return n == DATED_VALUE_NO_DATA || n <= AMOUNT_MAX;
}

bool amounts_valid(const uint8_t* first, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!amount_valid(first + 4 * i)) {
            return false;
        }
    }
    return true;
}

// Year to minute all 0xFF: no date.
bool date_unset(const uint8_t* datetime)
{
    return std::all_of(datetime, datetime + HISTORY2_COUNT_OFFSET, [](uint8_t b) { return b == DATE_UNSET; });
}

// A date of a half-hourly reading: year 1 to 9999, hour at most 23, minute 0 or 30.
bool half_hour_date(const uint8_t* datetime)
{
    uint8_t hour = datetime[4];
    uint8_t minute = datetime[5];
    return check_date(datetime, 1) == MID_OK && hour <= 23 && (minute == 0 || minute == 30);
}

bool pair_count_valid(uint8_t count) { return count >= 1 && count <= METER_HISTORY2_PAIRS_MAX; }

int32_t valid_if(bool valid) { return valid ? MID_OK : MID_ERR_PARAM; }

int32_t cumulative_amount(uint8_t* value) { return valid_if(amount_valid(value)); }

int32_t amount_unit(uint8_t* value) { return valid_if(value[0] <= 0x04 || (value[0] >= 0x0A && value[0] <= 0x0D)); }

int32_t half_hourly_history(uint8_t* value)
{
    uint16_t day = load_host16(value);
    return valid_if((day <= HISTORY_DAY_MAX || day == HISTORY_DAY_NONE) && amounts_valid(value + 2, HISTORY_AMOUNTS));
}

int32_t collection_day(uint8_t* value)
{
    return valid_if(value[0] == COLLECTION_DAY_NONE || value[0] <= HISTORY_DAY_MAX);
}

// The overflow and underflow codes are the only values outside the range, so
// the test reports them and never replaces a value.
int32_t instantaneous_power(uint8_t* value)
{
    if (load_host32(value) == POWER_NO_DATA) {
        return MID_OK;
    }
    return MidCheckValueRangeClamp(value, PROP_TYPE_S32, 0x80000001, 0x7FFFFFFD);
}

int32_t instantaneous_currents(uint8_t* value)
{
    for (uint8_t* current : {value, value + 2}) {
        if (load_host16(current) == CURRENT_NO_DATA) {
            continue;
        }
        int32_t result = MidCheckValueRangeClamp(current, PROP_TYPE_S16, static_cast<uint32_t>(-32767), 32766);
        if (result != MID_OK) {
            return result;
        }
    }
    return MID_OK;
}

int32_t fixed_time_reading(uint8_t* value)
{
    return valid_if(load_be16(value) != 0 && MidCheckDatedValue(value, 0, AMOUNT_MAX) == MID_OK);
}

int32_t half_hourly_history2(uint8_t* value)
{
    uint8_t pairs = value[HISTORY2_COUNT_OFFSET];
    return valid_if((date_unset(value) || half_hour_date(value)) && pair_count_valid(pairs) &&
                    amounts_valid(value + DATE_TIME_SIZE, 2 * pairs));
}

// Unset (the count then does not matter), or a half-hour date with a count.
int32_t history2_day(uint8_t* value)
{
    return valid_if(date_unset(value) || (half_hour_date(value) && pair_count_valid(value[HISTORY2_COUNT_OFFSET])));
}

// clang-format off
constexpr check_row meter_checks[] = {
    // EPCs            valid when
    { {0xD3},          in_range<PROP_TYPE_U32, 0, 999999> },
    { {0xD7},          in_range<PROP_TYPE_U8, 1, 8> },
    { {0xE0, 0xE3},    cumulative_amount },
    { {0xE1},          amount_unit },
    { {0xE2, 0xE4},    half_hourly_history },
    { {0xE5},          collection_day },
    { {0xE7},          instantaneous_power },
    { {0xE8},          instantaneous_currents },
    { {0xEA, 0xEB},    fixed_time_reading },
    { {0xEC},          half_hourly_history2 },
    { {0xED},          history2_day },
    { meter_refused_epcs, never_valid },
};
// clang-format on

constexpr epc_set dated_epcs()
{
    epc_set epcs;
    for (const dated_field& field : meter_dated_fields) {
        epcs.add(field.epc);
    }
    return epcs;
}

// Besides its fields the meter checks its fixed-time readings, kept apart, and the EPCs it refuses.
static_assert(checked_epcs(meter_checks) ==
                  (field_epcs(meter_fields) | dated_epcs() | listed_epcs(meter_refused_epcs)),
              "the meter checks exactly its fields, its fixed-time readings and the EPCs it refuses");

// History 2 holds N pairs after the date-time field; any other length is refused.
bool history2_length_valid(uint8_t size, const uint8_t* value)
{
    if (size < DATE_TIME_SIZE || size > METER_HISTORY2_SIZE) {
        return false;
    }
    uint8_t pairs = value[HISTORY2_COUNT_OFFSET];
    return pairs <= METER_HISTORY2_PAIRS_MAX && size == DATE_TIME_SIZE + HISTORY2_PAIR_SIZE * pairs;
}

int32_t write_dated_field(local_object_t* object, const dated_field& field, uint8_t size, const uint8_t* value)
{
    // Never read past the value: a short one is followed by zeros.
    uint8_t packed[DATED_VALUE_SIZE] = {};
    std::memcpy(packed, value, std::min<size_t>(size, sizeof packed));
    auto* stored = static_cast<meter_record_t*>(object->storage);
    meter_record_t copy = *stored;
    MidUnpackDatedValue(packed, &(copy.*field.member));
    *stored = copy;
    return MID_OK;
}

} // namespace

int32_t SmartMeterGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved)
{
    if (object == nullptr || object->storage == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    if (is_refused(epc)) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    if (const dated_field* dated = find_dated_field(epc)) {
        uint32_t length = 0;
        MidPackDatedValue(&(static_cast<const meter_record_t*>(object->storage)->*dated->member), &length, value);
        *size = static_cast<uint8_t>(length);
        return MID_OK;
    }
    return read_device_property(object, meter_fields, epc, size, value, reserved);
}

int32_t SmartMeterSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                              uint8_t reserved)
{
    if (object == nullptr || object->storage == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    if (is_refused(epc)) {
        return MID_ERR_PARAM;
    }
    if (const dated_field* dated = find_dated_field(epc)) {
        return write_dated_field(object, *dated, size, value);
    }
    if (epc == EPC_HISTORY2 && !history2_length_valid(size, value)) {
        return MID_ERR_PARAM;
    }
    return write_device_property<meter_record_t>(object, meter_fields, epc, size, value, reserved);
}

int32_t SmartMeterCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved)
{
    return check_device_property(meter_checks, epc, value, reserved);
}
