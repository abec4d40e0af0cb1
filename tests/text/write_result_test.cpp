#include "text/write_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "engine/received_frame.hpp"
#include "engine/status.hpp"
#include "support/test_support.hpp"
#include "text/text_output.hpp"
#include "describe/name_tables.hpp"
#include "tests/text/text_fixtures.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::NoSuperNames;
using tavrisk_test::printed;
using tavrisk_test::received_buffer;

namespace {

printed write_result(const std::string& hex, const std::vector<uint8_t>& epcs, int32_t quiet = 0)
{
    received_buffer received(hex);
    printed out{};
    out.text = capture_stdout([&] {
        out.status = tavrisk_write_result(received.data(), static_cast<int32_t>(epcs.size()), epcs.data(), quiet,
                                          received.length());
    });
    return out;
}

} // namespace

TEST(WriteResult, ReportsEachListedPropertyOfTheClass)
{
    // A frame is a 12-byte header ending in OPC, followed by blocks of EPC, PDC and EDT. The PDC
    // of a block decides its outcome: 80 00 is an accepted write, while 80 01 30 hands one byte
    // back and counts as an error.
    struct {
        const char* what;
        std::string hex;
        // The report follows the order of this list: {0xA6, 0x80} prints 0xA6 first, {0x80, 0xA6}
        // prints it second. An EPC that the class defines but the answer lacks still gets an error
        // line.
        std::vector<uint8_t> epcs;
        // Nonzero drops the error lines only; an accepted write is still reported.
        int32_t quiet;
        // An EPC the class does not define gets no line, even when the answer carries it: 0xB0 is
        // accepted for class 0x0262, yet only 0x80 shows up.
        std::string expected;
        int32_t status = 0;
    } cases[] = {
        {"accepted",
         "10 81 00 01 02 7D 01 05 FF 01 71 01 80 00",
         {0x80},
         0,
         "operating_status : EPC[0x80] Response OK! ret[0]\n"},
        {"rejected",
         "10 81 00 01 02 7D 01 05 FF 01 51 01 80 01 30",
         {0x80},
         0,
         "operating_status : EPC[0x80] Response Error! ret[-1]\n"},
        {"rejected, quiet", "10 81 00 01 02 7D 01 05 FF 01 51 01 80 01 30", {0x80}, 1, ""},
        {"accepted, quiet",
         "10 81 00 01 02 7D 01 05 FF 01 71 01 80 00",
         {0x80},
         1,
         "operating_status : EPC[0x80] Response OK! ret[0]\n"},
        {"absent is an error",
         "10 81 00 01 02 7D 01 05 FF 01 71 01 80 00",
         {0xA6, 0x80},
         0,
         "ac_charging_upper_limit_setting : EPC[0xA6] Response Error! ret[-1]\n"
         "operating_status : EPC[0x80] Response OK! ret[0]\n"},
        {"undefined for a generic class",
         "10 81 00 01 02 62 01 05 FF 01 71 02 B0 00 80 00",
         {0xB0, 0x80},
         0,
         "operating_status : EPC[0x80] Response OK! ret[0]\n"},
        {"node profile falls back to the super class",
         "10 81 00 01 0E F0 01 05 FF 01 71 01 81 00",
         {0x81},
         0,
         "installation_location : EPC[0x81] Response OK! ret[0]\n"},
        {"first occurrence accepted",
         "10 81 00 01 02 7D 01 05 FF 01 71 02 80 00 80 01 30",
         {0x80},
         0,
         "operating_status : EPC[0x80] Response OK! ret[0]\n"},
        {"first occurrence rejected",
         "10 81 00 01 02 7D 01 05 FF 01 51 02 80 01 30 80 00",
         {0x80},
         0,
         "operating_status : EPC[0x80] Response Error! ret[-1]\n"},
        // The controller does not define 0xAA; the battery it answered for does.
        {"INFC_Res uses the DEOJ's class",
         "10 81 00 01 05 FF 01 02 7D 01 7A 01 AA 00",
         {0xAA},
         0,
         "ac_charging_amount_set_value : EPC[0xAA] Response OK! ret[0]\n"},
        {"others use the SEOJ's class", "10 81 00 01 05 FF 01 02 7D 01 71 01 AA 00", {0xAA}, 0, ""},
        {"set section of a SetGet answer",
         "10 81 00 01 02 7D 01 05 FF 01 7E 01 80 00 01 80 01 30",
         {0x80},
         0,
         "operating_status : EPC[0x80] Response OK! ret[0]\n"},
        {"OPC claims more than arrived",
         "10 81 00 01 02 7D 01 05 FF 01 71 03 80 00 A6",
         {0x80, 0xA6},
         0,
         "operating_status : EPC[0x80] Response OK! ret[0]\n"
         "ac_charging_upper_limit_setting : EPC[0xA6] Response Error! ret[-1]\n"},
        {"header alone",
         "10 81 00 01 02 7D 01 05 FF 01 71 02",
         {0x80},
         0,
         "operating_status : EPC[0x80] Response Error! ret[-1]\n"},
        {"unknown class",
         "10 81 00 01 01 30 01 05 FF 01 71 01 80 00",
         {0x80},
         0,
         "<tavrisk_write_result>:invalid recv SEOJ code [0x013001]\n",
         MID_ERR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        printed out = write_result(c.hex, c.epcs, c.quiet);
        EXPECT_EQ(out.text, c.expected);
        EXPECT_EQ(out.status, c.status);
    }
}

TEST(WriteResult, WithoutNameTableReportsByEpcOnly)
{
    NoSuperNames off;
    // ESV 0x51 does not condemn the whole frame. Each block is judged alone, so 80 00 is OK and 81
    // 01 41 is an error, and the status stays 0 although no names were found.
    printed out = write_result("10 81 00 01 02 62 01 05 FF 01 51 02 80 00 81 01 41", {0x80, 0x81});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, "<tavrisk_write_result>:find name table error  eoj[0x026201]\n"
                        "EPC[0x80] Response OK! ret[0]\n"
                        "EPC[0x81] Response Error! ret[-1]\n");
}

