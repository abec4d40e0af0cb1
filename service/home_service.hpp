// The home-energy service: the node of tavrisk -D, extended with a live model
// of the LAN kept by polling and announcements, and a control socket. It runs
// inside the node's one loop as its extension.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/control_socket.hpp"
#include "service/live_model.hpp"
#include "service/node_extension.hpp"
#include "service/poller.hpp"

struct service_options {
    poll_settings polling;
    std::string control_path; // empty: no control socket
    bool log_changes = false; // a line per changed value
    bool json_log = false;    // log lines as JSON
    std::vector<poll_target> targets;
};

// Where the service's log lines go (standard error unless a test says otherwise).
void set_service_log_stream(FILE* stream);

// Whatever hands the model on (a broker, a metrics endpoint): told of what
// changes, and given a share of the loop for its own sockets and timers.
class service_listener {
public:
    virtual ~service_listener() = default;
    virtual void object_found(const model_node&, const model_object&) {}
    virtual void availability_changed(const model_node&, const model_object&) {}
    // New or changed values of one object, from one frame.
    virtual void values_updated(const model_node&, const model_object&, const std::vector<uint8_t>& /*epcs*/) {}
    virtual void watch(fd_set* /*readable*/, fd_set* /*writable*/, int* /*max_fd*/) {}
    virtual void serve(const fd_set& /*readable*/, const fd_set& /*writable*/) {}
    virtual uint64_t next_due() const { return UINT64_MAX; }
    virtual void run_due(uint64_t /*now*/) {}
    // The service is about to end (SIGTERM): last words, within the loop's time.
    virtual void stopping() {}
};

class home_service : public daemon_extension {
public:
    explicit home_service(service_options options);
    ~home_service() override;

    void started(ether_ctx_t* udp, uint16_t remote_port) override;
    void watch(fd_set* readable, fd_set* writable, int* max_fd) override;
    void serve(const fd_set& readable, const fd_set& writable) override;
    uint64_t next_due() const override;
    void run_due(uint64_t now) override;
    bool received(const frame_view& view, const ether_ctx_t* ctx, bool own) override;
    bool running() override;

    // Called on SIGHUP with the service, to read the configuration again.
    void set_reload(std::function<void(home_service&)> reload) { reload_ = std::move(reload); }
    // New settings and devices after a reload; the control socket stays where it is.
    void apply(const service_options& options);

    // Listeners are not owned; each must outlive the service's loop.
    void add_listener(service_listener* listener) { listeners_.push_back(listener); }

    live_model& model() { return model_; }
    poller& requests() { return poller_; }
    // Writes a log line: event name, then fields (key, value) in order.
    void log(const char* event, const std::vector<std::pair<std::string, std::string>>& fields) const;

private:
    static std::array<int32_t, 32> filled_with_none()
    {
        std::array<int32_t, 32> tids;
        tids.fill(-1);
        return tids;
    }
    void wire_events();
    // Sends frame from the node's socket to the node at to, or to the group
    // when to is empty. The length sent, or -1.
    int32_t send_to_node(std::span<const uint8_t> frame, const node_address& to);

    service_options options_;
    live_model model_;
    poller poller_;
    control_server control_;
    std::function<void(home_service&)> reload_;
    std::vector<service_listener*> listeners_;
    bool stopping_told_ = false;
    // TIDs of the latest frames sent for control clients (a one-shot uses a few).
    std::array<int32_t, 32> relayed_tids_ = filled_with_none();
    size_t relayed_next_ = 0;
    ether_ctx_t* udp_ = nullptr;
    uint16_t remote_port_ = 0;
};

// SIGTERM and SIGINT end the service's loop, SIGHUP asks for a reload. Installed once.
void install_service_signals();
// Milliseconds of a clock that does not jump.
uint64_t service_clock_ms();
