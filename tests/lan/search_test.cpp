// Device search and all-device search against a tavrisk node on the virtual LAN.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

namespace {

// Runs the tavrisk program as a daemon on one virtual host and as a search command on another,
// then checks what the command prints. The fixture starts the daemon and waits until it answers
// from the controller's side before a test body runs. Each test then makes one search run and
// compares its exit status and output, in full for the short search and in selected parts for the
// long one.
const std::string& banner = tavrisk_test::start_banner;

class SearchTest : public testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        lan_ = std::make_unique<VirtualLan>();
        node_ = &lan_->add_host("node");
        controller_ = &lan_->add_host("ctl");
        auto& daemon = lan_->spawn(*node_, {TAVRISK_BINARY, "-D", "--time=100"});
        ASSERT_TRUE(daemon.wait_for_output("tavrisk Start.", 2000ms));
        // The start line alone does not show that requests are answered, so the node is also
        // probed from the controller. A failed assertion in SetUp keeps the test body from
        // running.
        ASSERT_TRUE(tavrisk_test::wait_until_serving(*lan_, *controller_, *node_)) << daemon.output();
    }

    RunResult tavrisk(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{TAVRISK_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        // The limit covers the whole run, well above the 300 ms search interval the tests pass.
        return lan_->run(*controller_, argv, 10000ms);
    }

    std::string source_line() const { return "\n**** from device addr[" + node_->addr + "] port[3610] ****\n"; }

    std::unique_ptr<VirtualLan> lan_;
    // Both pointers refer to hosts obtained from lan_, so they must be set again if lan_ is
    // replaced.
    const Host* node_ = nullptr;
    const Host* controller_ = nullptr;
};

} // namespace

TEST_F(SearchTest, SearchShowsEachNodeWithItsInstanceList)
{
    RunResult run = tavrisk({"--search", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The size is 12 bytes up to and including OPC, then EPC, PDC and 4 data bytes: 18. The data
    // is a count of 1 followed by the object 05FF01.
    EXPECT_EQ(run.out, banner + source_line() +
                           "--------------------------------\n"
                           "RESULT  [rcv_size=18]\n"
                           "--------------------------------\n"
                           "EHD1=0x10 EHD2=0x81 TID=0x0000 SEOJ=0x0EF001 DEOJ=0x0EF001 ESV=0x72 OPC=0x01\n"
                           " EPC=0xD6 (4) <mynode_inst_list_s>\n"
                           "         0x0105FF01\n");
}

TEST_F(SearchTest, AllSearchReadsEveryObjectOfEveryNode)
{
    RunResult run = tavrisk({"--allsearch", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The node profile's answer is registered, not printed; its controller is then
    // asked for its version and map (TID 1) and read whole (TID 2).
    std::string expected_start = banner + source_line() + source_line() +
                                 "--------------------------------\n"
                                 "RESULT  [rcv_size=225]\n"
                                 "--------------------------------\n"
                                 "EHD1=0x10 EHD2=0x81 TID=0x0002 SEOJ=0x05FF01 DEOJ=0x0EF001 ESV=0x52 OPC=0x29\n"
                                 " EPC=0x80 (1) <operating_status>\n"
                                 "        0x30\n";
    // Only the start is compared. Two source lines come first, one for the node profile's answer
    // and one for the full read; the version answer adds none.
    EXPECT_EQ(run.out.substr(0, expected_start.size()), expected_start);
    // The map's first byte, 0x29, counts 41 properties, the same as OPC in the answer. The next
    // byte, 0x51, has bits 0, 4 and 6 set, which stand for 0x80, 0xC0 and 0xE0. So 0xC0 is listed
    // as readable yet fails, which fits ESV 0x52 instead of 0x72.
    EXPECT_NE(run.out.find(" EPC=0x9F (17) <get_property_map>\n"
                           "         0x2951111113111111131313131111131313\n"
                           " EPC=0xC0 << PROPERTY GET ERROR>>\n"),
              std::string::npos)
        << run.out;
    // 0xC2 comes after the failed 0xC0, so this shows that one property error does not end the
    // printing.
    EXPECT_NE(run.out.find(" EPC=0xC2 (2) <index>\n"), std::string::npos);
    EXPECT_EQ(run.out.find("<hostApp"), std::string::npos) << run.out; // no step of the walk failed
}
