// What the device classes with fields of their own share. A class's record is
// the super class record followed by its fields; a field table says where each
// EPC of the class lives, and the get and set serve those EPCs from it and hand
// every other EPC to the super class. The check is a table too, each row
// naming the EPCs that share one value test, so that a class reads like the
// list of its properties.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "classes/record_fields.hpp"
#include "classes/super_class.hpp"
#include "engine/object_model.hpp"
#include "engine/value_range.hpp"
#include "engine/status.hpp"

// A number or a fixed run of bytes: read whole; a shorter value is stored over
// the cleared field, so the field never takes bytes the value does not have.
constexpr record_field fixed_field(uint8_t epc, size_t offset, size_t width, field_change change)
{
    return {epc, static_cast<uint16_t>(offset), static_cast<uint8_t>(width), READ_WHOLE, WRITE_CLEARED, change, 0, 0,
            0};
}

// The get of a device class: a field of its own, else the super class; an EPC
// that neither serves gives size 0 and 4. A null object, size or value gives 4,
// size untouched.
int32_t read_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                             uint8_t* size, uint8_t* value, uint8_t reserved);

// The set of a device class: a field of its own, else the super class, whose
// status is returned; the other part of the record stays as it was. A field
// takes its width whatever the size says: a longer value gives its first
// bytes, a shorter one is followed by zeros, never by the bytes after it.
// A null object or value gives 4.
template <typename Record>
int32_t write_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                              uint8_t size, const uint8_t* value, uint8_t reserved)
{
    static_assert(std::is_standard_layout_v<Record> && offsetof(Record, super) == 0,
                  "a device class record starts with the super class record");
    if (object == nullptr || object->storage == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    const record_field* field = find_record_field(fields, epc);
    if (field == nullptr) {
        return SuperSetProperty(object, epc, size, value, reserved);
    }
    uint8_t taken = size < field->width ? size : field->width;
    return write_record_property<Record>(object, fields, epc, taken, value, MID_ERR_PARAM);
}

// A test of a host-form value: 0 valid, 4 refused, 30/31 for the overflow and
// underflow codes. A test may replace the value by a code, as the range test does.
using value_test_fn = int32_t (*)(uint8_t* value);

constexpr int CHECK_ROW_EPCS = 20;

struct check_row {
    std::array<uint8_t, CHECK_ROW_EPCS> epcs; // the unused slots hold 0, which is no EPC
    value_test_fn test;
};

// The test of the row that names epc, or null.
value_test_fn find_value_test(std::span<const check_row> rows, uint32_t epc);

// The check of a device class: the test of the row naming epc, else the super
// class's check. A null value gives 4.
int32_t check_device_property(std::span<const check_row> rows, uint32_t epc, uint8_t* value, uint32_t reserved);

// A set of EPCs, for stating at compile time what a class stores and what it
// checks: the union of two sets that share an EPC, or a set given an EPC
// twice, is marked repeated, so equal sets name each EPC exactly once.
struct epc_set {
    std::array<bool, 256> has{};
    bool repeated = false;

    constexpr epc_set& add(uint8_t epc)
    {
        if (epc != 0) {
            repeated = repeated || has[epc];
            has[epc] = true;
        }
        return *this;
    }
    constexpr friend epc_set operator|(epc_set a, const epc_set& b)
    {
        a.repeated = a.repeated || b.repeated;
        for (int epc = 1; epc < 256; ++epc) {
            if (b.has[static_cast<size_t>(epc)]) {
                a.add(static_cast<uint8_t>(epc));
            }
        }
        return a;
    }
    constexpr bool operator==(const epc_set&) const = default;
};

constexpr epc_set field_epcs(std::span<const record_field> fields)
{
    epc_set set;
    for (const record_field& field : fields) {
        set.add(field.epc);
    }
    return set;
}

constexpr epc_set checked_epcs(std::span<const check_row> rows)
{
    epc_set set;
    for (const check_row& row : rows) {
        for (uint8_t epc : row.epcs) {
            set.add(epc);
        }
    }
    return set;
}

constexpr epc_set listed_epcs(std::span<const uint8_t> epcs)
{
    epc_set set;
    for (uint8_t epc : epcs) {
        set.add(epc);
    }
    return set;
}

// The value tests the classes share; a class adds its own for what only it has.

inline int32_t always_valid(uint8_t*) { return MID_OK; }
inline int32_t never_valid(uint8_t*) { return MID_ERR_PARAM; }

template <uint8_t... Allowed> int32_t byte_one_of(uint8_t* value)
{
    return check_byte_one_of(value[0], {Allowed...});
}

template <uint8_t Low, uint8_t High> int32_t byte_between(uint8_t* value)
{
    return value[0] >= Low && value[0] <= High ? MID_OK : MID_ERR_PARAM;
}

// Hour byte at most 23, minute byte at most 59.
inline int32_t time_of_day(uint8_t* value) { return value[0] <= 23 && value[1] <= 59 ? MID_OK : MID_ERR_PARAM; }

constexpr uint8_t RANGE_CLAMP_BOTH = RANGE_CLAMP_OVER | RANGE_CLAMP_UNDER;

// Count numbers of one integer type in a row, each tested by MidCheckValueRange
// with mode; the first result that is not 0 is returned and the numbers after
// it are not looked at.
int32_t check_each_in_range(uint8_t* value, uint8_t type, uint32_t min, uint32_t max, uint8_t mode, int count);

// A signed number: 0 is valid or refused as zero_valid says; a positive number
// is tested from 1 to max, a negative one from min to -1, with mode.
int32_t check_signed_range(uint8_t* value, uint8_t type, int32_t min, int32_t max, uint8_t mode, bool zero_valid);

// Plain range test of one number: no code is admitted.
template <uint8_t Type, uint32_t Min, uint32_t Max> int32_t in_range(uint8_t* value)
{
    return MidCheckValueRange(value, Type, Min, Max, 0);
}

template <uint8_t Type, uint32_t Min, uint32_t Max, uint8_t Mode, int Count> int32_t each_in_range(uint8_t* value)
{
    return check_each_in_range(value, Type, Min, Max, Mode, Count);
}

// Both codes admitted, values beyond the range replaced by them.
template <uint8_t Type, uint32_t Min, uint32_t Max, int Count = 1> int32_t each_with_codes(uint8_t* value)
{
    return check_each_in_range(value, Type, Min, Max, RANGE_CLAMP_BOTH, Count);
}

// A measured signed value: 0 valid, both codes admitted.
template <uint8_t Type, int32_t Min, int32_t Max> int32_t signed_with_codes(uint8_t* value)
{
    return check_signed_range(value, Type, Min, Max, RANGE_CLAMP_BOTH, true);
}

// A signed setting whose sign carries the meaning: 0 refused, no code admitted.
template <uint8_t Type, int32_t Min, int32_t Max> int32_t signed_nonzero(uint8_t* value)
{
    return check_signed_range(value, Type, Min, Max, 0, false);
}
