// Property values read and written through their descriptions: bytes to a neutral record and
// on to JSON or a short text, text to bytes, a default value, and an acceptance check.
#pragma once

#include "describe/description.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class desc_form : uint8_t {
    none,   // nothing to show: truncated, or a special code
    number, // number (in unit), level, numeric_value
    state,  // state
    text,   // date, time, date_time as ISO 8601; raw as 0x hex
    fields, // object and bitmap: children with names
    items,  // array: children
};

// One decoded value. A special code (no data, overflow, ...) has no value but its name.
struct desc_value {
    desc_form form = desc_form::none;
    const desc_data* data = nullptr;   // the type it was read as (for a one_of, the alternative)
    std::string_view name;             // field of an object or bitmap: English name
    std::string_view short_name;       // ... and short name
    double number = 0;
    bool integral = false;             // number has no fraction to show
    std::string_view unit;             // printed unit ("°C")
    const desc_state* state = nullptr; // the state or special state matched
    uint64_t code = 0;                 // the code read (state, special or refused)
    std::string text;
    std::string_view special;          // "noData", "overflow", "underflow", ... (MRA keys; JSON: no_data)
    bool truncated = false;            // fewer bytes than the type needs: no value
    bool oversized = false;            // more bytes than the type has: no value
    bool invalid = false;              // a code or value the description does not allow
    int64_t declared_items = -1;       // array: the count its object declares, where the items differ
    std::vector<desc_value> children;
};

// Reads edt as data; never reads past it. Every walk is bounded by the bytes and the nesting.
desc_value describe_decode(const desc_data& data, std::span<const uint8_t> edt);

// What scales a number whose description names coefficient properties (a meter's energy by its
// coefficient and unit): the product of their values where the same answer holds them, else 0.
using desc_scale_lookup = std::function<double(std::span<const uint8_t> coefficient_epcs)>;

// One value as JSON, each level an object with its "value": {"value":26,"unit":"°C"},
// {"value":"0x42","state":"cooling","label":"Cooling"}, {"value":null,"special":"no_data"},
// {"value":"0x01","scale":0.1} for a code that stands for a number, fields as an object and
// items as an array of such objects. What did not arrive is null with "truncated", what is
// longer than its type only "oversized"; a code or date the description does not allow is
// null with "invalid" (and the "code" read); a list whose length varies and whose count
// field says otherwise has "count" (declared) and "present".
nlohmann::json describe_render_json(const desc_value& value, const desc_scale_lookup& scale = {});

// A name as a clean JSON key: letters, digits and underscores up to the first other character
// ("manufacturer(MC)" -> "manufacturer", a trailing blank dropped).
std::string describe_json_name(std::string_view name);
// The key of a field of an object or bitmap in the JSON: its short name, else its name, made clean.
std::string describe_field_key(std::string_view name, std::string_view short_name);

// "Cooling", "26 °C", "1500 W", "2024-02-29", "no data".
std::string describe_render_text(const desc_value& value);

// Text to bytes: a state's key or label in any case, a number in the description's unit (a
// trailing unit is allowed), a level, "2024-02-29", "12:30", "2024-06-01T12:30:00", an object's
// fields of fixed sizes as their values separated by commas ("255,128,0"), or hex
// bytes after "0x" (their count checked, their meaning not). Returns the bytes written to out,
// or -1 with a message in *error (when error is not null).
int describe_encode(const desc_data& data, std::string_view text, std::span<uint8_t> out, std::string* error);

// The same, the message naming the property: "... for Set temperature value (0xB3)".
int describe_encode_property(const desc_property& property, std::string_view text, std::span<uint8_t> out,
                             std::string* error);

// The bytes of a write held to what the description lets a controller set: a known state that
// is not only ever reported, a number in its range, the sizes the value may have. False with
// the reason, naming the property, in *error (when error is not null).
bool describe_check_write(const desc_property& property, std::span<const uint8_t> edt, std::string* error);

// Text to bytes for a write: describe_encode_property, then describe_check_write.
int describe_encode_write(const desc_property& property, std::string_view text, std::span<uint8_t> out,
                          std::string* error);

// A plausible value: the first state, zero or the minimum of a number, the first level, a
// date of 2024-01-01, every field's own default. Returns the bytes written, -1 if out is short.
int describe_default(const desc_data& data, std::span<uint8_t> out);

// Whether bytes are a value of data: size, known state, range, or a special code. For a write,
// codes that are only ever reported (no data, overflow, underflow) are refused too.
bool describe_check(const desc_data& data, std::span<const uint8_t> edt, bool for_write = false);
