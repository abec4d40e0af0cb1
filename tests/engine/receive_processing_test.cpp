/*
 * Drives MidRecvProcess with whole request frames written as hex text and compares status,
 * response length, response bytes and debug output. The process helper gives a request its own
 * exactly sized buffers, sets the debug mask and captures what is printed, so most tests are
 * tables of cases run through it. The requests act on the shared local objects: the fixture
 * restores their defaults before a test, and loops whose cases write and then depend on the values
 * restore them again for each case. Later tests swap in other object tables, cut frames short and
 * feed random bytes, where the shape of the result is checked instead of exact text.
 */
#include "engine/receive_processing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/frame.hpp"
#include "engine/property_access.hpp"
#include "engine/frame_view.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::DebugMask;
using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::LocalObjectTable;

namespace {

constexpr uint8_t DAEMON_FLAGS = 0x07;
constexpr int16_t FULL_CAPACITY = 2048;

// The starting status of -1 marks a call that has not run. The response text stays empty on
// failure, on an unanswered request and when the reported size exceeds the capacity.
struct processed {
    int32_t status = -1;
    int16_t size = 0;
    std::string response; // the size bytes of the response, when size is above 0
    std::string output;
};

// Runs one request held at the very end of an exactly sized heap buffer, with a
// response buffer of exactly the capacity passed (not cleared), so any overread or overwrite trips ASan.
processed process(const std::vector<uint8_t>& request, int16_t capacity = FULL_CAPACITY, uint16_t mask = 0,
                  uint8_t flags = DAEMON_FLAGS)
{
    // A vector may own more memory than its size, which would hide a read past the end; this copy
    // has no spare bytes.
    auto received = std::make_unique<uint8_t[]>(request.size());
    std::copy(request.begin(), request.end(), received.get());
    auto response = std::make_unique<uint8_t[]>(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    // The daemon passes a buffer still holding the previous answer: nothing may rely on zeros.
    std::fill_n(response.get(), capacity > 0 ? capacity : 0, uint8_t{0xA5});
    processed result;
    // The size argument goes both ways: the capacity on entry, the response length on return.
    result.size = capacity;
    DebugMask debug(mask);
    result.output = capture_stdout([&] {
        result.status =
            MidRecvProcess(received.get(), static_cast<int32_t>(request.size()), response.get(), &result.size, flags);
    });
    // A size above the capacity must not be used to read the buffer. The response text is then
    // left empty, and size keeps the wrong value for the test to see.
    if (result.status == MID_OK && result.size > 0 && result.size <= capacity) {
        result.response = hex(response.get(), static_cast<size_t>(result.size));
    }
    return result;
}

// Takes no flags, so the access checks of DAEMON_FLAGS apply. A test that needs other flags passes
// frame(text) to the overload above.
processed process(std::string_view request, int16_t capacity = FULL_CAPACITY, uint16_t mask = 0)
{
    return process(frame(request), capacity, mask);
}

// A response must itself be a whole frame: its blocks (and OPCGet with the get
// section of the SetGet family, unless there was no room for it) end exactly at its length.
bool well_formed(std::span<const uint8_t> response)
{
    // The frame is walked again from its own counts, so a response whose OPC disagrees with the
    // blocks written is caught without knowing the expected bytes.
    frame_view view(response);
    if (!view.is_echonet()) {
        return false;
    }
    std::optional<size_t> end = view.first_section().end_offset();
    // A SetGet response may end right after its first section when not even OPCGet fitted, so the
    // get section is looked for only if bytes remain. A section that cannot be walked gives an
    // empty optional, which is never equal to the size.
    if (end != response.size() && is_setget_esv(*view.esv())) {
        std::optional<block_section> get = view.get_section();
        end = get ? get->end_offset() : std::nullopt;
    }
    return end == response.size();
}

class ReceiveProcessing : public ::testing::Test {
protected:
    // Every test starts from the defaults of the shipped objects.
    void SetUp() override { ASSERT_TRUE(tavrisk_test::fill_shipped_defaults()); }
};

struct answer_case {
    const char* what;
    const char* request;
    const char* response; // "" when no response is due
};

} // namespace

TEST_F(ReceiveProcessing, AnswersEveryServiceWithItsResponseOrSna)
{
    // A response keeps the transaction number in bytes 2 and 3 and swaps the two object codes. One
    // failed block turns the whole answer into the refusal service, such as 52 for a Get (62)
    // instead of 72, yet the blocks that succeeded keep their results: 80 still returns 30 next to
    // A0 with PDC 0. For writes it is the other way round: PDC 0 means accepted, and a refused
    // block comes back with its data.
    const answer_case cases[] = {
        {"Get of the node profile's operating status", "10 81 00 01 05 FF 01 0E F0 01 62 01 80 00",
         "10 81 00 01 0E F0 01 05 FF 01 72 01 80 01 30"},
        {"instance 0 is answered by the first object of the class, with its own instance",
         "10 81 00 02 0E F0 01 05 FF 00 62 01 80 00", "10 81 00 02 05 FF 01 0E F0 01 72 01 80 01 30"},
        {"one defined and one undefined EPC", "10 81 00 01 05 FF 01 0E F0 01 62 02 80 00 A0 00",
         "10 81 00 01 0E F0 01 05 FF 01 52 02 80 01 30 A0 00"},
        {"a Get block with data is refused and the next block read at its true position",
         "10 81 00 01 05 FF 01 0E F0 01 62 02 80 02 01 02 8A 00",
         "10 81 00 01 0E F0 01 05 FF 01 52 02 80 00 8A 03 00 00 00"},
        {"SetC accepted", "10 81 00 01 05 FF 01 05 FF 01 61 01 80 01 31",
         "10 81 00 01 05 FF 01 05 FF 01 71 01 80 00"},
        {"SetC of a Get-only property echoes the written data", "10 81 00 01 05 FF 01 0E F0 01 61 01 8A 03 01 02 03",
         "10 81 00 01 0E F0 01 05 FF 01 51 01 8A 03 01 02 03"},
        {"SetI accepted needs no answer", "10 81 00 01 05 FF 01 05 FF 01 60 01 80 01 31", ""},
        {"SetI with a failed block lists every block", "10 81 00 01 05 FF 01 05 FF 01 60 02 80 01 31 8A 03 01 02 03",
         "10 81 00 01 05 FF 01 05 FF 01 50 02 80 00 8A 03 01 02 03"},
        {"SetGet writes, then reads the value just written",
         "10 81 00 01 05 FF 01 05 FF 01 6E 01 80 01 31 02 80 00 88 00",
         "10 81 00 01 05 FF 01 05 FF 01 7E 01 80 00 02 80 01 31 88 01 42"},
        {"SetGet with a failed write and a failed read", "10 81 00 01 05 FF 01 05 FF 01 6E 01 8A 01 07 01 B0 00",
         "10 81 00 01 05 FF 01 05 FF 01 5E 01 8A 01 07 01 B0 00"},
        {"INFC is acknowledged block by block", "10 81 00 01 05 FF 01 0E F0 01 74 02 80 01 30 88 01 42",
         "10 81 00 01 0E F0 01 05 FF 01 7A 02 80 00 88 00"},
        {"INF_REQ serves Anno properties and the instance list", "10 81 00 01 05 FF 01 0E F0 01 63 02 80 00 D5 00",
         "10 81 00 01 0E F0 01 05 FF 01 73 02 80 01 30 D5 04 01 05 FF 01"},
        {"a Get of the Anno-only instance list is refused", "10 81 00 01 05 FF 01 0E F0 01 62 01 D5 00",
         "10 81 00 01 0E F0 01 05 FF 01 52 01 D5 00"},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the SetGet case would prove nothing: the earlier SetC case has already
        // stored 31 in the same property, so a write that did nothing would still read back as 31.
        ASSERT_TRUE(tavrisk_test::fill_shipped_defaults());
        processed result = process(c.request);
        EXPECT_EQ(result.status, MID_OK);
        EXPECT_EQ(result.response, c.response);
        // An empty expected text gives length 0, so a SetI that needs no answer must set the size
        // to 0 and not leave the capacity in it.
        EXPECT_EQ(result.size, static_cast<int16_t>(frame(c.response).size()));
    }
}

TEST_F(ReceiveProcessing, WritesReachTheObjectOnlyWhenAccepted)
{
    // The object is read back through the local access functions, because a response alone does
    // not tell whether the value was stored.
    uint8_t value[PROPERTY_VALUE_MAX] = {};
    uint8_t length = 0;
    ASSERT_EQ(process("10 81 00 01 05 FF 01 05 FF 01 61 01 80 01 31").status, MID_OK);
    ASSERT_EQ(MidGetPropertyLocal(EOJ_CONTROLLER, 0x80, &length, value, 1), MID_OK);
    EXPECT_EQ(hex(value, length), "31");

    ASSERT_EQ(process("10 81 00 01 05 FF 01 0E F0 01 61 01 8A 03 01 02 03").status, MID_OK);
    ASSERT_EQ(MidGetPropertyLocal(EOJ_NODE_PROFILE, 0x8A, &length, value, 1), MID_OK);
    // These are the defaults: the refused write was echoed in the response but left no trace in
    // the object.
    EXPECT_EQ(hex(value, length), "00 00 00");

    // With no access checks a Get-only property can be written.
    processed unchecked = process(frame("10 81 00 01 05 FF 01 0E F0 01 61 01 8A 03 01 02 03"), FULL_CAPACITY, 0, 0);
    // The same request as the refused one above now gets 71 with PDC 0 instead of 51 with the
    // echoed data; only the flags differ.
    EXPECT_EQ(unchecked.response, "10 81 00 01 0E F0 01 05 FF 01 71 01 8A 00");
    ASSERT_EQ(MidGetPropertyLocal(EOJ_NODE_PROFILE, 0x8A, &length, value, 1), MID_OK);
    EXPECT_EQ(hex(value, length), "01 02 03");
}

// The size tells how far a frame got. A short frame or wrong header bytes leave the caller's
// capacity as it was, while a refusal after that point sets it to 0, so a caller must look at the
// status before using the size.
struct refusal_case {
    const char* what;
    const char* request;
    int32_t status;
    int16_t size; // after the call; FULL_CAPACITY when left unchanged
    const char* output;
};

TEST_F(ReceiveProcessing, RefusesMalformedFramesWithStatusAndMessage)
{
    // The sizes in the messages can be recounted by hand: the header with OPC takes 12 bytes and a
    // block 2 + PDC. One Get block ends at 14, so a 15th byte gives size(15) against calc
    // size(14). A SetGet that stops after its set section is reported as opc2(0), the same as one
    // that sends a zero count.
    const refusal_case cases[] = {
        {"OPC 0", "10 81 00 01 05 FF 01 0E F0 01 62 00", MID_ERR_SIZE, 0,
         "[MidParseEdata]: opc error esv(62) opc(0)\n"},
        {"OPC counts more blocks than received", "10 81 00 01 05 FF 01 0E F0 01 62 02 80 00", MID_ERR_SIZE, 0,
         "[MidParseEdata]: size too short esv(62) size(14) opc(2)\n"},
        {"a lone EPC without its PDC", "10 81 00 01 05 FF 01 0E F0 01 62 02 80 00 88", MID_ERR_SIZE, 0,
         "[MidParseEdata]: size too short esv(62) size(15) opc(2)\n"},
        {"PDC claims more than received", "10 81 00 01 05 FF 01 05 FF 01 61 01 80 05 31", MID_ERR_SIZE, 0,
         "[MidParseEdata]: size too short esv(61) size(15) opc(1)\n"},
        {"SetGet with OPCGet 0", "10 81 00 01 05 FF 01 05 FF 01 6E 01 80 01 31 00", MID_ERR_SIZE, 0,
         "[MidParseEdata]: opc error esv(6E) opc2(0)\n"},
        {"SetGet ending after its set section", "10 81 00 01 05 FF 01 05 FF 01 6E 01 80 01 31", MID_ERR_SIZE, 0,
         "[MidParseEdata]: opc error esv(6E) opc2(0)\n"},
        {"SetGet get section shorter than OPCGet", "10 81 00 01 05 FF 01 05 FF 01 6E 01 80 01 31 02 80 00",
         MID_ERR_SIZE, 0, "[MidParseEdata]: size too short esv(6E) size(18) opc2(2)\n"},
        {"one byte beyond the last block", "10 81 00 01 05 FF 01 0E F0 01 62 01 80 00 00", MID_ERR_SIZE, 0,
         "[MidParseEdata]: size errorr esv(62) size(15) calc size(14)\n"},
        {"EHD2 0x82", "10 82 00 01 05 FF 01 0E F0 01 62 01 80 00", MID_ERR_FRAME, FULL_CAPACITY, ""},
        {"ESV 0x64", "10 81 00 01 05 FF 01 0E F0 01 64 01 80 00", MID_ERR_FRAME, 0, ""},
        {"a response ESV", "10 81 00 01 05 FF 01 0E F0 01 72 01 80 01 30", MID_ERR_FRAME, 0, ""},
        {"no such local object", "10 81 00 01 05 FF 01 01 30 01 62 01 80 00", MID_ERR_NOT_FOUND, 0,
         "[MidParseEdata]:local object not find [deoj=0x13001]\n"},
        {"no such instance", "10 81 00 01 05 FF 01 05 FF 02 62 01 80 00", MID_ERR_NOT_FOUND, 0,
         "[MidParseEdata]:local object not find [deoj=0x5FF02]\n"},
        {"11 bytes", "10 81 00 01 05 FF 01 0E F0 01 62", MID_ERR_SIZE, FULL_CAPACITY, ""},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The error bit alone is set, so the captured text holds the error line without call
        // traces or dumps.
        processed result = process(c.request, FULL_CAPACITY, DEBUG_ERROR);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.size, c.size);
        EXPECT_EQ(result.output, c.output);
    }
}

