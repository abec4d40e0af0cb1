// Commands from the broker, read before anything reaches a device: which
// properties, what bytes, and for each one that cannot be written, why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/live_model.hpp"

constexpr size_t COMMAND_PAYLOAD_MAX = 4096;
constexpr size_t COMMAND_PROPERTIES_MAX = 32;

struct command_item {
    std::string key;  // as asked
    uint8_t epc = 0;  // 0 when the key names no property of the object
    std::string text; // the value as asked
    std::vector<uint8_t> bytes;
    std::string refusal; // empty when the value can be written
};

struct set_command {
    std::vector<command_item> items;
    std::string error; // the payload as a whole could not be read
    // True when every item can be written: only then is anything sent.
    bool writable() const;
};

// <base>/<id>/<key>/set with a value as text.
set_command parse_property_set(const model_object& object, std::string_view key, std::string_view payload);
// <base>/<id>/set with a JSON object of key -> value.
set_command parse_object_set(const model_object& object, std::string_view payload);

// The EPC a key names on object (a short name or 0xNN); 0 for none.
uint8_t property_of_key(const model_object& object, std::string_view key);
