// The single request end to end: tavrisk in one host, scripted devices in others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

namespace {

// Tests that compare a run's whole output put this text in front of the expected lines, so a stray
// message before or after the answer makes them fail too.
const std::string& banner = tavrisk_test::start_banner;

// The battery's answer to Get 0xE2 with TID 0: 1000 Wh.
const char* const battery_e2_answer = "--reply=10 81 00 00 02 7D 01 0E F0 01 72 01 E2 04 00 00 03 E8";
// The number is right-aligned in ten columns, here six blanks before 1000, and the raw bytes
// follow in hex: 00 00 03 E8 is 0x3E8 = 1000. Group tests concatenate this block once per
// answering device.
const std::string battery_e2_lines = " EPC=0xE2 (4) <remaining_amount_of_storage_one>\n"
                                     "      1000[Wh](0x000003E8) \n";

// Returns once the responder has printed READY, which it does after opening its socket; a request
// sent earlier could find nobody listening. The check is EXPECT because ASSERT cannot be used in a
// function that returns a value, so after a failed start the test goes on and reports further
// failures.
tavrisk_test::Process& start_responder(VirtualLan& lan, const Host& host, std::vector<std::string> options)
{
    // The program path has to be the first element, since the vector is the complete command line.
    options.insert(options.begin(), TAVRISK_RESPONDER);
    tavrisk_test::Process& responder = lan.spawn(host, options);
    EXPECT_TRUE(responder.wait_for_output("READY\n", 2000ms)) << responder.errors();
    return responder;
}

// Runs the tool to its end and returns status and output. The appended --time=300 sets the answer
// interval in milliseconds, while 5000ms limits the whole process. Because --time always comes
// last here, a command line that must end in some other option has to be built by the caller, as
// the bad-option test does.
RunResult tavrisk(VirtualLan& lan, const Host& host, std::vector<std::string> options)
{
    options.insert(options.begin(), TAVRISK_BINARY);
    options.push_back("--time=300");
    return lan.run(host, options, 5000ms);
}

} // namespace

// Checks both ends of one exchange: what the user sees, and the bytes the device received. Without
// --esv the request is a Get, so "-r=0xE2" becomes 62 01 E2 00: ESV, one property, its code and a
// data length of zero.
TEST(SingleRequest, UnicastGetSendsTheFrameAndPrintsTheAnswer)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    auto& responder = start_responder(lan, device, {battery_e2_answer});

    RunResult run = tavrisk(lan, controller, {"--addr=" + device.addr, "--eoj=0x027D01", "-r=0xE2"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, banner + battery_e2_lines);
    // Equality with the full output also proves that a single frame was sent, because a repeated
    // request would add another RECV line.
    EXPECT_EQ(responder.output(), "READY\nRECV " + controller.addr + " 10 81 00 00 0E F0 01 02 7D 01 62 01 E2 00\n");
}

// Without --addr the request goes to the multicast group. Both devices send the same bytes, so the
// expected text holds in whichever order the answers arrive.
TEST(SingleRequest, MulticastGetCollectsEveryAnswerUntilAQuietInterval)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& first = lan.add_host("dev1");
    const Host& second = lan.add_host("dev2");
    const Host& controller = lan.add_host("ctl");
    auto& first_device = start_responder(lan, first, {battery_e2_answer});
    auto& second_device = start_responder(lan, second, {battery_e2_answer});

    RunResult run = tavrisk(lan, controller, {"--eoj=0x027D01", "-r=0xE2"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, banner + battery_e2_lines + battery_e2_lines);

    // Nobody answers: still a normal end after one interval.
    first_device.stop();
    second_device.stop();
    // Silence is judged by the destination: a group request that nobody answers ends with 0, while
    // the same silence from a single addressed node is an error with 255.
    RunResult silent = tavrisk(lan, controller, {"--eoj=0x013101", "-r=0x80"});
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out, banner);
}

// The host exists but no responder is started on it, so the address is valid and the receive step
// is what fails, not the sending.
TEST(SingleRequest, UnansweredUnicastFailsWithStatus255)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    RunResult run = tavrisk(lan, controller, {"--addr=" + device.addr, "--eoj=0x027D01", "-r=0xE2"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, banner + "<hostApp_run>:tavrisk_recv() error-2.\n");
}

