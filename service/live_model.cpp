/*
 * Maintains the nodes, objects and property values learned from received frames, within limits on
 * counts and bytes, and renders them as JSON. take() is the way in: it finds or creates the
 * sender's node and object, stores the properties of each section, then decodes again the values
 * whose scale moved. Whatever grows or shrinks is booked in held_bytes_, and make_room() evicts
 * the objects heard longest ago when growth would pass the bound. Nodes of configured devices are
 * exempt from eviction. Nodes and objects sit behind owning pointers, so their addresses survive
 * insertions but not evictions.
 */
#include "service/live_model.hpp"

#include <algorithm>
#include <limits>

#include "describe/catalogue.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "engine/instance_list.hpp"
#include "engine/object_model.hpp"
#include "text/json_result.hpp"

namespace {

using json = nlohmann::ordered_json;

// The bitmap is cleared before it is filled, so a property missing from a newer map does not
// linger from the older one. The buffer has room for each possible one-byte code.
void store_map(std::array<uint8_t, PROPERTY_MAP_BITMAP_BYTES>& bitmap, const property_block& block)
{
    uint8_t epcs[256];
    size_t count = decode_property_map(block.edt, block.pdc, epcs);
    bitmap.fill(0);
    for (size_t i = 0; i < count; ++i) {
        property_map_set(bitmap, epcs[i]);
    }
}

// The factors of coefficient properties for the values of object: from the frame's
// readings where it holds them, else from the values the model keeps.
coefficient_lookup model_coefficients(const model_object& object, const block_section& readings, bool refusal)
{
    // The lookup keeps references to object and readings, so it must not outlive either. It reads
    // the object's values when called, not when made, and so sees a coefficient stored in between.
    return [&object, &readings, refusal](std::span<const uint8_t> epcs) {
        const uint16_t class_code = catalogue_class_of(object.eoj);
        // The factors multiply: coefficients of 10 and 0.1 give 1, and an empty list gives 1 as
        // well. A coefficient found neither in the frame nor in the model counts as 0, which makes
        // the whole product 0.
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

// The block views the bytes of edt without copying them, so it is valid only while that vector
// stays unchanged.
property_block stored_block(uint8_t epc, const std::vector<uint8_t>& edt)
{
    return {epc, static_cast<uint8_t>(edt.size()), 0, std::span<const uint8_t>(edt)};
}

bool listed(const std::vector<uint8_t>& epcs, uint8_t epc) { return std::find(epcs.begin(), epcs.end(), epc) != epcs.end(); }

// node() adds this amount and remove_node() subtracts it, so address_text must not change its
// capacity in between or the total drifts.
size_t node_bytes(const model_node& node) { return sizeof(model_node) + node.address_text.capacity(); }

// This is only an object's first charge. Later growth goes into its held_bytes field, and that
// field is what remove_object() gives back.
size_t object_bytes(const model_object& object) { return sizeof(model_object) + object.name.capacity(); }

} // namespace

// ---- the budget -------------------------------------------------------------------

const char* model_refusal_name(model_refusal reason)
{
    // These names are also the keys of the "refused" counts in model_budget_json().
    switch (reason) {
    case model_refusal::nodes:
        return "nodes";
    case model_refusal::objects:
        return "objects";
    case model_refusal::value_bytes:
        return "value_bytes";
    case model_refusal::total_bytes:
        return "total_bytes";
    }
    return "nodes";
}

size_t model_value_bytes(const model_value& value)
{
    // Capacity is counted rather than size, because that is what stays allocated: a value that
    // shrinks from 20 bytes to 4 still occupies 20.
    return sizeof(model_value) + value.edt.capacity() + value.decoded.packed_size();
}

bool live_model::configured(const node_address& address) const
{
    return std::any_of(configured_.begin(), configured_.end(),
                       [&](const node_address& kept) { return kept.same_node(address); });
}

// Each node carries a copy of the answer in its configured flag, which the eviction code reads. A
// node no longer listed loses its exemption here.
void live_model::set_configured(const std::vector<node_address>& addresses)
{
    configured_ = addresses;
    for (const auto& node : nodes_) {
        node->configured = configured(node->address);
    }
}

// Replaces the object's old share of the total by its new one: with 1000 bytes held, an object
// going from 100 to 130 makes 1030. The caller must have updated object.held_bytes already and
// pass the figure from before.
void live_model::held(model_object& object, size_t before)
{
    held_bytes_ = held_bytes_ - before + object.held_bytes;
}

void live_model::remove_object(size_t node_index, size_t object_index)
{
    model_node& node = *nodes_[node_index];
    model_object& object = *node.objects[object_index];
    // The callback runs while the object is still whole and in its node, so the receiver can read
    // it and let go of its address.
    if (removals_.object) {
        removals_.object(node, object);
    }
    held_bytes_ -= object.held_bytes;
    node.objects.erase(node.objects.begin() + static_cast<std::ptrdiff_t>(object_index));
    // Objects are counted here, not nodes: removing a node with three objects adds three.
    ++counters_.evicted;
}

void live_model::remove_node(size_t node_index)
{
    model_node& node = *nodes_[node_index];
    // Objects go from the back, so nothing has to shift, and each is reported before the node
    // itself is.
    while (!node.objects.empty()) {
        remove_object(node_index, node.objects.size() - 1);
    }
    if (removals_.node) {
        removals_.node(node);
    }
    held_bytes_ -= node_bytes(node);
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(node_index));
}

// Makes space for extra more bytes and tells whether they fit. The object keep is never evicted,
// and keep_node stays even when it loses its last object, since callers go on using both. With a
// bound of 1600, 1590 held and 20 asked for, 1610 is too much; the goal is 1500, so eviction goes
// on until at most 1480 are held or no candidate remains.
bool live_model::make_room(size_t extra, const model_node* keep_node, const model_object* keep)
{
    if (held_bytes_ + extra <= budget_.total_bytes) {
        return true;
    }
    // Down to a sixteenth below the bound: a flood pays for one sort every many frames, not every frame.
    const size_t goal = budget_.total_bytes - budget_.total_bytes / 16;
    struct candidate {
        std::chrono::system_clock::time_point heard;
        const model_node* node;
        const model_object* object;
    };
    // Candidates are held by pointer because each removal shifts the indexes; the positions are
    // looked up afresh below.
    std::vector<candidate> candidates;
    for (const auto& node : nodes_) {
        if (node->configured) {
            continue;
        }
        for (const auto& object : node->objects) {
            if (object.get() != keep) {
                candidates.push_back({object->last_heard, node.get(), object.get()});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const candidate& a, const candidate& b) { return a.heard < b.heard; });
    for (const candidate& c : candidates) {
        if (held_bytes_ + extra <= goal) {
            break;
        }
        auto node_at = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.get() == c.node; });
        auto& objects = (*node_at)->objects;
        auto object_at = std::find_if(objects.begin(), objects.end(), [&](const auto& o) { return o.get() == c.object; });
        const auto node_index = static_cast<size_t>(node_at - nodes_.begin());
        remove_object(node_index, static_cast<size_t>(object_at - objects.begin()));
        // A node goes only together with its last object, so no later candidate can point into a
        // node already removed.
        if (objects.empty() && c.node != keep_node) {
            remove_node(node_index);
        }
    }
    // The test is against the bound, not the lower goal: running out of candidates between the two
    // is still a success.
    return held_bytes_ + extra <= budget_.total_bytes;
}

