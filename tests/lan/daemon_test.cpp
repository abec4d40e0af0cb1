// Daemon mode end to end: tavrisk -D in one host, scripted nodes in others.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "engine/frame.hpp"
#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::VirtualLan;
using std::chrono::milliseconds;
using tavrisk_test::lines_with;

namespace {

const std::string startup_inf = "10 81 00 00 0E F0 01 0E F0 01 73 01 D5 04 01 05 FF 01";

class DaemonTest : public testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        lan_ = std::make_unique<VirtualLan>();
        node_ = &lan_->add_host("node");
        peer_ = &lan_->add_host("peer");
        watcher_ = &lan_->add_host("watch");
        // Listeners first, so that they see the start-up announcement.
        peer_listener_ = &responder(*peer_, {});
        watcher_listener_ = &responder(*watcher_, {});
    }

    Process& responder(const Host& host, std::vector<std::string> options)
    {
        options.insert(options.begin(), TAVRISK_RESPONDER);
        Process& process = lan_->spawn(host, options);
        EXPECT_TRUE(process.wait_for_output("READY\n", 2000ms)) << process.errors();
        return process;
    }

    void start_daemon(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {TAVRISK_BINARY, "-D", "--time=100"});
        daemon_ = &lan_->spawn(*node_, options);
        ASSERT_TRUE(peer_listener_->wait_for_lines("RECV", 1, 2000ms)) << daemon_->output();
    }

    // Sends frames from the peer's port 4000 to the node; the node answers at port 3610.
    void send(const std::vector<std::string>& frames)
    {
        std::vector<std::string> options{"--port=4000", "--to=" + node_->addr, "--to-port=3610"};
        for (const std::string& frame : frames) {
            options.push_back("--send=" + frame);
        }
        Process& sender = responder(*peer_, options);
        sender.stop();
    }

    // True when a UDP Get with this TID, sent now, is answered within the limit.
    bool answers_udp_within(const std::string& tid, std::chrono::milliseconds limit)
    {
        send({"10 81 " + tid + " 05 FF 01 0E F0 01 62 01 80 00"});
        return peer_listener_->wait_for_output("RECV " + node_->addr + " 10 81 " + tid +
                                                   " 0E F0 01 05 FF 01 72 01 80 01 30\n",
                                               limit);
    }

    // The frames the peer's listener received from the node, in order.
    std::vector<std::string> received(const Process& listener, size_t count)
    {
        std::string prefix = "RECV " + node_->addr + " ";
        listener.wait_for_lines(prefix, count, 2000ms);
        std::vector<std::string> frames;
        for (const std::string& line : lines_with(listener.output(), prefix)) {
            frames.push_back(line.substr(prefix.size()));
        }
        return frames;
    }

    // Two nodes each send 40 Gets at once; each gets its 40 answers.
    void expect_bursts_answered(const std::vector<std::string>& daemon_options)
    {
        start_daemon(daemon_options);
        auto burst = [this](const Host& host, int first_tid) {
            std::vector<std::string> args{"--port=4000", "--to=" + node_->addr, "--to-port=3610"};
            std::vector<std::string> answers{startup_inf};
            for (int tid = first_tid; tid < first_tid + 40; ++tid) {
                char text[8];
                std::snprintf(text, sizeof text, "%02X %02X", tid >> 8, tid & 0xFF);
                args.push_back(std::string("--send=10 81 ") + text + " 05 FF 01 0E F0 01 62 01 80 00");
                answers.push_back(std::string("10 81 ") + text + " 0E F0 01 05 FF 01 72 01 80 01 30");
            }
            responder(host, args);
            return answers;
        };
        const std::vector<std::string> peer_answers = burst(*peer_, 0x0100);
        const std::vector<std::string> watcher_answers = burst(*watcher_, 0x0200);
        EXPECT_EQ(received(*peer_listener_, peer_answers.size()), peer_answers);
        EXPECT_EQ(received(*watcher_listener_, watcher_answers.size()), watcher_answers);
    }

    std::unique_ptr<VirtualLan> lan_;
    const Host* node_ = nullptr;
    const Host* peer_ = nullptr;
    const Host* watcher_ = nullptr;
    Process* peer_listener_ = nullptr;
    Process* watcher_listener_ = nullptr;
    Process* daemon_ = nullptr;
};

} // namespace

