// The transport through real sockets, opened inside the virtual LAN's hosts.
#include "net/ether.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <optional>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/frame.hpp"
#include "net/relay_link.hpp"
#include "net/udp_link.hpp"
#include "net/unix_socket.hpp"

#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::capture_stdout;
using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::VirtualLan;

namespace {

// Used in two ways: the longest a test waits for something it expects, and the full price of each
// check that nothing arrives, because receive() returns "" only once this time has run out.
constexpr int WAIT_MS = 300;

// A context that is closed again when the test ends, whatever happens.
struct Context {
    // Zeroed, so mp_addr is null and mp_if_addr is 0 unless a test sets them. Tests do that
    // between construction and opening, because ether_open joins the group.
    ether_ctx_t ctx{};

    // The defaults describe a datagram context with local port 0, which ether_open binds to port
    // 3610.
    explicit Context(int32_t sock_type = ETHER_SOCK_DGRAM, uint16_t local_port = 0)
    {
        // Zero is a valid descriptor number, so a closed context has to hold -1. Without it
        // ether_open would refuse with "already opend".
        ctx.sock = -1;
        ctx.sock_type = sock_type;
        ctx.local_port = local_port;
    }
    // Also runs for contexts that were never opened or were closed by hand, which works because
    // ether_close returns 0 for them. Pass a Context by reference: a copy would close the same
    // descriptor a second time.
    ~Context() { ether_close(&ctx); }
    ether_ctx_t* operator->() { return &ctx; }
    ether_ctx_t* get() { return &ctx; }
};

// True means that a read would not block, not that data is there: poll also returns 1 when the
// peer has closed. The stream tests use this to wait for a close.
bool readable(int fd, int timeout_ms)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
}

// Asks the kernel instead of the context, so it shows what was really bound. An unbound socket
// gives 0.
uint16_t bound_port(int sock)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(sock, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// The count includes "." and ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything.
int open_descriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Receives one frame within the wait, as hex text; "" when none came.
std::string receive(Context& ctx)
{
    if (!readable(ctx->sock, WAIT_MS)) {
        return "";
    }
    uint8_t buffer[FRAME_BUF_SIZE];
    const int32_t n = ether_recv(ctx.get(), buffer, sizeof buffer);
    // The word "error" cannot equal any frame's hex text, so a failed read stays distinct from a
    // time-out and makes every comparison with a frame fail.
    return n < 0 ? "error" : hex(buffer, static_cast<size_t>(n));
}

// Returns what ether_send returns: the byte count, or -1 on failure. A null destination means the
// context's group on a datagram socket, and port 0 means 3610.
int32_t send_frame(Context& ctx, const std::vector<uint8_t>& bytes, const char* destination, uint16_t port)
{
    return ether_send(ctx.get(), bytes.data(), static_cast<int32_t>(bytes.size()), destination, port);
}

// Fourteen bytes that the tests compare whole on arrival. Other frames sent beside it differ in
// the fourth byte, 05 here against 06 or 09, so a mix-up shows.
const std::vector<uint8_t> GET_FRAME = frame("10 81 00 05 0E F0 01 02 7D 01 62 01 E2 00");

// Gives each test a fresh LAN with three hosts. The test process plays all of them: it enters a
// host only to create a socket there and then uses every socket from one thread.
class EtherLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        // Built here and not as a plain member, so that the check above comes first.
        lan_.emplace();
        a_ = &lan_->add_host("a");
        b_ = &lan_->add_host("b");
        c_ = &lan_->add_host("c");
    }

    // Opens ctx inside host, asserting success.
    void open_in(const tavrisk_test::Host& host, Context& ctx)
    {
        // Needed only while the socket is created. A socket stays in the network namespace it was
        // made in, so later sends and receives work after the guard is gone.
        auto inside = lan_->enter(host);
        // A failed ASSERT leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(ether_open(ctx.get()), 0);
    }

    // A listening stream context in b and a client stream context in a, not connected yet.
    void open_stream_pair(Context& listener, Context& client)
    {
        // Has to be set before the open, which then leaves the socket unbound; otherwise it would
        // take port 3610 as a listener does.
        client->tcp_client = 1;
        ASSERT_NO_FATAL_FAILURE(open_in(*b_, listener));
        ASSERT_NO_FATAL_FAILURE(open_in(*a_, client));
        // The kernel completes connections into this backlog, so a test can connect first and
        // accept afterwards in the same thread.
        ASSERT_EQ(listen(listener->sock, 3), 0);
    }

    // The host pointers below refer to hosts of this LAN and are valid only as long as it exists.
    std::optional<VirtualLan> lan_;
    const tavrisk_test::Host* a_ = nullptr;
    const tavrisk_test::Host* b_ = nullptr;
    const tavrisk_test::Host* c_ = nullptr;
};

} // namespace

