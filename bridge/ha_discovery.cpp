/*
 * Turns one bridged object into the MQTT discovery messages from which Home Assistant creates its
 * entities. discovery_messages builds an object_context, lets the class's native entity (climate,
 * light, cover and so on) go first, and then offers each remaining property to
 * add_property_entity. The context carries the shared state: the names already given and the
 * properties a native entity covers, which is why that order matters. entity_component decides
 * which kind of entity a property becomes from its shape and from whether it can be set. Commands
 * and states travel as the state keys the topics use, so templates translate wherever Home
 * Assistant has words of its own. multicast_discovery stands apart and announces one diagnostic
 * sensor from the same context.
 */
#include "bridge/ha_discovery.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "describe/catalogue.hpp"
#include "describe/value_codec.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "engine/property_map.hpp"

namespace {

using json = nlohmann::ordered_json;

// Class codes are an EOJ without its last byte, the instance. They select the native entity in
// native_entities and a few names and device classes; a class not listed here still gets an entity
// per property.
constexpr uint16_t CLASS_AIR_CONDITIONER = 0x0130;
constexpr uint16_t CLASS_WATER_HEATER = 0x026B;
constexpr uint16_t CLASS_GAS_METER = 0x0282;
constexpr uint16_t CLASS_VENTILATION_FAN = 0x0133;
constexpr uint16_t CLASS_AIR_CLEANER = 0x0135;
constexpr uint16_t CLASS_BLIND = 0x0260;
constexpr uint16_t CLASS_SHUTTER = 0x0263;
constexpr uint16_t CLASS_ELECTRIC_LOCK = 0x026F;
constexpr uint16_t CLASS_GENERAL_LIGHTING = 0x0290;
constexpr uint16_t CLASS_MONO_LIGHTING = 0x0291;


// Properties that describe the device rather than measure or set anything:
// they go into the device block or nowhere.
bool is_device_fact(uint16_t class_code, uint8_t epc)
{
    return epc == EPC_VERSION || epc == EPC_IDENTIFICATION || (epc >= 0x8A && epc <= 0x8E) || (epc >= 0x9A && epc <= 0x9C) ||
           catalogue_meaning_of(class_code, epc) == catalogue_meaning::property_map;
}

// The pointer refers into values and lasts as long as they do. Null means that no value is held
// for the property, which heard takes as a reason not to announce it.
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
    // The result points into the caller's vector, so the facts it came from must outlive it. Null
    // comes back for an empty list alone.
    for (const state_fact& state : states) {
        if (state.code == 0x30 || state.code == 0x41) {
            return &state;
        }
    }
    return states.empty() ? nullptr : &states.front();
}

// States are told apart by address, not by code, so yes must point into this same vector. With
// more than two states the first that is not yes is returned; with a single one the result is
// null.
const state_fact* other_state(const std::vector<state_fact>& states, const state_fact* yes)
{
    for (const state_fact& state : states) {
        if (&state != yes) {
            return &state;
        }
    }
    return nullptr;
}

// entity_component counts these to choose between button, switch and select. The pointers refer
// into facts.states.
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
    // Without a matching unit no device class is written, but the state class still is, so the
    // number is recorded as a plain measurement.
    const char* device_class = nullptr;
    const char* state_class = "measurement";
    // Decided from the property's key and name, because the unit cannot tell a counter from a
    // momentary amount: kWh may be energy used or energy stored.
    const bool cumulative = is_cumulative(facts.key, facts.name);
    if (unit == "W" || unit == "kW") {
        device_class = "power";
    } else if (unit == "kWh" || unit == "Wh") {
        // Counters that only grow are energy; a capacity is stored energy.
        device_class = cumulative ? "energy" : "energy_storage";
        state_class = cumulative ? "total_increasing" : "measurement";
    } else if (unit == "\u00b0C") {
        device_class = "temperature";
    } else if (unit == "%" && contains_word(facts.key, "humidity")) {
        // Percent says nothing by itself, so the key or the name has to. A percentage that matches
        // neither this test nor the next gets no device class.
        device_class = "humidity";
    } else if (unit == "%" && (contains_word(facts.name, "remaining") || contains_word(facts.name, "state of charge"))) {
        device_class = "battery"; // every state of charge: a battery's, a vehicle's
    } else if (unit == "V") {
        device_class = "voltage";
    } else if (unit == "A") {
        device_class = "current";
    } else if (unit == "Hz") {
        device_class = "frequency";
    } else if (unit == "lx") {
        device_class = "illuminance";
    } else if (unit == "m\u00b3" && cumulative) {
        // Both meters count cubic metres, so the class is what separates gas from water. A volume
        // that is not cumulative does not reach this branch.
        device_class = class_code == CLASS_GAS_METER ? "gas" : "water";
        state_class = "total_increasing";
    } else if (unit == "L") {
        device_class = "volume_storage";
    }
    if (device_class != nullptr) {
        config["device_class"] = device_class;
    }
    config["state_class"] = state_class;
}

// Why a count that coefficients scale has no amount yet; empty when it has one.
std::string unscaled_reason(const model_object& object, const property_facts& facts)
{
    // The first coefficient that stands in the way gives the reason; later ones are not looked at.
    for (uint8_t epc : facts.scaled_by) {
        const model_value* coefficient = object.value(epc);
        if (coefficient == nullptr) {
            // Once the property maps are known, a coefficient that is not readable will not arrive
            // by waiting. Before that, or when it is readable, it is merely not read yet.
            return object.maps_known && !object.readable(epc) ? epc_text(epc) + " is not offered by the device"
                                                              : epc_text(epc) + " is not read yet";
        }
        std::optional<double> factor = coefficient->decoded.number();
        // A coefficient may decode to a number or to a named state. Having neither means its code
        // has no known meaning.
        if (!factor && coefficient->decoded.state().empty()) {
            return epc_text(epc) + " holds no known unit";
        }
        // A factor of zero would turn every count into 0, so it is reported as a reason of its
        // own.
        if (factor && *factor == 0) {
            return epc_text(epc) + " is 0";
        }
    }
    // Reached when each coefficient looks usable by itself, or when the list is empty.
    return "its coefficients are not known";
}

