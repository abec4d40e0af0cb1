// Everyday use on the virtual LAN: hints after the program's messages, input
// errors that send nothing, cut write values said (or refused with --strict),
// a described state written by name, and --any-class reading what an object says it has.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// Counts overlapping matches too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class EverydayLan : public tavrisk_test::ControllerLan {
protected:
    // With an empty first list, nothing but the test's own options goes to run_tavrisk(). Tests
    // that repeat a set of options pass it as that first list instead.
    RunResult tavrisk(const std::vector<std::string>& options) { return run_tavrisk({}, options); }

    // Nothing reached the group from the controller.
    bool controller_sent_nothing() const
    {
        // Looks only at what the watcher has printed so far, so a caller has to give a late
        // datagram time to arrive before asking.
        return watcher_->output().find("RECV " + controller_->addr) == std::string::npos;
    }
};

} // namespace

TEST_F(EverydayLan, HintsFollowTheProgramsMessageOnStandardError)
{
    const Host& silent = lan_->add_host("silent");
    RunResult unanswered = tavrisk({"--addr=" + silent.addr, "--eoj=0x027D01", "-r=0xE2", "--time=200"});
    EXPECT_EQ(unanswered.status, 255);
    EXPECT_NE(unanswered.out.find("<hostApp_run>:tavrisk_recv() error-2."), std::string::npos) << unanswered.out;
    EXPECT_EQ(unanswered.err, "tavrisk: no answer from " + silent.addr + " within 200 ms (--time= waits longer)\n");

    RunResult outside = tavrisk({"--addr=" + silent.addr, "--eoj=0x013001", "-r=0x80", "--time=200"});
    EXPECT_EQ(outside.status, 255);
    EXPECT_EQ(outside.err,
              "tavrisk: class 0x0130 (Home air conditioner) is not in the class table: --any-class reaches it\n");

    // -q keeps the program's messages and drops the banner and the hints.
    RunResult quiet = tavrisk({"-q", "--addr=" + silent.addr, "--eoj=0x027D01", "-r=0xE2", "--time=200"});
    EXPECT_EQ(quiet.status, 255);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find("tavrisk Start."), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("<hostApp_run>:tavrisk_recv() error-2."), std::string::npos) << quiet.out;
}

TEST_F(EverydayLan, InputErrorsAreSaidOnceAndSendNothing)
{
    // `bad` is the argument the error message must quote in its brackets. `hint` is the exact
    // standard error, and an empty one leaves standard error unchecked for that case. The cases
    // without --addr= matter for the last check: a request without an address goes to the group,
    // where the watcher would record it. The value 300 is 0x012C, so a 1-byte field would keep
    // 0x2C, which is 44; --strict turns that into an error.
    struct {
        std::vector<std::string> args;
        std::string bad;
        std::string hint;
    } cases[] = {
        {{"--addr=nosuchhost", "--eoj=0x027D01", "-r=0x80"},
         "--addr=nosuchhost",
         "tavrisk: --addr=nosuchhost: not an IPv4 address\n"},
        {{"--esv=0x99", "--eoj=0x027D01", "-r=0x80"},
         "--esv=0x99",
         "tavrisk: ESV 0x99 is not one tavrisk can build a frame for\n"},
        {{"--strict", "--eoj=0x027D01", "--esv=0x61", "-w=0xA6", "300"},
         "300",
         "tavrisk: -w=0xA6: 300 does not fit the property's 1-byte field: 0x2C (44) would be sent\n"},
        {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB3", "60"}, "60", ""},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x80", "bright"}, "bright", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        RunResult run = tavrisk(c.args);
        // Status 2 sets an input error apart from the 255 that an unanswered request gives.
        EXPECT_EQ(run.status, 2);
        // A count rather than a plain search, so that a message printed twice fails as well.
        EXPECT_EQ(count_of(run.out, "tavrisk command line input error! [" + c.bad + "]"), 1u) << run.out;
        if (!c.hint.empty()) {
            EXPECT_EQ(run.err, c.hint);
        }
    }
    // The air conditioner's 0xB3 is 0..50 degrees: its description says so.
    RunResult range = tavrisk({"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB3", "60"});
    EXPECT_NE(range.err.find("0xB3"), std::string::npos) << range.err;
    // Something not arriving can only be checked after a wait. One wait at the end covers all the
    // runs above, because the watcher's output accumulates.
    usleep(200000);
    EXPECT_TRUE(controller_sent_nothing()) << watcher_->output();
}

TEST_F(EverydayLan, ACutValueIsSaidAndStillSentWithoutStrict)
{
    const Host& node = simulated_node("dev", {"--object=0x027D01"});
    RunResult run = tavrisk({"--addr=" + node.addr, "--eoj=0x027D01", "--esv=0x61", "-w=0xA6", "300"});
    EXPECT_EQ(run.err, "tavrisk: -w=0xA6: 300 does not fit the property's 1-byte field: 0x2C (44) would be sent\n");
    EXPECT_NE(run.out.find("EPC[0xA6]"), std::string::npos) << run.out;
    // A state's name for a property the class table defines.
    RunResult named = tavrisk({"--addr=" + node.addr, "--eoj=0x027D01", "--esv=0x61", "-w=0x80", "off", "-q"});
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    RunResult read = tavrisk({"--brief", "-q", "--addr=" + node.addr, "--eoj=0x027D01", "-r=0x80"});
    EXPECT_NE(read.out.find("0x80 operationStatus: OFF (0x31)"), std::string::npos) << read.out;
}

