/*
 * Ties a node's socket, its poller and the model of other nodes to the event loop, the listeners
 * and the control socket. Incoming frames reach the poller through received() or
 * received_from_link(), and what the poller notices goes out to the listeners and the log as
 * events. Polls and control socket commands leave through send(), which picks a link, a supplied
 * sender or the UDP socket. The constructor sets up timers and events, but polling and the control
 * socket wait for node_started(). stop() gives listeners a limited time to finish before the loop
 * ends.
 */
#include "service/home_service.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "describe/value_codec.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "net/udp_link.hpp"
#include "text/brief_output.hpp"
#include "text/json_result.hpp"

namespace {

// Shared by the whole process; while null, log lines go to stderr.
FILE* log_stream = nullptr;

constexpr uint64_t STOP_CHECK_MS = 10; // how often the last words are looked after
constexpr uint64_t TRIM_DELAY_MS = 1000; // a burst of evictions gives its memory back once

} // namespace

void set_service_log_stream(FILE* stream) { log_stream = stream; }

// The callbacks made here capture this, so the object has to stay at its address until the
// destructor has taken them out of the loop. The timers start at LOOP_NEVER, and the control
// socket gets empty handlers until node_started() supplies the real ones.
home_service::home_service(service_options options, event_loop& loop, frame_sinks& sinks)
    : options_(std::move(options)), loop_(loop), sinks_(sinks),
      poller_(model_, options_.polling,
              [this](std::span<const uint8_t> frame, const node_address& address) {
                  node_address to = address;
                  to.port = 0; // polls go to the node's port
                  return send(frame, to).empty();
              }),
      control_(loop, &sinks, control_handlers{})
{
    model_.set_budget(options_.budget);
    poller_.set_targets(options_.targets);
    wire_events();
    // The poller's next due time moves with whatever it is told: re-read after every turn.
    poll_timer_ = loop_.add_timer(LOOP_NEVER, 0, [this] {
        // Before the polls, so that a socket opened anew has joined its groups by the time answers
        // and announcements are expected.
        keep_memberships();
        poller_.run_due(now_msec());
    });
    poll_rearm_ = loop_.add_post([this] { (void)loop_.set_timer(poll_timer_, poller_.next_due()); });
    trim_timer_ = loop_.add_timer(LOOP_NEVER, 0, [] { (void)malloc_trim(0); });
    // Added last, when the events and timers that a received frame can touch already exist.
    sinks_.add(this, sink_rank::claims);
}

home_service::~home_service()
{
    // The sink goes first so that no frame is handed to an object being taken down; the loop
    // entries follow because their callbacks use this object's members.
    sinks_.remove(this);
    control_.close_all();
    for (loop_id id : signals_) {
        loop_.remove(id);
    }
    for (loop_id id : {poll_timer_, poll_rearm_, stop_timer_, trim_timer_}) {
        loop_.remove(id);
    }
}

// Returns an empty string on success and the reason otherwise. An address on a link goes to
// link_send_, then send_ takes the rest if it is set, and the UDP socket is the last choice. Port
// 0 means the remote port given to node_started().
std::string home_service::send(std::span<const uint8_t> frame, const node_address& address)
{
    node_address to = address;
    if (to.port == 0) {
        to.port = remote_port_;
    }
    if (to.link != 0) {
        return link_send_ && link_send_(frame, to) ? std::string() : "the link to " + to.text() + " is down";
    }
    if (send_) {
        return send_(frame, to) ? std::string() : "send failed";
    }
    if (udp_ == nullptr || !ether_is_open(udp_)) {
        return "the node's socket is closed";
    }
    udp_link lan(udp_);
    const auto length = static_cast<int32_t>(frame.size());
    // An empty address means the multicast group. With one interface or none listed, the socket's
    // own setting decides where it goes, further down.
    if (to.empty() && options_.interfaces.size() > 1) {
        keep_memberships();
        // Each interface in turn, the socket's own last, so that the node's own announcements still go there.
        std::string why;
        for (size_t i = options_.interfaces.size(); i-- > 0;) {
            // The send stands before why.empty() in the condition, so a failure does not keep the
            // remaining interfaces from being tried. The first error is the one returned, even if
            // other interfaces took the frame.
            if (lan.send_group_via(frame.data(), length, to.port, options_.interfaces[i]) < 0 && why.empty()) {
                why = std::string("send failed: ") + std::strerror(errno);
            }
        }
        return why;
    }
    if ((to.empty() ? lan.send_group(frame.data(), length, to.port) : lan.send(frame.data(), length, to)) < 0) {
        return std::string("send failed: ") + std::strerror(errno);
    }
    return {};
}

