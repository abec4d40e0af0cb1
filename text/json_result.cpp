// Received frames as JSON lines. The frame is read only through the bounded
// frame view; keys, titles and class names come from the catalogue, and every
// value from the one property decoder.
#include "text/json_result.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "describe/catalogue.hpp"
#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/hex_text.hpp"
#include "engine/instance_list.hpp"
#include "engine/status.hpp"
#include "text/decoded_value.hpp"
#include "text/json_value.hpp"
#include "describe/name_tables.hpp"
#include "text/property_decoder.hpp"

namespace {

// Keys stay in the order written, so that a line reads like the frame.
using json = nlohmann::ordered_json;

// A string, or null for none.
json text_or_null(const char* text) { return text != nullptr ? json(text) : json(nullptr); }

json eoj_json(uint32_t eoj) { return {{"eoj", hex_code(eoj, 6)}, {"class", text_or_null(catalogue_class_name(eoj))}}; }

json esv_json(uint8_t esv)
{
    return {{"code", hex_code(esv, 2)}, {"name", text_or_null(esv_name(esv))}};
}

// ---- properties ------------------------------------------------------------------

// epc, name (the catalogue's key), title, pdc and edt: what every property line starts with.
json property_head(uint8_t epc, const std::string& key, std::string_view title, uint8_t pdc,
                   std::span<const uint8_t> edt)
{
    return {{"epc", hex_code(epc, 2)},
            {"name", key},
            {"title", title.empty() ? json(nullptr) : json(title)},
            {"pdc", pdc},
            {"edt", hex_text(edt)}};
}

// The value of a decoded reading, or the marker that says why it has none.
void add_value(json& property, const decoded_property& decoded)
{
    if (decoded.truncated || decoded.oversized) {
        property[decoded.truncated ? "truncated" : "oversized"] = true;
    } else if (decoded.has_value()) {
        property.update(decoded.value);
    }
}

// A section of blocks. In an SNA answer a write (set) section returns the
// refused properties with their data and the accepted ones without; a read
// section returns the refused ones without data. A write section's data is
// the request echoed, never a reading: it gets no value.
json properties_json(const block_section& section, uint32_t eoj, bool refusal, bool write_section,
                     const coefficient_lookup& scale)
{
    const uint16_t class_code = catalogue_class_of(eoj);
    json list = json::array();
    size_t arrived = 0;
    for (const property_block& block : section) {
        ++arrived;
        bool has_data = block.pdc != 0;
        bool refused = refusal && (write_section ? has_data : !has_data);
        json property;
        if (block.truncated() || !has_data || refused || write_section) {
            const desc_property* described = describe_find_property(class_code, block.epc);
            property = property_head(block.epc, catalogue_key(class_code, block.epc),
                                     described != nullptr ? described->name.view() : std::string_view(), block.pdc,
                                     block.edt);
            if (block.truncated()) {
                property["truncated"] = true; // the frame ended inside it
            } else if (!has_data && !refused && !write_section) {
                property["empty"] = true;
            }
        } else {
            property = json_reading(decode_property(eoj, block, scale), block.edt);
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
    const uint32_t object_eoj = esv == ESV_INFC_Res ? deoj : seoj;
    bool refusal = esv_in_refusal_range(esv);
    bool setget = is_setget_esv(esv);
    // A refused write echoes the values it was asked to write.
    bool writes = setget || (is_refusal_esv(esv) && esv_action_of(esv) == esv_action::write);

    // Counts that other properties scale are scaled by the readings of this answer.
    std::optional<block_section> get = setget ? view.get_section() : std::nullopt;
    const block_section readings = setget ? get.value_or(block_section{}) : view.first_section();
    coefficient_lookup scale = [&](std::span<const uint8_t> epcs) {
        double factor = 1;
        for (uint8_t epc : epcs) {
            factor *= coefficient_in_answer(readings, catalogue_class_of(object_eoj), refusal, epc).value_or(0);
        }
        return factor;
    };
    json object = {{"time", utc_text(at, utc_precision::milliseconds)},
                   {"source", {{"address", source.address}, {"port", source.port}}},
                   {"transport", source.tcp ? "tcp" : "udp"},
                   {"tid", *view.tid()},
                   {"seoj", eoj_json(seoj)},
                   {"deoj", eoj_json(deoj)},
                   {"esv", esv_json(esv)},
                   {"properties", properties_json(view.first_section(), object_eoj, refusal, writes, scale)}};
    if (setget) {
        object["get_properties"] = get ? properties_json(*get, object_eoj, refusal, false, scale) : json::array();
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
    return json_text([&] {
        return json(json_layout_value(type, count, decoded_value{value, length}, name != nullptr ? name->unit : nullptr));
    });
}

nlohmann::ordered_json json_reading(const decoded_property& decoded, std::span<const uint8_t> edt)
{
    json property = property_head(decoded.epc, decoded.key, decoded.title, static_cast<uint8_t>(edt.size()), edt);
    add_value(property, decoded);
    return property;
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
