// The device object super class: the record of the properties every device
// object shares, its operations (the entry super_t), and the operations of the
// generic classes, which have nothing of their own.
//
// The class operation contract (get_cb, set_cb, check_cb of device_class_t):
// - get: writes the host-form value into value (room for 255 bytes) and its
//   length into size; an EPC not served gives size 0 and 4.
// - set: stores size bytes of a host-form value; the record is copied,
//   changed and written back whole; a property announced by its class records
//   a status change when its stored value changes.
// - check: 0 valid, 4 refused, 30/31 when the value is (now) the overflow or
//   underflow code.
// A null object (or storage), size or value gives 4.
#pragma once

#include <cstdint>

#include "engine/object_model.hpp"

// Byte-array fields hold bytes; the 16- and 32-bit fields hold host-order numbers.
struct super_record_t {
    uint8_t operating_status;                     // 0x80
    uint8_t installation_location[17];            // 0x81: 1 byte used, 17 when the first is 0x01
    uint8_t specification_version_information[4]; // 0x82
    uint8_t node_identification_number[17];       // 0x83: 9 bytes used, 17 when the first is 0xFE
    uint16_t instant_used_electric_energy;        // 0x84
    uint32_t total_used_electric_energy;          // 0x85
    uint8_t manufacture_specific_error_code[225]; // 0x86, error_code_len bytes used
    uint8_t current_limit_setting;                // 0x87
    uint8_t fail_status;                          // 0x88
    uint16_t error_description;                   // 0x89
    uint8_t manufacture_code[3];                  // 0x8A
    uint8_t factory_code[3];                      // 0x8B
    uint8_t product_code[12];                     // 0x8C
    uint8_t production_number[12];                // 0x8D
    uint8_t date_of_production[4];                // 0x8E: year (big-endian), month, day
    uint8_t power_saving_operation_setting;       // 0x8F
    uint8_t remote_control_setting;               // 0x93
    uint8_t time_setting[2];                      // 0x97: hour, minute
    uint8_t date_setting[4];                      // 0x98: year (big-endian), month, day
    uint16_t power_restriction_setting;           // 0x99
    uint8_t cumulative_operation_time[5];         // 0x9A: unit byte, host-order 32-bit number
    uint8_t status_change_property_map[17];       // 0x9D
    uint8_t set_property_map[17];                 // 0x9E
    uint8_t get_property_map[17];                 // 0x9F
    uint8_t error_code_len;
    uint8_t status_map_len;
    uint8_t set_map_len;
    uint8_t get_map_len;
};

int32_t SuperGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
// An installation location (0x81) whose length does not match its first byte gives 11.
int32_t SuperSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t reserved);
int32_t SuperCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);

// The 73 generic classes: the super class, with every refusal reported as 4.
int32_t GenericGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t GenericSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                           uint8_t reserved);
int32_t GenericCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);
