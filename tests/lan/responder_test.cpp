// The scripted responder that the end-to-end tests put on the virtual LAN.
#include <arpa/inet.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/frame.hpp"
#include "lan/virtual_lan.hpp"
#include "net/ether.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::VirtualLan;

namespace {

// Runs the scripted responder on one virtual host and checks its behaviour from another, over real
// sockets or through a second responder. The tests share a pattern: build a LAN, wait for the
// responder's READY line, send frames, then compare both the answers and the responder's printed
// log exactly. Frames are handled as spaced hex text and turned into bytes just before sending.
// This wait applies to each frame separately, so a check that expects silence costs one full wait.
constexpr int WAIT_MS = 300;

// The TID 12 34 differs from the 00 00 in the scripted answers below, so a copied TID can be told
// from a kept one.
const std::string GET = "10 81 12 34 0E F0 01 02 7D 01 62 01 E2 00";
const std::string GET_RES = "10 81 00 00 02 7D 01 0E F0 01 72 01 E2 04 00 00 01 F4";
const std::string SET_RES = "10 81 00 00 02 7D 01 0E F0 01 71 01 80 00";

// The constructor only fills in the settings; ether_open is called later, while the right host is
// entered. The descriptor starts at -1 because the destructor also runs for a socket that was
// never opened, as happens to the listener when answers come to port 4000.
struct Socket {
    ether_ctx_t ctx{};
    Socket(int32_t type, uint16_t port)
    {
        ctx.sock = -1;
        ctx.sock_type = type;
        ctx.local_port = port;
    }
    ~Socket() { ether_close(&ctx); }
};

// The frames that arrive within the wait, each as hex text; frames from skip
// (the host's own group traffic coming back) are left out.
std::vector<std::string> receive_all(ether_ctx_t* ctx, size_t expected, const std::string& skip = "")
{
    std::vector<std::string> frames;
    pollfd entry{ctx->sock, POLLIN, 0};
    // Stops at the expected number of kept frames or at the first wait with no traffic. Skipped
    // frames do not count towards the number, but each one restarts the wait.
    while (frames.size() < expected && poll(&entry, 1, WAIT_MS) == 1) {
        uint8_t buffer[FRAME_BUF_SIZE];
        const int32_t n = ether_recv(ctx, buffer, sizeof buffer);
        if (n < 0) {
            break;
        }
        char from[INET_ADDRSTRLEN] = "";
        // The peer is read from the context, so this has to follow the receive of the same frame.
        ether_peer_ntop(ctx, from, sizeof from);
        if (from != skip) {
            frames.push_back(hex(buffer, static_cast<size_t>(n)));
        }
    }
    return frames;
}

std::string with_tid(const std::string& bytes, const char* tid)
{
    // Replaces characters 6 to 10, the third and fourth bytes: "10 81 00 00 02..." with "12 34"
    // becomes "10 81 12 34 02...". The text needs at least 11 characters, or substr throws.
    return bytes.substr(0, 6) + tid + bytes.substr(11);
}

} // namespace