TEST(WriteResult, NullArgumentsAndFramesShorterThanAHeader)
{
    received_buffer ok("10 81 00 01 02 7D 01 05 FF 01 71 01 80 00");
    uint8_t epc = 0x80;
    EXPECT_EQ(tavrisk_write_result(nullptr, 1, &epc, 0, ok.length()), -1);
    EXPECT_EQ(tavrisk_write_result(ok.data(), 1, nullptr, 0, ok.length()), -1);
    // The buffer still holds all 14 bytes; only the length passed in shrinks. 11 is one byte less
    // than the header and is refused without output, whereas the row with the header alone, 12
    // bytes, still gets its report.
    for (int32_t length : {11, 0, -5}) {
        SCOPED_TRACE(length);
        int32_t status = 0;
        EXPECT_EQ(capture_stdout([&] { status = tavrisk_write_result(ok.data(), 1, &epc, 0, length); }), "");
        EXPECT_EQ(status, -1);
    }
}

TEST(WriteResult, AnyClassObjectsReportRawPropertiesWithoutName)
{
    const std::string set_res = "10 81 00 01 01 30 01 05 FF 01 71 02 80 00 B0 00";
    const std::string set_sna = "10 81 00 01 01 30 01 05 FF 01 51 02 80 00 B0 01 42";
    printed out = write_result(set_res, {0x80, 0xB0});
    EXPECT_EQ(out.status, MID_ERR_NOT_FOUND);
    EXPECT_EQ(out.text, "<tavrisk_write_result>:invalid recv SEOJ code [0x013001]\n");

    // Made only now, since the first call needs the mode off to see the class refused. With it on,
    // 0x80 keeps its name, and 0xB0, which has none, is printed by its EPC instead of being left
    // out.
    tavrisk_test::AnyClassMode on(true);
    out = write_result(set_res, {0x80, 0xB0});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, "operating_status : EPC[0x80] Response OK! ret[0]\n"
                        "EPC[0xB0] Response OK! ret[0]\n");
    out = write_result(set_sna, {0x80, 0xB0});
    EXPECT_EQ(out.text, "operating_status : EPC[0x80] Response OK! ret[0]\n"
                        "EPC[0xB0] Response Error! ret[-1]\n");
}

TEST(CheckSetResponse, FirstBlockWithTheEpcDecides)
{
    // The blocks are 80 00, A6 01 5A and 80 01 30. The first 0x80 gives 0 although the later one
    // carries data. 0xA6 carries data and 0x81 is absent, and both give -1.
    received_buffer answer("10 81 00 01 02 7D 01 05 FF 01 71 03 80 00 A6 01 5A 80 01 30");
    EXPECT_EQ(MidCheckSetResponse(answer.data(), 0x80, answer.length()), 0);
    EXPECT_EQ(MidCheckSetResponse(answer.data(), 0xA6, answer.length()), -1);
    EXPECT_EQ(MidCheckSetResponse(answer.data(), 0x81, answer.length()), -1);
    EXPECT_EQ(MidCheckSetResponse(answer.data(), 0x80, 11), -1);
    EXPECT_EQ(MidCheckSetResponse(nullptr, 0x80, 20), -1);

    // Only the set section of a SetGet answer counts.
    received_buffer setget("10 81 00 01 02 7D 01 05 FF 01 7E 01 81 00 01 80 00");
    // The set section is 81 00 and the get section 80 00. A scan running on into the get section
    // would take the zero PDC of 0x80 for an accepted write.
    EXPECT_EQ(MidCheckSetResponse(setget.data(), 0x81, setget.length()), 0);
    EXPECT_EQ(MidCheckSetResponse(setget.data(), 0x80, setget.length()), -1);

    // A block whose EDT was cut short still has its PDC.
    received_buffer cut("10 81 00 01 02 7D 01 05 FF 01 51 01 A0 04 00");
    EXPECT_EQ(MidCheckSetResponse(cut.data(), 0xA0, cut.length()), -1);
}

