// tavrisk_responder: a scripted ECHONET Lite node that stands in for devices
// (or for a controller) in the virtual-LAN tests. It talks through the
// project's own transport.
//
//   --reply=HEX      a frame to answer every request with (repeatable, sent in order)
//   --on=PATTERN     the --reply options after it answer only the requests that PATTERN
//                    matches: hex bytes compared with the request from its SEOJ on, XX
//                    matching any byte ("0E F0 01 XX XX XX 62 02 82"). The first --on that
//                    matches decides (a matching --on without replies leaves the request
//                    unanswered); requests that none matches get the replies given before
//                    the first --on
//   --seoj-from-request  each reply's SEOJ is the request's DEOJ (one script answers for
//                    every object asked)
//   --reply-port=N   answer at port N instead of the request's source port
//   --keep-tid       send replies as given; otherwise bytes 2..3 take the request's TID
//   --delay-ms=N     wait N ms before answering
//   --count=N        answer at most N requests (later ones are still printed)
//   --port=N         local port, 3610 by default
//   --tcp            listen for TCP connections on the port and answer on them;
//                    with --send: connect to --to instead and read what comes back
//   --send=HEX       a frame to send once at start (repeatable), to --to
//   --to=ADDR        destination of --send (UDP: the multicast group when absent)
//   --to-port=N      destination port of --send, the local port by default
//
// Output, line by line and flushed at once:
//   READY                        the socket is open (after this, frames are seen)
//   RECV <addr> <hex bytes>      every frame received, e.g. "RECV 10.77.0.1 10 81 00 01 ..."
//   CLOSED <addr>                a TCP peer closed its connection
// A request is a frame of at least 12 bytes with EHD 10 81 and an ESV 0x6X.
// Frames it sent itself to the group and gets back through multicast loopback
// are ignored. SIGTERM or SIGINT ends it with status 0; a bad option or a
// socket that cannot be opened with status 1.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <string>
#include <string_view>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "engine/frame.hpp"
#include "net/ether.hpp"
#include "support/test_support.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A byte to compare, or -1 for any byte.
using Pattern = std::vector<int>;

struct Rule {
    Pattern pattern;
    std::vector<Bytes> replies;
};

constexpr size_t MAX_CONNECTIONS = 8;
constexpr size_t MAX_DATAGRAM = 65507;
constexpr int LISTEN_BACKLOG = 3;

struct Options {
    std::vector<Bytes> replies; // for requests that no rule matches
    std::vector<Rule> rules;
    std::vector<Bytes> sends;
    const char* to = nullptr;
    uint16_t port = ECHONET_PORT;
    uint16_t to_port = 0;
    uint16_t reply_port = 0;
    bool keep_tid = false;
    bool seoj_from_request = false;
    bool tcp = false;
    long delay_ms = 0;
    long count = -1; // no limit
};

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// The test fixtures' hex reader: blanks are ignored, an odd digit count aborts.
bool parse_hex(std::string_view text, Bytes* out)
{
    *out = tavrisk_test::frame(text);
    return out->size() <= MAX_DATAGRAM; // longer than a frame buffer, to test the receivers
}

// Blank-separated tokens of two hex digits or XX.
bool parse_pattern(std::string_view text, Pattern* out)
{
    out->clear();
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find(' ', start), text.size());
        const std::string_view token = text.substr(start, end - start);
        start = end + 1;
        if (token.empty()) {
            continue;
        }
        if (token == "XX") {
            out->push_back(-1);
            continue;
        }
        if (token.size() != 2 || token.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return false;
        }
        out->push_back(tavrisk_test::frame(token)[0]);
    }
    return true;
}

bool parse_number(std::string_view text, long max, long* out)
{
    if (text.empty()) {
        return false;
    }
    long value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        value = value * 10 + (ch - '0');
        if (value > max) {
            return false;
        }
    }
    *out = value;
    return true;
}

bool parse_port(std::string_view text, uint16_t* out)
{
    long value = 0;
    if (!parse_number(text, 65535, &value)) {
        return false;
    }
    *out = static_cast<uint16_t>(value);
    return true;
}

