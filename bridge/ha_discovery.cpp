#include "bridge/ha_discovery.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "describe/catalogue.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "engine/property_map.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr uint16_t CLASS_AIR_CONDITIONER = 0x0130;
constexpr uint16_t CLASS_WATER_HEATER = 0x026B;
constexpr uint16_t CLASS_STORAGE_BATTERY = 0x027D;

// Properties that describe the device rather than measure or set anything:
// they go into the device block or nowhere.
bool is_device_fact(uint16_t class_code, uint8_t epc)
{
    return epc == EPC_VERSION || epc == EPC_IDENTIFICATION || (epc >= 0x8A && epc <= 0x8E) || (epc >= 0x9A && epc <= 0x9C) ||
           catalogue_meaning_of(class_code, epc) == catalogue_meaning::property_map;
}

const bridged_value* value_of(const bridged_object_values& values, uint8_t epc)
{
    for (const bridged_value& value : values.values) {
        if (value.epc == epc) {
            return &value;
        }
    }
    return nullptr;
}

// The state of a two-state property that means yes: on (0x30) or true (0x41), else the first.
const state_fact* yes_state(const std::vector<state_fact>& states)
{
    for (const state_fact& state : states) {
        if (state.code == 0x30 || state.code == 0x41) {
            return &state;
        }
    }
    return states.empty() ? nullptr : &states.front();
}

const state_fact* other_state(const std::vector<state_fact>& states, const state_fact* yes)
{
    for (const state_fact& state : states) {
        if (&state != yes) {
            return &state;
        }
    }
    return nullptr;
}

std::vector<const state_fact*> writable_states(const property_facts& facts)
{
    std::vector<const state_fact*> states;
    for (const state_fact& state : facts.states) {
        if (!state.read_only) {
            states.push_back(&state);
        }
    }
    return states;
}

// A device class and state class for a read-only number, by its unit and what it is.
void classify_sensor(json& config, uint16_t class_code, const property_facts& facts, std::string_view unit)
{
    const char* device_class = nullptr;
    const char* state_class = "measurement";
    if (unit == "W" || unit == "kW") {
        device_class = "power";
    } else if (unit == "kWh" || unit == "Wh") {
        // Counters that only grow are energy; a capacity is stored energy.
        bool cumulative = is_cumulative(facts.key, facts.name);
        device_class = cumulative ? "energy" : "energy_storage";
        state_class = cumulative ? "total_increasing" : "measurement";
    } else if (unit == "°C") {
        device_class = "temperature";
    } else if (unit == "%" && contains_word(facts.key, "humidity")) {
        device_class = "humidity";
    } else if (unit == "%" && class_code == CLASS_STORAGE_BATTERY) {
        device_class = "battery";
    } else if (unit == "V") {
        device_class = "voltage";
    } else if (unit == "A") {
        device_class = "current";
    } else if (unit == "Hz") {
        device_class = "frequency";
    }
    if (device_class != nullptr) {
        config["device_class"] = device_class;
    }
    config["state_class"] = state_class;
}

struct object_context {
    const discovery_target& target;
    const object_identity& identity;
    const model_object& object;
    const bridged_object_values& values;
    json device;
    json availability;

    std::string topic(std::string_view key) const { return target.base + "/" + identity.id + "/" + std::string(key); }
    std::string unique(std::string_view what) const { return "tavrisk_" + identity.stable + "_" + topic_safe(what); }
    bool settable(uint8_t epc, const property_facts& facts) const
    {
        return object.maps_known ? property_map_has(object.set_map, epc) : facts.settable;
    }
    bool readable(uint8_t epc) const
    {
        return object.maps_known ? property_map_has(object.get_map, epc) : value_of(values, epc) != nullptr;
    }

