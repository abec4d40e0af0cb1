// Where the frames a node receives go: every consumer (the chosen output,
// the service's model, control clients that watch) registers a sink on the
// node, and each frame with a whole header reaches every sink in rank order
// before the node answers it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/frame_view.hpp"
#include "net/ether.hpp"
#include "net/node_address.hpp"

// A received frame as the sinks see it.
class node_frame {
public:
    using own_test = bool (*)(const ether_ctx_t* ctx);
    node_frame(const frame_view& frame, const ether_ctx_t* came_on, uint8_t frame_kind, own_test is_own)
        : view(frame), ctx(came_on), kind(frame_kind), is_own_(is_own)
    {
    }
    const frame_view& view;
    const ether_ctx_t* ctx; // where it came: its peer_addr is the sender
    uint8_t kind;           // FRAME_KIND_REQUEST, _RESPONSE, ...
    bool claimed = false;   // a sink before took it as the answer to its own request
    // The sender, with the port it sent from.
    node_address source() const { return node_address::from(ctx->peer_addr); }
    // The node's own multicast looped back to it; asked of the host once, when a sink wants it.
    bool own() const
    {
        if (!own_known_) {
            own_ = is_own_ != nullptr && is_own_(ctx);
            own_known_ = true;
        }
        return own_;
    }

private:
    own_test is_own_;
    mutable bool own_ = false;
    mutable bool own_known_ = false;
};

enum class sink_verdict : uint8_t {
    passed,  // seen, or not wanted
    claimed, // answers the sink's own request: the node does not show it
    failed,  // could not be taken; the node says so and answers on
};

class frame_sink {
public:
    virtual ~frame_sink() = default;
    // Once, when the node's UDP socket first opens: where the node sends from.
    virtual void node_started(ether_ctx_t* /*udp*/, uint16_t /*remote_port*/) {}
    // A frame with a whole header. Must not block: it runs in the node's loop.
    virtual sink_verdict received(node_frame& frame) = 0;
};

// Sinks that copy every frame (control clients that watch) see it first, as
// it came; those that may claim it next; those that show frames last.
enum class sink_rank : uint8_t { watches, claims, shows };

// What the sinks made of one frame.
struct delivery {
    bool claimed = false;
    bool failed = false;
};

class frame_sinks {
public:
    // Not owned; added twice it is still called once. Safe inside received().
    void add(frame_sink* sink, sink_rank rank);
    void remove(frame_sink* sink);
    bool has(const frame_sink* sink) const;
    bool empty() const;
    void started(ether_ctx_t* udp, uint16_t remote_port);
    // Every sink in rank order, then order of adding; each sees what those before claimed.
    delivery deliver(node_frame& frame);

private:
    struct entry {
        frame_sink* sink;
        sink_rank rank;
    };
    void insert(frame_sink* sink, sink_rank rank);
    void settle();
    std::vector<entry> entries_;
    std::vector<entry> joining_; // added while delivering
    bool delivering_ = false;
};
