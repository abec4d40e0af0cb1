/*
 * Turns a directory of JSON class descriptions into the handles and rows that the description
 * lookups serve. A load reads the shared definitions first and then the class files, and one
 * converter turns the data type of each chosen property into kept rows, recursing into nested
 * types and references. The results gather in maps by class code and EPC, are merged over the
 * classes already known, and are installed as one list at the very end. Errors travel as
 * exceptions to describe_load_mra_dir, which then drops what the load kept, so a refused directory
 * leaves the earlier classes in force. Loading the default directories can also be put off until
 * the first class lookup.
 */
#include "describe/mra_loader.hpp"

#include "describe/description.hpp"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <vector>

namespace {

using nlohmann::json;

constexpr size_t max_file_size = 4u << 20;
// Bounds both the nesting of the JSON text and the recursion of converter::data. The second is
// needed because a definition that refers to itself is shallow as text but would be followed
// without end.
constexpr int max_nesting = 64;
// Data types one load may make: a chain of definitions that each use the next twice would
// otherwise grow fourfold every two links. The whole Appendix makes about a thousand.
constexpr size_t max_data_types = 20000;
// What one property's value may take on the wire.
constexpr size_t max_property_size = 255;

// A place in a file that is not as the format says; caught where the load began.
struct load_error {
    // The place inside the JSON, such as elProperties[3].data.type; empty when the file as a whole
    // is refused.
    std::string path;
    std::string message;
};

[[noreturn]] void fail(const std::string& path, std::string message) { throw load_error{path, std::move(message)}; }

class converter {
public:
    // The definitions are borrowed and must outlive the converter. Null means that the load brings
    // none, and references are then looked up among the compiled definitions alone.
    explicit converter(const json* definitions) : definitions_(definitions) {}

    static desc_text keep(std::string text) { return describe_keep(std::move(text)); }

    desc_data_ref data(const json& j, const std::string& path, int depth);

private:
    const json* definitions_;
    // Each reference (its name and what stands beside it) is converted once per load.
    std::map<std::string, desc_data_ref> converted_;
    // Counts over the converter's whole life, which is one load, and not per file or property.
    size_t made_ = 0;

    desc_data_ref make(const desc_data& d, const std::string& path);

    desc_data_ref from_definition(const json& j, const std::string& path, int depth);
    desc_list<desc_state> state_list(const json& j, const std::string& path, size_t size, bool numeric);
};

// Returns a reference into j, good only as long as j is. On a value that is not an object, find
// gives end(), so that case is reported as a missing member too.
const json& member(const json& j, const char* key, const std::string& path)
{
    auto it = j.find(key);
    if (it == j.end()) {
        fail(path, std::string("missing \"") + key + "\"");
    }
    return *it;
}

std::string text_at(const json& j, const std::string& path)
{
    if (!j.is_string()) {
        fail(path, "expected a string");
    }
    return j.get<std::string>();
}

// A text shown or sent as it is: no NUL nor other control character.
std::string plain_text_at(const json& j, const std::string& path)
{
    std::string s = text_at(j, path);
    // Compared as unsigned char because the bytes of UTF-8 text from 0x80 up can be negative as
    // plain char and would then count as below 0x20.
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        fail(path, "control characters are not allowed");
    }
    return s;
}

// A name that becomes part of an MQTT topic and a Home Assistant id: none of + # / either.
std::string topic_name_at(const json& j, const std::string& path)
{
    std::string s = plain_text_at(j, path);
    if (s.find_first_of("+#/") != std::string::npos) {
        fail(path, "'+', '#' and '/' are not allowed in a name");
    }
    return s;
}

// A number written as 5.0 is refused as well, since the parser stores it as floating point.
int64_t int_at(const json& j, const std::string& path)
{
    if (!j.is_number_integer()) {
        fail(path, "expected an integer");
    }
    return j.get<int64_t>();
}

// The fallback stands in only for a missing key; a key that is there with a wrong type, null
// included, is refused.
int64_t int_or(const json& j, const char* key, int64_t fallback, const std::string& path)
{
    auto it = j.find(key);
    return it == j.end() ? fallback : int_at(*it, path + "." + key);
}

uint16_t size_at(const json& j, const char* key, int64_t fallback, const std::string& path)
{
    int64_t v = int_or(j, key, fallback, path);
    if (v < 0 || v > 0xFFFF) {
        fail(path + "." + key, "expected a size from 0 to 65535");
    }
    return static_cast<uint16_t>(v);
}

// Takes "0x" and 1 to 16 digits, hence the lengths 3 to 18, so the value always fits 64 bits and
// strtoull cannot overflow. A value that is not a string becomes the empty string and fails the
// same length test.
uint64_t hex_at(const json& j, const std::string& path)
{
    std::string s = j.is_string() ? j.get<std::string>() : std::string();
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') ||
        s.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) {
        fail(path, "expected a hex string like 0x41");
    }
    return std::strtoull(s.c_str() + 2, nullptr, 16);
}

