// The typed JSON value of a property. What a property means comes, in this
// order, from the few things the class table says of it that its description does
// not (a count, a property map), from the class's description, and from the
// layout of its definition's type code with the unit of its name row.
#include "text/json_value.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/bytes.hpp"
#include "engine/property_map.hpp"
#include "engine/property_type.hpp"
#include "text/read_result.hpp"

namespace {

using json = nlohmann::json;

// ---- what the class table says of a property---------------------------------------

enum class meaning : uint8_t {
    count,         // an unsigned number the description leaves as bytes
    property_map,  // a property map: the EPCs it lists
    instance_list, // a count byte and 3-byte EOJs (the count may be the node's whole count)
    class_list,    // a count byte and 2-byte class codes (the same)
    code,          // a code, whatever unit its name row shows
    scaled_count,  // a count that the meter's coefficient (0xD3) and unit (0xE1) make kWh
};

struct property_meaning {
    uint32_t class_code; // 0: every class
    uint8_t epc;
    meaning what;
    bool over_description; // true: said also where a description decodes the property
};

constexpr uint32_t ANY_CLASS = 0;
constexpr uint32_t NODE_PROFILE_CLASS = 0x0EF000;
constexpr uint32_t CONTROLLER_CLASS = 0x05FF00;
constexpr uint32_t SMART_METER_CLASS = 0x028800;

// clang-format off
constexpr property_meaning property_meanings[] = {
    // class               epc   what                    over the description
    { NODE_PROFILE_CLASS,  0xD3, meaning::count,         true  },
    { NODE_PROFILE_CLASS,  0xD5, meaning::instance_list, true  },
    { NODE_PROFILE_CLASS,  0xD6, meaning::instance_list, true  },
    { NODE_PROFILE_CLASS,  0xD7, meaning::class_list,    true  },
    { ANY_CLASS,           0x9D, meaning::property_map,  true  },
    { ANY_CLASS,           0x9E, meaning::property_map,  true  },
    { ANY_CLASS,           0x9F, meaning::property_map,  true  },
    { CONTROLLER_CLASS,    0xCE, meaning::property_map,  true  },
    { CONTROLLER_CLASS,    0xCF, meaning::property_map,  true  },
    // The meter's description scales these itself; its layout needs telling.
    { SMART_METER_CLASS,   0xE0, meaning::scaled_count,  false },
    { SMART_METER_CLASS,   0xE1, meaning::code,          false },
    { SMART_METER_CLASS,   0xE2, meaning::scaled_count,  false },
    { SMART_METER_CLASS,   0xE3, meaning::scaled_count,  false },
    { SMART_METER_CLASS,   0xE4, meaning::scaled_count,  false },
    { SMART_METER_CLASS,   0xEA, meaning::scaled_count,  false },
    { SMART_METER_CLASS,   0xEB, meaning::scaled_count,  false },
    { SMART_METER_CLASS,   0xEC, meaning::scaled_count,  false },
};
// clang-format on

constexpr uint8_t meter_coefficients[] = {0xD3, 0xE1};

const property_meaning* meaning_of(uint32_t eoj, uint8_t epc)
{
    const uint32_t class_code = eoj & 0xFFFF00;
    for (const property_meaning& m : property_meanings) {
        if (m.epc == epc && (m.class_code == ANY_CLASS || m.class_code == class_code)) {
            return &m;
        }
    }
    return nullptr;
}

// ---- units of the name rows --------------------------------------------------------

// What a name row's unit text means for the numbers it stands beside: the
// step of one count and the unit of the amount, or no unit of measure at all.
struct unit_meaning {
    std::string_view text;
    double step;
    const char* unit; // null: not a unit of measure
};

// clang-format off
constexpr unit_meaning unit_meanings[] = {
    // name row's unit               step    unit
    { "W",                           1,      "W"       },
    { "Wh",                          1,      "Wh"      },
    { "kWh",                         1,      "kWh"     },
    { "0.001kWh",                    0.001,  "kWh"     },
    { "0.1A",                        0.1,    "A"       },
    { "0.1Ah",                       0.1,    "Ah"      },
    { "V",                           1,      "V"       },
    { "0.1V",                        0.1,    "V"       },
    { "%",                           1,      "%"       },
    { "deg C",                       1,      "\u00b0C" },
    { "L",                           1,      "L"       },
    { "liter",                       1,      "L"       },
    { "day",                         1,      "d"       },
    { "minutes",                     1,      "min"     },
    { "digit",                       1,      nullptr   },
    { "month + date + hour + 10Wh",  10,     "Wh"      },
    { "Date + Time + kWh",           1,      "kWh"     },
};
// clang-format on

// A unit the table does not know is shown as the name row writes it.
unit_meaning unit_of(const char* text)
{
    if (text == nullptr || text[0] == '\0') {
        return {{}, 1, nullptr};
    }
    for (const unit_meaning& u : unit_meanings) {
        if (u.text == text) {
            return u;
        }
    }
    return {text, 1, text};
}

constexpr unit_meaning no_unit{{}, 1, nullptr};

// ---- values ------------------------------------------------------------------------

std::string code_text(uint64_t code, int bytes)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", 2 * bytes, static_cast<unsigned long long>(code));
    return text;
}