void live_model::set_budget(const model_budget& budget)
{
    budget_ = budget;
    // Settings can lower the counts but not raise them above the built-in maxima.
    budget_.nodes = std::min(budget_.nodes, MODEL_NODES_MAX);
    budget_.objects_per_node = std::min(budget_.objects_per_node, MODEL_OBJECTS_MAX);
    // Gives the index of the eligible item heard longest ago, or the largest size_t when none is
    // eligible.
    auto oldest = [](const auto& items, auto eligible) {
        size_t found = std::numeric_limits<size_t>::max();
        for (size_t i = 0; i < items.size(); ++i) {
            if (eligible(*items[i]) && (found == std::numeric_limits<size_t>::max() ||
                                        items[i]->last_heard < items[found]->last_heard)) {
                found = i;
            }
        }
        return found;
    };
    for (size_t i = 0; i < nodes_.size(); ++i) {
        model_node& node = *nodes_[i];
        // A configured node keeps its surplus objects even when the new limit is smaller.
        while (!node.configured && node.objects.size() > budget_.objects_per_node) {
            remove_object(i, oldest(node.objects, [](const model_object&) { return true; }));
        }
    }
    while (nodes_.size() > budget_.nodes) {
        size_t index = oldest(nodes_, [](const model_node& n) { return !n.configured; });
        // Only configured nodes are left, so the count stays above the limit rather than losing
        // one of them.
        if (index == std::numeric_limits<size_t>::max()) {
            break;
        }
        remove_node(index);
    }
    (void)make_room(0, nullptr, nullptr);
}