TEST_F(DaemonTest, AnnouncesOnceThenAnswersRequestsAtTheRemotePort)
{
    start_daemon();
    EXPECT_EQ(received(*peer_listener_, 1), std::vector<std::string>{startup_inf});
    EXPECT_EQ(received(*watcher_listener_, 1), std::vector<std::string>{startup_inf});

    struct {
        std::string request;
        std::string answer; // empty: no answer is due
    } cases[] = {
        {"10 81 00 05 05 FF 01 0E F0 01 62 01 80 00", "10 81 00 05 0E F0 01 05 FF 01 72 01 80 01 30"},
        {"10 81 00 06 05 FF 01 0E F0 00 62 01 80 00", "10 81 00 06 0E F0 01 05 FF 01 72 01 80 01 30"},
        {"10 81 00 07 05 FF 01 05 FF 00 62 01 80 00", "10 81 00 07 05 FF 01 05 FF 01 72 01 80 01 30"},
        {"10 81 00 08 05 FF 01 02 7D 00 62 01 80 00", ""}, // a class this node does not have
        {"10 81 00 09 05 FF 01 0E F0 01 61 01 8A 03 00 00 77", "10 81 00 09 0E F0 01 05 FF 01 51 01 8A 03 00 00 77"},
        {"10 81 00 0A 05 FF 01 0E F0 01 61 01 BF 02 80 05", "10 81 00 0A 0E F0 01 05 FF 01 71 01 BF 00"},
        // The stored bit 15 (clear) wins over the written one.
        {"10 81 00 0B 05 FF 01 0E F0 01 62 01 BF 00", "10 81 00 0B 0E F0 01 05 FF 01 72 01 BF 02 00 05"},
        {"10 81 00 0C 05 FF 01 0E F0 01 62 01 D5 00", "10 81 00 0C 0E F0 01 05 FF 01 52 01 D5 00"},
        {"10 81 00 0D 05 FF 01 0E F0 01 60 01 80 01 30", ""}, // SetI that succeeds
        {"10 81 00 0E 05 FF 01 05 FF 01 62 03 9D 00 9E 00 9F 00",
         "10 81 00 0E 05 FF 01 05 FF 01 72 03 9D 04 03 80 81 88 9E 0A 09 80 81 87 8F 93 97 98 99 C2 "
         "9F 11 29 51 11 11 13 11 11 11 13 13 13 13 11 11 13 13 13"},
        {"10 81 00 0F 05 FF 01 0E F0 01 62 03 9D 00 9E 00 9F 00",
         "10 81 00 0F 0E F0 01 05 FF 01 72 03 9D 03 02 80 D5 9E 03 02 80 BF "
         "9F 11 12 01 00 01 21 20 00 20 20 01 01 01 01 01 03 03 0A"},
    };
    std::vector<std::string> expected{startup_inf};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        send({c.request});
        if (!c.answer.empty()) {
            expected.push_back(c.answer);
        }
        // A probe after each request shows that nothing else was sent in between.
        send({"10 81 FF FF 05 FF 01 0E F0 01 62 01 80 00"});
        expected.push_back("10 81 FF FF 0E F0 01 05 FF 01 72 01 80 01 30");
        EXPECT_EQ(received(*peer_listener_, expected.size()), expected);
    }
}

TEST_F(DaemonTest, InstanceListRequestIsAnsweredToTheGroup)
{
    start_daemon();
    send({"10 81 00 21 05 FF 01 0E F0 01 63 01 D5 00"});
    std::vector<std::string> expected{startup_inf, "10 81 00 21 0E F0 01 05 FF 01 73 01 D5 04 01 05 FF 01"};
    EXPECT_EQ(received(*watcher_listener_, 2), expected);
    EXPECT_EQ(received(*peer_listener_, 2), expected);
}

TEST_F(DaemonTest, PrintsWhatOtherNodesReportAndAnswersInfc)
{
    start_daemon();
    send({"10 81 00 31 02 7D 01 0E F0 01 72 01 E2 04 00 00 03 E8", "10 81 00 32 02 7D 01 0E F0 01 74 01 E4 01 32"});
    EXPECT_EQ(received(*peer_listener_, 2),
              (std::vector<std::string>{startup_inf, "10 81 00 32 0E F0 01 02 7D 01 7A 01 E4 00"}));
    EXPECT_TRUE(daemon_->wait_for_output("(0x32) \n", 1000ms));
    EXPECT_EQ(daemon_->output(), tavrisk_test::start_banner + " EPC=0xE2 (4) <remaining_amount_of_storage_one>\n"
                                                              "      1000[Wh](0x000003E8) \n"
                                                              " EPC=0xE4 (1) <remaining_amount_of_storage_three>\n"
                                                              "        50[%](0x32) \n");
}

