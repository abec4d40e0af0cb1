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
#include "text/json_value.hpp"
#include "text/name_tables.hpp"
#include "text/read_result.hpp"

namespace {

// Keys stay in the order written, so that a line reads like the frame.
using json = nlohmann::ordered_json;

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
    return {{"code", hex_code(esv, 2)}, {"name", text_or_null(esv_name(esv))}};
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

// How a received length stands to what the definition allows: a fixed
// type's exact size, for a variable one at least its head and at most the
// size. A shorter value would be decoded from zeros that never arrived.
enum class length_fit { fits, short_of, beyond };

length_fit fit_of(const property_block& block, const anlz_entry_t& def)
{
    const property_type_desc* t = property_type_of(def.type);
    const int least = t != nullptr && t->size == value_size::variable ? std::max<int>(t->head_size, 1) : def.size;
    if (block.pdc < least) {
        return length_fit::short_of;
    }
    return block.pdc > def.size ? length_fit::beyond : length_fit::fits;
}

// A clean identifier: the name row's name without the blank some carry at
// their end, else the description's short name.
json property_name(const name_entry_t* name, const desc_property* described)
{
    if (name != nullptr && name->name != nullptr) {
        return describe_json_name(name->name);
    }
    if (described != nullptr) {
        return describe_json_name(described->short_name);
    }
    return nullptr;
}

// The value of a block that arrived whole: by its definition's length first
// (a value of another length is marked, never decoded), then typed by what it
// means; nothing when nothing decodes it.
void add_value(json& property, const property_block& block, const class_tables& tables, const name_entry_t* name,
               const desc_property* described, const desc_scale_lookup& scale)
{
    const anlz_entry_t* def = tables.definition(block.epc);
    if (def != nullptr && !is_raw_property_row(*def)) {
        length_fit fit = fit_of(block, *def);
        if (fit != length_fit::fits) {
            property[fit == length_fit::short_of ? "truncated" : "oversized"] = true;
            return;
        }
    }
    nlohmann::json value = json_property_value(tables.eoj, block, def, name, described, scale);
    if (value.is_object()) {
        property.update(json(value));
    }
}

// The factor of the counts that coefficient properties scale (the meter's
// energies by 0xD3 and 0xE1), from the readings of the same answer: the
// product of their values. A coefficient the node refuses is one it does not
// have (1); a unit code it lacks, or anything not read, leaves it unknown (0).
double coefficient_factor(const block_section& readings, const class_tables& tables, bool refusal,
                          std::span<const uint8_t> epcs)
{
    double factor = 1;
    for (uint8_t epc : epcs) {
        const desc_property* described = tables.described(epc);
        std::optional<property_block> found;
        for (const property_block& block : readings) {
            if (block.epc == epc && !block.truncated()) {
                found = block;
                break;
            }
        }
        if (!found || described == nullptr || described->data == nullptr) {
            return 0;
        }
        if (found->pdc == 0) {
            if (refusal && described->data->kind == desc_kind::number) {
                continue;
            }
            return 0;
        }
        desc_value v = describe_decode(*described->data, found->edt);
        if (v.form != desc_form::number || !v.special.empty() || v.invalid || v.truncated || v.oversized) {
            return 0;
        }
        factor *= v.number;
    }
    return factor;
}

// A section of blocks. In an SNA answer a write (set) section returns the
// refused properties with their data and the accepted ones without; a read
// section returns the refused ones without data. A write section's data is
// the request echoed, never a reading: it gets no value.
json properties_json(const block_section& section, const class_tables& tables, bool refusal, bool write_section,
                     const desc_scale_lookup& scale)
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
            add_value(property, block, tables, name, described, scale);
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

json frame_json(const frame_view& view, const frame_source& source, std::chrono::system_clock::time_point at)
{
    uint8_t esv = *view.esv();
    uint32_t seoj = *view.seoj();
    uint32_t deoj = *view.deoj();
    // An INFC_Res reports on the object that was notified, the write results on the sender's.
    class_tables tables(esv == ESV_INFC_Res ? deoj : seoj);
    bool refusal = esv_in_refusal_range(esv);
    bool setget = is_setget_esv(esv);
    // A refused write echoes the values it was asked to write.
    bool writes = setget || (is_refusal_esv(esv) && esv_action_of(esv) == esv_action::write);

    // Counts that other properties scale are scaled by the readings of this answer.
    std::optional<block_section> get = setget ? view.get_section() : std::nullopt;
    const block_section readings = setget ? get.value_or(block_section{}) : view.first_section();
    desc_scale_lookup scale = [&](std::span<const uint8_t> epcs) {
        return coefficient_factor(readings, tables, refusal, epcs);
    };
    json object = {{"time", utc_time(at)},
                   {"source", {{"address", source.address}, {"port", source.port}}},
                   {"transport", source.tcp ? "tcp" : "udp"},
                   {"tid", *view.tid()},
                   {"seoj", eoj_json(seoj)},
                   {"deoj", eoj_json(deoj)},
                   {"esv", esv_json(esv)},
                   {"properties", properties_json(view.first_section(), tables, refusal, writes, scale)}};
    if (setget) {
        object["get_properties"] = get ? properties_json(*get, tables, refusal, false, scale) : json::array();
    }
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
    return json_text([&] { return json(json_layout_value(type, count, decoded_value{value, length}, name)); });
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

nlohmann::ordered_json json_node_object(const received_frame& answer, const received_frame* pages)
{
    json object = json_frame_object(answer);
    if (!object.is_object() || pages == nullptr || !pages->view.has_header()) {
        return object;
    }
    try {
        if (std::optional<json> listed = instances_json(pages->view.first_section())) {
            object["instances"] = std::move(*listed);
            if (object.contains("instance_count")) {
                object["instances_complete"] = object["instances"].size() >= object["instance_count"].get<size_t>();
            }
        }
    } catch (...) {
        return nullptr;
    }
    return object;
}

namespace {

int32_t print_line(std::string line)
{
    if (line.empty()) {
        return -1;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace

int32_t print_json_frame(const received_frame& frame) { return print_line(json_frame_line(frame)); }

int32_t print_json_node(const received_frame& answer, const received_frame* pages)
{
    json object = json_node_object(answer, pages);
    return print_line(object.is_object() ? json_text([&] { return object; }) : std::string());
}
