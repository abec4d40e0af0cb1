#include "bridge/web_api.hpp"

#include <algorithm>
#include <cmath>

#include "bridge/property_facts.hpp"
#include "describe/catalogue.hpp"
#include "engine/hex_text.hpp"
#include "service/object_identity.hpp"

using json = nlohmann::ordered_json;

namespace {

constexpr uint8_t EPC_OPERATION_STATUS = 0x80;

uint16_t class_code_of(uint32_t eoj) { return static_cast<uint16_t>(eoj >> 8); }

bool in_map(const std::array<uint8_t, PROPERTY_MAP_BITMAP_BYTES>& map, uint8_t epc)
{
    return property_map_has(map, epc);
}

// Whole seconds since at; null when never.
json age_of(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now)
{
    if (at.time_since_epoch().count() == 0) {
        return nullptr;
    }
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
}

// A state's label for its key, as the catalogue gives it.
json label_of(const property_facts& facts, const json& value)
{
    if (!value.is_string()) {
        return nullptr;
    }
    for (const state_fact& state : facts.states) {
        if (state.key == value.get<std::string>()) {
            return state.label;
        }
    }
    return nullptr;
}

bool writable(const model_object& object, const property_facts& facts)
{
    return facts.settable && (!object.maps_known || in_map(object.set_map, facts.epc));
}

// What the page offers to write: a switch for two states, a list for more, a number field.
json control_of(const property_facts& facts)
{
    json control;
    std::vector<const state_fact*> settable;
    for (const state_fact& state : facts.states) {
        if (!state.read_only) {
            settable.push_back(&state);
        }
    }
    if (facts.shape == property_shape::states && !settable.empty()) {
        control["kind"] = settable.size() == 2 ? "switch" : "list";
        json states = json::array();
        for (const state_fact* state : settable) {
            states.push_back({{"key", state->key}, {"label", state->label}});
        }
        control["states"] = std::move(states);
    } else if (facts.shape == property_shape::number) {
        control["kind"] = "number";
        control["min"] = facts.minimum;
        control["max"] = facts.maximum;
        control["step"] = facts.step;
        control["unit"] = facts.unit.empty() ? json(nullptr) : json(facts.unit);
    } else {
        control["kind"] = "text"; // hex after 0x, or what the property's form takes
    }
    return control;
}

json headline(const model_object& object)
{
    json values = json::array();
    const uint16_t class_code = class_code_of(object.eoj);
    auto add = [&](const model_value& stored) {
        bridged_value value = bridged_value_of(class_code, stored);
        property_facts facts = describe_property_facts(class_code, stored.decoded.epc);
        values.push_back({{"key", value.key},
                          {"title", facts.name},
                          {"value", value.value},
                          {"label", label_of(facts, value.value)},
                          {"unit", value.unit.empty() ? json(nullptr) : json(value.unit)}});
    };
    if (const model_value* status = object.value(EPC_OPERATION_STATUS)) {
        add(*status);
    }
    // The object's own measured numbers, after its superclass's: power first,
    // then the rest; ratings and settings stay on the device's page.
    auto measured = [&](const model_value* stored) {
        if (stored == nullptr || !stored->decoded.number() || stored->decoded.unit().empty() ||
            !is_published_value(object, stored)) {
            return false;
        }
        std::string_view key = stored->decoded.key();
        return !contains_word(key, "rated") && !contains_word(key, "setting") && !contains_word(key, "limit");
    };
    for (bool power : {true, false}) {
        for (size_t i = 0x30; i < object.values.size() && values.size() < WEB_HEADLINE_MAX; ++i) {
            const model_value* stored = object.values[i].get();
            if (measured(stored) && (stored->decoded.unit() == "W") == power) {
                add(*stored);
            }
        }
    }
    return values;
}

} // namespace

web_device find_web_device(const live_model& model, std::string_view id)
{
    for (const auto& node : model.nodes()) {
        for (const auto& object : node->objects) {
            if (identify_object(*node, *object).id == id) {
                return {node.get(), object.get()};
            }
        }
    }
    return {};
}

json web_device_summary(const model_node& node, const model_object& object, std::chrono::system_clock::time_point now)
{
    json row;
    row["id"] = identify_object(node, object).id;
    row["name"] = object.name.empty() ? json(nullptr) : json(object.name);
    const char* class_name = catalogue_class_name(object.eoj);
    row["class"] = class_name != nullptr ? json(class_name) : json(nullptr);
    row["eoj"] = eoj_text(object.eoj);
    row["address"] = node.address_text;
    row["available"] = object.available;
    row["last_seen"] = object.last_heard.time_since_epoch().count() != 0 ? json(utc_text(object.last_heard)) : json(nullptr);
    row["age_s"] = age_of(object.last_heard, now);
    row["headline"] = headline(object);
    return row;
}

json web_property(const model_object& object, uint8_t epc, std::chrono::system_clock::time_point now)
{
    const property_facts facts = describe_property_facts(class_code_of(object.eoj), epc);
    json property;
    property["epc"] = epc_text(epc);
    property["key"] = facts.key;
    property["title"] = facts.name;
    const model_value* stored = object.value(epc);
    if (stored != nullptr) {
        bridged_value value = bridged_value_of(class_code_of(object.eoj), *stored);
        property["value"] = value.value;
        property["label"] = label_of(facts, value.value);
        property["number"] = value.number ? json(*value.number) : json(nullptr);
        property["unit"] = value.unit.empty() ? json(nullptr) : json(value.unit);
        property["edt"] = hex_text(stored->edt, hex_style::bare);
        property["at"] = value.at;
        property["age_s"] = age_of(stored->at, now);
        property["origin"] = value_origin_name(stored->origin);
    } else {
        property["value"] = nullptr;
        property["label"] = nullptr;
        property["number"] = nullptr;
        property["unit"] = facts.unit.empty() ? json(nullptr) : json(facts.unit);
        property["edt"] = nullptr;
        property["at"] = nullptr;
        property["age_s"] = nullptr;
        property["origin"] = nullptr;
    }
    property["readable"] = object.readable(epc);
    property["writable"] = writable(object, facts);
    if (writable(object, facts)) {
        property["control"] = control_of(facts);
    }
    return property;
}

json web_device_detail(const model_node& node, const model_object& object, std::chrono::system_clock::time_point now)
{
    json device = web_device_summary(node, object, now);
    json properties = json::array();
    for (unsigned epc = 0x80; epc <= 0xFF; ++epc) {
        const auto code = static_cast<uint8_t>(epc);
        const model_value* stored = object.value(code);
        const bool listed = stored != nullptr ? is_published_value(object, stored)
                                              : object.maps_known && (object.readable(code) || in_map(object.set_map, code));
        if (listed) {
            properties.push_back(web_property(object, code, now));
        }
    }
    device["properties"] = std::move(properties);
    return device;
}

json web_values_message(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs,
                        std::chrono::system_clock::time_point now)
{
    json message = web_device_summary(node, object, now);
    json values = json::array();
    for (uint8_t epc : epcs) {
        if (is_published_value(object, object.value(epc))) {
            values.push_back(web_property(object, epc, now));
        }
    }
    message["properties"] = std::move(values);
    return message;
}

std::string web_write_payload(std::string_view key, std::string_view body, std::string* error)
{
    json value;
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        if (!parsed.contains("value") || parsed.size() != 1) {
            *error = "the body is {\"value\": ...} and nothing else";
            return {};
        }
        value = parsed["value"];
    } else {
        value = std::string(body); // a plain value, as the MQTT topic of one property takes it
    }
    json object;
    object[std::string(key)] = std::move(value);
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}