TEST_F(EtherLan, OpeningTwiceKeepsTheFirstSocket)
{
    Context ctx;
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, ctx));
    const int first = ctx->sock;
    int32_t result = 0;
    // Runs outside host a on purpose of no effect: the context already holds a socket, and the
    // refusal must leave that socket and its binding as they were.
    const std::string out = capture_stdout([&] { result = ether_open(ctx.get()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "ether_open: already opend. (" + std::to_string(first) + ")\n");
    EXPECT_EQ(ctx->sock, first);
    EXPECT_EQ(bound_port(first), ECHONET_PORT) << "the first socket must stay open and bound";

    // Closing resets sock to -1 and a second close is harmless. The destructor of Context depends
    // on both, since it closes once more at the end of the test.
    EXPECT_EQ(ether_close(ctx.get()), 0);
    EXPECT_EQ(ctx->sock, -1);
    EXPECT_EQ(ether_close(ctx.get()), 0);
}

TEST_F(EtherLan, PortZeroBindsAndSendsTo3610)
{
    Context receiver; // local_port 0
    Context sender(ETHER_SOCK_DGRAM, 4000);
    ASSERT_NO_FATAL_FAILURE(open_in(*b_, receiver));
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, sender));
    EXPECT_EQ(receiver->sock_type, ETHER_SOCK_DGRAM);
    EXPECT_EQ(bound_port(receiver->sock), 3610);
    EXPECT_EQ(bound_port(sender->sock), 4000);

    // The sender is bound to 4000, so arrival at the receiver shows that destination port 0 became
    // 3610 and not the sender's own port.
    EXPECT_EQ(send_frame(sender, GET_FRAME, b_->addr.c_str(), 0), static_cast<int32_t>(GET_FRAME.size()));
    EXPECT_EQ(receive(receiver), hex(GET_FRAME));

    // The source is recorded, so that an answer can go back to it.
    char text[INET_ADDRSTRLEN];
    // Valid only after a receive, since it is the receive that stores the source in the context.
    ASSERT_NE(ether_peer_ntop(receiver.get(), text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text), a_->addr);
    EXPECT_EQ(capture_stdout([&] { print_src_addr(receiver.get()); }),
              "\n**** from device addr[" + a_->addr + "] port[4000] ****\n");
}

TEST_F(EtherLan, NullDestinationGoesToTheContextsGroup)
{
    struct Case {
        const char* group; // mp_addr of every context; null: the default group
    };
    // Each group takes both roles in turn: the one in use, and the one that only other_group has
    // joined. A fixed default group in either the join or the send would fail the second pass.
    for (const Case& c : {Case{nullptr}, Case{"239.255.7.7"}}) {
        SCOPED_TRACE(c.group != nullptr ? c.group : "default group");
        Context sender;
        Context first;
        Context second;
        Context other_group; // joined to the group the case does not use
        sender->mp_addr = c.group;
        first->mp_addr = c.group;
        second->mp_addr = c.group;
        other_group->mp_addr = c.group != nullptr ? nullptr : "239.255.7.7";
        ASSERT_NO_FATAL_FAILURE(open_in(*a_, sender));
        ASSERT_NO_FATAL_FAILURE(open_in(*b_, first));
        ASSERT_NO_FATAL_FAILURE(open_in(*c_, second));

        EXPECT_EQ(send_frame(sender, GET_FRAME, nullptr, 0), static_cast<int32_t>(GET_FRAME.size()));
        // Only a multicast reaches two hosts at once.
        EXPECT_EQ(receive(first), hex(GET_FRAME));
        EXPECT_EQ(receive(second), hex(GET_FRAME));

        // Frees port 3610 on host c; other_group binds the same port there and could not open
        // beside it.
        ether_close(second.get());
        ASSERT_NO_FATAL_FAILURE(open_in(*c_, other_group));
        EXPECT_EQ(send_frame(sender, GET_FRAME, nullptr, 0), static_cast<int32_t>(GET_FRAME.size()));
        EXPECT_EQ(receive(first), hex(GET_FRAME));
        // Had the group frame reached c, it would come before this unicast.
        const std::vector<uint8_t> probe = frame("10 81 00 09 0E F0 01 0E F0 01 62 01 80 00");
        EXPECT_EQ(send_frame(sender, probe, c_->addr.c_str(), 0), static_cast<int32_t>(probe.size()));
        // Datagrams from one sender keep their order on this LAN, so a leaked group frame would be
        // read here in place of the probe.
        EXPECT_EQ(receive(other_group), hex(probe));
    }
}