TEST_F(ReceiveProcessing, NullArgumentsAndEmptyFramesGiveStatus4)
{
    std::vector<uint8_t> request = frame("10 81 00 01 05 FF 01 0E F0 01 62 01 80 00");
    uint8_t response[FULL_CAPACITY];
    int16_t size = FULL_CAPACITY;
    int32_t length = static_cast<int32_t>(request.size());
    EXPECT_EQ(MidRecvProcess(nullptr, length, response, &size, DAEMON_FLAGS), MID_ERR_PARAM);
    EXPECT_EQ(MidRecvProcess(request.data(), length, nullptr, &size, DAEMON_FLAGS), MID_ERR_PARAM);
    EXPECT_EQ(MidRecvProcess(request.data(), length, response, nullptr, DAEMON_FLAGS), MID_ERR_PARAM);
    // A length of 0 is refused as a bad argument, like a null pointer, whereas the negative length
    // below is refused as a wrong size. The size stays untouched in the argument cases.
    EXPECT_EQ(MidRecvProcess(request.data(), 0, response, &size, DAEMON_FLAGS), MID_ERR_PARAM);
    EXPECT_EQ(size, FULL_CAPACITY);
    EXPECT_EQ(MidRecvProcess(request.data(), -1, response, &size, DAEMON_FLAGS), MID_ERR_SIZE);
}