std::string hex_text(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Twelve digits: 1234 x 0.1 is 123.4, not its binary neighbour.
double tidy(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", value);
    return std::strtod(text, nullptr);
}

json special(const char* name) { return {{"value", nullptr}, {"special", name}}; }

// A list whose count says another number of items than it holds says both.
void flag_count(json& list, int64_t declared, size_t present)
{
    if (declared == static_cast<int64_t>(present)) {
        return;
    }
    list["count"] = declared;
    list["present"] = present;
    list[declared > static_cast<int64_t>(present) ? "truncated" : "oversized"] = true;
}

// A number of the layout, read with its width and sign.
int64_t number_at(const decoded_value& v, int width, bool is_signed, int at)
{
    switch (width) {
    case 1: return is_signed ? static_cast<int8_t>(v.u8(at)) : static_cast<int64_t>(v.u8(at));
    case 2: return is_signed ? v.s16(at) : static_cast<int64_t>(v.u16(at));
    default: return is_signed ? static_cast<int64_t>(v.s32(at)) : static_cast<int64_t>(v.u32(at));
    }
}

// An amount: its count times the unit's step, in the unit. The top codes of
// its width are overflow and underflow, as the range test writes them.
json amount(int64_t raw, int width, bool is_signed, const unit_meaning& unit)
{
    const int bits = 8 * width;
    const int64_t overflow = is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
    const int64_t underflow = is_signed ? -(int64_t{1} << (bits - 1)) : (int64_t{1} << bits) - 2;
    if (unit.unit != nullptr && raw == overflow) {
        return special("overflow");
    }
    if (unit.unit != nullptr && raw == underflow) {
        return special("underflow");
    }
    json value = {{"value", unit.step == 1 ? json(raw) : json(tidy(static_cast<double>(raw) * unit.step))}};
    if (unit.unit != nullptr) {
        value["unit"] = unit.unit;
    }
    return value;
}

// What 0xFFFFFFFE means in the dated and history layouts.
constexpr uint32_t NO_DATA_32 = 0xFFFFFFFE;

// A 32-bit energy of a dated or history layout: no data, a count that other
// properties scale, or an amount in the unit.
json energy(uint32_t raw, const unit_meaning& unit, std::span<const uint8_t> scaled_by,
            const desc_scale_lookup& scale)
{
    if (raw == NO_DATA_32) {
        return special("no_data");
    }
    if (scaled_by.empty()) {
        return amount(raw, 4, false, unit);
    }
    double factor = scale ? scale(scaled_by) : 0;
    if (factor > 0) {
        return {{"value", tidy(raw * factor)}, {"unit", "kWh"}};
    }
    json named = json::array();
    for (uint8_t epc : scaled_by) {
        named.push_back(code_text(epc, 1));
    }
    return {{"value", raw}, {"scaled_by", named}};
}

// The date-time field at the start of a dated value, with seconds (0xF4,
// 0xF5) or without them when its seventh byte is a count (0xF6, 0xF7). All
// 0xFF is no data; a field that is no date is null and invalid.
json date_time_value(const decoded_value& v, bool with_seconds)
{
    const int length = with_seconds ? 7 : 6;
    bool all_ff = true;
    for (int i = 0; i < length; ++i) {
        all_ff = all_ff && v.u8(i) == 0xFF;
    }
    if (all_ff) {
        return special("no_data");
    }
    date_time t = read_date_time(v);
    bool valid = t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 &&
                 t.minute <= 59 && (!with_seconds || t.seventh <= 59);
    if (!valid) {
        return {{"value", nullptr}, {"invalid", true}};
    }
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    std::string out = text;
    if (with_seconds) {
        std::snprintf(text, sizeof text, ":%02d", t.seventh);
        out += text;
    }
    return {{"value", out}};
}

json items(json list) { return {{"value", std::move(list)}}; }

// 0x01 to 0x14: amounts where the name row gives a unit; one-byte elements
// without one are a code (a status, a maker's code); wider ones are numbers.
json integer_value(const decoded_value& v, const property_type_desc& t, int count, const unit_meaning& unit,
                   std::span<const uint8_t> scaled_by, const desc_scale_lookup& scale)
{
    const int width = t.element_width;
    if (unit.unit == nullptr && scaled_by.empty() && width == 1) {
        return {{"value", hex_text(v.bytes.first(static_cast<size_t>(v.length)))}};
    }
    json list = json::array();
    for (int i = 0; v.fits(i, width); i += width) {
        int64_t raw = number_at(v, width, t.is_signed, i);
        list.push_back(!scaled_by.empty() && width == 4 && !t.is_signed
                           ? energy(static_cast<uint32_t>(raw), unit, scaled_by, scale)
                           : amount(raw, width, t.is_signed, unit));
    }
    if (count == 1 && list.size() == 1) {
        return list[0];
    }
    return items(std::move(list));
}

// 0xF8 to 0xFB: a first byte, the count byte (0xFD stands for one element),
// and at most as many numbers or pairs as both the count and the bytes allow.
json counted_list_value(const decoded_value& v, const property_type_desc& t, const unit_meaning& unit)
{
    const int declared = counted_list_count(v.u8(1));
    const int item_size = t.element_width * t.group;
    const int present = std::min((v.length - t.head_size) / item_size, declared);
    json list = json::array();
    for (int k = 0; k < present; ++k) {
        const int at = t.head_size + item_size * k;
        json first = amount(number_at(v, t.element_width, t.is_signed, at), t.element_width, t.is_signed, unit);
        if (t.group == 1) {
            list.push_back(std::move(first));
        } else {
            json second = amount(number_at(v, t.element_width, t.is_signed, at + t.element_width), t.element_width,
                                 t.is_signed, unit);
            list.push_back(items({std::move(first), std::move(second)}));
        }
    }
    json values = items(std::move(list));
    flag_count(values, declared, static_cast<size_t>(present));
    return {{"value",
             {{"first", {{"value", v.u8(0)}}},
              {"count", {{"value", declared}}},
              {t.group == 1 ? "values" : "pairs", std::move(values)}}}};
}

// 0xF6: the date-time whose seventh byte N counts the pairs after it, then at most N pairs.
json dated_pairs_value(const decoded_value& v, const unit_meaning& unit, std::span<const uint8_t> scaled_by,
                       const desc_scale_lookup& scale)
{
    const int declared = read_date_time(v).seventh;
    const int present = std::min((v.length - DATED_NUMBER_AT) / 8, declared);
    json list = json::array();
    for (int k = 0; k < present; ++k) {
        const int at = DATED_NUMBER_AT + 8 * k;
        list.push_back(
            items({energy(v.u32(at), unit, scaled_by, scale), energy(v.u32(at + 4), unit, scaled_by, scale)}));
    }
    json pairs = items(std::move(list));
    flag_count(pairs, declared, static_cast<size_t>(present));
    return {{"value", {{"datetime", date_time_value(v, false)}, {"count", {{"value", declared}}}, {"pairs", pairs}}}};
}

json energies(const decoded_value& v, int at, int n, const unit_meaning& unit, std::span<const uint8_t> scaled_by,
              const desc_scale_lookup& scale)
{
    json list = json::array();
    for (int k = 0; k < n; ++k) {
        list.push_back(energy(v.u32(at + 4 * k), unit, scaled_by, scale));
    }
    return items(std::move(list));
}

// The properties the class table says more of than their description: the node
// profile's counts and lists, whose count byte may count more than a page
// lists, and the property maps.
json table_value(meaning what, const property_block& block)
{
    std::span<const uint8_t> edt = block.edt;
    switch (what) {
    case meaning::count: {
        uint64_t n = 0;
        for (uint8_t byte : edt.first(std::min<size_t>(edt.size(), 8))) {
            n = n << 8 | byte;
        }
        return {{"value", n}};
    }
    case meaning::instance_list:
    case meaning::class_list: {
        const size_t width = what == meaning::instance_list ? 3 : 2;
        json list = json::array();
        for (size_t at = 1; at + width <= edt.size(); at += width) {
            list.push_back({{"value", hex_text(edt.subspan(at, width))}});
        }
        json listed = items(std::move(list));
        flag_count(listed, edt[0], listed["value"].size());
        return {{"value",
                 {{"count", {{"value", edt[0]}}},
                  {what == meaning::instance_list ? "instances" : "classes", std::move(listed)}}}};
    }
    case meaning::property_map: {
        std::array<uint8_t, 256> epcs{};
        size_t listed = decode_property_map(edt, block.pdc, epcs);
        json list = json::array();
        for (uint8_t epc : std::span(epcs).first(listed)) {
            list.push_back({{"value", code_text(epc, 1)}});
        }
        json map = items(std::move(list));
        flag_count(map, edt[0], listed);
        return map;
    }
    case meaning::code:
    case meaning::scaled_count: break;
    }
    return nullptr;
}

} // namespace