// What the builders share while one object is announced. The first four members are references, so
// the context must not outlive the arguments it was made from. The rest is filled by position in
// context_of, so a change to the order of the members has to be made there too.
struct object_context {
    const discovery_target& target;
    const object_identity& identity;
    const model_object& object;
    const bridged_object_values& values;
    json device;
    json availability;
    std::vector<uint8_t> covered;   // commandable properties a native entity offers
    std::vector<std::string> names; // names given so far: unique per device
    // Where the caller wants to learn which properties wait for their coefficients; null when it
    // does not.
    std::vector<held_entity>* held = nullptr;

    std::string topic(std::string_view key) const { return target.base + "/" + identity.id + "/" + std::string(key); }
    // Follows the stable identity, whereas topics follow the id. The same text names the discovery
    // topic in message, so both change together.
    std::string unique(std::string_view what) const { return "tavrisk_" + identity.stable + "_" + topic_safe(what); }
    bool settable(uint8_t epc, const property_facts& facts) const
    {
        // The device's own Set map decides once it is known; until then the catalogue's
        // description stands in for it.
        return object.maps_known ? property_map_has(object.set_map, epc) : facts.settable;
    }
    // What the configuration lets have an entity, or be part of one.
    bool allowed(uint8_t epc) const
    {
        auto in = [epc](const std::vector<uint8_t>& list) { return std::find(list.begin(), list.end(), epc) != list.end(); };
        // An empty only list allows everything, and hidden wins over only: a property in both
        // lists is left out.
        return (target.only.empty() || in(target.only)) && !in(target.hidden);
    }
    // Heard: an entity is announced with a state to show.
    bool heard(uint8_t epc) const { return allowed(epc) && value_of(values, epc) != nullptr; }
    // A property the device sets and reports, for a native entity.
    bool offers(const property_facts& facts) const { return facts.described && settable(facts.epc, facts) && heard(facts.epc); }

    // A name not yet given on this device: the unit, else the EPC, tells two of one title apart.
    std::string unique_name(const std::string& name, std::string_view unit, uint8_t epc)
    {
        // Names are compared as whole texts, case included.
        auto taken = [this](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
        // The name cut at a word so that the suffix fits the length a name may have.
        auto with = [&name](const std::string& suffix) {
            // The suffix is appended to the original name and not to an earlier attempt, so a name
            // ends in the unit or in the EPC, not in both.
            return name.substr(0, catalogue_name_cut(name, ENTITY_NAME_MAX - suffix.size())) + suffix;
        };
        std::string given = name;
        if (taken(given) && !unit.empty()) {
            given = with(" (" + std::string(unit) + ")");
        }
        // Tested again after the unit was tried. If "Energy" and "Energy (kWh)" are both taken, a
        // third property becomes "Energy" followed by its EPC, which no other property of the
        // object shares.
        if (taken(given)) {
            given = with(" " + epc_text(epc));
        }
        names.push_back(given);
        return given;
    }

    // The part every entity has in common. It does not record the name: unique_name does that for
    // property entities, and discovery_messages for native ones.
    json entity(const std::string& name, const std::string& what) const
    {
        json config;
        config["name"] = name;
        config["unique_id"] = unique(what);
        config["availability"] = availability;
        // With "all", Home Assistant shows the entity as available only while every listed topic
        // says so. The bridge going offline or the object falling silent is each enough to grey it
        // out.
        config["availability_mode"] = "all";
        config["device"] = device;
        return config;
    }
    discovery_message message(const std::string& component, const std::string& what, json config) const
    {
        // The topic form Home Assistant listens on. The component is part of it, so a property
        // that changes from sensor to switch is announced under another topic.
        return {target.ha_prefix + "/" + component + "/" + unique(what) + "/config", std::move(config)};
    }
};

json device_block(const object_identity& identity, const model_node& node, const model_object& object,
                  const maker_rows& makers)
{
    json device;
    // Home Assistant groups entities with equal identifiers into one device, so this text must be
    // the same in every message of the object and must not depend on its name.
    device["identifiers"] = json::array({"tavrisk_" + identity.stable});
    device["name"] = identity.name.empty() ? device_name(node, object) : identity.name;
    // The object's own facts, else those of its node's profile.
    const model_object* profile = node.find(EOJ_NODE_PROFILE);
    // Gives the raw bytes of a property, or null when neither the object nor its node profile
    // holds it. The pointer refers into the model.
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
        // Bytes outside printable ASCII are dropped, which removes zero padding and anything that
        // would not be valid text.
        for (uint8_t c : *product) {
            if (c >= 0x20 && c < 0x7F) {
                model += static_cast<char>(c);
            }
        }
        // Strips trailing spaces. For text of nothing but spaces find_last_not_of gives npos,
        // adding one wraps to 0, and the whole text is erased; the model is then left out.
        model.erase(model.find_last_not_of(' ') + 1);
        if (!model.empty()) {
            device["model"] = model;
        }
    }
    // A device object's version is its Appendix release letter and revision.
    if (const std::vector<uint8_t>* version = fact(EPC_VERSION);
        version != nullptr && version->size() == 4 && std::isupper((*version)[2]) != 0) {
        // Bytes 00 00 50 01 give "Release P rev.1", and with a last byte of 0 just "Release P".
        // The capital letter required above keeps versions in another layout out.
        device["sw_version"] = std::string("Release ") + static_cast<char>((*version)[2]) +
                               ((*version)[3] != 0 ? " rev." + std::to_string((*version)[3]) : std::string());
    }
    return device;
}

