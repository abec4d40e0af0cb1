// The service's view of the LAN on arbitrary traffic: frames from a handful of
// senders fed to the poller (and so to the live model), time moving on, the
// model rendered as JSON; and the control socket's frame lines parsed.
#include <arpa/inet.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "net/control_protocol.hpp"
#include "service/live_model.hpp"
#include "service/poller.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    control_frame_line line;
    if (parse_frame_line(std::string_view(reinterpret_cast<const char*>(data), size), &line, 2048)) {
        (void)parse_control_address(line.address, line.port);
    }

    live_model model;
    poll_settings settings;
    settings.interval_ms = 1000;
    settings.timeout_ms = 100;
    poller requests(model, settings, [](std::span<const uint8_t>, const node_address&) { return true; });
    requests.start(0);
    uint64_t now = 1;
    // Each record: a sender byte, a length byte, then that many frame bytes.
    size_t at = 0;
    while (at + 2 <= size) {
        // Eight senders, of both families.
        std::array<uint8_t, 16> bytes{0x0A, 0, 0, static_cast<uint8_t>(data[at] & 0x03u)};
        const node_address address = (data[at] & 0x04u) != 0 ? node_address::ipv6(bytes, 3610)
                                                               : node_address::ipv4(htonl(0x0A000000u | (data[at] & 0x03u)), 3610);
        const size_t length = data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        const frame_view view(std::span<const uint8_t>(data + at, take));
        (void)requests.received(view, address, now, std::chrono::system_clock::time_point{});
        at += take;
        now += 37;
        requests.run_due(now);
    }
    requests.run_due(now + 10000);
    (void)model_json_text(model);
    return 0;
}
