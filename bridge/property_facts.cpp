#include "bridge/property_facts.hpp"

#include <algorithm>
#include <cstdio>

#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/object_model.hpp"

namespace {

using json = nlohmann::ordered_json;

// raw x multiple, dividing where the multiple is a fraction so that 0.1 steps stay exact.
double scaled(const desc_data& data, int64_t raw)
{
    if (data.multiple > 0 && data.multiple < 1) {
        return static_cast<double>(raw) / static_cast<double>(static_cast<long long>(1 / data.multiple + 0.5));
    }
    return static_cast<double>(raw) * data.multiple;
}

// The alternative of a one_of that carries the value: the number beside its special codes.
const desc_data& value_alternative(const desc_data& data)
{
    if (data.kind != desc_kind::one_of) {
        return data;
    }
    for (const desc_field& alternative : data.fields) {
        if (alternative.data != nullptr && alternative.data->kind != desc_kind::state) {
            return *alternative.data;
        }
    }
    return data.fields.empty() || data.fields.front().data == nullptr ? data : *data.fields.front().data;
}

// A payload for a decoded value: text as it is, a whole number without a fraction.
std::string payload_of(const json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "None"; // Home Assistant's word for a state it does not know
    }
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The Appendix writes DEL where a property has no short name of its own. A
// name that is one of an object's own topics (a loaded description may bring
// any) would turn a published value into a command: such a property goes by its EPC.
bool has_short_name(const desc_property& property)
{
    constexpr std::string_view taken[] = {"DEL", "set", "get", "state", "availability", "result"};
    return !property.short_name.empty() &&
           std::find(std::begin(taken), std::end(taken), property.short_name) == std::end(taken);
}

// Units the class tables write with a step or a word, as one unit: a count of
// 0.001kWh is that many thousandths of a kWh, "deg C" is °C.
struct unit_step {
    std::string_view written;
    std::string_view unit;
    double factor;
};
constexpr unit_step unit_steps[] = {
    // written      unit    factor
    {"0.001kWh",    "kWh",  0.001},
    {"0.01kWh",     "kWh",  0.01},
    {"0.1kWh",      "kWh",  0.1},
    {"10Wh",        "Wh",   10},
    {"0.1Ah",       "Ah",   0.1},
    {"0.1A",        "A",    0.1},
    {"0.1V",        "V",    0.1},
    {"deg C",       "°C",   1},
    {"liter",       "L",    1},
};

void normalise_unit(bridged_value* value)
{
    for (const unit_step& step : unit_steps) {
        if (value->unit == step.written) {
            value->unit = std::string(step.unit);
            if (value->number && step.factor != 1) {
                // Dividing by 1000 rather than multiplying by 0.001 keeps 12345 exactly 12.345.
                value->number = step.factor < 1 ? *value->number / static_cast<double>(static_cast<long long>(1 / step.factor + 0.5))
                                                : *value->number * step.factor;
                value->value = *value->number;
            }
            return;
        }
    }
}

} // namespace

property_facts describe_property_facts(uint16_t class_code, uint8_t epc)
{
    property_facts facts;
    facts.epc = epc;
    facts.key = epc_text(epc);
    facts.name = facts.key;
    const desc_property* property = describe_find_property(class_code, epc);
    if (property == nullptr || property->data == nullptr) {
        return facts;
    }
    facts.described = true;
    if (has_short_name(*property)) {
        facts.key = std::string(property->short_name);
    }
    facts.name = property->name.empty() ? facts.key : std::string(property->name);
    facts.settable = property->set != desc_access::not_applicable;
    const desc_data& data = value_alternative(*property->data);
    switch (data.kind) {
    case desc_kind::state:
        facts.shape = property_shape::states;
        for (const desc_state& state : data.states) {
            facts.states.push_back({std::string(state.key), std::string(state.label), state.code, state.read_only});
        }
        break;
    case desc_kind::number:
        facts.shape = property_shape::number;
        facts.minimum = scaled(data, data.minimum);
        facts.maximum = scaled(data, data.maximum);
        facts.step = scaled(data, 1);
        facts.unit = std::string(describe_unit_symbol(data.unit));
        break;
    case desc_kind::level:
        facts.shape = property_shape::number;
        facts.minimum = static_cast<double>(data.minimum);
        facts.maximum = static_cast<double>(data.maximum);
        break;
    default:
        break;
    }
    return facts;
}

std::string property_key(uint32_t eoj, uint8_t epc)
{
    const desc_property* property = describe_find_property(static_cast<uint16_t>(eoj >> 8), epc);
    return property != nullptr && has_short_name(*property) ? std::string(property->short_name) : epc_text(epc);
}

std::optional<std::vector<uint8_t>> encode_property_text(uint16_t class_code, uint8_t epc, std::string_view text,
                                                         std::string* error)
{
    uint8_t bytes[PROPERTY_VALUE_MAX];
    int length = -1;
    const desc_property* property = describe_find_property(class_code, epc);
    if (property != nullptr && property->data != nullptr) {
        length = describe_encode_property(*property, text, bytes, error);
    } else {
        // Not described: only bytes, of any length a property may have.
        static constexpr desc_data any_bytes = {.kind = desc_kind::raw, .min_size = 1, .max_size = PROPERTY_VALUE_MAX};
        length = describe_encode(any_bytes, text, bytes, error);
        if (length < 0 && error != nullptr) {
            *error += " for " + epc_text(epc);
        }
    }
    if (length < 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(bytes, bytes + length);
}

bridged_object_values object_values(const model_node& node, const model_object& object)
{
    bridged_object_values out;
    json decoded = model_object_json(node, object);
    if (decoded.contains("class") && decoded["class"].is_string()) {
        out.class_name = decoded["class"].get<std::string>();
    }
    for (const json& property : decoded.value("properties", json::array())) {
        const std::string epc_text = property.value("epc", "");
        if (epc_text.size() != 4) {
            continue;
        }
        bridged_value value;
        value.epc = static_cast<uint8_t>(std::stoul(epc_text, nullptr, 16));
        if (value.epc >= 0x9D && value.epc <= 0x9F) {
            continue; // the property maps are the object's structure, not its values
        }
        value.key = property_key(object.eoj, value.epc);
        if (property.contains("state") && property["state"].is_string()) {
            value.value = property["state"];
        } else if (property.contains("special") && property["special"].is_string()) {
            value.value = nullptr; // no data, overflow, ...: a reading without a value
        } else {
            value.value = property.value("value", json(nullptr));
        }
        if (value.value.is_number()) {
            value.number = value.value.get<double>();
        }
        if (property.contains("unit") && property["unit"].is_string()) {
            value.unit = property["unit"].get<std::string>();
        }
        normalise_unit(&value);
        value.at = property.value("at", "");
        value.payload = payload_of(value.value);
        out.values.push_back(std::move(value));
    }
    return out;
}
