/*
 * Records a property change on a local object by raising its counter and marking the EPC.
 */
#include "engine/status_change.hpp"

#include "engine/object_registry.hpp"
#include "engine/property_map.hpp"
#include "engine/status.hpp"

int32_t MidSetStatusChange(local_object_t* object, uint32_t epc)
{
    if (object == nullptr) {
        return MID_ERR_PARAM;
    }
    local_object_walk walk;
    // Stops at 255; the map is still updated.
    if (object->change_count < 255) {
        ++object->change_count;
    }
    property_map_set(object->change_map, static_cast<uint8_t>(epc));
    return MID_OK;
}
