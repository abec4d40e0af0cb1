/*
 * Reads a set command into items, each holding either the bytes to write or the reason it cannot
 * be written. Both parsers pass a key and its text through resolve, which finds the EPC, checks it
 * against the object's set map and encodes the value. A payload unreadable as a whole sets error
 * and leaves no items. Nothing is sent from here: the caller asks writable first.
 */
#include "bridge/set_command.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "bridge/property_facts.hpp"
#include "engine/property_map.hpp"

namespace {

// The checks run in this order because each rests on the one before: the set map means nothing
// until maps_known, and encoding needs a valid EPC. The first failure becomes the refusal, and
// bytes are filled only when all pass.
void resolve(const model_object& object, command_item* item)
{
    item->epc = property_of_key(object, item->key);
    if (item->epc == 0) {
        item->refusal = "no property " + item->key + " on this object";
        return;
    }
    if (!object.maps_known) {
        item->refusal = "the object's property maps are not known yet";
        return;
    }
    if (!property_map_has(object.set_map, item->epc)) {
        item->refusal = item->key + " cannot be set on this object";
        return;
    }
    std::string why;
    if (auto bytes = encode_property_text(static_cast<uint16_t>(object.eoj >> 8), item->epc, item->text, &why)) {
        item->bytes = std::move(*bytes);
    } else {
        item->refusal = why;
    }
}

} // namespace

// One refused item blocks the whole command, so a set is not carried out in part. A command
// without items is not writable either.
bool set_command::writable() const
{
    if (!error.empty() || items.empty()) {
        return false;
    }
    for (const command_item& item : items) {
        if (!item.refusal.empty()) {
            return false;
        }
    }
    return true;
}

uint8_t property_of_key(const model_object& object, std::string_view key)
{
    if (key.size() == 4 && (key.starts_with("0x") || key.starts_with("0X"))) {
        unsigned epc = 0;
        // from_chars does not take a 0x prefix, so it starts after it. The end check catches
        // "0x8g", where it would stop after one digit; codes below 0x80 give 0.
        auto [end, ec] = std::from_chars(key.data() + 2, key.data() + 4, epc, 16);
        return ec == std::errc() && end == key.data() + 4 && epc >= 0x80 ? static_cast<uint8_t>(epc) : 0;
    }
    // The counter is wider than a byte because a uint8_t would wrap from 0xFF to 0 and never end
    // the loop. Should two properties share a key, the lowest EPC wins.
    for (unsigned epc = 0x80; epc <= 0xFF; ++epc) {
        if (property_key(object.eoj, static_cast<uint8_t>(epc)) == key) {
            return static_cast<uint8_t>(epc);
        }
    }
    return 0;
}

set_command parse_property_set(const model_object& object, std::string_view key, std::string_view payload)
{
    set_command command;
    if (payload.size() > COMMAND_PAYLOAD_MAX) {
        command.error = "the payload is longer than " + std::to_string(COMMAND_PAYLOAD_MAX) + " bytes";
        return command;
    }
    command_item item;
    item.key = std::string(key);
    item.text = std::string(payload);
    resolve(object, &item);
    command.items.push_back(std::move(item));
    return command;
}

set_command parse_object_set(const model_object& object, std::string_view payload)
{
    set_command command;
    if (payload.size() > COMMAND_PAYLOAD_MAX) {
        command.error = "the payload is longer than " + std::to_string(COMMAND_PAYLOAD_MAX) + " bytes";
        return command;
    }
    // The false turns exceptions off: malformed text comes back as a discarded value, tested next.
    nlohmann::json values = nlohmann::json::parse(payload, nullptr, false);
    if (values.is_discarded() || !values.is_object()) {
        command.error = "the payload is not a JSON object of property names and values";
        return command;
    }
    if (values.empty() || values.size() > COMMAND_PROPERTIES_MAX) {
        command.error = "a set names 1 to " + std::to_string(COMMAND_PROPERTIES_MAX) + " properties";
        return command;
    }
    for (const auto& [key, value] : values.items()) {
        command_item item;
        item.key = key;
        if (value.is_string()) {
            item.text = value.get<std::string>();
        } else if (value.is_number() || value.is_boolean()) {
            // dump gives the text a user would have typed, such as 25.5 or true, so numbers and
            // strings take the same path through resolve.
            item.text = value.dump();
        } else {
            item.refusal = "the value of " + key + " is neither text nor a number";
            command.items.push_back(std::move(item));
            continue;
        }
        resolve(object, &item);
        for (const command_item& earlier : command.items) {
            // Catches one property named twice, by short name and by 0xNN. Unknown keys all carry
            // EPC 0 and must not count as equal, and a refusal already given is kept.
            if (item.epc != 0 && earlier.epc == item.epc && item.refusal.empty()) {
                item.refusal = key + " names the same property as " + earlier.key;
            }
        }
        command.items.push_back(std::move(item));
    }
    return command;
}