// Home Assistant takes these as integers: a level, a scale, a position.
int64_t whole(double value) { return std::isfinite(value) ? std::llround(std::clamp(value, -1e15, 1e15)) : 0; }

// A number as the topics carry it: "3", "0.5".
std::string number_text(double value)
{
    // Twelve significant digits hide the rounding noise of repeated addition: 0.30000000000000004
    // is written as "0.3". An option has to equal the published text exactly to be recognised.
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", value);
    return text;
}

// Every value a property's entity may show: its states, or its special codes and its levels
// (a list of levels only: a loaded description may give any range and step).
json options_of(const property_facts& facts)
{
    json options = json::array();
    for (const state_fact& state : facts.states) {
        options.push_back(state.key);
    }
    // Special codes come before the levels, so a setting such as an automatic one heads the list.
    if (is_level_list(facts)) {
        for (const state_fact& state : facts.specials) {
            options.push_back(state.key);
        }
        // Half a step of tolerance keeps the last level despite rounding. From 0 to 0.3 by 0.1 the
        // sum reaches 0.30000000000000004, above the maximum but under the limit of 0.35, while
        // the next, 0.4, is out. The step must be above zero for the loop to end.
        for (double level = facts.minimum; level <= facts.maximum + facts.step / 2; level += facts.step) {
            options.push_back(number_text(level));
        }
    }
    return options;
}

// Its place among the device's entities: on or off by default, a setting or a diagnostic.
void mark_entity(json& config, const property_facts& facts, bool commandable, bool covered)
{
    catalogue_role role = facts.role;
    if (covered && role == catalogue_role::primary) {
        role = catalogue_role::setting; // the native entity is the one a user sees
    }
    switch (role) {
    case catalogue_role::primary:
    case catalogue_role::none:
        break;
    case catalogue_role::measure:
        // No category: it stays among the ordinary sensors, but the user has to enable it.
        config["enabled_by_default"] = false;
        break;
    case catalogue_role::setting:
        // Home Assistant takes a read-only entity as a diagnostic, never as configuration.
        config["entity_category"] = commandable ? "config" : "diagnostic";
        config["enabled_by_default"] = false;
        break;
    case catalogue_role::diagnostic:
        config["entity_category"] = "diagnostic";
        config["enabled_by_default"] = false;
        break;
    case catalogue_role::status:
        config["entity_category"] = "diagnostic";
        break;
    }
    // A device class brings an icon of its own in Home Assistant, so the catalogue's is used only
    // without one. The caller must therefore have set the device class before calling mark_entity.
    if (!facts.icon.empty() && !config.contains("device_class")) {
        config["icon"] = facts.icon;
    }
}

// One entity for one property, when it has a shape Home Assistant shows.
void add_property_entity(object_context& context, uint16_t class_code, const property_facts& facts,
                         std::vector<discovery_message>* out)
{
    // Checked before anything else, so a property the configuration hides leaves no trace, not
    // even in the held list.
    if (facts.role == catalogue_role::none || !context.allowed(facts.epc)) {
        return;
    }
    const bool settable = context.settable(facts.epc, facts);
    const std::string component = entity_component(facts, settable);
    if (component.empty()) {
        return;
    }
    const bridged_value* value = value_of(context.values, facts.epc);
    // An entity has a state from the start; a button alone has none to show.
    if (component == "button" ? !(context.object.maps_known && settable) : value == nullptr) {
        return;
    }
    // A count is announced as an amount once its coefficients make it one, never before.
    if (value != nullptr && !facts.scaled_by.empty() && value->unscaled) {
        // The message is built with an empty config just to obtain the topic the entity would
        // have, so the caller can match the held entity with that topic.
        if (context.held != nullptr) {
            context.held->push_back({facts.key, context.message(component, facts.key, json()).topic,
                                     unscaled_reason(context.object, facts)});
        }
        return;
    }
    // The value's own unit comes first, as scaling may have changed it from the one in the
    // description.
    const std::string unit = value != nullptr && value->number ? value->unit : facts.unit;
    // The name is taken only after the last early return. Done sooner, a property that ends up
    // unannounced would force a suffix on another of the same title.
    json config = context.entity(context.unique_name(facts.entity_name, unit, facts.epc), facts.key);
    if (component != "button") {
        config["state_topic"] = context.topic(facts.key);
    }
    // An amount may lose its scale (a coefficient read again as 0): the entity is then unavailable.
    if (!facts.scaled_by.empty()) {
        // Added to the two topics that entity put there; since the mode is "all", this one alone
        // can make the entity unavailable.
        config["availability"].push_back({{"topic", context.topic(facts.key) + "/availability"}});
    }
    if (settable) {
        config["command_topic"] = context.topic(facts.key) + "/set";
    }
    if (component == "switch" || component == "binary_sensor") {
        // entity_component gives these two components to properties with exactly two states, so
        // neither pointer is null; the fallbacks below keep the two payloads filled regardless.
        const state_fact* yes = yes_state(facts.states);
        const state_fact* no = other_state(facts.states, yes);
        config["payload_on"] = yes->key;
        config["payload_off"] = no != nullptr ? no->key : yes->key;
        // A switch is told separately which payloads it sends and which it reads back; here they
        // are the same keys.
        if (component == "switch") {
            config["state_on"] = yes->key;
            config["state_off"] = no != nullptr ? no->key : yes->key;
        }
    } else if (component == "button") {
        // front() relies on entity_component, which answers "button" only when there is exactly
        // one writable state.
        config["payload_press"] = writable_states(facts).front()->key;
    } else if (component == "select") {
        config["options"] = options_of(facts);
    } else if (component == "sensor" && facts.shape == property_shape::states) {
        // An enum sensor takes a list of options and no state class, so classify_sensor is not
        // called for it.
        config["device_class"] = "enum";
        config["options"] = options_of(facts);
    } else if (component == "number") {
        config["min"] = facts.minimum;
        config["max"] = facts.maximum;
        config["step"] = facts.step;
        // A box to type in instead of a slider, whatever the range.
        config["mode"] = "box";
        if (!unit.empty()) {
            config["unit_of_measurement"] = unit;
        }
        if (unit == "\u00b0C") {
            config["device_class"] = "temperature";
        }
    } else if (component == "sensor") {
        if (!unit.empty()) {
            config["unit_of_measurement"] = unit;
        }
        classify_sensor(config, class_code, facts, unit);
    }
    // Covered properties are still announced, only demoted. This reads a list the native entity
    // has filled, so that one must be built first.
    const bool covered = std::find(context.covered.begin(), context.covered.end(), facts.epc) != context.covered.end();
    mark_entity(config, facts, settable, covered);
    out->push_back(context.message(component, facts.key, std::move(config)));
}

