// Interoperability with an independent ECHONET Lite implementation: Node.js
// peers on the echonet-lite package (tests/interop), each run in a host of the
// virtual LAN, talk to tavrisk over real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::lines_with;
using tavrisk_test::operating_status_on;
using tavrisk_test::Process;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

namespace {

// Puts tavrisk and Node.js scripts on opposite ends of a virtual LAN and checks what each side
// reports, so both the frames on the wire and the printed text are held to exact values. In the
// NodeDevice tests a script serves objects: start_device() brings it up and marks how much it has
// already logged, tavrisk() runs one command from the other host, and received() gives the frames
// the script logged after that mark. The later tests build their own LAN, once with a script
// reading a tavrisk daemon and once with a script serving an air conditioner. Each peer has to be
// serving before the command under test starts.
const std::string& banner = tavrisk_test::start_banner;
const std::string interop_dir = TAVRISK_INTEROP_DIR;

// How long tavrisk waits for the Node.js peers' answers: 300 ms, stretched on a
// loaded machine, where a script's answer can take that long.
std::string answer_time() { return "--time=" + std::to_string(tavrisk_test::scaled(300ms).count()); }

// Empty when the Node.js peers can run; otherwise why not.
std::string peers_unavailable()
{
    // The path has to be both configured and executable, because a binary found when configuring
    // may be gone when the tests run.
    if (std::string(TAVRISK_NODE).empty() || access(TAVRISK_NODE, X_OK) != 0) {
        return "the interoperability peers need Node.js (node was not found when configuring)";
    }
    // The package's own package.json stands for the whole installation: a checkout without `npm
    // ci` has the scripts but not this file, and each script would fail at startup instead of the
    // test being skipped.
    if (access((interop_dir + "/node_modules/echonet-lite/package.json").c_str(), R_OK) != 0) {
        return "the interoperability peers need `npm ci` in " + interop_dir + " (node_modules is missing)";
    }
    return {};
}

// This has to be a macro, since GTEST_SKIP() returns from the function it is written in; inside a
// helper function it would only leave the helper and the test would carry on. The do/while makes
// it a single statement that takes a semicolon. The reason is computed once and doubles as the
// condition: an empty string means go on.
#define REQUIRE_PEERS()                                                                                              \
    do {                                                                                                             \
        TAVRISK_REQUIRE_LAN();                                                                                       \
        if (const std::string reason = peers_unavailable(); !reason.empty()) {                                       \
            GTEST_SKIP() << reason;                                                                                  \
        }                                                                                                            \
    } while (0)

// tavrisk (and tavrisk -D) on one side, the package's node on the other.
class NodeDevice : public testing::Test {
protected:
    // A skip here returns before lan_ is created, and googletest then does not run the test body,
    // so the bodies may use lan_ and the two hosts without checking them.
    void SetUp() override
    {
        REQUIRE_PEERS();
        lan_ = std::make_unique<VirtualLan>();
        // The address of the first host is kept while the second is added, so this relies on
        // add_host() leaving the hosts it has already returned where they are.
        device_ = &lan_->add_host("device");
        controller_ = &lan_->add_host("ctl");
    }

    // The script says READY before its receiving socket is surely open: unless
    // told not to, a Get of its node profile, tried until answered, proves it
    // serves, and what it received before that is left out of received().
    void start_device(bool probe = true)
    {
        peer_ = &lan_->spawn(*device_, {TAVRISK_NODE, interop_dir + "/node_device.js", device_->addr});
        // The ASSERT macros only return from this helper, not from the test that calls it. That is
        // why callers wrap the call in ASSERT_NO_FATAL_FAILURE; without it a test would go on with
        // a peer that never started.
        ASSERT_TRUE(peer_->wait_for_output("READY\n", 10000ms)) << peer_->output() << peer_->errors();
        if (probe) {
            ASSERT_TRUE(tavrisk_test::wait_until_serving(*lan_, *controller_, *device_)) << peer_->output();
            ASSERT_TRUE(peer_->wait_for_output("RECV ", 2000ms)) << peer_->output();
            // Must come after the wait for "RECV ": the answer to the probe can reach the
            // controller before the script's log line reaches peer_, and a mark taken too early
            // would count the probe as a frame of the test. Without a probe the mark stays 0 and
            // received() covers the whole output.
            probed_ = peer_->output().size();
        }
    }

    // The frames the script received since it served, one line each.
    std::vector<std::string> received() const { return lines_with(peer_->output().substr(probed_), "RECV "); }