json json_layout_value(uint8_t type, int count, const decoded_value& v, const name_entry_t* name,
                       std::span<const uint8_t> scaled_by, const desc_scale_lookup& scale)
{
    const property_type_desc* t = property_type_of(type);
    if (t == nullptr) { // a type without a layout of its own
        return {{"value", hex_text(v.bytes.first(static_cast<size_t>(v.length)))}};
    }
    const unit_meaning unit = unit_of(name != nullptr ? name->unit : nullptr);
    // Units the text output prints whatever the name row says.
    const unit_meaning kwh = unit_of("kWh");
    const unit_meaning tenth_ampere = unit_of("0.1A");
    switch (t->layout) {
    case value_layout::integers: return integer_value(v, *t, count, unit, scaled_by, scale);
    case value_layout::byte_string: return {{"value", hex_text(v.bytes.first(static_cast<size_t>(v.length)))}};
    case value_layout::unit_records: {
        json list = json::array();
        for (int i = 0; v.fits(i, 5); i += 5) {
            list.push_back({{"value",
                             {{"unit_code", {{"value", code_text(v.u8(i), 1)}}},
                              {"number", amount(v.u32(i + 1), 4, false, unit)}}}});
        }
        return count == 1 && list.size() == 1 ? list[0] : items(std::move(list));
    }
    case value_layout::day_numbers:
        return {{"value",
                 {{"day", amount(v.u16(0), 2, false, unit_of("day"))},
                  {"values", energies(v, 2, DAY_NUMBERS, unit, scaled_by, scale)}}}};
    case value_layout::energy_currents:
        return {{"value",
                 {{"energy", amount(v.u32(0), 4, false, kwh)},
                  {"currents",
                   items({amount(v.s16(4), 2, true, tenth_ampere), amount(v.s16(6), 2, true, tenth_ampere)})}}}};
    case value_layout::dated_number:
        return {{"value",
                 {{"datetime", date_time_value(v, true)},
                  {"number", energy(v.u32(DATED_NUMBER_AT), unit, scaled_by, scale)}}}};
    case value_layout::hourly_record:
        return {{"value",
                 {{"datetime", date_time_value(v, true)},
                  {"values", energies(v, DATED_NUMBER_AT, HOURLY_VALUES, unit, scaled_by, scale)},
                  {"total", energy(v.u32(HOURLY_TOTAL_AT), unit, scaled_by, scale)},
                  {"minutes", amount(v.u16(HOURLY_MINUTES_AT), 2, false, unit_of("minutes"))}}}};
    case value_layout::dated_pairs: return dated_pairs_value(v, scaled_by.empty() ? kwh : unit, scaled_by, scale);
    case value_layout::date_only:
        return {
            {"value", {{"datetime", date_time_value(v, false)}, {"count", {{"value", read_date_time(v).seventh}}}}}};
    case value_layout::counted_list: return counted_list_value(v, *t, unit);
    case value_layout::prediction: {
        json list = json::array();
        for (int i = PREDICTION_AT; v.fits(i, 2); i += 2) {
            list.push_back(amount(v.s16(i), 2, true, unit));
        }
        return {{"value",
                 {{"month", {{"value", v.u8(0)}}},
                  {"day", {{"value", v.u8(1)}}},
                  {"hour", {{"value", v.u8(2)}}},
                  {"values", items(std::move(list))}}}};
    }
    case value_layout::byte_and_number:
        return {{"value",
                 {{"first", {{"value", v.u8(0)}}},
                  {"number", amount(number_at(v, 2, t->is_signed, 1), 2, t->is_signed, no_unit)}}}};
    }
    return nullptr;
}

