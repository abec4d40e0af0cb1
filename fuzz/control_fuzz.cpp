// The control socket of a running service, its own handlers behind it: a client writes the
// input in pieces the input sizes (lines cut anywhere), the loop turns between them, and every
// line the service answers is one the protocol knows: "ok", "error REASON", "state JSON",
// "result JSON" or a watched "frame ADDRESS PORT HEX". Frames the client has the node send
// come back as received frames from another node, so that watchers see them and the model
// takes them.
#include <arpa/inet.h>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/frame_view.hpp"
#include "fuzz/fuzz_support.hpp"
#include "net/control_protocol.hpp"
#include "net/unix_socket.hpp"
#include "service/home_service.hpp"

namespace {

const std::string& socket_path()
{
    static const std::string path = [] {
        static char dir[] = "/tmp/tavrisk_control_fuzz_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::abort();
        }
        std::atexit([] { rmdir(dir); });
        return std::string(dir) + "/control.sock";
    }();
    return path;
}

// The node's frames as hex lines of the control protocol: a small model to ask about.
constexpr std::string_view MODEL_FRAMES[] = {
    "108180010EF00105FF017201D60401027D01",
    "10818002027D0105FF0172039D0201809E0201DA9F040380DAE4",
    "10810002027D0105FF017202800130E20400000BB8",
};

std::vector<uint8_t> bytes_of(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    (void)parse_hex(hex, &bytes, FRAME_BUF_SIZE);
    return bytes;
}

void deliver(frame_sinks& sinks, std::span<const uint8_t> bytes, uint32_t from)
{
    ether_ctx_t ctx{};
    ctx.sock = -1;
    ctx.peer_addr.sin_family = AF_INET;
    ctx.peer_addr.sin_port = htons(ECHONET_PORT);
    ctx.peer_addr.sin_addr.s_addr = htonl(from);
    const frame_view view = frame_view::received(bytes.data(), static_cast<int32_t>(bytes.size()));
    node_frame frame(view, &ctx, bytes.size() > FRAME_OFF_ESV ? frame_kind_of_esv(bytes[FRAME_OFF_ESV]) : 0, nullptr);
    (void)sinks.deliver(frame);
}

bool printable(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

void check_answer(std::string_view line)
{
    if (line == "ok") {
        return;
    }
    if (line.starts_with("error ") && line.size() > 6 && printable(line)) {
        return;
    }
    for (std::string_view verb : {std::string_view("state "), std::string_view("result ")}) {
        if (line.starts_with(verb)) {
            const nlohmann::json j = nlohmann::json::parse(line.substr(verb.size()), nullptr, false);
            if (j.is_discarded() || !j.is_object()) {
                __builtin_trap();
            }
            return;
        }
    }
    control_frame_line frame;
    if (line.starts_with("frame ") && parse_frame_line(line, &frame, FRAME_BUF_SIZE) && frame.verb == "frame" &&
        parse_control_address(frame.address, frame.port)) {
        return;
    }
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* const log = [] {
        FILE* quiet = std::fopen("/dev/null", "w");
        set_service_log_stream(quiet);
        std::signal(SIGPIPE, SIG_IGN); // as the service does: a client gone is an error, not the end

        return quiet;
    }();
    (void)log;
    tavrisk_fuzz::input_reader in{data, size};
    const size_t piece = (in.take() % 64) + 1;
    const std::string_view stream(reinterpret_cast<const char*>(in.data), in.size);

    event_loop loop;
    frame_sinks sinks;
    service_options options;
    options.control_path = socket_path();
    options.polling.interval_ms = 1000;
    options.polling.timeout_ms = 5;
    std::vector<std::vector<uint8_t>> sent;
    {
        home_service service(options, loop, sinks);
        service.send_through([&sent](std::span<const uint8_t> frame, const node_address&) {
            if (sent.size() < 64) {
                sent.emplace_back(frame.begin(), frame.end());
            }
            return true;
        });
        sinks.started(nullptr, ECHONET_PORT);
        for (std::string_view hex : MODEL_FRAMES) {
            deliver(sinks, bytes_of(hex), 0x0A000001u);
        }
        const int fd = unix_connect(socket_path());
        if (fd < 0) {
            std::abort();
        }
        std::string answers;
        auto turn = [&] {
            (void)loop.run_once(0);
            // What the client had the node send comes back from another node.
            std::vector<std::vector<uint8_t>> frames;
            frames.swap(sent);
            for (const std::vector<uint8_t>& frame : frames) {
                deliver(sinks, frame, 0x0A000002u);
            }
            char buffer[65536];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
                answers.append(buffer, static_cast<size_t>(n));
            }
        };
        turn();
        for (size_t at = 0; at < stream.size(); at += piece) {
            const std::string_view part = stream.substr(at, piece);
            if (!write_all(fd, part.data(), part.size())) {
                break;
            }
            turn();
        }
        // Lines left for a later turn wait a millisecond; a write's read-back a few polls.
        for (int i = 0; i < 4; ++i) {
            turn();
            (void)loop.run_once(1);
        }
        close(fd);
        turn();
        for (size_t begin = 0, end; (end = answers.find('\n', begin)) != std::string::npos; begin = end + 1) {
            check_answer(std::string_view(answers).substr(begin, end - begin));
        }
    }
    return 0;
}