TEST_F(EverydayLan, ADescribedStateWrittenByNameComesBackInJson)
{
    const Host& node = simulated_node("ac", {"--object=0x013001"});
    // Shared by the write and the read, so both address the same object. --any-class is needed
    // because 0x0130 is not in the class table.
    const std::vector<std::string> object = {"-q", "--any-class", "--addr=" + node.addr, "--eoj=0x013001"};
    // By its key, and by its label in another case.
    struct {
        std::string written;
        std::string state;
        std::string label;
        std::string code;
    } cases[] = {
        {"heating", "heating", "Heating", "0x43"},
        {"AIR CIRCULATION", "circulation", "Air circulation", "0x45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        RunResult write = run_tavrisk(object, {"--esv=0x61", "-w=0xB0", c.written});
        EXPECT_EQ(write.status, 0) << write.out << write.err;
        RunResult read = run_tavrisk(object, {"--json", "-r=0xB0"});
        ASSERT_EQ(read.status, 0) << read.err;
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so
        // the next line fails and prints the text. The whole output has to be one JSON document,
        // hence -q in the shared options.
        nlohmann::json line = nlohmann::json::parse(read.out, nullptr, false);
        ASSERT_TRUE(line.is_object()) << read.out;
        const nlohmann::json& property = line.at("properties").at(0);
        EXPECT_EQ(property.at("name"), "operationMode") << read.out;
        EXPECT_EQ(property.at("state"), c.state) << read.out;
        EXPECT_EQ(property.at("label"), c.label) << read.out;
        // value() falls back to null when the key is missing, so that shows up as a failed
        // comparison, whereas at() would throw.
        EXPECT_EQ(property.value("value", nlohmann::json()), c.code) << read.out;
    }
}

TEST_F(EverydayLan, AnyClassReadsWhatTheObjectsMapLists)
{
    // An air conditioner with a Get map of 0x80, 0xB0, 0xB3 and 0x9F, answering one Get of them all.
    const Host& ac = lan_->add_host("ac");
    // Each --on= request is paired with the --reply= after it. The first asks for 0x82 and the map
    // 0x9F; the second is the Get that tavrisk has to build from the map in the first reply, with
    // 0x80, 0x9F, 0xB0 and 0xB3 in the map's order.
    Process& node =
        lan_->spawn(ac,
                    {TAVRISK_RESPONDER, "--on=0E F0 01 01 30 01 62 02 82 00 9F 00",
                     "--reply=10 81 00 00 01 30 01 05 FF 01 72 02 82 04 00 00 4A 00 9F 05 04 80 9F B0 B3",
                     "--on=0E F0 01 01 30 01 62 04 80 00 9F 00 B0 00 B3 00",
                     "--reply=10 81 00 00 01 30 01 05 FF 01 72 04 80 01 30 9F 05 04 80 9F B0 B3 B0 01 42 B3 01 1A"});
    ASSERT_TRUE(node.wait_for_output("READY\n", 2000ms)) << node.errors();
    // Leaving out -r= is what makes tavrisk take the property list from the object's map.
    RunResult run = tavrisk({"--brief", "-q", "--any-class", "--addr=" + ac.addr, "--eoj=0x013001"});
    EXPECT_EQ(run.status, 0) << run.err << node.output();
    EXPECT_NE(run.out.find("0xB0 operationMode: "), std::string::npos) << run.out;
    // The reply carries 0x1A for 0xB3, which is 26.
    EXPECT_NE(run.out.find("0xB3 targetTemperature: 26"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("refused"), std::string::npos) << run.out;
}

TEST_F(EverydayLan, ClosedStandardOutputIsNotTakenByASocket)
{
    // Standard output closed: without care the TCP socket would become descriptor 1
    // and the printed answer would go to the node as if it were a frame.
    const Host& node = lan_->add_host("node");
    Process& peer =
        lan_->spawn(node, {TAVRISK_RESPONDER, "--tcp", "--reply=10 81 00 00 02 7D 01 05 FF 01 72 01 80 01 30"});
    ASSERT_TRUE(peer.wait_for_output("READY\n", 2000ms)) << peer.errors();
    // A shell is needed because `>&-` closes descriptor 1 before tavrisk starts. The redirection
    // covers that one command, and the shell's own status would be that of echo, so tavrisk's
    // status is passed on as text on standard error.
    RunResult run = lan_->run(*controller_,
                              {"/bin/sh", "-c",
                               std::string(TAVRISK_BINARY) + " --tcp --addr=" + node.addr +
                                   " --eoj=0x027D01 -r=0x80 >&- ; echo status $? >&2"},
                              std::chrono::milliseconds(10000));
    EXPECT_NE(run.err.find("status 0"), std::string::npos) << run.err;
    usleep(200000);
    // The one line is the request itself; a printed answer that leaked into the socket would reach
    // the peer as further input. The wait before this gives such bytes time to show up.
    EXPECT_EQ(tavrisk_test::lines_with(peer.output(), "RECV " + controller_->addr).size(), 1u) << peer.output();
}