TEST_F(ReceiveProcessing, ResponseCapacityIsCheckedAfterTheFrame)
{
    // A capacity of 11 is one byte less than the response header needs. This refusal prints
    // nothing, even with the error bit set.
    processed small = process("10 81 00 01 05 FF 01 0E F0 01 62 01 80 00", 11, DEBUG_ERROR);
    EXPECT_EQ(small.status, MID_ERR_SIZE);
    EXPECT_EQ(small.size, 0);
    EXPECT_EQ(small.output, "");

    processed malformed = process("10 81 00 01 05 FF 01 0E F0 01 62 00", 11, DEBUG_ERROR);
    // OPC 0 and a small capacity both end in MID_ERR_SIZE, so the message is what shows that the
    // frame was examined first.
    EXPECT_EQ(malformed.output, "[MidParseEdata]: opc error esv(62) opc(0)\n");
}

struct room_case {
    const char* what;
    const char* request;
    int16_t capacity;
    const char* response;
    const char* output;
};

TEST_F(ReceiveProcessing, ExhaustedRoomEndsTheSectionAsSna)
{
    // Running out of room is not an error status: the section ends at the last block that fitted,
    // OPC counts those blocks, and the service becomes the refusal one. With capacity 15 the first
    // read ends at 12 + 3 = 15 and the second is dropped. In the size_over lines wlen already
    // includes the EPC: 13 + 1 + 3 = 17 does not fit into 16. While a set section is written, one
    // byte is held back for OPCGet, which is why capacity 20 shows as max_wlen 19. An instance
    // list with one object needs 2 + 4 bytes, so 18 is enough and 17 is not.
    const room_case cases[] = {
        {"room for one of two reads", "10 81 00 01 05 FF 01 0E F0 01 62 02 80 00 8A 00", 15,
         "10 81 00 01 0E F0 01 05 FF 01 52 01 80 01 30", ""},
        {"no room to echo a refused write", "10 81 00 01 05 FF 01 0E F0 01 61 01 8A 03 01 02 03", 16,
         "10 81 00 01 0E F0 01 05 FF 01 51 00",
         "[MidParseEdataWrite]:anlz_tbl check error! [veoj=000ef001][epc=8a][ret=52]\n"
         "size_over: [max_wlen=16] < wlen[13] + 1 + pdc[3]\n"},
        {"a SetI cut short is answered although every write it made succeeded",
         "10 81 00 01 05 FF 01 05 FF 01 60 02 80 01 31 8F 01 41", 14, "10 81 00 01 05 FF 01 05 FF 01 50 01 80 00",
         ""},
        // The set section stops at its refused 17-byte echo; the get section is
        // still answered from the bytes after OPCGet.
        {"SetGet whose set section ends early",
         "10 81 00 01 05 FF 01 05 FF 01 6E 02 80 01 31 83 11 "
         "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 01 88 00",
         20, "10 81 00 01 05 FF 01 05 FF 01 5E 01 80 00 01 88 01 42",
         "[MidParseEdataWrite]:anlz_tbl check error! [veoj=0005ff01][epc=83][ret=52]\n"
         "size_over: [max_wlen=19] < wlen[15] + 1 + pdc[17]\n"},
        {"SetGet with room for the header only", "10 81 00 01 05 FF 01 05 FF 01 6E 01 80 01 31 01 88 00", 12,
         "10 81 00 01 05 FF 01 05 FF 01 5E 00", ""},
        {"SetGet with room for OPCGet only", "10 81 00 01 05 FF 01 05 FF 01 6E 01 80 01 31 01 88 00", 13,
         "10 81 00 01 05 FF 01 05 FF 01 5E 00 00", ""},
        {"no room for an instance list page", "10 81 00 01 05 FF 01 0E F0 01 63 01 D5 00", 17,
         "10 81 00 01 0E F0 01 05 FF 01 53 00", ""},
        {"room for exactly one instance list entry", "10 81 00 01 05 FF 01 0E F0 01 63 01 D5 00", 18,
         "10 81 00 01 0E F0 01 05 FF 01 73 01 D5 04 01 05 FF 01", ""},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases write to the controller, so each case starts from the defaults again.
        ASSERT_TRUE(tavrisk_test::fill_shipped_defaults());
        processed result = process(c.request, c.capacity, DEBUG_ERROR);
        EXPECT_EQ(result.status, MID_OK);
        EXPECT_EQ(result.response, c.response);
        EXPECT_EQ(result.output, c.output);
        // Checked besides the exact text so that well_formed itself is tried on cut responses,
        // among them the SetGet answer without OPCGet. The random test relies on it alone.
        EXPECT_TRUE(well_formed(frame(result.response)));
    }
}