TEST_F(EtherLan, MulticastInterfaceChoosesTheOutgoingLink)
{
    // Host a gets a second link that leads nowhere and the group route moves
    // onto it: only a context that names eth0's address still reaches the LAN.
    lan_->ip(*a_, {"link", "add", "x0", "type", "veth", "peer", "name", "x1"});
    // Both ends of the pair stay in host a and nothing listens behind them, so a frame sent out
    // through x0 is lost.
    lan_->ip(*a_, {"addr", "add", "10.78.0.1/24", "dev", "x0"});
    lan_->ip(*a_, {"link", "set", "x0", "up"});
    lan_->ip(*a_, {"link", "set", "x1", "up"});
    // Replaces the existing multicast route, so from here on a group send without a chosen
    // interface leaves through x0.
    lan_->ip(*a_, {"route", "change", "224.0.0.0/4", "dev", "x0"});
    Context receiver;
    ASSERT_NO_FATAL_FAILURE(open_in(*b_, receiver));

    const std::vector<uint8_t> by_route = frame("10 81 00 01 0E F0 01 0E F0 01 62 01 80 00");
    const std::vector<uint8_t> by_choice = frame("10 81 00 02 0E F0 01 0E F0 01 62 01 80 00");
    // Takes port 4000 because chosen binds 3610 on the same host.
    Context plain(ETHER_SOCK_DGRAM, 4000);
    Context chosen;
    // In network byte order, and set before the open like the group address.
    chosen->mp_if_addr = a_->addr_be;
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, plain));
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, chosen));
    // The full byte count says only that the kernel accepted the datagram. This frame is counted
    // as sent although it never reaches the receiver.
    EXPECT_EQ(send_frame(plain, by_route, nullptr, 0), static_cast<int32_t>(by_route.size()));
    EXPECT_EQ(send_frame(chosen, by_choice, nullptr, 0), static_cast<int32_t>(by_choice.size()));
    // by_route went out first, so it would also be read first if it had reached host b.
    EXPECT_EQ(receive(receiver), hex(by_choice));
}

TEST_F(EtherLan, SendOfNothingSendsNothing)
{
    Context receiver;
    Context sender(ETHER_SOCK_DGRAM, 4000);
    ASSERT_NO_FATAL_FAILURE(open_in(*b_, receiver));
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, sender));

    // On a datagram socket a send of length 0 puts an empty datagram on the wire and also returns
    // 0. The result alone proves nothing, so a real frame follows.
    EXPECT_EQ(ether_send(sender.get(), GET_FRAME.data(), 0, b_->addr.c_str(), 0), 0);
    EXPECT_EQ(send_frame(sender, GET_FRAME, b_->addr.c_str(), 0), static_cast<int32_t>(GET_FRAME.size()));
    // An empty datagram would have arrived first.
    EXPECT_EQ(receive(receiver), hex(GET_FRAME));
}

