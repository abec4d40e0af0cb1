// Malformed-traffic soak: one host floods a `tavrisk -D --tcp` node with bad
// datagrams, others abuse its TCP side, and a well-behaved controller's Gets
// must still be answered, with no crash and no growth in memory or descriptors.
//
// TAVRISK_SOAK_DATAGRAMS sets the flood's size (default 20000, a few seconds);
// TAVRISK_SOAK_RATE its pace in datagrams per second (default 5000).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lan/lan_support.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::VirtualLan;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t ECHONET_PORT = 3610;

size_t env_number(const char* name, size_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' && value > 0 ? static_cast<size_t>(value) : fallback;
}

struct ProcessFigures {
    long rss_kb = -1; // VmRSS
    int fds = -1;     // entries of /proc/<pid>/fd
};

ProcessFigures figures_of(pid_t pid)
{
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            figures.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        figures.fds = 0;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++figures.fds;
            }
        }
        closedir(dir);
    }
    return figures;
}

sockaddr_in address_of(const Host& host)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ECHONET_PORT);
    inet_pton(AF_INET, host.addr.c_str(), &address.sin_addr);
    return address;
}

// A request header: EHD, the TID, SEOJ controller, DEOJ, ESV and OPC.
std::vector<uint8_t> header(std::mt19937& random, uint8_t deoj_instance, uint8_t esv, uint8_t opc)
{
    return {0x10,
            0x81,
            static_cast<uint8_t>(random()),
            static_cast<uint8_t>(random()),
            0x05,
            0xFF,
            0x01,
            0x0E,
            0xF0,
            deoj_instance,
            esv,
            opc};
}

void append_random(std::mt19937& random, std::vector<uint8_t>& bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(random()));
    }
}

// The n-th datagram of the flood: each kind in turn, with random content.
std::vector<uint8_t> malformed(std::mt19937& random, size_t n)
{
    std::vector<uint8_t> bytes;
    switch (n % 8) {
    case 0: // a header cut short
        bytes = header(random, 0x01, 0x62, 0x01);
        bytes.resize(random() % 12);
        break;
    case 1: // OPC says more blocks than there are
        bytes = header(random, 0x01, static_cast<uint8_t>(0x60 + random() % 16),
                       static_cast<uint8_t>(2 + random() % 254));
        bytes.insert(bytes.end(), {0x80, 0x00});
        break;
    case 2: // PDC says more bytes than there are
        bytes = header(random, 0x01, static_cast<uint8_t>(0x60 + random() % 16), 0x01);
        bytes.insert(bytes.end(), {0x8A, static_cast<uint8_t>(2 + random() % 254)});
        append_random(random, bytes, random() % 2);
        break;
    case 3: // SetGet whose OPCGet lies or is missing
        bytes = header(random, 0x01, 0x6E, 0x01);
        bytes.insert(bytes.end(), {0x80, 0x01, 0x30});
        if (random() % 4 != 0) {
            bytes.push_back(static_cast<uint8_t>(1 + random() % 255));
            append_random(random, bytes, random() % 4);
        }
        break;
    case 4: // instance 0xFF, otherwise well formed
        bytes = header(random, 0xFF, static_cast<uint8_t>(0x60 + random() % 16), 0x01);
        bytes.insert(bytes.end(), {0x80, 0x00});
        break;
    case 5: // 2048 bytes and more behind a plausible header
        bytes = header(random, 0x01, 0x62, static_cast<uint8_t>(random()));
        append_random(random, bytes, 2048 - bytes.size() + random() % 2048);
        break;
    case 6: // a request header and random blocks
        bytes = header(random, static_cast<uint8_t>(random() % 3), static_cast<uint8_t>(0x60 + random() % 16),
                       static_cast<uint8_t>(random()));
        append_random(random, bytes, random() % 64);
        break;
    default: // noise
        append_random(random, bytes, 1 + random() % 200);
        break;
    }
    return bytes;
}

// A non-blocking TCP connection to the node, or -1 when it was not established
// within the time-out (a full backlog drops the SYN).
int connect_tcp(const sockaddr_in& node, int receive_buffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (receive_buffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&node), sizeof node) != 0 && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&wait, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            return fd;
        }
        close(fd);
        return -1;
    }
    return fd;
}

