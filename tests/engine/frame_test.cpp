/*
 * Checks the helpers that work on raw frame pointers: classifying a frame, reading and writing its
 * object codes, matching an answer to its request, and dumping bytes to stdout. Frames are spelled
 * as hex text and turned into bytes, so the offsets can be counted by eye: TID at 2, SEOJ at 4,
 * DEOJ at 7, ESV at 10, OPC at 11. Null pointers and frames that do not begin with 10 81 are tried
 * as well, since callers see sentinel values for them instead of a separate error.
 */
#include "engine/frame.hpp"

#include <gtest/gtest.h>

#include "engine/status.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::frame;

// The two accessors differ on an unknown ESV: 0x40 behind 10 81 has kind invalid, yet the ESV
// itself is still returned. With 10 82 or 11 81 in front, the ESV is not reported and 255 comes
// back.
TEST(FrameAccessors, ClassifyHeaderAndEsv)
{
    struct {
        const char* hex;
        uint8_t kind;
        uint8_t esv;
    } cases[] = {
        {"10 81 00 01 0E F0 01 05 FF 01 62 01", FRAME_KIND_REQUEST, 0x62},
        {"10 81 00 01 0E F0 01 05 FF 01 7A 00", FRAME_KIND_RESPONSE, 0x7A},
        {"10 81 00 01 0E F0 01 05 FF 01 52 00", FRAME_KIND_ERROR, 0x52},
        {"10 81 00 01 0E F0 01 05 FF 01 40 00", FRAME_KIND_INVALID, 0x40},
        {"10 81 00 01 0E F0 01 05 FF 01 80 00", FRAME_KIND_INVALID, 0x80},
        {"10 82 00 01 0E F0 01 05 FF 01 62 00", FRAME_KIND_INVALID, 255},
        {"11 81 00 01 0E F0 01 05 FF 01 62 00", FRAME_KIND_INVALID, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto bytes = frame(c.hex);
        EXPECT_EQ(MidGetFrameKind(bytes.data()), c.kind);
        EXPECT_EQ(MidGetFrameEsv(bytes.data()), c.esv);
    }
    EXPECT_EQ(MidGetFrameKind(nullptr), FRAME_KIND_INVALID);
    EXPECT_EQ(MidGetFrameEsv(nullptr), 255);
}

TEST(FrameAccessors, EojFieldsAndSentinels)
{
    auto bytes = frame("10 81 00 01 0E F0 01 02 7D 03 62 01");
    EXPECT_EQ(MidGetFrameSeoj(bytes.data()), 0x0EF001u);
    EXPECT_EQ(MidGetFrameDeojInstance(bytes.data()), 0x03);
    EXPECT_EQ(MidGetFrameSeoj(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(MidGetFrameDeojInstance(nullptr), 255);
    // The object codes are intact here; the second byte 82 alone brings back the same sentinels as
    // a null pointer.
    auto foreign = frame("10 82 00 01 0E F0 01 02 7D 03 62 01");
    EXPECT_EQ(MidGetFrameSeoj(foreign.data()), 0xFFFFFFFFu);
    EXPECT_EQ(MidGetFrameDeojInstance(foreign.data()), 255);

    // The write is in place and touches bytes 7 to 9 alone: 02 7D 03 becomes 05 FF 01 and the
    // other nine bytes keep their values.
    EXPECT_EQ(MidSetFrameDeoj(bytes.data(), 0x05FF01), MID_OK);
    EXPECT_EQ(tavrisk_test::hex(bytes), "10 81 00 01 0E F0 01 05 FF 01 62 01");
    EXPECT_EQ(MidSetFrameDeoj(nullptr, 0x05FF01), MID_ERR_PARAM);

    uint8_t eoj[3] = {};
    // The top byte 0xAB is dropped and the other 24 bits are stored high byte first.
    MidSetEojCode(0xAB0EF001, eoj);
    EXPECT_EQ(tavrisk_test::hex(eoj, 3), "0E F0 01");
    EXPECT_EQ(MidGetEojCode(eoj), 0x0EF001u);
    // Null gives 0 here, unlike the 0xFFFFFFFF of MidGetFrameSeoj.
    EXPECT_EQ(MidGetEojCode(nullptr), 0u);
    MidSetEojCode(0x0EF001, nullptr); // must not crash
}

// A request ESV accepts its own success and refusal codes: 0x62 takes 0x72 or 0x52, while 0x73
// gives 4. The last two rows repeat one code on both sides and still give 4, so equality is not
// enough.
TEST(FrameAccessors, CheckResponsePairsEsvAndTid)
{
    struct {
        uint8_t request;
        uint8_t response;
        int32_t expected;
    } cases[] = {
        {0x60, 0x50, 0}, {0x60, 0x71, 4}, {0x61, 0x71, 0}, {0x61, 0x51, 0}, {0x61, 0x72, 4}, {0x62, 0x72, 0},
        {0x62, 0x52, 0}, {0x62, 0x73, 4}, {0x63, 0x73, 0}, {0x63, 0x53, 0}, {0x63, 0x72, 4}, {0x6E, 0x7E, 0},
        {0x6E, 0x5E, 0}, {0x6E, 0x71, 4}, {0x74, 0x7A, 0}, {0x74, 0x71, 4}, {0x73, 0x73, 4}, {0x72, 0x72, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.request) << " -> " << int(c.response));
        // Both frames carry TID 12 34, which leaves the ESV patched in at offset 10 as the one
        // thing that varies between rows.
        auto request = frame("10 81 12 34 0E F0 01 02 7D 01 00 01 E2 00");
        auto response = frame("10 81 12 34 02 7D 01 0E F0 01 00 00");
        request[10] = c.request;
        response[10] = c.response;
        EXPECT_EQ(MidCheckResponse(static_cast<int32_t>(response.size()), response.data(), request.data()),
                  c.expected);
    }

    auto request = frame("10 81 12 34 0E F0 01 02 7D 01 62 01 E2 00");
    // 0x72 would answer 0x62, so the TID, 1235 against 1234, is what gets this refused. Without a
    // request there is nothing to pair with, and the same frame passes.
    auto other_tid = frame("10 81 12 35 02 7D 01 0E F0 01 72 00");
    EXPECT_EQ(MidCheckResponse(12, other_tid.data(), request.data()), MID_ERR_PARAM);
    EXPECT_EQ(MidCheckResponse(12, other_tid.data(), nullptr), MID_OK);
    auto answer = frame("10 81 12 34 02 7D 01 0E F0 01 72 00");
    // The buffer holds 12 bytes, but the length argument says 11, one short of a header.
    EXPECT_EQ(MidCheckResponse(11, answer.data(), request.data()), MID_ERR_PARAM);
    EXPECT_EQ(MidCheckResponse(12, nullptr, request.data()), MID_ERR_PARAM);
    auto foreign = frame("10 82 12 34 02 7D 01 0E F0 01 72 00");
    EXPECT_EQ(MidCheckResponse(12, foreign.data(), nullptr), MID_ERR_PARAM);
}

TEST(FrameDump, PrintsOnlyUnderDumpBitAndCutsAt1024)
{
    // One byte more than the dump prints, to reach the line about omitted bytes.
    std::vector<uint8_t> data(1025, 0xAB);
    {
        tavrisk_test::DebugMask mask(DEBUG_ERROR);
        EXPECT_EQ(capture_stdout([&] { MidDumpData("Recv ", data.data(), 1025); }), "");
    }
    tavrisk_test::DebugMask mask(DEBUG_DUMP);
    std::string line;
    for (int i = 0; i < 16; ++i) {
        line += "ab ";
    }
    std::string expected = "--- Recv 1025 bytes ---\n";
    // 64 rows of 16 make the 1024 bytes shown; the heading still gives the full 1025.
    for (int i = 0; i < 64; ++i) {
        expected += line + "\n";
    }
    // The footer begins with its own newline, which leaves a blank line after a full row but
    // merely ends a partial one, as in the 3-byte dump below.
    expected += "\n-------------------------\nomitted more than 1024 bytes...\n";
    EXPECT_EQ(capture_stdout([&] { MidDumpData("Recv ", data.data(), 1025); }), expected);

    EXPECT_EQ(capture_stdout([&] { MidDumpData("Send ", data.data(), 0); }),
              "--- Send 0 bytes ---\n\n-------------------------\n");
    EXPECT_EQ(capture_stdout([&] { MidDumpData("Announce ", data.data(), 3); }),
              "--- Announce 3 bytes ---\nab ab ab \n-------------------------\n");
    EXPECT_EQ(capture_stdout([&] { MidDumpData("Send ", nullptr, 3); }), "");
}
