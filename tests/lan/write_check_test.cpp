// Writes the descriptions refuse never reach the LAN: a capture of every frame on the virtual
// LAN's bridge sees none of them, and sees the one valid write of the control.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lan/lan_capture.hpp"
#include "lan/virtual_lan.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

TEST(WriteCheckLan, RefusedWritesReachNoWireAndAValidOneDoes)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    tavrisk_test::LanCapture capture(lan);
    ASSERT_TRUE(capture.open());
    auto run = [&](std::vector<std::string> options) {
        options.insert(options.begin(), {TAVRISK_BINARY, "-q", "--time=100", "--addr=" + device.addr});
        return lan.run(controller, options, 5000ms);
    };

    const std::vector<std::vector<std::string>> refused = {
        {"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "0x00"},
        {"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x87", "101"},
        {"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x99", "65534"},
        {"--any-class", "--eoj=0x029001", "--esv=0x61", "-w=0xB1", "undefined"},
        {"--any-class", "--eoj=0x027901", "--esv=0x61", "-w=0xA2", "noSuchState"},
        {"--eoj=0x027901", "--esv=0x61", "-w=0xA0", "50"},
        {"--eoj=0x026B01", "--esv=0x61", "-w=0xB3", "101"},
        {"--eoj=0x027D01", "--esv=0x61", "-w=0xE7", "1000000000"},
        {"--json", "--eoj=0x027D01", "--esv=0x6E", "-w=0xE9", "3276.7", "-r=0xE9"},
    };
    for (const auto& options : refused) {
        SCOPED_TRACE(options[options.size() - 2] + " " + options.back());
        RunResult result = run(options);
        EXPECT_EQ(result.status, 2) << result.out << result.err;
    }
    EXPECT_EQ(capture.writes_from(controller.addr, 300ms), 0);

    // The control: the same capture sees a write that is allowed (SetI: no answer is due).
    RunResult sent = run({"--any-class", "--eoj=0x013001", "--esv=0x60", "-w=0xB0", "cooling"});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_EQ(capture.writes_from(controller.addr, 1000ms), 1);
}

TEST(WriteCheckLan, AClassOfTheClassTableIsAskedForWhatItsDescriptionAdds)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const Host& device = lan.add_host("device");
    const Host& controller = lan.add_host("ctl");
    // Solar power 0xA0 (output power control setting 1), which the class table lacks: 50 %.
    tavrisk_test::Process& responder =
        lan.spawn(device, {TAVRISK_RESPONDER, "--reply=10 81 00 00 02 79 01 0E F0 01 72 01 A0 01 32"});
    ASSERT_TRUE(responder.wait_for_output("READY\n", 2000ms)) << responder.errors();
    RunResult run = lan.run(controller,
                            {TAVRISK_BINARY, "-q", "--json", "--time=300", "--addr=" + device.addr, "--eoj=0x027901",
                             "-r=0xA0"},
                            5000ms);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(responder.output(), "READY\nRECV " + controller.addr + " 10 81 00 00 0E F0 01 02 79 01 62 01 A0 00\n");
    EXPECT_NE(run.out.find(R"("epc":"0xA0")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("value":50)"), std::string::npos) << run.out;
    // The text output with --any-class shows it by its description.
    RunResult text = lan.run(controller,
                             {TAVRISK_BINARY, "-q", "--any-class", "--time=300", "--addr=" + device.addr,
                              "--eoj=0x027901", "-r=0xA0"},
                             5000ms);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, " EPC=0xA0 (1) <outputPowerControl1>\n        50 % (0x32)\n");
}