// The EPCs whose values scale a number further (a unit or coefficient property), at most four.
void read_coefficients(const json& j, const std::string& path, desc_data* d)
{
    auto it = j.find("coefficient");
    if (it == j.end()) {
        return;
    }
    if (!it->is_array()) {
        fail(path + ".coefficient", "expected an array");
    }
    // Entries past the fourth are left out without an error. Slots that the array does not reach
    // keep what d already held, which matters when d is a copy of a compiled definition.
    for (size_t i = 0; i < std::min<size_t>(it->size(), 4); i++) {
        d->coefficients[i] = static_cast<uint8_t>(hex_at((*it)[i], path + ".coefficient[" + std::to_string(i) + "]"));
    }
}

// A missing text, or one without an "en" entry, gives an empty string and no error; an "en" that
// is not a plain string is refused.
std::string english(const json& j, const char* key, const std::string& path)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_object() || !it->contains("en")) {
        return {};
    }
    return plain_text_at((*it)["en"], path + "." + key + ".en");
}

// A state's or bit's description as its label, whatever its length; a closing full stop is the
// sentence's, so that the label reads and matches alike.
std::string short_label(std::string text)
{
    // Takes unsigned char because std::isspace is undefined for the negative values that plain
    // char can have.
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    // The end was trimmed before this test so that "Open. " shows its full stop, and is trimmed
    // again after it so that "Open ." becomes "Open" without a space. Just one full stop goes.
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
        text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    }
    return text;
}

// Converts an "enum" list into states that each cover the codes from code to last. With numeric
// set an entry is known by its number and has no label; otherwise it has a name as key and a label
// from its English description.
desc_list<desc_state> converter::state_list(const json& j, const std::string& path, size_t size, bool numeric)
{
    const json& list = member(j, "enum", path);
    if (!list.is_array()) {
        fail(path + ".enum", "expected an array");
    }
    std::vector<desc_state> states;
    for (size_t i = 0; i < list.size(); i++) {
        std::string at = path + ".enum[" + std::to_string(i) + "]";
        const json& e = list[i];
        if (!e.is_object()) {
            fail(at, "expected an object");
        }
        // Left empty when edt is missing or not a string; the lookup below then reports that with
        // its place.
        std::string edt = e.contains("edt") && e["edt"].is_string() ? e["edt"].get<std::string>() : std::string();
        // A range is written with three dots: "0x30...0x33" splits at position 4 into 0x30 and,
        // from position 7 on, 0x33. Without dots both ends are the same code.
        size_t dots = edt.find("...");
        uint64_t code =
            hex_at(dots == std::string::npos ? member(e, "edt", at) : json(edt.substr(0, dots)), at + ".edt");
        uint64_t last = dots == std::string::npos ? code : hex_at(json(edt.substr(dots + 3)), at + ".edt");
        // For a size of 1, a last code of 0x100 leaves 1 after the shift by 8 and is refused.
        // Sizes from 8 up are left out because shifting 64 bits or more is undefined, and 16 hex
        // digits fit them anyway.
        if (size < 8 && size > 0 && last >> (8 * size) != 0) {
            fail(at + ".edt", "code wider than the state's size");
        }
        // A readOnly that is not a boolean makes value() throw the library's own exception, which
        // the load catches as a std::exception.
        desc_state s{code, last, {}, {}, e.value("readOnly", false) == true};
        if (numeric) {
            const json& v = member(e, "numericValue", at);
            if (!v.is_number()) {
                fail(at + ".numericValue", "expected a number");
            }
            // The key is the number as JSON text, so 0.1 becomes "0.1".
            s.key = keep(v.dump());
        } else {
            s.key = keep(plain_text_at(member(e, "name", at), at + ".name"));
            s.label = keep(short_label(english(e, "descriptions", at)));
        }
        states.push_back(s);
    }
    return describe_keep(std::move(states));
}