// Joins the multicast group on the interfaces after the first. It is called from several places
// and on poll timer turns, and returns at once while the socket is the one already handled.
void home_service::keep_memberships()
{
    if (udp_ == nullptr || !ether_is_open(udp_) || udp_->sock == joined_sock_ || options_.interfaces.size() < 2) {
        return;
    }
    // Noted before joining, so an interface that fails is logged once for this socket and not
    // again on each timer turn.
    joined_sock_ = udp_->sock;
    udp_link lan(udp_);
    for (size_t i = 1; i < options_.interfaces.size(); ++i) {
        // EADDRINUSE means the socket is already a member there, which is the wanted result.
        if (int error = lan.join_group_on(options_.interfaces[i]); error != 0 && error != EADDRINUSE) {
            char text[INET_ADDRSTRLEN] = "";
            log("error", {{"what", std::string("joining ") + ether_group(udp_) + " on " +
                                       inet_ntop(AF_INET, &options_.interfaces[i], text, sizeof text) + ": " +
                                       std::strerror(error)}});
        }
    }
}

void home_service::handle_signals()
{
    // Without this, writing to a connection the other side has closed would end the process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    for (int signo : {SIGTERM, SIGINT}) {
        signals_.push_back(loop_.add_signal(signo, [this](int) { stop(); }));
    }
    // SIGHUP does nothing unless a reload callback has been set; the callback gets this service.
    signals_.push_back(loop_.add_signal(SIGHUP, [this](int) {
        if (reload_) {
            reload_(*this);
        }
    }));
}

void home_service::stop()
{
    // A second signal while stopping changes nothing: listeners are not told twice and the
    // deadline is not pushed back.
    if (stop_timer_ != 0) {
        return;
    }
    for (service_listener* listener : listeners_) {
        listener->stopping();
    }
    stop_deadline_ = now_msec() + SERVICE_STOP_GRACE_MS;
    // Due at once and then repeated, so listeners with nothing left to finish don't hold up the
    // exit.
    stop_timer_ = loop_.add_timer(now_msec(), STOP_CHECK_MS, [this] { check_stopped(); });
}

void home_service::check_stopped()
{
    // With no listeners all_of is true, so the first check ends the loop. Past the deadline it
    // ends even if some listener has not finished.
    bool done = std::all_of(listeners_.begin(), listeners_.end(), [](const service_listener* l) { return l->stopped(); });
    if (done || now_msec() >= stop_deadline_) {
        loop_.stop();
    }
}

void home_service::note_evictions()
{
    if (model_.counters().evicted == evicted_seen_) {
        return;
    }
    evicted_seen_ = model_.counters().evicted;
    // An armed timer is left alone, so steady evictions can't keep postponing the trim: evictions
    // at 0, 400 and 900 ms lead to one trim at about 1000 ms.
    if (loop_.timer_due(trim_timer_) == LOOP_NEVER) {
        (void)loop_.set_timer(trim_timer_, now_msec() + TRIM_DELAY_MS);
    }
}

// Writes one line per event, as JSON or as key=value text. The text form doesn't quote values, so
// one that may hold spaces belongs last. The line is flushed at once, so a reader following the
// log sees it without delay.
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
        // Names and values may hold bytes that are not valid UTF-8; they are replaced here, where
        // dump would otherwise throw.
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

std::string home_service::announcement_group() const
{
    // Until there is a socket to ask, the standard ECHONET group stands in, as the standard port
    // does in announcement_port().
    return udp_ != nullptr ? ether_group(udp_) : ECHONET_MULTICAST_ADDR;
}

uint16_t home_service::announcement_port() const
{
    return udp_ != nullptr && udp_->local_port != 0 ? udp_->local_port : ECHONET_PORT;
}

std::string home_service::multicast_symptom() const
{
    // Worded to follow another clause, hence the small "its". The silence is cut to whole seconds,
    // so 90500 ms reads as 90 s.
    return "its answers arrive but none of its announcements to " + announcement_group() + " port " +
           std::to_string(announcement_port()) + " did for " +
           std::to_string(options_.polling.multicast_silence_ms / 1000) + " s";
}

std::string home_service::multicast_checks() const
{
    return "IGMP snooping on the switch or access point, a firewall that drops UDP to port " +
           std::to_string(announcement_port()) +
           ", and that the service joined the group on the interface that reaches it (ip maddr; interfaces in the "
           "file, or --mp_if_addr=)";
}

