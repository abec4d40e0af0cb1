/*
 * Serves the battery's properties by pairing a field table, which says where a value sits in the
 * record and whether a change is recorded, with a check table, which says which values are
 * acceptable. Get and set go through the first table and check goes through the second, so storing
 * and judging a value are separate calls. A compile-time comparison keeps the EPCs of the two
 * tables identical; even 0xE6, which accepts anything, needs its check row for that reason. The
 * tables are constant and the values live behind each object's storage pointer, so the same
 * functions serve several batteries without mixing their values.
 */
#include "classes/storage_battery.hpp"

#include <cstddef>

#include "classes/device_operations.hpp"

namespace {

// Offset and width of a member of the battery record.
#define BATTERY_FIELD(member) offsetof(battery_record_t, member), sizeof(battery_record_t::member)

// The four announced properties record a change of their stored value.
// clang-format off
constexpr record_field battery_fields[] = {
    //          epc   field                                                           change
    fixed_field(0xA0, BATTERY_FIELD(ac_effective_capacity_charging),                  CHANGE_NEVER),
    fixed_field(0xA1, BATTERY_FIELD(ac_effective_capacity_discharging),               CHANGE_NEVER),
    fixed_field(0xA2, BATTERY_FIELD(ac_charging_capacity),                            CHANGE_NEVER),
    fixed_field(0xA3, BATTERY_FIELD(ac_discharging_capacity),                         CHANGE_NEVER),
    fixed_field(0xA4, BATTERY_FIELD(ac_charging_possible_amount),                     CHANGE_NEVER),
    fixed_field(0xA5, BATTERY_FIELD(ac_discharging_possible_amount),                  CHANGE_NEVER),
    fixed_field(0xA6, BATTERY_FIELD(ac_charging_upper_limit_setting),                 CHANGE_NEVER),
    fixed_field(0xA7, BATTERY_FIELD(ac_discharge_lower_limit_setting),                CHANGE_NEVER),
    fixed_field(0xA8, BATTERY_FIELD(ac_cumulative_charging_power_amount),             CHANGE_NEVER),
    fixed_field(0xA9, BATTERY_FIELD(ac_cumulative_discharging_power_amount),          CHANGE_NEVER),
    fixed_field(0xAA, BATTERY_FIELD(ac_charging_amount_set_value),                    CHANGE_FIELD),
    fixed_field(0xAB, BATTERY_FIELD(ac_discharge_amount_set_value),                   CHANGE_FIELD),
    fixed_field(0xC7, BATTERY_FIELD(ac_electrical_power_freeze),                      CHANGE_NEVER),
    fixed_field(0xC8, BATTERY_FIELD(minimal_maximal_charging_power),                  CHANGE_NEVER),
    fixed_field(0xC9, BATTERY_FIELD(minimal_maximal_discharging_power),               CHANGE_NEVER),
    fixed_field(0xCA, BATTERY_FIELD(minimal_maximal_charging_current),                CHANGE_NEVER),
    fixed_field(0xCB, BATTERY_FIELD(minimal_maximal_discharging_current),             CHANGE_NEVER),
    fixed_field(0xCC, BATTERY_FIELD(re_interconnection_permission_settings),          CHANGE_NEVER),
    fixed_field(0xCD, BATTERY_FIELD(operation_permission_settings),                   CHANGE_NEVER),
    fixed_field(0xCE, BATTERY_FIELD(self_sustained_operation_permission_settings),    CHANGE_NEVER),
    fixed_field(0xCF, BATTERY_FIELD(running_status),                                  CHANGE_FIELD),
    fixed_field(0xD0, BATTERY_FIELD(rated_Electric_energy),                           CHANGE_NEVER),
    fixed_field(0xD1, BATTERY_FIELD(rated_capacity),                                  CHANGE_NEVER),
    fixed_field(0xD2, BATTERY_FIELD(rated_voltage),                                   CHANGE_NEVER),
    fixed_field(0xD3, BATTERY_FIELD(instantaneous_charge_discharge_power),            CHANGE_NEVER),
    fixed_field(0xD4, BATTERY_FIELD(instantaneous_charge_discharge_current),          CHANGE_NEVER),
    fixed_field(0xD5, BATTERY_FIELD(instantaneous_charge_discharge_voltage),          CHANGE_NEVER),
    fixed_field(0xD6, BATTERY_FIELD(integrated_discharge_power),                      CHANGE_NEVER),
    fixed_field(0xD7, BATTERY_FIELD(reset_Integrated_discharge_power),                CHANGE_NEVER),
    fixed_field(0xD8, BATTERY_FIELD(integrated_charging_power),                       CHANGE_NEVER),
    fixed_field(0xD9, BATTERY_FIELD(reset_Integrated_charging_power),                 CHANGE_NEVER),
    fixed_field(0xDA, BATTERY_FIELD(operation_mode_setting),                          CHANGE_FIELD),
    fixed_field(0xDB, BATTERY_FIELD(system_combination_status),                       CHANGE_NEVER),
    fixed_field(0xDC, BATTERY_FIELD(minimal_maximal_charging_power_independent),      CHANGE_NEVER),
    fixed_field(0xDD, BATTERY_FIELD(minimal_maximal_discharging_power_independent),   CHANGE_NEVER),
    fixed_field(0xDE, BATTERY_FIELD(minimal_maximal_charging_current_independent),    CHANGE_NEVER),
    fixed_field(0xDF, BATTERY_FIELD(minimal_maximal_discharging_current_independent), CHANGE_NEVER),
    fixed_field(0xE0, BATTERY_FIELD(specify_charging_discharging_one),                CHANGE_NEVER),
    fixed_field(0xE1, BATTERY_FIELD(specify_charging_discharging_two),                CHANGE_NEVER),
    fixed_field(0xE2, BATTERY_FIELD(remaining_amount_of_storage_one),                 CHANGE_NEVER),
    fixed_field(0xE3, BATTERY_FIELD(remaining_amount_of_storage_two),                 CHANGE_NEVER),
    fixed_field(0xE4, BATTERY_FIELD(remaining_amount_of_storage_three),               CHANGE_NEVER),
    fixed_field(0xE5, BATTERY_FIELD(degraded_state),                                  CHANGE_NEVER),
    fixed_field(0xE6, BATTERY_FIELD(type_batteries),                                  CHANGE_NEVER),
    fixed_field(0xE7, BATTERY_FIELD(specify_charging_energy_one),                     CHANGE_NEVER),
    fixed_field(0xE8, BATTERY_FIELD(specify_discharging_energy_one),                  CHANGE_NEVER),
    fixed_field(0xE9, BATTERY_FIELD(specify_charging_energy_two),                     CHANGE_NEVER),
    fixed_field(0xEA, BATTERY_FIELD(specify_discharging_energy_two),                  CHANGE_NEVER),
    fixed_field(0xEB, BATTERY_FIELD(specify_charging_energy_power),                   CHANGE_NEVER),
    fixed_field(0xEC, BATTERY_FIELD(specify_discharging_energy_power),                CHANGE_NEVER),
    fixed_field(0xED, BATTERY_FIELD(specify_charging_energy_current),                 CHANGE_NEVER),
    fixed_field(0xEE, BATTERY_FIELD(specify_discharging_energy_current),              CHANGE_NEVER),
    fixed_field(0xEF, BATTERY_FIELD(rated_voltage_independent),                       CHANGE_NEVER),
};
// clang-format on

#undef BATTERY_FIELD

// 0xA0 to 0xEF: 0xAC to 0xC6, which the class does not serve, go to the super class, which refuses them.
// clang-format off
constexpr check_row battery_checks[] = {
    // EPCs                                                       valid when
    { {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA8, 0xA9, 0xAA, 0xAB,
       0xC7, 0xD0, 0xD6, 0xD8, 0xE2, 0xE7, 0xE8, 0xEB, 0xEC},       in_range<PROP_TYPE_U32, 0, 999999999> },
    { {0xA6, 0xA7, 0xE4, 0xE5},                                     in_range<PROP_TYPE_U8, 0, 100> },
    { {0xC8, 0xC9, 0xDC, 0xDD},                                     each_in_range<PROP_TYPE_U32, 0, 999999999, RANGE_CLAMP_OVER, 2> },
    { {0xCA, 0xCB, 0xDE, 0xDF},                                     each_in_range<PROP_TYPE_U16, 0, 32766, RANGE_CLAMP_OVER, 2> },
    { {0xCC, 0xCD, 0xCE},                                           byte_one_of<0x41, 0x42> },
    { {0xCF, 0xDA},                                                 byte_one_of<0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x48, 0x49> },
    { {0xD1, 0xD2, 0xE3, 0xE9, 0xEA, 0xEF},                         in_range<PROP_TYPE_U16, 0, 32766> },
    { {0xD3},                                                       signed_with_codes<PROP_TYPE_S32, -999999999, 999999999> },
    { {0xD4, 0xD5},                                                 signed_with_codes<PROP_TYPE_S16, -32767, 32766> },
    { {0xD7, 0xD9},                                                 byte_one_of<0x00> },
    { {0xDB},                                                       byte_one_of<0x00, 0x01, 0x02> },
    { {0xE0},                                                       signed_nonzero<PROP_TYPE_S32, -999999999, 999999999> },
    { {0xE1},                                                       signed_nonzero<PROP_TYPE_S16, -32767, 32766> },
    { {0xE6},                                                       always_valid },
    { {0xED, 0xEE},                                                 in_range<PROP_TYPE_U16, 0, 65533> },
};
// clang-format on

static_assert(checked_epcs(battery_checks) == field_epcs(battery_fields),
              "the battery checks exactly what it stores");

} // namespace

