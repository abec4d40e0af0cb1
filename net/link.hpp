// A way frames reach nodes and come back from them: UDP on the LAN, the
// control socket of a service on this host, a serial module. A link speaks
// node_address only; how its medium names a node is its own affair.
// (Named frame_link: "link" is already link(2) of <unistd.h>.)
#pragma once

#include <cstdint>

#include "net/node_address.hpp"

class frame_link {
public:
    virtual ~frame_link() = default;

    // 0, or -1 after the link's message.
    virtual int32_t open() = 0;
    virtual int32_t close() = 0;
    virtual bool is_open() const = 0;

    // The length sent, or -1 after the message. A port of 0 is 3610.
    virtual int32_t send(const uint8_t* data, int32_t length, const node_address& to) = 0;
    // To every node the link reaches (on the LAN: the multicast group) at port.
    virtual int32_t send_group(const uint8_t* data, int32_t length, uint16_t port) = 0;
    // The group as messages write it ("224.0.23.0").
    virtual const char* group_text() const = 0;

    // What a caller waits on for the next frame; -1 when closed.
    virtual int descriptor() const = 0;
    // True when a whole frame is already held, which a wait on descriptor() does not show.
    virtual bool pending() const { return false; }
    // One frame into buffer (size bytes at most) and its sender into *from:
    // its length; 0 when what arrived was no frame (wait again); -1 after the
    // message when the link failed. Reads at most once: after a wait on
    // descriptor() it never blocks.
    virtual int32_t receive(uint8_t* buffer, int32_t size, node_address* from) = 0;

    // A connection to one peer (TCP): every frame goes to it, whatever the address.
    virtual bool is_stream() const { return false; }
};
