// Daemon mode end to end: tavrisk -D in one host, scripted nodes in others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::VirtualLan;

namespace {

const std::string startup_inf = "10 81 00 00 0E F0 01 0E F0 01 73 01 D5 04 01 05 FF 01";

// Lines of a process's output that start with prefix.
std::vector<std::string> lines_with(const std::string& output, const std::string& prefix)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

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
    send({"10 81 00 31 02 7D 01 0E F0 01 72 01 E2 04 00 00 03 E8",
          "10 81 00 32 02 7D 01 0E F0 01 74 01 E4 01 32"});
    EXPECT_EQ(received(*peer_listener_, 2),
              (std::vector<std::string>{startup_inf, "10 81 00 32 0E F0 01 02 7D 01 7A 01 E4 00"}));
    EXPECT_TRUE(daemon_->wait_for_output("(0x32) \n", 1000ms));
    EXPECT_EQ(daemon_->output(),
              tavrisk_test::start_banner +
              " EPC=0xE2 (4) <remaining_amount_of_storage_one>\n"
              "      1000[Wh](0x000003E8) \n"
              " EPC=0xE4 (1) <remaining_amount_of_storage_three>\n"
              "        50[%](0x32) \n");
}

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

// A TCP client of the daemon, opened in the peer's namespace.
class TcpClient {
public:
    TcpClient(const VirtualLan& lan, const Host& from, const Host& to)
    {
        auto inside = lan.enter(from);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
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
    // The next read within the time-out as hex; "closed" when the daemon closed; "" on time-out.
    std::string receive(int timeout_ms)
    {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, timeout_ms) <= 0) {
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
    for (int i = 0; i < 3; ++i) {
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
