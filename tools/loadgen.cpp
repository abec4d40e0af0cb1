// Load generator: keeps a window of Get requests outstanding against one
// ECHONET Lite node over UDP for a fixed time, matches the answers by TID, and
// reports the answered rate, the p50 and p99 latency, and the server's CPU time
// per answer (from /proc/<pid>/stat of --server-pid, before and after).
//
//   loadgen --addr=ADDR [--port=3610] [--local-port=3610] [--eoj=0x05FF01] [--epc=0x80]
//           [--window=1] [--seconds=5] [--warmup=0.5] [--timeout-ms=200]
//           [--server-pid=PID] [--oneline]
//
// A request unanswered after --timeout-ms counts as lost and is replaced, so
// the window stays full. Only answers that arrive during the measured
// --seconds (after --warmup) count. --oneline prints one line of key=value
// pairs instead of the report. Exit status: 0 when answers came, 1 when none
// did, 2 on a usage or set-up error. Nodes send their answers to port 3610,
// so this listens there: run it only inside a network namespace made for testing.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/frame_writer.hpp"
#include "tools/tool_common.h"

namespace {

constexpr size_t GET_SIZE = FRAME_OFF_BLOCKS + 2; // header, then one EPC with PDC 0
constexpr uint16_t ECHONET_UDP_PORT = 3610;
constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;
constexpr unsigned long WINDOW_MAX = 16384; // well inside the TID space, so TIDs never collide

struct options {
    in_addr addr{};
    unsigned long port = ECHONET_UDP_PORT;
    unsigned long local_port = ECHONET_UDP_PORT;
    unsigned long eoj = EOJ_CONTROLLER;
    unsigned long epc = 0x80;
    unsigned long window = 1;
    double seconds = 5.0;
    double warmup = 0.5;
    unsigned long timeout_ms = 200;
    long server_pid = 0; // 0: no server CPU figure
    bool oneline = false;
};

constexpr const char* USAGE =
    "usage: loadgen --addr=ADDR [--port=N] [--local-port=N] [--eoj=0xGGCCII] [--epc=0xNN]\n"
    "               [--window=N] [--seconds=S] [--warmup=S] [--timeout-ms=N] [--server-pid=PID] [--oneline]\n";

int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

bool parse_seconds(const char* text, double* out)
{
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0) || value > 86400.0) {
        return false;
    }
    *out = value;
    return true;
}

bool parse_options(int argc, char** argv, options* o)
{
    bool have_addr = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        unsigned long pid = 0;
        bool ok;
        if (std::strcmp(arg, "--oneline") == 0) {
            ok = o->oneline = true;
        } else if ((v = option_value(arg, "addr")) != nullptr) {
            ok = have_addr = inet_pton(AF_INET, v, &o->addr) == 1;
        } else if ((v = option_value(arg, "port")) != nullptr) {
            ok = parse_number(v, 65535, &o->port) == 0 && o->port != 0;
        } else if ((v = option_value(arg, "local-port")) != nullptr) {
            ok = parse_number(v, 65535, &o->local_port) == 0;
        } else if ((v = option_value(arg, "eoj")) != nullptr) {
            ok = parse_number(v, EOJ_MASK, &o->eoj) == 0;
        } else if ((v = option_value(arg, "epc")) != nullptr) {
            ok = parse_number(v, 0xFF, &o->epc) == 0;
        } else if ((v = option_value(arg, "window")) != nullptr) {
            ok = parse_number(v, WINDOW_MAX, &o->window) == 0 && o->window != 0;
        } else if ((v = option_value(arg, "seconds")) != nullptr) {
            ok = parse_seconds(v, &o->seconds) && o->seconds > 0.0;
        } else if ((v = option_value(arg, "warmup")) != nullptr) {
            ok = parse_seconds(v, &o->warmup);
        } else if ((v = option_value(arg, "timeout-ms")) != nullptr) {
            ok = parse_number(v, 60000, &o->timeout_ms) == 0 && o->timeout_ms != 0;
        } else if ((v = option_value(arg, "server-pid")) != nullptr) {
            ok = parse_number(v, 0x7FFFFFFF, &pid) == 0 && pid != 0;
            o->server_pid = static_cast<long>(pid);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "loadgen: bad option %s\n", arg);
            return false;
        }
    }
    if (!have_addr) {
        std::fprintf(stderr, "loadgen: --addr=ADDR is required\n");
        return false;
    }
    return true;
}

// utime + stime of a process (all its threads) in nanoseconds, from /proc/<pid>/stat.
std::optional<int64_t> process_cpu_ns(long pid)
{
    std::string text;
    if (FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char chunk[1024];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, got);
        }
        std::fclose(file);
    }
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Field 3 (state) comes first; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (number == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            const long ticks = sysconf(_SC_CLK_TCK);
            return static_cast<int64_t>((utime + stime) * static_cast<unsigned long long>(NS_PER_SECOND / ticks));
        }
    }
    return std::nullopt;
}