// Home Assistant's modes by a property's state codes.
struct climate_mode {
    // One row pairs a state code of the device with the word Home Assistant uses for it. map_modes
    // joins the rows to the states by this code.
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
// The air conditioner's normal, high-speed and silent operation as presets.
constexpr climate_mode climate_presets[] = {
    // code  Home Assistant
    {0x41, "none"},
    {0x42, "boost"},
    {0x43, "sleep"},
};
// Automatic heating is the economical mode, heating by hand the high demand one.
constexpr climate_mode heater_modes[] = {
    // code  Home Assistant
    {0x41, "eco"},
    {0x42, "high_demand"},
    {0x43, "off"},
};

// Home Assistant's modes that a property's states offer, and the two ways between them.
struct mode_mapping {
    // Modes stand in the order of the table, not in that of the device's states. An empty mapping
    // leaves an empty array, not null.
    json modes = json::array();
    std::vector<std::pair<std::string, std::string>> to_device; // mode -> state key
    std::vector<std::pair<std::string, std::string>> to_home;   // state key -> mode
};

// Keeps what the table and the states have in common. With states 0x42, 0x43 and 0x40 the modes
// are "cool" and "heat"; 0x40 has no row and is dropped, so templates need a default for it.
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
    // Pairs (cool, cooling) and (heat, heating) give {'cool':'cooling','heat':'heating'}. A length
    // above 1 means something follows the brace, hence the comma. Nothing is escaped, so the texts
    // must not contain a single quote.
    std::string text = "{";
    for (const auto& [from, to] : pairs) {
        text += (text.size() > 1 ? "," : "") + std::string("'") + from + "':'" + to + "'";
    }
    return text + "}";
}

// The state and command topics of one property, under Home Assistant's names for them.
void property_topics(const object_context& context, json& config, std::string_view what, const property_facts& facts)
{
    // With what as "fan_mode" this writes fan_mode_command_topic and fan_mode_state_topic.
    config[std::string(what) + "_command_topic"] = context.topic(facts.key) + "/set";
    config[std::string(what) + "_state_topic"] = context.topic(facts.key);
}

// Covering does not remove a property's own entity: it makes mark_entity treat a primary one as a
// setting. Builders call this only once they are sure to use the property.
void cover_properties(object_context& context, std::initializer_list<uint8_t> epcs)
{
    context.covered.insert(context.covered.end(), epcs.begin(), epcs.end());
}

// The operation status as an entity's own on and off.
void power_topics(object_context& context, json& config, const property_facts& power)
{
    // Callers must have checked that there are at least two states; with fewer, off would be null
    // and is used below without a test.
    const state_fact* on = yes_state(power.states);
    const state_fact* off = other_state(power.states, on);
    config["command_topic"] = context.topic(power.key) + "/set";
    config["state_topic"] = context.topic(power.key);
    config["payload_on"] = on->key;
    config["payload_off"] = off->key;
    cover_properties(context, {power.epc});
}

// Null when the description lacks the code. The pointer refers into facts, so the facts must be a
// named object that lives on, not a temporary.
const state_fact* state_by_code(const property_facts& facts, uint64_t code)
{
    for (const state_fact& state : facts.states) {
        if (state.code == code) {
            return &state;
        }
    }
    return nullptr;
}

