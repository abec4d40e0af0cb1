// What the object registry needs of the classes: the class table and the
// super class. Declared here, below the registry, and defined by the class
// table, so that the registry never includes the classes that include it.
#pragma once

#include "engine/object_model.hpp"

// The class table, ending in a null entry.
const device_class_t* const* catalogue_device_classes();
// The device object super class: the fallback of every device class's lookups.
const device_class_t& catalogue_super_class();