// ---- taking frames ----------------------------------------------------------------

// Remembers the maps of object, and the objects a node profile lists.
void live_model::take_structure(model_node& node, model_object& object, const property_block& block,
                                model_update* update)
{
    // The maps are unpacked into bitmaps for quick tests. Only the map of readable properties sets
    // maps_known, as readable() depends on it.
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
    // A count of any other length is ignored. One that exceeds the field's single byte is capped,
    // so 300 is kept as 255.
    if (block.epc == EPC_INSTANCE_COUNT && block.edt.size() == 3) {
        uint32_t declared = load_be24(block.edt.data());
        node.declared_objects = static_cast<uint8_t>(std::min<uint32_t>(declared, 255));
    }
    if (block.epc == EPC_INSTANCE_LIST || block.epc == EPC_INSTANCE_LIST_S) {
        uint32_t eojs[INSTANCE_LIST_MAX];
        size_t listed_count = decode_instance_list(block.edt, eojs);
        for (size_t i = 0; i < listed_count; ++i) {
            bool added = false;
            // Making room for a listed object may evict others, so the object that sent the list
            // is passed as the one to keep. Only objects new to the model are reported, and a code
            // listed twice is reported once.
            if (this->object(node, eojs[i], &added, &object) != nullptr && added) {
                update->listed_unknown.push_back(eojs[i]);
            }
        }
    }
}

void live_model::take_section(model_node& node, model_object& object, const block_section& section, bool refusal,
                              value_origin origin, std::chrono::system_clock::time_point at, model_update* update)
{
    // One lookup serves the whole section, so a value can be scaled by a coefficient that comes
    // after it in the same frame.
    const coefficient_lookup scale = model_coefficients(object, section, refusal);
    for (const property_block& block : section) {
        // A refusal (PDC 0) or a value cut short says nothing about the value.
        if (block.pdc == 0 || block.truncated() || block.epc < 0x80) {
            continue;
        }
        // This comes before the comparison and the budget checks, so a map or list takes effect
        // even when its bytes are unchanged or find no room as a value.
        take_structure(node, object, block, update);
        // Values are indexed from code 0x80: 0x80 is slot 0 and 0xE0 is slot 96. The check above
        // keeps lower codes from reaching this subtraction.
        std::unique_ptr<model_value>& slot = object.values[block.epc - 0x80u];
        if (slot != nullptr && std::equal(slot->edt.begin(), slot->edt.end(), block.edt.begin(), block.edt.end())) {
            slot->at = at; // the same value heard again: nothing to decode
            continue;
        }
        // A replacement is charged only for the difference: with 100 value bytes kept, 4 of them
        // in this slot, a new value of 10 bytes makes 106. On refusal the old value stays as it
        // was.
        const size_t kept_edt = slot != nullptr ? slot->edt.size() : 0;
        if (object.value_bytes - kept_edt + block.edt.size() > budget_.value_bytes_per_object) {
            refuse(model_refusal::value_bytes);
            continue;
        }
        // Decoded before room is sought, because the size of the decoded form is part of the cost.
        stored_property decoded(decode_property(object.eoj, block, scale));
        const size_t before = slot != nullptr ? model_value_bytes(*slot) : 0;
        // Estimates the size after the assignment below. The vector keeps its old capacity when
        // the new bytes fit, hence the larger of the two figures.
        const size_t after = sizeof(model_value) + std::max(block.edt.size(), slot != nullptr ? slot->edt.capacity() : 0) +
                             decoded.packed_size();
        // Only growth needs room. Passing node and object keeps the eviction from destroying the
        // slot being written.
        if (after > before && !make_room(after - before, &node, &object)) {
            refuse(model_refusal::total_bytes);
            continue;
        }
        // The time says when the value was last heard; the origin how the
        // value it holds first arrived (a poll that confirms an announced
        // value leaves it announced).
        if (slot == nullptr) {
            slot = std::make_unique<model_value>();
            update->added.push_back(block.epc);
        } else {
            update->changed.push_back(block.epc);
        }
        // The old figures are taken before the slot changes, and the object's own total is updated
        // before held() carries the difference into the model's.
        const size_t held_before = object.held_bytes;
        slot->edt.assign(block.edt.begin(), block.edt.end());
        slot->decoded = std::move(decoded);
        slot->origin = origin;
        slot->at = at;
        object.value_bytes = object.value_bytes - kept_edt + block.edt.size();
        object.held_bytes = object.held_bytes - before + model_value_bytes(*slot);
        held(object, held_before);
    }
}