// Looks for the name in this load's definitions first and then in the compiled ones, so a
// directory can replace a compiled definition. What stands beside the reference changes the
// result: for a loaded definition any member can be overridden, for a compiled one only the codes
// and coefficients handled at the end.
desc_data_ref converter::from_definition(const json& j, const std::string& path, int depth)
{
    std::string ref = text_at(j["$ref"], path + ".$ref");
    // Keeps what follows the last slash: "#/definitions/abc" gives "abc". Without a slash rfind
    // returns npos, and adding 1 wraps it to 0, so the whole string is the name.
    std::string name = ref.substr(ref.rfind('/') + 1);
    json siblings = j;
    siblings.erase("$ref");
    if (definitions_ && definitions_->contains(name)) {
        // The library keeps object members sorted by name, so the same siblings written in another
        // order give the same key.
        std::string key = name + '\n' + siblings.dump();
        if (auto done = converted_.find(key); done != converted_.end()) {
            return done->second;
        }
        json merged = (*definitions_)[name];
        if (!merged.is_object()) {
            fail(path + ".$ref", "definition " + name + " is not an object");
        }
        // Replaces whole members and does not merge inside them: a definition with maximum 100 and
        // a sibling maximum of 50 gives 50. It works on a copy because other references use the
        // same definition.
        merged.update(siblings);
        desc_data_ref made = data(merged, path, depth + 1);
        // Entered only after the conversion is done, so a definition that leads back to itself
        // never finds its own entry; the growing depth is what ends such a chain.
        converted_.emplace(std::move(key), made);
        return made;
    }
    auto defs = describe_compiled_definitions();
    // This binary search relies on the compiled definitions being in ascending name order.
    auto it = std::lower_bound(defs.begin(), defs.end(), name,
                               [](const desc_definition& d, const std::string& n) { return d.name.view() < n; });
    if (it == defs.end() || it->name != name) {
        fail(path + ".$ref", "unknown definition " + ref);
    }
    // With nothing beside it the compiled data type is shared as it is, without a new one being
    // kept or counted.
    if (siblings.empty()) {
        return it->data;
    }
    // Beside a reference the Appendix only ever narrows a number: its codes and coefficients.
    desc_data d = *it->data;
    if (siblings.contains("overflowCode") && siblings["overflowCode"] == false) {
        d.flags &= static_cast<uint8_t>(~DESC_OVERFLOW_CODE);
    }
    if (siblings.contains("underflowCode") && siblings["underflowCode"] == false) {
        d.flags &= static_cast<uint8_t>(~DESC_UNDERFLOW_CODE);
    }
    read_coefficients(siblings, path, &d);
    return make(d, path);
}

// Data types built by this load are kept through here, so both limits are applied in one place.
// Only min_size is tested: a type whose shortest form is over 255 bytes can never be sent, while
// one that merely may grow longer still can.
desc_data_ref converter::make(const desc_data& d, const std::string& path)
{
    if (++made_ > max_data_types) {
        fail(path, "more than 20000 data types in one load");
    }
    if (d.min_size > max_property_size) {
        fail(path, "takes more than a property's 255 bytes");
    }
    return describe_keep(d);
}

