/*
 * Drives daemon_handle_frame with hand-written ECHONET Lite frames and checks what comes back: the
 * status, the text printed and the frames sent. Recording functions stand in for the transport and
 * append to one file-wide list as hex text, so the tests compare strings and open no socket.
 * Before a test body runs, the fixture empties that list, installs the recorder and refills the
 * property defaults. The list then grows until it is cleared: handle_taken does that itself, while
 * handle leaves it to the caller. The sink list, debug mask and quiet flag outlive a test, so a
 * test that changes one puts it back.
 */
#include "app/daemon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/request_exchange.hpp"
#include "app/response_reception.hpp"
#include "classes/local_objects.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

// What the node sent, and where: "group" or "peer".
struct sent_frame {
    std::string where;
    // Two digits and a space per byte, so byte n starts at character 3n; the substr offsets in the
    // tests rest on this.
    std::string bytes;
};
// File-wide because the recorders are plain functions with no pointer to the fixture.
std::vector<sent_frame> sent;

// Returning the full length tells the caller that the whole frame went out.
int32_t record_group(ether_ctx_t*, const uint8_t* data, int32_t length, uint16_t)
{
    sent.push_back({"group", hex(data, static_cast<size_t>(length))});
    return length;
}

int32_t record_peer(ether_ctx_t*, const uint8_t* data, int32_t length, uint16_t)
{
    sent.push_back({"peer", hex(data, static_cast<size_t>(length))});
    return length;
}

// Filled by position, group first. Both functions have the same signature, so swapping them would
// still compile and just label the frames wrongly. Static storage keeps the pointer given to
// set_daemon_sender valid between tests.
constexpr daemon_sender recorder = {record_group, record_peer};

// The node's frame handling with a recording transport instead of sockets,
// over the shipped objects or a table of its own.
class DaemonFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        sent.clear();
        set_daemon_sender(&recorder);
        choose_output(output_format::text);
        ctx_.sock = -1;
        ctx_.sock_type = ETHER_SOCK_DGRAM;
        ctx_.peer_addr.sin_family = AF_INET;
        ctx_.peer_addr.sin_port = htons(ECHONET_PORT);
        ctx_.peer_addr.sin_addr.s_addr = htonl(0xC0000207); // 192.0.2.7
        fill_defaults();
    }
    // As the node starts: the defaults, and no change recorded yet.
    static void fill_defaults()
    {
        // A failed ASSERT leaves this function alone, not its caller. After SetUp gtest skips the
        // test body, but a test that calls this directly would carry on.
        ASSERT_EQ(hostApp_fill_defaults(), 0);
        // Must follow the fill: a change recorded while the defaults are written could otherwise
        // be announced along with a test's first answer.
        clear_change_records();
    }
    void TearDown() override { set_daemon_sender(nullptr); }

    // Handles one request that must be taken, keeping only what it sent.
    void handle_taken(const std::string& request)
    {
        sent.clear();
        // Starts at the failure value, so the check passes only if the handler reports 0.
        int32_t status = -1;
        handle(frame(request), &status);
        EXPECT_EQ(status, 0);
    }

    // Handles the frame from a buffer of exactly its size; what was printed.
    std::string handle(const std::vector<uint8_t>& bytes, int32_t* status)
    {
        // The captured text is the return value, so the handler's status leaves through the
        // pointer.
        return capture_stdout([&] {
            *status = daemon_handle_frame(&ctx_, bytes.data(), static_cast<int32_t>(bytes.size()), ECHONET_PORT);
        });
    }

    ether_ctx_t ctx_{};
};

