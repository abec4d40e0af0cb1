// The node profile class (0x0EF000): the record describing the node itself
// and its operations. It is not a device object: no super class behind it.
#pragma once

#include <cstdint>
#include <span>

#include "engine/object_model.hpp"

struct record_field; // classes/record_fields.hpp

// Byte-array fields hold wire-order bytes; the two 16-bit fields hold host-order numbers.
struct node_profile_record_t {
    uint8_t fail_status;                    // 0x88
    uint8_t manufacture_code[3];            // 0x8A
    uint8_t factory_code[3];                // 0x8B
    uint8_t product_code[12];               // 0x8C
    uint8_t production_number[12];          // 0x8D
    uint8_t date_of_production[4];          // 0x8E: year (big-endian), month, day
    uint8_t status_change_property_map[17]; // 0x9D
    uint8_t set_property_map[17];           // 0x9E
    uint8_t get_property_map[17];           // 0x9F
    uint8_t status_map_len;
    uint8_t set_map_len;
    uint8_t get_map_len;
    uint8_t operating_status;                     // 0x80
    uint8_t specification_version_information[4]; // 0x82
    uint8_t node_identification_number[17];       // 0x83
    uint16_t error_description;                   // 0x89
    uint16_t unit_discript_info;                  // 0xBF
    uint8_t mynode_inst_num[3];                   // 0xD3, big-endian
    uint8_t mynode_class_num[2];                  // 0xD4, big-endian
    uint8_t instance_list_report[253];            // 0xD5: count, then 3-byte EOJs
    uint8_t mynode_inst_list_s[253];              // 0xD6: count, then 3-byte EOJs
    uint8_t mynode_class_list_s[17];              // 0xD7: count, then 2-byte class codes
    uint8_t inst_list_len;
    uint8_t inst_list_s_len;
    uint8_t class_list_s_len;
};

// Where each of the 19 node profile EPCs lives in node_profile_record_t; the
// records of remote nodes use the same layout.
std::span<const record_field> node_profile_record_fields();

// Operations of the class entry (contract in classes/super_class.hpp). An EPC
// the node profile does not serve is refused here, never handed on.
int32_t NodeProfileGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t NodeProfileSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                               uint8_t reserved);
int32_t NodeProfileCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);
