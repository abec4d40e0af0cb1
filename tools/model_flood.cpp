// Hostile announcer: sends INF frames to one node from many invented source
// addresses, each claiming objects full of long values that change every
// round, at a fixed rate for a fixed time. With --server-pid it reports the
// server's CPU time over the run and its VmRSS at the start, at its peak
// (sampled every 50 ms) and at the end.
//
//   model_flood --to=ADDR --from=ADDR [--senders=150] [--objects=4] [--bytes=200]
//               [--epcs=128] [--rate=5000] [--seconds=5] [--server-pid=PID]
//
// The invented addresses are --from and the --senders-1 after it; they must be
// local to the host (ip route add local 10.77.0.128/25 dev lo), since each frame
// leaves from its sender's address (IP_PKTINFO). Output: one line of key=value
// pairs. Exit status 0 when every frame went out, 1 when sends failed, 2 on a
// usage or set-up error. Sends from port 3610: run it only inside a network
// namespace made for testing.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/frame.hpp"
#include "engine/frame_writer.hpp"
#include "tools/tool_common.h"

namespace {

constexpr uint16_t ECHONET_UDP_PORT = 3610;
constexpr size_t FRAME_ROOM = 1400;          // one Ethernet frame, with the IP and UDP headers
constexpr uint32_t FLOOD_CLASS = 0x027D00;   // storage batteries, instances 1 up
constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t SAMPLE_NS = 50000000;

struct options {
    in_addr to{};
    uint32_t from = 0; // host order
    unsigned long senders = 150;
    unsigned long objects = 4;
    unsigned long bytes = 200;
    unsigned long epcs = 128;
    unsigned long rate = 5000;
    unsigned long seconds = 5;
    unsigned long server_pid = 0;
};

const char* const usage = "usage: model_flood --to=ADDR --from=ADDR [--senders=N] [--objects=N] [--bytes=N]\n"
                          "                   [--epcs=N] [--rate=N] [--seconds=N] [--server-pid=PID]\n";

bool parse_options(int argc, char** argv, options* o)
{
    bool to = false;
    bool from = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        bool ok = true;
        if ((v = option_value(arg, "to")) != nullptr) {
            ok = to = inet_pton(AF_INET, v, &o->to) == 1;
        } else if ((v = option_value(arg, "from")) != nullptr) {
            in_addr first{};
            ok = from = inet_pton(AF_INET, v, &first) == 1;
            o->from = ntohl(first.s_addr);
        } else if ((v = option_value(arg, "senders")) != nullptr) {
            ok = parse_number(v, 65536, &o->senders) == 0 && o->senders != 0;
        } else if ((v = option_value(arg, "objects")) != nullptr) {
            ok = parse_number(v, 255, &o->objects) == 0 && o->objects != 0;
        } else if ((v = option_value(arg, "bytes")) != nullptr) {
            ok = parse_number(v, 253, &o->bytes) == 0 && o->bytes != 0;
        } else if ((v = option_value(arg, "epcs")) != nullptr) {
            ok = parse_number(v, 128, &o->epcs) == 0 && o->epcs != 0;
        } else if ((v = option_value(arg, "rate")) != nullptr) {
            ok = parse_number(v, 1000000, &o->rate) == 0 && o->rate != 0;
        } else if ((v = option_value(arg, "seconds")) != nullptr) {
            ok = parse_number(v, 3600, &o->seconds) == 0 && o->seconds != 0;
        } else if ((v = option_value(arg, "server-pid")) != nullptr) {
            ok = parse_number(v, 0x7FFFFFFF, &o->server_pid) == 0 && o->server_pid != 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "model_flood: bad option %s\n%s", arg, usage);
            return false;
        }
    }
    if (!to || !from) {
        std::fprintf(stderr, "%s", usage);
        return false;
    }
    return true;
}

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

// utime + stime of the process in clock ticks; -1 when it cannot be read.
long long cpu_ticks(unsigned long pid)
{
    char text[1024] = {};
    if (FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        (void)std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
    }
    const char* close = std::strrchr(text, ')');
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3, utime and stime fields 14 and 15.
    if (close == nullptr ||
        std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
        return -1;
    }
    return static_cast<long long>(utime + stime);
}

// The frames of one round: every sender's every object, its EPCs in as many frames as they need.
struct frame_plan {
    uint32_t sender = 0; // host order
    uint32_t eoj = 0;
    unsigned first_epc = 0;
    unsigned count = 0;
};

