// The device class table, the super class entry and the property definition
// tables: constant data, found through the lookups of engine/object_registry.hpp.
#pragma once

#include "engine/object_model.hpp"

// 79 classes (node profile first, then device classes by ascending code), null-terminated.
constexpr int DEVICE_CLASS_COUNT = 79;
extern const device_class_t* const echonet_device_table[DEVICE_CLASS_COUNT + 1];

// The device object super class: not in echonet_device_table, reached as the fallback.
extern const device_class_t super_t;

// The property definition tables, each ended by an all-zero row.
extern const anlz_entry_t super_anlz_table[];
extern const anlz_entry_t node_profile_anlz_table[];
extern const anlz_entry_t storage_battery_anlz_table[];
extern const anlz_entry_t water_heater_anlz_table[];
extern const anlz_entry_t solar_anlz_table[];
extern const anlz_entry_t controller_anlz_table[];
extern const anlz_entry_t smart_meter_anlz_table[];
// The empty table shared by the generic classes.
extern const anlz_entry_t generic_anlz_table[];
