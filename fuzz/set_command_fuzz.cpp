// The bridge's /set commands on an object of a class the input chooses (compiled or loaded),
// against one of its properties, with the payload as the broker would hand it on. A refused
// command carries its reason and nothing would be sent; an accepted one holds, for every
// property it names, bytes within that property's sizes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bridge/property_facts.hpp"
#include "bridge/set_command.hpp"
#include "describe/description.hpp"
#include "engine/object_model.hpp"
#include "engine/property_map.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavrisk_fuzz::load_fuzz_descriptions();
    tavrisk_fuzz::input_reader in{data, size};
    const std::span<const desc_class* const> classes = describe_classes();
    const desc_class& chosen = *classes[in.take() % classes.size()];
    const uint8_t pick = in.take();
    const uint8_t flags = in.take();
    model_object object;
    object.eoj = (static_cast<uint32_t>(chosen.class_code) << 8) | 0x01;
    object.maps_known = (flags & 0x01) == 0;
    uint8_t epc = 0x80;
    if (!chosen.properties.empty()) {
        epc = chosen.properties[pick % chosen.properties.size()].epc;
    }
    if ((flags & 0x02) == 0) {
        property_map_set(object.set_map, epc);
    }
    if ((flags & 0x04) != 0) {
        // Every property settable: an object set naming several reaches all of them.
        for (const desc_property& p : chosen.properties) {
            property_map_set(object.set_map, p.epc);
        }
    }
    const std::string_view payload(reinterpret_cast<const char*>(in.data), in.size);
    const set_command command = (flags & 0x08) != 0 ? parse_object_set(object, payload)
                                                    : parse_property_set(object, property_key(object.eoj, epc), payload);

    if (command.items.size() > COMMAND_PROPERTIES_MAX) {
        __builtin_trap();
    }
    if (!command.writable()) {
        // Refused: the reply says why, for the payload or for at least one property.
        bool reason = !command.error.empty() || command.items.empty();
        for (const command_item& item : command.items) {
            reason = reason || !item.refusal.empty();
        }
        if (!reason) {
            __builtin_trap();
        }
        return 0;
    }
    for (const command_item& item : command.items) {
        if (item.epc < 0x80 || item.bytes.empty() || item.bytes.size() > PROPERTY_VALUE_MAX ||
            !property_map_has(object.set_map, item.epc)) {
            __builtin_trap();
        }
        const desc_property* described = describe_find_property(chosen.class_code, item.epc);
        if (described != nullptr && described->data != nullptr) {
            const desc_data& type = *described->data;
            if (item.bytes.size() < type.min_size || item.bytes.size() > type.max_size ||
                !describe_check_write(*described, item.bytes, nullptr)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
