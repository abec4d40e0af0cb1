/*
 * Maps the controller's EPCs to members of controller_record_t through one field table and moves
 * values between that record and the caller. Get and set both pass through
 * ControllerAccessProperty, which looks the EPC up in the table and hands it to the super class
 * operations when there is no row. The value check stands apart: it is a switch on the EPC that
 * sees only the bytes, not the object. A new field therefore needs a record member, a row in the
 * field table, a matching row in controller_anlz_table and, if its values are restricted, a case
 * in the switch.
 */
#include "classes/controller.hpp"

#include <cstddef>

#include "classes/property_tables.hpp"
#include "classes/record_fields.hpp"
#include "engine/bytes.hpp"
#include "engine/status.hpp"
#include "engine/value_range.hpp"

namespace {

// Offset and width of a member of the controller record.
#define CONTROLLER_FIELD(member) offsetof(controller_record_t, member), sizeof(controller_record_t::member)
// Gives the offset alone, for the length byte column. Rows read whole put 0 there; the record
// starts with its super member, so offset 0 cannot belong to a length byte.
#define CONTROLLER_LENGTH(member) offsetof(controller_record_t, member)

// Fixed fields take a shorter value over their first bytes; variable fields
// remember the length written.
// clang-format off
constexpr record_field controller_fields[] = {
    // epc   field                                                               read                write           change        length byte                                     marker  short
    { 0xC0, CONTROLLER_FIELD(controller_id),                                READ_STORED_LENGTH, WRITE_OVERLAID, CHANGE_NEVER, CONTROLLER_LENGTH(controller_id_len),              0,      0 },
    { 0xC1, CONTROLLER_FIELD(management_number),                            READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xC2, CONTROLLER_FIELD(index),                                        READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xC3, CONTROLLER_FIELD(equipment_id),                                 READ_STORED_LENGTH, WRITE_OVERLAID, CHANGE_NEVER, CONTROLLER_LENGTH(equipment_id_len),               0,      0 },
    { 0xC4, CONTROLLER_FIELD(model),                                        READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xC5, CONTROLLER_FIELD(name),                                         READ_STORED_LENGTH, WRITE_OVERLAID, CHANGE_NEVER, CONTROLLER_LENGTH(name_len),                       0,      0 },
    { 0xC6, CONTROLLER_FIELD(connected_status),                             READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xC7, CONTROLLER_FIELD(equipment_factory_code),                       READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xC8, CONTROLLER_FIELD(equipment_product_code),                       READ_STORED_LENGTH, WRITE_OVERLAID, CHANGE_NEVER, CONTROLLER_LENGTH(equipment_product_code_len),     0,      0 },
    { 0xC9, CONTROLLER_FIELD(equipment_date_of_production),                 READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xCA, CONTROLLER_FIELD(equipment_date_of_registration_update_date),   READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xCB, CONTROLLER_FIELD(equipment_date_of_registration_update_version), READ_WHOLE,        WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xCC, CONTROLLER_FIELD(equipment_installation_location),              READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xCD, CONTROLLER_FIELD(equipment_fail_status),                        READ_WHOLE,         WRITE_OVERLAID, CHANGE_NEVER, 0,                                                 0,      0 },
    { 0xCE, CONTROLLER_FIELD(equipment_set_property_map),                   READ_STORED_LENGTH, WRITE_OVERLAID, CHANGE_NEVER, CONTROLLER_LENGTH(equipment_set_property_map_len), 0,      0 },
    { 0xCF, CONTROLLER_FIELD(equipment_get_property_map),                   READ_STORED_LENGTH, WRITE_OVERLAID, CHANGE_NEVER, CONTROLLER_LENGTH(equipment_get_property_map_len), 0,      0 },
    { 0xE0, CONTROLLER_FIELD(installation_location),                        READ_STORED_LENGTH, WRITE_OVERLAID, CHANGE_NEVER, CONTROLLER_LENGTH(installation_location_len),      0,      0 },
};
// clang-format on

static_assert(fields_match_rows(controller_fields, controller_anlz_table), "each field holds its row's size");

#undef CONTROLLER_FIELD
#undef CONTROLLER_LENGTH

constexpr uint8_t DATE_NOT_SET = 0xFF;

// A production date may be unknown (all 0xFF) or give only the year (month and day 0).
int32_t check_production_date(const uint8_t* value)
{
    // All four bytes must be 0xFF. This test has to come before the normal one, where the same
    // bytes would be refused for month 255.
    if (value[0] == DATE_NOT_SET && value[1] == DATE_NOT_SET && value[2] == DATE_NOT_SET &&
        value[3] == DATE_NOT_SET) {
        return MID_OK;
    }
    // The year travels high byte first: 0x07 0xE8 is 0x07E8, or 2024.
    uint16_t year = load_be16(value);
    uint8_t month = value[2];
    uint8_t day = value[3];
    bool year_valid = year >= 1 && year <= DATE_YEAR_MAX;
    // Month and day must both be 0 for this form. Month 0 with day 5 is not year_only, and it is
    // not dated either because that needs a month from 1 to 12, so it is refused.
    bool year_only = month == 0 && day == 0;
    bool dated = month >= 1 && month <= 12 && day <= 31;
    return year_valid && (year_only || dated) ? MID_OK : MID_ERR_PARAM;
}

} // namespace