bool parse_options(int argc, char** argv, Options* opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
        Bytes bytes;
        bool ok = true;
        if (name == "--reply" || name == "--send") {
            ok = parse_hex(value, &bytes);
            if (name == "--send") {
                opt->sends.push_back(bytes);
            } else {
                (opt->rules.empty() ? opt->replies : opt->rules.back().replies).push_back(bytes);
            }
        } else if (name == "--on") {
            ok = parse_pattern(value, &opt->rules.emplace_back().pattern);
        } else if (name == "--to") {
            opt->to = argv[i] + eq + 1;
        } else if (name == "--port") {
            ok = parse_port(value, &opt->port);
        } else if (name == "--to-port") {
            ok = parse_port(value, &opt->to_port);
        } else if (name == "--reply-port") {
            ok = parse_port(value, &opt->reply_port);
        } else if (name == "--delay-ms") {
            ok = parse_number(value, 60000, &opt->delay_ms);
        } else if (name == "--count") {
            ok = parse_number(value, 1000000, &opt->count);
        } else if (arg == "--keep-tid") {
            opt->keep_tid = true;
        } else if (arg == "--seoj-from-request") {
            opt->seoj_from_request = true;
        } else if (arg == "--tcp") {
            opt->tcp = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "tavrisk_responder: bad option %s\n", argv[i]);
            return false;
        }
    }
    if (opt->tcp && !opt->sends.empty() && opt->to == nullptr) {
        std::fprintf(stderr, "tavrisk_responder: --tcp --send needs --to\n");
        return false;
    }
    if (opt->to_port == 0) {
        opt->to_port = opt->port;
    }
    return true;
}

ether_ctx_t closed_context(int32_t sock_type, uint16_t local_port)
{
    ether_ctx_t ctx{};
    ctx.sock = -1;
    ctx.sock_type = sock_type;
    ctx.local_port = local_port;
    return ctx;
}

class Responder {
public:
    explicit Responder(const Options& opt) : opt_(opt)
    {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
                if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
                    own_addrs_.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
                }
            }
            freeifaddrs(list);
        }
    }

    // Reads one frame from ctx; false when the context was closed (TCP peer gone).
    bool receive(ether_ctx_t* ctx)
    {
        std::array<uint8_t, FRAME_BUF_SIZE> frame{};
        const int32_t n = ether_recv(ctx, frame.data(), static_cast<int32_t>(frame.size()));
        char addr[INET_ADDRSTRLEN] = "";
        ether_peer_ntop(ctx, addr, sizeof addr);
        if (n < 0) {
            if (ctx->sock_type == ETHER_SOCK_STREAM) {
                std::printf("CLOSED %s\n", addr);
                ether_close(ctx);
                return false;
            }
            return true;
        }
        if (ctx->sock_type == ETHER_SOCK_DGRAM && is_own(ctx->peer_addr)) {
            return true;
        }
        // One write per line, so a reader never sees half a line.
        std::string line = std::string("RECV ") + addr;
        for (int32_t i = 0; i < n; ++i) {
            char digits[4];
            std::snprintf(digits, sizeof digits, " %02X", frame[static_cast<size_t>(i)]);
            line += digits;
        }
        std::printf("%s\n", line.c_str());
        answer(ctx, addr, frame.data(), n);
        return true;
    }

private:
    bool is_own(const sockaddr_in& peer) const
    {
        if (ntohs(peer.sin_port) != opt_.port) {
            return false;
        }
        for (in_addr_t own : own_addrs_) {
            if (own == peer.sin_addr.s_addr) {
                return true;
            }
        }
        return false;
    }

    // The replies of the first rule that matches the request, else the default ones.
    const std::vector<Bytes>& replies_for(const uint8_t* request, int32_t length) const
    {
        for (const Rule& rule : opt_.rules) {
            const size_t end = FRAME_OFF_SEOJ + rule.pattern.size();
            if (end > static_cast<size_t>(length)) {
                continue;
            }
            bool matches = true;
            for (size_t i = 0; i < rule.pattern.size() && matches; ++i) {
                matches = rule.pattern[i] < 0 || rule.pattern[i] == request[FRAME_OFF_SEOJ + i];
            }
            if (matches) {
                return rule.replies;
            }
        }
        return opt_.replies;
    }

    void answer(ether_ctx_t* ctx, const char* addr, const uint8_t* request, int32_t length)
    {
        if (length < static_cast<int32_t>(FRAME_HEADER_SIZE) || MidGetFrameKind(request) != FRAME_KIND_REQUEST) {
            return;
        }
        const std::vector<Bytes>& replies = replies_for(request, length);
        if (replies.empty()) {
            return;
        }
        if (opt_.count >= 0 && answered_ >= opt_.count) {
            return;
        }
        ++answered_;
        if (opt_.delay_ms > 0) {
            const timespec pause{opt_.delay_ms / 1000, (opt_.delay_ms % 1000) * 1000000};
            nanosleep(&pause, nullptr);
        }
        const uint16_t port = opt_.reply_port != 0 ? opt_.reply_port : ntohs(ctx->peer_addr.sin_port);
        for (Bytes reply : replies) {
            if (!opt_.keep_tid && reply.size() >= FRAME_OFF_TID + 2) {
                std::memcpy(reply.data() + FRAME_OFF_TID, request + FRAME_OFF_TID, 2);
            }
            if (opt_.seoj_from_request && reply.size() >= FRAME_OFF_SEOJ + 3) {
                std::memcpy(reply.data() + FRAME_OFF_SEOJ, request + FRAME_OFF_DEOJ, 3);
            }
            ether_send(ctx, reply.data(), static_cast<int32_t>(reply.size()), addr, port);
        }
    }

    const Options& opt_;
    std::vector<in_addr_t> own_addrs_;
    long answered_ = 0;
};