// Power, mode and target temperature are required, and each further feature is added when the
// device offers it. Returning before anything is covered leaves the properties as ordinary
// entities of full standing.
void add_climate(object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts power = describe_property_facts(class_code, EPC_OPERATION_STATUS);
    property_facts mode = describe_property_facts(class_code, 0xB0);
    property_facts target = describe_property_facts(class_code, 0xB3);
    property_facts room = describe_property_facts(class_code, 0xBB);
    if (!context.offers(power) || !context.offers(mode) || !context.offers(target) || power.states.size() < 2) {
        return;
    }
    cover_properties(context, {power.epc, mode.epc, target.epc});
    const state_fact* on = yes_state(power.states);
    const state_fact* off = other_state(power.states, on);
    mode_mapping mapping = map_modes(climate_modes, mode.states);
    // Off is no operation mode of the device but its operation status, so it is put in front of
    // the modes that were mapped.
    json modes = json::array({"off"});
    modes.insert(modes.end(), mapping.modes.begin(), mapping.modes.end());
    json config = context.entity("Climate", "climate");
    config["modes"] = std::move(modes);
    // Commands go to the object's own set topic, not to a property's, because one choice may set
    // two properties. Choosing "cool" sends a JSON object that switches power on and sets the
    // mode; "off" sends the power alone.
    config["mode_command_topic"] = context.target.base + "/" + context.identity.id + "/set";
    config["mode_command_template"] = "{% set m = " + jinja_map(mapping.to_device) + " %}{% if value == 'off' %}{\"" +
                                      power.key + "\":\"" + off->key + "\"}{% else %}{\"" + power.key + "\":\"" +
                                      on->key + "\",\"" + mode.key + "\":\"{{ m[value] }}\"}{% endif %}";
    // Read from the object's combined state, since the mode shown depends on two properties. Any
    // power value other than on shows as off, and a mode without a row in the table shows as
    // "auto".
    config["mode_state_topic"] = context.topic("state");
    config["mode_state_template"] = "{% set m = " + jinja_map(mapping.to_home) + " %}{% if value_json." + power.key +
                                    ".value != '" + on->key + "' %}off{% else %}{{ m.get(value_json." + mode.key +
                                    ".value, 'auto') }}{% endif %}";
    property_topics(context, config, "temperature", target);
    // A reading needs to be heard, not settable, so heard is asked here instead of offers.
    if (context.heard(room.epc)) {
        config["current_temperature_topic"] = context.topic(room.key);
    }
    config["min_temp"] = target.minimum;
    config["max_temp"] = target.maximum;
    config["temp_step"] = target.step;
    // A target that moves in steps below one degree is shown in tenths: a step of 0.5 gives 0.1, a
    // step of 1 gives 1.0.
    config["precision"] = target.step < 1 ? 0.1 : 1.0;
    config["temperature_unit"] = "C";
    // The air flow's levels and its automatic setting, as they are published.
    if (property_facts fan = describe_property_facts(class_code, 0xA0);
        context.offers(fan) && (is_level_list(fan) || !fan.states.empty())) {
        config["fan_modes"] = options_of(fan);
        property_topics(context, config, "fan_mode", fan);
        cover_properties(context, {fan.epc});
    }
    if (property_facts swing = describe_property_facts(class_code, 0xA3); context.offers(swing)) {
        config["swing_modes"] = options_of(swing);
        property_topics(context, config, "swing_mode", swing);
        cover_properties(context, {swing.epc});
    }
    if (property_facts humidity = describe_property_facts(class_code, 0xB4); context.offers(humidity)) {
        property_topics(context, config, "target_humidity", humidity);
        config["min_humidity"] = humidity.minimum;
        config["max_humidity"] = humidity.maximum;
        cover_properties(context, {humidity.epc});
    }
    if (property_facts current = describe_property_facts(class_code, 0xBA); context.heard(current.epc)) {
        config["current_humidity_topic"] = context.topic(current.key);
    }
    // Presets where the class has them: Home Assistant's "none" is normal operation.
    if (property_facts speed = describe_property_facts(class_code, 0xB2); context.offers(speed)) {
        mode_mapping presets = map_modes(climate_presets, speed.states);
        // "none" is kept out of the list because Home Assistant reserves that word, but it stays
        // in both mappings: choosing it sends the key of normal operation.
        json named = json::array();
        for (const auto& preset : presets.modes) {
            if (preset != "none") {
                named.push_back(preset);
            }
        }
        // Without a preset besides "none" there is nothing to choose, so the property stays
        // uncovered.
        if (!named.empty()) {
            config["preset_modes"] = std::move(named);
            property_topics(context, config, "preset_mode", speed);
            config["preset_mode_command_template"] = "{{ " + jinja_map(presets.to_device) + "[value] }}";
            config["preset_mode_value_template"] = "{{ " + jinja_map(presets.to_home) + ".get(value, 'none') }}";
            cover_properties(context, {speed.epc});
        }
    }
    out->push_back(context.message("climate", "climate", std::move(config)));
}

// Either a usable power status or a usable target temperature is enough for the entity; heating
// mode and current temperature are extras that do not bring it about alone.
void add_water_heater(object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts power = describe_property_facts(class_code, EPC_OPERATION_STATUS);
    property_facts heating = describe_property_facts(class_code, 0xB0);
    property_facts current = describe_property_facts(class_code, 0xC1);
    // The heating temperature, else the supplied water's.
    property_facts target = describe_property_facts(class_code, 0xB3);
    // The replacement happens only when the first choice is not offered and the second is, so a
    // device with both keeps the heating temperature.
    if (property_facts supplied = describe_property_facts(class_code, 0xD1);
        !context.offers(target) && context.offers(supplied)) {
        target = supplied;
    }
    // Two states are required because the "off" payload is taken from the second without a null
    // test.
    const bool has_power = context.offers(power) && power.states.size() >= 2;
    const bool has_target = context.offers(target) && target.shape == property_shape::number;
    if (!has_power && !has_target) {
        return;
    }
    json config = context.entity("Water heater", "water_heater");
    if (has_power) {
        const state_fact* on = yes_state(power.states);
        const state_fact* off = other_state(power.states, on);
        config["power_command_topic"] = context.topic(power.key) + "/set";
        config["payload_on"] = on->key;
        config["payload_off"] = off->key;
        cover_properties(context, {power.epc});
    }
    if (has_target) {
        property_topics(context, config, "temperature", target);
        config["min_temp"] = target.minimum;
        config["max_temp"] = target.maximum;
        // Same rule as for climate: tenths for a step below one degree.
        config["precision"] = target.step < 1 ? 0.1 : 1.0;
        config["temperature_unit"] = "C";
        cover_properties(context, {target.epc});
    }
    if (context.heard(current.epc)) {
        config["current_temperature_topic"] = context.topic(current.key);
    }
    if (context.offers(heating)) {
        mode_mapping mapping = map_modes(heater_modes, heating.states);
        // The modes are moved out of the mapping; the two translation tables used below are not
        // touched by that. "off" is here a state of the heating property itself and not of the
        // power status.
        config["modes"] = std::move(mapping.modes);
        property_topics(context, config, "mode", heating);
        config["mode_command_template"] = "{{ " + jinja_map(mapping.to_device) + "[value] }}";
        // A heating state outside the table shows as 'eco'.
        config["mode_state_template"] = "{{ " + jinja_map(mapping.to_home) + ".get(value, 'eco') }}";
        cover_properties(context, {heating.epc});
    }
    out->push_back(context.message("water_heater", "water_heater", std::move(config)));
}

