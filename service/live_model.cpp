#include "service/live_model.hpp"

#include <algorithm>

#include "describe/catalogue.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "engine/instance_list.hpp"
#include "engine/object_model.hpp"
#include "text/json_result.hpp"

namespace {

using json = nlohmann::ordered_json;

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
    if (!is_node_profile_class(object.eoj)) {
        return;
    }
    if (block.epc == EPC_INSTANCE_COUNT && block.edt.size() == 3) {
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

// The factors of coefficient properties for the values of object: from the frame's
// readings where it holds them, else from the values the model keeps.
coefficient_lookup model_coefficients(const model_object& object, const block_section& readings, bool refusal)
{
    return [&object, &readings, refusal](std::span<const uint8_t> epcs) {
        const uint16_t class_code = catalogue_class_of(object.eoj);
        double factor = 1;
        for (uint8_t epc : epcs) {
            std::optional<double> known = coefficient_in_answer(readings, class_code, refusal, epc);
            if (!known) {
                const model_value* kept = object.value(epc);
                known = kept != nullptr ? coefficient_of(class_code, epc, kept->edt) : 0.0;
            }
            factor *= *known;
        }
        return factor;
    };
}

property_block stored_block(uint8_t epc, const std::vector<uint8_t>& edt)
{
    return {epc, static_cast<uint8_t>(edt.size()), 0, std::span<const uint8_t>(edt)};
}

void take_section(live_model& model, model_node& node, model_object& object, const block_section& section,
                  bool refusal, value_origin origin, std::chrono::system_clock::time_point at, model_update* update)
{
    const coefficient_lookup scale = model_coefficients(object, section, refusal);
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
            slot->decoded = stored_property(decode_property(object.eoj, block, scale));
            slot->origin = origin;
        }
        slot->at = at;
    }
}

bool listed(const std::vector<uint8_t>& epcs, uint8_t epc) { return std::find(epcs.begin(), epcs.end(), epc) != epcs.end(); }

// Values that a coefficient which came or changed in this frame scales are decoded again
// from their kept bytes; those whose value moves count as changed.
void rescale(model_object& object, model_update* update)
{
    std::vector<uint8_t> touched = update->added;
    touched.insert(touched.end(), update->changed.begin(), update->changed.end());
    const block_section none{};
    const coefficient_lookup scale = model_coefficients(object, none, false);
    for (size_t i = 0; i < object.values.size(); ++i) {
        model_value* value = object.values[i].get();
        const auto epc = static_cast<uint8_t>(0x80 + i);
        if (value == nullptr || listed(touched, epc) ||
            std::none_of(touched.begin(), touched.end(), [&](uint8_t c) { return value->decoded.scaled_by_epc(c); })) {
            continue;
        }
        decoded_property again = decode_property(object.eoj, stored_block(epc, value->edt), scale);
        if (!value->decoded.same_value(again)) {
            value->decoded = stored_property(again);
            update->changed.push_back(epc);
        }
    }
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

std::string eoj_text(uint32_t eoj) { return hex_code(eoj & EOJ_MASK, 6); }

std::string epc_text(uint8_t epc) { return hex_code(epc, 2); }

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
    const bool refusal = view.esv() && esv_in_refusal_range(*view.esv());
    take_section(*this, *update.node, object, view.first_section(), refusal, origin, at, &update);
    if (std::optional<block_section> get = view.get_section()) {
        take_section(*this, *update.node, object, *get, refusal, origin, at, &update);
    }
    rescale(object, &update);
    return update;
}

json model_object_json(const model_node& node, const model_object& object)
{
    json properties = json::array();
    for (size_t i = 0; i < object.values.size(); ++i) {
        const model_value* value = object.values[i].get();
        if (value == nullptr) {
            continue;
        }
        json property = json_reading(value->decoded.decoded(), value->edt);
        property["refused"] = false;
        property["at"] = utc_text(value->at);
        property["origin"] = value_origin_name(value->origin);
        properties.push_back(std::move(property));
    }
    json out;
    out["address"] = node.address_text;
    out["eoj"] = eoj_text(object.eoj);
    const char* class_name = catalogue_class_name(object.eoj);
    out["class"] = class_name != nullptr ? json(class_name) : json(nullptr);
    if (!object.name.empty()) {
        out["name"] = object.name;
    }
    // Who made it and which one it is, where the object says so.
    if (const model_value* maker = object.value(EPC_MANUFACTURER)) {
        out["maker"] = hex_text(maker->edt, hex_style::prefixed);
    }
    if (const model_value* id = object.value(EPC_IDENTIFICATION)) {
        out["identification"] = hex_text(id->edt, hex_style::prefixed);
    }
    out["available"] = object.available;
    out["maps_known"] = object.maps_known;
    if (object.last_heard.time_since_epoch().count() != 0) {
        out["last_heard"] = utc_text(object.last_heard);
    }
    out["properties"] = std::move(properties);
    return out;
}

namespace {

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

// Walked by index and bounds checked at every piece: the model may change
// between two pieces, and the text stays whole JSON whatever it does.
bool model_json_pieces::next(std::string* out)
{
    if (done_) {
        return false;
    }
    if (!started_) {
        started_ = true;
        *out += "{\"nodes\":[";
        return true;
    }
    const auto& nodes = model_.nodes();
    if (in_node_ && (node_ >= nodes.size() || object_ >= nodes[node_]->objects.size())) {
        in_node_ = false;
        ++node_;
        *out += "]}";
        return true;
    }
    if (node_ >= nodes.size()) {
        done_ = true;
        *out += "]}";
        return true;
    }
    const model_node& node = *nodes[node_];
    if (!in_node_) {
        in_node_ = true;
        object_ = 0;
        *out += node_ == 0 ? "" : ",";
        *out += "{\"address\":" + dump_json(node.address_text) +
                ",\"declared_objects\":" + std::to_string(node.declared_objects) +
                ",\"multicast_blocked\":" + (node.multicast_blocked ? "true" : "false") + ",\"objects\":[";
        return true;
    }
    *out += object_ == 0 ? "" : ",";
    *out += dump_json(model_object_json(node, *node.objects[object_]));
    ++object_;
    return true;
}

std::string model_json_text(const live_model& model)
{
    model_json_pieces pieces(model);
    std::string out;
    while (pieces.next(&out)) {
    }
    return out;
}