    json entity(const std::string& name, const std::string& what) const
    {
        json config;
        config["name"] = name;
        config["unique_id"] = unique(what);
        config["availability"] = availability;
        config["availability_mode"] = "all";
        config["device"] = device;
        return config;
    }
    discovery_message message(const std::string& component, const std::string& what, json config) const
    {
        return {target.ha_prefix + "/" + component + "/" + unique(what) + "/config", std::move(config)};
    }
};

json device_block(const object_identity& identity, const model_node& node, const model_object& object,
                  const maker_rows& makers)
{
    json device;
    device["identifiers"] = json::array({"tavrisk_" + identity.stable});
    device["name"] = identity.name.empty() ? device_name(node, object) : identity.name;
    // The object's own facts, else those of its node's profile.
    const model_object* profile = node.find(EOJ_NODE_PROFILE);
    auto fact = [&](uint8_t epc) -> const std::vector<uint8_t>* {
        const model_value* own = object.value(epc);
        if (own == nullptr && profile != nullptr) {
            own = profile->value(epc);
        }
        return own != nullptr ? &own->edt : nullptr;
    };
    if (std::string maker = manufacturer_of(node, object, makers); !maker.empty()) {
        device["manufacturer"] = maker;
    }
    if (const std::vector<uint8_t>* product = fact(EPC_PRODUCT_CODE); product != nullptr) {
        std::string model;
        for (uint8_t c : *product) {
            if (c >= 0x20 && c < 0x7F) {
                model += static_cast<char>(c);
            }
        }
        model.erase(model.find_last_not_of(' ') + 1);
        if (!model.empty()) {
            device["model"] = model;
        }
    }
    // A device object's version is its Appendix release letter and revision.
    if (const std::vector<uint8_t>* version = fact(EPC_VERSION);
        version != nullptr && version->size() == 4 && std::isupper((*version)[2]) != 0) {
        device["sw_version"] = std::string("Release ") + static_cast<char>((*version)[2]) +
                               ((*version)[3] != 0 ? " rev." + std::to_string((*version)[3]) : std::string());
    }
    return device;
}

// One entity for one property, when it has a shape Home Assistant shows.
void add_property_entity(const object_context& context, uint16_t class_code, const property_facts& facts,
                         std::vector<discovery_message>* out)
{
    const bool settable = context.settable(facts.epc, facts);
    const std::string component = entity_component(facts, settable);
    if (component.empty()) {
        return;
    }
    json config = context.entity(facts.name, facts.key);
    config["state_topic"] = context.topic(facts.key);
    if (settable) {
        config["command_topic"] = context.topic(facts.key) + "/set";
    }
    const bridged_value* value = value_of(context.values, facts.epc);
    // The unit the model shows (a meter's energies in kWh once scaled) over the description's.
    const std::string unit = value != nullptr && value->number ? value->unit : facts.unit;
    if (component == "switch" || component == "binary_sensor") {
        const state_fact* yes = yes_state(facts.states);
        const state_fact* no = other_state(facts.states, yes);
        config["payload_on"] = yes->key;
        config["payload_off"] = no != nullptr ? no->key : yes->key;
        if (component == "switch") {
            config["state_on"] = yes->key;
            config["state_off"] = no != nullptr ? no->key : yes->key;
        }
    } else if (component == "select") {
        json options = json::array();
        for (const state_fact* state : writable_states(facts)) {
            options.push_back(state->key);
        }
        config["options"] = std::move(options);
    } else if (component == "sensor" && facts.shape == property_shape::states) {
        json options = json::array();
        for (const state_fact& state : facts.states) {
            options.push_back(state.key);
        }
        config["device_class"] = "enum";
        config["options"] = std::move(options);
    } else if (component == "number") {
        config["min"] = facts.minimum;
        config["max"] = facts.maximum;
        config["step"] = facts.step;
        config["mode"] = "box";
        if (!unit.empty()) {
            config["unit_of_measurement"] = unit;
        }
    } else if (component == "sensor") {
        if (!unit.empty()) {
            config["unit_of_measurement"] = unit;
        }
        classify_sensor(config, class_code, facts, unit);
    }
    out->push_back(context.message(component, facts.key, std::move(config)));
}

