// Received frames as JSON lines. The frame is read only through the bounded
// frame view; definitions, names and units come from the tables the text
// printers use, and values are decoded by the same decoder.
#include "text/json_result.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/instance_list.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_type.hpp"
#include "engine/status.hpp"
#include "text/decoded_value.hpp"
#include "text/name_tables.hpp"
#include "text/read_result.hpp"

namespace {

// Keys stay in the order written, so that a line reads like the frame.
using json = nlohmann::ordered_json;

// clang-format off
struct esv_label {
    uint8_t esv;
    const char* name;
};

constexpr esv_label esv_labels[] = {
    { ESV_SetI,       "SetI" },
    { ESV_SetC,       "SetC" },
    { ESV_Get,        "Get" },
    { ESV_INF_REQ,    "INF_REQ" },
    { ESV_SetGet,     "SetGet" },
    { ESV_Set_Res,    "Set_Res" },
    { ESV_Get_Res,    "Get_Res" },
    { ESV_INF,        "INF" },
    { ESV_INFC,       "INFC" },
    { ESV_INFC_Res,   "INFC_Res" },
    { ESV_SetGet_Res, "SetGet_Res" },
    { ESV_SetI_SNA,   "SetI_SNA" },
    { ESV_SetC_SNA,   "SetC_SNA" },
    { ESV_Get_SNA,    "Get_SNA" },
    { ESV_INF_SNA,    "INF_SNA" },
    { ESV_SetGet_SNA, "SetGet_SNA" },
};
// clang-format on

// A string, or null for none.
json text_or_null(const char* text) { return text != nullptr ? json(text) : json(nullptr); }

std::string hex_code(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string hex_bytes(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

json eoj_json(uint32_t eoj) { return {{"eoj", hex_code(eoj, 6)}, {"class", text_or_null(class_name_of(eoj))}}; }

json esv_json(uint8_t esv)
{
    const char* name = nullptr;
    for (const esv_label& label : esv_labels) {
        if (label.esv == esv) {
            name = label.name;
        }
    }
    return {{"code", hex_code(esv, 2)}, {"name", text_or_null(name)}};
}

// UTC, ISO 8601 with milliseconds.
std::string utc_time(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    auto since_epoch = duration_cast<milliseconds>(at.time_since_epoch());
    std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    auto millis = static_cast<int>(since_epoch.count() % 1000);
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

// The date-time field of a dated value: with seconds (0xF4, 0xF5), or without
// when its seventh byte is a count (0xF6, 0xF7).
std::string date_time_text(const decoded_value& v, bool with_seconds)
{
    date_time t = read_date_time(v);
    char text[96];
    if (with_seconds) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.seventh);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    }
    return text;
}

// ---- values by layout ----------------------------------------------------------

// A listed number of the type's width and signedness.
json number_at(const decoded_value& v, const property_type_desc& t, int at)
{
    switch (t.element_width) {
    case 1: return t.is_signed ? json(static_cast<int8_t>(v.u8(at))) : json(v.u8(at));
    case 2: return t.is_signed ? json(v.s16(at)) : json(v.u16(at));
    default: return t.is_signed ? json(v.s32(at)) : json(v.u32(at));
    }
}

// The elements of an integer type; a property defined with one element is a
// number, any other a list.
json integer_value(const decoded_value& v, const property_type_desc& t, int count)
{
    json list = json::array();
    for (int i = 0; v.fits(i, t.element_width); i += t.element_width) {
        list.push_back(number_at(v, t, i));
    }
    if (count == 1 && list.size() == 1) {
        return list[0];
    }
    return list;
}

// 0xF1: records of a unit code and a number.
json unit_records_value(const decoded_value& v, int count)
{
    constexpr int RECORD = 5;
    json list = json::array();
    for (int i = 0; v.fits(i, RECORD); i += RECORD) {
        list.push_back({{"unit_code", v.u8(i)}, {"value", v.u32(i + 1)}});
    }
    if (count == 1 && list.size() == 1) {
        return list[0];
    }
    return list;
}

json u32_list(const decoded_value& v, int at, int count)
{
    json list = json::array();
    for (int k = 0; k < count; ++k) {
        list.push_back(v.u32(at + 4 * k));
    }
    return list;
}

// 0xF8..0xFB: a first byte, the count byte as received, and at most as many
// numbers or pairs as both the count and the received length allow.
json counted_list_value(const decoded_value& v, const property_type_desc& t)
{
    unsigned declared = v.u8(1);
    const int item_size = t.element_width * t.group;
    const int items = std::min((v.length - t.head_size) / item_size, counted_list_count(declared));
    json list = json::array();
    for (int k = 0; k < items; ++k) {
        const int at = t.head_size + item_size * k;
        if (t.group == 1) {
            list.push_back(number_at(v, t, at));
        } else {
            list.push_back({number_at(v, t, at), number_at(v, t, at + t.element_width)});
        }
    }
    return {{"first", v.u8(0)}, {"count", declared}, {t.group == 1 ? "values" : "pairs", list}};
}

// 0xF6: date-time with the pair count N, then at most N received pairs.
json dated_pairs_value(const decoded_value& v)
{
    int pairs_count = read_date_time(v).seventh;
    json pairs = json::array();
    for (int k = 0; k < std::min((v.length - DATED_NUMBER_AT) / 8, pairs_count); ++k) {
        int at = DATED_NUMBER_AT + 8 * k;
        pairs.push_back({v.u32(at), v.u32(at + 4)});
    }
    return {{"datetime", date_time_text(v, false)}, {"count", pairs_count}, {"pairs", pairs}};
}

// 0xFC: month, day, hour and the signed numbers after them.
json prediction_value(const decoded_value& v)
{
    json values = json::array();
    for (int i = PREDICTION_AT; v.fits(i, 2); i += 2) {
        values.push_back(v.s16(i));
    }
    return {{"month", v.u8(0)}, {"day", v.u8(1)}, {"hour", v.u8(2)}, {"values", values}};
}

json value_json(const property_type_desc* t, int count, const decoded_value& v)
{
    if (t == nullptr) { // a type without a layout of its own
        return hex_bytes(v.bytes.first(static_cast<size_t>(v.length)));
    }
    switch (t->layout) {
    case value_layout::integers: return integer_value(v, *t, count);
    case value_layout::byte_string: return hex_bytes(v.bytes.first(static_cast<size_t>(v.length)));
    case value_layout::unit_records: return unit_records_value(v, count);
    case value_layout::day_numbers: return {{"day", v.s16(0)}, {"values", u32_list(v, 2, DAY_NUMBERS)}};
    case value_layout::energy_currents: return {{"energy", v.u32(0)}, {"currents", {v.s16(4), v.s16(6)}}};
    case value_layout::dated_number:
        return {{"datetime", date_time_text(v, true)}, {"value", v.u32(DATED_NUMBER_AT)}};
    case value_layout::hourly_record:
        return {{"datetime", date_time_text(v, true)},
                {"values", u32_list(v, DATED_NUMBER_AT, HOURLY_VALUES)},
                {"total", v.u32(HOURLY_TOTAL_AT)},
                {"minutes", v.u16(HOURLY_MINUTES_AT)}};
    case value_layout::dated_pairs: return dated_pairs_value(v);
    case value_layout::date_only:
        return {{"datetime", date_time_text(v, false)}, {"count", read_date_time(v).seventh}};
    case value_layout::counted_list: return counted_list_value(v, *t);
    case value_layout::prediction: return prediction_value(v);
    case value_layout::byte_and_number: return {{"first", v.u8(0)}, {"value", number_at(v, *t, 1)}};
    }
    return nullptr;
}

// The unit of the value's numbers as the text printer shows it: the name
// row's, or the fixed units some layouts print; null where it shows none.
json unit_json(const property_type_desc* t, const name_entry_t* name)
{
    const char* unit = name != nullptr ? name->unit : nullptr;
    if (t == nullptr) {
        return nullptr;
    }
    switch (t->layout) {
    case value_layout::energy_currents: return {{"energy", "kWh"}, {"currents", "0.1A"}};
    case value_layout::dated_pairs: return "kWh";
    case value_layout::prediction: return unit != nullptr && unit[0] != '\0' ? json(unit) : json(nullptr);
    case value_layout::integers:
    case value_layout::unit_records:
    case value_layout::day_numbers:
    case value_layout::dated_number:
    case value_layout::hourly_record:
    case value_layout::counted_list: return text_or_null(unit);
    case value_layout::byte_string:
    case value_layout::date_only:
    case value_layout::byte_and_number: return nullptr;
    }
    return nullptr;
}

json decoded_json(uint8_t type, int count, const decoded_value& v, const name_entry_t* name)
{
    const property_type_desc* t = property_type_of(type);
    return {{"value", value_json(t, count, v)}, {"unit", unit_json(t, name)}};
}

// ---- properties ------------------------------------------------------------------

// The definitions and names that serve the properties of one object's class.
struct class_tables {
    uint32_t eoj = 0;
    const anlz_entry_t* definitions = nullptr; // null: the class is not known
    const name_entry_t* names = nullptr;       // null: no name table serves it

    explicit class_tables(uint32_t object) : eoj(object)
    {
        if (MidGetAnlzTable(object, &definitions) != MID_OK) {
            definitions = nullptr;
        }
        if (MidGetNameTable(object, &names) != MID_OK) {
            names = nullptr;
        }
    }

    const anlz_entry_t* definition(uint8_t epc) const
    {
        const anlz_entry_t* row = nullptr;
        if (definitions == nullptr || MidFindPropertyDef(eoj, epc, 0, definitions, &row) != MID_OK) {
            return nullptr;
        }
        return row;
    }

    const name_entry_t* name(uint8_t epc) const
    {
        const name_entry_t* row = nullptr;
        if (names == nullptr || MidGetNameEntry(epc, names, &row) != MID_OK) {
            return nullptr;
        }
        return row;
    }

    // The class's description of the property, if it has one.
    const desc_property* described(uint8_t epc) const
    {
        return describe_find_property(static_cast<uint16_t>((eoj >> 8) & 0xFFFF), epc);
    }
};

// A value whose length its definition allows: a fixed type's exact size, for
// a variable one at least its head and at most the size; all of it received.
// A shorter head would be decoded from zeros that never arrived.
bool fits_definition(const property_block& block, const anlz_entry_t& def)
{
    if (block.pdc == 0 || block.truncated()) {
        return false;
    }
    const property_type_desc* t = property_type_of(def.type);
    if (t != nullptr && t->size == value_size::variable) {
        return block.pdc >= t->head_size && block.pdc <= def.size;
    }
    return block.pdc == def.size;
}

// A clean identifier: the design's name without the blanks some carry at
// their end, else the description's short name.
json property_name(const name_entry_t* name, const desc_property* described)
{
    if (name != nullptr && name->name != nullptr) {
        std::string_view text(name->name);
        while (!text.empty() && text.back() == ' ') {
            text.remove_suffix(1);
        }
        return std::string(text);
    }
    if (described != nullptr) {
        return std::string(described->short_name);
    }
    return nullptr;
}

// The value of a block that arrived whole, by the design's definition where it
// decodes the class, else by the class's description; nothing when neither does.
void add_value(json& property, const property_block& block, const class_tables& tables, const name_entry_t* name,
               const desc_property* described)
{
    const anlz_entry_t* def = tables.definition(block.epc);
    if (def != nullptr && !is_raw_property_row(*def)) {
        if (!fits_definition(block, *def)) {
            if (block.pdc < def->size && !is_variable_length_type(def->type)) {
                property["truncated"] = true; // shorter than its definition: no value from missing bytes
            }
            return;
        }
        std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
        int32_t decoded = decode_property_block(*def, block, value.data());
        if (decoded > 0) {
            property.update(decoded_json(def->type, def->count, decoded_value{value, decoded}, name));
        }
        // The description adds the state's name to a value the design decodes.
        if (described != nullptr && described->data != nullptr && described->data->kind == desc_kind::state) {
            json state = json(describe_render_json(describe_decode(*described->data, block.edt)));
            for (const char* key : {"state", "label"}) {
                if (state.contains(key)) {
                    property[key] = state[key];
                }
            }
        }
        return;
    }
    if (described != nullptr && described->data != nullptr) {
        property.update(json(describe_render_json(describe_decode(*described->data, block.edt))));
    }
}

// A section of blocks. In an SNA answer a write (set) section returns the
// refused properties with their data and the accepted ones without; a read
// section returns the refused ones without data. A write section's data is
// the request echoed, never a reading: it gets no value.
json properties_json(const block_section& section, const class_tables& tables, bool refusal, bool write_section)
{
    json list = json::array();
    size_t arrived = 0;
    for (const property_block& block : section) {
        ++arrived;
        const name_entry_t* name = tables.name(block.epc);
        const desc_property* described = tables.described(block.epc);
        json property = {{"epc", hex_code(block.epc, 2)},
                         {"name", property_name(name, described)},
                         {"pdc", block.pdc},
                         {"edt", hex_bytes(block.edt)}};
        bool has_data = block.pdc != 0;
        bool refused = refusal && (write_section ? has_data : !has_data);
        if (block.truncated()) {
            property["truncated"] = true; // the frame ended inside it
        } else if (!has_data && !refused && !write_section) {
            property["empty"] = true;
        } else if (has_data && !refused && !write_section) {
            add_value(property, block, tables, name, described);
        }
        property["refused"] = refused;
        list.push_back(std::move(property));
    }
    // Properties the count promised that the frame does not hold.
    for (size_t k = arrived; k < section.count(); ++k) {
        list.push_back({{"epc", nullptr}, {"missing", true}});
    }
    return list;
}

// The objects a node profile lists in its instance list properties (0xD5,
// 0xD6), in order; nothing when the frame carries none.
std::optional<json> instances_json(const block_section& section)
{
    std::optional<json> list;
    for (const property_block& block : section) {
        if ((block.epc != EPC_INSTANCE_LIST && block.epc != EPC_INSTANCE_LIST_S) || block.edt.empty()) {
            continue;
        }
        if (!list) {
            list = json::array();
        }
        std::array<uint32_t, INSTANCE_LIST_MAX> eojs{};
        for (uint32_t eoj : std::span(eojs).first(decode_instance_list(block.edt, eojs))) {
            list->push_back(eoj_json(eoj));
        }
    }
    return list;
}

// ---- the meter's energies -----------------------------------------------------

// The smart meter's cumulative energies are counts: times the coefficient
// (0xD3, 1 when the meter has none) times the unit code's step (0xE1) they are kWh.
constexpr uint32_t SMART_METER_CLASS = 0x028800;
constexpr uint8_t EPC_COEFFICIENT = 0xD3;
constexpr uint8_t EPC_ENERGY_UNIT = 0xE1;
constexpr uint8_t scaled_energies[] = {0xE0, 0xE2, 0xE3, 0xE4, 0xEA, 0xEB};

// kWh per count step of a unit code; 0 for a code the meter may not send.
double energy_step(unsigned code)
{
    switch (code) {
    case 0x00: return 1;
    case 0x01: return 0.1;
    case 0x02: return 0.01;
    case 0x03: return 0.001;
    case 0x04: return 0.0001;
    case 0x0A: return 10;
    case 0x0B: return 100;
    case 0x0C: return 1000;
    case 0x0D: return 10000;
    default: return 0;
    }
}

json* find_epc(json& object, uint8_t epc)
{
    const std::string code = hex_code(epc, 2);
    for (const char* list : {"properties", "get_properties"}) {
        if (!object.contains(list)) {
            continue;
        }
        for (json& property : object[list]) {
            if (property.value("epc", json(nullptr)) == code) {
                return &property;
            }
        }
    }
    return nullptr;
}

json scaled(const json& count, double factor)
{
    if (!count.is_number()) {
        return count;
    }
    double value = count.get<double>() * factor;
    return value;
}

void scale_energy(json& property, double factor)
{
    json& value = property["value"];
    if (value.is_number()) {
        property["count"] = value;
        value = scaled(value, factor);
    } else if (value.is_object()) {
        if (value.contains("value")) {
            value["count"] = value["value"];
            value["value"] = scaled(value["value"], factor);
        }
        if (value.contains("values") && value["values"].is_array()) {
            json counts = value["values"];
            for (json& item : value["values"]) {
                item = scaled(item, factor);
            }
            value["counts"] = counts;
        }
    }
    property["unit"] = "kWh";
}

// The energies in kWh where the answer holds the unit (and the coefficient,
// or a refusal that says there is none); else the counts, unit-less, with the
// properties that scale them named.
void meter_energies(json& object, uint32_t seoj)
{
    if (eoj_class(seoj) != SMART_METER_CLASS) {
        return;
    }
    double factor = 0;
    json* unit = find_epc(object, EPC_ENERGY_UNIT);
    json* coefficient = find_epc(object, EPC_COEFFICIENT);
    if (unit != nullptr && unit->contains("value") && (*unit)["value"].is_number_unsigned()) {
        factor = energy_step((*unit)["value"].get<unsigned>());
        (*unit)["unit"] = nullptr; // a code, not an amount
        (*unit)["kwh_per_count"] = factor;
    }
    if (coefficient == nullptr) {
        factor = 0;
    } else if (coefficient->contains("value") && (*coefficient)["value"].is_number()) {
        factor *= (*coefficient)["value"].get<double>();
    } else if (!coefficient->value("refused", false)) {
        factor = 0;
    }
    for (uint8_t epc : scaled_energies) {
        json* energy = find_epc(object, epc);
        if (energy == nullptr || !energy->contains("value")) {
            continue;
        }
        if (factor > 0) {
            scale_energy(*energy, factor);
        } else {
            (*energy)["unit"] = nullptr;
            (*energy)["scaled_by"] = {hex_code(EPC_COEFFICIENT, 2), hex_code(EPC_ENERGY_UNIT, 2)};
        }
    }
}

json frame_json(const frame_view& view, const frame_source& source, std::chrono::system_clock::time_point at)
{
    uint8_t esv = *view.esv();
    uint32_t seoj = *view.seoj();
    uint32_t deoj = *view.deoj();
    // An INFC_Res reports on the object that was notified, the write results on the sender's.
    class_tables tables(esv == ESV_INFC_Res ? deoj : seoj);
    bool refusal = (esv & 0xF0) == 0x50;
    bool setget = is_setget_esv(esv);
    bool writes = setget || esv == ESV_SetI_SNA || esv == ESV_SetC_SNA;

    json object = {{"time", utc_time(at)},
                   {"source", {{"address", source.address}, {"port", source.port}}},
                   {"transport", source.tcp ? "tcp" : "udp"},
                   {"tid", *view.tid()},
                   {"seoj", eoj_json(seoj)},
                   {"deoj", eoj_json(deoj)},
                   {"esv", esv_json(esv)},
                   {"properties", properties_json(view.first_section(), tables, refusal, writes)}};
    if (setget) {
        std::optional<block_section> get = view.get_section();
        object["get_properties"] = get ? properties_json(*get, tables, refusal, false) : json::array();
    }
    meter_energies(object, seoj);
    if (is_node_profile_class(seoj)) {
        if (std::optional<json> instances = instances_json(view.first_section())) {
            object["instances"] = std::move(*instances);
            // The self-node list (0xD6) gives the node's whole count but lists at most 84:
            // say how many the node has, and whether the list holds them all.
            for (const property_block& block : view.first_section()) {
                if (block.epc == EPC_INSTANCE_LIST_S && !block.edt.empty()) {
                    object["instance_count"] = block.edt[0];
                    object["instances_complete"] = object["instances"].size() >= block.edt[0];
                }
            }
        }
    }
    return object;
}

// The text of the object build() makes: one line of ASCII, with anything that
// is not UTF-8 replaced, so that it always parses; empty when it cannot be
// built (no memory).
template <typename Build> std::string json_text(Build build)
{
    try {
        return build().dump(-1, ' ', true, json::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

} // namespace

std::string json_decoded_value(uint8_t type, int count, std::span<const uint8_t, PROPERTY_VALUE_MAX> value,
                               int length, const name_entry_t* name)
{
    return json_text([&] { return decoded_json(type, count, decoded_value{value, length}, name); });
}

std::string json_frame_line(const uint8_t* frame, int32_t length, const frame_source& source,
                            std::chrono::system_clock::time_point received_at)
{
    frame_view view = frame_view::received(frame, length);
    if (!view.has_header()) {
        return {};
    }
    return json_text([&] { return frame_json(view, source, received_at); });
}

std::string json_frame_line(const received_frame& frame)
{
    if (!frame.view.has_header()) {
        return {};
    }
    return json_text([&] { return frame_json(frame.view, frame.source, frame.at); });
}

nlohmann::ordered_json json_frame_object(const received_frame& frame)
{
    if (!frame.view.has_header()) {
        return nullptr;
    }
    try {
        return frame_json(frame.view, frame.source, frame.at);
    } catch (...) {
        return nullptr;
    }
}

int32_t print_json_frame(const received_frame& frame)
{
    std::string line = json_frame_line(frame);
    if (line.empty()) {
        return -1;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}