void send_all(ether_ctx_t* ctx, const Options& opt)
{
    for (const Bytes& frame : opt.sends) {
        ether_send(ctx, frame.data(), static_cast<int32_t>(frame.size()), opt.to, opt.to_port);
    }
}

bool connect_to(ether_ctx_t* ctx, const char* addr, uint16_t port)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &target.sin_addr) != 1 ||
        connect(ctx->sock, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        std::printf("connect error. (%d)\n", errno);
        return false;
    }
    ctx->peer_addr = target;
    return true;
}

void watch(const ether_ctx_t& ctx, fd_set* set, int* max_fd)
{
    if (ctx.sock > 0) {
        FD_SET(ctx.sock, set);
        *max_fd = ctx.sock > *max_fd ? ctx.sock : *max_fd;
    }
}

bool ready(const ether_ctx_t& ctx, const fd_set& set) { return ctx.sock > 0 && FD_ISSET(ctx.sock, &set); }

int serve(const Options& opt)
{
    // Signals are let in only while waiting, so a stop is never missed between checks.
    sigset_t blocked;
    sigset_t waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const bool tcp_client = opt.tcp && !opt.sends.empty();
    ether_ctx_t main_ctx = closed_context(opt.tcp ? ETHER_SOCK_STREAM : ETHER_SOCK_DGRAM, opt.port);
    main_ctx.tcp_client = tcp_client ? 1 : 0;
    std::array<ether_ctx_t, MAX_CONNECTIONS> connections;
    connections.fill(closed_context(ETHER_SOCK_STREAM, opt.port));

    if (ether_open(&main_ctx) != 0) {
        return 1;
    }
    if (tcp_client && !connect_to(&main_ctx, opt.to, opt.to_port)) {
        ether_close(&main_ctx);
        return 1;
    }
    const bool listening = opt.tcp && !tcp_client;
    if (listening && listen(main_ctx.sock, LISTEN_BACKLOG) != 0) {
        std::printf("listen error. (%d)\n", errno);
        ether_close(&main_ctx);
        return 1;
    }
    std::printf("READY\n");
    send_all(&main_ctx, opt);

    Responder responder(opt);
    while (!stop_requested) {
        fd_set readable;
        FD_ZERO(&readable);
        int max_fd = -1;
        watch(main_ctx, &readable, &max_fd);
        for (const ether_ctx_t& conn : connections) {
            watch(conn, &readable, &max_fd);
        }
        if (pselect(max_fd + 1, &readable, nullptr, nullptr, nullptr, &waiting) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::printf("select error. (%d)\n", errno);
            break;
        }
        for (ether_ctx_t& conn : connections) {
            if (ready(conn, readable)) {
                responder.receive(&conn);
            }
        }
        if (!ready(main_ctx, readable)) {
            continue;
        }
        if (!listening) {
            responder.receive(&main_ctx);
            continue;
        }
        socklen_t size = sizeof(sockaddr_in);
        sockaddr_in peer{};
        const int sock = accept(main_ctx.sock, reinterpret_cast<sockaddr*>(&peer), &size);
        if (sock < 0) {
            continue;
        }
        ether_ctx_t* slot = nullptr;
        for (ether_ctx_t& conn : connections) {
            if (conn.sock < 0) {
                slot = &conn;
                break;
            }
        }
        if (slot == nullptr) {
            close(sock); // more connections than a test should ever need
            continue;
        }
        slot->sock = sock;
        slot->peer_addr = peer;
    }

    for (ether_ctx_t& conn : connections) {
        ether_close(&conn);
    }
    ether_close(&main_ctx);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        return 1;
    }
    return serve(opt);
}
