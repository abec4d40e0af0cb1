/*
 * Binds the solar record to the shared device operations through two constant tables. One maps an
 * EPC to an offset and width for reads and writes, and the other maps it to a validity test. Both
 * must name the same EPCs, or the static assertion stops the build, so a new property needs a row
 * in each. No state is kept here; values live in the record behind the object's storage pointer.
 */
#include "classes/solar_power.hpp"

#include <cstddef>

#include "classes/device_operations.hpp"

namespace {

// Offset and width of a member of the solar record.
#define SOLAR_FIELD(member) offsetof(solar_record_t, member), sizeof(solar_record_t::member)

// clang-format off
constexpr record_field solar_fields[] = {
    //          epc   field                                                                change
    fixed_field(0xD0, SOLAR_FIELD(system_interconnection_status),                          CHANGE_NEVER),
    fixed_field(0xE0, SOLAR_FIELD(measured_instantaneous_amount_of_electricity_generated), CHANGE_NEVER),
    fixed_field(0xE1, SOLAR_FIELD(measured_cumulative_amount_of_electricity_generated),    CHANGE_NEVER),
    fixed_field(0xE2, SOLAR_FIELD(resetting_cumulative_amount_of_electricity_generated),   CHANGE_NEVER),
    fixed_field(0xE3, SOLAR_FIELD(measured_cumulative_amount_of_electricity_sold),         CHANGE_NEVER),
    fixed_field(0xE4, SOLAR_FIELD(resetting_cumulative_amount_of_electricity_sold),        CHANGE_NEVER),
    fixed_field(0xE5, SOLAR_FIELD(power_generation_limit_set_one),                         CHANGE_NEVER),
    fixed_field(0xE6, SOLAR_FIELD(power_generation_limit_set_two),                         CHANGE_NEVER),
    fixed_field(0xE7, SOLAR_FIELD(power_limit_setting_electricity_sales),                  CHANGE_NEVER),
    fixed_field(0xE8, SOLAR_FIELD(rated_power_value_power_generation),                     CHANGE_NEVER),
    fixed_field(0xE9, SOLAR_FIELD(rated_power_value_power_generation_independent),         CHANGE_NEVER),
};
// clang-format on

#undef SOLAR_FIELD

// Every other EPC (0xD1 to 0xDF included) goes to the super class.
// clang-format off
constexpr check_row solar_checks[] = {
    // EPCs                       valid when
    { {0xD0},                     byte_one_of<0x00, 0x01, 0x02> },
    { {0xE0},                     each_with_codes<PROP_TYPE_U16, 0, 65533> },
    { {0xE1, 0xE3},               in_range<PROP_TYPE_U32, 0, 999999999> },
    { {0xE2, 0xE4},               byte_one_of<0x00> },
    { {0xE5},                     in_range<PROP_TYPE_U8, 0, 100> },
    { {0xE6, 0xE7, 0xE8, 0xE9},   in_range<PROP_TYPE_U16, 0, 65533> },
};
// clang-format on

static_assert(checked_epcs(solar_checks) == field_epcs(solar_fields), "the generator checks exactly what it stores");

} // namespace

// Reads use the same table as writes, so both directions agree on where a value lies and how wide
// it is.
int32_t SolarGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved)
{
    return read_device_property(object, solar_fields, epc, size, value, reserved);
}

// The value is not range-tested against solar_checks here; a caller that wants the limits applied
// calls SolarCheckProperty first. For the two-byte 0xE6, a third byte would be dropped.
int32_t SolarSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t reserved)
{
    // The table carries bare offsets, so the record type named here must be the one they were
    // computed from.
    return write_device_property<solar_record_t>(object, solar_fields, epc, size, value, reserved);
}

// No length is passed, so value must already hold the full field, four bytes for 0xE1 for example.
int32_t SolarCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved)
{
    return check_device_property(solar_checks, epc, value, reserved);
}
