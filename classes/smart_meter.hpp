// The low-voltage smart electric energy meter class (0x028800): the super
// class properties followed by the meter's readings, histories and settings,
// and its operations. Each object keeps its own record behind its storage pointer.
#pragma once

#include <cstdint>

#include "classes/super_class.hpp"
#include "engine/date_time.hpp"
#include "engine/object_model.hpp"

constexpr int METER_HISTORY_SIZE = 194;  // 16-bit day number, 48 32-bit numbers
constexpr int METER_HISTORY2_SIZE = 103; // date-time field with a count N, N pairs of 32-bit numbers
constexpr int METER_HISTORY2_PAIRS_MAX = 12;

// Numbers are in host order; byte fields hold the value as its bytes.
struct meter_record_t {
    super_record_t super;
    uint32_t synthetic_transformation_ratio;                                  // 0xD3
    uint8_t integral_power_consumption_significant_figures;                   // 0xD7
    uint32_t integral_power_consumption_forward;                              // 0xE0
    uint8_t integral_power_consumption_unit;                                  // 0xE1
    uint8_t history_integral_power_consumption_forward[METER_HISTORY_SIZE];   // 0xE2
    uint32_t integral_power_consumption_reverse;                              // 0xE3
    uint8_t history_integral_power_consumption_reverse[METER_HISTORY_SIZE];   // 0xE4
    uint8_t integrated_history_collection_date;                               // 0xE5
    int32_t instantaneous_power;                                              // 0xE7
    int16_t instantaneous_current[2];                                         // 0xE8: R and T phases, one block
    dated_value_t integral_power_consumption_forward_at_the_time;             // 0xEA
    dated_value_t integral_power_consumption_reverse_at_the_time;             // 0xEB
    uint8_t history_integral_power_consumption_forward2[METER_HISTORY2_SIZE]; // 0xEC, history_forward2_len bytes used
    uint8_t instrument_certification_number2[7];                              // 0xED: date-time field with a count
    uint8_t history_forward2_len;
};

// Operations of the class entry (contract in classes/super_class.hpp). The
// meter refuses 0xD0, 0xD1, 0xD2, 0xD4, 0xD5, 0xD6 and 0xE9; a set of 0xEC
// stores only a value of 7 + 8 x N bytes with N (byte 6) at most 12. No meter
// property records a status change.
int32_t SmartMeterGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t SmartMeterSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                              uint8_t reserved);
int32_t SmartMeterCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);