// Unlike the meter's get, nothing is picked out before the table lookup: no battery property is
// packed or has a variable length. The pairs are plain fields too, so 0xC8 is one block of eight
// bytes and 0xCA one of four, minimum first. The value buffer has to have room for the widest
// property that may be asked for.
int32_t BatteryGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved)
{
    // Offsets and widths in the table come from offsetof and sizeof on battery_record_t, so
    // reordering or widening a member needs no edit here. The object's storage must really be a
    // battery_record_t, because a bare offset applied to another class's record would reach
    // unrelated bytes.
    return read_device_property(object, battery_fields, epc, size, value, reserved);
}

// A pair is written as a whole, so its two halves cannot be set one at a time. Four bytes sent to
// 0xC8 fill the minimum and leave the maximum at zero instead of keeping the earlier maximum; ten
// bytes fill both and the last two are ignored. Limits are not tested against battery_checks on
// this path, so a caller that needs them enforced must run BatteryCheckProperty before the set.
int32_t BatterySetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t reserved)
{
    // Whether a change is recorded is decided by the table row, not by this function: announcing
    // another property means altering its CHANGE_NEVER entry. The explicit record type has to
    // match the one used for the table's offsets, since the rows themselves do not carry it.
    return write_device_property<battery_record_t>(object, battery_fields, epc, size, value, reserved);
}

// Only the EPC and the bytes are judged, with no object at hand, so a value cannot be compared
// with what is stored: 0xA6 and 0xA7 are each held to 0 to 100, but never against each other.
// There is no length argument either, so value must span the whole field, eight bytes for 0xC8.
// The pointer is not const, unlike the one given to set, so pass a writable buffer.
int32_t BatteryCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved)
{
    // The row is chosen by EPC, and EPCs with the same rule share one. For instance 0xCF and 0xDA
    // take the same list of codes, in which 0x46 and 0x48 appear but 0x47 does not, so treating it
    // as a plain range from 0x40 to 0x49 would let a wrong code through. Likewise 0xE0 and 0xE1
    // are signed but exclude zero.
    return check_device_property(battery_checks, epc, value, reserved);
}
