/*
 * Lists the described classes, or the properties of one class, on standard output as aligned text
 * or as one JSON object per line. Both forms walk the same description tables: detail_text folds a
 * property's data into one phrase, data_json into an object, and both call themselves for nested
 * fields, items and alternatives. Raw counts in number ranges are turned into bytes and sent
 * through the value decoder, and the JSON number is parsed back from the text form, so the two
 * outputs agree. The tables are only read, and nothing is kept between calls.
 */
#include "text/describe_output.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "describe/description.hpp"
#include "describe/value_codec.hpp"

namespace {

using json = nlohmann::ordered_json;

const char* access_word(desc_access access)
{
    // A property without this access leaves the switch and gets "-", as would a value outside the
    // listed ones.
    switch (access) {
    case desc_access::required: return "required";
    case desc_access::required_c: return "required_c";
    case desc_access::required_o: return "required_o";
    case desc_access::optional: return "optional";
    case desc_access::not_applicable: break;
    }
    return "-";
}

// The word is the "type" in JSON and the third column in text. The fallback "raw" is also what the
// text listing prints for a property without data.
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
    case desc_kind::numeric_value: return "numericValue";
    }
    return "raw";
}

std::string code_text(uint64_t value, int digits)
{
    char text[24];
    // The width is a minimum: 0x5 at two digits gives 0x05, while a value that needs more digits
    // keeps them all. Sixteen digits, the prefix and the terminator take 19 characters, so the
    // buffer holds the largest uint64_t.
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Hex digits of a code of data: two per byte (0x41, 0x8000).
int code_digits(const desc_data& data) { return 2 * std::clamp<int>(data.max_size, 1, 8); }

// A state's code at the width of its property (0x41, 0x8000), or its range of codes.
std::string state_code_text(const desc_data& data, const desc_state& state)
{
    std::string text = code_text(state.code, code_digits(data));
    // A single code has last equal to code. Otherwise both ends are shown, so code 0x31 with last
    // 0x38 gives 0x31..0x38.
    if (state.last != state.code) {
        text += ".." + code_text(state.last, code_digits(data));
    }
    return text;
}

// "GSI" with '-' for each access the property lacks.
std::string access_text(const desc_property& p)
{
    std::string text;
    // Required and optional look the same here; only the JSON output keeps the exact access word.
    text += p.get != desc_access::not_applicable ? 'G' : '-';
    text += p.set != desc_access::not_applicable ? 'S' : '-';
    text += p.inf != desc_access::not_applicable ? 'I' : '-';
    return text;
}

// A raw count of a number as the decoder reads it, so that a range is shown in the unit exactly
// as a received value would be (0..999999.999 kWh, -3276.7..3276.5 A).
desc_value scaled_number(const desc_data& data, uint64_t raw)
{
    std::array<uint8_t, 8> bytes{};
    // At least one byte and at most eight, which keeps the shift below within the 64 bits of raw.
    size_t size = std::clamp<size_t>(data.max_size, 1, bytes.size());
    for (size_t i = 0; i < size; ++i) {
        // Most significant byte first: 0x1234 in two bytes becomes 0x12, 0x34. Bits above the size
        // are dropped, which is what lets a negative minimum cast to uint64_t come out right:
        // -32767 in two bytes becomes 0x80, 0x01, its two's complement at that width.
        bytes[size - 1 - i] = static_cast<uint8_t>(raw >> (8 * i));
    }
    return describe_decode(data, std::span<const uint8_t>(bytes.data(), size));
}

std::string number_text(const desc_data& data, uint64_t raw)
{
    desc_value value = scaled_number(data, raw);
    // The unit is cleared so that the text is the bare number. detail_text adds the unit once
    // after the whole range, and number_json could not parse a text that carried one.
    value.unit = {};
    // As the Appendix writes a decimal: 0..999999.999, not 0.000..999999.999.
    std::string text = describe_render_text(value);
    // Zeros are trimmed only behind a decimal point, so 100 stays 100. 3276.50 becomes 3276.5, and
    // 0.000 becomes "0." and then loses the point as well.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

// The same number in JSON: 0, 999999.999, 3276.6.
json number_json(const desc_data& data, uint64_t raw)
{
    // With exceptions turned off, a text that is not valid JSON gives a discarded value instead of
    // a throw. That is not a number either, so the result is null.
    json number = json::parse(number_text(data, raw), nullptr, false);
    return number.is_number() ? number : json(nullptr);
}

// Allowed values in ascending runs: "1, 20..24".
std::string allowed_text(const desc_data& data)
{
    std::string text;
    std::span<const desc_state> values = data.states;
    for (size_t i = 0; i < values.size();) {
        size_t j = i;
        // Runs are found on raw codes, not on scaled numbers, and depend on the list being in
        // ascending order. For 1, 20, 21, 22, 23, 24 the first run ends at once and gives "1"; the
        // second reaches the last entry and gives "20..24".
        while (j + 1 < values.size() && values[j + 1].code == values[j].code + 1) {
            ++j;
        }
        text += text.empty() ? "" : ", ";
        text += number_text(data, values[i].code);
        if (j > i) {
            text += ".." + number_text(data, values[j].code);
        }
        i = j + 1;
    }
    return text;
}

// Range and unit of a number, the levels, the states' codes, keys and labels; for alternatives, each.
std::string detail_text(const desc_data& data)
{
    std::string text;
    switch (data.kind) {
    case desc_kind::number: {
        // Listed values take precedence over minimum and maximum, which are then not shown.
        text = !data.states.empty() ? allowed_text(data)
                                    : number_text(data, static_cast<uint64_t>(data.minimum)) + ".." +
                                          number_text(data, static_cast<uint64_t>(data.maximum));
        std::string_view unit = describe_unit_symbol(data.unit);
        if (!unit.empty()) {
            text += ' ';
            text += unit;
        }
        return text;
    }
    case desc_kind::level: {
        int digits = code_digits(data);
        // Codes rise in step with levels, so the last code is the base plus the span. Levels 1 to
        // 8 on base 0x31 end at 0x31 + 7 and print as "1..8 (0x31..0x38)".
        auto last_code = data.base + static_cast<uint64_t>(data.maximum - data.minimum);
        return std::to_string(data.minimum) + ".." + std::to_string(data.maximum) + " (" +
               code_text(data.base, digits) + ".." + code_text(last_code, digits) + ")";
    }
    case desc_kind::one_of:
        for (const desc_field& alternative : data.fields) {
            std::string part = alternative.data != nullptr ? detail_text(*alternative.data) : "";
            // An alternative with nothing to show is skipped, so that no bar stands beside an
            // empty part.
            if (!part.empty()) {
                text += text.empty() ? part : " | " + part;
            }
        }
        return text;
    case desc_kind::state:
    case desc_kind::numeric_value:
        for (const desc_state& state : data.states) {
            text += text.empty() ? "" : ", ";
            text += state_code_text(data, state);
            text += ' ';
            text += state.key;
            if (!state.label.empty()) {
                text += " \"";
                text += state.label;
                text += '"';
            }
        }
        return text;
    case desc_kind::bitmap:
        // Each bit field: its key, its label and its values.
        for (const desc_field& bit : data.fields) {
            text += text.empty() ? "" : ", ";
            text += bit.short_name;
            // The label is left out when it only repeats the key.
            if (!bit.name.empty() && bit.name != bit.short_name.view()) {
                text += " \"";
                text += bit.name;
                text += '"';
            }
            std::string values = bit.data != nullptr ? detail_text(*bit.data) : "";
            text += values.empty() ? "" : " (" + values + ")";
        }
        return text;
    case desc_kind::object:
        // Each element by its key, with what it holds.
        for (const desc_field& element : data.fields) {
            std::string part = element.data != nullptr ? detail_text(*element.data) : "";
            // The text is empty only before the first element, so this opens the brace once and
            // separates the later elements.
            text += text.empty() ? "{" : "; ";
            text += element.short_name;
            text += part.empty() ? "" : ": " + part;
        }
        // An object without elements stays empty rather than "{}", so callers treat it as having
        // no detail.
        return text.empty() ? text : text + "}";
    case desc_kind::array: {
        std::string item = data.item != nullptr ? detail_text(*data.item) : "";
        // A fixed length prints one number, "4 items"; a variable one prints both bounds, "1..4
        // items".
        text = data.min_items == data.max_items
                   ? std::to_string(data.max_items)
                   : std::to_string(data.min_items) + ".." + std::to_string(data.max_items);
        text += " items";
        return item.empty() ? text : text + " of (" + item + ")";
    }
    // The forms a date or time is written in, as a write takes it.
    case desc_kind::date: return "YYYY-MM-DD";
    // The size decides whether seconds are part of the form: three bytes for a time, seven for a
    // date-time.
    case desc_kind::time: return data.max_size >= 3 ? "hh:mm:ss" : "hh:mm";
    case desc_kind::date_time: return data.max_size >= 7 ? "YYYY-MM-DDThh:mm:ss" : "YYYY-MM-DDThh:mm";
    default: return text;
    }
}

// Callers merge this object into their own row with update, which overwrites equal keys. A key
// added here must therefore differ from those of the rows, such as "name", "key", "class" or
// "epc".
json data_json(const desc_data& data)
{
    json out = {{"type", kind_word(data.kind)}, {"size", data.max_size}};
    if (data.kind == desc_kind::number) {
        // Where the values are listed, the range is that of the list.
        std::span<const desc_state> values = data.states;
        // First and last entry serve as the bounds, which holds only while the list is in
        // ascending order.
        out["minimum"] =
            number_json(data, values.empty() ? static_cast<uint64_t>(data.minimum) : values.front().code);
        out["maximum"] = number_json(data, values.empty() ? static_cast<uint64_t>(data.maximum) : values.back().code);
        std::string_view unit = describe_unit_symbol(data.unit);
        // The key is present for every number, with null for no unit, whereas the text form just
        // omits it.
        out["unit"] = unit.empty() ? json(nullptr) : json(std::string(unit));
        if (!values.empty()) {
            json allowed = json::array();
            for (const desc_state& value : values) {
                allowed.push_back(number_json(data, value.code));
            }
            out["values"] = allowed;
        }
    }
    if (data.kind == desc_kind::level) {
        out["minimum"] = data.minimum;
        out["maximum"] = data.maximum;
        out["base"] = code_text(data.base, code_digits(data));
    }
    if (data.kind == desc_kind::state || data.kind == desc_kind::numeric_value) {
        // Made an array from the start, so that an empty list is written as [] and not as null.
        json states = json::array();
        for (const desc_state& state : data.states) {
            json row = {{"code", code_text(state.code, code_digits(data))}};
            if (state.last != state.code) {
                row["last"] = code_text(state.last, code_digits(data));
            }
            row["key"] = std::string(state.key);
            row["label"] = std::string(state.label);
            states.push_back(row);
        }
        out["states"] = states;
    }
    if (data.kind == desc_kind::bitmap || data.kind == desc_kind::object) {
        json fields = json::array();
        for (const desc_field& field : data.fields) {
            json row = {{"key", std::string(field.short_name)}, {"name", std::string(field.name)}};
            if (data.kind == desc_kind::bitmap) {
                row["index"] = field.index;
                row["mask"] = code_text(field.mask, 2);
            }
            // A field without data keeps its row, with no "type" or "size".
            if (field.data != nullptr) {
                row.update(data_json(*field.data));
            }
            fields.push_back(row);
        }
        out["fields"] = fields;
    }
    if (data.kind == desc_kind::array) {
        out["min_items"] = data.min_items;
        out["max_items"] = data.max_items;
        if (data.item != nullptr) {
            out["items"] = data_json(*data.item);
        }
    }
    if (data.kind == desc_kind::one_of) {
        json alternatives = json::array();
        for (const desc_field& alternative : data.fields) {
            // Alternatives without data are dropped, since they have no key or name to show.
            if (alternative.data != nullptr) {
                alternatives.push_back(data_json(*alternative.data));
            }
        }
        out["oneOf"] = alternatives;
    }
    return out;
}

void put_line(const std::string& line) { std::printf("%s\n", line.c_str()); }

} // namespace

void print_described_classes(bool as_json)
{
    for (const desc_class* cls : describe_classes()) {
        if (as_json) {
            // Written on a single line in ASCII, with invalid UTF-8 replaced; the default handler
            // would throw on it.
            put_line(json({{"class", code_text(cls->class_code, 4)},
                           {"name", std::string(cls->name)},
                           {"short_name", std::string(cls->short_name)},
                           {"properties", cls->properties.size()}})
                         .dump(-1, ' ', true, json::error_handler_t::replace));
            continue;
        }
        std::string_view name = cls->name;
        // The precision bounds the read to the view's length, as a string_view need not end in a
        // null character. Longer names are not cut and push the count to the right.
        std::printf("%s  %-50.*s %3zu properties\n", code_text(cls->class_code, 4).c_str(),
                    static_cast<int>(name.size()), name.data(), cls->properties.size());
    }
    std::fflush(stdout);
}

int32_t print_described_class(uint16_t class_code, bool as_json)
{
    const desc_class* cls = describe_find_class(class_code);
    // Checked before anything is printed, so a caller that gets -1 can write its own message to a
    // clean output.
    if (cls == nullptr) {
        return -1;
    }
    if (!as_json) {
        std::string_view name = cls->name;
        std::printf("%s %.*s\n", code_text(class_code, 4).c_str(), static_cast<int>(name.size()), name.data());
    }
    for (const desc_property& p : cls->properties) {
        if (as_json) {
            // The class code is repeated on each line because JSON output has no heading line, so
            // every line can be read alone.
            json line = {{"class", code_text(class_code, 4)}, {"epc", code_text(p.epc, 2)},
                         {"name", std::string(p.name)},       {"short_name", std::string(p.short_name)},
                         {"get", access_word(p.get)},         {"set", access_word(p.set)},
                         {"inf", access_word(p.inf)}};
            // A property without data has no "type" key in JSON, while the text line below calls
            // it raw.
            if (p.data != nullptr) {
                line.update(data_json(*p.data));
            }
            put_line(line.dump(-1, ' ', true, json::error_handler_t::replace));
            continue;
        }
        std::string detail = p.data != nullptr ? detail_text(*p.data) : "";
        std::string_view name = p.name;
        std::printf("  %s  %s  %-12s %-40.*s %s\n", code_text(p.epc, 2).c_str(), access_text(p).c_str(),
                    p.data != nullptr ? kind_word(p.data->kind) : "raw", static_cast<int>(name.size()), name.data(),
                    detail.c_str());
    }
    std::fflush(stdout);
    return 0;
}
