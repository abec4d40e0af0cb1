// The LAN's link: UDP datagrams over a caller-owned ether_ctx_t, to a node or
// to the context's multicast group. A connected TCP client context goes the
// same way, every frame to its peer.
#pragma once

#include "net/ether.hpp"
#include "net/link.hpp"

class udp_link final : public frame_link {
public:
    explicit udp_link(ether_ctx_t* ctx) : ctx_(ctx) {}

    int32_t open() override { return ether_open(ctx_); }
    // open, except that a port held by another socket returns ETHER_PORT_HELD unsaid.
    int32_t open_or_held() { return ether_open_or_held(ctx_); }
    int32_t close() override { return ether_close(ctx_); }
    bool is_open() const override { return ether_is_open(ctx_); }

    int32_t send(const uint8_t* data, int32_t length, const node_address& to) override;
    int32_t send_group(const uint8_t* data, int32_t length, uint16_t port) override;
    // The same through one interface (network order), after which the socket's
    // multicast goes there: the length sent, or -1 after the message.
    int32_t send_group_via(const uint8_t* data, int32_t length, uint16_t port, uint32_t interface);
    // Joins the context's group on one more interface (network order): 0, or the errno.
    int join_group_on(uint32_t interface);
    const char* group_text() const override { return ether_group(ctx_); }

    int descriptor() const override { return ctx_->sock; }
    int32_t receive(uint8_t* buffer, int32_t size, node_address* from) override;
    bool is_stream() const override { return ctx_->sock_type == ETHER_SOCK_STREAM; }

    ether_ctx_t* context() const { return ctx_; }

private:
    ether_ctx_t* ctx_;
};