// Tries $ref, then oneOf, then type, so a type next to either of the first two does not pick the
// branch. Nested types are converted before the type that holds them, because its sizes are worked
// out from theirs. The path grows with each step down and serves the error messages only.
desc_data_ref converter::data(const json& j, const std::string& path, int depth)
{
    if (depth > max_nesting) {
        fail(path, "nested too deeply");
    }
    if (!j.is_object()) {
        fail(path, "expected an object");
    }
    if (j.contains("$ref")) {
        return from_definition(j, path, depth);
    }
    desc_data d;
    if (j.contains("oneOf")) {
        const json& alts = j["oneOf"];
        if (!alts.is_array() || alts.empty()) {
            fail(path + ".oneOf", "expected a non-empty array");
        }
        std::vector<desc_field> fields;
        d.kind = desc_kind::one_of;
        // Starts at the top so that the first alternative lowers it. The check for an empty array
        // above makes sure that there is one.
        d.min_size = 0xFFFF;
        for (size_t i = 0; i < alts.size(); i++) {
            desc_data_ref a = data(alts[i], path + ".oneOf[" + std::to_string(i) + "]", depth + 1);
            // An alternative has no name or label of its own, just its data type.
            fields.push_back({{}, {}, a, 0, 0});
            d.min_size = std::min(d.min_size, a->min_size);
            d.max_size = std::max(d.max_size, a->max_size);
        }
        d.fields = describe_keep(std::move(fields));
        return make(d, path);
    }
    std::string type = text_at(member(j, "type", path), path + ".type");
    if (type == "state" || type == "numericValue") {
        d.kind = type == "state" ? desc_kind::state : desc_kind::numeric_value;
        // One byte when the file gives no size. It must be set before state_list, which checks the
        // codes against it.
        d.min_size = d.max_size = size_at(j, "size", 1, path);
        d.states = state_list(j, path, d.max_size, type == "numericValue");
    } else if (type == "number") {
        static constexpr struct {
            char name[8];
            desc_format format;
            unsigned bits;
        } formats[] = {{"int8", desc_format::int8, 8},      {"int16", desc_format::int16, 16},
                       {"int32", desc_format::int32, 32},   {"uint8", desc_format::uint8, 8},
                       {"uint16", desc_format::uint16, 16}, {"uint32", desc_format::uint32, 32}};
        std::string format = text_at(member(j, "format", path), path + ".format");
        auto f =
            std::find_if(std::begin(formats), std::end(formats), [&](const auto& p) { return format == p.name; });
        if (f == std::end(formats)) {
            fail(path + ".format", "expected int8, int16, int32, uint8, uint16 or uint32");
        }
        d.kind = desc_kind::number;
        d.format = f->format;
        // Enough to tell the two apart, as the table holds only names that begin with int or uint.
        bool is_signed = format[0] == 'i';
        unsigned bits = f->bits;
        d.min_size = d.max_size = static_cast<uint16_t>(bits / 8);
        // The range that the format can hold: int8 gives -128 to 127 and uint16 gives 0 to 65535.
        // The 1 is an int64_t because the shift by 32 for uint32 is too wide for a 32-bit int.
        // These limits are also the bounds when the file gives none.
        const int64_t lowest = is_signed ? -(int64_t{1} << (bits - 1)) : 0;
        const int64_t highest = is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
        d.minimum = int_or(j, "minimum", lowest, path);
        d.maximum = int_or(j, "maximum", highest, path);
        for (auto [key, v] : {std::pair{"minimum", d.minimum}, std::pair{"maximum", d.maximum}}) {
            if (v < lowest || v > highest) {
                fail(path + "." + key, "outside what " + format + " holds (" + std::to_string(lowest) + ".." +
                                           std::to_string(highest) + ")");
            }
        }
        // Both codes count as present unless the file says false.
        d.flags = static_cast<uint8_t>((j.value("overflowCode", true) ? DESC_OVERFLOW_CODE : 0) |
                                       (j.value("underflowCode", true) ? DESC_UNDERFLOW_CODE : 0));
        // When both spellings are there, "multiple" wins; when neither is, d.multiple keeps its
        // default.
        const json* multiple = j.contains("multiple")     ? &j["multiple"]
                               : j.contains("multipleOf") ? &j["multipleOf"]
                                                          : nullptr;
        if (multiple) {
            // A value that is not a number becomes 0 and so fails the range test below.
            double m = multiple->is_number() ? multiple->get<double>() : 0;
            if (!(m >= 1e-9 && m <= 1e9)) {
                fail(path + (j.contains("multiple") ? ".multiple" : ".multipleOf"),
                     "expected a positive number from 1e-9 to 1e9");
            }
            d.multiple = multiple->get<double>();
        }
        if (j.contains("unit")) {
            d.unit = keep(plain_text_at(j["unit"], path + ".unit"));
        }
        read_coefficients(j, path, &d);
        if (j.contains("enum")) {
            std::vector<desc_state> states;
            for (size_t i = 0; i < j["enum"].size(); i++) {
                // A negative value is stored as its 64-bit two's complement, -1 as
                // 0xFFFFFFFFFFFFFFFF, so a reader has to cast it back to a signed type. Each value
                // is a range of one, without key or label.
                uint64_t v = static_cast<uint64_t>(int_at(j["enum"][i], path + ".enum[" + std::to_string(i) + "]"));
                states.push_back({v, v, {}, {}, false});
            }
            d.states = describe_keep(std::move(states));
        }
    } else if (type == "level") {
        d.kind = desc_kind::level;
        if (j.contains("base")) {
            std::string base = text_at(j["base"], path + ".base");
            // Has to come before the size is worked out: it proves that the string has at least
            // three characters, so size() - 2 cannot wrap.
            d.base = hex_at(j["base"], path + ".base");
            // Two hex digits make a byte: "0x31" gives 1 and "0x0100" gives 2. The max lifts "0x1"
            // from 0 to 1. An odd count rounds down, so "0x131" gets one byte and is refused
            // below, where 0x131 is above 255.
            d.min_size = d.max_size = static_cast<uint16_t>(std::max<size_t>((base.size() - 2) / 2, 1));
            d.minimum = 1;
        } else {
            d.min_size = d.max_size = 1;
            d.minimum = int_or(j, "minimum", 1, path);
            // Without a base the first level's code is its own number. A negative minimum turns
            // into a huge unsigned value here and is refused by the test of the room below.
            d.base = static_cast<uint64_t>(d.minimum);
        }
        if (d.minimum < -(int64_t{1} << 32) || d.minimum > int64_t{1} << 32) {
            fail(path + ".minimum", "expected a first level from -4294967296 to 4294967296");
        }
        d.maximum = int_at(member(j, "maximum", path), path + ".maximum");
        if (d.maximum < d.minimum) {
            fail(path + ".maximum", "below the first level");
        }
        // The last level's code must fit the level's bytes: base + (maximum - minimum).
        const uint64_t levels = static_cast<uint64_t>(d.maximum) - static_cast<uint64_t>(d.minimum);
        // The highest code that the bytes hold. Eight bytes are set apart because a shift by 64 is
        // undefined.
        const uint64_t room = d.max_size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * d.max_size)) - 1;
        // The first test keeps room - base from wrapping in the second. In one byte with base
        // 0x31, 255 - 49 leaves 206, so from level 1 the maximum may be at most 207.
        if (d.base > room || levels > room - d.base) {
            fail(path + ".maximum", "more levels than the level's bytes can code");
        }
    } else if (type == "bitmap") {
        d.kind = desc_kind::bitmap;
        d.min_size = d.max_size = size_at(j, "size", 1, path);
        const json& bits = member(j, "bitmaps", path);
        if (!bits.is_array()) {
            fail(path + ".bitmaps", "expected an array");
        }
        std::vector<desc_field> fields;
        for (size_t i = 0; i < bits.size(); i++) {
            std::string at = path + ".bitmaps[" + std::to_string(i) + "]";
            const json& b = bits[i];
            if (!b.is_object()) {
                fail(at, "expected an object");
            }
            std::string name = topic_name_at(member(b, "name", at), at + ".name");
            std::string label = short_label(english(b, "descriptions", at));
            const json& pos = member(b, "position", at);
            int64_t index = int_or(pos, "index", 0, at + ".position");
            std::string mask = text_at(member(pos, "bitMask", at + ".position"), at + ".position.bitMask");
            // "0b" and one to eight digits, hence the lengths 3 to 10, so the mask fits one byte.
            // The index picks the byte and must lie below the bitmap's size.
            if (mask.size() < 3 || mask.size() > 10 || mask.compare(0, 2, "0b") != 0 ||
                mask.find_first_not_of("01", 2) != std::string::npos || index < 0 || index >= d.max_size) {
                fail(at + ".position", "expected an index inside the bitmap and a bitMask like 0b00000001");
            }
            desc_data_ref value = data(member(b, "value", at), at + ".value", depth + 1);
            // The name stands in when there is no English label. The index fits uint8_t in any
            // bitmap that is kept, because make refuses more than 255 bytes.
            fields.push_back({keep(label.empty() ? name : label), keep(name), value, static_cast<uint8_t>(index),
                              static_cast<uint8_t>(std::strtoul(mask.c_str() + 2, nullptr, 2))});
        }
        d.fields = describe_keep(std::move(fields));
    } else if (type == "raw") {
        // Sets no kind, so the default of desc_data stands for raw data.
        d.min_size = size_at(j, "minSize", 0, path);
        d.max_size = size_at(j, "maxSize", 255, path);
    } else if (type == "date" || type == "time" || type == "date-time") {
        d.kind = type == "date" ? desc_kind::date : type == "time" ? desc_kind::time : desc_kind::date_time;
        d.min_size = d.max_size = size_at(j, "size", type == "date" ? 4 : type == "time" ? 3 : 7, path);
        const bool fits = d.kind == desc_kind::date   ? d.max_size == 4
                          : d.kind == desc_kind::time ? d.max_size == 2 || d.max_size == 3
                                                      : d.max_size == 6 || d.max_size == 7;
        if (!fits) {
            fail(path + ".size", type == "date"   ? "a date takes 4 bytes"
                                 : type == "time" ? "a time takes 2 or 3 bytes"
                                                  : "a date-time takes 6 or 7 bytes");
        }
        if (d.kind == desc_kind::time) {
            // For a time, maximum holds the last allowed hour and not a value of the whole field.
            d.maximum = int_or(j, "maximumOfHour", 23, path);
            if (d.maximum < 0 || d.maximum > 255) {
                fail(path + ".maximumOfHour", "expected an hour from 0 to 255");
            }
        }
    } else if (type == "object") {
        d.kind = desc_kind::object;
        const json& props = member(j, "properties", path);
        if (!props.is_array()) {
            fail(path + ".properties", "expected an array");
        }
        std::vector<desc_field> fields;
        for (size_t i = 0; i < props.size(); i++) {
            std::string at = path + ".properties[" + std::to_string(i) + "]";
            if (!props[i].is_object()) {
                fail(at, "expected an object");
            }
            // Converted before the sizes are added, as e's sizes come from it.
            desc_data_ref e = data(member(props[i], "element", at), at + ".element", depth + 1);
            std::string short_name =
                props[i].contains("shortName") ? topic_name_at(props[i]["shortName"], at + ".shortName") : "";
            fields.push_back({keep(english(props[i], "elementName", at)), keep(short_name), e, 0, 0});
            // The sum is worked out as int, so it cannot wrap in 16 bits. Capped at 65535, a too
            // long minimum stays above 255 and is still refused by make.
            d.min_size = static_cast<uint16_t>(std::min(d.min_size + e->min_size, 0xFFFF));
            d.max_size = static_cast<uint16_t>(std::min(d.max_size + e->max_size, 0xFFFF));
        }
        d.fields = describe_keep(std::move(fields));
    } else if (type == "array") {
        d.kind = desc_kind::array;
        d.item = data(member(j, "items", path), path + ".items", depth + 1);
        // Without an itemSize an item takes the most bytes that its data type allows.
        uint16_t item_size = size_at(j, "itemSize", d.item->max_size, path);
        if (item_size == 0) {
            fail(path + ".itemSize", "expected a size above 0");
        }
        d.min_items = size_at(j, "minItems", 0, path);
        d.max_items = size_at(j, "maxItems", 0, path);
        // A maxItems of 0, which is also the value when the key is missing, skips this comparison.
        if (d.max_items > 0 && d.max_items < d.min_items) {
            fail(path + ".maxItems", "below minItems");
        }
        // In size_t: 65535 x 65535 is past an int.
        const size_t least = size_t{item_size} * d.min_items, most = size_t{item_size} * d.max_items;
        if (least > max_property_size) {
            fail(path + ".minItems", "itemSize x minItems is more than a property's 255 bytes");
        }
        // The least size is known to be 255 or less by now, so the cast loses nothing. The most is
        // capped and not refused: 200 items of 2 bytes make 400, which becomes 255.
        d.min_size = static_cast<uint16_t>(least);
        d.max_size = static_cast<uint16_t>(std::min<size_t>(most, max_property_size));
    } else {
        fail(path + ".type", "unknown data type \"" + type + "\"");
    }
    return make(d, path);
}