int32_t ControllerAccessProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t access)
{
    if (object == nullptr || object->storage == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    // Any access value other than CONTROLLER_ACCESS_WRITE is treated as a read.
    bool write = access == CONTROLLER_ACCESS_WRITE;
    // The field table decides who owns an EPC. The super_record_t is the first member of
    // controller_record_t, so the super class part lies at the very start of the same storage.
    if (find_record_field(controller_fields, epc) == nullptr) {
        // size is an input on a write, so it is dereferenced here, but an output on a read, so the
        // pointer itself is passed on.
        return write ? SuperSetProperty(object, epc, *size, value, 0) : SuperGetProperty(object, epc, size, value, 0);
    }
    if (write) {
        return write_record_property<controller_record_t>(object, controller_fields, epc, *size, value, MID_OK);
    }
    return read_record_property(object, controller_fields, epc, size, value);
}

int32_t ControllerGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t)
{
    // The storage pointer is not tested here; ControllerAccessProperty does that before it touches
    // the record.
    if (object == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    return ControllerAccessProperty(object, epc, size, value, CONTROLLER_ACCESS_READ);
}

// size arrives by value, so the shared routine gets the address of this local copy, and nothing it
// might store there reaches the caller.
int32_t ControllerSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t)
{
    if (object == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    // The shared routine only reads value when writing.
    return ControllerAccessProperty(object, epc, &size, const_cast<uint8_t*>(value), CONTROLLER_ACCESS_WRITE);
}

// No length is passed in, so value must point to as many bytes as the cases read: four for the
// production date, one for the single-byte codes.
int32_t ControllerCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved)
{
    if (value == nullptr) {
        return MID_ERR_PARAM;
    }
    // The cases name the same EPCs as controller_fields, 0xC0 to 0xCF and 0xE0, so the split
    // between controller and super class is the same for checking as for access. The first group
    // takes any content.
    switch (epc) {
    case 0xC0:
    case 0xC3:
    case 0xC4:
    case 0xC5:
    case 0xC7:
    case 0xC8:
    case 0xCE:
    case 0xCF:
    case 0xE0: return MID_OK;
    case 0xC1:
    // The upper bound 65533 is 0xFFFD, which leaves 0xFFFE and 0xFFFF out of the range.
    case 0xCB: return MidCheckValueRange(value, PROP_TYPE_U16, 0, 65533, 0);
    // The range starts at 1, so unlike the management number an index of 0 is outside it.
    case 0xC2: return MidCheckValueRange(value, PROP_TYPE_U16, 1, 65533, 0);
    case 0xC6: return check_byte_one_of(value[0], {0x41, 0x42, 0x43, 0x44, 0xFF});
    case 0xC9: return check_production_date(value);
    case 0xCA: return check_date(value, 1);
    case 0xCC: return check_byte_outside(value[0], 0x01, 0x07);
    case 0xCD: return check_byte_one_of(value[0], {0x41, 0x42});
    default: return SuperCheckProperty(epc, value, reserved);
    }
}