// Values that a coefficient which came or changed in this frame scales are decoded again
// from their kept bytes; those whose value moves count as changed.
void live_model::rescale(model_object& object, model_update* update)
{
    // A copy, because the loop below appends to update->changed. Only codes that arrived in this
    // frame trigger a new decoding, not those that the loop itself adds.
    std::vector<uint8_t> touched = update->added;
    touched.insert(touched.end(), update->changed.begin(), update->changed.end());
    if (touched.empty()) {
        return;
    }
    // With an empty section each factor comes from the kept values, which take_section() has
    // already brought up to date.
    const block_section none{};
    const coefficient_lookup scale = model_coefficients(object, none, false);
    for (size_t i = 0; i < object.values.size(); ++i) {
        model_value* value = object.values[i].get();
        const auto epc = static_cast<uint8_t>(0x80 + i);
        // Values from this frame are skipped, as they have just been decoded; so are those that no
        // touched code scales.
        if (value == nullptr || listed(touched, epc) ||
            std::none_of(touched.begin(), touched.end(), [&](uint8_t c) { return value->decoded.scaled_by_epc(c); })) {
            continue;
        }
        decoded_property again = decode_property(object.eoj, stored_block(epc, value->edt), scale);
        // If a factor goes from 1 to 0.1, a kept 500 becomes 50 and is reported as changed
        // although its own bytes did not come again. An equal result is discarded, so listeners
        // hear of no change.
        if (!value->decoded.same_value(again)) {
            const size_t held_before = object.held_bytes;
            const size_t before = model_value_bytes(*value);
            value->decoded = stored_property(again);
            object.held_bytes = object.held_bytes - before + model_value_bytes(*value);
            held(object, held_before);
            update->changed.push_back(epc);
        }
    }
}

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

// Null means either that no value is kept or that the code lies below 0x80, where there is no
// slot.
const model_value* model_object::value(uint8_t epc) const { return epc < 0x80 ? nullptr : values[epc - 0x80u].get(); }

// A property must be in the object's map of readable ones and must not be marked as refused.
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

// Finds or creates the node of address. A known node is returned before any limit is looked at, so
// a full model still takes frames from it. Null comes back only when the model is full and no node
// may give way; the refusal is then counted.
model_node* live_model::node(const node_address& address, bool* added)
{
    *added = false;
    if (model_node* known = find(address)) {
        return known;
    }
    const bool kept = configured(address);
    if (nodes_.size() >= budget_.nodes) {
        // The node heard longest ago that is no configured device's gives way.
        auto oldest = nodes_.end();
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (!(*it)->configured && (oldest == nodes_.end() || (*it)->last_heard < (*oldest)->last_heard)) {
                oldest = it;
            }
        }
        if (oldest == nodes_.end()) {
            refuse(model_refusal::nodes);
            return nullptr;
        }
        remove_node(static_cast<size_t>(oldest - nodes_.begin()));
    }
    auto fresh = std::make_unique<model_node>();
    fresh->address = address.node();
    fresh->address_text = address.text();
    fresh->configured = kept;
    held_bytes_ += node_bytes(*fresh);
    nodes_.push_back(std::move(fresh));
    *added = true;
    return nodes_.back().get();
}

