// --json end to end: every mode's standard output parsed line by line by a
// real JSON parser, simulated and scripted nodes on the virtual LAN.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/json_lines.hpp"
#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tavrisk_test::json_lines;
using tavrisk_test::property;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;

namespace {

// Runs tavrisk with machine-readable output against nodes on a virtual LAN and checks that
// standard output holds JSON lines alone, while banners, traces and errors go to standard error. A
// test usually starts its nodes, runs one command, splits the output with json_lines() and then
// looks into each line with property(), or with this helper, which keeps the order of the instance
// list. Answers from several nodes may arrive in any order, so tests with more than one node
// gather them by source address before comparing. The daemon test works the other way round: it
// sends prepared frames and stops the daemon before reading its output.
std::vector<std::string> eojs_of(const json& instances)
{
    std::vector<std::string> eojs;
    for (const json& instance : instances) {
        eojs.push_back(instance.at("eoj"));
    }
    return eojs;
}

class JsonLan : public tavrisk_test::ControllerLan {
protected:
    // Puts --json in front of each command. Tests that need another format, or no further options,
    // call run_tavrisk() directly.
    RunResult tavrisk(const std::vector<std::string>& options) { return run_tavrisk({"--json"}, options); }
};

} // namespace

TEST_F(JsonLan, MulticastGetAnsweredByTwoNodesGivesOneLineFromEach)
{
    const Host& first = simulated_node("dev1", {"--object=0x027D01", "--set=0x027D01:0xE2=1000"});
    const Host& second = simulated_node("dev2", {"--object=0x027D01", "--set=0x027D01:0xE2=2000"});

    // No --addr is given, so the request goes to the group and the run gathers answers until the
    // time is over, instead of ending at the first one.
    RunResult run = tavrisk({"--eoj=0x027D01", "-r=0xE2", "-r=0x80", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The banner goes to standard error; standard output holds the two answers alone.
    EXPECT_NE(run.err.find("tavrisk Start."), std::string::npos) << run.err;
    std::vector<json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;

    // Keyed by sender because the order of the two answers is not fixed.
    std::map<std::string, json> by_source;
    for (const json& line : lines) {
        EXPECT_EQ(line.at("source").at("port"), 3610);
        EXPECT_EQ(line.at("transport"), "udp");
        // Compares the whole object, so an additional or missing key fails as well as a wrong
        // value. The nested braces become a JSON object because each inner pair starts with a
        // string.
        EXPECT_EQ(line.at("seoj"), json({{"eoj", "0x027D01"}, {"class", "storage battery"}}));
        EXPECT_EQ(line.at("deoj").at("eoj"), "0x0EF001");
        EXPECT_EQ(line.at("esv"), json({{"code", "0x72"}, {"name", "Get_Res"}}));
        EXPECT_EQ(line.at("tid"), 0);
        by_source[line.at("source").at("address")] = line;
    }
    // Two lines could also be one node answering twice; two distinct addresses rule that out.
    ASSERT_EQ(by_source.size(), 2u) << run.out;
    for (const auto& [node, wh] : {std::pair{&first, 1000}, std::pair{&second, 2000}}) {
        SCOPED_TRACE(node->addr);
        // Has to come before the lookups below: operator[] on the map would add a null entry for a
        // missing node, and property() would then throw instead of giving a readable failure.
        ASSERT_EQ(by_source.count(node->addr), 1u);
        const json* e2 = property(by_source[node->addr], "0xE2");
        ASSERT_NE(e2, nullptr);
        EXPECT_EQ(e2->at("name"), "remainingCapacity1");
        EXPECT_EQ(e2->at("title"), "Remaining stored electricity 1");
        EXPECT_EQ(e2->at("value"), wh);
        EXPECT_EQ(e2->at("unit"), "Wh");
        EXPECT_EQ(e2->at("refused"), false);
        const json* status = property(by_source[node->addr], "0x80");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->at("edt"), "30");
    }
}

TEST_F(JsonLan, RefusedWriteAndUnansweredRequestKeepStandardOutputClean)
{
    const Host& node = simulated_node("dev", {"--object=0x027D01"});

    // 0xE2 is read-only: the node answers SetC_SNA with the value it refused.
    RunResult refused = tavrisk({"--addr=" + node.addr, "--eoj=0x027D01", "--esv=0x61", "-w=0xE2", "5"});
    EXPECT_EQ(refused.status, 1) << refused.err; // the exit status of a refusal holds in JSON mode
    std::vector<json> lines = json_lines(refused.out);
    ASSERT_EQ(lines.size(), 1u) << refused.out << refused.err;
    EXPECT_EQ(lines[0].at("esv"), json({{"code", "0x51"}, {"name", "SetC_SNA"}}));
    const json* e2 = property(lines[0], "0xE2");
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->at("refused"), true);
    EXPECT_EQ(e2->at("edt"), "00000005");

    // Nothing listens on this host: the failure is reported on standard error only.
    const Host& silent = lan_->add_host("silent");
    RunResult unanswered = tavrisk({"--addr=" + silent.addr, "--eoj=0x027D01", "-r=0xE2", "--time=200"});
    // 255 tells a request without an answer from a refused one, which exits with 1 above. Scripts
    // that read the exit status depend on the difference.
    EXPECT_EQ(unanswered.status, 255);
    EXPECT_EQ(unanswered.out, "");
    EXPECT_NE(unanswered.err.find("<hostApp_run>:tavrisk_recv() error-2."), std::string::npos) << unanswered.err;
}

