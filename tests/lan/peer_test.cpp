// tavrisk against tavrisk: a controller in one host, nodes run by `tavrisk -D` in others.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::operating_status_on;
using tavrisk_test::Process;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

namespace {

const std::string& banner = tavrisk_test::start_banner;

// Two nodes: "tcp" also serves TCP, "udp" only UDP.
class PeerTest : public testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        lan_ = std::make_unique<VirtualLan>();
        tcp_node_ = &lan_->add_host("tcp");
        udp_node_ = &lan_->add_host("udp");
        controller_ = &lan_->add_host("ctl");
        tcp_daemon_ = &lan_->spawn(*tcp_node_, {TAVRISK_BINARY, "-D", "--tcp", "--time=100"});
        udp_daemon_ = &lan_->spawn(*udp_node_, {TAVRISK_BINARY, "-D", "--time=100"});
        for (const Host* node : {tcp_node_, udp_node_}) {
            ASSERT_TRUE(tavrisk_test::wait_until_serving(*lan_, *controller_, *node))
                << tcp_daemon_->output() << udp_daemon_->output();
        }
    }

    RunResult tavrisk(std::vector<std::string> options)
    {
        options.insert(options.begin(), TAVRISK_BINARY);
        options.push_back("--time=300");
        return lan_->run(*controller_, options, 5000ms);
    }

    std::unique_ptr<VirtualLan> lan_;
    const Host* tcp_node_ = nullptr;
    const Host* udp_node_ = nullptr;
    const Host* controller_ = nullptr;
    Process* tcp_daemon_ = nullptr;
    Process* udp_daemon_ = nullptr;
};

} // namespace

TEST_F(PeerTest, NodeAnswersEveryServiceOfTheController)
{
    const std::string node = "--addr=" + tcp_node_->addr;
    struct Case {
        std::vector<std::string> options;
        std::string out;
        int status = 0; // 1 when the node refused a property
    };
    // In order: the writes change what later requests read.
    const Case cases[] = {
        {{node, "-r=0x80", "-r=0xD6"},
         operating_status_on + " EPC=0xD6 (4) <mynode_inst_list_s>\n"
                               "         0x0105FF01\n"},
        // Instance 0 of the class: whatever comes within the interval.
        {{node, "--eoj=0x0EF000", "-r=0x80"}, operating_status_on},
        // To the group: both nodes answer.
        {{"-r=0x80"}, operating_status_on + operating_status_on},
        {{node, "--esv=0x61", "-w=0xBF", "0x8005", "-w=0x8A", "1,2,3"},
         "unit_discript_info : EPC[0xBF] Response OK! ret[0]\n"
         "manufacture_code : EPC[0x8A] Response Error! ret[-1]\n",
         1},
        // The stored bit 15 stays clear.
        {{node, "-r=0xBF"},
         " EPC=0xBF (2) <unit_discript_info>\n"
         "         5(0x0005) \n"},
        // SetI: silence is success; a refused write is answered.
        {{node, "--esv=0x60", "-w=0xBF", "0x0007"}, ""},
        {{node, "--esv=0x60", "-w=0x8A", "1,2,3"}, "manufacture_code : EPC[0x8A] Response Error! ret[-1]\n", 1},
        // INF_REQ: the INF goes to the group, which the controller has joined.
        {{node, "--esv=0x63", "-r=0xD5"},
         " EPC=0xD5 (4) <instance_list_report>\n"
         "         0x0105FF01\n"},
        {{node, "--esv=0x6E", "-w=0xBF", "0x0009", "-r=0xBF"},
         "unit_discript_info : EPC[0xBF] Response OK! ret[0]\n"
         " EPC=0xBF (2) <unit_discript_info>\n"
         "         9(0x0009) \n"},
        {{node, "--eoj=0x05FF01", "-r=0xC2", "-r=0xC0"},
         " EPC=0xC2 (2) <index>\n"
         "         0(0x0000) \n"
         " EPC=0xC0 << PROPERTY GET ERROR>>\n",
         1},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& option : c.options) {
            trace += option + " ";
        }
        SCOPED_TRACE(trace);
        RunResult run = tavrisk(c.options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, banner + c.out);
    }
}

TEST_F(PeerTest, TcpWhereTheNodeListensUdpWhereItDoesNot)
{
    RunResult over_tcp = tavrisk({"--tcp", "--addr=" + tcp_node_->addr, "-r=0x80"});
    EXPECT_EQ(over_tcp.status, 0) << over_tcp.err;
    EXPECT_EQ(over_tcp.out, banner + operating_status_on);

    RunResult refused = tavrisk({"--tcp", "--addr=" + udp_node_->addr, "-r=0x80"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, banner +
                               "<hostApp_run>:connect() errno=111. \n"
                               "TCP connection failed, retry by UDP.\n" +
                               operating_status_on);
}

TEST_F(PeerTest, SearchShowsEveryNode)
{
    RunResult run = tavrisk({"--search"});
    EXPECT_EQ(run.status, 0) << run.err;
    auto node_block = [](const Host& node) {
        return "\n**** from device addr[" + node.addr +
               "] port[3610] ****\n"
               "--------------------------------\n"
               "RESULT  [rcv_size=18]\n"
               "--------------------------------\n"
               "EHD1=0x10 EHD2=0x81 TID=0x0000 SEOJ=0x0EF001 DEOJ=0x0EF001 ESV=0x72 OPC=0x01\n"
               " EPC=0xD6 (4) <mynode_inst_list_s>\n"
               "         0x0105FF01\n";
    };
    // The nodes answer at the same moment, in either order.
    const std::string tcp_first = banner + node_block(*tcp_node_) + node_block(*udp_node_);
    const std::string udp_first = banner + node_block(*udp_node_) + node_block(*tcp_node_);
    EXPECT_TRUE(run.out == tcp_first || run.out == udp_first) << run.out;
}

TEST_F(PeerTest, DaemonsPrintTheNotificationsOfOtherNodes)
{
    // The controller asks one node to announce its controller's operation status;
    // the INF goes to the group, and every daemon prints it.
    RunResult run = tavrisk({"--addr=" + tcp_node_->addr, "--eoj=0x05FF01", "--esv=0x63", "-r=0x80"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, banner + operating_status_on);
    ASSERT_TRUE(udp_daemon_->wait_for_output(operating_status_on, 1000ms)) << udp_daemon_->output();
    EXPECT_EQ(udp_daemon_->output(), banner + operating_status_on);
}
