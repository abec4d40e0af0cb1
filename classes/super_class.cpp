/*
 * Serves the properties that device objects share by driving get and set from one table of offsets
 * into super_record_t, while check is a switch on the EPC. Each table row gives a property's
 * place, its width, how its length is found on reading and whether a change is recorded, so the
 * functions here only test arguments and special cases before handing over to the record
 * functions. Get and set need an object with storage; check sees only a host-form value. The
 * Generic functions wrap the Super ones and narrow the result codes of get and set.
 */
#include "classes/super_class.hpp"

#include <cstddef>

#include "classes/property_tables.hpp"
#include "classes/record_fields.hpp"
#include "engine/status.hpp"
#include "engine/value_range.hpp"

namespace {

// Offset and width of a member of the super class record.
#define SUPER_FIELD(member) offsetof(super_record_t, member), sizeof(super_record_t::member)
#define SUPER_LENGTH(member) offsetof(super_record_t, member)

// clang-format off
constexpr record_field super_fields[] = {
    // epc   field                                                read                write          change        length byte                     marker  short
    { 0x80, SUPER_FIELD(operating_status),                  READ_WHOLE,         WRITE_CLEARED, CHANGE_FIELD, 0,                              0,      0 },
    { 0x81, SUPER_FIELD(installation_location),             READ_MARKED,        WRITE_CLEARED, CHANGE_FIELD, 0,                              0x01,   1 },
    { 0x82, SUPER_FIELD(specification_version_information), READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x83, SUPER_FIELD(node_identification_number),        READ_MARKED,        WRITE_CLEARED, CHANGE_NEVER, 0,                              0xFE,   9 },
    { 0x84, SUPER_FIELD(instant_used_electric_energy),      READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x85, SUPER_FIELD(total_used_electric_energy),        READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x86, SUPER_FIELD(manufacture_specific_error_code),   READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER, SUPER_LENGTH(error_code_len), 0,      0 },
    { 0x87, SUPER_FIELD(current_limit_setting),             READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x88, SUPER_FIELD(fail_status),                       READ_WHOLE,         WRITE_CLEARED, CHANGE_FIELD, 0,                              0,      0 },
    { 0x89, SUPER_FIELD(error_description),                 READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x8A, SUPER_FIELD(manufacture_code),                  READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x8B, SUPER_FIELD(factory_code),                      READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x8C, SUPER_FIELD(product_code),                      READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x8D, SUPER_FIELD(production_number),                 READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x8E, SUPER_FIELD(date_of_production),                READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x8F, SUPER_FIELD(power_saving_operation_setting),    READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x93, SUPER_FIELD(remote_control_setting),            READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x97, SUPER_FIELD(time_setting),                      READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x98, SUPER_FIELD(date_setting),                      READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x99, SUPER_FIELD(power_restriction_setting),         READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x9A, SUPER_FIELD(cumulative_operation_time),         READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER, 0,                              0,      0 },
    { 0x9D, SUPER_FIELD(status_change_property_map),        READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER, SUPER_LENGTH(status_map_len), 0,      0 },
    { 0x9E, SUPER_FIELD(set_property_map),                  READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER, SUPER_LENGTH(set_map_len),    0,      0 },
    { 0x9F, SUPER_FIELD(get_property_map),                  READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER, SUPER_LENGTH(get_map_len),    0,      0 },
};
// clang-format on

static_assert(fields_match_rows(super_fields, super_anlz_table), "each field holds its row's size");

#undef SUPER_FIELD
#undef SUPER_LENGTH

constexpr uint32_t EPC_INSTALLATION_LOCATION = 0x81;
constexpr uint8_t LOCATION_CODE_FOLLOWS = 0x01; // the location is a 17-byte code
constexpr uint8_t LOCATION_CODE_SIZE = 17;

} // namespace

