/*
 * Serves reads and value checks for device classes by table lookup, handing an EPC that no row
 * names to the super class functions. A read looks among the record fields first; a check looks
 * among the check rows and calls the test function found there. The two range helpers at the end
 * do the work behind such tests and leave each comparison to MidCheckValueRange.
 */
#include "classes/device_operations.hpp"

#include "engine/bytes.hpp"
#include "engine/property_type.hpp"

namespace {

// The width in bytes of an integer type's numbers; the checks take no other types.
// (A walk over the table rather than a pointer test, which the sanitizer build
// cannot evaluate at compile time.)
constexpr int number_width(uint8_t type)
{
    for (const property_type_desc& t : property_types) {
        if (t.code == type) {
            return t.layout == value_layout::integers ? t.element_width : 0;
        }
    }
    // Width 0 also stands for a type the table does not list.
    return 0;
}
static_assert(number_width(PROP_TYPE_S8) == 1 && number_width(PROP_TYPE_U8) == 1);
static_assert(number_width(PROP_TYPE_S16) == 2 && number_width(PROP_TYPE_U16) == 2);
static_assert(number_width(PROP_TYPE_S32) == 4 && number_width(PROP_TYPE_U32) == 4);

int32_t signed_number(uint8_t type, const uint8_t* value)
{
    switch (number_width(type)) {
    case 2: return static_cast<int16_t>(load_host16(value));
    case 4: return static_cast<int32_t>(load_host32(value));
    default: return static_cast<int8_t>(value[0]);
    }
}

constexpr uint32_t MINUS_ONE = 0xFFFFFFFF; // -1 as a 32-bit pattern, read with any signed width

} // namespace

int32_t read_device_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                             uint8_t* size, uint8_t* value, uint8_t reserved)
{
    if (object == nullptr || object->storage == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    if (find_record_field(fields, epc) != nullptr) {
        return read_record_property(object, fields, epc, size, value);
    }
    // The super class's own status is not passed on: each failure becomes size 0 and
    // MID_ERR_PARAM.
    if (SuperGetProperty(object, epc, size, value, reserved) != MID_OK) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    return MID_OK;
}

value_test_fn find_value_test(std::span<const check_row> rows, uint32_t epc)
{
    // Unused row slots hold 0, so without this test EPC 0 would match a partly filled row and get
    // its test.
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

int32_t check_device_property(std::span<const check_row> rows, uint32_t epc, uint8_t* value, uint32_t reserved)
{
    if (value == nullptr) {
        return MID_ERR_PARAM;
    }
    value_test_fn test = find_value_test(rows, epc);
    return test != nullptr ? test(value) : SuperCheckProperty(epc, value, reserved);
}

int32_t check_each_in_range(uint8_t* value, uint8_t type, uint32_t min, uint32_t max, uint8_t mode, int count)
{
    for (int i = 0; i < count; ++i) {
        // The step is the number's width: three S16 numbers are read at offsets 0, 2 and 4.
        int32_t result = MidCheckValueRange(value + i * number_width(type), type, min, max, mode);
        if (result != MID_OK) {
            return result;
        }
    }
    return MID_OK;
}

int32_t check_signed_range(uint8_t* value, uint8_t type, int32_t min, int32_t max, uint8_t mode, bool zero_valid)
{
    int32_t number = signed_number(type, value);
    if (number == 0) {
        return zero_valid ? MID_OK : MID_ERR_PARAM;
    }
    // The sign picks the half of the range: for S16 from -100 to 200, -10 is tested from
    // 0xFFFFFF9C to 0xFFFFFFFF and 10 from 1 to 200. Zero is settled above, so neither half has to
    // hold it.
    return number > 0 ? MidCheckValueRange(value, type, 1, static_cast<uint32_t>(max), mode)
                      : MidCheckValueRange(value, type, static_cast<uint32_t>(min), MINUS_ONE, mode);
}
