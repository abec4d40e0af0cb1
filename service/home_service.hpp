// The home-energy service: the node of tavrisk -D, extended with a live model
// of the LAN kept by polling and announcements, and a control socket. It runs
// inside the node's one loop: a sink of the node's frames, the poller's work
// as a timer, the control socket's descriptors and the signals registered there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/frame_sink.hpp"
#include "net/event_loop.hpp"
#include "service/control_socket.hpp"
#include "service/live_model.hpp"
#include "service/poller.hpp"

struct service_options {
    poll_settings polling;
    model_budget budget;
    std::string control_path; // empty: no control socket
    bool log_changes = false; // a line per changed value
    bool json_log = false;    // log lines as JSON
    std::vector<poll_target> targets;
    // The interfaces (network order) the group is joined on and multicast
    // requests go out of; the first is the node socket's own. Empty or one: the socket's choice.
    std::vector<uint32_t> interfaces;
};

// Where the service's log lines go (standard error unless a test says otherwise).
void set_service_log_stream(FILE* stream);

// Whatever hands the model on (a broker, a metrics endpoint): told of what
// changes; its own sockets and timers it registers in the service's loop.
class service_listener {
public:
    virtual ~service_listener() = default;
    virtual void object_found(const model_node&, const model_object&) {}
    virtual void availability_changed(const model_node&, const model_object&) {}
    // New or changed values of one object, from one frame.
    virtual void values_updated(const model_node&, const model_object&, const std::vector<uint8_t>& /*epcs*/) {}
    // The object is about to leave the model: nothing may be kept of it, nor its address.
    virtual void object_removed(const model_node&, const model_object&) {}
    // The configuration was read again and applied: names may have changed.
    virtual void reloaded() {}
    // A node's multicast_blocked changed.
    virtual void multicast_changed(const model_node&) {}
    // The service is about to end (SIGTERM): last words go out in the loop's next turns.
    virtual void stopping() {}
    // False while last words are still on their way.
    virtual bool stopped() const { return true; }
};

// Sends a frame to address (network order; 0: the group) at port (0: the node's remote port).
using service_send_fn = std::function<bool(std::span<const uint8_t> frame, const node_address& to)>;

// How long the listeners' last words may hold the loop after SIGTERM.
constexpr uint64_t SERVICE_STOP_GRACE_MS = 200;

class home_service final : public frame_sink {
public:
    // Registers with loop and, as a sink that claims the answers to its requests, with sinks.
    home_service(service_options options, event_loop& loop, frame_sinks& sinks);
    ~home_service() override;
    home_service(const home_service&) = delete;
    home_service& operator=(const home_service&) = delete;

    // The control socket opens and the first discovery goes out.
    void node_started(ether_ctx_t* udp, uint16_t remote_port) override;
    sink_verdict received(node_frame& frame) override;

    // SIGTERM and SIGINT stop the service, SIGHUP reads the configuration again.
    void handle_signals();
    // The listeners' last words, then the loop ends.
    void stop();
    // Where the service's frames go in place of the node's UDP socket (tests).
    void send_through(service_send_fn send) { send_ = std::move(send); }

    // Called on SIGHUP with the service, to read the configuration again.
    void set_reload(std::function<void(home_service&)> reload) { reload_ = std::move(reload); }
    // New settings and devices after a reload; the control socket stays where it is.
    void apply(const service_options& options);

    // A frame from a node of another link (the route-B meter) into the model:
    // true when it answered one of the service's requests.
    bool received_from_link(const frame_view& view, const node_address& from);
    // Where frames to the nodes of links other than the LAN go.
    void set_link_sender(service_send_fn send) { link_send_ = std::move(send); }
    // Devices another link brings (the meter), polled with the configured ones, also after a reload.
    void set_link_targets(std::vector<poll_target> targets);
    // Answers the control socket's history and energy lines (set before the node starts).
    void answer_history(std::function<std::string(std::string_view, std::string_view)> answer)
    {
        history_answer_ = std::move(answer);
    }

    // A member of the state line beside the model's ("history": its figures), asked each time.
    void add_state(std::string key, std::function<nlohmann::ordered_json()> part)
    {
        state_parts_.emplace_back(std::move(key), std::move(part));
    }

    // Listeners are not owned; each must outlive the service's loop.
    void add_listener(service_listener* listener) { listeners_.push_back(listener); }
    void remove_listener(service_listener* listener) { std::erase(listeners_, listener); }

    live_model& model() { return model_; }
    poller& requests() { return poller_; }
    event_loop& loop() { return loop_; }
    // Writes a log line: event name, then fields (key, value) in order.
    void log(const char* event, const std::vector<std::pair<std::string, std::string>>& fields) const;

    // Where the nodes' announcements are heard: the group ("224.0.23.0") and the port.
    std::string announcement_group() const;
    uint16_t announcement_port() const;
    // When a node's multicast looks blocked ("its answers arrive but none of its announcements
    // to 224.0.23.0 port 3610 did for 86400 s"), and what to check then: for its log line and the bridge.
    std::string multicast_symptom() const;
    std::string multicast_checks() const;

private:
    static std::array<int32_t, 32> filled_with_none()
    {
        std::array<int32_t, 32> tids;
        tids.fill(-1);
        return tids;
    }
    void wire_events();
    // Sends frame from the node's socket to the node at address (port 0: the
    // node's remote port), or to the group when address is empty. Empty when
    // sent, else why not.
    std::string send(std::span<const uint8_t> frame, const node_address& address);
    void check_stopped();
    std::vector<poll_target> all_targets() const;
    // Joins the group on every interface after the first, again after the node's socket reopened.
    void keep_memberships();
    // Memory that evictions freed goes back to the system soon after, at most once a second.
    void note_evictions();

    service_options options_;
    event_loop& loop_;
    frame_sinks& sinks_;
    service_send_fn send_;
    service_send_fn link_send_;
    std::vector<poll_target> link_targets_;
    live_model model_;
    poller poller_;
    control_server control_;
    std::function<void(home_service&)> reload_;
    std::function<std::string(std::string_view, std::string_view)> history_answer_;
    std::vector<service_listener*> listeners_;
    std::vector<std::pair<std::string, std::function<nlohmann::ordered_json()>>> state_parts_;
    loop_id poll_timer_ = 0;
    loop_id poll_rearm_ = 0;
    loop_id stop_timer_ = 0;
    loop_id trim_timer_ = 0;
    uint64_t evicted_seen_ = 0;
    uint64_t stop_deadline_ = 0;
    std::vector<loop_id> signals_;
    // TIDs of the latest frames sent for control clients (a one-shot uses a few).
    std::array<int32_t, 32> relayed_tids_ = filled_with_none();
    size_t relayed_next_ = 0;
    ether_ctx_t* udp_ = nullptr;
    int joined_sock_ = -1; // the socket the group was last joined on
    uint16_t remote_port_ = 0;
};
