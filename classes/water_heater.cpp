/*
 * Describes the heater's own properties with two constant tables and hands them to the shared
 * device operations, so the three public functions hold no logic of their own. The field table
 * gives each EPC its offset and width in water_heater_record_t and whether a change is recorded;
 * the check table groups EPCs that share a rule and names the function that judges them. Get and
 * set go through the first table, check through the second. A static_assert compares the EPCs of
 * both at build time, so a property added to one alone does not compile.
 */
#include "classes/water_heater.hpp"

#include <cstddef>

#include "classes/device_operations.hpp"
#include "engine/date_time.hpp"
#include "engine/status.hpp"

namespace {

// Offset and width of a member of the water heater record.
#define HEATER_FIELD(member) offsetof(water_heater_record_t, member), sizeof(water_heater_record_t::member)

// Only 0xC2, 0xC3 and 0xEA record changes: 0xB0 and 0xB2 are announced too,
// but a change of theirs is not recorded.
// clang-format off
constexpr record_field water_heater_fields[] = {
    //          epc   field                                                                    change
    fixed_field(0xB0, HEATER_FIELD(automatic_water_heating_setting),                           CHANGE_NEVER),
    fixed_field(0xB1, HEATER_FIELD(automatic_water_temperature_control_setting),               CHANGE_NEVER),
    fixed_field(0xB2, HEATER_FIELD(water_heater_status),                                       CHANGE_NEVER),
    fixed_field(0xB3, HEATER_FIELD(water_heating_temperature_setting),                         CHANGE_NEVER),
    fixed_field(0xB4, HEATER_FIELD(manual_water_heating_stop_days_setting),                    CHANGE_NEVER),
    fixed_field(0xB5, HEATER_FIELD(manual_water_heating_stop_timer_setting),                   CHANGE_NEVER),
    fixed_field(0xB6, HEATER_FIELD(tank_running_mode),                                         CHANGE_NEVER),
    fixed_field(0xC0, HEATER_FIELD(daytime_reheating_permission_setting),                      CHANGE_NEVER),
    fixed_field(0xC1, HEATER_FIELD(measured_temperature_of_water_in_water_heater),             CHANGE_NEVER),
    fixed_field(0xC2, HEATER_FIELD(alarm_occurrence_status),                                   CHANGE_FIELD),
    fixed_field(0xC3, HEATER_FIELD(supplied_water_status),                                     CHANGE_FIELD),
    fixed_field(0xC4, HEATER_FIELD(bath_keep_temperature_time_setting),                        CHANGE_NEVER),
    fixed_field(0xC7, HEATER_FIELD(energy_shift_participation_state),                          CHANGE_NEVER),
    fixed_field(0xC8, HEATER_FIELD(boiling_start_reference_time),                              CHANGE_NEVER),
    fixed_field(0xC9, HEATER_FIELD(number_of_energy_shift),                                    CHANGE_NEVER),
    fixed_field(0xCA, HEATER_FIELD(daytime_boiling_shift_time_1),                              CHANGE_NEVER),
    fixed_field(0xCB, HEATER_FIELD(predictable_boiling_power_at_daytime_boiling_shift_time_1), CHANGE_NEVER),
    fixed_field(0xCC, HEATER_FIELD(power_consumption_per_hour_1),                              CHANGE_NEVER),
    fixed_field(0xCD, HEATER_FIELD(daytime_boiling_shift_time_2),                              CHANGE_NEVER),
    fixed_field(0xCE, HEATER_FIELD(predictable_boiling_power_at_daytime_boiling_shift_time_2), CHANGE_NEVER),
    fixed_field(0xCF, HEATER_FIELD(power_consumption_per_hour_2),                              CHANGE_NEVER),
    fixed_field(0xD1, HEATER_FIELD(temperature_of_supplied_water_setting),                     CHANGE_NEVER),
    fixed_field(0xD3, HEATER_FIELD(bath_water_temperature_setting),                            CHANGE_NEVER),
    fixed_field(0xE0, HEATER_FIELD(bath_water_volume_setting),                                 CHANGE_NEVER),
    fixed_field(0xE1, HEATER_FIELD(measured_amount_of_water_remaining_in_tank),                CHANGE_NEVER),
    fixed_field(0xE2, HEATER_FIELD(tank_capacity),                                             CHANGE_NEVER),
    fixed_field(0xE3, HEATER_FIELD(automatic_bath_water_heating_mode_setting),                 CHANGE_NEVER),
    fixed_field(0xE4, HEATER_FIELD(manual_bath_heating_function_setting),                      CHANGE_NEVER),
    fixed_field(0xE5, HEATER_FIELD(addition_of_hot_water_function_setting),                    CHANGE_NEVER),
    fixed_field(0xE6, HEATER_FIELD(slight_bath_water_temperature_lowering_function_setting),   CHANGE_NEVER),
    fixed_field(0xE7, HEATER_FIELD(bath_water_volume_setting_1),                               CHANGE_NEVER),
    fixed_field(0xE8, HEATER_FIELD(bath_water_volume_setting_2),                               CHANGE_NEVER),
    fixed_field(0xE9, HEATER_FIELD(bath_room_priority_setting),                                CHANGE_NEVER),
    fixed_field(0xEA, HEATER_FIELD(bath_running_status_monitoring),                            CHANGE_FIELD),
    fixed_field(0xEE, HEATER_FIELD(bath_water_volume_setting_3),                               CHANGE_NEVER),
    fixed_field(0xD4, HEATER_FIELD(bath_water_volume_setting_4),                               CHANGE_NEVER),
    fixed_field(0xD5, HEATER_FIELD(bath_water_volume_setting_4_level_max),                     CHANGE_NEVER),
    fixed_field(0xD6, HEATER_FIELD(volume_setting),                                            CHANGE_NEVER),
    fixed_field(0xD7, HEATER_FIELD(mute_setting),                                              CHANGE_NEVER),
    fixed_field(0xD8, HEATER_FIELD(supplied_water_capacity),                                   CHANGE_NEVER),
    fixed_field(0xD9, HEATER_FIELD(excess_power_amount_predicted_value),                       CHANGE_NEVER),
    fixed_field(0x90, HEATER_FIELD(on_timer_reservation_setting),                              CHANGE_NEVER),
    fixed_field(0x91, HEATER_FIELD(on_timer_setting),                                          CHANGE_NEVER),
    fixed_field(0xDB, HEATER_FIELD(winter_hp_unit_rated_power_consumption),                    CHANGE_NEVER),
    fixed_field(0xDC, HEATER_FIELD(mid_term_hp_unit_rated_power_consumption),                  CHANGE_NEVER),
    fixed_field(0xDD, HEATER_FIELD(summer_hp_unit_rated_power_consumption),                    CHANGE_NEVER),
};
// clang-format on

#undef HEATER_FIELD

// Lies outside 0 to 100, so heating_temperature has to let it through by name.
constexpr uint8_t TEMPERATURE_AUTOMATIC = 0xFD;
// The three lowest bits set: a larger byte must have a higher bit set.
constexpr uint8_t ALARM_BITS_MAX = 0x07;
// The accepted numbers run from the lowest signed 16-bit value up to 32765, which leaves 32766 and
// 32767 outside.
constexpr int32_t PREDICTION_MIN = -32768;
constexpr int32_t PREDICTION_MAX = 32765;
// The highest ordinary 32-bit number; 0xFFFFFFFE and 0xFFFFFFFF above it are left for the codes.
// It bounds the numbers of 0xCB and 0xCE.
constexpr uint32_t U32_BELOW_CODES = 4294967293; // 0xFFFFFFFD
// The same limit for 16-bit numbers, with 65534 and 65535 left for the codes. 0xB4 and 0xE7 follow
// the pattern in one byte: their limit is 253, which leaves 254 and 255.
constexpr uint32_t U16_BELOW_CODES = 65533;      // 0xFFFD

// 0xFD (253) is accepted first because the range check would turn it down. Any other byte goes on
// to that check: 60 lies within 0 to 100, 101 does not.
int32_t heating_temperature(uint8_t* value)
{
    return value[0] == TEMPERATURE_AUTOMATIC ? MID_OK : MidCheckValueRange(value, PROP_TYPE_U8, 0, 100, 0);
}

// Three alarm bits in the first byte; the other three bytes are reserved.
int32_t alarm_status(uint8_t* value)
{
    // All four bytes are read, so the value must have the field's full width. 05 00 00 00 passes
    // with two alarm bits set; 08 00 00 00 fails on the first byte and 01 00 00 01 on the last.
    bool valid = value[0] <= ALARM_BITS_MAX && value[1] == 0 && value[2] == 0 && value[3] == 0;
    return valid ? MID_OK : MID_ERR_PARAM;
}

// Judges the 51-byte record of 0xD9: 3 bytes of month, day and hour, then 24 numbers of 2 bytes, 3
// + 24 * 2 = 51. The wrapper fills in the limits, which gives the check table a function that
// takes the value alone.
int32_t surplus_power_prediction(uint8_t* value)
{
    return MidCheckPredictionRecord(value, PREDICTION_MIN, PREDICTION_MAX);
}

// clang-format off
constexpr check_row water_heater_checks[] = {
    // EPCs                                                          valid when
    { {0x90, 0xB1, 0xB2, 0xC0, 0xC3, 0xE3, 0xE4, 0xE5, 0xE6, 0xE9}, byte_one_of<0x41, 0x42> },
    { {0xB0, 0xB6, 0xEA},                                             byte_one_of<0x41, 0x42, 0x43> },
    { {0x91, 0xB5, 0xC4},                                             time_of_day },
    { {0xB3},                                                         heating_temperature },
    { {0xB4, 0xE7},                                                   each_with_codes<PROP_TYPE_U8, 0, 253> },
    { {0xC1, 0xD1, 0xD3, 0xD6, 0xE0},                                 in_range<PROP_TYPE_U8, 0, 100> },
    { {0xC2},                                                         alarm_status },
    { {0xC7},                                                         byte_one_of<0x00, 0x01> },
    { {0xC8, 0xCA, 0xCD},                                             always_valid },
    { {0xC9},                                                         byte_one_of<0x01, 0x02> },
    { {0xCB},                                                         each_with_codes<PROP_TYPE_U32, 0, U32_BELOW_CODES, 4> },
    { {0xCC},                                                         each_with_codes<PROP_TYPE_U16, 0, U16_BELOW_CODES, 4> },
    { {0xCE},                                                         each_with_codes<PROP_TYPE_U32, 0, U32_BELOW_CODES, 3> },
    { {0xCF},                                                         each_with_codes<PROP_TYPE_U16, 0, U16_BELOW_CODES, 3> },
    { {0xD4, 0xD5},                                                   in_range<PROP_TYPE_U8, 1, 255> },
    { {0xD7},                                                         byte_one_of<0x30, 0x31> },
    { {0xD8, 0xDB, 0xDC, 0xDD, 0xE1, 0xE2, 0xEE},                     each_with_codes<PROP_TYPE_U16, 0, U16_BELOW_CODES> },
    { {0xD9},                                                         surplus_power_prediction },
    { {0xE8},                                                         byte_between<0x31, 0x38> },
};
// clang-format on

static_assert(checked_epcs(water_heater_checks) == field_epcs(water_heater_fields),
              "the water heater checks exactly what it stores");

} // namespace

