// What the bridge needs to know of a property, as the catalogue says it, and an
// object's values as the model holds them decoded: the key each property is
// published under, its value as a topic payload, and what a command's text
// becomes on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "describe/catalogue.hpp"
#include "service/live_model.hpp"

enum class property_shape : uint8_t { other, states, number };

struct state_fact {
    std::string key;
    std::string label;
    uint64_t code = 0;
    bool read_only = false; // only ever reported
};

struct property_facts {
    uint8_t epc = 0;
    bool described = false;
    std::string key;  // the catalogue's key: the description's short name, else "0xNN"
    std::string name; // English, else the key
    property_shape shape = property_shape::other;
    bool settable = false; // the description allows a Set
    std::vector<state_fact> states;
    double minimum = 0; // number, in unit
    double maximum = 0;
    double step = 1;
    std::string unit; // as printed ("°C")
    // The codes a number may hold beside its range ("auto" beside air flow levels 1 to 8).
    std::vector<state_fact> specials;
    std::vector<uint8_t> scaled_by; // the EPCs whose values scale its counts (a meter's 0xD3, 0xE1)
    catalogue_role role = catalogue_role::measure;
    std::string entity_name; // short, for a user
    std::string icon;
};

// The facts of one property of a class (group and class byte).
property_facts describe_property_facts(uint16_t class_code, uint8_t epc);

// Text to the bytes to write: a state's key or label, a number in the
// description's unit, or hex after 0x (a property not described takes hex only).
// Empty with the reason in *error when the text is no value of the property.
std::optional<std::vector<uint8_t>> encode_property_text(uint16_t class_code, uint8_t epc, std::string_view text,
                                                         std::string* error);

// Whether a number beside special codes that may be set offers so few values that it is a
// list of them (an air flow's levels 1 to 8 and "auto"); such a number shows a special code
// as that state's key.
constexpr double LEVEL_CHOICES_MAX = 16;
bool is_level_list(const property_facts& facts);

// The special code among facts' specials that a decoded value's "special" names, or null.
const state_fact* special_state(const property_facts& facts, std::string_view special);

// One stored value of an object, decoded.
struct bridged_value {
    uint8_t epc = 0;
    std::string key;
    nlohmann::ordered_json value; // a state's key, a number (scaled), text, or fields
    std::optional<double> number;  // when the value is a plain number
    std::string unit;
    std::string at;                // ISO 8601, UTC
    std::string payload;           // the value as a topic carries it
    bool scaled = false;   // a count that coefficients scale (a meter's energy)
    // A count whose coefficients are not all known yet: it has no unit, and no amount.
    bool unscaled = false;
};

struct bridged_object_values {
    std::string class_name; // null in the model: empty
    std::vector<bridged_value> values;
};

// One stored value of a class as the bridge publishes it, from its decoded value. A special
// code of a list of levels (an air flow's "auto") is published as that state's key; any other
// as "None", Home Assistant's word for a state it does not know.
bridged_value bridged_value_of(uint16_t class_code, const model_value& stored);

// Every stored value of object but its property maps, from the values the model decoded.
bridged_object_values object_values(const model_node& node, const model_object& object);

// Whether a stored value of object is one of its values (not a property map): what the
// bridge publishes and /metrics shows.
bool is_published_value(const model_object& object, const model_value* stored);

// Whether a property counts up what has passed, as its key or name says ("cumulative"): a
// meter's energy, a gas meter's volume. Such a number only grows, until the device resets it.
bool is_cumulative(std::string_view key, std::string_view name);

// Whether text holds word (lower case), in any case.
bool contains_word(std::string_view text, std::string_view word);

// The key a property of an object is published under.
std::string property_key(uint32_t eoj, uint8_t epc);
