// The service's requests to the LAN, the way devices need them: discovery at
// start, every hour and whenever an unknown node or object speaks; each
// object's maps, then every readable property, then each property at the
// interval of its poll class (or the device's own for it): instantaneous
// values at the poll, totals and settings seldom, identification once per
// finding. A property the device announces is read only when its
// announcements stop. A node whose answers arrive but whose announcements
// have not for a day is flagged: multicast does not reach the service.
// One request in flight per node, a time-out per request with a bounded
// number of retries (the same TID, so a late answer still counts), a Get that
// fails whole split in halves (the size that works remembered per node), a
// write confirmed by reading it back, and an object that misses three polls in
// a row marked unavailable. Time is passed in, so tests need no clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/frame_view.hpp"
#include "net/node_address.hpp"
#include "service/live_model.hpp"

// How long a node may answer while none of its announcements arrive before
// multicast is taken to be blocked between it and the service.
constexpr uint64_t MULTICAST_SILENCE_MS = 86400000;
// A seldom read property: this many polls apart, at most SELDOM_MAX_MS (never more often than the poll).
constexpr uint64_t SELDOM_POLLS = 10;
constexpr uint64_t SELDOM_MAX_MS = 3600000;
// EPCs one Get asks of a node behind a radio link: meters answer small batches best.
constexpr size_t RADIO_BATCH_MAX = 6;

struct poll_settings {
    uint64_t interval_ms = 60000;
    uint64_t timeout_ms = 2000;
    uint64_t radio_timeout_ms = 20000; // a node behind a radio link (the route-B meter) answers in seconds
    uint8_t retries = 2;          // sends after the first, before a request counts as unanswered
    uint64_t rediscover_ms = 3600000;
    uint8_t missed_limit = 3;     // polls missed in a row before an object is unavailable
    size_t queue_limit = 64;      // requests waiting per node
    uint64_t multicast_silence_ms = MULTICAST_SILENCE_MS;
};

// A device the configuration names: where it is, what to call it, how often
// and what to poll (empty: every readable property).
struct poll_target {
    std::string name;
    node_address address;
    uint32_t eoj = 0;
    uint64_t interval_ms = 0; // 0: the service's interval
    std::vector<uint8_t> properties;
    std::vector<std::pair<uint8_t, uint64_t>> intervals; // EPC -> its own interval; 0: once
};

// How often a property of an object of class_code is read with a poll of
// poll_ms: the interval (0: once per finding of the object).
uint64_t property_interval(uint16_t class_code, uint8_t epc, uint64_t poll_ms,
                           std::span<const std::pair<uint8_t, uint64_t>> overrides = {});

// What became of a write: per property whether the node accepted it and
// whether reading it back showed the value.
struct write_outcome {
    struct item {
        uint8_t epc = 0;
        std::vector<uint8_t> asked;
        bool accepted = false;
        bool confirmed = false;
        std::optional<std::vector<uint8_t>> read_back;
    };
    node_address address;
    uint32_t eoj = 0;
    std::vector<item> items;
    std::string error; // empty when the node answered both the write and the read
};
using write_done_fn = std::function<void(const write_outcome&)>;

// What the poller tells whoever logs or publishes.
struct poller_events {
    std::function<void(const model_node&)> node_found;
    std::function<void(const model_node&, const model_object&)> object_found;
    std::function<void(const model_node&, const model_object&)> availability_changed;
    std::function<void(const model_node&, const model_object&, uint8_t epc)> value_changed;
    // Every frame's new and changed values of one object at once (first values included).
    std::function<void(const model_node&, const model_object&, const std::vector<uint8_t>& epcs)> values_updated;
    // A node's multicast_blocked flag changed.
    std::function<void(const model_node&)> multicast_changed;
    // The object is about to leave the model (the budget made room): whatever is kept of it goes.
    std::function<void(const model_node&, const model_object&)> object_removed;
};

// The service's own figures.
struct poller_counters {
    uint64_t requests = 0;
    uint64_t timeouts = 0;
    uint64_t retries = 0;
    uint64_t split_gets = 0;
    uint64_t announcements = 0;
    uint64_t answers = 0;
};

// Sends frame to the node at address, or to the group when address is empty.
using poller_send_fn = std::function<bool(std::span<const uint8_t> frame, const node_address& address)>;

class poller {
public:
    poller(live_model& model, poll_settings settings, poller_send_fn send);

    void set_targets(std::vector<poll_target> targets);
    void set_settings(const poll_settings& settings) { settings_ = settings; }
    const poll_settings& settings() const { return settings_; }
    void set_events(poller_events events) { events_ = std::move(events); }

    // The first discovery and the configured devices' reads.
    void start(uint64_t now);
    // Asks the LAN again which nodes and objects it holds.
    void rescan(uint64_t now) { discover(now); }
    // A frame from another node (never the service's own looped back). True
    // when it answers one of the service's requests (late and repeated answers too).
    bool received(const frame_view& view, const node_address& from, uint64_t now,
                  std::chrono::system_clock::time_point at);
    uint64_t next_due() const;
    void run_due(uint64_t now);