// A missing key means not applicable, while a word that is not in the table is refused, so a
// misspelt rule does not pass for a missing one.
desc_access access_at(const json& rule, const char* key, const std::string& path)
{
    static constexpr struct {
        char name[16];
        desc_access access;
    } names[] = {{"notApplicable", desc_access::not_applicable},
                 {"optional", desc_access::optional},
                 {"required", desc_access::required},
                 {"required_c", desc_access::required_c},
                 {"required_o", desc_access::required_o}};
    if (!rule.contains(key)) {
        return desc_access::not_applicable;
    }
    std::string v = text_at(rule[key], path + "." + key);
    for (const auto& [name, access] : names) {
        if (v == name) {
            return access;
        }
    }
    fail(path + "." + key, "expected required, optional, notApplicable, required_c or required_o");
}

// Orders two entries of the same EPC by the "to" of their release. "latest" gives the pair (1,
// "latest") and beats any other; the rest compare as text, so "K" is later than "J", and a missing
// release is the earliest. Equal releases are not later, which lets the first entry stay.
bool release_is_later(const json& a, const json& b)
{
    auto key = [](const json& p) {
        const json& r = p.contains("validRelease") ? p["validRelease"] : json::object();
        std::string to = r.contains("to") && r["to"].is_string() ? r["to"].get<std::string>() : "";
        return std::make_pair(to == "latest" ? 1 : 0, to);
    };
    return key(a) > key(b);
}

