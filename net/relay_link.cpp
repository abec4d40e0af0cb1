/*
 * Carries frames as text lines over a service's control socket, and chooses between that path and
 * a direct socket for a request. relay_link writes a frame as a "send" line and gathers what the
 * service answers in input_, from which receive() takes at most one line per call. request_link
 * settles active_ in open(), and its other calls go to that link, so open() comes before sending
 * or receiving.
 */
#include "net/relay_link.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "net/control_protocol.hpp"
#include "net/unix_socket.hpp"

namespace {

// A line is a frame of FRAME_BUF_SIZE bytes in hex at most, with its address.
constexpr size_t RELAY_LINE_MAX = 2 * 2048 + 64;

uint16_t port_or_default(uint16_t port) { return port == 0 ? ECHONET_PORT : port; }

} // namespace

int32_t relay_link::open()
{
    if (try_open() != 0) {
        std::fprintf(ether_message_stream(), "ether_open: no service answers at %s (%d)\n", path_.c_str(), errno);
        return -1;
    }
    return 0;
}

int32_t relay_link::try_open()
{
    if (is_open()) {
        errno = EISCONN;
        return -1;
    }
    const int fd = unix_connect(path_);
    return fd < 0 ? -1 : open_on(fd);
}

int32_t relay_link::open_on(int fd)
{
    static constexpr char watch[] = "watch\n";
    // The terminating zero is left out of the count, so the service gets just the word and its
    // newline.
    if (!write_all(fd, watch, sizeof watch - 1)) {
        // ::close may change errno, and callers of try_open() are promised the reason of the
        // failed write.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    (void)close();
    fd_ = fd;
    input_.clear();
    return 0;
}

int32_t relay_link::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    input_.clear();
    return 0;
}

// Returns the frame's length, not that of the longer text line, as frame_link::send promises. The
// address comes by value because a port of 0 is replaced here before the line is written.
int32_t relay_link::send_line(const uint8_t* data, int32_t length, node_address to)
{
    if (data == nullptr || length < 0 || !is_open()) {
        return -1;
    }
    to.port = port_or_default(to.port);
    std::string line = format_frame_line("send", to, std::span<const uint8_t>(data, static_cast<size_t>(length)));
    if (!write_all(fd_, line.data(), line.size())) {
        ether_report_send_error(errno);
        return -1;
    }
    return length;
}

int32_t relay_link::send(const uint8_t* data, int32_t length, const node_address& to)
{
    if (to.empty()) {
        ether_report_send_error(EINVAL); // "group" is send_group's
        return -1;
    }
    return send_line(data, length, to);
}

int32_t relay_link::send_group(const uint8_t* data, int32_t length, uint16_t port)
{
    // The group by its address, as the service sends to any other.
    std::optional<node_address> group = node_address::parse(group_, port);
    if (!group) {
        ether_report_send_error(EINVAL);
        return -1;
    }
    return send_line(data, length, *group);
}

int32_t relay_link::receive(uint8_t* buffer, int32_t size, node_address* from)
{
    if (buffer == nullptr || size < 0 || !is_open()) {
        return -1;
    }
    // Reads only when no whole line is held. One read can bring several lines, and the descriptor
    // does not show those left in input_, so a caller must check pending() before it waits.
    if (!pending()) {
        char chunk[4096];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            return 0;
        }
        if (n <= 0) {
            ether_report_recv_error(n == 0 ? ECONNRESET : errno);
            return -1;
        }
        input_.append(chunk, static_cast<size_t>(n));
    }
    size_t end = input_.find('\n');
    if (end == std::string::npos) {
        // Only an unfinished line is measured: more than 2 * 2048 + 64 = 4160 characters without a
        // newline fail the link, which keeps input_ from growing without limit.
        if (input_.size() > RELAY_LINE_MAX) {
            ether_report_recv_error(EMSGSIZE);
            return -1;
        }
        return 0;
    }
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    if (line.rfind("error ", 0) == 0) {
        std::fprintf(ether_message_stream(), "ether_recv: %s\n", line.c_str() + 6);
        return 0;
    }
    control_frame_line frame;
    std::optional<node_address> source;
    // std::copy below checks no length, so the caller's size goes in here as the limit for the
    // decoded bytes.
    if (!parse_frame_line(line, &frame, static_cast<size_t>(size)) || frame.verb != "frame" ||
        !(source = parse_control_address(frame.address, frame.port)) || source->empty()) {
        return 0; // "ok", and whatever a newer service adds
    }
    if (from != nullptr) {
        *from = *source;
    }
    std::copy(frame.bytes.begin(), frame.bytes.end(), buffer);
    return static_cast<int32_t>(frame.bytes.size());
}

int32_t request_link::open()
{
    if (udp_.context()->sock_type == ETHER_SOCK_STREAM) {
        active_ = &udp_;
        return udp_.open();
    }
    if (always_) {
        active_ = &relay_;
        return relay_.open();
    }
    active_ = &udp_;
    // The direct socket comes first; only a held port leads on to the relay, and any other result
    // is returned as it is.
    const int32_t r = udp_.open_or_held();
    if (r != ETHER_PORT_HELD) {
        return r;
    }
    // The port is a local service's: the request goes through it instead.
    std::vector<std::string> tried;
    if (relay_to_service(&tried) == 0) {
        active_ = &relay_;
        return 0;
    }
    ether_report_port_held(udp_.context());
    if (route_.unreached) {
        route_.unreached(port_or_default(udp_.context()->local_port), tried);
    }
    return -1;
}

// Tries the route's own path first, then those of more_paths, skipping empty ones and repeats.
// Each path enters tried before its attempt, so after a failure the list names them all.
int32_t request_link::relay_to_service(std::vector<std::string>* tried)
{
    std::vector<std::string> paths;
    if (!route_.path.empty()) {
        paths.push_back(route_.path);
    }
    if (route_.more_paths) {
        for (std::string& path : route_.more_paths()) {
            if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
                paths.push_back(std::move(path));
            }
        }
    }
    for (const std::string& path : paths) {
        tried->push_back(path);
        relay_.set_path(path);
        if (relay_.try_open() == 0) {
            return 0;
        }
    }
    return -1;
}
