// The household solar power generation class (0x027900): the super class
// properties followed by the generator's own. Each object has a record of its
// own behind its storage pointer; no property of the class records a change.
#pragma once

#include <cstdint>

#include "classes/super_class.hpp"
#include "engine/object_model.hpp"

// Numbers in host order.
struct solar_record_t {
    super_record_t super;
    uint8_t system_interconnection_status;                           // 0xD0
    uint16_t measured_instantaneous_amount_of_electricity_generated; // 0xE0, W
    uint32_t measured_cumulative_amount_of_electricity_generated;    // 0xE1, 0.001kWh
    uint8_t resetting_cumulative_amount_of_electricity_generated;    // 0xE2
    uint32_t measured_cumulative_amount_of_electricity_sold;         // 0xE3, 0.001kWh
    uint8_t resetting_cumulative_amount_of_electricity_sold;         // 0xE4
    uint8_t power_generation_limit_set_one;                          // 0xE5, %
    uint16_t power_generation_limit_set_two;                         // 0xE6, W
    uint16_t power_limit_setting_electricity_sales;                  // 0xE7, W
    uint16_t rated_power_value_power_generation;                     // 0xE8, W
    uint16_t rated_power_value_power_generation_independent;         // 0xE9, W
};

// Operations of the class entry (contract in classes/super_class.hpp). A set
// takes the field's full width: a shorter value is followed by zeros, a longer
// one gives its first bytes.
int32_t SolarGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t SolarSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t reserved);
int32_t SolarCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);