TEST_F(EtherLan, StreamCarriesFramesAndPeerCloseIsSilent)
{
    Context listener(ETHER_SOCK_STREAM, 0);
    Context client(ETHER_SOCK_STREAM, 0);
    ASSERT_NO_FATAL_FAILURE(open_stream_pair(listener, client));
    EXPECT_EQ(bound_port(listener->sock), 3610);
    EXPECT_EQ(bound_port(client->sock), 0) << "a client stream socket is never bound";

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(3610);
    inet_pton(AF_INET, b_->addr.c_str(), &target.sin_addr);
    ASSERT_EQ(connect(client->sock, reinterpret_cast<sockaddr*>(&target), sizeof target), 0) << errno;
    // The bare connect above bypasses ether_connect, so the peer has to be recorded by hand.
    client->peer_addr = target;

    // Never opened with ether_open: it takes over the descriptor from accept, and its destructor
    // closes it.
    Context accepted(ETHER_SOCK_STREAM, 0);
    ASSERT_TRUE(readable(listener->sock, WAIT_MS));
    socklen_t size = sizeof accepted->peer_addr;
    accepted->sock = accept(listener->sock, reinterpret_cast<sockaddr*>(&accepted->peer_addr), &size);
    ASSERT_GT(accepted->sock, 0);

    // The destination is not used on a connection.
    EXPECT_EQ(send_frame(client, GET_FRAME, "192.0.2.99", 9), static_cast<int32_t>(GET_FRAME.size()));
    EXPECT_EQ(receive(accepted), hex(GET_FRAME));
    // The address is the peer that accept recorded, while the port is the one passed in, not the
    // client's temporary port. The null destination is not used.
    EXPECT_EQ(capture_stdout([&] { print_dst_addr(accepted.get(), nullptr, 3610); }),
              "################################\n[TCP] dst_addr:" + a_->addr +
                  " dst_port:3610\n################################\n");

    ether_close(client.get());
    // The end of the stream makes the socket readable, so this waits for the close to arrive.
    ASSERT_TRUE(readable(accepted->sock, WAIT_MS));
    int32_t result = 0;
    uint8_t buffer[64];
    // recv itself returns 0 at the end of a stream. ether_recv turns that into -1 without a
    // message, since a peer that hangs up is no error worth printing.
    EXPECT_EQ(capture_stdout([&] { result = ether_recv(accepted.get(), buffer, sizeof buffer); }), "");
    EXPECT_EQ(result, -1);

    // Writing to the gone peer reports an error instead of ending the process.
    // The first write may still go out; the peer's reset makes a later one fail.
    std::string out = capture_stdout([&] {
        // Stops at the first failed write, or after 100 tries with 2 ms between them, about 200 ms
        // in all.
        for (int i = 0; i < 100 && (result = send_frame(accepted, GET_FRAME, nullptr, 0)) != -1; ++i) {
            usleep(2000);
        }
    });
    EXPECT_EQ(result, -1);
    // Only the start is compared, because the error number depends on whether the write meets the
    // reset itself or the already broken connection.
    EXPECT_EQ(out.rfind("ether_send: send error. (", 0), 0u) << out;
}