// Home Assistant's climate modes by the air conditioner's mode codes.
struct climate_mode {
    uint64_t code;
    const char* mode;
};
constexpr climate_mode climate_modes[] = {
    // code  Home Assistant
    {0x41, "auto"},
    {0x42, "cool"},
    {0x43, "heat"},
    {0x44, "dry"},
    {0x45, "fan_only"},
};

// Home Assistant's modes that a property's states offer, and the two ways between them.
struct mode_mapping {
    json modes = json::array();
    std::vector<std::pair<std::string, std::string>> to_device; // mode -> state key
    std::vector<std::pair<std::string, std::string>> to_home;   // state key -> mode
};

mode_mapping map_modes(std::span<const climate_mode> table, const std::vector<state_fact>& states)
{
    mode_mapping mapping;
    for (const climate_mode& entry : table) {
        for (const state_fact& state : states) {
            if (state.code == entry.code) {
                mapping.modes.push_back(entry.mode);
                mapping.to_device.emplace_back(entry.mode, state.key);
                mapping.to_home.emplace_back(state.key, entry.mode);
            }
        }
    }
    return mapping;
}

// A Jinja mapping {'a':'b',...} from pairs.
std::string jinja_map(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string text = "{";
    for (const auto& [from, to] : pairs) {
        text += (text.size() > 1 ? "," : "") + std::string("'") + from + "':'" + to + "'";
    }
    return text + "}";
}

void add_climate(const object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts power = describe_property_facts(class_code, EPC_OPERATION_STATUS);
    property_facts mode = describe_property_facts(class_code, 0xB0);
    property_facts target = describe_property_facts(class_code, 0xB3);
    property_facts room = describe_property_facts(class_code, 0xBB);
    if (!context.settable(power.epc, power) || !context.settable(mode.epc, mode) ||
        !context.settable(target.epc, target) || power.states.size() < 2) {
        return;
    }
    const state_fact* on = yes_state(power.states);
    const state_fact* off = other_state(power.states, on);
    mode_mapping mapping = map_modes(climate_modes, mode.states);
    json modes = json::array({"off"});
    modes.insert(modes.end(), mapping.modes.begin(), mapping.modes.end());
    const auto& to_device = mapping.to_device;
    const auto& to_home = mapping.to_home;
    json config = context.entity(context.values.class_name.empty() ? "Climate" : context.values.class_name, "climate");
    config["modes"] = std::move(modes);
    config["mode_command_topic"] = context.target.base + "/" + context.identity.id + "/set";
    config["mode_command_template"] = "{% set m = " + jinja_map(to_device) + " %}{% if value == 'off' %}{\"" +
                                      power.key + "\":\"" + off->key + "\"}{% else %}{\"" + power.key + "\":\"" +
                                      on->key + "\",\"" + mode.key + "\":\"{{ m[value] }}\"}{% endif %}";
    config["mode_state_topic"] = context.topic("state");
    config["mode_state_template"] = "{% set m = " + jinja_map(to_home) + " %}{% if value_json." + power.key +
                                    ".value != '" + on->key + "' %}off{% else %}{{ m.get(value_json." + mode.key +
                                    ".value, 'auto') }}{% endif %}";
    config["temperature_command_topic"] = context.topic(target.key) + "/set";
    config["temperature_state_topic"] = context.topic(target.key);
    if (context.readable(room.epc)) {
        config["current_temperature_topic"] = context.topic(room.key);
    }
    config["min_temp"] = target.minimum;
    config["max_temp"] = target.maximum;
    config["temp_step"] = target.step;
    config["temperature_unit"] = "C";
    out->push_back(context.message("climate", "climate", std::move(config)));
}