json json_property_value(uint32_t eoj, const property_block& block, const anlz_entry_t* definition,
                         const name_entry_t* name, const desc_property* described, const desc_scale_lookup& scale)
{
    const property_meaning* m = meaning_of(eoj, block.epc);
    bool in_table = definition != nullptr && !is_raw_property_row(*definition);
    if (m != nullptr && m->over_description) {
        return table_value(m->what, block);
    }
    if (described != nullptr && described->data != nullptr) {
        desc_value value = describe_decode(*described->data, block.edt);
        // Where the class table defines the property and the description takes
        // another length, the table's layout reads it.
        if (!in_table || (!value.truncated && !value.oversized)) {
            return describe_render_json(value, scale);
        }
    }
    if (!in_table) {
        return nullptr;
    }
    std::array<uint8_t, PROPERTY_VALUE_MAX> bytes{};
    int32_t length = decode_property_block(*definition, block, bytes.data());
    if (length <= 0) {
        return nullptr;
    }
    std::span<const uint8_t> scaled_by;
    if (m != nullptr && m->what == meaning::scaled_count) {
        scaled_by = meter_coefficients;
    }
    if (m != nullptr && m->what == meaning::code) {
        return {{"value", hex_text(block.edt)}};
    }
    return json_layout_value(definition->type, definition->count, decoded_value{bytes, length}, name, scaled_by,
                             scale);
}