void abort_connection(int fd)
{
    const linger reset{1, 0}; // closes with a reset, not a graceful FIN
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

struct SoakCounts {
    std::atomic<size_t> datagrams{0};
    std::atomic<size_t> tcp_connections{0};
    std::atomic<size_t> unread_requests{0};
    size_t valid_sent = 0;
    size_t valid_answered = 0;
};

// Floods the node with count malformed datagrams at rate per second.
void flood(const VirtualLan& lan, const Host& from, const Host& node, size_t count, size_t rate, SoakCounts& counts)
{
    auto inside = lan.enter(from);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in target = address_of(node);
    std::mt19937 random(static_cast<uint32_t>(count));
    const auto start = Clock::now();
    for (size_t n = 0; n < count; ++n) {
        const std::vector<uint8_t> bytes = malformed(random, n);
        if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) >=
            0) {
            ++counts.datagrams;
        }
        if (n % 50 == 49) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * (n + 1) / rate));
        }
    }
    close(fd);
}

// Opens, stalls, half-sends and drops TCP connections until done.
void abuse_tcp(const VirtualLan& lan, const Host& from, const Host& node, const std::atomic<bool>& done,
               SoakCounts& counts)
{
    auto inside = lan.enter(from);
    const sockaddr_in target = address_of(node);
    const std::vector<uint8_t> get = tavrisk_test::frame("10 81 00 77 05 FF 01 0E F0 01 62 01 80 00");
    std::vector<int> stalled;
    for (size_t n = 0; !done; ++n) {
        const int fd = connect_tcp(target);
        if (fd < 0) {
            continue;
        }
        ++counts.tcp_connections;
        switch (n % 4) {
        case 0: // dropped at once
            abort_connection(fd);
            break;
        case 1: // half a frame, then gone
            (void)send(fd, get.data(), 5, MSG_NOSIGNAL);
            close(fd);
            break;
        case 2: // a whole request, the answer never read, then reset
            (void)send(fd, get.data(), get.size(), MSG_NOSIGNAL);
            abort_connection(fd);
            break;
        default: // open and silent for a while
            stalled.push_back(fd);
            break;
        }
        if (stalled.size() > 2) {
            close(stalled.front());
            stalled.erase(stalled.begin());
        }
        std::this_thread::sleep_for(20ms);
    }
    for (int fd : stalled) {
        close(fd);
    }
}

// One connection that asks for large answers and never reads them.
void never_read(const VirtualLan& lan, const Host& from, const Host& node, const std::atomic<bool>& done,
                SoakCounts& counts)
{
    auto inside = lan.enter(from);
    const std::vector<uint8_t> get = tavrisk_test::frame("10 81 00 78 05 FF 01 05 FF 01 62 03 9D 00 9E 00 9F 00");
    int fd = -1;
    while (!done) {
        if (fd < 0) {
            fd = connect_tcp(address_of(node), 1024);
            const int one = 1; // one request per segment: the node reads a frame per receive
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            continue;
        }
        const ssize_t sent = send(fd, get.data(), get.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(get.size())) {
            ++counts.unread_requests;
        } else if (sent < 0 && errno != EAGAIN) {
            close(fd); // the node dropped it: come back
            fd = -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (fd >= 0) {
        close(fd);
    }
}

// Sends valid Gets one at a time until done, each waiting up to a second (scaled) for its answer.
void control(const VirtualLan& lan, const Host& from, const Host& node, const std::atomic<bool>& done,
             SoakCounts& counts)
{
    auto inside = lan.enter(from);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(ECHONET_PORT); // the node answers at this port
    bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own);
    const sockaddr_in target = address_of(node);
    for (uint16_t tid = 0; !done; ++tid) {
        const uint8_t high = static_cast<uint8_t>(tid >> 8);
        const uint8_t low = static_cast<uint8_t>(tid);
        const std::vector<uint8_t> get{0x10, 0x81, high, low,  0x05, 0xFF, 0x01,
                                       0x0E, 0xF0, 0x01, 0x62, 0x01, 0x80, 0x00};
        const std::vector<uint8_t> answer{0x10, 0x81, high, low,  0x0E, 0xF0, 0x01, 0x05,
                                          0xFF, 0x01, 0x72, 0x01, 0x80, 0x01, 0x30};
        ++counts.valid_sent;
        // A datagram may be lost beside a flood on a loaded machine (the node's receive queue is
        // full, as a real LAN's would be): a controller asks once more, under the same TID.
        bool answered = false;
        for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
            sendto(fd, get.data(), get.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            const auto deadline = Clock::now() + tavrisk_test::scaled(1000ms);
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                pollfd wait{fd, POLLIN, 0};
                if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) != 1) {
                    break; // not answered in time
                }
                uint8_t buffer[2048];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n == static_cast<ssize_t>(answer.size()) && std::equal(answer.begin(), answer.end(), buffer)) {
                    answered = true;
                    break;
                }
            }
        }
        if (answered) {
            ++counts.valid_answered;
        }
        std::this_thread::sleep_for(2ms);
    }
    close(fd);
}

