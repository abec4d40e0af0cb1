// The relay link as the service's peer speaks to it: the input is what the service writes
// (cut into pieces the input sizes), read through a socket pair by the link's receive. Every
// frame it takes came whole from one "frame" line and fits the buffer it was given, with the
// sender the line named; a frame sent back through the link reads back as the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "net/control_protocol.hpp"
#include "net/relay_link.hpp"
#include "net/unix_socket.hpp"

namespace {

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// What the peer reads: whole lines only, the "watch" that opened the link first.
std::string drain(int fd)
{
    std::string text;
    char buffer[8192];
    while (readable(fd)) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        ether_set_message_stream(std::fopen("/dev/null", "w"));
        return true;
    }();
    (void)quiet;
    tavrisk_fuzz::input_reader in{data, size};
    const uint8_t sizing = in.take();
    const size_t piece = (in.take() % 128) + 1;
    // The buffers receive paths give: a whole frame buffer, or a short one.
    const int32_t capacity = (sizing & 0x80) != 0 ? FRAME_BUF_SIZE : (sizing & 0x7F);
    const std::string_view stream(reinterpret_cast<const char*>(in.data), in.size);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    relay_link link("", "224.0.23.0");
    if (link.open_on(pair[0]) != 0) {
        close(pair[1]);
        return 0;
    }
    if (drain(pair[1]) != "watch\n") {
        __builtin_trap();
    }
    size_t lines = 0;
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 1); // never a null buffer
    auto take_all = [&] {
        for (int i = 0; i < 4096 && link.is_open() && (link.pending() || readable(link.descriptor())); ++i) {
            node_address from;
            const int32_t n = link.receive(buffer.data(), capacity, &from);
            if (n < 0) {
                (void)link.close();
                return;
            }
            if (n > capacity) {
                __builtin_trap();
            }
            if (n == 0) {
                continue;
            }
            if (from.empty() || ++lines > static_cast<size_t>(std::count(stream.begin(), stream.end(), '\n'))) {
                __builtin_trap();
            }
            // Sent back, the same bytes reach the service, to the same node.
            if (link.send(buffer.data(), n, from) != n) {
                __builtin_trap();
            }
            const std::string line = drain(pair[1]);
            control_frame_line sent;
            if (line.empty() || line.back() != '\n' ||
                !parse_frame_line(std::string_view(line).substr(0, line.size() - 1), &sent, FRAME_BUF_SIZE) ||
                sent.verb != "send" || sent.bytes != std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)) {
                __builtin_trap();
            }
            std::optional<node_address> to = parse_control_address(sent.address, sent.port);
            if (!to || !to->same_node(from)) {
                __builtin_trap();
            }
        }
    };
    for (size_t at = 0; at < stream.size() && link.is_open(); at += piece) {
        const std::string_view part = stream.substr(at, piece);
        if (!write_all(pair[1], part.data(), part.size())) {
            break;
        }
        take_all();
    }
    close(pair[1]);
    take_all();
    return 0;
}
