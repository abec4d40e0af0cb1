// What the device classes with fields of their own share: the get and set
// that serve a class field or hand the EPC to the super class, and check
// operations written as tables, each row naming the EPCs that share one value
// test, so that a class's check reads like the list of its properties.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "classes/record_fields.hpp"
#include "classes/super_class.hpp"
#include "engine/object_model.hpp"
#include "engine/range_test.hpp"
#include "engine/status.hpp"

// The get of a device class: a field of its own, else the super class; an EPC
// that neither serves gives size 0 and 4.
inline int32_t read_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                                    uint8_t* size, uint8_t* value, uint8_t reserved)
{
    if (object == nullptr || object->storage == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    if (find_record_field(fields, epc) != nullptr) {
        return read_record_property(object, fields, epc, size, value);
    }
    if (SuperGetProperty(object, epc, size, value, reserved) != MID_OK) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    return MID_OK;
}

// The set of a device class: a field of its own, else the super class, whose
// status is returned. A field takes its width whatever the size says: a longer
// value gives its first bytes, a shorter one is followed by zeros, never by
// the bytes after it.
template <typename Record>
int32_t write_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                              uint8_t size, const uint8_t* value, uint8_t reserved)
{
    if (object == nullptr || object->storage == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    const record_field* field = find_record_field(fields, epc);
    if (field == nullptr) {
        return SuperSetProperty(object, epc, size, value, reserved);
    }
    return write_record_property<Record>(object, fields, epc, std::min(size, field->width), value, MID_ERR_PARAM);
}

// A test of a host-form value: 0 valid, 4 refused, 30/31 for the overflow and
// underflow codes. A test may replace the value by a code, as the range test does.
using value_test_fn = int32_t (*)(uint8_t* value);

constexpr int CHECK_ROW_EPCS = 10;

struct check_row {
    std::array<uint8_t, CHECK_ROW_EPCS> epcs; // the unused slots hold 0, which is no EPC
    value_test_fn test;
};

// The test of the row that names epc, or null.
inline value_test_fn find_value_test(std::span<const check_row> rows, uint32_t epc)
{
    if (epc == 0 || epc > 0xFF) {
        return nullptr;
    }
    for (const check_row& row : rows) {
        for (uint8_t listed : row.epcs) {
            if (listed == epc) {
                return row.test;
            }
        }
    }
    return nullptr;
}

// The check of a device class: the test of the row naming epc, else the
// super class's check.
inline int32_t check_device_property(std::span<const check_row> rows, uint32_t epc, uint8_t* value,
                                     uint32_t reserved)
{
    if (value == nullptr) {
        return MID_ERR_PARAM;
    }
    value_test_fn test = find_value_test(rows, epc);
    return test != nullptr ? test(value) : SuperCheckProperty(epc, value, reserved);
}

inline int32_t always_valid(uint8_t*) { return MID_OK; }
inline int32_t never_valid(uint8_t*) { return MID_ERR_PARAM; }

template <uint8_t... Allowed>
int32_t byte_one_of(uint8_t* value)
{
    return check_byte_one_of(value[0], {Allowed...});
}

template <uint8_t Low, uint8_t High>
int32_t byte_between(uint8_t* value)
{
    return value[0] >= Low && value[0] <= High ? MID_OK : MID_ERR_PARAM;
}

// Plain range test of one number: no code is admitted.
template <uint8_t Type, uint32_t Min, uint32_t Max>
int32_t in_range(uint8_t* value)
{
    return MidCheckValueRange(value, Type, Min, Max, 0);
}

constexpr int range_type_width(uint8_t type)
{
    switch (type) {
    case PROP_TYPE_S8:
    case PROP_TYPE_U8:
        return 1;
    case PROP_TYPE_S16:
    case PROP_TYPE_U16:
        return 2;
    default:
        return 4;
    }
}

// Count numbers in a row, each tested with both codes admitted; the first
// result that is not 0 is returned and the numbers after it are not looked at.
template <uint8_t Type, uint32_t Min, uint32_t Max, int Count = 1>
int32_t each_with_codes(uint8_t* value)
{
    for (int i = 0; i < Count; ++i) {
        int32_t result = MidCheckValueRangeClamp(value + i * range_type_width(Type), Type, Min, Max);
        if (result != MID_OK) {
            return result;
        }
    }
    return MID_OK;
}

// Hour byte at most 23, minute byte at most 59.
inline int32_t time_of_day(uint8_t* value)
{
    return value[0] <= 23 && value[1] <= 59 ? MID_OK : MID_ERR_PARAM;
}