TEST_F(EtherLan, FailedOpenLeavesContextClosedWithNothingLeaked)
{
    Context holder;
    // Occupies port 3610 on host a for the first case.
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, holder));

    struct Case {
        const char* name;
        const char* group;
        bool other_interface;
        std::string expected;
    };
    // Each case fails at a different check: the bind, a group text with three parts instead of
    // four, and an interface address that belongs to host b and not to a.
    const Case cases[] = {
        {"port in use", nullptr, false, "ether_open: bind error. [port=3610] (" + std::to_string(EADDRINUSE) + ")\n"},
        {"group not an address", "224.0.23", false,
         "ether_open: setsockopt IP_ADD_MEMBERSHIP error. (" + std::to_string(EINVAL) + ")\n"},
        {"interface not on the host", nullptr, true,
         "ether_open: setsockopt IP_ADD_MEMBERSHIP error. (" + std::to_string(ENODEV) + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the bind case asks for port 0 and so collides with holder on 3610. The others bind
        // 4000, otherwise they would fail before reaching the group join.
        Context ctx(ETHER_SOCK_DGRAM, c.expected.find("bind") != std::string::npos ? 0 : 4000);
        ctx->mp_addr = c.group;
        ctx->mp_if_addr = c.other_interface ? b_->addr_be : 0;
        auto inside = lan_->enter(*a_);
        // Both counts are taken while the guard is alive, so a descriptor held by the guard
        // cancels out. A socket left open by the failed call would make the second count one
        // higher.
        const int before = open_descriptors();
        int32_t result = 0;
        const std::string out = capture_stdout([&] { result = ether_open(ctx.get()); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(ctx->sock, -1);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(EtherLan, ConnectWaitsAtMostItsTimeAndSaysWhyItFailed)
{
    Context listener(ETHER_SOCK_STREAM, 0);
    ASSERT_NO_FATAL_FAILURE(open_in(*b_, listener));
    ASSERT_EQ(listen(listener->sock, 3), 0);
    // Port 3611 on host c leaves connection attempts unanswered, while port 3610 there has no
    // listener and refuses at once. This separates ETIMEDOUT from ECONNREFUSED on the same host.
    tavrisk_test::SynDroppingPort dropping(*lan_, *c_, 3611);
    ASSERT_TRUE(dropping.dropping());

    constexpr uint32_t timeout_ms = 300;
    struct Case {
        const char* name;
        std::string destination;
        uint16_t port;
        int error;
    };
    const Case cases[] = {
        {"listening", b_->addr, 3610, 0},
        {"refused", c_->addr, 3610, ECONNREFUSED},
        {"handshake dropped", c_->addr, 3611, ETIMEDOUT},
        {"not an address", "10.77", 3610, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context client(ETHER_SOCK_STREAM, 0);
        client->tcp_client = 1;
        ASSERT_NO_FATAL_FAILURE(open_in(*a_, client));
        const auto start = std::chrono::steady_clock::now();
        // The result is the error number itself, with 0 for success, not -1 with errno.
        EXPECT_EQ(ether_connect(client.get(), c.destination.c_str(), c.port, timeout_ms), c.error);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // At most 500 ms for a limit of 300. The kernel's own connect time-out is far longer, so a
        // connect that ignored the limit would fail here.
        EXPECT_LT(elapsed, std::chrono::milliseconds(timeout_ms + 200));
        if (c.error == ETIMEDOUT) {
            // A time-out must not be reported early either; the other failures may return at once.
            EXPECT_GE(elapsed, std::chrono::milliseconds(timeout_ms));
        }
        if (c.error == 0) {
            char text[INET_ADDRSTRLEN];
            ASSERT_NE(ether_peer_ntop(client.get(), text, sizeof text), nullptr);
            EXPECT_EQ(std::string(text), b_->addr);
            EXPECT_EQ(ntohs(client->peer_addr.sin_port), 3610);
            EXPECT_EQ(fcntl(client->sock, F_GETFL) & O_NONBLOCK, 0) << "the exchange expects a blocking socket";
        }
    }
}

TEST_F(EtherLan, ListenerBindsAgainWhileItsLastConnectionLingersButNotBesideAnother)
{
    {
        // Both contexts live only in this block. Its end closes the listener too, so that nothing
        // but the lingering connection is left on the port.
        Context listener(ETHER_SOCK_STREAM, 0);
        Context client(ETHER_SOCK_STREAM, 0);
        ASSERT_NO_FATAL_FAILURE(open_stream_pair(listener, client));
        ASSERT_EQ(ether_connect(client.get(), b_->addr.c_str(), 3610, 1000), 0);
        ASSERT_TRUE(readable(listener->sock, WAIT_MS));
        int accepted = accept(listener->sock, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        // The listening side closes first, so its end of the connection stays in TIME_WAIT.
        close(accepted);
        // Waits until the close has reached the client before the block's end closes that side. If
        // the client closed first, TIME_WAIT would be on host a and port 3610 on b would be free.
        ASSERT_TRUE(readable(client->sock, WAIT_MS));
    }
    // Proves the setup: a bind without address reuse must be refused now, or the open below would
    // succeed for no reason worth testing.
    ASSERT_EQ(tavrisk_test::plain_bind_error(*lan_, *b_, 3610), EADDRINUSE) << "no TIME_WAIT to test with";

    auto inside = lan_->enter(*b_);
    Context again(ETHER_SOCK_STREAM, 0);
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = ether_open(again.get()); }), "");
    ASSERT_EQ(result, 0);
    // On Linux, sockets that allow address reuse may share a port as long as none of them listens.
    // The refusal of the second open therefore depends on this call.
    ASSERT_EQ(listen(again->sock, 3), 0);

    // A second program still cannot take a port that is listened on.
    Context second(ETHER_SOCK_STREAM, 0);
    EXPECT_EQ(capture_stdout([&] { result = ether_open(second.get()); }),
              "ether_open: bind error. [port=3610] (" + std::to_string(EADDRINUSE) + ")\n");
    EXPECT_EQ(result, -1);
}

TEST_F(EtherLan, BatchTakesWhatWaitsWithEachSourceAndAnswersGoBackByAddress)
{
    Context receiver;
    Context from_a(ETHER_SOCK_DGRAM, 4000);
    Context from_c(ETHER_SOCK_DGRAM, 4001);
    ASSERT_NO_FATAL_FAILURE(open_in(*b_, receiver));
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, from_a));
    ASSERT_NO_FATAL_FAILURE(open_in(*c_, from_c));
    // Bounds the batch call that waits; without it, that call on an empty queue could block for
    // good.
    ASSERT_EQ(ether_set_receive_timeout(receiver->sock, 100), 0);

    uint8_t buffers[3][FRAME_BUF_SIZE];
    ether_datagram_slot slots[3];
    for (int i = 0; i < 3; ++i) {
        slots[i] = {buffers[i], static_cast<int32_t>(FRAME_BUF_SIZE), -1, {}};
    }
    // Nothing waiting: without wait at once, with wait after the receive time-out.
    auto started = std::chrono::steady_clock::now();
    // An empty queue gives 0, not an error, in both modes. The lower limit of 90 ms leaves some
    // room for timer rounding below the 100 ms time-out.
    EXPECT_EQ(ether_recv_batch(receiver.get(), slots, 3, false), 0);
    EXPECT_EQ(ether_recv_batch(receiver.get(), slots, 3, true), 0);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 1000ms);

    // Four datagrams from two hosts: the first call takes three, the next the last.
    const std::vector<uint8_t> second = frame("10 81 00 06 0E F0 01 02 7D 01 62 01 E2 00");
    // The order makes every mix-up visible: the first and third datagrams share a source but
    // differ in content, the second and third share the content but differ in source.
    send_frame(from_a, GET_FRAME, b_->addr.c_str(), 3610);
    send_frame(from_c, second, b_->addr.c_str(), 3610);
    send_frame(from_a, second, b_->addr.c_str(), 3610);
    send_frame(from_c, GET_FRAME, b_->addr.c_str(), 3610);
    // Returns as soon as the first datagram is there, hence the pause after it.
    ASSERT_TRUE(readable(receiver->sock, WAIT_MS));
    std::this_thread::sleep_for(50ms); // all four queued
    ASSERT_EQ(ether_recv_batch(receiver.get(), slots, 3, true), 3);
    const std::pair<std::vector<uint8_t>, const tavrisk_test::Host*> expected[] = {{GET_FRAME, a_},
                                                                                   {second, c_},
                                                                                   {second, a_}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(hex(buffers[i], static_cast<size_t>(slots[i].length)), hex(expected[i].first));
        char text[INET_ADDRSTRLEN] = {};
        EXPECT_EQ(std::string(inet_ntop(AF_INET, &slots[i].source.sin_addr, text, sizeof text)),
                  expected[i].second->addr);
    }
    EXPECT_EQ(ntohs(slots[1].source.sin_port), 4001);
    // The slots are used again as they are. One datagram is left, so only slot 0 is filled anew
    // and the other two still hold the earlier batch.
    ASSERT_EQ(ether_recv_batch(receiver.get(), slots, 3, false), 1);
    EXPECT_EQ(hex(buffers[0], static_cast<size_t>(slots[0].length)), hex(GET_FRAME));

    // An answer goes to the recorded source's address, at the port given.
    receiver->peer_addr = slots[0].source;
    // Can bind 3610 on host c because from_c uses 4001 there, so the two sockets show which port
    // the answer went to.
    Context c_listener;
    ASSERT_NO_FATAL_FAILURE(open_in(*c_, c_listener));
    EXPECT_EQ(ether_send_peer(receiver.get(), second.data(), static_cast<int32_t>(second.size()), 0),
              static_cast<int32_t>(second.size()));
    EXPECT_EQ(receive(c_listener), hex(second));
    // Waits the full WAIT_MS, as nothing is expected to come.
    EXPECT_EQ(receive(from_c), "") << "the answer goes to port 3610, not to the source port";
}