// More datagrams than one wake-up takes, from two nodes at once: each answer
// must reach the node that asked, in order, none lost or crossed. Without
// --tcp the receive itself waits; with it, select does.
TEST_F(DaemonTest, BurstsFromTwoNodesAreAllAnsweredEachToItsSender) { expect_bursts_answered({}); }

TEST_F(DaemonTest, BurstsFromTwoNodesAreAllAnsweredWhileListeningOnTcp) { expect_bursts_answered({"--tcp"}); }

TEST_F(DaemonTest, BadFramesAreDroppedAndQueuedRequestsStillAnswered)
{
    start_daemon();
    send({"10 81 00 41 05 FF 01 0E F0 01 40 01 80 00",   // no such service class
          "10 81 00 42 05 FF 01 0E F0 FF 62 01 80 00",   // instance 0xFF
          "10 81 00 43 05 FF 01 02 7D 01 62 01 80 00",   // an object this node lacks
          "10 81 00 44 05 FF 01 0E F0 01 62 01 80",      // cut short
          "10 81 00 45 05 FF 01 0E F0 01 62 01 80 00"}); // valid
    EXPECT_EQ(received(*peer_listener_, 2),
              (std::vector<std::string>{startup_inf, "10 81 00 45 0E F0 01 05 FF 01 72 01 80 01 30"}));
    std::string out = daemon_->output();
    EXPECT_NE(out.find("<hostApp_daemon_recv>: recv data Error!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recv instance error\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MidRecvProcess call Error -2[ret=51]"), std::string::npos) << out;
    EXPECT_NE(out.find("MidRecvProcess call Error -2[ret=11]"), std::string::npos) << out;
}

TEST_F(DaemonTest, ResponsesCutBeforeTheirPropertyCountAreDroppedSilently)
{
    start_daemon();
    // Eleven bytes each: header, objects and a response ESV, no OPC.
    send({"10 81 00 61 02 7D 01 0E F0 01 72", "10 81 00 62 02 7D 01 0E F0 01 71", "10 81 00 63 02 7D 01 0E F0 01 7E",
          "10 81 00 64 02 7D 01 0E F0 01 74", "10 81 00 65 02 7D 01 0E F0 01 53",
          "10 81 00 66 02 7D 01 0E F0 01 5E"});
    EXPECT_TRUE(answers_udp_within("00 67", 2000ms)) << daemon_->output();
    EXPECT_EQ(daemon_->output(), tavrisk_test::start_banner);
}

TEST_F(DaemonTest, SurvivesRandomDatagrams)
{
    start_daemon();
    std::mt19937 random(20261216);
    std::vector<std::string> frames;
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> bytes(random() % 80);
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        if (i % 2 == 0 && bytes.size() >= 12) {
            // Half of them look like requests, so they get past the header checks.
            bytes[0] = 0x10;
            bytes[1] = 0x81;
            bytes[7] = i % 4 == 0 ? 0x0E : 0x05;
            bytes[8] = i % 4 == 0 ? 0xF0 : 0xFF;
            bytes[9] = static_cast<uint8_t>(random() % 3);
            bytes[10] = static_cast<uint8_t>(0x60 + random() % 16);
        }
        frames.push_back(bytes.empty() ? "00" : tavrisk_test::hex(bytes));
    }
    send(frames);
    // The probe goes separately: a burst can overrun the socket's receive queue.
    send({"10 81 FF FE 05 FF 01 0E F0 01 62 01 80 00"});
    std::string probe_answer = "RECV " + node_->addr + " 10 81 FF FE 0E F0 01 05 FF 01 72 01 80 01 3";
    EXPECT_TRUE(peer_listener_->wait_for_output(probe_answer, 3000ms)) << daemon_->output();
    EXPECT_TRUE(daemon_->running());
}