TEST(SingleRequest, FramesThatDoNotAnswerTheRequestAreIgnored)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    // --keep-tid is essential: without it the responder copies the request's TID into each reply,
    // and the first frame would become a valid answer. The frames carry different values (1, 2 and
    // 1000) and the good one comes last, so a wrongly accepted frame shows up in the output as the
    // wrong number.
    start_responder(lan, device,
                    {"--keep-tid",
                     "--reply=10 81 12 34 02 7D 01 0E F0 01 72 01 E2 04 00 00 00 01", // another TID
                     "--reply=10 81 00 00 02 7D 01 0E F0 01 73 01 E2 04 00 00 00 02", // INF does not answer Get
                     "--reply=10 81 00 00 02 7D 01 0E F0 01 72",                      // 11 bytes
                     "--reply=10 81 00 00 02 7D 01 0E F0 01 72 01 E2 04 00 00 03 E8"});
    RunResult run = tavrisk(lan, controller, {"--addr=" + device.addr, "--eoj=0x027D01", "-r=0xE2"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, banner + battery_e2_lines);
}

// Each case checks three things against each other: the bytes built from the option text, the
// lines printed for the reply, and the exit status. Values are encoded in the width of the
// property: for 0xE0 "-5" becomes the four bytes FF FF FF FB, for 0xA7 "10" becomes the single
// byte 0A.
TEST(SingleRequest, WritesCarryParsedValuesAndReportEachProperty)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    // reply is the complete frame the device sends back, and an empty one means it stays silent.
    // sent is the complete frame the device must have received, with TID 00 00 because each case
    // is a new process making its first request.
    struct {
        std::vector<std::string> options;
        std::string reply;
        std::string sent;
        std::string out;
        int status;
    } cases[] = {
        {{"--esv=0x61", "-w=0x80", "0x30", "-w=0xE0", "-5"},
         "10 81 00 00 02 7D 01 0E F0 01 71 02 80 00 E0 00",
         "10 81 00 00 0E F0 01 02 7D 01 61 02 80 01 30 E0 04 FF FF FF FB",
         "operating_status : EPC[0x80] Response OK! ret[0]\n"
         "specify_charging_discharging_one : EPC[0xE0] Response OK! ret[0]\n",
         0},
        {{"--esv=0x61", "-w=0xA6", "50"},
         "10 81 00 00 02 7D 01 0E F0 01 51 01 A6 01 32",
         "10 81 00 00 0E F0 01 02 7D 01 61 01 A6 01 32",
         "ac_charging_upper_limit_setting : EPC[0xA6] Response Error! ret[-1]\n",
         1}, // SetC_SNA: a write was refused
        {{"--esv=0x63", "-r=0xE4"},
         "10 81 00 00 02 7D 01 0E F0 01 73 01 E4 01 55",
         "10 81 00 00 0E F0 01 02 7D 01 63 01 E4 00",
         " EPC=0xE4 (1) <remaining_amount_of_storage_three>\n"
         "        85[%](0x55) \n",
         0},
        {{"--esv=0x6E", "-w=0xA7", "10", "-r=0xA7"},
         "10 81 00 00 02 7D 01 0E F0 01 7E 01 A7 00 01 A7 01 0A",
         "10 81 00 00 0E F0 01 02 7D 01 6E 01 A7 01 0A 01 A7 00",
         "ac_discharge_lower_limit_setting : EPC[0xA7] Response OK! ret[0]\n"
         " EPC=0xA7 (1) <ac_discharge_lower_limit_setting>\n"
         "        10[%](0x0A) \n",
         0},
        // SetI: no answer is due when the write succeeds, so silence is success.
        {{"--esv=0x60", "-w=0xA6", "90"}, "", "10 81 00 00 0E F0 01 02 7D 01 60 01 A6 01 5A", "", 0},
        // A value the description allows (190 % no longer leaves): this device refuses it.
        {{"--esv=0x60", "-w=0xA6", "95"},
         "10 81 00 00 02 7D 01 0E F0 01 50 01 A6 01 5F",
         "10 81 00 00 0E F0 01 02 7D 01 60 01 A6 01 5F",
         "ac_charging_upper_limit_setting : EPC[0xA6] Response Error! ret[-1]\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        std::vector<std::string> responder_options;
        // With no --reply option the responder still prints the request but sends nothing, which
        // is how the silent SetI case is scripted. An empty "--reply=" would instead register a
        // reply of zero bytes.
        if (!c.reply.empty()) {
            responder_options.push_back("--reply=" + c.reply);
        }
        auto& responder = start_responder(lan, device, responder_options);
        std::vector<std::string> options{"--addr=" + device.addr, "--eoj=0x027D01"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        RunResult run = tavrisk(lan, controller, options);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.out, banner + c.out);
        EXPECT_EQ(responder.output(), "READY\nRECV " + controller.addr + " " + c.sent + "\n");
        // The next case starts a new responder on the same host and port, so this one must be gone
        // first. A fresh process also begins with empty output, which the exact RECV comparison
        // relies on.
        responder.stop();
    }
}

