/*
 * Turns catalogue entries and the model's decoded values into plain records to publish, and
 * command text back into bytes. describe_property_facts flattens one catalogue entry into a
 * property_facts. object_values passes an object's slots through is_published_value and turns what
 * remains into bridged values. bridged_value_of builds the facts again only for a special code, to
 * choose between a state's key and null. The functions keep no state between calls, so their order
 * does not matter.
 */
#include "bridge/property_facts.hpp"

#include <algorithm>
#include <cctype>

#include "describe/catalogue.hpp"
#include "describe/value_codec.hpp"
#include "engine/hex_text.hpp"
#include "engine/object_model.hpp"

namespace {

using json = nlohmann::ordered_json;

// A payload for a decoded value: text as it is, a whole number without a fraction.
std::string payload_of(const json& value)
{
    // A string is taken out raw, since dump() would wrap it in quotes and escape it.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "None"; // Home Assistant's word for a state it does not know
    }
    // Compact form on one line. Bytes that are not valid UTF-8 become a replacement character; the
    // default handler would throw instead.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

property_facts describe_property_facts(uint16_t class_code, uint8_t epc)
{
    const catalogue_property entry = catalogue_find(class_code, epc);
    property_facts facts;
    facts.epc = epc;
    facts.key = entry.key;
    facts.name = entry.title.empty() ? entry.key : std::string(entry.title);
    catalogue_entity mark = catalogue_entity_of(class_code, epc);
    facts.role = mark.role;
    facts.entity_name = std::move(mark.name);
    facts.icon = std::string(mark.icon);
    // A property without a description leaves here with key, name, role and icon set, while its
    // shape stays other, settable stays false and its lists stay empty.
    if (!entry.is_described()) {
        return facts;
    }
    facts.described = true;
    facts.settable = entry.settable();
    facts.shape = entry.shape == catalogue_shape::states   ? property_shape::states
                  : entry.shape == catalogue_shape::number ? property_shape::number
                                                           : property_shape::other;
    // One state a key: a code written in two ways ("true" as 0x30 and as 0x41) is one choice,
    // settable where any of its codes is.
    auto add_state = [](std::vector<state_fact>* states, const desc_state& state) {
        auto same = std::find_if(states->begin(), states->end(), [&](const state_fact& s) { return s.key == state.key.view(); });
        if (same == states->end()) {
            states->push_back({std::string(state.key), std::string(state.label), state.code, state.read_only});
        } else if (same->read_only && !state.read_only) {
            // The settable code takes the place of the read-only one, so that choosing this key
            // yields a code that can be written. If "true" is read-only at 0x30 and settable at
            // 0x41, the single entry ends with 0x41. Where the first code is settable already, it
            // stays. The label remains that of the first.
            same->code = state.code;
            same->read_only = false;
        }
    };
    if (entry.shape == catalogue_shape::states) {
        for (const desc_state& state : entry.states) {
            add_state(&facts.states, state);
        }
    }
    // The codes beside a value: a number's specials, or more states ("cleared" beside the hours).
    if (const desc_data* whole = entry.described->data; whole != nullptr && whole->kind == desc_kind::one_of) {
        for (const desc_field& alternative : whole->fields) {
            // Alternatives of another kind, such as the number itself, carry no states to collect
            // and are passed over.
            if (alternative.data != nullptr && alternative.data->kind == desc_kind::state) {
                for (const desc_state& state : alternative.data->states) {
                    // For a number the codes go to specials, which is_level_list and special_state
                    // read. For any other shape they join states, where add_state merges those
                    // already taken from the entry.
                    add_state(entry.shape == catalogue_shape::number ? &facts.specials : &facts.states, state);
                }
            }
        }
    }
    facts.scaled_by.assign(entry.coefficients.begin(), entry.coefficients.end());
    if (entry.data != nullptr) {
        for (uint8_t coefficient : entry.data->coefficients) {
            // Zero is no coefficient, and one the entry has named already is not added twice: 0xD3
            // from the entry, then 0xD3, 0xE1 and 0 from the data, give 0xD3, 0xE1.
            if (coefficient != 0 && std::find(facts.scaled_by.begin(), facts.scaled_by.end(), coefficient) ==
                                        facts.scaled_by.end()) {
                facts.scaled_by.push_back(coefficient);
            }
        }
    }
    facts.minimum = entry.minimum;
    facts.maximum = entry.maximum;
    facts.step = entry.step;
    facts.unit = entry.shape == catalogue_shape::number ? std::string(entry.unit) : std::string();
    return facts;
}

bool is_level_list(const property_facts& facts)
{
    const bool choosable = std::any_of(facts.specials.begin(), facts.specials.end(),
                                       [](const state_fact& s) { return !s.read_only; });
    // The step is tested before it divides. Levels 1 to 8 by 1 give 7, which is below 16, so they
    // are a list; 0 to 16 by 1 gives 16 and is not. A range of whole steps thus holds at most 16
    // values.
    return facts.shape == property_shape::number && choosable && facts.step > 0 &&
           (facts.maximum - facts.minimum) / facts.step < LEVEL_CHOICES_MAX;
}

// The pointer leads into facts.specials, so it is good only while facts lives and that list is
// unchanged.
const state_fact* special_state(const property_facts& facts, std::string_view special)
{
    // The value names it as a JSON key ("no_data"), the description as written ("noData").
    auto plain = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c != '_') {
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        return out;
    };
    // Both sides are folded in the same way, so "no_data" and "noData" meet as "nodata".
    const std::string wanted = plain(special);
    for (const state_fact& state : facts.specials) {
        if (plain(state.key) == wanted) {
            return &state;
        }
    }
    return nullptr;
}

