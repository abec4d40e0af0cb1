// The catalogue: the one answer to "what is this property of this class". Its key (the
// description's short name, else "0xNN"), its title (the Appendix's English name), the name
// the text output prints (the class table's name row), its unit and scale, sizes, states,
// range and access, and what it means where the descriptions are silent (counts, property
// maps, instance lists). Class names come from here too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "describe/description.hpp"

// What a property is, where the descriptions are not the whole answer.
enum class catalogue_meaning : uint8_t {
    described,     // as its description says, else as its class table row lays it out
    count,         // an unsigned number the description leaves as bytes
    property_map,  // a property map: the EPCs it lists
    instance_list, // a count byte and 3-byte EOJs (the count may be the node's whole count)
    class_list,    // a count byte and 2-byte class codes (the same)
    code,          // a code, whatever unit its name row shows (the meter's unit 0xE1)
    scaled_count,  // a count that the meter's coefficient (0xD3) and unit (0xE1) make kWh
};

// How a value is offered for setting and showing.
enum class catalogue_shape : uint8_t { other, states, number };

// A unit as written (a description's word, a name row's text) and what it means.
struct catalogue_unit {
    std::string_view symbol; // as printed: "°C", "kWh"; empty: no unit
    double step = 1;         // what one count is worth in the unit ("0.1A": 0.1)
    bool measure = false;    // a unit of measure, not a word naming what is counted ("digit")
};

// The unit of a written unit text. Unknown texts are their own symbol.
catalogue_unit catalogue_unit_of(std::string_view written);

struct catalogue_property {
    uint16_t class_code = 0;
    uint8_t epc = 0;
    std::string key;                     // the description's short name, else "0xNN"
    std::string_view title;              // the Appendix's English name; empty: not described
    const char* text_name = nullptr;     // the class table's name row (the text output's name), or null
    const char* text_unit = nullptr;     // that row's unit as written, or null
    const desc_property* described = nullptr;
    const desc_data* data = nullptr;     // the value's type: for a number beside special codes, the number
    catalogue_meaning meaning = catalogue_meaning::described;
    bool over_description = false;       // the meaning holds also where a description decodes the property
    catalogue_shape shape = catalogue_shape::other;
    std::string_view unit;               // symbol, of the description's number else of the name row
    double scale = 1;                    // what one count is worth in unit
    uint16_t min_size = 0;               // bytes, as described (0: not described)
    uint16_t max_size = 0;
    desc_access get = desc_access::not_applicable;
    desc_access set = desc_access::not_applicable;
    desc_access inf = desc_access::not_applicable;
    std::span<const desc_state> states;  // every state, whatever its label's length
    double minimum = 0;                  // a number or a level: its range in unit
    double maximum = 0;
    double step = 1;                     // a settable number's step in unit
    std::span<const uint8_t> coefficients; // the EPCs whose values scale its counts (a meter's 0xD3, 0xE1)

    bool is_described() const { return described != nullptr && described->data != nullptr; }
    bool settable() const { return set != desc_access::not_applicable; }
};

// The catalogue's answer for one property of a class (group and class byte). Every EPC has
// one: an EPC nothing describes has its "0xNN" key and nothing else.
catalogue_property catalogue_find(uint16_t class_code, uint8_t epc);

// The key alone: the same as catalogue_find(...).key, without the rest.
std::string catalogue_key(uint16_t class_code, uint8_t epc);

// The meaning alone (no description is read).
catalogue_meaning catalogue_meaning_of(uint16_t class_code, uint8_t epc);

// The name of eoj's class (instance byte ignored), for every described class: "storage
// battery", "air cleaner"; null for a class nothing describes.
const char* catalogue_class_name(uint32_t eoj);

// How often the service reads a property, by what it is.
enum class catalogue_poll : uint8_t {
    often,  // an instantaneous value: at the device's poll
    seldom, // a cumulative value, a rating or a setting: ten polls apart, at most an hour
    once,   // identification and maps: when the object is found and when it comes back
};

// The poll class of a property of a class: from a small table of exceptions, else from
// what the catalogue says it is (its meaning, access, title, unit and kind).
catalogue_poll catalogue_poll_class(uint16_t class_code, uint8_t epc);

// The EPCs of a class whose values scale others of it (the meter's coefficient 0xD3 and
// unit 0xE1, the coefficients its descriptions name), ascending; empty for most classes.
std::vector<uint8_t> catalogue_scaling_epcs(uint16_t class_code);

// The class of an EOJ: its group and class byte.
inline uint16_t catalogue_class_of(uint32_t eoj) { return static_cast<uint16_t>((eoj >> 8) & 0xFFFF); }

// How a property shows in a home automation system (Home Assistant): among the few entities
// of its device that are on from the start, as a setting or a diagnostic that a user turns on
// when wanted, or not as an entity of its own (the device's facts and structure).
enum class catalogue_role : uint8_t {
    primary,    // what the device is for: on by default
    measure,    // a reading beside those: off by default
    setting,    // a setting: off by default, among the device's configuration
    diagnostic, // its health, versions and counters: off by default
    status,     // a diagnostic worth seeing at once (a fault): on by default
    none,       // no entity: the device block or nothing shows it
};

struct catalogue_entity {
    catalogue_role role = catalogue_role::measure;
    std::string name;      // short, for the user: the catalogue's own, else the title shortened
    std::string_view icon; // "mdi:...", where what it is gives Home Assistant none; empty otherwise
};

// The mark of one property of a class: from the catalogue's table of entities a user wants,
// else from what it is (a setting, a fault, a device fact). A property nothing describes is
// a reading, named by its key.
catalogue_entity catalogue_entity_of(uint16_t class_code, uint8_t epc);

// An Appendix title made a short name: "Measured value of room temperature" is "Room
// temperature", at most ENTITY_NAME_MAX bytes cut at a word.
constexpr size_t ENTITY_NAME_MAX = 40;
std::string catalogue_short_name(std::string_view title);

// Where to cut name so that at most limit bytes stay: at the last blank that leaves some,
// else at limit, moved back to the start of a UTF-8 sequence.
size_t catalogue_name_cut(std::string_view name, size_t limit);