// The refusal is signalled by the reply's ESV: 0x52, 0x53 and 0x5E give status 1 where 0x72 gives
// 0. In the SetGet case, 5E 01 A7 01 0A 01 E2 04 00 00 03 E8 refuses the write by echoing its
// value yet still delivers the read, so both an error line and 1000 Wh are printed.
TEST(SingleRequest, ExitStatusIsOneWhenAnAnswerRefusesAProperty)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& first = lan.add_host("dev1");
    const Host& second = lan.add_host("dev2");
    const Host& controller = lan.add_host("ctl");
    const std::string get_error = " EPC=0xE2 << PROPERTY GET ERROR>>\n";
    // The replies are given from the ESV onwards; the loop puts the common header in front. An
    // empty out means that the text is not compared: when one node answers and the other refuses,
    // the order of their lines depends on which frame arrives first.
    struct {
        std::vector<std::string> options;
        std::string first_reply;
        std::string second_reply; // empty: the second device stays silent
        std::string out;
        int status;
        // clang-format off
    } cases[] = {
        // To one node: its Get_SNA, INF_SNA or SetGet_SNA.
        {{"--addr=" + first.addr, "-r=0xE2"}, "52 01 E2 00", "", get_error, 1},
        {{"--addr=" + first.addr, "--esv=0x63", "-r=0xE2"}, "53 01 E2 00", "", get_error, 1},
        {{"--addr=" + first.addr, "--esv=0x6E", "-w=0xA7", "10", "-r=0xE2"},
         "5E 01 A7 01 0A 01 E2 04 00 00 03 E8", "",
         "ac_discharge_lower_limit_setting : EPC[0xA7] Response Error! ret[-1]\n" + battery_e2_lines, 1},
        // To the group: one node's refusal is enough; answers alone give 0.
        {{"-r=0xE2"}, "72 01 E2 04 00 00 03 E8", "52 01 E2 00", "", 1},
        {{"-r=0xE2"}, "72 01 E2 04 00 00 03 E8", "72 01 E2 04 00 00 03 E8", battery_e2_lines + battery_e2_lines, 0},
        // A search keeps its status whatever the nodes answer.
        {{"--search"}, "52 01 D6 00", "", "", 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_reply + " / " + c.second_reply);
        // --seoj-from-request overwrites the 02 7D 01 in the scripted header with the object the
        // request was addressed to. The same script can therefore also answer the search, whatever
        // object that asks.
        auto& first_device =
            start_responder(lan, first,
                            {"--seoj-from-request", "--reply=10 81 00 00 02 7D 01 0E F0 01 " + c.first_reply});
        // A pointer, because the second device exists only in the cases that script a reply for
        // it; null means that nothing was started and nothing needs stopping.
        tavrisk_test::Process* second_device = nullptr;
        if (!c.second_reply.empty()) {
            second_device =
                &start_responder(lan, second,
                                 {"--seoj-from-request", "--reply=10 81 00 00 02 7D 01 0E F0 01 " + c.second_reply});
        }
        std::vector<std::string> options{"--eoj=0x027D01"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        RunResult run = tavrisk(lan, controller, options);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (!c.out.empty()) {
            EXPECT_EQ(run.out, banner + c.out);
        }
        // Both devices must be stopped before the next case: a leftover one would still occupy the
        // port and answer the next group request with the old script.
        first_device.stop();
        if (second_device != nullptr) {
            second_device->stop();
        }
    }
}