// Connects the poller's events to the listeners and the log. Listeners are looked up when an event
// fires, not now, so ones added later are told too. They are called in the order of listeners_, on
// the poller's own call, so a slow listener delays the poller.
void home_service::wire_events()
{
    poller_events events;
    events.node_found = [this](const model_node& node) { log("node_found", {{"address", node.address_text}}); };
    events.multicast_changed = [this](const model_node& node) {
        // Logged when the node becomes blocked, not when it recovers; the listeners below hear of
        // both.
        if (node.multicast_blocked) {
            log("multicast_blocked",
                {{"address", node.address_text},
                 {"hint", multicast_symptom() + ": multicast looks blocked between it and this host; check " +
                              multicast_checks()}});
        }
        for (service_listener* listener : listeners_) {
            listener->multicast_changed(node);
        }
    };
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
        // This event feeds the log alone. Listeners learn of values through values_updated, which
        // does not depend on log_changes.
        if (!options_.log_changes) {
            return;
        }
        // By the catalogue's key and the decoded value with its unit, as --brief shows it.
        const model_value* value = object.value(epc);
        std::vector<std::pair<std::string, std::string>> fields = {{"address", node.address_text},
                                                                   {"eoj", eoj_text(object.eoj)}};
        if (!object.name.empty()) {
            fields.emplace_back("device", object.name);
        }
        fields.emplace_back("epc", epc_text(epc));
        // The model may hold no value for this property. The name is then left out, the origin
        // reads "poll" and the value "(no value)".
        if (value != nullptr) {
            fields.emplace_back("name", std::string(value->decoded.key()));
        }
        fields.emplace_back("origin", value != nullptr ? value_origin_name(value->origin) : "poll");
        // Last: in the text log everything after "value=" is the value, spaces and all.
        fields.emplace_back("value", value != nullptr
                                         ? brief_value_text(json_reading(value->decoded.decoded(), value->edt), false)
                                         : std::string("(no value)"));
        log("value_changed", fields);
    };
    events.object_removed = [this](const model_node& node, const model_object& object) {
        for (service_listener* listener : listeners_) {
            listener->object_removed(node, object);
        }
    };
    poller_.set_events(std::move(events));
}

// Takes over new options while running. The control socket path and the interfaces keep their old
// values, so changing those needs a restart. Listeners are told last, when the poller and the
// model already work with the new settings.
void home_service::apply(const service_options& options)
{
    const std::string control_path = options_.control_path;
    const std::vector<uint32_t> interfaces = options_.interfaces;
    options_ = options;
    options_.control_path = control_path;
    options_.interfaces = interfaces; // the socket joined them at start
    poller_.set_settings(options_.polling);
    // The combined list, not options_.targets alone, or a reload would drop the targets that came
    // from links.
    poller_.set_targets(all_targets());
    model_.set_budget(options_.budget);
    // A smaller budget can evict objects right away, without a frame having arrived.
    note_evictions();
    for (service_listener* listener : listeners_) {
        listener->reloaded();
    }
}

std::vector<poll_target> home_service::all_targets() const
{
    std::vector<poll_target> targets = options_.targets;
    targets.insert(targets.end(), link_targets_.begin(), link_targets_.end());
    return targets;
}

void home_service::set_link_targets(std::vector<poll_target> targets)
{
    // Replaces the earlier link targets as a whole, so the caller passes the full list each time.
    // The configured targets are kept and go first.
    link_targets_ = std::move(targets);
    poller_.set_targets(all_targets());
}

bool home_service::received_from_link(const frame_view& view, const node_address& from)
{
    // Link frames go straight to the poller and skip received(), so they are not matched against
    // relayed commands.
    return poller_.received(view, from, now_msec(), std::chrono::system_clock::now());
}

