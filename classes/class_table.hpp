// The device class table and the super class entry: constant data, found
// through the lookups of engine/object_registry.hpp. The definition tables
// they point at are in classes/property_tables.hpp.
#pragma once

#include <array>

#include "classes/property_tables.hpp"
#include "engine/object_model.hpp"

// 79 classes (node profile first, then device classes by ascending code), null-terminated.
constexpr int DEVICE_CLASS_COUNT = 79;
extern const std::array<const device_class_t*, DEVICE_CLASS_COUNT + 1> echonet_device_table;

// The device object super class: not in echonet_device_table, reached as the fallback.
extern const device_class_t super_t;

// Serves, when it is set as the fallback class (--any-class), every class the
// class table lacks: the generic operations and any_class_anlz_table. Not in echonet_device_table.
extern const device_class_t any_class_t;
