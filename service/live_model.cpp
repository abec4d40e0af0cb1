#include "service/live_model.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/frame_writer.hpp"
#include "engine/instance_list.hpp"
#include "engine/object_model.hpp"
#include "engine/received_frame.hpp"
#include "net/control_protocol.hpp"
#include "text/json_result.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr uint8_t EPC_ANNO_MAP = 0x9D;
constexpr uint8_t EPC_SET_MAP = 0x9E;
constexpr uint8_t EPC_GET_MAP = 0x9F;
constexpr uint8_t EPC_NODE_INSTANCE_COUNT = 0xD3;

bool is_node_profile(uint32_t eoj) { return (eoj >> 8) == 0x0EF0; }

void store_map(std::array<uint8_t, PROPERTY_MAP_BITMAP_BYTES>& bitmap, const property_block& block)
{
    uint8_t epcs[256];
    size_t count = decode_property_map(block.edt, block.pdc, epcs);
    bitmap.fill(0);
    for (size_t i = 0; i < count; ++i) {
        property_map_set(bitmap, epcs[i]);
    }
}

// Remembers the maps of object, and the objects a node profile lists.
void take_structure(live_model& model, model_node& node, model_object& object, const property_block& block,
                    model_update* update)
{
    switch (block.epc) {
    case EPC_ANNO_MAP:
        store_map(object.anno_map, block);
        break;
    case EPC_SET_MAP:
        store_map(object.set_map, block);
        break;
    case EPC_GET_MAP:
        store_map(object.get_map, block);
        object.maps_known = true;
        break;
    default:
        break;
    }
    if (!is_node_profile(object.eoj)) {
        return;
    }
    if (block.epc == EPC_NODE_INSTANCE_COUNT && block.edt.size() == 3) {
        uint32_t declared = load_be24(block.edt.data());
        node.declared_objects = static_cast<uint8_t>(std::min<uint32_t>(declared, 255));
    }
    if (block.epc == EPC_INSTANCE_LIST || block.epc == EPC_INSTANCE_LIST_S) {
        uint32_t eojs[INSTANCE_LIST_MAX];
        size_t listed = decode_instance_list(block.edt, eojs);
        for (size_t i = 0; i < listed; ++i) {
            bool added = false;
            if (model.object(node, eojs[i], &added) != nullptr && added) {
                update->listed_unknown.push_back(eojs[i]);
            }
        }
    }
}

void take_section(live_model& model, model_node& node, model_object& object, const block_section& section,
                  value_origin origin, std::chrono::system_clock::time_point at, model_update* update)
{
    for (const property_block& block : section) {
        // A refusal (PDC 0) or a value cut short says nothing about the value.
        if (block.pdc == 0 || block.truncated() || block.epc < 0x80) {
            continue;
        }
        take_structure(model, node, object, block, update);
        std::unique_ptr<model_value>& slot = object.values[block.epc - 0x80u];
        // The time says when the value was last heard; the origin how the
        // value it holds first arrived (a poll that confirms an announced
        // value leaves it announced).
        bool fresh = false;
        if (slot == nullptr) {
            slot = std::make_unique<model_value>();
            update->added.push_back(block.epc);
            fresh = true;
        } else if (!std::equal(slot->edt.begin(), slot->edt.end(), block.edt.begin(), block.edt.end())) {
            update->changed.push_back(block.epc);
            fresh = true;
        }
        if (fresh) {
            slot->edt.assign(block.edt.begin(), block.edt.end());
            slot->origin = origin;
        }
        slot->at = at;
    }
}

// A response frame holding the stored values of object, as if it had just
// answered: the JSON output decodes it exactly as it decodes the wire, and
// properties that scale each other (a meter's coefficient) meet in one frame.
size_t synthetic_answer(const model_object& object, uint8_t first_epc, std::span<uint8_t> buffer, uint8_t* next_epc)
{
    frame_writer writer(buffer);
    writer.write_header(0, object.eoj, EOJ_CONTROLLER);
    unsigned epc = first_epc;
    for (; epc <= 0xFF; ++epc) {
        const model_value* value = object.value(static_cast<uint8_t>(epc));
        if (value == nullptr) {
            continue;
        }
        if (!writer.fits(value->edt.size()) || writer.section_full() || !writer.append(static_cast<uint8_t>(epc), value->edt)) {
            break;
        }
    }
    *next_epc = epc > 0xFF ? 0 : static_cast<uint8_t>(epc);
    return writer.finish(ESV_Get_Res);
}

std::string utc_text(std::chrono::system_clock::time_point at)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

const char* value_origin_name(value_origin origin)
{
    switch (origin) {
    case value_origin::poll:
        return "poll";
    case value_origin::announcement:
        return "announcement";
    case value_origin::write:
        return "write";
    }
    return "poll";
}

std::string eoj_text(uint32_t eoj)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(eoj & 0xFFFFFF));
    return text;
}

std::string epc_text(uint8_t epc)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(epc));
    return text;
}

const model_value* model_object::value(uint8_t epc) const { return epc < 0x80 ? nullptr : values[epc - 0x80u].get(); }

