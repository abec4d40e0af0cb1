// --brief end to end: one line per received property with its time, sender,
// object, name and value, in every mode, simulated and scripted nodes on the
// virtual LAN.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

namespace {

// Cuts the output at each newline and drops the newline itself, so "a\nb\n" gives "a" and "b".
// Empty output gives an empty list, while an empty line in the middle is kept as an empty string
// and counts in the size checks of the tests.
std::vector<std::string> lines_of(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            // ADD_FAILURE marks the test as failed but lets the function go on, which a fatal
            // assertion cannot do in a function that returns a value. The unfinished tail is not
            // added to the result.
            ADD_FAILURE() << "a line without its end: " << out.substr(start);
            break;
        }
        lines.push_back(out.substr(start, end - start));
        // Steps over the newline. When the output ends with one, start equals the size here and
        // the loop stops without adding an empty last line.
        start = end + 1;
    }
    return lines;
}

// "HH:MM:SS.mmm ADDRESS EOJ CLASS... EPC NAME: VALUE"
bool has_line(const std::vector<std::string>& lines, const std::string& address, const std::string& rest)
{
    // Checks the shape only, not the range of hours or minutes. The time takes 12 characters,
    // indexes 0 to 11, so the space after it is at index 12.
    const std::regex time(R"(^\d\d:\d\d:\d\d\.\d\d\d )");
    for (const std::string& line : lines) {
        // The address is searched with a space on both sides and must begin at index 12, right
        // after the time. The spaces keep an address ending in .1 from matching one ending in .10.
        // The rest may stand anywhere in the line, and text after it is not looked at.
        if (std::regex_search(line, time) && line.find(" " + address + " ") == 12 &&
            line.find(rest) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class BriefLan : public tavrisk_test::ControllerLan {
protected:
    // Puts --brief into each run made through this helper. The watcher test spawns its daemon
    // directly and so has to pass the option itself.
    RunResult tavrisk(const std::vector<std::string>& options) { return run_tavrisk({"--brief"}, options); }
};

} // namespace

TEST_F(BriefLan, MulticastGetShowsEveryAnsweringNode)
{
    // The two nodes hold the same object and differ only in the value, 1000 against 2000, so a
    // line that pairs a value with the wrong sender fails the test.
    const Host& first = simulated_node("dev1", {"--object=0x027D01", "--set=0x027D01:0xE2=1000"});
    const Host& second = simulated_node("dev2", {"--object=0x027D01", "--set=0x027D01:0xE2=2000"});
    RunResult run = tavrisk({"--eoj=0x027D01", "-r=0xE2", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    // Exactly two lines: a repeated answer or any other text on standard output would raise the
    // count.
    EXPECT_EQ(lines.size(), 2u) << run.out;
    EXPECT_TRUE(has_line(lines, first.addr, "0x027D01 storage battery 0xE2 remainingCapacity1: 1000 Wh"))
        << run.out;
    EXPECT_TRUE(has_line(lines, second.addr, "0x027D01 storage battery 0xE2 remainingCapacity1: 2000 Wh"))
        << run.out;
    // The banner is not mixed into the lines; -q drops it.
    EXPECT_NE(run.err.find("tavrisk Start."), std::string::npos) << run.err;
    // Aimed at one address, so one line is due although two nodes hold the object.
    RunResult quiet = tavrisk({"-q", "--addr=" + first.addr, "--eoj=0x027D01", "-r=0xE2"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(lines_of(quiet.out).size(), 1u) << quiet.out;
}

TEST_F(BriefLan, RefusedPropertiesAreMarked)
{
    const Host& node = simulated_node("dev", {"--object=0x027D01"});
    // 0xE2 is read-only: a SetC is refused.
    RunResult write = tavrisk({"--addr=" + node.addr, "--eoj=0x027D01", "--esv=0x61", "-w=0xE2", "5"});
    EXPECT_EQ(write.status, 1) << write.err;
    // The property's name is still printed; the word refused takes the place of the value.
    EXPECT_TRUE(has_line(lines_of(write.out), node.addr, "0xE2 remainingCapacity1: refused"))
        << write.out;
    // A Get of a property the object lacks is refused too; the other one comes with its value.
    RunResult read = tavrisk({"--addr=" + node.addr, "--eoj=0x027D01", "-r=0xE4", "-r=0xF0"});
    // One refused property is enough for status 1, even though the other one was read.
    EXPECT_EQ(read.status, 1) << read.err;
    std::vector<std::string> lines = lines_of(read.out);
    EXPECT_TRUE(has_line(lines, node.addr, "0xF0: refused")) << read.out;
    // The node was started without a value for 0xE4, so the expected text stops before the value.
    EXPECT_TRUE(has_line(lines, node.addr, "0xE4 remainingCapacity3: ")) << read.out;
}

TEST_F(BriefLan, SearchesListEveryObjectWithItsNode)
{
    // Two objects on one node must give two lines that carry the same address.
    const Host& energy = simulated_node("energy", {"--object=0x027D01", "--object=0x027901"});
    const Host& meter = simulated_node("meter", {"--object=0x028801", "--set=0x028801:0xE7=850"});
    RunResult search = tavrisk({"--search", "--time=300"});
    EXPECT_EQ(search.status, 0) << search.err;
    std::vector<std::string> lines = lines_of(search.out);
    EXPECT_TRUE(has_line(lines, energy.addr, "has 0x027D01 storage battery")) << search.out;
    EXPECT_TRUE(has_line(lines, energy.addr, "has 0x027901 household solar power generation")) << search.out;
    EXPECT_TRUE(has_line(lines, meter.addr, "has 0x028801 low-voltage smart electric energy meter")) << search.out;

    // The all-device search reads every object after it: the meter's power among them.
    RunResult all = tavrisk({"--allsearch", "--time=300"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(has_line(lines_of(all.out), meter.addr, "0xE7 instantaneousElectricPower: 850 W")) << all.out;
}

TEST_F(BriefLan, WatcherShowsAnnouncementsWithTheirSource)
{
    const Host& node = lan_->add_host("node");
    const Host& peer = lan_->add_host("peer");
    Process& daemon = lan_->spawn(node, {TAVRISK_BINARY, "-D", "--brief", "--time=100"});
    // The daemon's own announcement, a 0x73 notification from its node profile, shows that it is
    // up. Sending the peer's frame before this could lose it.
    ASSERT_TRUE(watcher_->wait_for_output("RECV " + node.addr + " 10 81 00 00 0E F0 01 0E F0 01 73", 2000ms))
        << daemon.errors();
    // After the header and transaction id 00 51 come the source object 02 7D 01, the destination
    // 0E F0 01, service 73 and one property: E2 with 4 bytes, 00 00 03 E8, which is 1000.
    Process& sender = lan_->spawn(peer, {TAVRISK_RESPONDER, "--port=4000", "--to=" + node.addr, "--to-port=3610",
                                         "--send=10 81 00 51 02 7D 01 0E F0 01 73 01 E2 04 00 00 03 E8"});
    ASSERT_TRUE(sender.wait_for_output("READY\n", 2000ms));
    ASSERT_TRUE(daemon.wait_for_output("0xE2", 2000ms)) << daemon.output() << daemon.errors();
    // The wait above may return when only part of the line has arrived. The daemon is stopped
    // first because lines_of reports a line without its end as a failure.
    daemon.stop();
    EXPECT_TRUE(has_line(lines_of(daemon.output()), peer.addr,
                         "0x027D01 storage battery 0xE2 remainingCapacity1: 1000 Wh"))
        << daemon.output();
}