TEST_F(DaemonFrames, AnswersGoToTheGroupOnlyForAnInfAnsweringInfReq)
{
    struct {
        const char* what;
        std::string request;
        std::string where;
        uint8_t esv;
    } cases[] = {
        {"INF_REQ of the instance list: INF to the group", "10 81 00 07 05 FF 01 0E F0 01 63 01 D5 00", "group",
         0x73},
        {"INF_REQ of a property it does not have: INF_SNA to the sender", "10 81 00 08 05 FF 01 0E F0 01 63 01 FE 00",
         "peer", 0x53},
        {"Get: Get_Res to the sender", "10 81 00 09 05 FF 01 05 FF 01 62 01 80 00", "peer", 0x72},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handle_taken(c.request);
        // Fatal, because the lines below index sent[0].
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].where, c.where);
        // The answer keeps the request's TID and names its ESV.
        EXPECT_EQ(sent[0].bytes.substr(0, 11), c.request.substr(0, 11));
        // Turned back into bytes so that the ESV can be picked by its frame offset instead of a
        // character position.
        EXPECT_EQ(frame(sent[0].bytes)[FRAME_OFF_ESV], c.esv);
    }
}

TEST_F(DaemonFrames, InstanceZeroIsAnsweredByEachEnabledObjectOfTheClassFromACopy)
{
    std::vector<local_object_t> rows = {
        {EOJ_NODE_PROFILE, &local_node_profile_storage, hostAppObjectCallback, 1, 0, {}},
        {0x05FF01, &local_controller_storage, hostAppObjectCallback, 1, 0, {}},
        {0x05FF02, &local_controller_storage, hostAppObjectCallback, 0, 0, {}}, // disabled
        {0x05FF03, &local_controller_storage, hostAppObjectCallback, 1, 0, {}},
    };
    // Declared after rows and therefore destroyed before it, so the rows outlive the table built
    // on them.
    tavrisk_test::LocalObjectTable table(rows);
    // SetUp filled the defaults for the shipped objects; the new table needs its own fill.
    fill_defaults();
    const std::vector<uint8_t> request = frame("10 81 00 0A 05 FF 01 05 FF 00 62 01 80 00");
    const std::vector<uint8_t> before = request;
    int32_t status = -1;
    handle(request, &status);
    EXPECT_EQ(status, 0);
    // Of the three controller rows, 01 and 03 are enabled and 02 is not, which makes two answers.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].where, "peer");
    // 35 characters are the first 12 bytes, up to and including OPC. The SEOJ shows the real
    // instance, 01 here and 03 in the next answer, not the 00 that was asked for.
    EXPECT_EQ(sent[0].bytes.substr(0, 35), "10 81 00 0A 05 FF 01 05 FF 01 72 01");
    EXPECT_EQ(sent[1].bytes.substr(0, 35), "10 81 00 0A 05 FF 03 05 FF 01 72 01");
    EXPECT_EQ(request, before); // the received bytes are never rewritten
}