void add_water_heater(const object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts power = describe_property_facts(class_code, EPC_OPERATION_STATUS);
    property_facts heating = describe_property_facts(class_code, 0xB0);
    property_facts current = describe_property_facts(class_code, 0xC1);
    // The heating temperature, else the supplied water's.
    property_facts target = describe_property_facts(class_code, 0xB3);
    if (property_facts supplied = describe_property_facts(class_code, 0xD1);
        !context.settable(target.epc, target) && context.settable(supplied.epc, supplied)) {
        target = supplied;
    }
    const bool has_power = context.settable(power.epc, power) && power.states.size() >= 2;
    const bool has_target = context.settable(target.epc, target) && target.shape == property_shape::number;
    if (!has_power && !has_target) {
        return;
    }
    json config = context.entity(context.values.class_name.empty() ? "Water heater" : context.values.class_name,
                                 "water_heater");
    if (has_power) {
        const state_fact* on = yes_state(power.states);
        const state_fact* off = other_state(power.states, on);
        config["power_command_topic"] = context.topic(power.key) + "/set";
        config["payload_on"] = on->key;
        config["payload_off"] = off->key;
    }
    if (has_target) {
        config["temperature_command_topic"] = context.topic(target.key) + "/set";
        config["temperature_state_topic"] = context.topic(target.key);
        config["min_temp"] = target.minimum;
        config["max_temp"] = target.maximum;
        config["temperature_unit"] = "C";
    }
    if (context.readable(current.epc)) {
        config["current_temperature_topic"] = context.topic(current.key);
    }
    // Automatic heating is the economical mode, heating by hand the high demand one.
    if (context.settable(heating.epc, heating)) {
        static constexpr climate_mode heater_modes[] = {{0x41, "eco"}, {0x42, "high_demand"}, {0x43, "off"}};
        mode_mapping mapping = map_modes(heater_modes, heating.states);
        config["modes"] = std::move(mapping.modes);
        config["mode_command_topic"] = context.topic(heating.key) + "/set";
        config["mode_command_template"] = "{{ " + jinja_map(mapping.to_device) + "[value] }}";
        config["mode_state_topic"] = context.topic(heating.key);
        config["mode_state_template"] = "{{ " + jinja_map(mapping.to_home) + ".get(value, 'eco') }}";
    }
    out->push_back(context.message("water_heater", "water_heater", std::move(config)));
}

} // namespace

std::string entity_component(const property_facts& facts, bool settable)
{
    switch (facts.shape) {
    case property_shape::states: {
        if (facts.states.empty()) {
            return {};
        }
        size_t choices = writable_states(facts).size();
        if (settable) {
            return choices == 2 ? "switch" : choices > 0 ? "select" : "";
        }
        return choices == 2 ? "binary_sensor" : "sensor";
    }
    case property_shape::number:
        return settable ? "number" : "sensor";
    case property_shape::other:
        break;
    }
    return {};
}

std::vector<discovery_message> discovery_messages(const discovery_target& target, const object_identity& identity,
                                                  const model_node& node, const model_object& object,
                                                  const bridged_object_values& values)
{
    std::vector<discovery_message> out;
    object_context context{target, identity, object, values, device_block(identity, node, object, target.makers != nullptr ? *target.makers : maker_rows{}),
                           json::array({{{"topic", target.base + "/bridge/state"}},
                                        {{"topic", target.base + "/" + identity.id + "/availability"}}})};
    const uint16_t class_code = static_cast<uint16_t>(object.eoj >> 8);
    for (unsigned epc = 0x80; epc <= 0xFF; ++epc) {
        const auto code = static_cast<uint8_t>(epc);
        if (is_device_fact(class_code, code) || !context.readable(code)) {
            continue;
        }
        add_property_entity(context, class_code, describe_property_facts(class_code, code), &out);
    }
    if (class_code == CLASS_AIR_CONDITIONER) {
        add_climate(context, class_code, &out);
    } else if (class_code == CLASS_WATER_HEATER) {
        add_water_heater(context, class_code, &out);
    }
    return out;
}
