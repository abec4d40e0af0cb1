/*
 * Interprets value tests held as data: a rule found by EPC carries a test kind with its limits or
 * listed bytes, and run_value_test switches on that kind. The check tries the class's rules first
 * and the super class second, and the get does the same with record fields. No state is kept; the
 * tables come in with each call.
 */
#include "classes/device_record.hpp"

#include <algorithm>

#include "engine/bytes.hpp"

namespace {

// The integer type codes carry their width in bytes in the low nibble.
constexpr uint8_t number_width(uint8_t type) { return type & 0x0F; }
// The strides and range tests below depend on the low nibble being the width; a type code that
// broke this would stop the build here.
static_assert(number_width(PROP_TYPE_S8) == 1 && number_width(PROP_TYPE_U8) == 1);
static_assert(number_width(PROP_TYPE_S16) == 2 && number_width(PROP_TYPE_U16) == 2);
static_assert(number_width(PROP_TYPE_S32) == 4 && number_width(PROP_TYPE_U32) == 4);

int64_t signed_number(uint8_t type, const uint8_t* value)
{
    switch (type) {
    case PROP_TYPE_S16:
        return static_cast<int16_t>(load_host16(value));
    case PROP_TYPE_S32:
        return static_cast<int32_t>(load_host32(value));
    default:
        return static_cast<int8_t>(value[0]);
    }
}

constexpr uint32_t MINUS_ONE = 0xFFFFFFFF; // -1 as a 32-bit pattern, read with any signed width

} // namespace

int32_t run_value_test(const value_test& test, uint8_t* value)
{
    switch (test.kind) {
    case TEST_ALWAYS:
        return MID_OK;
    case TEST_ONE_OF: {
        // Only the first count bytes are searched, so the zeros filling the rest of the array do
        // not make 0 an allowed value.
        const uint8_t* end = test.bytes.data() + test.count;
        return std::find(test.bytes.data(), end, value[0]) != end ? MID_OK : MID_ERR_PARAM;
    }
    case TEST_RANGE:
        for (int i = 0; i < test.count; ++i) {
            int32_t result = MidCheckValueRange(value + i * number_width(test.type), test.type, test.min, test.max,
                                                test.mode);
            if (result != MID_OK) {
                return result;
            }
        }
        return MID_OK;
    case TEST_SIGNED:
    case TEST_SIGNED_NONZERO: {
        int64_t v = signed_number(test.type, value);
        if (v == 0) {
            return test.kind == TEST_SIGNED ? MID_OK : MID_ERR_PARAM;
        }
        // For S8 from -50 to 100, the byte 0xF6 is -10 and is tested from 0xFFFFFFCE to
        // 0xFFFFFFFF, while 0x0A is tested from 1 to 100.
        return v > 0 ? MidCheckValueRange(value, test.type, 1, test.max, test.mode)
                     : MidCheckValueRange(value, test.type, test.min, MINUS_ONE, test.mode);
    }
    }
    // Reached only with a kind outside the enum's values, which is refused.
    return MID_ERR_PARAM;
}

const value_rule* find_value_rule(std::span<const value_rule> rules, uint32_t epc)
{
    for (const value_rule& rule : rules) {
        for (uint8_t listed : rule.epcs) {
            // EPC 0 is kept from matching the unused slots, so it finds no rule and goes on to the
            // super class.
            if (listed != 0 && listed == epc) {
                return &rule;
            }
        }
    }
    return nullptr;
}

int32_t get_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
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

int32_t check_device_property(std::span<const value_rule> rules, uint32_t epc, uint8_t* value, uint32_t reserved)
{
    if (value == nullptr) {
        return MID_ERR_PARAM;
    }
    const value_rule* rule = find_value_rule(rules, epc);
    return rule != nullptr ? run_value_test(rule->test, value) : SuperCheckProperty(epc, value, reserved);
}