TEST_F(DaemonFrames, SetIThatSucceedsIsNotAnswered)
{
    int32_t status = -1;
    // 0x87 is not announced, so nothing at all is sent.
    handle(frame("10 81 00 0B 05 FF 01 05 FF 01 60 01 87 01 32"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(sent.empty());
}

TEST_F(DaemonFrames, AChangeOfAnAnnouncedPropertyIsAnnouncedToTheGroupAfterTheAnswer)
{
    // In turn, on the controller, whose 0x80 and 0x81 carry the announcement flag and 0x87 does not.
    const struct {
        // The cases share one object and build on each other, so their order matters. The first
        // sets 0x80 to 0x31, which is why the second, sending 0x31 again, announces nothing; the
        // fourth leaves 0x81 at 0x08, so 0x09 in the last is a change.
        const char* what;
        std::string request;
        std::vector<std::string> where;
        std::string inf; // after the TID; empty for none
    } cases[] = {
        {"SetC of a new value",
         "10 81 00 21 05 FF 01 05 FF 01 61 01 80 01 31",
         {"peer", "group"},
         "05 FF 01 0E F0 01 73 01 80 01 31"},
        {"SetC of the value held", "10 81 00 22 05 FF 01 05 FF 01 61 01 80 01 31", {"peer"}, ""},
        {"SetC without the flag", "10 81 00 23 05 FF 01 05 FF 01 61 01 87 01 32", {"peer"}, ""},
        {"SetI of a new value",
         "10 81 00 24 05 FF 01 05 FF 01 60 01 81 01 08",
         {"group"},
         "05 FF 01 0E F0 01 73 01 81 01 08"},
        {"SetC of two new values, one announced",
         "10 81 00 25 05 FF 01 05 FF 01 61 02 87 01 33 80 01 30",
         {"peer", "group"},
         "05 FF 01 0E F0 01 73 01 80 01 30"},
        {"SetC refused", "10 81 00 26 05 FF 01 05 FF 01 61 01 80 01 35", {"peer"}, ""},
        {"SetGet of a new value",
         "10 81 00 27 05 FF 01 05 FF 01 6E 01 81 01 09 01 81 00",
         {"peer", "group"},
         "05 FF 01 0E F0 01 73 01 81 01 09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handle_taken(c.request);
        std::vector<std::string> where;
        for (const sent_frame& f : sent) {
            where.push_back(f.where);
        }
        // Compares order as well as targets. It is fatal because sent.back() below is the
        // announcement only if the group frame came last.
        ASSERT_EQ(where, c.where);
        if (!c.inf.empty()) {
            EXPECT_EQ(sent.back().bytes.substr(0, 6), "10 81 ");
            // Characters 6 to 11 hold the TID, which is left unchecked; the SEOJ starts at 12.
            EXPECT_EQ(sent.back().bytes.substr(12), c.inf);
        }
    }
}

TEST_F(DaemonFrames, MalformedFramesSendNothing)
{
    struct {
        // Each case ends in status -1, but the text differs: a general receive error, a separate
        // message for the instance, or nothing for an answer that stops right after its ESV.
        const char* what;
        std::string bytes;
        std::string printed;
    } cases[] = {
        {"shorter than EHD", "10", "<hostApp_daemon_recv>: recv data Error!\n"},
        {"cut before its ESV", "10 81 00 01 05 FF 01 05 FF 01", "<hostApp_daemon_recv>: recv data Error!\n"},
        {"wrong EHD2", "10 82 00 01 05 FF 01 05 FF 01 62 01 80 00", "<hostApp_daemon_recv>: recv data Error!\n"},
        {"ESV of no kind", "10 81 00 01 05 FF 01 05 FF 01 40 01 80 00", "<hostApp_daemon_recv>: recv data Error!\n"},
        {"instance 0xFF", "10 81 00 01 05 FF 01 05 FF FF 62 01 80 00", "recv instance error\n"},
        {"answer cut before its OPC", "10 81 00 01 05 FF 01 05 FF 01 72", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        // Starts at 0, so the -1 expected below has to come from the handler.
        int32_t status = 0;
        EXPECT_EQ(handle(frame(c.bytes), &status), c.printed);
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(sent.empty());
    }
}

TEST_F(DaemonFrames, AnotherNodesNotificationIsShownAndNotAnswered)
{
    int32_t status = -1;
    std::string printed = handle(frame("10 81 00 01 05 FF 01 05 FF 01 73 01 80 01 30"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(printed.find(" EPC=0x80 (1) <operating_status>"), std::string::npos) << printed;

    // An INFC is shown, then confirmed to its sender.
    sent.clear();
    printed = handle(frame("10 81 00 02 05 FF 01 05 FF 01 74 01 80 01 30"), &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].where, "peer");
    EXPECT_EQ(frame(sent[0].bytes)[FRAME_OFF_ESV], ESV_INFC_Res);
    EXPECT_NE(printed.find(" EPC=0x80 (1) <operating_status>"), std::string::npos) << printed;
}

// A part's sink on the node: claims what it is told to, or fails.
struct test_sink final : frame_sink {
    // The verdict is returned without looking at the frame, and seen counts each call whatever the
    // verdict.
    sink_verdict verdict = sink_verdict::passed;
    int seen = 0;
    sink_verdict received(node_frame&) override
    {
        ++seen;
        return verdict;
    }
};

TEST_F(DaemonFrames, ASinkThatClaimsAFrameHidesItAndOneThatFailsIsSaidWhileRequestsAreAnswered)
{
    test_sink part;
    // The sink is a local, so it must be removed before the test returns. The checks in between
    // are EXPECTs for that reason: a failed ASSERT would return early and leave a pointer to a
    // dead object registered.
    daemon_sinks().add(&part, sink_rank::claims);
    const std::string notification = "10 81 00 01 05 FF 01 05 FF 01 73 01 80 01 30";
    const std::string request = "10 81 00 03 05 FF 01 05 FF 01 62 01 80 00";
    int32_t status = -1;

    part.verdict = sink_verdict::claimed; // the answer to the part's own request
    EXPECT_EQ(handle(frame(notification), &status), "");
    EXPECT_EQ(status, 0);

    part.verdict = sink_verdict::failed;
    const std::string said = handle(frame(notification), &status);
    EXPECT_NE(said.find("<operating_status>"), std::string::npos) << said; // the output shows it still
    EXPECT_NE(said.find("tavrisk_responce_daemon Error! \n"), std::string::npos) << said;
    EXPECT_EQ(status, -1);
    // The verdict is still failed here. For the notification that gave status -1, but a request
    // that gets its answer ends with 0.
    sent.clear();
    (void)handle(frame(request), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sent.size(), 1u); // answered all the same

    daemon_sinks().remove(&part);
    // Two notifications and one request reached the sink. The same count after one more frame
    // shows that removal took effect.
    EXPECT_EQ(part.seen, 3);
    EXPECT_NE(handle(frame(notification), &status).find("<operating_status>"), std::string::npos);
    EXPECT_EQ(part.seen, 3);
}

TEST_F(DaemonFrames, AFrameOfAClassOutsideTheClassTableIsSaidByTheClassicNodeAndOnlyUnderTheMaskByTheService)
{
    // An air conditioner's INF and an INFC from it (which asks for an answer as well).
    const std::string said_by_classic =
        "<tavrisk_responce_daemon>: not find anlzTbl\ntavrisk_responce_daemon Error! \n";
    const char* frames[] = {"10 81 00 01 01 30 01 0E F0 01 73 01 80 01 30",
                            "10 81 00 02 01 30 01 0E F0 01 74 01 80 01 30"};
    // The mask is a global. Each pass restores it and the quiet flag right after the call, before
    // the checks, so later frames and tests start from the usual settings.
    const uint16_t saved_mask = echonet_debug;
    const struct {
        bool quiet;
        uint16_t mask;
        std::string said;
    } cases[] = {
        {false, DEBUG_ERROR, said_by_classic},
        {true, DEBUG_ERROR, ""},
        {true, DEBUG_ERROR | DEBUG_INFO, said_by_classic},
    };
    for (const auto& c : cases) {
        // The loop variable hides the hex() helper inside this loop.
        for (const char* hex : frames) {
            SCOPED_TRACE(std::string(hex) + (c.quiet ? " quiet" : " classic"));
            set_unknown_classes_quiet(c.quiet);
            echonet_debug = c.mask;
            int32_t status = 0;
            const std::string said = handle(frame(hex), &status);
            echonet_debug = saved_mask;
            set_unknown_classes_quiet(false);
            EXPECT_EQ(said, c.said);
            EXPECT_EQ(status, -1); // the same handling either way: only what is said differs
        }
    }
    // A class of the class table is shown by the service as by the classic node.
    set_unknown_classes_quiet(true);
    // Runs under the saved mask, so the quiet flag alone is shown not to hide a known class.
    int32_t status = -1;
    const std::string shown = handle(frame("10 81 00 03 05 FF 01 0E F0 01 73 01 80 01 30"), &status);
    set_unknown_classes_quiet(false);
    EXPECT_NE(shown.find("<operating_status>"), std::string::npos) << shown;
    EXPECT_EQ(status, 0);
}

} // namespace