// Finds or creates an object. Unlike node(), it swaps nothing out when the count per node is
// reached: the newcomer is refused. Only the byte budget can lead to evictions here, and these
// spare node itself and the object keep.
model_object* live_model::object(model_node& node, uint32_t eoj, bool* added, const model_object* keep)
{
    *added = false;
    if (model_object* known = node.find(eoj)) {
        return known;
    }
    if ((eoj & 0xFF) == 0) {
        return nullptr; // instance 0 names a class, never an object
    }
    if (node.objects.size() >= budget_.objects_per_node) {
        refuse(model_refusal::objects);
        return nullptr;
    }
    if (!make_room(sizeof(model_object), &node, keep)) {
        refuse(model_refusal::total_bytes);
        return nullptr;
    }
    auto fresh = std::make_unique<model_object>();
    // Only the low three bytes identify an object.
    fresh->eoj = eoj & 0xFFFFFF;
    // The charge is stored in the object as well as in the total, so that later changes and the
    // removal start from the same figure.
    fresh->held_bytes = object_bytes(*fresh);
    held_bytes_ += fresh->held_bytes;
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

// An update without a node means the frame had no usable header or source object, or the node was
// refused. One with a node but no object means the object was refused, though the node still
// counts as heard. The pointers in the result are valid only until the object or node is evicted.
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
    // Any accepted frame from the object proves it alive, whether it is an answer, an announcement
    // or a refusal. came_back is set only on the step from unavailable to available.
    object.missed_polls = 0;
    if (!object.available) {
        object.available = true;
        update.came_back = true;
    }
    const bool refusal = view.esv() && esv_in_refusal_range(*view.esv());
    take_section(*update.node, object, view.first_section(), refusal, origin, at, &update);
    // Some frames carry a second section with the values read; it is stored after the first in the
    // same way.
    if (std::optional<block_section> get = view.get_section()) {
        take_section(*update.node, object, *get, refusal, origin, at, &update);
    }
    // Comes last, once both sections are stored, so that it sees each coefficient the frame
    // brought.
    rescale(object, &update);
    return update;
}

json model_object_json(const model_node& node, const model_object& object)
{
    json properties = json::array();
    // The slots are walked in order, so the properties come out by ascending code.
    for (size_t i = 0; i < object.values.size(); ++i) {
        const model_value* value = object.values[i].get();
        if (value == nullptr) {
            continue;
        }
        json property = json_reading(value->decoded.decoded(), value->edt);
        // Always false here, because take_section() skips refused blocks and none of them becomes
        // a kept value.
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
    // A time of zero belongs to an object known only from a node's list and not yet heard itself,
    // so the member is left out.
    if (object.last_heard.time_since_epoch().count() != 0) {
        out["last_heard"] = utc_text(object.last_heard);
    }
    out["properties"] = std::move(properties);
    return out;
}

json model_budget_json(const live_model& model)
{
    const model_budget& budget = model.budget();
    const model_budget_counters& counters = model.counters();
    json refused = json::object();
    // Goes through the reasons by number, so the enumerators must run from 0 without gaps up to
    // MODEL_REFUSALS.
    for (size_t i = 0; i < MODEL_REFUSALS; ++i) {
        refused[model_refusal_name(static_cast<model_refusal>(i))] = counters.refused[i];
    }
    json out;
    out["budget"] = {{"nodes", budget.nodes},
                     {"objects_per_node", budget.objects_per_node},
                     {"value_bytes_per_object", budget.value_bytes_per_object},
                     {"total_bytes", budget.total_bytes}};
    out["held_bytes"] = model.held_bytes();
    out["refused"] = std::move(refused);
    out["evicted"] = counters.evicted;
    return out;
}

namespace {

// Writes compact text. Bytes that are not valid UTF-8 are replaced; by default the library would
// throw on them.
std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

// Walked by index and bounds checked at every piece: the model may change
// between two pieces, and the text stays whole JSON whatever it does.
bool model_json_pieces::next(std::string* out)
{
    // Each call appends one piece. One node with two objects takes six: the opening, the node's
    // head, two objects, the node's end and the closing part. The seventh call returns false and
    // appends nothing.
    if (done_) {
        return false;
    }
    if (!started_) {
        started_ = true;
        *out += "{\"nodes\":[";
        return true;
    }
    const auto& nodes = model_.nodes();
    // An opened node is closed even when it has vanished from the model or lost objects since the
    // last call, so the brackets stay balanced.
    if (in_node_ && (node_ >= nodes.size() || object_ >= nodes[node_]->objects.size())) {
        in_node_ = false;
        ++node_;
        *out += "]}";
        return true;
    }
    if (node_ >= nodes.size()) {
        // tail_ is inserted as it stands before the last brace, so it must be empty or begin with
        // a comma and hold whole members.
        done_ = true;
        *out += "],\"model\":" + dump_json(model_budget_json(model_)) + tail_ + "}";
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
    // next() appends to out, so the loop needs no body.
    while (pieces.next(&out)) {
    }
    return out;
}