// Everything at once: the flood sets the length of the round.
void soak(const VirtualLan& lan, const Host& node, const Host& flooder, const Host& tcp, const Host& slow,
          const Host& controller, size_t datagrams, size_t rate, SoakCounts& counts)
{
    std::atomic<bool> done{false};
    std::thread abuse([&] { abuse_tcp(lan, tcp, node, done, counts); });
    std::thread unread([&] { never_read(lan, slow, node, done, counts); });
    std::thread valid([&] { control(lan, controller, node, done, counts); });
    flood(lan, flooder, node, datagrams, rate, counts);
    done = true;
    abuse.join();
    unread.join();
    valid.join();
}

// Waits for the daemon's descriptors to fall back to fds (it closes dropped connections on its next turns).
ProcessFigures settled_figures(pid_t pid, int fds)
{
    ProcessFigures figures = figures_of(pid);
    for (int attempt = 0; attempt < 50 && figures.fds > fds; ++attempt) {
        std::this_thread::sleep_for(100ms);
        figures = figures_of(pid);
    }
    return figures;
}

} // namespace

TEST(Soak, MalformedFloodAndTcpAbuseLeaveValidGetsAnswered)
{
    TAVRISK_REQUIRE_LAN();
    const size_t datagrams = env_number("TAVRISK_SOAK_DATAGRAMS", 20000);
    const size_t rate = env_number("TAVRISK_SOAK_RATE", 5000);
    VirtualLan lan;
    const Host& node = lan.add_host("node");
    const Host& flooder = lan.add_host("flood");
    const Host& tcp = lan.add_host("tcp");
    const Host& slow = lan.add_host("slow");
    const Host& controller = lan.add_host("ctl");
    tavrisk_test::Process& daemon = lan.spawn(node, {TAVRISK_BINARY, "-D", "--tcp", "--time=100"});
    ASSERT_TRUE(tavrisk_test::wait_until_serving(lan, controller, node)) << daemon.output();

    // A short round first, so that the figures before are taken with every path warmed up.
    SoakCounts warm_up;
    soak(lan, node, flooder, tcp, slow, controller, std::min<size_t>(2000, datagrams), rate, warm_up);
    const ProcessFigures before = settled_figures(daemon.pid(), figures_of(daemon.pid()).fds);
    ASSERT_GT(before.fds, 0);

    SoakCounts counts;
    soak(lan, node, flooder, tcp, slow, controller, datagrams, rate, counts);
    const ProcessFigures after = settled_figures(daemon.pid(), before.fds);
    const bool alive = daemon.running();
    const std::string errors = daemon.errors();
    const size_t crashes = (alive ? 0u : 1u) + (errors.find("Sanitizer") != std::string::npos ? 1u : 0u) +
                           (errors.find("runtime error") != std::string::npos ? 1u : 0u);

    const double answered = counts.valid_sent == 0 ? 0.0 : 100.0 * counts.valid_answered / counts.valid_sent;
    std::printf("soak: %zu malformed datagrams sent, %zu TCP connections opened and dropped, "
                "%zu requests never read; valid Gets answered %zu of %zu (%.2f%%); crashes %zu; "
                "daemon VmRSS %ld kB -> %ld kB, open descriptors %d -> %d\n",
                counts.datagrams.load(), counts.tcp_connections.load(), counts.unread_requests.load(),
                counts.valid_answered, counts.valid_sent, answered, crashes, before.rss_kb, after.rss_kb, before.fds,
                after.fds);
    testing::Test::RecordProperty("datagrams", std::to_string(counts.datagrams.load()));
    testing::Test::RecordProperty("valid_answered", std::to_string(counts.valid_answered));
    testing::Test::RecordProperty("valid_sent", std::to_string(counts.valid_sent));

    EXPECT_EQ(counts.datagrams.load(), datagrams);
    EXPECT_GT(counts.tcp_connections.load(), 0u);
    EXPECT_GT(counts.valid_sent, 100u);
    EXPECT_GE(counts.valid_answered * 1000, counts.valid_sent * 999) << daemon.output().substr(0, 4000);
    EXPECT_EQ(crashes, 0u) << errors;
    // Fewer is fine: a connection of the warm-up may still have been open before.
    EXPECT_LE(after.fds, before.fds);
    // Page-granular noise only: a leak per datagram or connection would be far larger.
    EXPECT_LE(after.rss_kb, before.rss_kb + 256);
}
