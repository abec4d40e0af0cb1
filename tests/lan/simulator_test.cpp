// tavrisk-sim end to end: a simulated node on the virtual LAN, read by tavrisk.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

namespace {

// Runs the simulator as a real process on one host of a virtual LAN and judges it from outside, by
// its console output, its exit status and the frames it sends. Each test starts with three hosts:
// the node that runs the simulator, a controller from which tavrisk reads and writes, and a
// watcher whose output shows the frames it receives. A test spawns the simulator, waits for a line
// that proves it is up, and only then sends requests. The last test bypasses tavrisk and sends a
// raw frame through exchange, to see the answer's bytes.
class SimulatorLanTest : public testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        lan_ = std::make_unique<VirtualLan>();
        node_ = &lan_->add_host("node");
        controller_ = &lan_->add_host("ctl");
        const Host& watch = lan_->add_host("watch");
        watcher_ = &lan_->spawn(watch, {TAVRISK_RESPONDER});
        // The watcher has to be listening before a test starts a simulator, or the start-up
        // announcement could pass unseen.
        ASSERT_TRUE(watcher_->wait_for_output("READY\n", 2000ms)) << watcher_->errors();
    }

    RunResult tavrisk(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{TAVRISK_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        return lan_->run(*controller_, argv, 5000ms);
    }

    // Owns the hosts and processes that the raw pointers below refer to. They are kept while tests
    // add more hosts and processes, so add_host and spawn must leave earlier ones where they are.
    std::unique_ptr<VirtualLan> lan_;
    const Host* node_ = nullptr;
    const Host* controller_ = nullptr;
    Process* watcher_ = nullptr;
};

// One request from port 3610 of host to a node's port 3610, and its answer (empty after limit).
std::vector<uint8_t> exchange(const VirtualLan& lan, const Host& host, const Host& node,
                              const std::vector<uint8_t>& request, std::chrono::milliseconds limit)
{
    // Entered before the socket is created, so that the socket opens on this host's network.
    auto inside = lan.enter(host);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so the bind takes any local address. The same structure then becomes the
    // destination: only the address is filled in, and the port stays 3610.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(3610);
    std::vector<uint8_t> answer;
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        inet_pton(AF_INET, node.addr.c_str(), &at.sin_addr);
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        // A fixed end time, so unrelated datagrams arriving meanwhile cannot prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + tavrisk_test::scaled(limit);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{fd, POLLIN, 0};
            // Less than a millisecond left truncates to 0 and counts as expired. A poll timeout
            // (0) or error (-1) also ends the loop, with the answer still empty.
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) != 1) {
                break;
            }
            uint8_t bytes[FRAME_BUF_SIZE];
            ssize_t n = recv(fd, bytes, sizeof bytes, 0);
            // The length test comes first: it rejects a failed recv (-1) and datagrams too short
            // to hold a TID. The request itself must have at least four bytes.
            if (n >= 4 && bytes[2] == request[2] && bytes[3] == request[3]) { // the same TID
                answer.assign(bytes, bytes + n);
                break;
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return answer;
}

} // namespace

TEST_F(SimulatorLanTest, ServesTheObjectsAndValuesOfItsCommandLine)
{
    // In the announcement awaited below, D5 carries 07 bytes: a count of 02, then two three-byte
    // object codes, 01 31 01 and 01 31 02.
    Process& sim = lan_->spawn(*node_, {TAVRISK_SIM_BINARY, "--object=0x013101", "--object=0x013102",
                                        "--set=0x013102:0x80=0x31", "--set=0x013102:0x84=300", "--time=100"});
    // Serving once its announcement of both objects is on the wire.
    ASSERT_TRUE(watcher_->wait_for_output("RECV " + node_->addr +
                                              " 10 81 00 00 0E F0 01 0E F0 01 73 01 D5 07 02 01 31 01 01 31 02\n",
                                          2000ms))
        << sim.output() << sim.errors();
    // The node's own object, 0x0EF001, is listed first although the command line doesn't name it.
    EXPECT_EQ(sim.output(), "tavrisk-sim: objects 0x0EF001 0x013101 0x013102\n");

    RunResult run = tavrisk({"--addr=" + node_->addr, "--eoj=0x013102", "-r=0x80", "-r=0x84"});
    EXPECT_EQ(run.status, 0) << run.err;
    // 300 given in decimal comes back as two bytes, 0x012C (256 + 44).
    EXPECT_EQ(run.out, tavrisk_test::start_banner + " EPC=0x80 (1) <operating_status>\n"
                                                    "        0x31\n"
                                                    " EPC=0x84 (2) <instant_used_electric_energy>\n"
                                                    "       300[W](0x012C) \n");
    // Its sibling keeps the default.
    run = tavrisk({"--addr=" + node_->addr, "--eoj=0x013101", "-r=0x80"});
    EXPECT_EQ(run.out, tavrisk_test::start_banner + " EPC=0x80 (1) <operating_status>\n"
                                                    "        0x30\n");
    EXPECT_TRUE(sim.running());
}

TEST_F(SimulatorLanTest, ARefusedValueEndsStartUpWithStatus255BeforeAnythingIsSent)
{
    RunResult run = lan_->run(*node_, {TAVRISK_SIM_BINARY, "--object=0x05FF01", "--set=0x05FF01:0x80=0x99"}, 2000ms);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "tavrisk-sim: --set=0x05FF01:0x80=0x99: value refused by the class check (status 4)\n");
    // Still exactly the line from SetUp: an announcement would have added a RECV line.
    EXPECT_EQ(watcher_->output(), "READY\n");
}

