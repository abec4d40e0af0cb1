// The transport's argument checks, text output and address helpers; none of
// these opens a socket (the socket paths run on the virtual LAN).
#include "net/ether.hpp"

#include <arpa/inet.h>
#include <cerrno>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;

namespace {

ether_ctx_t closed_context(int32_t sock_type)
{
    // The zeroed context would name descriptor 0, a real one, so sock is set to -1 to mark it
    // closed.
    ether_ctx_t ctx{};
    ctx.sock = -1;
    ctx.sock_type = sock_type;
    return ctx;
}

// Takes the port in host order and stores it in network order, as the address structure needs.
sockaddr_in peer(const char* addr, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, addr, &result.sin_addr);
    return result;
}

const std::string RULE = "################################\n";

} // namespace

// Equal text is not enough: both strings must parse as full dotted addresses, so "not-an-address"
// does not even match itself. A null argument gives the same -1 as a mismatch.
TEST(Ether, AddrCompareNeedsTwoEqualAddresses)
{
    const ether_ctx_t ctx = closed_context(ETHER_SOCK_DGRAM);
    struct Case {
        const ether_ctx_t* ctx;
        const char* a;
        const char* b;
        int32_t expected;
    };
    const Case cases[] = {
        {&ctx, "224.0.23.0", "224.0.23.0", 0},
        {&ctx, "192.168.1.5", "192.168.1.5", 0},
        {&ctx, "192.168.1.5", "192.168.1.6", -1},
        {&ctx, "224.0.23.0", "224.0.23", -1}, // not a whole dotted address
        {&ctx, "not-an-address", "not-an-address", -1},
        {&ctx, "224.0.23.0 ", "224.0.23.0", -1},
        {&ctx, nullptr, "224.0.23.0", -1},
        {&ctx, "224.0.23.0", nullptr, -1},
        {nullptr, "224.0.23.0", "224.0.23.0", -1},
    };
    for (const Case& c : cases) {
        // Building a std::string from a null pointer is undefined, so null addresses are replaced
        // for the trace.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(addr_compare(c.ctx, c.a, c.b), c.expected);
    }
}

TEST(Ether, SendBannerNamesProtocolAddressAndPort)
{
    struct Case {
        int32_t sock_type;
        const char* group;
        const char* destination;
        uint16_t port;
        std::string expected;
    };
    const Case cases[] = {
        {ETHER_SOCK_DGRAM, nullptr, nullptr, 3610, "[UDP] dst_addr:224.0.23.0 dst_port:3610\n"},
        {ETHER_SOCK_DGRAM, "239.1.2.3", nullptr, 3610, "[UDP] dst_addr:239.1.2.3 dst_port:3610\n"},
        {ETHER_SOCK_DGRAM, "239.1.2.3", "10.0.0.7", 4000, "[UDP] dst_addr:10.0.0.7 dst_port:4000\n"},
        {0, nullptr, nullptr, 3610, "[UDP] dst_addr:224.0.23.0 dst_port:3610\n"},
        {ETHER_SOCK_STREAM, nullptr, "10.0.0.7", 3610, "[TCP] dst_addr:10.0.0.7 dst_port:3610\n"},
        // A connection without a destination shows its peer.
        {ETHER_SOCK_STREAM, nullptr, nullptr, 3610, "[TCP] dst_addr:10.0.0.9 dst_port:3610\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ether_ctx_t ctx = closed_context(c.sock_type);
        ctx.mp_addr = c.group;
        // The peer is set in every case, with a port of its own. The UDP rows thus show that it is
        // not used there, and the last TCP row that the port printed is the argument, 3610, and
        // not the peer's 50000.
        ctx.peer_addr = peer("10.0.0.9", 50000);
        EXPECT_EQ(capture_stdout([&] { print_dst_addr(&ctx, c.destination, c.port); }), RULE + c.expected + RULE);
    }
    EXPECT_EQ(capture_stdout([] { print_dst_addr(nullptr, nullptr, 3610); }), "");
}

TEST(Ether, SourceLineAndPeerText)
{
    ether_ctx_t ctx = closed_context(ETHER_SOCK_DGRAM);
    ctx.peer_addr = peer("192.168.10.21", 3610);
    EXPECT_EQ(capture_stdout([&] { print_src_addr(&ctx); }),
              "\n**** from device addr[192.168.10.21] port[3610] ****\n");
    EXPECT_EQ(capture_stdout([] { print_src_addr(nullptr); }), "");

    // Sixteen bytes hold the longest IPv4 text, 15 characters, and its terminator.
    char text[16];
    EXPECT_EQ(ether_peer_ntop(&ctx, text, sizeof text), text);
    EXPECT_STREQ(text, "192.168.10.21");
    char short_text[8];
    EXPECT_EQ(ether_peer_ntop(&ctx, short_text, sizeof short_text), nullptr);
    EXPECT_EQ(ether_peer_ntop(nullptr, text, sizeof text), nullptr);
    EXPECT_EQ(ether_peer_ntop(&ctx, nullptr, 16), nullptr);
}

TEST(Ether, MissingArgumentsAndClosedContexts)
{
    ether_ctx_t ctx = closed_context(ETHER_SOCK_DGRAM);
    uint8_t data[4] = {0x10, 0x81, 0x00, 0x01};
    // The calls run inside the capture so that the empty output checked below proves they fail, or
    // do nothing, without printing a message.
    const std::string out = capture_stdout([&] {
        EXPECT_EQ(ether_open(nullptr), -1);
        EXPECT_EQ(ether_close(nullptr), -1);
        EXPECT_EQ(ether_send(nullptr, data, 4, nullptr, 0), -1);
        EXPECT_EQ(ether_send(&ctx, nullptr, 4, nullptr, 0), -1);
        EXPECT_EQ(ether_recv(nullptr, data, 4), -1);
        EXPECT_EQ(ether_recv(&ctx, nullptr, 4), -1);
        EXPECT_EQ(ether_close(&ctx), 0); // closed already: left alone
        // A length of zero succeeds even on a closed context, so no system call on the descriptor
        // can have decided the result.
        EXPECT_EQ(ether_send(&ctx, data, 0, nullptr, 0), 0);
        // ether_connect returns the error number itself, unlike the other calls here, which return
        // -1.
        EXPECT_EQ(ether_connect(nullptr, "10.0.0.1", 3610, 100), EBADF);
        EXPECT_EQ(ether_connect(&ctx, "10.0.0.1", 3610, 100), EBADF);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(ctx.sock, -1);

    // Errors of the system calls are reported with errno.
    const std::string errors = capture_stdout([&] {
        EXPECT_EQ(ether_send(&ctx, data, 4, nullptr, 0), -1);
        EXPECT_EQ(ether_recv(&ctx, data, 4), -1);
        // The context is closed as well, yet the error is EINVAL and not EBADF: the address is
        // parsed before the socket is used.
        EXPECT_EQ(ether_send(&ctx, data, 4, "no-address", 0), -1);
    });
    EXPECT_EQ(errors, "ether_send: send error. (" + std::to_string(EBADF) + ")\n" + "ether_recv: recv error. (" +
                          std::to_string(EBADF) + ")\n" + "ether_send: send error. (" + std::to_string(EINVAL) +
                          ")\n");

    // A socket type that cannot be opened prints the error and leaves sock at -1, so the context
    // still counts as closed.
    ether_ctx_t odd = closed_context(7);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(ether_open(&odd), -1); }),
              "ether_open: socket(AF_INET) error.(" + std::to_string(EINVAL) + ")\n");
    EXPECT_EQ(odd.sock, -1);
}