TEST(RecvHeaderTrace, TextOutputTracesOnlyWhenAskedAndTracingFollowsTheSwitches)
{
    received_buffer answer("10 81 12 34 02 7D 01 05 FF 01 72 01 80 01 30");
    const std::string header = "EHD1=0x10 EHD2=0x81 TID=0x1234 SEOJ=0x027D01 DEOJ=0x05FF01 ESV=0x72 OPC=0x01\n";
    const std::string rule = "--------------------------------\n";
    tavrisk_test::DebugMask quiet(DEBUG_ERROR);
    const frame_view view = frame_view::received(answer.data(), answer.length());
    const received_frame frame{view, {}, {}, classify_answer(0x72)};
    const uint8_t epcs[] = {0x80};
    struct {
        const char* what;
        bool debug, search, allsearch;
        std::string expected_header;
    } cases[] = {
        {"off", false, false, false, ""},
        {"debug", true, false, false, rule + "RESULT  [rcv_size=15]\n" + rule + header},
        {"search", false, true, false, rule + "RESULT  [rcv_size=15]\n" + rule + header},
        {"allsearch", false, false, true, rule + "RESULT  [rcv_size=15]\n" + rule + header},
    };
    const bool saved[] = {debug_mode, search_mode, allsearch_mode};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        debug_mode = c.debug;
        search_mode = c.search;
        allsearch_mode = c.allsearch;
        text_frame_output output(tracing());
        std::string printed = capture_stdout([&] { EXPECT_EQ(output.answer(frame, {1, epcs, 0, nullptr}), 0); });
        EXPECT_EQ(printed.substr(0, c.expected_header.size()), c.expected_header);
        EXPECT_NE(printed.find(" EPC=0x80 (1)"), std::string::npos) << printed;
    }
    debug_mode = saved[0];
    search_mode = saved[1];
    allsearch_mode = saved[2];

    // The header alone, of either kind.
    EXPECT_EQ(capture_stdout([&] { tavrisk_print_recv_header(view, RECV_KIND_ANNOUNCE); }),
              rule + "RECV ANNOUNCE  [rcv_size=15]\n" + rule + header);
    EXPECT_EQ(capture_stdout([] { tavrisk_print_recv_header(nullptr, 15, RECV_KIND_RESULT); }), "");
}

TEST(RecvHeaderTrace, DumpUnderTheDumpBitAndShortFrames)
{
    received_buffer answer("10 81 00 01 02 7D 01 05 FF 01 71 01 80 00");
    {
        // The inner block ends this mask before the quiet one below is made. With the dump bit
        // set, the raw bytes appear between the title and the header line.
        tavrisk_test::DebugMask dump(DEBUG_DUMP);
        EXPECT_EQ(capture_stdout(
                      [&] { tavrisk_print_recv_header(answer.data(), answer.length(), RECV_KIND_ANNOUNCE); }),
                  "--------------------------------\n"
                  "RECV ANNOUNCE  [rcv_size=14]\n"
                  "--------------------------------\n"
                  "--- Recv Announce 14 bytes ---\n"
                  "10 81 00 01 02 7d 01 05 ff 01 71 01 80 00 \n"
                  "-------------------------\n"
                  "EHD1=0x10 EHD2=0x81 TID=0x0001 SEOJ=0x027D01 DEOJ=0x05FF01 ESV=0x71 OPC=0x01\n");
    }

    // Header bytes that did not arrive show as zero.
    received_buffer cut("10 81 00 01 02 7D 01");
    tavrisk_test::DebugMask quiet(DEBUG_ERROR);
    // Seven bytes reach just to the end of SEOJ, so DEOJ, ESV and OPC print as zeros. rcv_size
    // keeps the true 7, which tells a reader that those zeros were not received.
    EXPECT_EQ(capture_stdout([&] { tavrisk_print_recv_header(cut.data(), cut.length(), RECV_KIND_RESULT); }),
              "--------------------------------\n"
              "RESULT  [rcv_size=7]\n"
              "--------------------------------\n"
              "EHD1=0x10 EHD2=0x81 TID=0x0001 SEOJ=0x027D01 DEOJ=0x000000 ESV=0x00 OPC=0x00\n");
}
