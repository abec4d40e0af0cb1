/*
 * Prints the class descriptions to standard output, as aligned text columns or as one JSON object
 * per line. The listing walks all described classes; the single-class printer finds one class and
 * walks its properties. Each property's data goes through detail_text for the text column or
 * data_json for the JSON keys. Both printers flush standard output when they finish.
 */
#include "text/describe_output.hpp"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "describe/description.hpp"

namespace {

using json = nlohmann::ordered_json;

const char* access_word(desc_access access)
{
    switch (access) {
    case desc_access::required: return "required";
    case desc_access::required_c: return "required_c";
    case desc_access::required_o: return "required_o";
    case desc_access::optional: return "optional";
    // Leaves the switch to share the "-" below with a value outside the enumeration.
    case desc_access::not_applicable: break;
    }
    return "-";
}

const char* kind_word(desc_kind kind)
{
    switch (kind) {
    case desc_kind::state: return "state";
    case desc_kind::number: return "number";
    case desc_kind::level: return "level";
    case desc_kind::bitmap: return "bitmap";
    case desc_kind::raw: return "raw";
    case desc_kind::date: return "date";
    case desc_kind::time: return "time";
    case desc_kind::date_time: return "date-time";
    case desc_kind::object: return "object";
    case desc_kind::array: return "array";
    case desc_kind::one_of: return "oneOf";
    case desc_kind::numeric_value: return "numeric value";
    }
    return "raw";
}

// digits is a minimum width, filled with zeros: 0x288 with 4 gives 0x0288. A wider value is
// printed in full, not cut.
std::string code_text(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// "GSI" with '-' for each access the property lacks.
std::string access_text(const desc_property& p)
{
    std::string text;
    text += p.get != desc_access::not_applicable ? 'G' : '-';
    text += p.set != desc_access::not_applicable ? 'S' : '-';
    text += p.inf != desc_access::not_applicable ? 'I' : '-';
    return text;
}

// Range and unit of a number, or the states' keys; for alternatives, each.
std::string detail_text(const desc_data& data)
{
    std::string text;
    // The bounds are stored as counts and multiplied by the step: 0 to 1000 with a multiple of 0.1
    // shows as 0..100. %g keeps six significant digits, so a large bound turns to exponent form
    // here, while data_json keeps the full double.
    if (data.kind == desc_kind::number) {
        char range[96];
        std::snprintf(range, sizeof range, "%g..%g", static_cast<double>(data.minimum) * data.multiple,
                      static_cast<double>(data.maximum) * data.multiple);
        text = range;
        std::string_view unit = describe_unit_symbol(data.unit);
        if (!unit.empty()) {
            text += ' ';
            text += unit;
        }
        return text;
    }
    if (data.kind == desc_kind::one_of) {
        // Each alternative is formatted by a recursive call, so nested alternatives end up in one
        // flat list. Those without data or detail are skipped before the separator is added, which
        // keeps a stray " | " out of the text.
        for (const desc_field& alternative : data.fields) {
            std::string part = alternative.data != nullptr ? detail_text(*alternative.data) : "";
            if (!part.empty()) {
                text += text.empty() ? part : " | " + part;
            }
        }
        return text;
    }
    if (data.kind == desc_kind::state) {
        for (const desc_state& state : data.states) {
            if (!text.empty()) {
                text += ", ";
            }
            text += state.key;
        }
    }
    // Still empty for kinds other than number, one_of and state, and for a state without entries.
    return text;
}

json data_json(const desc_data& data)
{
    // Only numbers and states add keys to these two; alternatives are not expanded as they are in
    // detail_text.
    json out = {{"type", kind_word(data.kind)}, {"size", data.max_size}};
    if (data.kind == desc_kind::number) {
        out["minimum"] = static_cast<double>(data.minimum) * data.multiple;
        out["maximum"] = static_cast<double>(data.maximum) * data.multiple;
        std::string_view unit = describe_unit_symbol(data.unit);
        // A number without a unit symbol still gets the key, with null, so a reader finds it on
        // each number.
        out["unit"] = unit.empty() ? json(nullptr) : json(std::string(unit));
    }
    if (data.kind == desc_kind::state) {
        json states = json::array();
        for (const desc_state& state : data.states) {
            states.push_back({{"code", code_text(static_cast<unsigned>(state.code), 2)},
                              {"key", std::string(state.key)},
                              {"label", std::string(state.label)}});
        }
        out["states"] = states;
    }
    return out;
}

// The line is passed as an argument, not as the format, so a percent sign in a unit or label is
// printed as it stands.
void put_line(const std::string& line) { std::printf("%s\n", line.c_str()); }

} // namespace

void print_described_classes(bool as_json)
{
    for (const desc_class* cls : describe_classes()) {
        if (as_json) {
            // In dump, -1 keeps the object on one line, true escapes non-ASCII characters, and
            // replace substitutes invalid UTF-8 where the default handler would throw.
            put_line(json({{"class", code_text(cls->class_code, 4)},
                           {"name", std::string(cls->name)},
                           {"short_name", std::string(cls->short_name)},
                           {"properties", cls->properties.size()}})
                         .dump(-1, ' ', true, json::error_handler_t::replace));
            continue;
        }
        std::string_view name = cls->name;
        // A string_view need not end in a zero byte, so the precision passes its length. The width
        // 50 only pads: a longer name moves the count to the right.
        std::printf("%s  %-50.*s %3zu properties\n", code_text(cls->class_code, 4).c_str(),
                    static_cast<int>(name.size()), name.data(), cls->properties.size());
    }
    std::fflush(stdout);
}

int32_t print_described_class(uint16_t class_code, bool as_json)
{
    const desc_class* cls = describe_find_class(class_code);
    if (cls == nullptr) {
        return -1;
    }
    // Only the text form has a heading; each JSON line repeats the class code and can be read by
    // itself.
    if (!as_json) {
        std::string_view name = cls->name;
        std::printf("%s %.*s\n", code_text(class_code, 4).c_str(), static_cast<int>(name.size()), name.data());
    }
    for (const desc_property& p : cls->properties) {
        if (as_json) {
            json line = {{"class", code_text(class_code, 4)}, {"epc", code_text(p.epc, 2)},
                         {"name", std::string(p.name)},       {"short_name", std::string(p.short_name)},
                         {"get", access_word(p.get)},         {"set", access_word(p.set)},
                         {"inf", access_word(p.inf)}};
            if (p.data != nullptr) {
                // update merges at the top level. The keys of data_json differ from those set
                // above, so no earlier value is overwritten; a new key there must keep to this.
                line.update(data_json(*p.data));
            }
            put_line(line.dump(-1, ' ', true, json::error_handler_t::replace));
            continue;
        }
        // A property without data has an empty detail, and its type column below falls back to
        // "raw".
        std::string detail = p.data != nullptr ? detail_text(*p.data) : "";
        std::string_view name = p.name;
        std::printf("  %s  %s  %-9s %-40.*s %s\n", code_text(p.epc, 2).c_str(), access_text(p).c_str(),
                    p.data != nullptr ? kind_word(p.data->kind) : "raw", static_cast<int>(name.size()), name.data(),
                    detail.c_str());
    }
    std::fflush(stdout);
    return 0;
}
