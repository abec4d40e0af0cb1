// Daemon mode: the program as an ECHONET Lite node, serving its local objects
// over UDP and up to three TCP connections in one select loop.
#pragma once

#include <cstdint>
#include <sys/select.h>

#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "net/ether.hpp"

constexpr uint64_t TCP_IDLE_TIMEOUT_MS = 60000;
constexpr int TCP_LISTEN_BACKLOG = 3;
constexpr uint64_t REOPEN_PAUSE_MS = 1000; // between tries to reopen a socket that failed to open
// Stream contexts: the listener, then the connection slots.
constexpr int TCP_CONTEXTS = 4;

// Called once, as soon as every socket the node serves is open (the UDP
// socket and, with TCP, the listener); null for none.
using daemon_ready_fn = void (*)();
extern daemon_ready_fn daemon_ready_hook;

// Work a node does beside answering requests: sockets of its own (a control
// socket, a broker connection), timed work (polling, simulated values), and
// what it makes of every frame it receives. Everything runs in the node's one
// loop, so none of it may block.
class daemon_extension {
public:
    virtual ~daemon_extension() = default;
    // Once, when the UDP socket first opens: where the node sends from.
    virtual void started(ether_ctx_t* udp, uint16_t remote_port) = 0;
    // Adds the extension's sockets to this turn's sets.
    virtual void watch(fd_set* readable, fd_set* writable, int* max_fd) = 0;
    // Serves the extension's sockets that select found ready.
    virtual void serve(const fd_set& readable, const fd_set& writable) = 0;
    // When the next timed work is due, in now_msec units; UINT64_MAX for none.
    virtual uint64_t next_due() const = 0;
    // Runs the timed work due at now.
    virtual void run_due(uint64_t now) = 0;
    // Every frame that arrived with a whole header, before the node handles it;
    // own is true for the node's own multicast looped back to it.
    virtual void received(const frame_view& view, const ether_ctx_t* ctx, bool own) = 0;
    // False once the node is to end (SIGTERM): the loop returns.
    virtual bool running() const { return true; }
};
// The node's extension, or null for none; set before hostApp_daemon.
void set_daemon_extension(daemon_extension* extension);

// Announces the node, then serves forever (with an extension, until it stops running); returns -1 only when set-up fails.
int32_t hostApp_daemon(ether_ctx_t* udp, ether_ctx_t* tcp, uint16_t remote_port);
// Receives and handles one frame on ctx. 0 or -1.
int32_t hostApp_daemon_recv(ether_ctx_t* ctx, uint16_t remote_port);
// Handles one received frame (length bytes at buffer, read no further): shows
// another node's response or notification through the chosen output, and
// answers a request (and an INFC) over ctx. 0 or -1.
int32_t daemon_handle_frame(ether_ctx_t* ctx, const uint8_t* buffer, int32_t length, uint16_t remote_port);

// Clears the status-change records of every enabled local object.
void clear_change_records();
// For each enabled local object with recorded changes, one INF to the group
// (through udp, at remote_port) with the current values of the changed
// properties; the records are cleared, also when there is nothing to send
// through (udp null).
void announce_status_changes(ether_ctx_t* udp, uint16_t remote_port);

// How the node sends its answers: to the group (an INF answering INF_REQ) or
// back to the sender. The sockets by default; tests put a recorder here.
struct daemon_sender {
    int32_t (*to_group)(ether_ctx_t* ctx, const uint8_t* frame, int32_t length, uint16_t port);
    int32_t (*to_peer)(ether_ctx_t* ctx, const uint8_t* frame, int32_t length, uint16_t port);
};
// Null puts the sockets back.
void set_daemon_sender(const daemon_sender* replacement);
// Milliseconds of a clock that does not wrap or jump during a run.
uint64_t now_msec();
