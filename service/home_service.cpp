#include "service/home_service.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "net/udp_link.hpp"

namespace {

volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t reload_asked = 0;
FILE* log_stream = nullptr;

void on_stop(int) { stop_asked = 1; }
void on_reload(int) { reload_asked = 1; }

} // namespace

void set_service_log_stream(FILE* stream) { log_stream = stream; }

uint64_t service_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void install_service_signals()
{
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal wakes the loop out of its wait.
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_reload;
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

home_service::home_service(service_options options)
    : options_(std::move(options)), poller_(model_, options_.polling, [this](std::span<const uint8_t> frame, const node_address& address) {
          node_address to = address;
          to.port = remote_port_;
          return send_to_node(frame, to) >= 0;
      }),
      control_(control_handlers{})
{
    poller_.set_targets(options_.targets);
    wire_events();
}

home_service::~home_service() { control_.close_all(); }

void home_service::log(const char* event, const std::vector<std::pair<std::string, std::string>>& fields) const
{
    FILE* out = log_stream != nullptr ? log_stream : stderr;
    std::string line;
    if (options_.json_log) {
        nlohmann::ordered_json entry;
        entry["time"] = utc_text(std::chrono::system_clock::now());
        entry["event"] = event;
        for (const auto& [key, value] : fields) {
            entry[key] = value;
        }
        line = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
        line = "tavrisk: " + std::string(event);
        for (const auto& [key, value] : fields) {
            line += ' ' + key + '=' + value;
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void home_service::wire_events()
{
    poller_events events;
    events.node_found = [this](const model_node& node) { log("node_found", {{"address", node.address_text}}); };
    events.object_found = [this](const model_node& node, const model_object& object) {
        for (service_listener* listener : listeners_) {
            listener->object_found(node, object);
        }
    };
    events.values_updated = [this](const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs) {
        for (service_listener* listener : listeners_) {
            listener->values_updated(node, object, epcs);
        }
    };
    events.availability_changed = [this](const model_node& node, const model_object& object) {
        for (service_listener* listener : listeners_) {
            listener->availability_changed(node, object);
        }
        log(object.available ? "object_available" : "object_unavailable",
            {{"address", node.address_text}, {"eoj", eoj_text(object.eoj)}});
    };
    events.value_changed = [this](const model_node& node, const model_object& object, uint8_t epc) {
        if (!options_.log_changes) {
            return;
        }
        const model_value* value = object.value(epc);
        log("value_changed", {{"address", node.address_text},
                              {"eoj", eoj_text(object.eoj)},
                              {"epc", epc_text(epc)},
                              {"edt", value != nullptr ? hex_text(value->edt) : std::string()},
                              {"origin", value != nullptr ? value_origin_name(value->origin) : "poll"}});
    };
    poller_.set_events(std::move(events));
}

void home_service::apply(const service_options& options)
{
    const std::string control_path = options_.control_path;
    options_ = options;
    options_.control_path = control_path;
    poller_.set_settings(options_.polling);
    poller_.set_targets(options_.targets);
}

void home_service::started(ether_ctx_t* udp, uint16_t remote_port)
{
    udp_ = udp;
    remote_port_ = remote_port;
    control_handlers handlers;
    handlers.send = [this](std::span<const uint8_t> frame, const node_address& address) -> std::string {
        if (udp_ == nullptr || !ether_is_open(udp_)) {
            return "the node's socket is closed";
        }
        relayed_tids_[relayed_next_++ % relayed_tids_.size()] = load_be16(&frame[FRAME_OFF_TID]);
        node_address to = address;
        if (to.port == 0) {
            to.port = remote_port_;
        }
        if (send_to_node(frame, to) < 0) {
            return std::string("send failed: ") + std::strerror(errno);
        }
        return {};
    };
    handlers.state_json = [this] {
        return model_json_text(model_);
    };
    handlers.refresh = [this](const node_address& address, uint32_t eoj) -> std::string {
        return poller_.refresh(address, eoj, service_clock_ms()) ? std::string() : "no such object in the model";
    };
    handlers.write = [this](const node_address& address, uint32_t eoj,
                            const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& values,
                            std::function<void(const std::string&)> reply) -> std::string {
        auto done = [reply = std::move(reply)](const write_outcome& outcome) {
            nlohmann::ordered_json result;
            result["address"] = outcome.address.text();
            result["eoj"] = eoj_text(outcome.eoj);
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            bool all = outcome.error.empty();
            for (const write_outcome::item& item : outcome.items) {
                nlohmann::ordered_json entry;
                entry["epc"] = epc_text(item.epc);
                entry["edt"] = hex_text(item.asked);
                entry["accepted"] = item.accepted;
                entry["confirmed"] = item.confirmed;
                entry["read_back"] = item.read_back ? nlohmann::ordered_json(hex_text(*item.read_back)) : nullptr;
                all = all && item.confirmed;
                items.push_back(std::move(entry));
            }
            result["properties"] = std::move(items);
            result["ok"] = all;
            if (!outcome.error.empty()) {
                result["error"] = outcome.error;
            }
            reply(result.dump());
        };
        return poller_.write(address, eoj, values, done, service_clock_ms())
                   ? std::string()
                   : "no such object in the model, or its node is busy";
    };
    control_.set_handlers(std::move(handlers));
    if (!options_.control_path.empty()) {
        if (int error = control_.listen_at(options_.control_path); error != 0) {
            log("error", {{"what", "control socket " + options_.control_path + ": " + std::strerror(error)}});
        }
    }
    poller_.start(service_clock_ms());
}

void home_service::watch(fd_set* readable, fd_set* writable, int* max_fd)
{
    control_.watch(readable, writable, max_fd);
    for (service_listener* listener : listeners_) {
        listener->watch(readable, writable, max_fd);
    }
}

void home_service::serve(const fd_set& readable, const fd_set& writable)
{
    control_.serve(readable, writable);
    for (service_listener* listener : listeners_) {
        listener->serve(readable, writable);
    }
}

uint64_t home_service::next_due() const
{
    // A signal that arrived while the loop was busy is seen within one turn.
    if (reload_asked != 0 || stop_asked != 0) {
        return 0;
    }
    uint64_t due = poller_.next_due();
    for (const service_listener* listener : listeners_) {
        due = std::min(due, listener->next_due());
    }
    return due;
}

void home_service::run_due(uint64_t now)
{
    if (reload_asked != 0) {
        reload_asked = 0;
        if (reload_) {
            reload_(*this);
        }
    }
    poller_.run_due(now);
    for (service_listener* listener : listeners_) {
        listener->run_due(now);
    }
}

int32_t home_service::send_to_node(std::span<const uint8_t> frame, const node_address& to)
{
    if (udp_ == nullptr || !ether_is_open(udp_)) {
        return -1;
    }
    udp_link lan(udp_);
    const int32_t length = static_cast<int32_t>(frame.size());
    return to.empty() ? lan.send_group(frame.data(), length, to.port) : lan.send(frame.data(), length, to);
}

bool home_service::received(const frame_view& view, const ether_ctx_t* ctx, bool own)
{
    const node_address from = node_address::from(ctx->peer_addr);
    control_.forward(view.bytes(), from);
    // Answers to a command relayed through the control socket belong to that
    // command, which shows them; the node does not show them twice.
    std::optional<uint16_t> tid = view.tid();
    std::optional<uint8_t> esv = view.esv();
    bool relayed_answer = tid && esv && frame_kind_of_esv(*esv) != FRAME_KIND_INVALID &&
                          esv_class_of(*esv) != esv_class::notification &&
                          std::find(relayed_tids_.begin(), relayed_tids_.end(), static_cast<int32_t>(*tid)) != relayed_tids_.end();
    if (own) {
        return answers_service(view) || relayed_answer;
    }
    bool answered = poller_.received(view, from, service_clock_ms(), std::chrono::system_clock::now());
    return answered || relayed_answer;
}

bool home_service::running()
{
    if (stop_asked != 0 && !stopping_told_) {
        // The loop asks once more before it ends: the listeners' last words go out now.
        stopping_told_ = true;
        for (service_listener* listener : listeners_) {
            listener->stopping();
        }
    }
    return stop_asked == 0;
}