TEST_F(EtherLan, UdpLinkSendsToANodeOrTheGroupAndNamesEachSender)
{
    Context sender(ETHER_SOCK_DGRAM, 4000);
    Context receiver;
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, sender));
    ASSERT_NO_FATAL_FAILURE(open_in(*b_, receiver));
    // The links work on contexts that are already open and make no socket of their own here.
    udp_link from_a(sender.get());
    udp_link at_b(receiver.get());
    const int32_t length = static_cast<int32_t>(GET_FRAME.size());
    // Port 0 in the parsed address again stands for 3610, where the receiver is bound.
    EXPECT_EQ(from_a.send(GET_FRAME.data(), length, *node_address::parse(b_->addr, 0)), length);
    EXPECT_EQ(from_a.send_group(GET_FRAME.data(), length, 0), length);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "to the node" : "to the group");
        ASSERT_TRUE(readable(at_b.descriptor(), WAIT_MS));
        uint8_t buffer[FRAME_BUF_SIZE];
        node_address source;
        EXPECT_EQ(at_b.receive(buffer, sizeof buffer, &source), length);
        // The comparison covers address and port, and the source is the same for both deliveries:
        // a group frame also names its sender, not the group.
        EXPECT_EQ(source, *node_address::parse(a_->addr, 4000));
    }
    // No IPv6 socket on this link: refused as an address it cannot reach.
    int32_t sent = 0;
    // The address itself parses; it is the send that fails, with the same message and result as
    // any other failed send.
    EXPECT_EQ(capture_stdout([&] { sent = from_a.send(GET_FRAME.data(), length, *node_address::parse("fe80::1", 0)); }),
              "ether_send: send error. (" + std::to_string(EINVAL) + ")\n");
    EXPECT_EQ(sent, -1);
}