namespace {

// A TCP client of the daemon, opened in the peer's namespace. A receive
// buffer size other than 0 is set before the connection is made.
class TcpClient {
public:
    TcpClient(const VirtualLan& lan, const Host& from, const Host& to, int receive_buffer = 0)
    {
        auto inside = lan.enter(from);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        // Every frame goes out at once in a segment of its own.
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(3610);
        inet_pton(AF_INET, to.addr.c_str(), &target.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~TcpClient() { close(); }
    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool connected() const { return connected_; }
    void send(const std::string& hex)
    {
        std::vector<uint8_t> bytes = tavrisk_test::frame(hex);
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // Sends without waiting: 0, or the errno of the failure.
    int try_send(const std::string& hex)
    {
        std::vector<uint8_t> bytes = tavrisk_test::frame(hex);
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return n == static_cast<ssize_t>(bytes.size()) ? 0 : (n < 0 ? errno : EMSGSIZE);
    }
    // The next read within the (scaled) time-out as hex; "closed" when the daemon closed; "" on time-out.
    std::string receive(int timeout_ms)
    {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(tavrisk_test::scaled(milliseconds(timeout_ms)).count())) <= 0) {
            return "";
        }
        uint8_t buffer[2048];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return "closed";
        }
        return tavrisk_test::hex(buffer, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

} // namespace

TEST_F(DaemonTest, ServesThreeTcpConnectionsAndKeepsTheFourthWaiting)
{
    start_daemon({"--tcp"});
    const std::string get = "10 81 00 51 05 FF 01 0E F0 01 62 01 80 00";
    const std::string answer = "10 81 00 51 0E F0 01 05 FF 01 72 01 80 01 30";
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TcpClient>(*lan_, *peer_, *node_));
        ASSERT_TRUE(clients.back()->connected());
    }
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        clients[i]->send(get);
        EXPECT_EQ(clients[i]->receive(1000), answer);
    }
    clients[3]->send(get);
    EXPECT_EQ(clients[3]->receive(500), ""); // still in the backlog
    clients[0]->close();
    EXPECT_EQ(clients[3]->receive(2000), answer);

    // A bad frame costs a TCP peer its connection; the others stay served.
    clients[1]->send("10 81 00 52 05 FF 01 0E F0 FF 62 01 80 00");
    EXPECT_EQ(clients[1]->receive(1000), "closed");
    clients[2]->send(get);
    EXPECT_EQ(clients[2]->receive(1000), answer);
}