// Parsing has to finish before the first byte is sent. Many runs therefore contain a valid write
// next to the bad option, so that a tool which sent early would leave a RECV line at the device.
TEST(SingleRequest, BadOptionValuesAndRefusedWriteValuesSendNothing)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    // This responder has no replies and serves purely as a recorder. It stays up through all the
    // runs, and its output is examined once at the end.
    auto& responder = start_responder(lan, device, {});
    const std::string unicast = "--addr=" + device.addr;
    // Several numbers would turn into valid ones if their high bits were dropped: 0x180 would
    // become 0x80 and ESV 0x161 would become 0x61, a real write. Others have a good beginning and
    // a bad tail, such as 0x05FF01zz or 3610x, and must not be accepted up to the first wrong
    // character.
    const std::vector<std::string> bad_runs[] = {
        {unicast, "--eoj=0x027D01", "--esv=0x61", "-w=0x80", "0x30", "--port=99999"},
        {unicast, "--eoj=0x027D01", "--esv=0x61", "-w=0x180", "0x30"},
        {unicast, "--eoj=0x027D01", "-r=0x180"},
        {unicast, "--eoj=0x05FF01zz", "-r=0x80"},
        {unicast, "--eoj=0x027D01", "--esv=0x161", "-w=0x80", "0x30"},
        {unicast, "--remote_port=3610x", "-r=0x80"},
        {"--eoj=0x027D01", "--esv=0x61", "-w=0x80", "0x30", "--time=0"},
        {"--eoj=0x027D01", "--esv=0x61", "-w=0x80", "0x30", "-d=0x10000"},
        {"--eoj=0x027D01", "--esv=0x61", "-w=0x80"},
        {unicast, "--eoj=0x026B01", "--esv=0x61", "-w=0xD9", "5,1,0,x"},
        {"--eoj=0x028801", "--esv=0x61", "-w=0x80", "0x30", "-w=0xED", "2024,1,99999999999"},
        // Text where a number belongs, in types whose fields the parser takes unchecked.
        {unicast, "--eoj=0x027D01", "--esv=0x61", "-w=0x81", "abc"},
        {unicast, "--eoj=0x027D01", "--esv=0x61", "-w=0xF5", "0x01zz"},
        {unicast, "--eoj=0x027D01", "--esv=0x61", "-w=0x80", "-r=0x80"},
    };
    for (const auto& options : bad_runs) {
        SCOPED_TRACE(options.back());
        // Exactly these arguments, so that a -w= can be the last one.
        std::vector<std::string> argv{TAVRISK_BINARY, "--time=300"};
        argv.insert(argv.end(), options.begin(), options.end());
        RunResult run = lan.run(controller, argv, 5000ms);
        // Status 2 is kept for command line errors, apart from 1 for a refused property and 255
        // for a failed exchange. The message is searched for rather than compared, as the text
        // inside the brackets differs from run to run.
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_NE(run.out.find("  tavrisk command line input error! ["), std::string::npos) << run.out;
    }
    // The capture works: the one good request after them is the only frame it saw.
    RunResult good = tavrisk(lan, controller, {unicast, "--eoj=0x027D01", "--esv=0x60", "-w=0x80", "0x30"});
    // The request is a SetI (0x60), for which silence counts as success. Any ESV that needs an
    // answer would fail here, because the responder has none to give.
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_EQ(responder.output(),
              "READY\nRECV " + controller.addr + " 10 81 00 00 0E F0 01 02 7D 01 60 01 80 01 30\n");
}

