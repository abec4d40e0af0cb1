// The typed JSON value of a property. What a property means comes, in this
// order, from the few things the catalogue says of it that its description does
// not (a count, a property map), from the class's description, and from the
// layout of its class table definition's type code with the unit of its name row.
#include "text/json_value.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "describe/catalogue.hpp"
#include "engine/bytes.hpp"
#include "engine/date_time.hpp"
#include "engine/hex_text.hpp"
#include "engine/property_map.hpp"
#include "engine/property_type.hpp"
#include "text/read_result.hpp"

namespace {

using json = nlohmann::json;

// ---- units of the name rows --------------------------------------------------------

// What a name row's unit text means for the numbers it stands beside, as the
// catalogue says: the step of one count and the unit of the amount, or no unit
// of measure at all.
struct unit_meaning {
    double step;
    std::string unit; // empty: not a unit of measure
};

unit_meaning unit_of(const char* text)
{
    if (text == nullptr || text[0] == '\0') {
        return {1, {}};
    }
    const catalogue_unit unit = catalogue_unit_of(text);
    return {unit.step, unit.measure ? std::string(unit.symbol) : std::string()};
}

const unit_meaning no_unit{1, {}};

// ---- values ------------------------------------------------------------------------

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
    if (!unit.unit.empty() && raw == overflow) {
        return special("overflow");
    }
    if (!unit.unit.empty() && raw == underflow) {
        return special("underflow");
    }
    json value = {{"value", unit.step == 1 ? json(raw) : json(tidy(static_cast<double>(raw) * unit.step))}};
    if (!unit.unit.empty()) {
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
        named.push_back(hex_code(epc, 2));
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
    const unsigned month_days = t.year >= 0 && t.month >= 0
                                    ? days_in_month(static_cast<unsigned>(t.year), static_cast<unsigned>(t.month))
                                    : 0;
    bool valid = t.year <= 9999 && t.day >= 1 && static_cast<unsigned>(t.day) <= month_days && t.hour <= 23 &&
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
    if (unit.unit.empty() && scaled_by.empty() && width == 1) {
        return {{"value", hex_text(v.bytes.first(static_cast<size_t>(v.length)), hex_style::prefixed)}};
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
json table_value(catalogue_meaning what, const property_block& block)
{
    std::span<const uint8_t> edt = block.edt;
    switch (what) {
    case catalogue_meaning::count: {
        uint64_t n = 0;
        for (uint8_t byte : edt.first(std::min<size_t>(edt.size(), 8))) {
            n = n << 8 | byte;
        }
        return {{"value", n}};
    }
    case catalogue_meaning::instance_list:
    case catalogue_meaning::class_list: {
        const size_t width = what == catalogue_meaning::instance_list ? 3 : 2;
        json list = json::array();
        for (size_t at = 1; at + width <= edt.size(); at += width) {
            list.push_back({{"value", hex_text(edt.subspan(at, width), hex_style::prefixed)}});
        }
        json listed = items(std::move(list));
        flag_count(listed, edt[0], listed["value"].size());
        return {{"value",
                 {{"count", {{"value", edt[0]}}},
                  {what == catalogue_meaning::instance_list ? "instances" : "classes", std::move(listed)}}}};
    }
    case catalogue_meaning::property_map: {
        std::array<uint8_t, 256> epcs{};
        size_t listed = decode_property_map(edt, block.pdc, epcs);
        json list = json::array();
        for (uint8_t epc : std::span(epcs).first(listed)) {
            list.push_back({{"value", hex_code(epc, 2)}});
        }
        json map = items(std::move(list));
        flag_count(map, edt[0], listed);
        return map;
    }
    case catalogue_meaning::described:
    case catalogue_meaning::code:
    case catalogue_meaning::scaled_count: break;
    }
    return nullptr;
}

} // namespace

json json_layout_value(uint8_t type, int count, const decoded_value& v, const char* unit_text,
                       std::span<const uint8_t> scaled_by, const desc_scale_lookup& scale)
{
    const property_type_desc* t = property_type_of(type);
    if (t == nullptr) { // a type without a layout of its own
        return {{"value", hex_text(v.bytes.first(static_cast<size_t>(v.length)), hex_style::prefixed)}};
    }
    const unit_meaning unit = unit_of(unit_text);
    // Units the text output prints whatever the name row says.
    const unit_meaning kwh = unit_of("kWh");
    const unit_meaning tenth_ampere = unit_of("0.1A");
    switch (t->layout) {
    case value_layout::integers: return integer_value(v, *t, count, unit, scaled_by, scale);
    case value_layout::byte_string: return {{"value", hex_text(v.bytes.first(static_cast<size_t>(v.length)), hex_style::prefixed)}};
    case value_layout::unit_records: {
        json list = json::array();
        for (int i = 0; v.fits(i, 5); i += 5) {
            list.push_back({{"value",
                             {{"unit_code", {{"value", hex_code(v.u8(i), 2)}}},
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
                         const catalogue_property& entry, const desc_scale_lookup& scale)
{
    (void)eoj;
    const catalogue_meaning what = entry.meaning;
    bool in_table = definition != nullptr && !is_raw_property_row(*definition);
    if (what != catalogue_meaning::described && entry.over_description) {
        return table_value(what, block);
    }
    if (entry.is_described()) {
        // The description lays the value out, its lengths included; the class table's
        // layout reads only what nothing describes.
        return describe_render_json(describe_decode(*entry.described->data, block.edt), scale);
    }
    if (!in_table) {
        return nullptr;
    }
    std::array<uint8_t, PROPERTY_VALUE_MAX> bytes{};
    int32_t length = decode_property_block(*definition, block, bytes.data());
    if (length <= 0) {
        return nullptr;
    }
    if (what == catalogue_meaning::code) {
        return {{"value", hex_text(block.edt, hex_style::prefixed)}};
    }
    return json_layout_value(definition->type, definition->count, decoded_value{bytes, length}, entry.text_unit,
                             entry.coefficients, scale);
}
