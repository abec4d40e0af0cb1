// The service's model of the LAN: every node heard, the objects each holds,
// what their property maps say, and each property's last value with when and
// how it arrived. Fed from received frames only; bounded in every direction,
// so a flood of forged senders cannot grow it without end.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/frame_view.hpp"
#include "engine/property_map.hpp"
#include "net/node_address.hpp"
#include "service/model_budget.hpp"
#include "text/property_decoder.hpp"

// Why something was not stored.
enum class model_refusal : uint8_t { nodes, objects, value_bytes, total_bytes };
constexpr size_t MODEL_REFUSALS = 4;
const char* model_refusal_name(model_refusal reason);

struct model_budget_counters {
    std::array<uint64_t, MODEL_REFUSALS> refused{}; // by model_refusal
    uint64_t evicted = 0;                           // objects taken out to make room
};

// How a value reached the model.
enum class value_origin : uint8_t { poll, announcement, write };
const char* value_origin_name(value_origin origin);

struct model_value {
    std::vector<uint8_t> edt;
    stored_property decoded;                  // the value the bytes hold, decoded once when they change
    std::chrono::system_clock::time_point at; // last heard
    value_origin origin;                      // how the value it holds arrived
};

struct model_object {
    uint32_t eoj = 0;
    std::string name; // from the configuration, else empty
    // The property maps as bitmaps; known once read.
    std::array<uint8_t, PROPERTY_MAP_BITMAP_BYTES> get_map{};
    std::array<uint8_t, PROPERTY_MAP_BITMAP_BYTES> set_map{};
    std::array<uint8_t, PROPERTY_MAP_BITMAP_BYTES> anno_map{};
    bool maps_known = false;
    bool available = true;
    uint8_t missed_polls = 0;
    // Properties the object refused to read: left out of its polls until it is found again.
    std::array<uint8_t, PROPERTY_MAP_BITMAP_BYTES> refused{};
    std::array<std::unique_ptr<model_value>, 128> values; // by EPC - 0x80
    std::chrono::system_clock::time_point last_heard{};
    size_t value_bytes = 0; // received bytes of its values
    size_t held_bytes = 0;  // all it holds, as the budget counts it

    const model_value* value(uint8_t epc) const;
    bool readable(uint8_t epc) const;
};

struct model_node {
    node_address address;     // node(): the port left out
    std::string address_text; // address.text(), as outputs write it
    std::vector<std::unique_ptr<model_object>> objects;
    std::chrono::system_clock::time_point last_heard{};
    uint8_t declared_objects = 0; // the instance list's count byte
    bool multicast_blocked = false; // its answers arrive, its announcements have not for a long time
    bool configured = false;      // a configured device's node: never evicted for another

    model_object* find(uint32_t eoj) const;
};

// What one frame changed.
struct model_update {
    model_node* node = nullptr;
    model_object* object = nullptr; // the frame's SEOJ
    bool new_node = false;
    bool new_object = false;
    bool came_back = false;              // the object was unavailable and answered
    std::vector<uint8_t> added;          // EPCs heard for the first time
    std::vector<uint8_t> changed;        // EPCs whose value differs from the one before (also when a
                                         // changed coefficient scales it anew)
    std::vector<uint32_t> listed_unknown; // objects an instance list named that the model lacked
};

// Told just before an object, then a node, leaves the model (the record is still whole).
struct model_removals {
    std::function<void(const model_node&, const model_object&)> object;
    std::function<void(const model_node&)> node;
};

class live_model {
public:
    // A smaller budget evicts at once what no longer fits.
    void set_budget(const model_budget& budget);
    const model_budget& budget() const { return budget_; }
    // The nodes of configured devices, which the budget keeps over any other.
    void set_configured(const std::vector<node_address>& addresses);
    void set_removals(model_removals removals) { removals_ = std::move(removals); }
    const model_budget_counters& counters() const { return counters_; }
    // What the model holds now, as the budget counts it.
    size_t held_bytes() const { return held_bytes_; }

    // The node at address, whatever port it spoke from.
    model_node* find(const node_address& address) const;
    // The node at address, added when new: the least recently heard node that
    // is no configured device's makes room; null when none can.
    model_node* node(const node_address& address, bool* added);
    // The object of node, added when new (null when the node or the model is full).
    model_object* object(model_node& node, uint32_t eoj, bool* added) { return object(node, eoj, added, nullptr); }

    // Takes the values of a response or notification from address: every
    // whole property of its first section (and of a SetGet's get section), the
    // property maps, and the objects of an instance list (0xD5, 0xD6).
    model_update take(const frame_view& view, const node_address& address, value_origin origin,
                      std::chrono::system_clock::time_point at);

    const std::vector<std::unique_ptr<model_node>>& nodes() const { return nodes_; }
    size_t object_count() const;

private:
    bool configured(const node_address& address) const;
    // The same, never evicting keep to make room.
    model_object* object(model_node& node, uint32_t eoj, bool* added, const model_object* keep);
    void refuse(model_refusal reason) { ++counters_.refused[static_cast<size_t>(reason)]; }
    // Counts a change of what object holds.
    void held(model_object& object, size_t before);
    // Evicts least recently heard objects of unconfigured nodes (never keep, nor
    // its node's last object when that is keep_node) until extra bytes fit; false when they cannot.
    bool make_room(size_t extra, const model_node* keep_node, const model_object* keep);
    void remove_object(size_t node_index, size_t object_index);
    void remove_node(size_t node_index);
    void take_section(model_node& node, model_object& object, const block_section& section, bool refusal,
                      value_origin origin, std::chrono::system_clock::time_point at, model_update* update);
    void take_structure(model_node& node, model_object& object, const property_block& block, model_update* update);
    void rescale(model_object& object, model_update* update);

    std::vector<std::unique_ptr<model_node>> nodes_;
    std::vector<node_address> configured_;
    model_budget budget_;
    model_budget_counters counters_;
    model_removals removals_;
    size_t held_bytes_ = 0;
};

// What one value costs the budget.
size_t model_value_bytes(const model_value& value);

// "0x027D01" and "0xE4": how logs, topics and labels write an EOJ and an EPC.
std::string eoj_text(uint32_t eoj);
std::string epc_text(uint8_t epc);

// One object and its stored values as the JSON output writes them: each property
// {epc, name, title, pdc, edt, value, unit, ..., at, origin}.
nlohmann::ordered_json model_object_json(const model_node& node, const model_object& object);
// The budget, what it holds and what it refused or evicted: {budget, held_bytes, refused, evicted}.
nlohmann::ordered_json model_budget_json(const live_model& model);
// The whole model as one line of JSON: nodes, their objects, availability and values.
std::string model_json_text(const live_model& model);

// The same text one piece at a time (an object, or a node's opening or close),
// for a reader that takes it as its socket does: no copy of a large model is
// ever held whole. The model must outlive it.
class model_json_pieces {
public:
    // tail: more members of the outer object (",\"key\":value..."), after the model's.
    explicit model_json_pieces(const live_model& model, std::string tail = {}) : model_(model), tail_(std::move(tail))
    {
    }
    // Appends the next piece to out; false once the text is complete.
    bool next(std::string* out);

private:
    const live_model& model_;
    std::string tail_;
    size_t node_ = 0;
    size_t object_ = 0;
    bool started_ = false;
    bool in_node_ = false;
    bool done_ = false;
};