TEST(SingleRequest, AnyClassReachesAnObjectOutsideTheClassTable)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    // A home air conditioner (class 0x0130): not in the class table.
    const std::string to_aircon = "10 81 00 00 0E F0 01 01 30 01 ";
    // The same header as to_aircon with source and destination objects exchanged.
    const std::string from_aircon = "10 81 00 00 01 30 01 0E F0 01 ";
    const std::string refused = "<MidCreateRequest>:invalid EOJ code [0x013001]\n"
                                "<tavrisk_send>:MidCreateRequest Error. [ret=51]\n"
                                "<hostApp_run>:hostAppSend() error.\n";
    // Without -r= the object's Get map is asked for first; an answer without one
    // leaves the super class's readable properties, of which only 0x80 comes back.
    const uint8_t super_readable[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B,
                                      0x8C, 0x8D, 0x8E, 0x8F, 0x93, 0x97, 0x98, 0x99, 0x9A, 0x9D, 0x9E, 0x9F};
    // This is the second request of its run, hence TID 00 01. The count 0x18 is 24, the number of
    // entries in super_readable, and has to be changed together with that list.
    std::string default_get = "10 81 00 01 0E F0 01 01 30 01 62 18";
    std::string default_lines = tavrisk_test::operating_status_on;
    // Builds the expected request and the expected output in step. Each code adds itself and a
    // zero length to the frame, for example " 81 00". Each code but 0x80 also adds an error line,
    // since the scripted reply holds 0x80 alone; 0x80 comes first in the list, so its line already
    // opens default_lines.
    for (uint8_t epc : super_readable) {
        char text[64];
        std::snprintf(text, sizeof text, " %02X 00", epc);
        default_get += text;
        if (epc != 0x80) {
            std::snprintf(text, sizeof text, " EPC=0x%02X << PROPERTY GET ERROR>>\n", epc);
            default_lines += text;
        }
    }
    // In the third case the request asks for B0, F5, 80 and the device answers in the order 80,
    // B0, F5, yet the output follows the request. In the fourth, sent spans two frames: the text
    // after the first one includes the second RECV line, and the one scripted reply answers both
    // requests, each time with that request's TID.
    struct {
        std::vector<std::string> options;
        std::string reply;
        std::string sent; // empty: nothing goes on the wire
        std::string out;
        int status;
    } cases[] = {
        {{"--any-class", "-r=0x80"},
         from_aircon + "72 01 80 01 30",
         to_aircon + "62 01 80 00",
         tavrisk_test::operating_status_on,
         0},
        {{"--any-class", "--esv=0x61", "-w=0x80", "0x31", "-w=0xB0", "0x42"},
         from_aircon + "71 02 80 00 B0 00",
         to_aircon + "61 02 80 01 31 B0 01 42",
         "operating_status : EPC[0x80] Response OK! ret[0]\n"
         "EPC[0xB0] Response OK! ret[0]\n",
         0},
        {{"-r=0xB0", "--any-class", "-r=0xF5", "-r=0x80"},
         from_aircon + "72 03 80 01 30 B0 01 41 F5 02 01 02",
         to_aircon + "62 03 B0 00 F5 00 80 00",
         " EPC=0xB0 (1) <operationMode>\n        Automatic (0x41)\n"
         " EPC=0xF5 (2)\n         0x0102\n" +
             tavrisk_test::operating_status_on,
         0},
        {{"--any-class"},
         from_aircon + "72 01 80 01 30",
         to_aircon + "62 02 82 00 9F 00\nRECV " + controller.addr + " " + default_get,
         default_lines,
         0},
        // Without the option the class is refused before anything is sent.
        {{"-r=0x80"}, from_aircon + "72 01 80 01 30", "", refused, 255},
        {{"--esv=0x61", "-w=0x80", "0x31"}, from_aircon + "71 01 80 00", "", refused, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.sent);
        auto& responder = start_responder(lan, device, {"--reply=" + c.reply});
        std::vector<std::string> options{"--addr=" + device.addr, "--eoj=0x013001"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        RunResult run = tavrisk(lan, controller, options);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.out, banner + c.out);
        // In the refused cases the device does have a reply ready, so a bare READY shows that the
        // tool itself held the request back.
        EXPECT_EQ(responder.output(),
                  c.sent.empty() ? "READY\n" : "READY\nRECV " + controller.addr + " " + c.sent + "\n");
        responder.stop();
    }
}

// The first responder listens for TCP alone, so an answer proves the request went over TCP. The
// second serves UDP alone, so there the answer can only come through the fallback.
TEST(SingleRequest, TcpFirstThenUdp)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    auto& tcp_device = start_responder(lan, device, {"--tcp", battery_e2_answer});
    RunResult run = tavrisk(lan, controller, {"--tcp", "--addr=" + device.addr, "--eoj=0x027D01", "-r=0xE2"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, banner + battery_e2_lines);
    // Searched for rather than compared whole, because the responder also prints a CLOSED line
    // when the connection ends, which may or may not have arrived by now.
    EXPECT_NE(tcp_device.output().find("RECV " + controller.addr + " 10 81 00 00 0E F0 01 02 7D 01 62 01 E2 00\n"),
              std::string::npos);
    tcp_device.stop();

    // The group cannot be reached over TCP: the request goes out over UDP.
    start_responder(lan, device, {battery_e2_answer});
    RunResult fallback = tavrisk(lan, controller, {"--tcp", "--eoj=0x027D01", "-r=0xE2"});
    EXPECT_EQ(fallback.status, 0) << fallback.out;
    std::string::size_type notice = fallback.out.find("TCP connection failed, retry by UDP.\n");
    // This has to be an ASSERT: substr with npos as its start would throw, hiding the output that
    // explains the failure. Text before the notice is deliberately left unchecked.
    ASSERT_NE(notice, std::string::npos) << fallback.out;
    EXPECT_EQ(fallback.out.substr(notice), "TCP connection failed, retry by UDP.\n" + battery_e2_lines);
}

