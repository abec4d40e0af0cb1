// The storage battery class (0x027D00): the super class properties followed by
// the battery's own. Each object has a record of its own behind its storage
// pointer, so a node may present several batteries.
#pragma once

#include <cstdint>

#include "classes/super_class.hpp"
#include "engine/object_model.hpp"

// Numbers in host order; the pairs hold the minimum first, then the maximum.
struct battery_record_t {
    super_record_t super;
    uint32_t ac_effective_capacity_charging;                     // 0xA0, Wh
    uint32_t ac_effective_capacity_discharging;                  // 0xA1, Wh
    uint32_t ac_charging_capacity;                               // 0xA2, Wh
    uint32_t ac_discharging_capacity;                            // 0xA3, Wh
    uint32_t ac_charging_possible_amount;                        // 0xA4, Wh
    uint32_t ac_discharging_possible_amount;                     // 0xA5, Wh
    uint8_t ac_charging_upper_limit_setting;                     // 0xA6, %
    uint8_t ac_discharge_lower_limit_setting;                    // 0xA7, %
    uint32_t ac_cumulative_charging_power_amount;                // 0xA8, 0.001kWh
    uint32_t ac_cumulative_discharging_power_amount;             // 0xA9, 0.001kWh
    uint32_t ac_charging_amount_set_value;                       // 0xAA, Wh
    uint32_t ac_discharge_amount_set_value;                      // 0xAB, Wh
    uint32_t ac_electrical_power_freeze;                         // 0xC7, Wh
    uint32_t minimal_maximal_charging_power[2];                  // 0xC8, W
    uint32_t minimal_maximal_discharging_power[2];               // 0xC9, W
    uint16_t minimal_maximal_charging_current[2];                // 0xCA, 0.1A
    uint16_t minimal_maximal_discharging_current[2];             // 0xCB, 0.1A
    uint8_t re_interconnection_permission_settings;              // 0xCC
    uint8_t operation_permission_settings;                       // 0xCD
    uint8_t self_sustained_operation_permission_settings;        // 0xCE
    uint8_t running_status;                                      // 0xCF
    uint32_t rated_Electric_energy;                              // 0xD0, Wh
    uint16_t rated_capacity;                                     // 0xD1, 0.1Ah
    uint16_t rated_voltage;                                      // 0xD2, V
    int32_t instantaneous_charge_discharge_power;                // 0xD3, W
    int16_t instantaneous_charge_discharge_current;              // 0xD4, 0.1A
    int16_t instantaneous_charge_discharge_voltage;              // 0xD5, V
    uint32_t integrated_discharge_power;                         // 0xD6, 0.001kWh
    uint8_t reset_Integrated_discharge_power;                    // 0xD7
    uint32_t integrated_charging_power;                          // 0xD8, 0.001kWh
    uint8_t reset_Integrated_charging_power;                     // 0xD9
    uint8_t operation_mode_setting;                              // 0xDA
    uint8_t system_combination_status;                           // 0xDB
    uint32_t minimal_maximal_charging_power_independent[2];      // 0xDC, W
    uint32_t minimal_maximal_discharging_power_independent[2];   // 0xDD, W
    uint16_t minimal_maximal_charging_current_independent[2];    // 0xDE, 0.1A
    uint16_t minimal_maximal_discharging_current_independent[2]; // 0xDF, 0.1A
    int32_t specify_charging_discharging_one;                    // 0xE0, Wh
    int16_t specify_charging_discharging_two;                    // 0xE1, 0.1Ah
    uint32_t remaining_amount_of_storage_one;                    // 0xE2, Wh
    uint16_t remaining_amount_of_storage_two;                    // 0xE3, 0.1Ah
    uint8_t remaining_amount_of_storage_three;                   // 0xE4, %
    uint8_t degraded_state;                                      // 0xE5, %
    uint8_t type_batteries;                                      // 0xE6
    uint32_t specify_charging_energy_one;                        // 0xE7, Wh
    uint32_t specify_discharging_energy_one;                     // 0xE8, Wh
    uint16_t specify_charging_energy_two;                        // 0xE9, 0.1Ah
    uint16_t specify_discharging_energy_two;                     // 0xEA, 0.1Ah
    uint32_t specify_charging_energy_power;                      // 0xEB, W
    uint32_t specify_discharging_energy_power;                   // 0xEC, W
    uint16_t specify_charging_energy_current;                    // 0xED, 0.1A
    uint16_t specify_discharging_energy_current;                 // 0xEE, 0.1A
    uint16_t rated_voltage_independent;                          // 0xEF, V
};

// Operations of the class entry (contract in classes/super_class.hpp). A set
// takes the field's full width: a shorter value is followed by zeros, a longer
// one gives its first bytes. 0xAA, 0xAB, 0xCF and 0xDA record a change of
// their stored value.
int32_t BatteryGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t BatterySetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                           uint8_t reserved);
int32_t BatteryCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);