TEST_F(ReceiveProcessing, TracesCallsAndServicesUnderTheirBits)
{
    // OPC 0 makes the call end in an error, so one request brings out the call, service and error
    // lines together.
    std::vector<uint8_t> request = frame("10 81 00 01 05 FF 01 0E F0 01 62 00");
    uint8_t response[64];
    int16_t size = sizeof response;
    DebugMask debug(DEBUG_FUNC | DEBUG_INFO | DEBUG_ERROR);
    // Called directly and not through process, because the trace prints the buffer addresses and
    // the test has to know them.
    std::string output = capture_stdout(
        [&] { EXPECT_EQ(MidRecvProcessVer(request.data(), 12, response, &size, DAEMON_FLAGS, 0x2A), MID_ERR_SIZE); });
    char expected[256];
    // The pointers are formatted with the same %p as the trace, since their text form depends on
    // the platform. The capacity appears as 64 and the last argument in hex, 2a.
    std::snprintf(expected, sizeof expected,
                  "MidRecvProcessVer(%p,12,%p,64,2a)...\n"
                  "MidParseEdata(%p,12,%p,64)...\n"
                  "MidParseEdata: ESV_Get\n"
                  "[MidParseEdata]: opc error esv(62) opc(0)\n",
                  static_cast<void*>(request.data()), static_cast<void*>(response),
                  static_cast<void*>(request.data()), static_cast<void*>(response));
    EXPECT_EQ(output, expected);

    // process sets its own mask, here the info bit alone, so the call and error lines of the first
    // part are absent.
    EXPECT_EQ(process("10 81 00 01 05 FF 01 0E F0 01 64 01 80 00", FULL_CAPACITY, DEBUG_INFO).output,
              "MidParseEdata: Unknown ESV\n");
    const std::pair<const char*, const char*> services[] = {
        {"10 81 00 01 05 FF 01 05 FF 01 60 01 80 01 30", "MidParseEdata: ESV_SetI\n"},
        {"10 81 00 01 05 FF 01 05 FF 01 61 01 80 01 30", "MidParseEdata: ESV_SetC\n"},
        {"10 81 00 01 05 FF 01 05 FF 01 6E 01 80 01 30 01 80 00", "MidParseEdata: ESV_SetGet\n"},
        {"10 81 00 01 05 FF 01 05 FF 01 74 01 80 01 30", "MidParseEdata: ESV_INFC\n"},
        {"10 81 00 01 05 FF 01 05 FF 01 63 01 80 00", "MidParseEdata: ESV_INF_REQ\n"},
    };
    for (const auto& [request_text, line] : services) {
        EXPECT_EQ(process(request_text, FULL_CAPACITY, DEBUG_INFO).output, line);
    }
}