TEST_F(EtherLan, ARequestFindingThePortHeldGoesThroughTheServiceOrSaysTheBindFailed)
{
    Context holder;
    ASSERT_NO_FATAL_FAILURE(open_in(*a_, holder));
    char pattern[] = "/tmp/tavrisk-held-XXXXXX";
    // A new directory makes sure that no service socket exists at the path yet. mkdtemp writes the
    // final name into pattern, which is why that is an array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/tavrisk.sock";
    // Kept for the rest of the test, because each request_link below opens its sockets inside
    // open().
    auto inside = lan_->enter(*a_);

    Context request;
    request_link no_service(request.get(), relay_route{path, false});
    int32_t r = 0;
    // With the port held and no service at the path, the bind failure is what gets reported.
    EXPECT_EQ(capture_stdout([&] { r = no_service.open(); }),
              "ether_open: bind error. [port=3610] (" + std::to_string(EADDRINUSE) + ")\n");
    EXPECT_EQ(r, -1);
    // The same context is used for the next two links, so a failed open has to leave it closed.
    EXPECT_EQ(request->sock, -1);

    int error = 0;
    const int listener = unix_listen(path, 0600, &error);
    ASSERT_GE(listener, 0) << error;
    request_link through(request.get(), relay_route{path, false});
    // The port is still held, but now the service socket answers, so the bind failure is not
    // printed.
    EXPECT_EQ(capture_stdout([&] { r = through.open(); }), "");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(through.relayed());
    EXPECT_EQ(through.close(), 0);

    // With the port free, the request keeps to its own socket.
    ether_close(holder.get());
    // The service still listens at this point, so the free port alone decides that no relay is
    // used.
    request_link own(request.get(), relay_route{path, false});
    ASSERT_EQ(own.open(), 0);
    EXPECT_FALSE(own.relayed());
    EXPECT_EQ(bound_port(request->sock), ECHONET_PORT);
    EXPECT_EQ(own.close(), 0);

    close(listener);
    // The socket file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(pattern);
}