bool model_object::readable(uint8_t epc) const
{
    return property_map_has(get_map, epc) && !property_map_has(refused, epc);
}

model_object* model_node::find(uint32_t eoj) const
{
    for (const auto& object : objects) {
        if (object->eoj == eoj) {
            return object.get();
        }
    }
    return nullptr;
}

model_node* live_model::find(const node_address& address) const
{
    for (const auto& node : nodes_) {
        if (node->address.same_node(address)) {
            return node.get();
        }
    }
    return nullptr;
}

model_node* live_model::node(const node_address& address, bool* added)
{
    *added = false;
    if (model_node* known = find(address)) {
        return known;
    }
    if (nodes_.size() >= MODEL_NODES_MAX) {
        return nullptr;
    }
    auto fresh = std::make_unique<model_node>();
    fresh->address = address.node();
    fresh->address_text = address.text();
    nodes_.push_back(std::move(fresh));
    *added = true;
    return nodes_.back().get();
}

model_object* live_model::object(model_node& node, uint32_t eoj, bool* added)
{
    *added = false;
    if (model_object* known = node.find(eoj)) {
        return known;
    }
    if (node.objects.size() >= MODEL_OBJECTS_MAX || (eoj & 0xFF) == 0) {
        return nullptr; // instance 0 names a class, never an object
    }
    auto fresh = std::make_unique<model_object>();
    fresh->eoj = eoj & 0xFFFFFF;
    node.objects.push_back(std::move(fresh));
    *added = true;
    return node.objects.back().get();
}

size_t live_model::object_count() const
{
    size_t count = 0;
    for (const auto& node : nodes_) {
        count += node->objects.size();
    }
    return count;
}

model_update live_model::take(const frame_view& view, const node_address& address, value_origin origin,
                              std::chrono::system_clock::time_point at)
{
    model_update update;
    std::optional<uint32_t> seoj = view.seoj();
    if (!view.has_header() || !seoj) {
        return update;
    }
    update.node = node(address, &update.new_node);
    if (update.node == nullptr) {
        return update;
    }
    update.node->last_heard = at;
    update.object = object(*update.node, *seoj, &update.new_object);
    if (update.object == nullptr) {
        return update;
    }
    model_object& object = *update.object;
    object.last_heard = at;
    object.missed_polls = 0;
    if (!object.available) {
        object.available = true;
        update.came_back = true;
    }
    take_section(*this, *update.node, object, view.first_section(), origin, at, &update);
    if (std::optional<block_section> get = view.get_section()) {
        take_section(*this, *update.node, object, *get, origin, at, &update);
    }
    return update;
}

json model_object_json(const model_node& node, const model_object& object)
{
    json properties = json::array();
    json class_name = nullptr;
    uint8_t next = 0x80;
    do {
        uint8_t buffer[FRAME_BUF_SIZE];
        uint8_t first = next;
        size_t length = synthetic_answer(object, first, buffer, &next);
        const frame_source source = frame_source_from(node.address, false);
        const received_frame frame{frame_view(std::span<const uint8_t>(buffer, length)), source, {},
                                   classify_answer(ESV_Get_Res)};
        json decoded = json_frame_object(frame);
        if (decoded.is_object() && decoded.contains("seoj")) {
            class_name = decoded.at("seoj").value("class", json(nullptr));
        }
        if (decoded.is_object() && decoded.contains("properties")) {
            for (json& property : decoded.at("properties")) {
                uint8_t epc = static_cast<uint8_t>(std::stoul(property.value("epc", "0x00"), nullptr, 16));
                if (const model_value* value = object.value(epc)) {
                    property["at"] = utc_text(value->at);
                    property["origin"] = value_origin_name(value->origin);
                }
                properties.push_back(std::move(property));
            }
        }
        if (next != 0 && next == first) {
            break; // a single value too large for a frame: cannot happen with PDC-sized values
        }
    } while (next != 0);
    json out;
    out["address"] = node.address_text;
    out["eoj"] = eoj_text(object.eoj);
    out["class"] = class_name;
    if (!object.name.empty()) {
        out["name"] = object.name;
    }
    // Who made it and which one it is, where the object says so.
    if (const model_value* maker = object.value(0x8A)) {
        out["maker"] = "0x" + hex_text(maker->edt);
    }
    if (const model_value* id = object.value(0x83)) {
        out["identification"] = "0x" + hex_text(id->edt);
    }
    out["available"] = object.available;
    out["maps_known"] = object.maps_known;
    if (object.last_heard.time_since_epoch().count() != 0) {
        out["last_heard"] = utc_text(object.last_heard);
    }
    out["properties"] = std::move(properties);
    return out;
}

json model_json(const live_model& model)
{
    json nodes = json::array();
    for (const auto& node : model.nodes()) {
        json objects = json::array();
        for (const auto& object : node->objects) {
            objects.push_back(model_object_json(*node, *object));
        }
        json entry;
        entry["address"] = node->address_text;
        entry["declared_objects"] = node->declared_objects;
        entry["objects"] = std::move(objects);
        nodes.push_back(std::move(entry));
    }
    json out;
    out["nodes"] = std::move(nodes);
    return out;
}
