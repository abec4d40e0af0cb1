// The electric water heater class (0x026B00): the super class properties
// followed by the heater's own fields, and its operations. Each object keeps
// its own record behind its storage pointer.
#pragma once

#include <cstdint>

#include "classes/super_class.hpp"
#include "engine/object_model.hpp"

// The 16- and 32-bit numbers are in host order; the times (0xB5, 0xC4, 0x91)
// are hour and minute bytes.
struct water_heater_record_t {
    super_record_t super;
    uint8_t automatic_water_heating_setting;                               // 0xB0
    uint8_t automatic_water_temperature_control_setting;                   // 0xB1
    uint8_t water_heater_status;                                           // 0xB2
    uint8_t water_heating_temperature_setting;                             // 0xB3
    uint8_t manual_water_heating_stop_days_setting;                        // 0xB4
    uint8_t manual_water_heating_stop_timer_setting[2];                    // 0xB5
    uint8_t tank_running_mode;                                             // 0xB6
    uint8_t daytime_reheating_permission_setting;                          // 0xC0
    uint8_t measured_temperature_of_water_in_water_heater;                 // 0xC1
    uint8_t alarm_occurrence_status[4];                                    // 0xC2
    uint8_t supplied_water_status;                                         // 0xC3
    uint8_t bath_keep_temperature_time_setting[2];                         // 0xC4
    uint8_t energy_shift_participation_state;                              // 0xC7
    uint8_t boiling_start_reference_time;                                  // 0xC8
    uint8_t number_of_energy_shift;                                        // 0xC9
    uint8_t daytime_boiling_shift_time_1;                                  // 0xCA
    uint32_t predictable_boiling_power_at_daytime_boiling_shift_time_1[4]; // 0xCB
    uint16_t power_consumption_per_hour_1[4];                              // 0xCC
    uint8_t daytime_boiling_shift_time_2;                                  // 0xCD
    uint32_t predictable_boiling_power_at_daytime_boiling_shift_time_2[3]; // 0xCE
    uint16_t power_consumption_per_hour_2[3];                              // 0xCF
    uint8_t temperature_of_supplied_water_setting;                         // 0xD1
    uint8_t bath_water_temperature_setting;                                // 0xD3
    uint8_t bath_water_volume_setting;                                     // 0xE0
    uint16_t measured_amount_of_water_remaining_in_tank;                   // 0xE1
    uint16_t tank_capacity;                                                // 0xE2
    uint8_t automatic_bath_water_heating_mode_setting;                     // 0xE3
    uint8_t manual_bath_heating_function_setting;                          // 0xE4
    uint8_t addition_of_hot_water_function_setting;                        // 0xE5
    uint8_t slight_bath_water_temperature_lowering_function_setting;       // 0xE6
    uint8_t bath_water_volume_setting_1;                                   // 0xE7
    uint8_t bath_water_volume_setting_2;                                   // 0xE8
    uint8_t bath_room_priority_setting;                                    // 0xE9
    uint8_t bath_running_status_monitoring;                                // 0xEA
    uint16_t bath_water_volume_setting_3;                                  // 0xEE
    uint8_t bath_water_volume_setting_4;                                   // 0xD4
    uint8_t bath_water_volume_setting_4_level_max;                         // 0xD5
    uint8_t volume_setting;                                                // 0xD6
    uint8_t mute_setting;                                                  // 0xD7
    uint16_t supplied_water_capacity;                                      // 0xD8
    uint8_t excess_power_amount_predicted_value[51];                       // 0xD9: month, day, hour, 24 numbers
    uint8_t on_timer_reservation_setting;                                  // 0x90
    uint8_t on_timer_setting[2];                                           // 0x91
    uint16_t winter_hp_unit_rated_power_consumption;                       // 0xDB
    uint16_t mid_term_hp_unit_rated_power_consumption;                     // 0xDC
    uint16_t summer_hp_unit_rated_power_consumption;                       // 0xDD
};

// Operations of the class entry (contract in classes/super_class.hpp). A set
// takes the field's full width (a shorter value is followed by zeros); 0xC2,
// 0xC3 and 0xEA record a status change when their value changes.
int32_t WaterHeaterGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t WaterHeaterSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                               uint8_t reserved);
int32_t WaterHeaterCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);