namespace {

const std::string tcp_get = "10 81 00 51 05 FF 01 0E F0 01 62 01 80 00";
const std::string tcp_answer = "10 81 00 51 0E F0 01 05 FF 01 72 01 80 01 30";

// A descriptor closed when the test ends, whatever happens.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() { reset(); }
    void reset()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

// A UDP socket at port 3610 of its own host, timing Gets to a node.
class UdpProbe {
public:
    UdpProbe(const VirtualLan& lan, const Host& host)
    {
        auto inside = lan.enter(host);
        socket_.fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(3610);
        bound_ = bind(socket_.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    }
    bool bound() const { return bound_; }
    // Time until the node answers a Get with this TID; limit when no answer came in time.
    milliseconds round_trip(const Host& node, uint16_t tid, milliseconds limit)
    {
        std::vector<uint8_t> get = tavrisk_test::frame("10 81 00 00 05 FF 01 0E F0 01 62 01 80 00");
        get[2] = static_cast<uint8_t>(tid >> 8);
        get[3] = static_cast<uint8_t>(tid);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(3610);
        inet_pton(AF_INET, node.addr.c_str(), &target.sin_addr);
        const auto start = std::chrono::steady_clock::now();
        sendto(socket_.fd, get.data(), get.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        for (;;) {
            const auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
            pollfd wait{socket_.fd, POLLIN, 0};
            if (waited >= limit || poll(&wait, 1, static_cast<int>((limit - waited).count())) != 1) {
                return limit;
            }
            uint8_t answer[FRAME_BUF_SIZE];
            const ssize_t n = recv(socket_.fd, answer, sizeof answer, 0);
            if (n >= 4 && answer[2] == get[2] && answer[3] == get[3]) {
                return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
            }
        }
    }

private:
    OwnedFd socket_;
    bool bound_ = false;
};

} // namespace

TEST_F(DaemonTest, TcpClientThatNeverReadsIsCutOffAndDelaysNobody)
{
    start_daemon({"--tcp"}); // update interval 100 ms
    UdpProbe probe(*lan_, lan_->add_host("probe"));
    ASSERT_TRUE(probe.bound());
    // 100 times EPC 0x9F: an answer of 1912 bytes for a request of 212.
    std::string big_get = "10 81 00 71 05 FF 01 0E F0 01 62 64";
    for (int i = 0; i < 100; ++i) {
        big_get += " 9F 00";
    }
    TcpClient reader(*lan_, *peer_, *node_);
    TcpClient stalling(*lan_, *peer_, *node_, 1024);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(stalling.connected());

    // Paced, so that the daemon reads every request on its own, while the
    // answers pile up unread until they no longer fit. A UDP Get after each
    // one measures how long the daemon keeps others waiting.
    const milliseconds allowed = 100ms + tavrisk_test::scaled(300ms);
    int error = 0;
    int sent = 0;
    milliseconds slowest{0};
    while (sent < 300 && error == 0 && slowest <= allowed) {
        error = stalling.try_send(big_get);
        slowest = std::max(slowest, probe.round_trip(*node_, static_cast<uint16_t>(sent++), 2 * allowed));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(slowest, allowed) << "after " << sent << " requests";
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << "the daemon kept the connection: " << error;
    reader.send(tcp_get);
    EXPECT_EQ(reader.receive(1000), tcp_answer);

    const std::string out = daemon_->output();
    EXPECT_NE(out.find("ether_send: send error. (" + std::to_string(EAGAIN) + ")\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("MidRecvProcess"), std::string::npos) << "requests ran together: " << out;
}

TEST_F(DaemonTest, RestartWhileTheOldPortLingersInTimeWaitServesAtOnce)
{
    // A bad frame makes the daemon close first: its end lingers in TIME_WAIT. On a
    // loaded machine the kernel has once been seen to leave none behind, so the
    // setup is made again (at most three times) rather than the test failing for it.
    size_t starts = 0;
    std::string sockets;
    for (int attempt = 0; attempt < 3; ++attempt) {
        start_daemon({"--tcp"});
        ASSERT_EQ(received(*peer_listener_, ++starts).size(), starts) << "the daemon did not start again";
        {
            TcpClient client(*lan_, *peer_, *node_);
            ASSERT_TRUE(client.connected());
            client.send("10 81 00 52 05 FF 01 0E F0 FF 62 01 80 00");
            ASSERT_EQ(client.receive(1000), "closed");
        }
        daemon_->stop();
        if (tavrisk_test::plain_bind_error(*lan_, *node_, 3610) == EADDRINUSE) {
            sockets.clear();
            break;
        }
        sockets += lan_->run(*node_, {"/usr/bin/ss", "-tan"}, 2000ms).out;
    }
    ASSERT_TRUE(sockets.empty()) << "no TIME_WAIT to restart into after three tries; the node's sockets:\n" << sockets;

    daemon_ = &lan_->spawn(*node_, {TAVRISK_BINARY, "-D", "--tcp", "--time=100"});
    EXPECT_EQ(received(*peer_listener_, starts + 1), std::vector<std::string>(starts + 1, startup_inf));
    EXPECT_TRUE(answers_udp_within("FF 02", 500ms)) << daemon_->output();
    TcpClient client(*lan_, *peer_, *node_);
    ASSERT_TRUE(client.connected());
    client.send(tcp_get);
    EXPECT_EQ(client.receive(1000), tcp_answer);
    EXPECT_EQ(daemon_->output(), tavrisk_test::start_banner);
}

TEST_F(DaemonTest, ServesUdpWhileItsTcpPortIsTakenAndListensOnceItIsFree)
{
    // Another program holds the TCP port.
    OwnedFd holder;
    {
        auto inside = lan_->enter(*node_);
        holder.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(3610);
        ASSERT_EQ(bind(holder.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0) << errno;
        ASSERT_EQ(listen(holder.fd, 1), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    start_daemon({"--tcp"}); // the announcement goes out regardless
    EXPECT_TRUE(answers_udp_within("FF 03", 500ms)) << daemon_->output();
    std::this_thread::sleep_for(1500ms);
    // Tried again about once a second, not on every turn of the loop.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::string bind_error = "ether_open: bind error. [port=3610] (" + std::to_string(EADDRINUSE) + ")";
    const size_t tries = lines_with(daemon_->output(), bind_error).size();
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, static_cast<size_t>(seconds.count()) + 2) << daemon_->output();

    holder.reset();
    std::unique_ptr<TcpClient> client;
    for (int attempt = 0; attempt < 30; ++attempt) { // the next try comes within a second
        client = std::make_unique<TcpClient>(*lan_, *peer_, *node_);
        if (client->connected()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(client->connected()) << daemon_->output();
    client->send(tcp_get);
    EXPECT_EQ(client->receive(1000), tcp_answer);
}