int64_t own_cpu_ns()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * NS_PER_SECOND + t.tv_usec * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

struct counters {
    uint64_t sent = 0;
    uint64_t answered = 0; // Get_Res and Get_SNA with an outstanding TID
    uint64_t sna = 0;      // of those, Get_SNA
    uint64_t lost = 0;     // no answer within the time-out
    uint64_t late = 0;     // an answer after its request was given up, or a repeated one
    uint64_t send_errors = 0;
    std::vector<uint32_t> latency_ns;
};

class load_run {
public:
    load_run(const options& o, int sock) : o_(o), sock_(sock), sent_at_(65536, 0)
    {
        node_.sin_family = AF_INET;
        node_.sin_addr = o.addr;
        node_.sin_port = htons(static_cast<uint16_t>(o.port));
        frame_writer writer(request_);
        writer.write_header(0, EOJ_CONTROLLER, static_cast<uint32_t>(o.eoj));
        if (!writer.append(static_cast<uint8_t>(o.epc), {})) {
            std::abort(); // one empty block always fits the Get buffer
        }
        writer.finish(ESV_Get);
    }

    // Runs the warm-up and the measured time; the figures are those of the measured time.
    void run()
    {
        const int64_t start = now_ns();
        const int64_t measure_from = start + static_cast<int64_t>(o_.warmup * NS_PER_SECOND);
        const int64_t end = measure_from + static_cast<int64_t>(o_.seconds * NS_PER_SECOND);
        for (unsigned long i = 0; i < o_.window; ++i) {
            send_request();
        }
        for (;;) {
            int64_t now = now_ns();
            if (!measuring_ && now >= measure_from) {
                begin_measuring(now);
            }
            if (now >= end) {
                break;
            }
            int64_t wake = std::min(end, expire_overdue(now));
            if (!measuring_) {
                wake = std::min(wake, measure_from);
            }
            timespec wait{};
            int64_t left = std::max<int64_t>(wake - now, 0);
            wait.tv_sec = left / NS_PER_SECOND;
            wait.tv_nsec = left % NS_PER_SECOND;
            pollfd watch{sock_, POLLIN, 0};
            if (ppoll(&watch, 1, &wait, nullptr) > 0) {
                receive_all();
            }
        }
        measured_ns = now_ns() - measured_from_;
        if (o_.server_pid != 0) {
            std::optional<int64_t> after = process_cpu_ns(o_.server_pid);
            if (server_cpu_before_ && after) {
                server_cpu_ns = *after - *server_cpu_before_;
            } else {
                std::fprintf(stderr, "loadgen: cannot read the CPU time of process %ld\n", o_.server_pid);
            }
        }
        own_cpu = own_cpu_ns() - own_cpu_before_;
    }

    counters figures;
    int64_t measured_ns = 0;
    std::optional<int64_t> server_cpu_ns;
    int64_t own_cpu = 0;

private:
    void begin_measuring(int64_t now)
    {
        measuring_ = true;
        measured_from_ = now;
        figures = counters{};
        figures.latency_ns.reserve(1 << 20);
        if (o_.server_pid != 0) {
            server_cpu_before_ = process_cpu_ns(o_.server_pid);
        }
        own_cpu_before_ = own_cpu_ns();
    }

    void send_request()
    {
        while (sent_at_[next_tid_] != 0) {
            ++next_tid_; // still outstanding from a lap ago
        }
        uint16_t tid = next_tid_++;
        store_be16(request_ + FRAME_OFF_TID, tid);
        // Stamped before sending: on a virtual link the answer can be queued before sendto returns.
        sent_at_[tid] = now_ns();
        if (sendto(sock_, request_, GET_SIZE, 0, reinterpret_cast<const sockaddr*>(&node_), sizeof node_) < 0) {
            ++figures.send_errors; // left outstanding: the time-out replaces it
        }
        pending_.push_back(tid);
        ++figures.sent;
    }

    // Gives up requests older than the time-out, replacing each; returns when the oldest is due.
    int64_t expire_overdue(int64_t now)
    {
        const int64_t timeout = static_cast<int64_t>(o_.timeout_ms) * NS_PER_MS;
        while (!pending_.empty()) {
            uint16_t tid = pending_.front();
            if (sent_at_[tid] == 0) {
                pending_.pop_front(); // answered
                continue;
            }
            if (now - sent_at_[tid] < timeout) {
                return sent_at_[tid] + timeout;
            }
            sent_at_[tid] = 0;
            pending_.pop_front();
            ++figures.lost;
            send_request();
        }
        return now + timeout;
    }