// The deepest nesting of arrays and objects in a JSON text, strings skipped;
// what is not JSON is left for the parser to refuse.
int json_nesting(std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the character after a backslash, so that an escaped quote does not end the
                // string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // May go below zero on a stray closing bracket, but the parser refuses such a text
            // anyway.
            --depth;
        }
    }
    return deepest;
}

// Returns the parsed document or throws. The empty path in its errors means the whole file; the
// caller adds the file name.
json read_json(const std::string& file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        fail("", "cannot read the file");
    }
    if (static_cast<size_t>(st.st_size) > max_file_size) {
        fail("", "larger than 4 MB");
    }
    std::string text;
    if (FILE* in = std::fopen(file.c_str(), "rb")) {
        char chunk[4096];
        size_t got = 0;
        // Has a bound of its own because the size from stat can be out of date, or 0 for a special
        // file. It stops at most one chunk past the limit.
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0 && text.size() <= max_file_size) {
            text.append(chunk, got);
        }
        // Must be asked before fclose, which ends the stream.
        bool failed = std::ferror(in) != 0;
        std::fclose(in);
        if (failed) {
            fail("", "cannot read the file");
        }
    } else {
        fail("", "cannot read the file");
    }
    // The depth is measured on the text: the parser's callback would do it too, but
    // its removal of discarded values walks each array at every object's end,
    // which is quadratic in an array of objects.
    if (json_nesting(text) > max_nesting) {
        fail("", "nested deeper than 64");
    }
    // With exceptions turned off the parser returns a discarded value for bad JSON, which is
    // turned into this loader's own error.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        fail("", "not valid JSON");
    }
    return j;
}