TEST(SingleRequest, TcpToANodeThatDropsHandshakesFallsBackToUdpWithinTheInterval)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    start_responder(lan, device, {battery_e2_answer});
    tavrisk_test::SynDroppingPort port(lan, device, 3610);
    // If the SYNs were not dropped, the host would refuse the connection at once with errno 111,
    // and the test would exercise the immediate fallback instead of the timeout, errno 110.
    ASSERT_TRUE(port.dropping());

    // The kernel alone would retry the SYN for about two minutes.
    const auto start = std::chrono::steady_clock::now();
    RunResult run = tavrisk(lan, controller, {"--tcp", "--addr=" + device.addr, "--eoj=0x027D01", "-r=0xE2"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Tells a run cut off at the 5000ms process limit apart from one that ended by itself with a
    // wrong status.
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, banner +
                           "<hostApp_run>:connect() errno=110. \n"
                           "TCP connection failed, retry by UDP.\n" +
                           battery_e2_lines);
    // One interval (--time=300) for the handshake, then the UDP exchange.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, tavrisk_test::scaled(1500ms));
}

TEST(SingleRequest, SummaryShowsParsedWriteValues)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& controller = lan.add_host("ctl");
    const Host& device = lan.add_host("device");
    // Accepts the write (ESV 0x71), so that the run ends with 0 and the summary is the sole
    // subject of the test.
    start_responder(lan, device, {"--reply=10 81 00 00 02 7D 01 0E F0 01 71 01 E0 00"});
    RunResult run =
        tavrisk(lan, controller, {"-d=0", "--addr=" + device.addr, "--eoj=0x027D01", "--esv=0x61", "-w=0xE0", "-5"});
    EXPECT_EQ(run.status, 0) << run.out;
    std::string summary = "--------------------------------\n"
                          "DEVICE ADDR=" +
                          device.addr +
                          " remote_port:3610\n"
                          "--------------------------------\n"
                          " EOJ=0x027D01 ESV=0x61\n"
                          " EPC(R)=\n"
                          " EPC(W)=\n"
                          " 0xE0=0xFFFFFFFB\n"
                          "\n";
    // Just the beginning is compared, since with -d=0 more output may follow the summary. The
    // value appears as parsed, -5 as 0xFFFFFFFB, while the read list stays empty. If the output is
    // too short, substr returns what there is and the comparison fails normally.
    EXPECT_EQ(run.out.substr(0, banner.size() + summary.size()), banner + summary);
}

TEST(SingleRequest, HostileAnswersAreReadOnlyAsFarAsReceived)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    // Twelve header bytes plus E2 and FF make 14, and the loop adds 2086 more to reach 2100. The
    // length byte FF claims 255 data bytes for a property that has four.
    std::string oversized = "--reply=10 81 00 00 02 7D 01 0E F0 01 72 01 E2 FF";
    for (int i = 0; i < 2100 - 14; ++i) {
        oversized += " 11"; // 2100 bytes: the receive buffer keeps 2048 of them
    }
    // Replies leave in script order, which fixes the order of the lines below. In the first frame
    // just 00 01 of the four announced bytes arrive; the rest count as zero, giving 0x00010000 =
    // 65536. The second is cut to four bytes, 0x11111111 = 286331153. The third has no block at
    // all and is shown as a missing property.
    start_responder(lan, device,
                    {"--reply=10 81 00 00 02 7D 01 0E F0 01 72 05 E2 04 00 01",  // OPC and PDC claim more
                     oversized, "--reply=10 81 00 00 02 7D 01 0E F0 01 72 03"}); // blocks announced, none sent
    // Instance 0: every answer within the interval is shown.
    RunResult run = tavrisk(lan, controller, {"--addr=" + device.addr, "--eoj=0x027D00", "-r=0xE2"});
    // The status stays 0 despite the error line: all three frames carry ESV 0x72, and a property
    // absent from such an answer is not a refusal.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, banner + " EPC=0xE2 (4) <remaining_amount_of_storage_one>\n"
                                "     65536[Wh](0x00010000) \n"
                                " EPC=0xE2 (4) <remaining_amount_of_storage_one>\n"
                                " 286331153[Wh](0x11111111) \n"
                                " EPC=0xE2 << PROPERTY GET ERROR>>\n");
}
