// The seam where a service joins the node's loop.
#pragma once

#include <cstdint>
#include <sys/select.h>

#include "engine/frame_view.hpp"
#include "net/ether.hpp"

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
    // own is true for the node's own multicast looped back to it. True when
    // the frame answers the extension's own request: the node does not show it.
    virtual bool received(const frame_view& view, const ether_ctx_t* ctx, bool own) = 0;
    // False once the node is to end (SIGTERM): the loop returns.
    virtual bool running() { return true; }
};