    void receive_all()
    {
        uint8_t frame[FRAME_BUF_SIZE];
        for (;;) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t received =
                recvfrom(sock_, frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (received < 0) {
                return; // empty, or an error the next wait will show again
            }
            const int64_t now = now_ns();
            const size_t length = static_cast<size_t>(received);
            if (from.sin_addr.s_addr != o_.addr.s_addr || length < FRAME_HEADER_SIZE ||
                frame[FRAME_OFF_EHD1] != FRAME_EHD1 || frame[FRAME_OFF_EHD2] != FRAME_EHD2) {
                continue;
            }
            const uint8_t esv = frame[FRAME_OFF_ESV];
            if (esv != ESV_Get_Res && esv != ESV_Get_SNA) {
                continue;
            }
            const uint16_t tid = load_be16(frame + FRAME_OFF_TID);
            if (sent_at_[tid] == 0) {
                ++figures.late;
                continue;
            }
            const int64_t latency = now - sent_at_[tid];
            sent_at_[tid] = 0;
            if (measuring_) {
                ++figures.answered;
                figures.sna += esv == ESV_Get_SNA ? 1 : 0;
                figures.latency_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(latency, UINT32_MAX)));
            }
            send_request();
        }
    }

    const options& o_;
    int sock_;
    sockaddr_in node_{};
    uint8_t request_[GET_SIZE] = {};
    uint16_t next_tid_ = 1;
    std::vector<int64_t> sent_at_; // by TID; 0 when not outstanding
    std::deque<uint16_t> pending_; // TIDs in the order sent
    bool measuring_ = false;
    int64_t measured_from_ = 0;
    std::optional<int64_t> server_cpu_before_;
    int64_t own_cpu_before_ = 0;
};

// Nearest-rank percentile of sorted values, in microseconds.
double percentile_us(const std::vector<uint32_t>& sorted, double fraction)
{
    if (sorted.empty()) {
        return NAN;
    }
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1] / 1000.0;
}

void report(const options& o, load_run& run)
{
    counters& f = run.figures;
    std::sort(f.latency_ns.begin(), f.latency_ns.end());
    const double seconds = static_cast<double>(run.measured_ns) / NS_PER_SECOND;
    const double rate = seconds > 0 ? static_cast<double>(f.answered) / seconds : 0.0;
    const double p50 = percentile_us(f.latency_ns, 0.50);
    const double p99 = percentile_us(f.latency_ns, 0.99);
    auto per_answer_us = [&](std::optional<int64_t> ns) -> std::string {
        if (!ns || f.answered == 0) {
            return "-";
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(*ns) / 1000.0 / static_cast<double>(f.answered));
        return text;
    };
    const std::string server_cpu = per_answer_us(run.server_cpu_ns);
    const std::string client_cpu = per_answer_us(run.own_cpu);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &o.addr, addr, sizeof addr);

    if (o.oneline) {
        std::printf("rate=%.1f answered=%llu p50_us=%.1f p99_us=%.1f server_cpu_us=%s client_cpu_us=%s sent=%llu "
                    "lost=%llu late=%llu sna=%llu send_errors=%llu window=%lu seconds=%.3f\n",
                    rate, static_cast<unsigned long long>(f.answered), p50, p99, server_cpu.c_str(),
                    client_cpu.c_str(), static_cast<unsigned long long>(f.sent),
                    static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.late),
                    static_cast<unsigned long long>(f.sna), static_cast<unsigned long long>(f.send_errors), o.window,
                    seconds);
        return;
    }
    std::printf("loadgen: Get of 0x%02lX to 0x%06lX at %s:%lu, window %lu, %.3f s measured\n", o.epc, o.eoj, addr,
                o.port, o.window, seconds);
    std::printf("  answered  %llu (%.1f/s), of them SNA %llu\n", static_cast<unsigned long long>(f.answered), rate,
                static_cast<unsigned long long>(f.sna));
    std::printf("  sent      %llu, lost %llu, late %llu, send errors %llu\n", static_cast<unsigned long long>(f.sent),
                static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.late),
                static_cast<unsigned long long>(f.send_errors));
    std::printf("  latency   p50 %.1f us, p99 %.1f us\n", p50, p99);
    if (o.server_pid != 0) {
        std::printf("  server    %s us CPU per answer (pid %ld)\n", server_cpu.c_str(), o.server_pid);
    }
    std::printf("  loadgen   %s us CPU per answer\n", client_cpu.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse_options(argc, argv, &o)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (o.server_pid != 0 && !process_cpu_ns(o.server_pid)) {
        std::fprintf(stderr, "loadgen: cannot read /proc/%ld/stat\n", o.server_pid);
        return 2;
    }
    int sock = bind_udp_port(static_cast<uint16_t>(o.local_port));
    if (sock < 0) {
        std::fprintf(stderr, "loadgen: port %lu: %s\n", o.local_port, std::strerror(errno));
        return 2;
    }
    load_run run(o, sock);
    run.run();
    close(sock);
    report(o, run);
    return run.figures.answered > 0 ? 0 : 1;
}