// A light colour by its colour temperature, in mireds (a million over kelvin).
struct light_colour {
    uint64_t code;
    int mireds;
};
// Rows must stay in falling order of mireds. add_light cuts the range from the top down and takes
// the first row offered as the maximum and the last as the minimum.
constexpr light_colour light_colours[] = {
    // code  mireds    the light colour
    {0x41, 370}, // incandescent lamp colour, 2700 K
    {0x42, 238}, // white, 4200 K
    {0x43, 200}, // daylight white, 5000 K
    {0x44, 154}, // daylight colour, 6500 K
};

// The keys of a colour's red, green and blue fields, a byte each, in the order they are
// written; empty when the property is no such colour.
std::vector<std::string> rgb_fields(uint16_t class_code, uint8_t epc)
{
    // Works from the description of the property and not from a fixed code, so a class qualifies
    // by the form of its data.
    const desc_property* property = describe_find_property(class_code, epc);
    const desc_data* data = property != nullptr ? property->data.get() : nullptr;
    if (data == nullptr || data->kind != desc_kind::object || data->fields.size() != 3) {
        return {};
    }
    std::vector<std::string> keys;
    for (const desc_field& field : data->fields) {
        const desc_data* byte = field.data;
        // Home Assistant sends each part as 0 to 255, so a field of any other size or range cannot
        // take it unchanged.
        if (byte == nullptr || byte->kind != desc_kind::number || byte->min_size != 1 || byte->max_size != 1 ||
            byte->minimum != 0 || byte->maximum != 255) {
            return {};
        }
        keys.push_back(describe_field_key(field.name, field.short_name));
    }
    // The names are compared in sorted order, to accept any order of fields, while the result
    // keeps the order in which they are written.
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    return sorted == std::vector<std::string>{"blue", "green", "red"} ? keys : std::vector<std::string>{};
}

// The light's colour by red, green and blue, where the class has such a property and the device sets it.
void add_light_rgb(object_context& context, uint16_t class_code, json& config)
{
    // The first property that is such a colour and that the device offers is used, and the search
    // ends there.
    for (unsigned epc = 0x80; epc <= 0xFF; ++epc) {
        const auto code = static_cast<uint8_t>(epc);
        std::vector<std::string> fields = rgb_fields(class_code, code);
        if (fields.empty()) {
            continue;
        }
        property_facts colour = describe_property_facts(class_code, code);
        if (!context.offers(colour)) {
            continue;
        }
        // Home Assistant's "r,g,b" as the fields are written, and back from the published value
        // (nothing from "None", a value the device did not give).
        std::string to_device;
        std::string to_home;
        for (const std::string& field : fields) {
            // For fields red, green, blue this gives "{{ red }},{{ green }},{{ blue }}", with Home
            // Assistant filling in the variables.
            to_device += (to_device.empty() ? "" : ",") + std::string("{{ ") + field + " }}";
            to_home += (to_home.empty() ? "" : ",") + std::string("{{ value_json.") + field + ".value }}";
        }
        property_topics(context, config, "rgb", colour);
        config["rgb_command_template"] = to_device;
        config["rgb_value_template"] = "{% if value_json is defined %}" + to_home + "{% endif %}";
        cover_properties(context, {code});
        return;
    }
}

// Power is the one requirement. Brightness, colour temperature and rgb are independent additions,
// and each covers its property only when it is used.
void add_light(object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts power = describe_property_facts(class_code, EPC_OPERATION_STATUS);
    if (!context.offers(power) || power.states.size() < 2) {
        return;
    }
    json config = context.entity("Light", "light");
    power_topics(context, config, power);
    if (property_facts level = describe_property_facts(class_code, 0xB0);
        context.offers(level) && level.shape == property_shape::number) {
        property_topics(context, config, "brightness", level);
        // Home Assistant scales its own brightness to this number: with a maximum of 100, full
        // brightness is sent as 100 and not as 255.
        config["brightness_scale"] = whole(level.maximum);
        cover_properties(context, {level.epc});
    }
    if (property_facts colour = describe_property_facts(class_code, 0xB1); context.offers(colour)) {
        // The device's colour nearest to the temperature asked for, and each colour's temperature.
        std::vector<std::pair<std::string, int>> offered;
        // Goes through the table and not the device's states, so that offered inherits the falling
        // order of mireds.
        for (const light_colour& entry : light_colours) {
            if (const state_fact* state = state_by_code(colour, entry.code)) {
                offered.emplace_back(state->key, entry.mireds);
            }
        }
        // A single colour leaves nothing to choose and would make minimum and maximum equal.
        if (offered.size() >= 2) {
            std::string to_device = "{% set t = value | int %}";
            std::string to_home = "{";
            for (size_t i = 0; i < offered.size(); ++i) {
                const auto& [key, mireds] = offered[i];
                to_home += (i > 0 ? "," : "") + std::string("'") + key + "':" + std::to_string(mireds);
                if (i + 1 < offered.size()) {
                    // The limit lies halfway between neighbours, in whole mireds. With all four
                    // colours the limits are 304, 219 and 177, so a request for 250 fails the
                    // first test, passes the second and selects white. The last colour takes
                    // everything below.
                    const int between = (mireds + offered[i + 1].second) / 2;
                    to_device += std::string(i == 0 ? "{% if" : "{% elif") + " t >= " + std::to_string(between) +
                                 " %}" + key;
                } else {
                    to_device += "{% else %}" + key + "{% endif %}";
                }
            }
            property_topics(context, config, "color_temp", colour);
            config["color_temp_command_template"] = to_device;
            // A state without a known temperature, such as one outside the table, is reported as
            // 'None'.
            config["color_temp_value_template"] = "{{ " + to_home + "}.get(value, 'None') }}";
            config["min_mireds"] = offered.back().second;
            config["max_mireds"] = offered.front().second;
            cover_properties(context, {colour.epc});
        }
    }
    add_light_rgb(context, class_code, config);
    out->push_back(context.message("light", "light", std::move(config)));
}

