// What a Wi-SUN module may write on its port, read as the route-B link reads
// it: the first byte picks the datagram form (hex or raw bytes) and the
// dialect, the second how the bytes are cut; the rest goes through the line
// reader into a session, and every datagram it hands on into the live model.
// No line or payload is ever longer than its bound, and nothing is read past one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/frame_view.hpp"
#include "net/broute_session.hpp"
#include "net/node_address.hpp"
#include "net/skstack_line.hpp"
#include "service/live_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const bool binary = (data[0] & 1) != 0;
    const bool dual = (data[0] & 2) != 0;
    const size_t chunk = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    live_model model;
    broute_config config;
    config.id = "00112233445566778899AABBCCDDEEFF";
    config.password = "ABCDEFGH2345";
    config.dialect = dual ? broute_dialect::dual : broute_dialect::single_hop;
    broute_events events;
    events.frame = [&](std::span<const uint8_t> frame, const skstack_address& from) {
        if (frame.size() > SKSTACK_PAYLOAD_MAX) {
            std::abort();
        }
        const frame_view view = frame_view::received(frame.data(), static_cast<int32_t>(frame.size()));
        (void)model.take(view, node_address::broute(from), value_origin::poll, std::chrono::system_clock::now());
    };
    broute_session session(config, events);
    uint64_t now = 1;
    session.opened(now);
    skstack_reader reader;
    reader.set_binary(binary, dual ? 9 : 8);
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = chunk < size - at ? chunk : size - at;
        reader.feed(std::span<const uint8_t>(data + at, n), [&](const skstack_line& line) {
            if (line.text.size() > SKSTACK_LINE_MAX || line.payload.size() > SKSTACK_PAYLOAD_MAX) {
                std::abort();
            }
            session.line(line, now);
        });
        now += 1000; // time moves, so every wait of the session runs out on the way
        session.run_due(now);
        (void)session.take_output();
    }
    return 0;
}
