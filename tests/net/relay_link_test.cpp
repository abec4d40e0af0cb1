// The relay through a service's control socket, against a fake service at the
// other end of a socket pair: the lines it writes, the frames it takes from
// the service's lines, and how it ends when the service goes away.
#include "net/relay_link.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/unix_socket.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::frame;

namespace {

// 28 hex digits, so a frame of 14 bytes: the length the receiving tests expect.
const char* const GET_HEX = "1081000105FF010EF0016201D600";

// The words of each line, each line ended.
std::string lines(std::initializer_list<std::initializer_list<const char*>> rows)
{
    // Words are joined with nothing between them, so a word that needs a space after it carries
    // its own.
    std::string text;
    for (const auto& row : rows) {
        for (const char* word : row) {
            text += word;
        }
        text += '\n';
    }
    return text;
}

// Each test gets a link already opened on one end of a socket pair, with the other end, service_,
// played by the test. SetUp also takes the opening "watch" line out, so heard() later returns only
// what the test caused.
class RelayLink : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        service_ = fds[1];
        ASSERT_EQ(link_.open_on(fds[0]), 0);
        EXPECT_EQ(heard(), "watch\n");
    }
    void TearDown() override
    {
        // A test that closes the service's end itself sets service_ to -1, so the number is not
        // closed twice.
        if (service_ >= 0) {
            close(service_);
        }
    }

    // What the link wrote to the service so far.
    std::string heard()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        // MSG_DONTWAIT ends the loop when nothing more waits, as the link keeps its end open and a
        // plain recv would block. What was read is gone for the next call.
        while ((n = recv(service_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    void say(const std::string& text) { ASSERT_TRUE(write_all(service_, text.data(), text.size())); }

    // The path is not needed here, since open_on() is handed a connected socket; the group address
    // is what send_group writes in its lines.
    relay_link link_{"/nonexistent/tavrisk.sock", "224.0.23.0"};
    int service_ = -1;
};

} // namespace

TEST_F(RelayLink, SendsEachFrameAsALineToItsAddressOrTheGroupByItsAddress)
{
    const std::vector<uint8_t> get = frame(GET_HEX);
    const int32_t length = static_cast<int32_t>(get.size());
    EXPECT_EQ(link_.send(get.data(), length, *node_address::parse("10.0.0.2", 3610)), length);
    // A port of 0 is written as 3610, the ECHONET Lite port.
    EXPECT_EQ(link_.send(get.data(), length, *node_address::parse("fe80::1", 0)), length);
    EXPECT_EQ(link_.send_group(get.data(), length, 3611), length);
    EXPECT_EQ(heard(), lines({{"send 10.0.0.2 3610 ", GET_HEX}, {"send fe80::1 3610 ", GET_HEX},
                              {"send 224.0.23.0 3611 ", GET_HEX}}));
}

TEST_F(RelayLink, TakesFramesFromTheServicesLinesOneAtATimeAndSkipsTheRest)
{
    // Everything is sent at once, and the last piece has no line end, so it must be kept until the
    // rest arrives.
    say(lines({{"ok"},
               {"frame 10.0.0.2 3610 ", GET_HEX},
               {"error not an IPv4 address: x"},
               {"frame nosuchhost 3610 ", GET_HEX},
               {"frame group 3610 ", GET_HEX},
               {"frame fe80::7 40000 ", GET_HEX},
               {"frame 10.0.0.2 3610 10810001"}}) +
        "frame 10.0.0.2");
    // What one receive() should give. A length of 0 means a line was used up without yielding a
    // frame, which is not an error.
    struct step {
        int32_t length;
        const char* from;
        uint16_t port;
        const char* said;
    };
    const step steps[] = {
        {0, nullptr, 0, ""},                                      // ok
        {14, "10.0.0.2", 3610, ""},                               // a frame, its sender
        {0, nullptr, 0, "ether_recv: not an IPv4 address: x\n"}, // the service's refusal, said
        {0, nullptr, 0, ""},                                      // no address
        {0, nullptr, 0, ""},                                      // no sender
        {14, "fe80::7", 40000, ""},                               // any family the service reports
        {4, "10.0.0.2", 3610, ""},                                // a short frame: its bytes, as received
    };
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << (&s - steps));
        // Before the first receive() the link has read nothing, so pending() isn't required there.
        // After it the remaining lines wait inside the link, where polling the socket would not
        // show them.
        ASSERT_TRUE(link_.pending() || &s == steps);
        uint8_t buffer[2048] = {};
        node_address from;
        int32_t length = -1;
        EXPECT_EQ(capture_stdout([&] { length = link_.receive(buffer, sizeof buffer, &from); }), s.said);
        EXPECT_EQ(length, s.length);
        if (s.from != nullptr) {
            EXPECT_EQ(from, *node_address::parse(s.from, s.port));
            EXPECT_EQ(buffer[0], 0x10);
        }
    }
    EXPECT_FALSE(link_.pending());
    say(lines({{" 3610 ", GET_HEX}}));
    uint8_t buffer[2048] = {};
    node_address from;
    EXPECT_EQ(link_.receive(buffer, sizeof buffer, &from), 14);
    EXPECT_EQ(from.text(), "10.0.0.2");
}