// A folder that cannot be opened gives an empty list and no error, so each of the sub-folders is
// optional.
std::vector<std::string> json_files(const std::string& folder)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The length test leaves out a file named just ".json".
            if (name.size() > 5 && name.ends_with(".json")) {
                files.push_back(folder + "/" + name);
            }
        }
        closedir(d);
    }
    // readdir promises no order, and where two files describe the same property the later one
    // wins, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// The properties of one class file, the latest release of each EPC, into classes.
void load_class(converter& conv, const json& doc, std::map<uint16_t, std::map<uint8_t, desc_property>>& classes,
                std::map<uint16_t, std::pair<desc_text, desc_text>>& names)
{
    if (!doc.is_object()) {
        fail("", "expected an object");
    }
    uint64_t code = hex_at(member(doc, "eoj", ""), "eoj");
    if (code > 0xFFFF) {
        fail("eoj", "expected a class code like 0x0130");
    }
    const json& props = member(doc, "elProperties", "");
    if (!props.is_array()) {
        fail("elProperties", "expected an array");
    }
    // Makes the entry even when the file lists no properties, so a class that only gets a new name
    // is installed too.
    auto& out = classes[static_cast<uint16_t>(code)];
    // Maps each EPC to the index of its chosen entry. Choosing first and converting afterwards
    // means that superseded releases are neither kept nor counted, and their data types are not
    // checked.
    std::map<uint8_t, size_t> latest;
    for (size_t i = 0; i < props.size(); i++) {
        std::string at = "elProperties[" + std::to_string(i) + "]";
        if (!props[i].is_object()) {
            fail(at, "expected an object");
        }
        uint64_t epc = hex_at(member(props[i], "epc", at), at + ".epc");
        if (epc > 0xFF) {
            fail(at + ".epc", "expected an EPC like 0x80");
        }
        auto [it, first] = latest.emplace(static_cast<uint8_t>(epc), i);
        // A repeated EPC takes the place of the stored entry only when its release is strictly
        // later.
        if (!first && release_is_later(props[i], props[it->second])) {
            it->second = i;
        }
    }
    for (const auto& [epc, i] : latest) {
        std::string at = "elProperties[" + std::to_string(i) + "]";
        const json& p = props[i];
        // The conditional yields a temporary, a copy of the rule or an empty object, which the
        // reference keeps alive for this pass. An empty rule makes all three accesses not
        // applicable.
        const json& rule = p.contains("accessRule") ? p["accessRule"] : json::object();
        desc_property prop{epc,
                           access_at(rule, "get", at + ".accessRule"),
                           access_at(rule, "set", at + ".accessRule"),
                           access_at(rule, "inf", at + ".accessRule"),
                           conv.keep(english(p, "propertyName", at)),
                           conv.keep(p.contains("shortName") ? topic_name_at(p["shortName"], at + ".shortName") : ""),
                           conv.data(member(p, "data", at), at + ".data", 0)};
        // Replaces what an earlier file of this load gave for the same class and EPC; its other
        // properties stay.
        out[epc] = prop;
    }
    // Without an English class name no entry is made, so the class keeps the name and short name
    // that it had before. A file cannot change the short name alone.
    std::string name = english(doc, "className", "");
    if (!name.empty()) {
        names[static_cast<uint16_t>(code)] = {conv.keep(name), conv.keep(doc.contains("shortName")
                                                                             ? topic_name_at(doc["shortName"], "shortName")
                                                                             : "")};
    }
}

// A refusal quotes what the file says (an unknown type, a reference): on one line of a log.
std::string one_line(std::string message)
{
    std::replace_if(message.begin(), message.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    return message;
}

} // namespace