TEST_F(ReceiveProcessing, DumpsTheRequestAndTheResponse)
{
    // The dump lines use lower case and end in a space before the newline, unlike the text from
    // hex. The request is dumped as received and the response with its final length.
    EXPECT_EQ(process("10 81 00 01 05 FF 01 0E F0 01 62 01 80 00", FULL_CAPACITY, DEBUG_DUMP).output,
              "--- Recv 14 bytes ---\n"
              "10 81 00 01 05 ff 01 0e f0 01 62 01 80 00 \n"
              "-------------------------\n"
              "--- Send 15 bytes ---\n"
              "10 81 00 01 0e f0 01 05 ff 01 72 01 80 01 30 \n"
              "-------------------------\n");
}

TEST_F(ReceiveProcessing, WorksForAnyLocalObjectTable)
{
    // A node profile with 85 device objects: the instance list takes two pages.
    std::vector<local_object_t> rows = {
        {EOJ_NODE_PROFILE, &local_node_profile_storage, hostAppObjectCallback, 1, 0, {}}};
    // A page holds at most 84 objects: one count byte and 84 x 3 code bytes make 253, hence PDC FD
    // and count 54. The 85th object goes into a second D5 block with PDC 04.
    std::string list = "D5 FD 54";
    for (uint32_t instance = 1; instance <= 85; ++instance) {
        rows.push_back({0x013100 | instance, nullptr, nullptr, 1, 0, {}});
        if (instance <= 84) {
            list += " 01 31 " + hex(std::vector<uint8_t>{static_cast<uint8_t>(instance)});
        }
    }
    list += " D5 04 01 01 31 55";
    LocalObjectTable table(rows);

    const char* inf_req = "10 81 00 01 05 FF 01 0E F0 01 63 01 D5 00";
    // One requested EPC gives two blocks here, so the OPC of the response is 02 although the
    // request had 01.
    EXPECT_EQ(process(inf_req).response, "10 81 00 01 0E F0 01 05 FF 01 73 02 " + list);
    // Room for the first page only: the second page is left out.
    processed cut = process(inf_req, 12 + 255 + 5);
    // The first 35 characters are the 12 header bytes: 12 pairs of digits and 11 spaces. The full
    // page takes 2 + 253 = 255 bytes, and the 5 left are one too few for the second block. That
    // counts as lack of room, hence 53 and OPC 01.
    EXPECT_EQ(cut.response.substr(0, 35), "10 81 00 01 0E F0 01 05 FF 01 53 01");
    EXPECT_EQ(cut.size, 12 + 255);

    // The object is found among the local ones this time and fails at the later lookup of its
    // class, which has a message of its own.
    local_object_t outside_row[] = {{0x013001, nullptr, nullptr, 1, 0, {}}}; // class outside the device class table
    LocalObjectTable outside(outside_row);
    processed unknown = process("10 81 00 01 05 FF 01 01 30 01 62 01 80 00", FULL_CAPACITY, DEBUG_ERROR);
    EXPECT_EQ(unknown.status, MID_ERR_NOT_FOUND);
    EXPECT_EQ(unknown.output, "[MidParseEdata]:device table not find [vdeoj=0x13001]\n");
}