TEST(Responder, AnswersEachRequestWithTheScriptedFramesUnderItsTid)
{
    TAVRISK_REQUIRE_LAN();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        uint16_t listen_port; // where the answer is expected
        std::vector<std::string> expected;
    };
    // Patterns are compared from the SEOJ on, XX stands for any byte, and a pattern may be shorter
    // than the request. In the third case the first rule fails on 80 against E2, the second
    // matches and sends GET_RES, and the later XX is not reached. In the fourth, the pattern has
    // 11 bytes but the request only 10 from the SEOJ, so the replies given before any --on are
    // used.
    const Case cases[] = {
        {"to the source port, TID copied",
         {"--reply=" + GET_RES, "--reply=" + SET_RES},
         4000,
         {with_tid(GET_RES, "12 34"), with_tid(SET_RES, "12 34")}},
        {"to a fixed port, TID kept", {"--reply=" + GET_RES, "--reply-port=3610", "--keep-tid"}, 3610, {GET_RES}},
        {"the first --on that matches decides",
         {"--reply=" + SET_RES, "--on=0E F0 01 XX XX XX 62 01 80", "--reply=" + SET_RES, "--on=0E F0 01 02 7D XX 62",
          "--reply=" + GET_RES, "--on=XX", "--reply=" + SET_RES},
         4000,
         {with_tid(GET_RES, "12 34")}},
        {"a pattern longer than the request does not match it",
         {"--reply=" + GET_RES, "--on=0E F0 01 02 7D 01 62 01 E2 00 00", "--reply=" + SET_RES},
         4000,
         {with_tid(GET_RES, "12 34")}},
        {"a matching --on without replies leaves the request unanswered",
         {"--reply=" + GET_RES, "--on=0E F0 01 02 7D 01", "--on=XX", "--reply=" + SET_RES},
         4000,
         {}},
        {"SEOJ taken from the request's DEOJ",
         {"--seoj-from-request", "--reply=10 81 00 00 0E F0 01 0E F0 01 72 01 80 01 30"},
         4000,
         {"10 81 12 34 02 7D 01 0E F0 01 72 01 80 01 30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new LAN for each case lets the log be compared from READY on.
        VirtualLan lan;
        const auto& ctl = lan.add_host("ctl");
        const auto& dev = lan.add_host("dev");
        std::vector<std::string> argv{TAVRISK_RESPONDER};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto& responder = lan.spawn(dev, argv);
        // A datagram sent before the responder listens would be lost, so READY has to come first.
        ASSERT_TRUE(responder.wait_for_output("READY\n", 1000ms)) << responder.errors();

        Socket sender(ETHER_SOCK_DGRAM, 4000);
        Socket listener(ETHER_SOCK_DGRAM, c.listen_port);
        {
            auto inside = lan.enter(ctl);
            ASSERT_EQ(ether_open(&sender.ctx), 0);
            // When the answer is due at port 4000, the sender receives it itself; a second socket
            // would want the same port.
            if (c.listen_port != 4000) {
                ASSERT_EQ(ether_open(&listener.ctx), 0);
            }
        }
        ether_ctx_t* answers = c.listen_port == 4000 ? &sender.ctx : &listener.ctx;
        const auto request = frame(GET);
        ASSERT_EQ(ether_send(&sender.ctx, request.data(), static_cast<int32_t>(request.size()), dev.addr.c_str(), 0),
                  static_cast<int32_t>(request.size()));

        // One more than expected is waited for, so that an extra answer shows.
        EXPECT_EQ(receive_all(answers, c.expected.size() + 1), c.expected);
        // Checked after the receive wait, so the request has been logged even in the case without
        // an answer. The log shows the request with its own TID.
        EXPECT_EQ(responder.output(), "READY\nRECV " + ctl.addr + " " + GET + "\n");
    }
}

TEST(Responder, AnswersOnlyRequestsAndAtMostCountOfThem)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const auto& ctl = lan.add_host("ctl");
    const auto& dev = lan.add_host("dev");
    // With a count of 1, the first request uses up the only answer.
    auto& responder = lan.spawn(dev, {TAVRISK_RESPONDER, "--reply=" + GET_RES, "--count=1"});
    ASSERT_TRUE(responder.wait_for_output("READY\n", 1000ms)) << responder.errors();

    Socket sender(ETHER_SOCK_DGRAM, 0);
    {
        auto inside = lan.enter(ctl);
        ASSERT_EQ(ether_open(&sender.ctx), 0);
    }
    // A response, a frame too short to be a request, then two requests to the group.
    struct Sent {
        std::string bytes;
        const char* destination; // null: the group
    };
    // The order matters: if the response or the 12-byte frame, which ends at its ESV, used up the
    // count, the answer to 12 34 would be missing. The second request has its own TID, so an
    // answer beyond the count would be recognisable.
    const Sent sent[] = {
        {SET_RES, dev.addr.c_str()},
        {"10 81 00 01 0E F0 01 02 7D 01 62", dev.addr.c_str()},
        {GET, nullptr},
        {with_tid(GET, "00 07"), nullptr},
    };
    for (const Sent& s : sent) {
        const auto data = frame(s.bytes);
        // The result is not checked here; a frame that got lost shows up as a missing RECV line
        // below.
        ether_send(&sender.ctx, data.data(), static_cast<int32_t>(data.size()), s.destination, 0);
    }
    ASSERT_TRUE(responder.wait_for_lines("RECV", 4, 1000ms)) << responder.output();
    // Asks for two frames so that a second answer would show. The two group requests can come back
    // to this socket, hence the skip of ctl's own address.
    EXPECT_EQ(receive_all(&sender.ctx, 2, ctl.addr), (std::vector<std::string>{with_tid(GET_RES, "12 34")}));

    std::string expected = "READY\n";
    for (const Sent& s : sent) {
        expected += "RECV " + ctl.addr + " " + s.bytes + "\n";
    }
    // Frames that get no answer are logged too, in the order sent.
    EXPECT_EQ(responder.output(), expected);
    EXPECT_EQ(responder.stop(), 0) << "SIGTERM ends it normally";
}

TEST(Responder, SendsAtStartAndPrintsWhatComesBack)
{
    TAVRISK_REQUIRE_LAN();
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP, to the node" : "UDP, to the group");
        VirtualLan lan;
        const auto& node = lan.add_host("node");
        const auto& ctl = lan.add_host("ctl");
        // node: a device that answers; ctl: a controller that sends one request.
        std::vector<std::string> device_argv{TAVRISK_RESPONDER, "--reply=" + GET_RES};
        std::vector<std::string> controller_argv{TAVRISK_RESPONDER, "--send=" + GET};
        if (tcp) {
            device_argv.push_back("--tcp");
            controller_argv.insert(controller_argv.end(), {"--tcp", "--to=" + node.addr});
        }
        auto& device = lan.spawn(node, device_argv);
        // The controller sends as soon as it starts, so the device must already be listening.
        ASSERT_TRUE(device.wait_for_output("READY\n", 1000ms)) << device.errors();
        auto& controller = lan.spawn(ctl, controller_argv);

        // The controller's own group frame, looped back to it, is not reported.
        ASSERT_TRUE(controller.wait_for_lines("RECV", 1, 1000ms)) << controller.output() << controller.errors();
        // The scripted answer has TID 00 00; 12 34 here shows that the device copied it from the
        // controller's request.
        EXPECT_EQ(controller.output(), "READY\nRECV " + node.addr + " " + with_tid(GET_RES, "12 34") + "\n");
        EXPECT_EQ(device.output(), "READY\nRECV " + ctl.addr + " " + GET + "\n");

        // Stopping the controller ends its TCP connection, which is what makes the device print
        // CLOSED below.
        EXPECT_EQ(controller.stop(), 0);
        if (tcp) {
            EXPECT_TRUE(device.wait_for_output("CLOSED " + ctl.addr + "\n", 1000ms)) << device.output();
        }
    }
}
