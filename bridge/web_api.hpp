// The home as the page and scripts read it: each object by its id, its
// values decoded once by the model and described by the catalogue (key,
// title, unit, and what a control may send), as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/live_model.hpp"

// Headline values in a device's row: its state and a few numbers.
constexpr size_t WEB_HEADLINE_MAX = 4;

struct web_device {
    const model_node* node = nullptr;
    model_object* object = nullptr;
};

// The object whose id is id; none when no object has it.
web_device find_web_device(const live_model& model, std::string_view id);

// One row of the device list: id, name, class, address, availability, when
// last seen, its headline values.
nlohmann::ordered_json web_device_summary(const model_node& node, const model_object& object,
                                          std::chrono::system_clock::time_point now);
// The row and every property: title, value, unit, age, origin, and for a
// writable one its control.
nlohmann::ordered_json web_device_detail(const model_node& node, const model_object& object,
                                         std::chrono::system_clock::time_point now);
// One property of object as the detail lists it; also one never heard.
nlohmann::ordered_json web_property(const model_object& object, uint8_t epc,
                                    std::chrono::system_clock::time_point now);
// The values epcs of object as the page takes them live.
nlohmann::ordered_json web_values_message(const model_node& node, const model_object& object,
                                          const std::vector<uint8_t>& epcs, std::chrono::system_clock::time_point now);

// The body of a write (JSON {"value": ...}, or the value as plain text) as the
// object set a command takes: {"KEY": value}; empty with *error when it is neither.
std::string web_write_payload(std::string_view key, std::string_view body, std::string* error);