    // Writes values (EPC, bytes) to an object with one SetC and reads them
    // back with one Get; done gets the outcome. False (done not called) when
    // the object is unknown or its node's queue is full.
    bool write(const node_address& address, uint32_t eoj, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& values,
               write_done_fn done, uint64_t now);
    // Reads an object's properties now. False when the object is unknown.
    bool refresh(const node_address& address, uint32_t eoj, uint64_t now);

    const poller_counters& counters() const { return counters_; }
    // Requests waiting and in flight, over every node.
    size_t pending() const;
    // Nodes and objects the poller keeps state for (each pruned with the model).
    size_t links() const { return nodes_.size(); }
    size_t plans() const { return plans_.size(); }

private:
    enum class purpose : uint8_t { instances, maps, read, write, write_check };
    struct request {
        purpose what = purpose::read;
        uint32_t eoj = 0;
        uint8_t esv = 0;
        std::vector<uint8_t> epcs;
        std::vector<std::vector<uint8_t>> values; // write
        bool from_poll = false;
        uint64_t write_id = 0;
    };
    static request make_request(purpose what, uint32_t eoj, uint8_t esv, std::vector<uint8_t> epcs)
    {
        request r;
        r.what = what;
        r.eoj = eoj;
        r.esv = esv;
        r.epcs = std::move(epcs);
        return r;
    }
    struct in_flight {
        request sent;
        uint16_t tid = 0;
        uint64_t deadline = 0;
        uint8_t tries = 0;
        std::vector<uint8_t> frame;
    };
    struct node_link {
        std::deque<request> queue;
        std::optional<in_flight> flight;
        size_t batch_limit = 0; // EPCs one Get may ask for; 0 until a Get failed whole
        uint64_t last_answer = 0;
        bool answered_last = false; // the node's previous request was answered
        uint64_t quiet_from = 0;    // since when no announcement of the node came (0: no answer yet)
    };
    struct poll_entry {
        uint8_t epc = 0;
        uint64_t interval_ms = 0; // 0: once
        uint64_t due = 0;
        uint64_t announced = 0; // last heard in an announcement; 0: never
    };
    struct object_plan {
        uint64_t next_poll = 0; // the earliest due of the entries
        uint64_t interval_ms = 0;
        std::vector<uint8_t> properties;
        std::vector<std::pair<uint8_t, uint64_t>> intervals;
        std::vector<poll_entry> entries; // what is read, and when
        uint64_t announced = 0;          // the object's last announcement; 0: none
        bool missed_this_cycle = false;
        bool scheduled = false; // maps read, polls running
    };
    struct pending_write {
        write_outcome outcome;
        write_done_fn done;
    };

    node_link& link(const node_address& address);
    uint64_t timeout_for(const node_address& address) const
    {
        return address.link != 0 ? settings_.radio_timeout_ms : settings_.timeout_ms;
    }
    object_plan& plan(const model_object& object);
    void enqueue(const node_address& address, request r, bool urgent = false);
    void adopt_target(model_object& object, const poll_target& target);
    std::vector<uint8_t> read_list(const model_object& object);
    void schedule(object_plan& p, const model_object& object, uint64_t now);
    std::vector<uint8_t> due_reads(object_plan& p, const model_object& object, uint64_t now);
    void queue_reads(const node_address& address, const model_object& object, std::vector<uint8_t> epcs, bool from_poll);
    void reread_identity(const node_address& address, const model_object& object);
    void note_announcement(const node_address& address, const frame_view& view, const model_update& update, uint64_t now);
    void check_multicast(node_link& node, const node_address& address, uint64_t now);
    uint64_t multicast_check_at(const node_link& node) const;
    void send_next(const node_address& address, node_link& node, uint64_t now);
    bool send_frame(const node_address& address, in_flight& flight);
    void answered(const node_address& address, node_link& node, const frame_view& view, const model_update& update, uint64_t now);
    void timed_out(const node_address& address, node_link& node, uint64_t now);
    void split(node_link& node, const request& r);
    void finish_write(uint64_t id, const std::string& error);
    void note_update(const node_address& address, const model_update& update, uint64_t now);
    void discover(uint64_t now);
    uint16_t next_tid();
    void object_removed(const model_node& node, const model_object& object);
    void node_removed(const model_node& node);

    live_model& model_;
    poll_settings settings_;
    poller_send_fn send_;
    poller_events events_;
    poller_counters counters_;
    std::vector<poll_target> targets_;
    std::unordered_map<node_address, node_link> nodes_; // by node(): the port left out
    std::unordered_map<const model_object*, object_plan> plans_;
    std::unordered_map<uint64_t, pending_write> writes_;
    uint64_t next_write_id_ = 1;
    uint64_t next_discovery_ = 0;
    uint64_t polls_due_ = UINT64_MAX; // the earliest scheduled poll, or earlier
    uint16_t tid_ = 0;
    bool started_ = false;
};

// True for a response (INF aside) carrying one of the service's TIDs.
bool answers_service(const frame_view& view);