// Opening and closing are required and stopping is optional. The class picks the name and the
// device class between blind and shutter.
void add_cover(object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts motion = describe_property_facts(class_code, 0xE0);
    const state_fact* open = state_by_code(motion, 0x41);
    const state_fact* close = state_by_code(motion, 0x42);
    const state_fact* stop = state_by_code(motion, 0x43);
    if (!context.offers(motion) || open == nullptr || close == nullptr) {
        return;
    }
    cover_properties(context, {motion.epc});
    json config = context.entity(class_code == CLASS_BLIND ? "Blind" : "Shutter", "cover");
    config["device_class"] = class_code == CLASS_BLIND ? "blind" : "shutter";
    config["command_topic"] = context.topic(motion.key) + "/set";
    config["payload_open"] = open->key;
    config["payload_close"] = close->key;
    // An explicit null tells Home Assistant that the cover cannot be stopped; leaving the field
    // out would bring its default payload back.
    config["payload_stop"] = stop != nullptr ? json(stop->key) : json(nullptr);
    // Its open/closed status as the cover's state: fully open, fully closed, moving, stopped.
    if (property_facts status = describe_property_facts(class_code, 0xEA); context.heard(status.epc)) {
        config["state_topic"] = context.topic(status.key);
        static constexpr std::pair<uint64_t, const char*> cover_states[] = {
            {0x41, "state_open"}, {0x42, "state_closed"}, {0x43, "state_opening"},
            {0x44, "state_closing"}, {0x45, "state_stopped"}};
        // Only states that the description has are written. The status is read and not covered, so
        // its own entity keeps its standing.
        for (const auto& [code, name] : cover_states) {
            if (const state_fact* state = state_by_code(status, code)) {
                config[name] = state->key;
            }
        }
    }
    if (property_facts position = describe_property_facts(class_code, 0xE1);
        context.offers(position) && position.shape == property_shape::number) {
        config["position_topic"] = context.topic(position.key);
        config["set_position_topic"] = context.topic(position.key) + "/set";
        // The highest value means fully open. Both ends come from the description, so a range
        // other than 0 to 100 works too.
        config["position_open"] = whole(position.maximum);
        config["position_closed"] = whole(position.minimum);
        cover_properties(context, {position.epc});
    }
    out->push_back(context.message("cover", "cover", std::move(config)));
}

// One property serves for commands and for state, so the same two keys appear as payloads and as
// states. Unless both are described, the lock gets no native entity.
void add_lock(object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts lock = describe_property_facts(class_code, 0xE0);
    const state_fact* locked = state_by_code(lock, 0x41);
    const state_fact* unlocked = state_by_code(lock, 0x42);
    if (!context.offers(lock) || locked == nullptr || unlocked == nullptr) {
        return;
    }
    cover_properties(context, {lock.epc});
    json config = context.entity("Lock", "lock");
    config["command_topic"] = context.topic(lock.key) + "/set";
    config["state_topic"] = context.topic(lock.key);
    config["payload_lock"] = locked->key;
    config["payload_unlock"] = unlocked->key;
    config["state_locked"] = locked->key;
    config["state_unlocked"] = unlocked->key;
    out->push_back(context.message("lock", "lock", std::move(config)));
}

// Power is required; the air flow adds speed and presets when it is a number with more than one
// level. A flow that is not keeps its own entity uncovered.
void add_fan(object_context& context, uint16_t class_code, std::vector<discovery_message>* out)
{
    property_facts power = describe_property_facts(class_code, EPC_OPERATION_STATUS);
    if (!context.offers(power) || power.states.size() < 2) {
        return;
    }
    json config = context.entity(class_code == CLASS_AIR_CLEANER ? "Air cleaner" : "Fan", "fan");
    power_topics(context, config, power);
    if (property_facts flow = describe_property_facts(class_code, 0xA0);
        context.offers(flow) && flow.shape == property_shape::number && flow.maximum > flow.minimum) {
        // Its levels as the speed, its automatic setting as a preset: each shows only its own.
        property_topics(context, config, "percentage", flow);
        // Home Assistant spreads its percentage over this range: with levels 1 to 8, 50 percent is
        // level 4.
        config["speed_range_min"] = whole(flow.minimum);
        config["speed_range_max"] = whole(flow.maximum);
        json presets = json::array();
        // Read-only codes are left out, since a preset must be something the user can choose.
        for (const state_fact& special : flow.specials) {
            if (!special.read_only) {
                presets.push_back(special.key);
            }
        }
        if (!presets.empty()) {
            // The list is written out before presets is moved away below. Its JSON form, such as
            // ["auto"], is also a valid Jinja list, so it can go straight into the templates.
            const std::string listed = presets.dump();
            // Speed and presets share one topic. A level "3" sets the speed and resets the preset
            // with 'None'; "auto" does the reverse.
            config["percentage_value_template"] = "{{ 'None' if value in " + listed + " else value }}";
            config["preset_modes"] = std::move(presets);
            property_topics(context, config, "preset_mode", flow);
            config["preset_mode_value_template"] = "{{ value if value in " + listed + " else 'None' }}";
        }
        cover_properties(context, {flow.epc});
    }
    out->push_back(context.message("fan", "fan", std::move(config)));
}