TEST_F(ReceiveProcessing, TruncatedFramesNeverReadPastWhatWasReceived)
{
    // The whole frame has 23 bytes: 12 of header, 6 of writes, OPCGet and 4 of reads. The cuts
    // therefore fall inside the header, between blocks, inside a block and right before OPCGet.
    std::vector<uint8_t> whole = frame("10 81 00 01 05 FF 01 05 FF 01 6E 02 80 01 31 8F 01 41 02 80 00 88 00");
    // Starts at 1 because an empty frame gives MID_ERR_PARAM, not the size error expected here.
    for (size_t length = 1; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        processed result = process(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        EXPECT_EQ(result.status, MID_ERR_SIZE);
        EXPECT_EQ(result.response, "");
    }
}

TEST_F(ReceiveProcessing, LargestFrameIsAnsweredWithinTheCapacity)
{
    // 2048 bytes: eight refused writes whose echoes fill the response exactly.
    std::vector<uint8_t> request = frame("10 81 00 01 05 FF 01 05 FF 01 61 08");
    for (int block = 0; block < 8; ++block) {
        // 12 + 7 x 255 + 251 = 2048, so the last block carries 249 bytes where the others carry
        // 253.
        uint8_t pdc = block < 7 ? 253 : 249;
        request.push_back(0xE0);
        request.push_back(pdc);
        for (int i = 0; i < pdc; ++i) {
            // The offset by block makes the echoes differ from each other, so a block copied from
            // the wrong place is noticed.
            request.push_back(static_cast<uint8_t>(block * 31 + i));
        }
    }
    ASSERT_EQ(request.size(), 2048u);
    std::vector<uint8_t> expected = request;
    // Source and destination are the same object, so swapping them changes nothing, and a refused
    // write is echoed in full. The service byte is the one difference from the request.
    expected[FRAME_OFF_ESV] = ESV_SetC_SNA;
    EXPECT_EQ(process(request).response, hex(expected));

    processed cut = process(request, 600, DEBUG_ERROR);
    // Two echoes of 255 bytes end at 522. The third would need 523 + 1 + 253 = 777 bytes, more
    // than the 600 available.
    EXPECT_EQ(cut.size, 12 + 2 * 255);
    // Byte 10 starts at character 30, so these are the service and OPC.
    EXPECT_EQ(cut.response.substr(30, 5), "51 02");
    EXPECT_NE(cut.output.find("size_over: [max_wlen=600] < wlen[523] + 1 + pdc[253]\n"), std::string::npos);
}

TEST_F(ReceiveProcessing, RandomBytesGiveAStatusOrAWellFormedResponse)
{
    // The fixed seed repeats the same requests on each run, so a failure can be reproduced. The
    // objects are not reset between rounds, so accepted writes carry over and no expectation may
    // depend on a property's value.
    std::mt19937 random(20240611);
    // The last two are not request services, so a plausible header can still be refused for its
    // ESV.
    const uint8_t esvs[] = {0x60, 0x61, 0x62, 0x63, 0x6E, 0x74, 0x72, 0x00};
    const uint32_t deojs[] = {0x0EF001, 0x05FF01, 0x05FF00, 0x0EF000};
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> request(random() % 72);
        for (uint8_t& byte : request) {
            byte = static_cast<uint8_t>(random());
        }
        // Most rounds get a plausible header so that the block walk is exercised.
        if (request.size() >= FRAME_HEADER_SIZE && round % 8 != 0) {
            request[0] = FRAME_EHD1;
            request[1] = FRAME_EHD2;
            MidSetEojCode(deojs[random() % 4], request.data() + FRAME_OFF_DEOJ);
            request[FRAME_OFF_ESV] = esvs[random() % 8];
            request[FRAME_OFF_OPC] = static_cast<uint8_t>(random() % 5);
            // Small PDCs, so that some frames turn out consistent.
            for (size_t i = FRAME_OFF_BLOCKS + 1; i < request.size(); i += 2 + (random() % 3)) {
                request[i] = static_cast<uint8_t>(random() % 3);
            }
        }
        // Capacities from 0 to 79 include those below the 12-byte header and many that cut a
        // response short.
        int16_t capacity = static_cast<int16_t>(random() % 80);
        SCOPED_TRACE(hex(request) + " capacity " + std::to_string(capacity));
        processed result = process(request, capacity);
        if (result.status == MID_OK) {
            ASSERT_LE(result.size, capacity);
            // MID_OK with size 0 is valid: it is how an accepted SetI ends, and there is no frame
            // to examine.
            if (result.size > 0) {
                ASSERT_TRUE(well_formed(frame(result.response)));
            }
        } else {
            ASSERT_TRUE(result.status == MID_ERR_PARAM || result.status == MID_ERR_SIZE ||
                        result.status == MID_ERR_FRAME || result.status == MID_ERR_NOT_FOUND);
            // After a failure the size is either cleared or still the capacity passed in; another
            // value would mean that a partial length had leaked out.
            ASSERT_TRUE(result.size == 0 || result.size == capacity);
        }
    }
}