// Called once the node has its socket. The handlers are installed before the control socket
// listens, so a client can't connect to empty ones, and the poller starts after the group
// memberships are in place.
void home_service::node_started(ether_ctx_t* udp, uint16_t remote_port)
{
    udp_ = udp;
    remote_port_ = remote_port;
    control_handlers handlers;
    handlers.send = [this](std::span<const uint8_t> frame, const node_address& address) -> std::string {
        std::string why = send(frame, address);
        // Its answers are the command's: noted once the frame has gone (the control socket checked its header).
        if (why.empty()) {
            // A ring of the latest relayed transaction ids: when it is full the oldest is
            // overwritten, and late answers to that command are no longer recognised as relayed.
            relayed_tids_[relayed_next_++ % relayed_tids_.size()] = load_be16(&frame[FRAME_OFF_TID]);
        }
        return why;
    };
    handlers.state = [this]() -> control_pieces {
        std::string tail;
        for (const auto& [key, part] : state_parts_) {
            // Starts with a comma because the parts are appended to members of the model's own
            // JSON object. The parts are built now, in full.
            tail += "," + nlohmann::ordered_json(key).dump() + ":" +
                    part().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
        // The model is handed out piece by piece, as the caller asks for more. The lambda is
        // mutable because pieces keeps its position between calls.
        return [pieces = model_json_pieces(model_, std::move(tail))](std::string* out) mutable {
            return pieces.next(out);
        };
    };
    handlers.refresh = [this](const node_address& address, uint32_t eoj) -> std::string {
        return poller_.refresh(address, eoj, now_msec()) ? std::string() : "no such object in the model";
    };
    // Answers in two stages. The returned string is empty if the write was taken on, or says why
    // it was refused; the outcome comes later, as JSON through reply.
    handlers.write = [this](const node_address& address, uint32_t eoj,
                            const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& values,
                            std::function<void(const std::string&)> reply) -> std::string {
        auto done = [reply = std::move(reply)](const write_outcome& outcome) {
            nlohmann::ordered_json result;
            result["address"] = outcome.address.text();
            result["eoj"] = eoj_text(outcome.eoj);
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            // True if there was no general error and the items were all confirmed; a property that
            // was accepted but not confirmed makes "ok" false.
            bool all = outcome.error.empty();
            for (const write_outcome::item& item : outcome.items) {
                nlohmann::ordered_json entry;
                entry["epc"] = epc_text(item.epc);
                entry["edt"] = hex_text(item.asked);
                entry["accepted"] = item.accepted;
                entry["confirmed"] = item.confirmed;
                // Null when nothing was read back, which a client can tell from an empty value.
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
        // Bytes the description forbids are refused here, as from every other writer.
        for (const auto& [epc, bytes] : values) {
            // Drops the instance byte to get the class: 0x013001 becomes 0x0130. A property
            // without a description passes unchecked. The loop ends before the write begins, so
            // one refused value stops the whole request.
            const desc_property* described = describe_find_property(static_cast<uint16_t>((eoj >> 8) & 0xFFFF), epc);
            if (std::string why; described != nullptr && !describe_check_write(*described, bytes, &why)) {
                return why;
            }
        }
        return poller_.write(address, eoj, values, done, now_msec())
                   ? std::string()
                   : "no such object in the model, or its node is busy";
    };
    handlers.history = history_answer_;
    control_.set_handlers(std::move(handlers));
    if (!options_.control_path.empty()) {
        // A failure here is logged and the service goes on without its control socket.
        if (int error = control_.listen_at(options_.control_path); error != 0) {
            log("error", {{"what", "control socket " + options_.control_path + ": " + std::strerror(error)}});
        }
    }
    keep_memberships();
    poller_.start(now_msec());
    (void)loop_.set_timer(poll_timer_, poller_.next_due());
}

sink_verdict home_service::received(node_frame& frame)
{
    const frame_view& view = frame.view;
    const node_address from = frame.source();
    // Answers to a command relayed through the control socket belong to that
    // command, which shows them; the node does not show them twice.
    std::optional<uint16_t> tid = view.tid();
    std::optional<uint8_t> esv = view.esv();
    // Notifications are left out because a node numbers its announcements itself, so one could
    // match a relayed id by chance.
    bool relayed_answer = tid && esv && frame_kind_of_esv(*esv) != FRAME_KIND_INVALID &&
                          esv_class_of(*esv) != esv_class::notification &&
                          std::find(relayed_tids_.begin(), relayed_tids_.end(), static_cast<int32_t>(*tid)) != relayed_tids_.end();
    // The poller is given relayed answers as well, so the model learns from them although the
    // command is the one to show them. The node's own frames skip the poller and go to
    // answers_service().
    bool answered = frame.own() ? answers_service(view)
                                : poller_.received(view, from, now_msec(), std::chrono::system_clock::now());
    // After the poller, since storing what the frame brought may have pushed other objects out of
    // the model.
    note_evictions();
    return answered || relayed_answer ? sink_verdict::claimed : sink_verdict::passed;
}