TEST_F(SimulatorLanTest, ASecondNodeOnAPortInUseEndsWithStatus255AndNoReadyLine)
{
    Process& first = lan_->spawn(*node_, {TAVRISK_SIM_BINARY, "--object=0x013101"});
    // The first node must hold the port before the second starts, otherwise the two would race for
    // it.
    ASSERT_TRUE(first.wait_for_output("tavrisk-sim: objects 0x0EF001 0x013101\n", 2000ms))
        << first.output() << first.errors();

    RunResult second = lan_->run(*node_, {TAVRISK_SIM_BINARY, "--object=0x013102"}, 2000ms);
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(second.status, 255);
    // 98 is EADDRINUSE on Linux. Comparing the whole output also proves that the objects line
    // wasn't printed.
    EXPECT_EQ(second.out, "ether_open: bind error. [port=3610] (98)\n<hostApp_daemon>ether_open() error.\n");
    EXPECT_TRUE(first.running());
}

TEST_F(SimulatorLanTest, AnObjectOfADescribedClassAnswersAsItsDescriptionSays)
{
    Process& sim = lan_->spawn(*node_, {TAVRISK_SIM_BINARY, "--object=0x013001", "--set=0x013001:0xB0=cooling"});
    ASSERT_TRUE(sim.wait_for_output("tavrisk-sim: objects 0x0EF001 0x013001\n", 2000ms))
        << sim.output() << sim.errors();

    const std::vector<std::string> object = {"--any-class", "--addr=" + node_->addr, "--eoj=0x013001"};
    // Takes its options by value, so the shared ones can be put in front without touching the
    // caller's list.
    auto with = [&](std::vector<std::string> options) {
        options.insert(options.begin(), object.begin(), object.end());
        return tavrisk(options);
    };
    // The value as raw bytes: what tavrisk prints of a described value is not this test's business.
    RunResult run = with({"-r=0xB0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" EPC=0xB0 (1) <operationMode>\n        Cooling (0x42)\n"), std::string::npos) << run.out;

    // Written as decimal 26, read back further down as 0x1A (16 + 10).
    run = with({"--esv=0x61", "-w=0xB3", "26"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // 0x80 is 128 degrees, outside 0..50: the controller refuses to send it and the value stays.
    run = with({"--esv=0x61", "-w=0xB3", "0x80"});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("0x80 is not a value that may be written to Set temperature value (0xB3)"),
              std::string::npos)
        << run.err;
    // Still 26, which shows that the refused write left the value alone.
    run = with({"-r=0xB3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" EPC=0xB3 (1) <targetTemperature>\n        26 °C (0x1A)\n"), std::string::npos) << run.out;
    EXPECT_TRUE(sim.running());
}

TEST_F(SimulatorLanTest, DescribedSolarAnswersWhatItsDescriptionAddsAndTheClassTablesDoesNot)
{
    // A Get (62) of six properties, each with a PDC of 00, from 05 FF 01 to 02 79 01. The TID 00
    // 07 is what exchange matches in the answer.
    const std::vector<uint8_t> get =
        tavrisk_test::frame("10 81 00 07 05 FF 01 02 79 01 62 06 A0 00 A1 00 A2 00 C1 00 C2 00 D1 00");
    const Host& probe = lan_->add_host("probe");
    // Same request, same node, two simulators in turn; only the command line differs.
    for (bool described : {true, false}) {
        SCOPED_TRACE(described ? "--described=0x0279" : "the class table's");
        std::vector<std::string> argv = {TAVRISK_SIM_BINARY, "--object=0x027901"};
        if (described) {
            argv.insert(argv.end(), {"--described=0x0279", "--set=0x027901:0xC1=fit"});
        }
        Process& sim = lan_->spawn(*node_, argv);
        ASSERT_TRUE(sim.wait_for_output("tavrisk-sim: objects 0x0EF001 0x027901\n", 2000ms)) << sim.errors();
        std::vector<uint8_t> answer = exchange(*lan_, probe, *node_, get, 2000ms);
        frame_view view(answer);
        // A single property that can't be read is enough to turn Get_Res into Get_SNA.
        ASSERT_EQ(view.esv(), described ? ESV_Get_Res : ESV_Get_SNA) << tavrisk_test::hex(answer);
        int values = 0;
        for (const property_block& block : view.first_section()) {
            SCOPED_TRACE(testing::Message() << "0x" << std::hex << int{block.epc});
            if (described) {
                EXPECT_TRUE(describe_check(*describe_find_property(0x0279, block.epc)->data, block.edt));
                // Binds only for 0xC1, where the name "fit" from the command line must arrive as
                // the byte 0x41; other properties pass by the first half.
                EXPECT_TRUE(block.epc != 0xC1 || tavrisk_test::hex(block.edt.data(), block.edt.size()) == "41");
            }
            // A property the object couldn't supply comes back with a PDC of 0, so this counts the
            // ones with data.
            values += block.pdc != 0 ? 1 : 0;
        }
        EXPECT_EQ(values, described ? 6 : 0); // the class table's object has none of them
        // Frees port 3610 for the next round; leaving the scope drops only the reference, not the
        // process.
        sim.stop();
    }
}