// The native entity of a class, where it has one.
struct native_entity {
    // Each builder has this one signature, so discovery_messages can call it without knowing the
    // entity. A builder that finds too little on the device adds no message.
    uint16_t class_code;
    void (*add)(object_context&, uint16_t, std::vector<discovery_message>*);
};
constexpr native_entity native_entities[] = {
    // class                 entity
    {CLASS_AIR_CONDITIONER,  add_climate},
    {CLASS_WATER_HEATER,     add_water_heater},
    {CLASS_GENERAL_LIGHTING, add_light},
    {CLASS_MONO_LIGHTING,    add_light},
    {CLASS_BLIND,            add_cover},
    {CLASS_SHUTTER,          add_cover},
    {CLASS_ELECTRIC_LOCK,    add_lock},
    {CLASS_AIR_CLEANER,      add_fan},
    {CLASS_VENTILATION_FAN,  add_fan},
};

} // namespace

// An empty result means that the property gets no entity. Whether it can be set is the caller's
// decision, as the device's Set map may differ from the description.
std::string entity_component(const property_facts& facts, bool settable)
{
    switch (facts.shape) {
    case property_shape::states: {
        if (facts.states.empty()) {
            return {};
        }
        const size_t choices = writable_states(facts).size();
        if (settable) {
            if (choices == 1) {
                return "button"; // a one-shot action: a reset, a buzzer
            }
            // A switch needs exactly two states, both writable. Two writable states out of three
            // make a select, and a settable property with no writable state gets no entity.
            return choices == 2 && facts.states.size() == 2 ? "switch" : choices > 0 ? "select" : "";
        }
        return facts.states.size() == 2 ? "binary_sensor" : "sensor";
    }
    case property_shape::number:
        // A settable number with few enough levels to list becomes a select, so that its special
        // codes can be chosen as well; otherwise it is a number to type.
        return !settable ? "sensor" : is_level_list(facts) ? "select" : "number";
    case property_shape::other:
        break;
    }
    return {};
}

namespace {

object_context context_of(const discovery_target& target, const object_identity& identity, const model_node& node,
                          const model_object& object, const bridged_object_values& values,
                          std::vector<held_entity>* held)
{
    // The values follow the order of object_context's members. The two empty braces are covered
    // and names, which the builders fill later.
    return {target, identity, object, values,
            device_block(identity, node, object, target.makers != nullptr ? *target.makers : maker_rows{}),
            json::array({{{"topic", target.base + "/bridge/state"}},
                         {{"topic", target.base + "/" + identity.id + "/availability"}}}),
            {}, {}, held};
}

} // namespace

discovery_message multicast_discovery(const discovery_target& target, const object_identity& identity,
                                      const model_node& node, const model_object& object)
{
    // No property value is needed for this sensor, but the context holds a reference, so the empty
    // set has to live as long as the context does.
    const bridged_object_values none;
    object_context context = context_of(target, identity, node, object, none, nullptr);
    json config = context.entity("Multicast blocked", MULTICAST_KEY);
    config["state_topic"] = context.topic(MULTICAST_KEY);
    config["json_attributes_topic"] = context.topic(MULTICAST_KEY) + "/attributes";
    config["payload_on"] = "ON";
    config["payload_off"] = "OFF";
    // For a "problem" sensor Home Assistant reads ON as trouble, so ON has to mean that multicast
    // is blocked.
    config["device_class"] = "problem";
    config["entity_category"] = "diagnostic";
    return context.message("binary_sensor", MULTICAST_KEY, std::move(config));
}

std::vector<discovery_message> discovery_messages(const discovery_target& target, const object_identity& identity,
                                                  const model_node& node, const model_object& object,
                                                  const bridged_object_values& values, std::vector<held_entity>* held)
{
    std::vector<discovery_message> out;
    object_context context = context_of(target, identity, node, object, values, held);
    // The instance byte is dropped, so every instance of a class is announced alike.
    const uint16_t class_code = static_cast<uint16_t>(object.eoj >> 8);
    // The native entity first: it says what it covers, and takes its name before the rest.
    for (const native_entity& native : native_entities) {
        if (native.class_code == class_code) {
            native.add(context, class_code, &out);
        }
    }
    // Native names were set without being recorded, so they are added here, before the first
    // property asks for a name. A property also titled "Light" then gets a suffix instead of a
    // second entity of that name.
    for (const discovery_message& message : out) {
        context.names.push_back(message.config.value("name", ""));
    }
    // Rising EPC order decides which of two properties with one title keeps it plain: the lower
    // one. The counter is wider than a byte so that the loop can pass 0xFF and end.
    for (unsigned epc = 0x80; epc <= 0xFF; ++epc) {
        const auto code = static_cast<uint8_t>(epc);
        if (!is_device_fact(class_code, code)) {
            add_property_entity(context, class_code, describe_property_facts(class_code, code), &out);
        }
    }
    return out;
}