std::vector<frame_plan> plan_round(const options& o)
{
    const unsigned per_frame = static_cast<unsigned>(
        std::max<unsigned long>(1, std::min<unsigned long>((FRAME_ROOM - FRAME_OFF_BLOCKS) / (2 + o.bytes), 255)));
    std::vector<frame_plan> plan;
    for (unsigned long s = 0; s < o.senders; ++s) {
        for (unsigned long object = 1; object <= o.objects; ++object) {
            for (unsigned first = 0; first < o.epcs; first += per_frame) {
                plan.push_back({static_cast<uint32_t>(o.from + s), static_cast<uint32_t>(FLOOD_CLASS | object), first,
                                static_cast<unsigned>(std::min<unsigned long>(per_frame, o.epcs - first))});
            }
        }
    }
    return plan;
}

size_t write_frame(const frame_plan& p, const options& o, uint32_t round, std::span<uint8_t> buffer)
{
    frame_writer writer(buffer);
    writer.write_header(static_cast<uint16_t>(round), p.eoj, EOJ_CONTROLLER);
    std::vector<uint8_t> value(o.bytes);
    for (unsigned i = 0; i < p.count; ++i) {
        const auto epc = static_cast<uint8_t>(0x80 + p.first_epc + i);
        for (size_t b = 0; b < value.size(); ++b) {
            value[b] = static_cast<uint8_t>(round + b + epc);
        }
        if (!writer.append(epc, value)) {
            break;
        }
    }
    return writer.finish(ESV_INF);
}

bool send_from(int sock, uint32_t source, const in_addr& to, std::span<const uint8_t> frame)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr = to;
    peer.sin_port = htons(ECHONET_UDP_PORT);
    iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return sendmsg(sock, &message, 0) == static_cast<ssize_t>(frame.size());
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse_options(argc, argv, &o)) {
        return 2;
    }
    int sock = bind_udp_port(ECHONET_UDP_PORT);
    if (sock < 0) {
        std::fprintf(stderr, "model_flood: cannot bind port %u: %s\n", ECHONET_UDP_PORT, std::strerror(errno));
        return 2;
    }
    const std::vector<frame_plan> plan = plan_round(o);
    const long rss_start = o.server_pid != 0 ? process_rss_kb(o.server_pid) : -1;
    const long long cpu_start = o.server_pid != 0 ? cpu_ticks(o.server_pid) : -1;
    long rss_peak = rss_start;
    const int64_t start = now_ns();
    const int64_t end = start + static_cast<int64_t>(o.seconds) * NS_PER_SECOND;
    int64_t next_sample = start + SAMPLE_NS;
    uint64_t sent = 0;
    uint64_t failed = 0;
    uint8_t buffer[FRAME_BUF_SIZE];
    for (int64_t now = start; now < end; now = now_ns()) {
        // Frames due by now at the rate; the rest of the millisecond is slept.
        const auto due = static_cast<uint64_t>((now - start) / 1000 * static_cast<int64_t>(o.rate) / 1000000);
        for (; sent + failed < due; ) {
            const uint64_t n = sent + failed;
            const frame_plan& p = plan[n % plan.size()];
            const auto round = static_cast<uint32_t>(n / plan.size());
            const size_t length = write_frame(p, o, round, buffer);
            if (send_from(sock, p.sender, o.to, {buffer, length})) {
                ++sent;
            } else {
                ++failed;
            }
        }
        if (o.server_pid != 0 && now >= next_sample) {
            rss_peak = std::max(rss_peak, process_rss_kb(o.server_pid));
            next_sample = now + SAMPLE_NS;
        }
        usleep(1000);
    }
    close(sock);
    const double seconds = static_cast<double>(now_ns() - start) / NS_PER_SECOND;
    std::printf("sent=%llu failed=%llu seconds=%.2f rate=%.0f", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(failed), seconds, static_cast<double>(sent) / seconds);
    if (o.server_pid != 0) {
        const long long cpu = cpu_ticks(o.server_pid) - cpu_start;
        const double cpu_seconds = static_cast<double>(cpu) / static_cast<double>(sysconf(_SC_CLK_TCK));
        std::printf(" server_cpu_s=%.2f server_core_share=%.3f rss_start_kb=%ld rss_peak_kb=%ld rss_end_kb=%ld",
                    cpu_seconds, cpu_seconds / seconds, rss_start, std::max(rss_peak, process_rss_kb(o.server_pid)),
                    process_rss_kb(o.server_pid));
    }
    std::printf("\n");
    return failed == 0 ? 0 : 1;
}
