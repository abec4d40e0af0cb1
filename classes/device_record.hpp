// A device class whose record is the super class record followed by fields of
// its own. Two tables describe the class: its fields (record_field rows) and
// its value rules (the EPCs that share one value test). The operations serve
// the class's EPCs from them and hand every other EPC to the super class.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>

#include "classes/record_fields.hpp"
#include "classes/super_class.hpp"
#include "engine/object_model.hpp"
#include "engine/range_test.hpp"
#include "engine/status.hpp"

// A number or a fixed run of bytes: read whole; a shorter value is stored over
// the cleared field, so the field never takes bytes the value does not have.
constexpr record_field fixed_field(uint8_t epc, size_t offset, size_t width, field_change change)
{
    return {epc, static_cast<uint16_t>(offset), static_cast<uint8_t>(width), READ_WHOLE, WRITE_CLEARED,
            change, 0, 0, 0};
}

enum value_test_kind : uint8_t {
    TEST_ALWAYS,         // every value
    TEST_ONE_OF,         // the byte is one of the listed bytes
    TEST_RANGE,          // MidCheckValueRange (number, type, min, max, mode) on each of count numbers
                         // in turn; the first result that is not 0 ends the test
    TEST_SIGNED,         // 0 valid; a positive value tested from 1 to max, a negative one from min to -1
    TEST_SIGNED_NONZERO, // the same, but 0 refused: the sign carries the meaning
};

constexpr int VALUE_TEST_BYTES_MAX = 10;

struct value_test {
    value_test_kind kind;
    uint8_t type;   // integer type code of the number(s)
    uint32_t min;   // limits as 32-bit patterns, read with the type's width and signedness
    uint32_t max;
    uint8_t mode;   // RANGE_CLAMP_OVER, RANGE_CLAMP_UNDER
    uint8_t count;  // TEST_RANGE: numbers; TEST_ONE_OF: listed bytes
    std::array<uint8_t, VALUE_TEST_BYTES_MAX> bytes;
};

constexpr uint8_t RANGE_CLAMP_BOTH = RANGE_CLAMP_OVER | RANGE_CLAMP_UNDER;

constexpr value_test any_value() { return {TEST_ALWAYS, 0, 0, 0, 0, 0, {}}; }

constexpr value_test byte_one_of(std::initializer_list<uint8_t> allowed)
{
    value_test test{TEST_ONE_OF, PROP_TYPE_U8, 0, 0, 0, 0, {}};
    for (uint8_t byte : allowed) {
        test.bytes[test.count++] = byte;
    }
    return test;
}

constexpr value_test in_range(uint8_t type, uint32_t min, uint32_t max, uint8_t mode)
{
    return {TEST_RANGE, type, min, max, mode, 1, {}};
}

constexpr value_test each_in_range(uint8_t count, uint8_t type, uint32_t min, uint32_t max, uint8_t mode)
{
    return {TEST_RANGE, type, min, max, mode, count, {}};
}

enum signed_zero : uint8_t { ZERO_VALID, ZERO_REFUSED };

constexpr value_test signed_in_range(uint8_t type, int32_t min, int32_t max, uint8_t mode, signed_zero zero)
{
    return {zero == ZERO_VALID ? TEST_SIGNED : TEST_SIGNED_NONZERO, type, static_cast<uint32_t>(min),
            static_cast<uint32_t>(max), mode, 1, {}};
}

constexpr int VALUE_RULE_EPCS_MAX = 20;

// The EPCs that share one test; unused slots are 0.
struct value_rule {
    std::array<uint8_t, VALUE_RULE_EPCS_MAX> epcs;
    value_test test;
};

// Runs one test on a host-form value; 0, 4, or 30/31 from a range test.
int32_t run_value_test(const value_test& test, uint8_t* value);

// The rule testing epc, or null.
const value_rule* find_value_rule(std::span<const value_rule> rules, uint32_t epc);

// True when every field has exactly one rule and every rule EPC is a field:
// the class tests exactly what it stores.
constexpr bool rules_match_fields(std::span<const record_field> fields, std::span<const value_rule> rules)
{
    size_t rule_epcs = 0;
    for (const value_rule& rule : rules) {
        for (uint8_t epc : rule.epcs) {
            rule_epcs += epc != 0 ? 1 : 0;
        }
    }
    if (rule_epcs != fields.size()) {
        return false;
    }
    for (const record_field& field : fields) {
        int found = 0;
        for (const value_rule& rule : rules) {
            for (uint8_t epc : rule.epcs) {
                found += epc == field.epc ? 1 : 0;
            }
        }
        if (found != 1) {
            return false;
        }
    }
    return true;
}

// get_cb: the class's field, else the super class's property; size 0 and 4
// when neither serves epc. A null object, size or value gives 4, size untouched.
int32_t get_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                            uint8_t* size, uint8_t* value, uint8_t reserved);

// set_cb: the class's field, else the super class's property with its status;
// the other part of the record stays as it was. A value longer than its field
// is refused (4) and nothing is stored. A null object or value gives 4.
template <typename Record>
int32_t set_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                            uint8_t size, const uint8_t* value, uint8_t reserved)
{
    static_assert(std::is_standard_layout_v<Record> && offsetof(Record, super) == 0,
                  "a device class record starts with the super class record");
    if (object == nullptr || object->storage == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    if (find_record_field(fields, epc) == nullptr) {
        return SuperSetProperty(object, epc, size, value, reserved);
    }
    return write_record_property<Record>(object, fields, epc, size, value, MID_ERR_PARAM);
}

// check_cb: the class's rule for epc, else the super class's check. A null value gives 4.
int32_t check_device_property(std::span<const value_rule> rules, uint32_t epc, uint8_t* value, uint32_t reserved);