// The row decides the length reported: a stored 0x83 starting with 0xFE is read as 17 bytes and
// one starting otherwise as 9, while 0x86 takes its length from error_code_len.
int32_t SuperGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t)
{
    if (object == nullptr || object->storage == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    return read_record_property(object, super_fields, epc, size, value);
}

int32_t SuperSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t)
{
    if (object == nullptr || object->storage == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    if (epc == EPC_INSTALLATION_LOCATION) {
        // The size is tested before value[0] is read, so an empty value is not touched; it then
        // expects 1 and is refused. A first byte of 0x01 needs size 17, and a first byte of 0x08
        // needs size 1.
        uint8_t expected = size > 0 && value[0] == LOCATION_CODE_FOLLOWS ? LOCATION_CODE_SIZE : 1;
        if (size != expected) {
            return MID_ERR_SIZE;
        }
    }
    // The template argument must be the record type the table's offsets are taken from, since the
    // record is copied and written back whole.
    return write_record_property<super_record_t>(object, super_fields, epc, size, value, MID_ERR_PARAM);
}

// There is no size argument, so the caller must pass the field's full width: 0x97 reads two bytes.
// The cases cover the same 24 EPCs as super_fields; a row added there needs a case here, or the
// default refuses its values.
int32_t SuperCheckProperty(uint32_t epc, uint8_t* value, uint32_t)
{
    if (value == nullptr) {
        return MID_ERR_PARAM;
    }
    switch (epc) {
    case 0x80: return check_byte_one_of(value[0], {0x30, 0x31});
    // Only the first byte is judged. 0x01, which announces the 17-byte form, lies below the
    // refused band, so the 16 bytes after it are not looked at.
    case 0x81: return check_byte_outside(value[0], 0x02, 0x07);
    case 0x82:
    case 0x83:
    case 0x86:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x99:
    case 0x9D:
    case 0x9E:
    case 0x9F: return MID_OK;
    // The range ends at 65533 because 65534 and 65535 are kept for the overflow and underflow
    // codes.
    case 0x84: return MidCheckValueRangeClamp(value, PROP_TYPE_U16, 0, 65533);
    case 0x85: return MidCheckValueRange(value, PROP_TYPE_U32, 0, 999999999, 0);
    case 0x87: return value[0] <= 100 ? MID_OK : MID_ERR_PARAM;
    case 0x88:
    case 0x8F: return check_byte_one_of(value[0], {0x41, 0x42});
    case 0x8E: return check_date(value, 0);
    // Clearing bit 0x20 maps 0x61 to 0x41 and 0x62 to 0x42. Only a copy is masked, so the value
    // keeps the letter case it came with.
    case 0x93:
        // upper and lower case letters mean the same setting
        return check_byte_one_of(static_cast<uint8_t>(value[0] & ~0x20), {0x41, 0x42});
    case 0x97: return value[0] <= 23 && value[1] <= 59 ? MID_OK : MID_ERR_PARAM;
    case 0x98: return check_date(value, 1);
    // Judges the unit byte alone; the 32-bit number behind it is not looked at.
    case 0x9A: return check_byte_one_of(value[0], {0x41, 0x42, 0x43, 0x44});
    default: return MID_ERR_PARAM;
    }
}

int32_t GenericGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved)
{
    if (object == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    // An object without storage is refused in this call. The length is zeroed on failure so that a
    // caller cannot take an old size for valid data.
    if (SuperGetProperty(object, epc, size, value, reserved) != MID_OK) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    return MID_OK;
}

// Folds every failure into one code: a two-byte 0x81 value gives MID_ERR_SIZE from
// SuperSetProperty but MID_ERR_PARAM here.
int32_t GenericSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t reserved)
{
    if (object == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    return SuperSetProperty(object, epc, size, value, reserved) == MID_OK ? MID_OK : MID_ERR_PARAM;
}

// Unlike get and set, the result passes through unchanged, so the overflow and underflow results
// still reach the caller.
int32_t GenericCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved)
{
    if (value == nullptr) {
        return MID_ERR_PARAM;
    }
    return SuperCheckProperty(epc, value, reserved);
}
