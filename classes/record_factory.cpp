/*
 * Creates the storage record for an object by looking up its class code in a small table of typed
 * makers, with the super class record as the fallback.
 */
#include "classes/record_factory.hpp"

#include "classes/controller.hpp"
#include "classes/node_profile.hpp"
#include "classes/smart_meter.hpp"
#include "classes/solar_power.hpp"
#include "classes/storage_battery.hpp"
#include "classes/super_class.hpp"
#include "classes/water_heater.hpp"
#include "engine/frame.hpp"

namespace {

template <typename Record> object_record make_record()
{
    // The owner holds a void pointer, so the deleter must restore the type the record was created
    // with; deleting through void* would be undefined.
    return object_record(new Record{}, [](void* record) { delete static_cast<Record*>(record); });
}

struct record_maker {
    uint32_t class_code;
    object_record (*make)();
};

// clang-format off
constexpr record_maker record_makers[] = {
    // class               record
    { CLASS_NODE_PROFILE,  make_record<node_profile_record_t> },
    { 0x026B00,            make_record<water_heater_record_t> },
    { 0x027900,            make_record<solar_record_t> },
    { 0x027D00,            make_record<battery_record_t> },
    { 0x028800,            make_record<meter_record_t> },
    { CLASS_CONTROLLER,    make_record<controller_record_t> },
};
// clang-format on

} // namespace

object_record make_object_record(uint32_t eoj)
{
    for (const record_maker& maker : record_makers) {
        // Compares class codes, so instances 0x027901 and 0x027902 both get a solar_record_t.
        if (maker.class_code == eoj_class(eoj)) {
            return maker.make();
        }
    }
    return make_record<super_record_t>();
}