    // Options are taken by value because the list is completed here: the binary goes in front, the
    // answer time at the end. Callers pass only what their case is about, and a write's value
    // stays right behind its -w= option.
    RunResult tavrisk(std::vector<std::string> options)
    {
        options.insert(options.begin(), TAVRISK_BINARY);
        options.push_back(answer_time());
        return lan_->run(*controller_, options, 10000ms);
    }

    // The package answers from its own sending socket, not from port 3610.
    std::string source_line() const { return "\n**** from device addr[" + device_->addr + "] port[23610] ****\n"; }

    // Owns the network for one test. The raw pointers below refer to objects handed out by it, so
    // they are borrowed and must not be used once it is gone.
    std::unique_ptr<VirtualLan> lan_;
    const Host* device_ = nullptr;
    const Host* controller_ = nullptr;
    Process* peer_ = nullptr;
    size_t probed_ = 0;
};

} // namespace

TEST_F(NodeDevice, SearchFindsTheNode)
{
    // The script has to be serving before the search goes out, as the single expected frame below
    // leaves no room for a repeated request.
    ASSERT_NO_FATAL_FAILURE(start_device());
    RunResult run = tavrisk({"--search"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The size follows from the frame: 12 bytes up to and including OPC, then EPC, PDC and 7 bytes
    // of data make 21. The data is a count of 2 followed by two three-byte object codes, 027D01
    // and 026B01, the objects the next test walks through.
    EXPECT_EQ(run.out, banner + source_line() +
                           "--------------------------------\n"
                           "RESULT  [rcv_size=21]\n"
                           "--------------------------------\n"
                           "EHD1=0x10 EHD2=0x81 TID=0x0000 SEOJ=0x0EF001 DEOJ=0x0EF001 ESV=0x72 OPC=0x01\n"
                           " EPC=0xD6 (7) <mynode_inst_list_s>\n"
                           "         0x02027D01026B01\n");
    EXPECT_EQ(received(),
              std::vector<std::string>{"RECV " + controller_->addr + " 1081 0000 0ef001 0ef001 6201d600"});
}

TEST_F(NodeDevice, AllSearchReadsEveryObjectThroughItsMaps)
{
    ASSERT_NO_FATAL_FAILURE(start_device());
    RunResult run = tavrisk({"--allsearch"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Three source lines but two results: the first line belongs to the discovery answer, which
    // prints no result block in this mode. The results carry TID 2 and 4 because reading each
    // object's maps used up 1 and 3. Sizes add up as in the search: the battery's 16 properties
    // take 96 bytes after the 12-byte header, giving 108, and the water heater's 9 take 45, giving
    // 57.
    EXPECT_EQ(run.out, banner + source_line() + source_line() +
                           "--------------------------------\n"
                           "RESULT  [rcv_size=108]\n"
                           "--------------------------------\n"
                           "EHD1=0x10 EHD2=0x81 TID=0x0002 SEOJ=0x027D01 DEOJ=0x0EF001 ESV=0x72 OPC=0x10\n" +
                           operating_status_on +
                           " EPC=0x81 (1) <installation_location>\n"
                           "         0x0F\n"
                           " EPC=0x82 (4) <specification_version_information>\n"
                           "        0x00004A00\n"
                           " EPC=0x83 (17) <node_identification_number>\n"
                           "         0xFE00007700000000000000000000000001\n"
                           " EPC=0x88 (1) <fail_status>\n"
                           "        0x42\n"
                           " EPC=0x8A (3) <manufacture_code>\n"
                           "        0x000077\n"
                           " EPC=0x9D (3) <status_change_property_map>\n"
                           "         0x0280CF\n"
                           " EPC=0x9E (4) <set_property_map>\n"
                           "         0x0380A6DA\n"
                           " EPC=0x9F (17) <get_property_map>\n"
                           "         0x1021014101400044000100210000020212\n"
                           " EPC=0xA6 (1) <ac_charging_upper_limit_setting>\n"
                           "        90[%](0x5A) \n"
                           " EPC=0xCF (1) <running_status>\n"
                           "        0x42\n"
                           " EPC=0xD0 (4) <rated_Electric_energy>\n"
                           "     10000[Wh](0x00002710) \n"
                           " EPC=0xDA (1) <operation_mode_setting>\n"
                           "        0x42\n"
                           " EPC=0xE2 (4) <remaining_amount_of_storage_one>\n"
                           "      1000[Wh](0x000003E8) \n"
                           " EPC=0xE4 (1) <remaining_amount_of_storage_three>\n"
                           "        50[%](0x32) \n"
                           " EPC=0xE6 (1) <type_batteries>\n"
                           "        0x01\n" +
                           source_line() +
                           "--------------------------------\n"
                           "RESULT  [rcv_size=57]\n"
                           "--------------------------------\n"
                           "EHD1=0x10 EHD2=0x81 TID=0x0004 SEOJ=0x026B01 DEOJ=0x0EF001 ESV=0x72 OPC=0x09\n" +
                           operating_status_on +
                           " EPC=0x82 (4) <specification_version_information>\n"
                           "        0x00004A00\n"
                           " EPC=0x88 (1) <fail_status>\n"
                           "        0x42\n"
                           " EPC=0x8A (3) <manufacture_code>\n"
                           "        0x000077\n"
                           " EPC=0x9D (3) <status_change_property_map>\n"
                           "         0x0280B0\n"
                           " EPC=0x9E (3) <set_property_map>\n"
                           "         0x0280B3\n"
                           " EPC=0x9F (10) <get_property_map>\n"
                           "         0x098082888A9D9E9FB0B3\n"
                           " EPC=0xB0 (1) <automatic_water_heating_setting>\n"
                           "        0x41\n"
                           " EPC=0xB3 (1) <water_heating_temperature_setting>\n"
                           "        60[deg C](0x3C) \n");
    // The battery's Get map is a bitmap (increasing EPCs), the water heater's a list (its order).
    const std::string from = "RECV " + controller_->addr + " 1081 ";
    // One discovery request, then two per object: first 0x82 and 0x9F, then everything the map
    // listed. The battery's map starts with the count 0x10, and the first bitmap byte, 0x21, has
    // bits 0 and 5 set, which gives 0x80 and 0xD0. Those EPCs stand far apart in the request
    // because the bitmap is turned into increasing order before it is sent. The whole vector is
    // compared, so a repeated or additional request fails the test.
    EXPECT_EQ(received(),
              (std::vector<std::string>{
                  from + "0000 0ef001 0ef001 6201d600",
                  from + "0001 0ef001 027d01 620282009f00",
                  from + "0002 0ef001 027d01 6210800081008200830088008a009d009e009f00a600cf00d000da00e200e400e600",
                  from + "0003 0ef001 026b01 620282009f00",
                  from + "0004 0ef001 026b01 62098000820088008a009d009e009f00b000b300",
              }));
}

TEST_F(NodeDevice, GetAndSetCAreAnsweredAsTheNodeDecides)
{
    ASSERT_NO_FATAL_FAILURE(start_device());
    const std::string node = "--addr=" + device_->addr;
    // Ties one command line to both of its effects: what tavrisk prints after the banner and what
    // the script saw on the wire. The answer time is not part of the options, since tavrisk() adds
    // it.
    struct Case {
        std::vector<std::string> options;
        std::string out;
        std::string received; // the request as the package parsed it, from the ESV on
        int status = 0;       // 1 when the node refused a property
    };
    // The received strings read as ESV, OPC, then EPC, PDC and data for each property. For example
    // 6102a7010aa60114 is a SetC of two properties, 0xA7 with one byte 0x0A (10) and 0xA6 with one
    // byte 0x14 (20). In a Get each PDC is 00.
    const Case cases[] = {
        {{node, "--eoj=0x027D01", "-r=0xE2", "-r=0xE4"},
         " EPC=0xE2 (4) <remaining_amount_of_storage_one>\n"
         "      1000[Wh](0x000003E8) \n"
         " EPC=0xE4 (1) <remaining_amount_of_storage_three>\n"
         "        50[%](0x32) \n",
         "6202e200e400"},
        // A property the object does not have: Get_SNA.
        {{node, "--eoj=0x027D01", "-r=0xA7", "-r=0x80"},
         " EPC=0xA7 << PROPERTY GET ERROR>>\n" + operating_status_on,
         "6202a7008000",
         1},
        {{node, "--eoj=0x027D01", "--esv=0x61", "-w=0xA6", "80"},
         "ac_charging_upper_limit_setting : EPC[0xA6] Response OK! ret[0]\n",
         "6101a60150"},
        // One write refused: SetC_SNA, and tavrisk reports each property.
        {{node, "--eoj=0x027D01", "--esv=0x61", "-w=0xA7", "10", "-w=0xA6", "20"},
         "ac_discharge_lower_limit_setting : EPC[0xA7] Response Error! ret[-1]\n"
         "ac_charging_upper_limit_setting : EPC[0xA6] Response OK! ret[0]\n",
         "6102a7010aa60114",
         1},
        // To the group: the node answers, the request ends after a quiet interval.
        {{"--eoj=0x026B01", "-r=0xB3"},
         " EPC=0xB3 (1) <water_heating_temperature_setting>\n"
         "        60[deg C](0x3C) \n",
         "6201b300"},
        // The package has no TCP: tavrisk falls back to UDP.
        {{"--tcp", node, "--eoj=0x026B01", "-r=0xB0"},
         "<hostApp_run>:connect() errno=111. \n"
         "TCP connection failed, retry by UDP.\n"
         " EPC=0xB0 (1) <automatic_water_heating_setting>\n"
         "        0x41\n",
         "6201b000"},
    };
    // The script keeps running through all cases and its log only grows, so each case is checked
    // by how far the log has moved.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        RunResult run = tavrisk(c.options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, banner + c.out);
        const std::vector<std::string> frames = received();
        // Exactly one more frame per run, which also covers the TCP case: the refused connection
        // delivers nothing, and only the UDP retry is logged. It is an ASSERT because a wrong
        // count would shift the frames compared in the cases that follow.
        ASSERT_EQ(frames.size(), seen + 1) << peer_->output();
        // The leading space pins the match to the start of the last field, so the ESV and
        // everything after it has to agree. The TID and addresses before it are left open.
        EXPECT_TRUE(frames.back().ends_with(" " + c.received)) << frames.back();
        seen = frames.size();
    }
}

TEST_F(NodeDevice, DaemonPrintsTheNodesAnnouncement)
{
    // The roles are turned round here: the daemon runs on the controller's host and the script on
    // the device host is what it listens to.
    auto& daemon = lan_->spawn(*controller_, {TAVRISK_BINARY, "-D", "--time=100"});
    ASSERT_TRUE(daemon.wait_for_output("tavrisk Start.", 2000ms));
    // The node announces when it starts, so the daemon must be serving by then.
    ASSERT_TRUE(tavrisk_test::wait_until_serving(*lan_, *device_, *controller_)) << daemon.output();
    ASSERT_NO_FATAL_FAILURE(start_device(false)); // no Get: the daemon would print its answer
    // Its instance list notification (0xD5, announce-only) is not shown; its status is.
    ASSERT_TRUE(daemon.wait_for_output(operating_status_on, 3000ms)) << daemon.output();
    // The whole output is compared, so this also shows that the probing Gets sent to the daemon
    // from the device host printed nothing.
    EXPECT_EQ(daemon.output(), banner + operating_status_on);
}

TEST(NodeController, ReadsTheObjectsAndMapsOfATavriskNode)
{
    // These tests do not use the fixture, so each makes its own skip check before it builds a LAN.
    REQUIRE_PEERS();
    VirtualLan lan;
    const Host& node = lan.add_host("node");
    const Host& controller = lan.add_host("ctl");
    auto& daemon = lan.spawn(node, {TAVRISK_BINARY, "-D", "--time=100"});
    ASSERT_TRUE(tavrisk_test::wait_until_serving(lan, controller, node)) << daemon.output();

    RunResult run =
        lan.run(controller, {TAVRISK_NODE, interop_dir + "/node_controller.js", controller.addr, "500"}, 30000ms);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A request that went unanswered shows up here by itself, rather than only as a missing value
    // further down.
    EXPECT_EQ(lines_with(run.out, "TIMEOUT"), std::vector<std::string>{}) << run.out;
    const std::string at = node.addr + " ";
    EXPECT_EQ(lines_with(run.out, "NODE "), std::vector<std::string>{"NODE " + at + "0105ff01"}) << run.out;
    // The package decodes both of tavrisk's Get maps from the bitmap form.
    EXPECT_EQ(lines_with(run.out, "MAP "),
              (std::vector<std::string>{
                  "MAP " + at + "05ff01 anno 80 81 88",
                  "MAP " + at + "05ff01 set 80 81 87 8f 93 97 98 99 c2",
                  "MAP " + at +
                      "05ff01 get 80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f 93 97 98 99 9a 9d 9e 9f "
                      "c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf e0",
                  "MAP " + at + "0ef001 anno 80 d5",
                  "MAP " + at + "0ef001 set 80 bf",
                  "MAP " + at + "0ef001 get 80 82 83 88 89 8a 8b 8c 8d 8e 9d 9e 9f bf d3 d4 d6 d7",
              }))
        << run.out;
    const std::vector<std::string> values = lines_with(run.out, "VALUE ");
    // Only these values are looked up, so whatever else the script prints is not constrained. The
    // list properties begin with a count: 0105ff01 is one object, 05ff01, and 0105ff is one class,
    // 05ff. The class count in 0xD4 is 2 because it includes the node profile itself, whereas the
    // instance count in 0xD3, 1, does not.
    for (const char* expected : {"05ff01 80 30", "05ff01 82 00004a00", "05ff01 8a 000000", "05ff01 c2 0000",
                                 "0ef001 80 30", "0ef001 82 010c0100", "0ef001 bf 0000", "0ef001 d3 000001",
                                 "0ef001 d4 0002", "0ef001 d6 0105ff01", "0ef001 d7 0105ff"}) {
        EXPECT_NE(std::find(values.begin(), values.end(), "VALUE " + at + expected), values.end()) << expected << "\n"
                                                                                                   << run.out;
    }
}

TEST(NodeAircon, AnyClassReadsItsPropertiesByName)
{
    REQUIRE_PEERS();
    VirtualLan lan;
    const Host& device = lan.add_host("aircon");
    const Host& controller = lan.add_host("ctl");
    Process& peer = lan.spawn(device, {TAVRISK_NODE, interop_dir + "/node_aircon.js", device.addr});
    ASSERT_TRUE(peer.wait_for_output("READY\n", 10000ms)) << peer.output() << peer.errors();
    ASSERT_TRUE(tavrisk_test::wait_until_serving(lan, controller, device)) << peer.output();
    // Captures by reference the LAN and hosts of this test and adds the addressing that its three
    // runs share, so each call names only the format and the properties.
    auto run = [&](std::vector<std::string> options) {
        options.insert(options.begin(), TAVRISK_BINARY);
        options.insert(options.end(), {"--any-class", "--addr=" + device.addr, "--eoj=0x013001", answer_time()});
        return lan.run(controller, options, 10000ms);
    };
    // Text: the class table's layout with the description's names and values.
    RunResult text = run({"-r=0xB0", "-r=0xB3", "-r=0xBB"});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_NE(text.out.find(" EPC=0xB0 (1) <operationMode>\n        Cooling (0x42)\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(" EPC=0xB3 (1) <targetTemperature>\n        26 °C (0x1A)\n"), std::string::npos)
        << text.out;
    // JSON: the state's key and label, the temperature with its unit.
    RunResult json_run = run({"--json", "-r=0x80", "-r=0xB0", "-r=0xBB"});
    EXPECT_EQ(json_run.status, 0) << json_run.err;
    // Parsing with exceptions off turns bad output into a discarded value, which the is_object()
    // check reports along with the text. As the parser accepts nothing after the first value, this
    // also shows that the run wrote a single JSON line.
    nlohmann::json line = nlohmann::json::parse(json_run.out, nullptr, false);
    ASSERT_TRUE(line.is_object()) << json_run.out;
    const nlohmann::json& properties = line.at("properties");
    ASSERT_EQ(properties.size(), 3u) << json_run.out;
    // The indexes follow the order of the -r= options: 0x80, 0xB0, 0xBB. The state is the
    // description's key as a string, hence "true" in quotes and not a boolean.
    EXPECT_EQ(properties[0].at("state"), "true");
    EXPECT_EQ(properties[1].at("name"), "operationMode");
    EXPECT_EQ(properties[1].at("state"), "cooling");
    EXPECT_EQ(properties[1].at("label"), "Cooling");
    EXPECT_EQ(properties[2].at("name"), "roomTemperature");
    EXPECT_EQ(properties[2].at("value"), 25);
    EXPECT_EQ(properties[2].at("unit"), "°C");
    // Without -r=: what its Get map lists, read in one Get; every property answered.
    RunResult brief = run({"--brief", "-q"});
    EXPECT_EQ(brief.status, 0) << brief.err;
    EXPECT_NE(brief.out.find("0x013001 home air conditioner 0xBB roomTemperature: 25 °C"), std::string::npos)
        << brief.out;
    EXPECT_EQ(brief.out.find("refused"), std::string::npos) << brief.out;
}
