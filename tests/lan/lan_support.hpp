// Helpers the end-to-end tests share: reading a process's output by lines,
// waiting for a tavrisk node to serve, and a TCP port that drops handshakes.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lan/virtual_lan.hpp"

namespace tavrisk_test {

// What tavrisk prints for an operation status of 0x30 (on).
inline const std::string operating_status_on = " EPC=0x80 (1) <operating_status>\n"
                                               "        0x30\n";

// The lines of text that start with prefix, in order.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// True once the node at node answers a Get sent from from; a daemon takes a moment
// to open its socket after it printed its banner. Bounded: at most 20 tries, each
// waiting 100 ms (stretched on a loaded machine) for the answer.
inline bool wait_until_serving(VirtualLan& lan, const Host& from, const Host& node)
{
    using namespace std::chrono_literals;
    const std::string answer_time = "--time=" + std::to_string(scaled(100ms).count());
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (lan.run(from, {TAVRISK_BINARY, "--addr=" + node.addr, "-r=0x80", answer_time}, 2000ms).status == 0) {
            return true;
        }
    }
    return false;
}

// errno of binding a plain TCP socket (no address reuse) to the port on any
// address in host; 0 when the bind succeeds. A connection that lingers in
// TIME_WAIT on the port makes it EADDRINUSE.
inline int plain_bind_error(const VirtualLan& lan, const Host& host, uint16_t port)
{
    auto inside = lan.enter(host);
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    const int error = bind(sock, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 ? 0 : errno;
    close(sock);
    return error;
}

// A TCP port on a host that drops every SYN, as a firewall would, built from
// sockets alone: a listener that never accepts, whose accept queue is filled
// by connections of its own; the kernel drops handshakes beyond a full queue.
// Everything is closed with the object.
class SynDroppingPort {
public:
    SynDroppingPort(const VirtualLan& lan, const Host& host, uint16_t port)
    {
        auto inside = lan.enter(host);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, host.addr.c_str(), &address.sin_addr);
        const auto* target = reinterpret_cast<const sockaddr*>(&address);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0 || bind(listener_, target, sizeof address) != 0 || listen(listener_, 0) != 0) {
            return;
        }
        // Fill the queue until a handshake goes unanswered (a few at most).
        for (int attempt = 0; attempt < 8 && !dropping_; ++attempt) {
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers_.push_back(filler);
            if (connect(filler, target, sizeof address) == 0) {
                continue;
            }
            if (errno != EINPROGRESS) {
                return;
            }
            pollfd wait{filler, POLLOUT, 0};
            dropping_ = poll(&wait, 1, 200) == 0;
        }
    }
    ~SynDroppingPort()
    {
        for (int fd : fillers_) {
            close(fd);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    SynDroppingPort(const SynDroppingPort&) = delete;
    SynDroppingPort& operator=(const SynDroppingPort&) = delete;

    // True once a handshake to the port went unanswered.
    bool dropping() const { return dropping_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    bool dropping_ = false;
};

// A virtual LAN with a controller host and a watcher (a responder that prints
// every frame on the group): the start of most end-to-end tests.
class ControllerLan : public testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        lan_ = std::make_unique<VirtualLan>();
        controller_ = &lan_->add_host("ctl");
        watcher_ = &lan_->spawn(lan_->add_host("watch"), {TAVRISK_RESPONDER});
        ASSERT_TRUE(watcher_->wait_for_output("READY\n", std::chrono::milliseconds(2000))) << watcher_->errors();
    }

    // A tavrisk-sim node with the given objects, serving once its announcement is on the wire.
    const Host& simulated_node(const std::string& name, const std::vector<std::string>& options)
    {
        const Host& host = lan_->add_host(name);
        std::vector<std::string> argv{TAVRISK_SIM_BINARY, "--time=100"};
        argv.insert(argv.end(), options.begin(), options.end());
        Process& sim = lan_->spawn(host, argv);
        EXPECT_TRUE(watcher_->wait_for_output("RECV " + host.addr + " 10 81 00 00 0E F0 01 0E F0 01 73",
                                              std::chrono::milliseconds(2000)))
            << sim.output() << sim.errors();
        return host;
    }

    // tavrisk on the controller with the options after the given leading ones.
    RunResult run_tavrisk(const std::vector<std::string>& leading, const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{TAVRISK_BINARY};
        argv.insert(argv.end(), leading.begin(), leading.end());
        argv.insert(argv.end(), options.begin(), options.end());
        return lan_->run(*controller_, argv, std::chrono::milliseconds(10000));
    }

    std::unique_ptr<VirtualLan> lan_;
    const Host* controller_ = nullptr;
    Process* watcher_ = nullptr;
};

} // namespace tavrisk_test
