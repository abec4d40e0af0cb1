// The controller class (0x05FF00): the super class properties followed by the
// controller's own fields, served by one routine for reading and writing.
#pragma once

#include <cstdint>

#include "classes/super_class.hpp"
#include "engine/object_model.hpp"

// Variable fields keep their stored length in the lengths at the end; the
// 16-bit fields hold host-order numbers, the others bytes.
struct controller_record_t {
    super_record_t super;
    uint8_t controller_id[40];                              // 0xC0, variable
    uint16_t management_number;                             // 0xC1
    uint16_t index;                                         // 0xC2
    uint8_t equipment_id[40];                               // 0xC3, variable
    uint8_t model[2];                                       // 0xC4
    uint8_t name[64];                                       // 0xC5, variable
    uint8_t connected_status;                               // 0xC6
    uint8_t equipment_factory_code[3];                      // 0xC7
    uint8_t equipment_product_code[12];                     // 0xC8, variable
    uint8_t equipment_date_of_production[4];                // 0xC9: year (big-endian), month, day
    uint8_t equipment_date_of_registration_update_date[4];  // 0xCA: year (big-endian), month, day
    uint16_t equipment_date_of_registration_update_version; // 0xCB
    uint8_t equipment_installation_location;                // 0xCC
    uint8_t equipment_fail_status;                          // 0xCD
    uint8_t equipment_set_property_map[17];                 // 0xCE, variable
    uint8_t equipment_get_property_map[17];                 // 0xCF, variable
    uint8_t installation_location[255];                     // 0xE0, variable
    uint8_t controller_id_len;
    uint8_t equipment_id_len;
    uint8_t name_len;
    uint8_t equipment_product_code_len;
    uint8_t equipment_set_property_map_len;
    uint8_t equipment_get_property_map_len;
    uint8_t installation_location_len;
};

enum : uint8_t {
    CONTROLLER_ACCESS_READ = 0,
    CONTROLLER_ACCESS_WRITE = 1,
};

// Reads (size receives the length) or writes (size holds it) one property;
// EPCs outside 0xC0..0xCF and 0xE0 go to the super class. A value longer than
// a controller field is ignored with result 0. value is only read on a write.
int32_t ControllerAccessProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t access);

// Operations of the class entry (contract in classes/super_class.hpp).
int32_t ControllerGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t ControllerSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                              uint8_t reserved);
int32_t ControllerCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);
