// The status-change record of a local object: how many changes, and which EPCs
// (property-map bitmap form), since the record was last reset.
#pragma once

#include <cstdint>

#include "engine/object_model.hpp"

// Records a change of epc on object. 0, or 4 for a null object.
int32_t MidSetStatusChange(local_object_t* object, uint32_t epc);