TEST_F(RelayLink, ASmallerBufferThanTheFrameTakesNothing)
{
    say(lines({{"frame 10.0.0.2 3610 ", GET_HEX}}));
    uint8_t buffer[8] = {};
    // The frame has 14 bytes and the buffer 8: the frame is dropped whole, not cut to fit. The
    // sender may be left out with a null pointer.
    EXPECT_EQ(link_.receive(buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(RelayLink, EndsWhenTheServiceGoesAwayOrSendsALineWithoutEnd)
{
    uint8_t buffer[2048];
    // A closed peer is an ordinary end of the stream, but the link reports it as ECONNRESET and
    // returns -1, so a caller can tell it from the 0 of a skipped line.
    close(service_);
    service_ = -1;
    int32_t length = 0;
    EXPECT_EQ(capture_stdout([&] { length = link_.receive(buffer, sizeof buffer, nullptr); }),
              "ether_recv: recv error. (" + std::to_string(ECONNRESET) + ")\n");
    EXPECT_EQ(length, -1);

    // The same link is opened again on a new pair after its failure.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    service_ = fds[1];
    ASSERT_EQ(link_.open_on(fds[0]), 0);
    // 12288 bytes without a line end, more than the link will hold for one line.
    say(std::string(3 * 4096, 'a'));
    std::string said;
    int reads = 0;
    length = 0;
    // The text may take several reads before the limit is met; those return 0 and print nothing,
    // so the message appears once. Eight reads at most keep a failure from looping on.
    while (reads++ < 8 && length != -1) {
        said += capture_stdout([&] { length = link_.receive(buffer, sizeof buffer, nullptr); });
    }
    EXPECT_EQ(length, -1);
    EXPECT_EQ(said, "ether_recv: recv error. (" + std::to_string(EMSGSIZE) + ")\n");
}

TEST(RequestLink, GoesThroughTheServiceOnlyWhereTheRouteSendsIt)
{
    char pattern[] = "/tmp/tavrisk-relay-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ether_ctx_t ctx{};
    // Set to -1 so that the check after open() can tell whether a UDP socket was made.
    ctx.sock = -1;
    ctx.sock_type = ETHER_SOCK_DGRAM;

    // Always through a socket where nothing answers: said, and closed.
    request_link nowhere(&ctx, relay_route{dir + "/tavrisk.sock", true});
    int32_t r = 0;
    EXPECT_EQ(capture_stdout([&] { r = nowhere.open(); }),
              "ether_open: no service answers at " + dir + "/tavrisk.sock (" + std::to_string(ENOENT) + ")\n");
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(nowhere.is_open());
    // Closing a link that never opened is no error.
    EXPECT_EQ(nowhere.close(), 0);

    // Always through a service that answers: the relay, with the context's group.
    int error = 0;
    // Nobody accepts on this listener: a connection to a Unix stream socket succeeds while it
    // waits in the backlog, and that is enough for open().
    const int listener = unix_listen(dir + "/tavrisk.sock", 0600, &error);
    ASSERT_GE(listener, 0) << error;
    // Set before the second link opens, and different from the fixture's address, so the group
    // text is seen to come from the context.
    ctx.mp_addr = "224.0.23.7";
    request_link through(&ctx, relay_route{dir + "/tavrisk.sock", true});
    ASSERT_EQ(through.open(), 0);
    EXPECT_TRUE(through.relayed());
    EXPECT_FALSE(through.is_stream());
    EXPECT_STREQ(through.group_text(), "224.0.23.7");
    EXPECT_EQ(ctx.sock, -1); // no UDP socket was opened
    EXPECT_EQ(through.close(), 0);
    EXPECT_FALSE(through.is_open());

    close(listener);
    // The socket file has to go first, as rmdir removes only an empty directory.
    unlink((dir + "/tavrisk.sock").c_str());
    rmdir(dir.c_str());
}
