// The service's control socket: a Unix stream socket speaking one command per
// line, so that one-shot commands on the same host can go through the node
// that holds port 3610, and so that people and scripts can ask the live model.
//
//   watch                          every frame the node receives from now on, as
//                                  "frame ADDRESS PORT HEX" lines
//   send ADDRESS|group PORT HEX    sends an ECHONET Lite frame from the node's socket
//   state                          "state JSON": the whole live model on one line
//   get ADDRESS EOJ                reads the object's properties now
//   write ADDRESS EOJ EPC=HEX ...  one SetC and a read-back; "result JSON" follows
//   history QUERY                  "history JSON": a series of the history (device=..&property=..)
//   energy [QUERY]                 "energy JSON": the energy per hour or day
//   quit                           closes the connection
//
// Each command is answered by "ok" or "error REASON" (state by its line).
// Everything is non-blocking and bounded: a line longer than CONTROL_LINE_MAX
// (its end not counted), however it arrives, is refused and the client dropped;
// a client whose unread output passes CONTROL_OUTPUT_MAX is dropped; past
// CONTROL_CLIENTS_MAX clients a new one is told "error busy" and closed.
// Clients are served fairly: at most CONTROL_LINES_PER_TURN lines of one client
// per turn of the loop (the rest wait, unread, for the next turn), and the
// state line is written piece by piece as the client takes it, so that it has
// no size limit while the client's backlog stays small.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/frame.hpp"
#include "service/frame_sink.hpp"
#include "net/control_protocol.hpp"
#include "net/event_loop.hpp"
#include "net/node_address.hpp"

constexpr size_t CONTROL_LINE_MAX = 2 * FRAME_BUF_SIZE + 64;
constexpr size_t CONTROL_OUTPUT_MAX = 8u << 20;
constexpr size_t CONTROL_CLIENTS_MAX = 16;
constexpr size_t CONTROL_LINES_PER_TURN = 16;
// A streamed answer is pulled while less than this waits for the client.
constexpr size_t CONTROL_STREAM_AHEAD = 64u << 10;

// A text given in pieces: appends the next one to out, false once complete.
using control_pieces = std::function<bool(std::string* out)>;

// What the commands do, supplied by the service. Each returns an empty string
// when done, or the reason it was not.
struct control_handlers {
    // address with the port the line gave; empty: the group.
    std::function<std::string(std::span<const uint8_t> frame, const node_address& address)> send;
    // The model's JSON for a state line, pulled piece by piece.
    std::function<control_pieces()> state;
    std::function<std::string(const node_address& address, uint32_t eoj)> refresh;
    // reply is called once with the result's JSON, maybe later.
    std::function<std::string(const node_address& address, uint32_t eoj,
                              const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& values,
                              std::function<void(const std::string&)> reply)>
        write;
    // The answer's JSON to a history or energy line (command, then its query text).
    std::function<std::string(std::string_view command, std::string_view query)> history;
};

// The listener and each client are watched in loop; while a client watches,
// the server is a sink of the node's frames (sinks null: nothing to watch).
class control_server final : public frame_sink {
public:
    control_server(event_loop& loop, frame_sinks* sinks, control_handlers handlers)
        : loop_(loop), sinks_(sinks), handlers_(std::move(handlers))
    {
    }
    ~control_server() override;
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;

    void set_handlers(control_handlers handlers) { handlers_ = std::move(handlers); }
    // Listens at path with mode 0660. 0, or the errno of the failure.
    int listen_at(const std::string& path);
    // Stops listening, drops every client and removes the socket file.
    void close_all();
    bool listening() const { return listener_ >= 0; }
    const std::string& path() const { return path_; }

    // Copies a frame received from address (with its port) to every watching client.
    void forward(std::span<const uint8_t> frame, const node_address& address);
    // forward() of every frame the node receives, while a client watches.
    sink_verdict received(node_frame& frame) override;

    // Clients still connected.
    size_t clients() const;

private:
    struct client {
        int fd = -1;
        loop_id io = 0;
        uint64_t id = 0;
        std::string in;
        std::string out;
        control_pieces streaming; // the state line being written
        std::string held;         // lines queued meanwhile, sent after it
        bool watching = false;
        bool closing = false; // close once out is written
    };
    void accept_clients();
    void serve_client(uint64_t id, uint32_t events);
    void update_interest(client& c);
    void drop(client& c);
    void read_from(client& c);
    void refuse_long_line(client& c);
    void serve_lines(client& c);
    void pump(client& c);
    bool lines_waiting(const client& c) const;
    void serve_waiting();
    void write_to(client& c);
    void handle_line(client& c, const std::string& line);
    void queue(client& c, const std::string& line);
    client* find(uint64_t id);
    void drop_closed();

    event_loop& loop_;
    frame_sinks* sinks_;
    control_handlers handlers_;
    int listener_ = -1;
    loop_id listener_io_ = 0;
    loop_id waiting_timer_ = 0; // due while some client has lines left for a later turn
    std::string path_;
    std::vector<std::unique_ptr<client>> clients_;
    uint64_t next_id_ = 1;
};