bool contains_word(std::string_view text, std::string_view word)
{
    // Only the text's letters are lowered, so a capital in word could never match. It finds any
    // run of characters, not just a whole word.
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != text.end();
}

bool is_cumulative(std::string_view key, std::string_view name)
{
    return contains_word(key, "cumulative") || contains_word(name, "cumulative");
}

// The key depends on the class and the EPC, so two instances of one class share their keys.
std::string property_key(uint32_t eoj, uint8_t epc) { return catalogue_key(catalogue_class_of(eoj), epc); }

std::optional<std::vector<uint8_t>> encode_property_text(uint16_t class_code, uint8_t epc, std::string_view text,
                                                         std::string* error)
{
    uint8_t bytes[PROPERTY_VALUE_MAX];
    int length = -1;
    const desc_property* property = describe_find_property(class_code, epc);
    if (property != nullptr && property->data != nullptr) {
        length = describe_encode_write(*property, text, bytes, error);
    } else {
        // Not described: only bytes, of any length a property may have.
        static constexpr desc_data any_bytes = {.kind = desc_kind::raw, .min_size = 1, .max_size = PROPERTY_VALUE_MAX};
        length = describe_encode(any_bytes, text, bytes, error);
        // The generic description does not know which property it stands in for, so the EPC is
        // added to the reason here.
        if (length < 0 && error != nullptr) {
            *error += " for " + hex_code(epc, 2);
        }
    }
    // A negative length is the encoder's refusal; its reason is already in *error.
    if (length < 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(bytes, bytes + length);
}

bridged_value bridged_value_of(uint16_t class_code, const model_value& stored)
{
    const stored_property& decoded = stored.decoded;
    bridged_value value;
    value.epc = decoded.epc;
    value.key = std::string(decoded.key());
    std::string choosable; // the key of a special code that may be set
    // The facts are built only for special codes, because an ordinary value needs none of them.
    if (decoded.special()) {
        const property_facts facts = describe_property_facts(class_code, decoded.epc);
        const json whole = decoded.value();
        // A value that is no object, or has no "special" field, gives null here, and then no
        // special state is looked up.
        const json& named = whole.is_object() ? whole.value("special", json()) : json();
        const state_fact* special = named.is_string() ? special_state(facts, named.get<std::string>()) : nullptr;
        // A read-only code is left out even in a list of levels, since nobody could choose it; it
        // falls through to null below.
        if (special != nullptr && !special->read_only && is_level_list(facts)) {
            choosable = special->key;
        }
    }
    // The order decides: a state's key first, then a settable special of a level list, then null
    // for other specials and missing values, and last the plain value. An air flow's "auto" is
    // thus published as "auto", while a "no data" code becomes null and its payload "None".
    if (std::string_view state = decoded.state(); !state.empty()) {
        value.value = state;
    } else if (!choosable.empty()) {
        value.value = choosable;
    } else if (decoded.special() || !decoded.has_value()) {
        value.value = nullptr; // no data, overflow, ...: a reading without a value
    } else {
        value.value = decoded.plain_value();
    }
    value.number = decoded.number();
    value.unit = std::string(decoded.unit());
    value.scaled = decoded.scaled_by[0] != 0;
    // A number that has coefficients but no unit is taken as one still waiting for them.
    value.unscaled = value.scaled && value.number && value.unit.empty();
    value.at = utc_text(stored.at);
    // Made from value.value, so it must follow the choice above.
    value.payload = payload_of(value.value);
    return value;
}

bool is_published_value(const model_object& object, const model_value* stored)
{
    // The property maps are the object's structure, not its values.
    return stored != nullptr &&
           catalogue_meaning_of(catalogue_class_of(object.eoj), stored->decoded.epc) != catalogue_meaning::property_map;
}

bridged_object_values object_values(const model_node&, const model_object& object)
{
    bridged_object_values out;
    // A class without a name gives null, and class_name then stays empty.
    if (const char* name = catalogue_class_name(object.eoj)) {
        out.class_name = name;
    }
    for (const auto& slot : object.values) {
        // A slot may be empty; is_published_value tests for null before it looks at the EPC, which
        // makes the dereference below valid.
        if (is_published_value(object, slot.get())) {
            out.values.push_back(bridged_value_of(catalogue_class_of(object.eoj), *slot));
        }
    }
    return out;
}