// Returns 0, or -1 with the reason in error, which may be null and is left alone on success.
// Either the whole directory takes effect or none of it does.
int describe_load_mra_dir(const char* dir, std::string* error)
{
    if (!dir) {
        if (error) {
            *error = "no directory given";
        }
        return -1;
    }
    // What the system and the user added comes first, for this directory to override.
    describe_load_pending();
    // Taken after the pending load, so that a failure here does not drop what that load has
    // installed.
    desc_pool_mark mark = describe_pool_mark();
    // Lives outside the try so that the handlers can say which file was being read.
    std::string file;
    try {
        // Declared before the converter, which keeps a pointer to it.
        json definitions;
        file = std::string(dir) + "/definitions/definitions.json";
        struct stat st;
        // The definitions file is optional; without it references go to the compiled definitions.
        if (stat(file.c_str(), &st) == 0) {
            json doc = read_json(file);
            if (!doc.is_object() || !doc.contains("definitions") || !doc["definitions"].is_object()) {
                fail("definitions", "expected an object of definitions");
            }
            definitions = std::move(doc["definitions"]);
        }
        converter conv(definitions.is_object() ? &definitions : nullptr);
        std::map<uint16_t, std::map<uint8_t, desc_property>> classes;
        std::map<uint16_t, std::pair<desc_text, desc_text>> names;
        // Later folders win over earlier ones where they give the same class and property. A
        // directory with none of these folders still counts as loaded.
        for (const char* sub : {"superClass", "nodeProfile", "devices"}) {
            for (const std::string& f : json_files(std::string(dir) + "/" + sub)) {
                file = f;
                load_class(conv, read_json(file), classes, names);
            }
        }
        // Each class as it now is: what was there before, with this load's properties over it.
        std::vector<const desc_class*> installed;
        for (const auto& [code, props] : classes) {
            desc_class c{code, {}, {}, {}};
            std::map<uint8_t, desc_property> merged;
            // Starts from the class as it stands, loaded or compiled. If it had 0x80 and 0xB0 and
            // this load brings 0xB0 and 0xC0, the result has the old 0x80 and the new 0xB0 and
            // 0xC0. The copied handles stay good because kept data does not move.
            if (const desc_class* before = describe_find_class(code)) {
                c = *before;
                for (const desc_property& p : before->properties) {
                    merged[p.epc] = p;
                }
            }
            for (const auto& [epc, p] : props) {
                merged[epc] = p;
            }
            if (auto n = names.find(code); n != names.end()) {
                c.name = n->second.first;
                c.short_name = n->second.second;
            }
            // Taken from a std::map, so the list ascends by EPC, as the binary search in
            // describe_find_property needs.
            std::vector<desc_property> list;
            for (const auto& [epc, p] : merged) {
                list.push_back(p);
            }
            c.properties = describe_keep(std::move(list));
            installed.push_back(describe_keep(c));
        }
        // Installing replaces the whole list, so loaded classes that this directory does not
        // mention are carried over here. Compiled ones are left out, since the lookups fall back
        // to them by themselves.
        for (const desc_class* c : describe_classes()) {
            bool compiled = describe_compiled_classes().data() <= c &&
                            c < describe_compiled_classes().data() + describe_compiled_classes().size();
            if (!compiled && !classes.count(c->class_code)) {
                installed.push_back(c);
            }
        }
        // The carried-over classes were appended at the end, and describe_find_class needs
        // ascending codes.
        std::sort(installed.begin(), installed.end(),
                  [](const desc_class* a, const desc_class* b) { return a->class_code < b->class_code; });
        // The last step on purpose: up to here no lookup sees the new classes, so a failure above
        // can drop them all.
        describe_install_classes(installed);
        return 0;
    } catch (const load_error& e) {
        if (error) {
            *error = one_line(file + ": " + (e.path.empty() ? "" : e.path + ": ") + e.message);
        }
    } catch (const std::exception& e) {
        if (error) {
            *error = one_line(file + ": " + e.what());
        }
    }
    // Reached only from the handlers, as success returns inside the try.
    describe_pool_drop(mark);
    return -1;
}

// The home directory comes second, so its classes override those under /etc. A directory that does
// not exist is passed over without an error. One that fails does not stop the next from loading,
// and the result is -1 if either failed.
int describe_load_default_dirs(std::string* error)
{
    std::vector<std::string> dirs = {"/etc/tavrisk/mra"};
    // An empty HOME counts as unset; otherwise the path would begin at the root.
    if (const char* home = std::getenv("HOME"); home && *home) {
        dirs.push_back(std::string(home) + "/.config/tavrisk/mra");
    }
    int status = 0;
    for (const std::string& dir : dirs) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        std::string e;
        // Only the first failure is reported; the status test keeps a second one from overwriting
        // it.
        if (describe_load_mra_dir(dir.c_str(), &e) != 0 && status == 0) {
            status = -1;
            if (error) {
                *error = e;
            }
        }
    }
    return status;
}

namespace {

// Kept here because a pending load takes no arguments through which the callback could be passed.
void (*default_dirs_report)(const std::string& error) = nullptr;

// Calls the report on failure only. The text is a local, so the callback must copy it to use it
// later.
void load_default_dirs_now()
{
    std::string error;
    if (describe_load_default_dirs(&error) != 0 && default_dirs_report != nullptr) {
        default_dirs_report(error);
    }
}

} // namespace

// Takes the place of any load already registered. The directories are read by the first call that
// runs the pending load, such as a class lookup, so a program that never makes one never reads
// them. With a null report, errors are dropped silently.
void describe_load_default_dirs_later(void (*report)(const std::string& error))
{
    default_dirs_report = report;
    describe_load_later(load_default_dirs_now);
}
