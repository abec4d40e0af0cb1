// Daemon mode: the program as an ECHONET Lite node, serving its local objects
// over UDP and up to three TCP connections in the one event loop, with the
// parts that join it (a service, a simulator's moving values) registered there too.
#pragma once

#include <cstdint>

#include "engine/frame.hpp"
#include "net/ether.hpp"
#include "net/event_loop.hpp"
#include "service/frame_sink.hpp"

constexpr uint64_t TCP_IDLE_TIMEOUT_MS = 60000;
constexpr int TCP_LISTEN_BACKLOG = 3;
constexpr uint64_t REOPEN_PAUSE_MS = 1000; // between tries to reopen a socket that failed to open
// Stream contexts: the listener, then the connection slots.
constexpr int TCP_CONTEXTS = 4;

// Called once, as soon as every socket the node serves is open (the UDP
// socket and, with TCP, the listener); null for none.
using daemon_ready_fn = void (*)();
extern daemon_ready_fn daemon_ready_hook;

// The node's loop: a part that joins the node registers its descriptors and
// timers here before hostApp_daemon runs it. With nothing registered and no
// TCP, the node serves UDP alone, its receive doing the wait.
event_loop& daemon_loop();
// Where the node's received frames go; it starts with the chosen output,
// which shows what no part claimed. Parts add theirs before hostApp_daemon.
frame_sinks& daemon_sinks();

// Announces the node, then serves forever (until a part stops the loop); returns -1 only when set-up fails.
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