TEST_F(JsonLan, SearchGivesEachNodeWithItsInstanceList)
{
    const Host& battery = simulated_node("bat", {"--object=0x027D01"});
    const Host& pair = simulated_node("pair", {"--object=0x026B01", "--object=0x027901"});
    const Host& generic = simulated_node("gen", {"--object=0x013101"});

    RunResult run = tavrisk({"--search", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The trace lines of the search modes go to standard error.
    EXPECT_NE(run.err.find("**** from device addr["), std::string::npos) << run.err;
    std::vector<json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;

    // Three lines and three expected addresses together show that each node is reported once; a
    // node that answered twice would overwrite its own entry and leave another one missing.
    std::map<std::string, std::vector<std::string>> instances;
    for (const json& line : lines) {
        EXPECT_EQ(line.at("seoj"), json({{"eoj", "0x0EF001"}, {"class", "node profile"}}));
        instances[line.at("source").at("address")] = eojs_of(line.at("instances"));
    }
    EXPECT_EQ(instances, (std::map<std::string, std::vector<std::string>>{
                             {battery.addr, {"0x027D01"}},
                             {pair.addr, {"0x026B01", "0x027901"}},
                             {generic.addr, {"0x013101"}},
                         }));
    for (const json& line : lines) {
        if (line.at("source").at("address") == pair.addr) {
            // Checked on the node with two objects, so that each class name is seen next to its
            // own code and in the order of the list.
            EXPECT_EQ(line.at("instances"), json::parse(R"([{"eoj":"0x026B01","class":"electric water heater"},
                                      {"eoj":"0x027901","class":"household solar power generation"}])"));
        }
    }
}

TEST_F(JsonLan, AllDeviceSearchGivesEveryObjectWithAllItsProperties)
{
    const Host& battery = simulated_node("bat", {"--object=0x027D01", "--set=0x027D01:0xE2=1234"});
    // Every class with a table of its own, so that the lines show every kind of value.
    const Host& pair = simulated_node("pair", {"--object=0x026B01", "--object=0x013101", "--object=0x028801",
                                               "--object=0x027901", "--object=0x05FF01"});

    RunResult run = tavrisk({"--allsearch", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The walk goes on to other objects after a failed step, so this check finds a failure that
    // the exit status alone might not make plain.
    EXPECT_EQ(run.err.find("<hostApp"), std::string::npos) << run.err; // no step of the walk failed
    std::vector<json> lines = json_lines(run.out);

    // Each node once with its instance list, then each object's answer with every
    // property its Get property map lists.
    std::set<std::pair<std::string, std::string>> objects;
    // Counts the node profile lines, which carry an instance list and no property map; the loop
    // skips the map checks for them.
    int nodes = 0;
    for (const json& line : lines) {
        std::string from = line.at("source").at("address");
        std::string seoj = line.at("seoj").at("eoj");
        if (seoj == "0x0EF001") {
            ++nodes;
            EXPECT_TRUE(line.contains("instances")) << line.dump();
            continue;
        }
        objects.insert({from, seoj});
        // The answer contains its own yardstick: 0x9F is one of the properties read, so the
        // expected EPCs are taken from the same line and the test needs no fixed list per class.
        const json* map = property(line, "0x9F");
        ASSERT_NE(map, nullptr) << line.dump();
        // Every EPC the map lists is answered, in the map's order.
        std::vector<uint8_t> listed =
            tavrisk_test::property_map_epcs(tavrisk_test::frame(map->at("edt").get<std::string>()));
        std::vector<std::string> expected_epcs;
        for (uint8_t epc : listed) {
            // Builds the same spelling as the "epc" fields, 0x and two digits, since the two lists
            // are compared as strings.
            expected_epcs.push_back("0x" + tavrisk_test::hex(&epc, 1));
        }
        std::vector<std::string> answered;
        for (const json& item : line.at("properties")) {
            answered.push_back(item.at("epc"));
        }
        // Vector equality covers order and duplicates too, not just that each property is there.
        EXPECT_EQ(answered, expected_epcs) << line.dump();
        const json* status = property(line, "0x80");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->at("name"), "operationStatus");
        EXPECT_TRUE(status->contains("value"));
    }
    EXPECT_EQ(nodes, 2) << run.out;
    // One object on the battery node and five on the other, each paired with its address, so an
    // object reported under the wrong node fails.
    EXPECT_EQ(objects, (std::set<std::pair<std::string, std::string>>{{battery.addr, "0x027D01"},
                                                                      {pair.addr, "0x026B01"},
                                                                      {pair.addr, "0x013101"},
                                                                      {pair.addr, "0x028801"},
                                                                      {pair.addr, "0x027901"},
                                                                      {pair.addr, "0x05FF01"}}));
    for (const json& line : lines) {
        if (line.at("seoj").at("eoj") == "0x027D01") {
            EXPECT_EQ(property(line, "0xE2")->at("value"), 1234);
        }
    }
}

TEST_F(JsonLan, DaemonWritesWhatOtherNodesSendAndNothingElse)
{
    const Host& node = lan_->add_host("node");
    const Host& peer = lan_->add_host("peer");
    // The node answers at port 3610 of the sender's host.
    Process& listener = lan_->spawn(peer, {TAVRISK_RESPONDER});
    // The listener has to be ready before the daemon starts, because the daemon's announcement is
    // the first of the three frames it is expected to log below.
    ASSERT_TRUE(listener.wait_for_output("READY\n", 2000ms)) << listener.errors();
    Process& daemon = lan_->spawn(node, {TAVRISK_BINARY, "-D", "--json", "--time=100"});
    // Waiting for the announcement on the wire makes sure that the daemon is up before the frames
    // are sent to it; its standard output cannot tell, as it stays empty until another node sends
    // something.
    ASSERT_TRUE(watcher_->wait_for_output("RECV " + node.addr + " 10 81 00 00 0E F0 01 0E F0 01 73", 2000ms))
        << daemon.errors();

    // From the peer's port 4000: a notification, a response, a request the node
    // answers, a request for an object it lacks, and an INFC.
    Process& sender = lan_->spawn(peer, {TAVRISK_RESPONDER, "--port=4000", "--to=" + node.addr, "--to-port=3610",
                                         "--send=10 81 00 51 02 7D 01 0E F0 01 73 01 E2 04 00 00 03 E8",
                                         "--send=10 81 00 52 02 88 01 0E F0 01 72 01 E7 04 FF FF FF F6",
                                         "--send=10 81 00 53 05 FF 01 0E F0 01 62 01 80 00",
                                         "--send=10 81 00 54 05 FF 01 02 7D 01 62 01 80 00",
                                         "--send=10 81 00 55 02 7D 01 0E F0 01 74 01 E4 01 32"});
    ASSERT_TRUE(sender.wait_for_output("READY\n", 2000ms));
    // Its announcement, then the answers to the Get and the INFC: every frame has been handled.
    ASSERT_TRUE(listener.wait_for_lines("RECV " + node.addr + " ", 3, 2000ms)) << listener.output();
    // This waits for three lines only; that there are no more is checked after stop(), when the
    // output can no longer grow.
    ASSERT_TRUE(daemon.wait_for_lines("{", 3, 2000ms)) << daemon.output() << daemon.errors();
    daemon.stop();

    std::vector<json> lines = json_lines(daemon.output());
    ASSERT_EQ(lines.size(), 3u) << daemon.output();
    // TIDs 0x0053 and 0x0054 are absent on purpose. Both are requests to the daemon: the first is
    // answered on the network, the second fails with a message on standard error, and neither
    // belongs in the JSON output.
    const char* expected[][3] = {{"0x0051", "INF", "0xE2"},
                                 {"0x0052", "Get_Res", "0xE7"},
                                 {"0x0055", "INFC", "0xE4"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i][1]);
        EXPECT_EQ(lines[i].at("source"), json({{"address", peer.addr}, {"port", 4000}}));
        EXPECT_EQ(lines[i].at("esv").at("name"), expected[i][1]);
        // The JSON has the TID as a number, so the hex text is converted first: 0x0051 is 81.
        EXPECT_EQ(lines[i].at("tid"), std::stoi(expected[i][0], nullptr, 16));
        EXPECT_NE(property(lines[i], expected[i][2]), nullptr);
    }
    EXPECT_EQ(property(lines[0], "0xE2")->at("value"), 1000);
    // The four bytes FF FF FF F6 are read as a signed number, -10; read as unsigned they would
    // give 4294967286.
    EXPECT_EQ(property(lines[1], "0xE7")->at("value"), -10);
    EXPECT_EQ(property(lines[2], "0xE4")->at("unit"), "%");
    // The banner and the failed request's message went to standard error.
    EXPECT_NE(daemon.errors().find("tavrisk Start."), std::string::npos) << daemon.errors();
    EXPECT_NE(daemon.errors().find("MidRecvProcess call Error -2[ret=51]"), std::string::npos) << daemon.errors();
}

TEST_F(JsonLan, SearchListsEveryObjectOfANodeWhoseListSpansPages)
{
    // 100 objects: the self-node list holds 84, the instance list pages all of them.
    std::vector<std::string> objects;
    std::vector<std::string> expected;
    // A property's length is one byte, so a list with a count byte and three bytes per object ends
    // at 84: 1 + 84 * 3 is 253, and one more would need 256. With 100 objects, 16 are found only
    // through the paged list. The codes run from 0x013101 to 0x013164.
    for (int i = 1; i <= 100; ++i) {
        char eoj[16];
        std::snprintf(eoj, sizeof eoj, "0x0131%02X", i);
        objects.push_back(std::string("--object=") + eoj);
        expected.push_back(eoj);
    }
    const Host& node = simulated_node("many", objects);

    for (const char* format : {"--json", "--brief"}) {
        SCOPED_TRACE(format);
        RunResult run = run_tavrisk({format}, {"--search", "--time=300"});
        EXPECT_EQ(run.status, 0) << run.err;
        if (std::string(format) == "--brief") {
            EXPECT_EQ(tavrisk_test::lines_with(run.out, "").size(), 101u) << run.out; // the list, then each object
            // The last object, number 100 or 0x64, lies beyond the first 84, so it shows that the
            // later pages were read.
            EXPECT_NE(run.out.find(node.addr + " 0x0EF001 node profile has 0x013164"), std::string::npos) << run.out;
            continue;
        }
        std::vector<json> lines = json_lines(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out;
        EXPECT_EQ(lines[0].at("source").at("address"), node.addr);
        // Compares order as well as content, so pages joined in the wrong order or overlapping
        // ones fail here.
        EXPECT_EQ(eojs_of(lines[0].at("instances")), expected);
        EXPECT_EQ(lines[0].at("instance_count"), 100);
        EXPECT_EQ(lines[0].at("instances_complete"), true);
    }
}

TEST_F(JsonLan, JsonAloneIsTheAllDeviceSearch)
{
    const Host& node = simulated_node("bat", {"--object=0x027D01", "--set=0x027D01:0xE2=1234"});

    // No mode is given, so the all-device search has to come from --json itself.
    RunResult run = run_tavrisk({"--json"}, {});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<json> lines = json_lines(run.out);
    // With a single node the order is fixed: its instance list has to be known before its battery
    // can be read, so the node line comes first and the object's line second.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(eojs_of(lines[0].at("instances")), std::vector<std::string>{"0x027D01"});
    EXPECT_EQ(lines[1].at("source").at("address"), node.addr);
    EXPECT_EQ(lines[1].at("seoj").at("eoj"), "0x027D01");
    // Typed by what they mean: a date, a maker's code, an amount in its unit.
    EXPECT_EQ(property(lines[1], "0x98")->at("value"), "2000-01-01");
    // A maker's code is an identifier and not an amount, so it is a hex string that keeps its
    // leading zeros, while 0xE2 below is a plain number.
    EXPECT_EQ(property(lines[1], "0x8A")->at("value"), "0x000000");
    EXPECT_EQ(property(lines[1], "0xE2")->at("value"), 1234);
    EXPECT_EQ(property(lines[1], "0xE2")->at("unit"), "Wh");
}
