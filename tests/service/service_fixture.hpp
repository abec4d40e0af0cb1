// A service in a loop of its own, its frames recorded instead of sent and
// frames from devices delivered as the node would: for the service's and the
// bridge's tests. Nothing here opens a network socket.
#pragma once

#include <arpa/inet.h>
#include <string_view>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "service/frame_sink.hpp"
#include "net/event_loop.hpp"
#include "service/home_service.hpp"
#include "support/test_support.hpp"

namespace service_test {

struct sent_frame {
    std::vector<uint8_t> bytes;
    node_address to; // empty: the group
    uint8_t esv() const { return bytes[FRAME_OFF_ESV]; }
    uint16_t tid() const { return load_be16(&bytes[FRAME_OFF_TID]); }
};

// A device's address on the LAN, at the ECHONET Lite port.
inline node_address address_of(const char* text) { return node_address::parse(text, ECHONET_PORT).value_or(node_address{}); }

struct service_fixture {
    explicit service_fixture(service_options options = {}) : service(std::move(options), loop, sinks)
    {
        service.send_through([this](std::span<const uint8_t> frame, const node_address& to) {
            sent.push_back({{frame.begin(), frame.end()}, to});
            return true;
        });
    }

    // A frame (hex) from a device at address, as the node hands it to its sinks.
    delivery from(const char* address, std::string_view hex)
    {
        std::vector<uint8_t> bytes = tavrisk_test::frame(hex);
        ether_ctx_t ctx{};
        ctx.sock = -1;
        ctx.peer_addr.sin_family = AF_INET;
        ctx.peer_addr.sin_port = htons(ECHONET_PORT);
        ctx.peer_addr = address_of(address).socket_address();
        const frame_view view = frame_view::received(bytes.data(), static_cast<int32_t>(bytes.size()));
        const uint8_t esv = bytes.size() > FRAME_OFF_ESV ? bytes[FRAME_OFF_ESV] : 0;
        node_frame frame(view, &ctx, frame_kind_of_esv(esv), nullptr);
        return sinks.deliver(frame);
    }

    // Frames sent to address since the start.
    std::vector<sent_frame> sent_to(const node_address& address) const
    {
        std::vector<sent_frame> out;
        for (const sent_frame& f : sent) {
            if (f.to.same_node(address)) {
                out.push_back(f);
            }
        }
        return out;
    }

    event_loop loop;
    frame_sinks sinks;
    home_service service;
    std::vector<sent_frame> sent;
};

} // namespace service_test