// The table passed holds only the heater's own EPCs. Its 0x90 and 0x91 fall within the 0x80 to
// 0x9F block but have no row in super_fields, so the two tables do not overlap.
int32_t WaterHeaterGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved)
{
    return read_device_property(object, water_heater_fields, epc, size, value, reserved);
}

// A value shorter than its field is followed by zeros, which can change what it says: for 0xB5 the
// single byte 0x07 is stored as 07 00, that is 7:00.
int32_t WaterHeaterSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                               uint8_t reserved)
{
    // The record type has to be the one behind the offsets in water_heater_fields, because the
    // object's record is copied, changed and written back whole, its super class part included.
    return write_device_property<water_heater_record_t>(object, water_heater_fields, epc, size, value, reserved);
}

// Has no object to look at, so a value is judged alone: 0xD4 may be anything from 1 to 255
// whatever 0xD5 holds, and 0 is refused.
int32_t WaterHeaterCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved)
{
    // The trailing numbers in the rows for 0xCB, 0xCC, 0xCE and 0xCF are element counts and must
    // equal the array lengths in water_heater_record_t, 4 and 3. 0xCE, for example, is three
    // 4-byte numbers, 12 bytes in all; with a count of 4 the check would read past them.
    return check_device_property(water_heater_checks, epc, value, reserved);
}
