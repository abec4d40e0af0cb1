// The all-device search's walk over several nodes, played by scripted responders
// (and a tavrisk node), including nodes that answer badly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

const std::string& banner = tavrisk_test::start_banner;

std::string byte_hex(unsigned value)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

std::string eoj_hex(uint32_t eoj) { return byte_hex(eoj >> 16) + " " + byte_hex(eoj >> 8) + " " + byte_hex(eoj); }

// One property block: EPC, PDC, data.
std::string block(uint8_t epc, const std::string& data)
{
    const size_t pdc = tavrisk_test::frame(data).size();
    return byte_hex(epc) + " " + byte_hex(static_cast<unsigned>(pdc)) + (data.empty() ? "" : " " + data);
}

// An answer from the object that was asked (the responder fills in SEOJ and TID).
std::string answer(uint8_t esv, const std::vector<std::string>& blocks)
{
    std::string text =
        "10 81 00 00 00 00 00 0E F0 01 " + byte_hex(esv) + " " + byte_hex(static_cast<unsigned>(blocks.size()));
    for (const std::string& b : blocks) {
        text += " " + b;
    }
    return text;
}

// An instance list value: the count, then at most limit EOJs from first on.
std::string instance_list(size_t count, const std::vector<uint32_t>& eojs, size_t first, size_t limit)
{
    std::string text = byte_hex(static_cast<unsigned>(count));
    for (size_t i = first; i < eojs.size() && i < first + limit; ++i) {
        text += " " + eoj_hex(eojs[i]);
    }
    return text;
}

constexpr size_t LIST_S_MAX = 84; // EOJs that fit in one instance list value

const std::string SEARCH_GET = "0E F0 01 0E F0 01 62 01 D6";
const std::string LIST_REQUEST = "0E F0 01 0E F0 01 63 01 D5";
const std::string VERSION_GET = "0E F0 01 XX XX XX 62 02 82 00 9F 00";
const std::string ANY_GET = "0E F0 01 XX XX XX 62";

// A node played by the responder. Its node profile lists eojs: the count (at most
// 255) and the first 84 in the answer to the search, all of them in pages of 84,
// each with its own count, in the INF that answers INF_REQ 0xD5. Every object
// answers the version request with version 'J' and get_map, and every other Get
// with operation status 0x30.
struct ScriptedNode {
    std::vector<uint32_t> eojs;
    std::string get_map = "01 80";
    std::vector<std::string> extra = {}; // options placed first, so their --on rules win

    std::vector<std::string> options() const
    {
        std::vector<std::string> argv = extra;
        std::vector<std::string> pages;
        for (size_t first = 0; first < eojs.size(); first += LIST_S_MAX) {
            const size_t left = eojs.size() - first;
            pages.push_back(block(0xD5, instance_list(std::min(left, LIST_S_MAX), eojs, first, LIST_S_MAX)));
        }
        const std::string list_s = instance_list(std::min(eojs.size(), size_t{255}), eojs, 0, LIST_S_MAX);
        argv.insert(argv.end(),
                    {"--seoj-from-request", "--on=" + SEARCH_GET, "--reply=" + answer(0x72, {block(0xD6, list_s)}),
                     "--on=" + LIST_REQUEST, "--reply=" + answer(0x73, pages), "--on=" + VERSION_GET,
                     "--reply=" + answer(0x72, {block(0x82, "00 00 4A 00"), block(0x9F, get_map)}), "--on=" + ANY_GET,
                     "--reply=" + answer(0x72, {block(0x80, "30")})});
        return argv;
    }
};

// What the search prints for one object's answer of operation status 0x30.
std::string object_result(const Host& host, uint32_t eoj, uint16_t tid)
{
    char header[128];
    std::snprintf(header, sizeof header,
                  "EHD1=0x10 EHD2=0x81 TID=0x%04X SEOJ=0x%06X DEOJ=0x0EF001 ESV=0x72 OPC=0x01\n", tid, eoj);
    return "\n**** from device addr[" + host.addr +
           "] port[3610] ****\n"
           "--------------------------------\n"
           "RESULT  [rcv_size=15]\n"
           "--------------------------------\n" +
           std::string(header) +
           " EPC=0x80 (1) <operating_status>\n"
           "        0x30\n";
}

std::string source_line(const Host& host) { return "\n**** from device addr[" + host.addr + "] port[3610] ****\n"; }

// The requests a responder received, as "ESV OPC blocks..." from the DEOJ on.
std::vector<std::string> requests(const Process& responder)
{
    std::vector<std::string> found;
    const std::string out = responder.output();
    size_t start = 0;
    while ((start = out.find("RECV ", start)) != std::string::npos) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // "RECV addr 10 81 TT TT S S S D D D ..." : keep from the DEOJ on.
        const size_t bytes = line.find(' ', 5) + 1;
        found.push_back(line.substr(bytes + 7 * 3));
        start = end;
    }
    return found;
}

std::string version_request(uint32_t eoj) { return eoj_hex(eoj) + " 62 02 82 00 9F 00"; }

class SearchWalk : public testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        lan_ = std::make_unique<VirtualLan>();
        controller_ = &lan_->add_host("ctl");
    }

    Process& node(const Host& host, const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{TAVRISK_RESPONDER};
        argv.insert(argv.end(), options.begin(), options.end());
        Process& process = lan_->spawn(host, argv);
        EXPECT_TRUE(process.wait_for_output("READY\n", 2000ms)) << process.errors();
        return process;
    }

    RunResult tavrisk(std::vector<std::string> options)
    {
        options.insert(options.begin(), TAVRISK_BINARY);
        return lan_->run(*controller_, options, 20000ms);
    }

    std::unique_ptr<VirtualLan> lan_;
    const Host* controller_ = nullptr;
};

} // namespace

TEST_F(SearchWalk, RunWithoutArgumentsWalksEveryNodeInAnswerOrder)
{
    const Host& daemon_host = lan_->add_host("node");
    const Host& device_host = lan_->add_host("dev");
    auto& daemon = lan_->spawn(daemon_host, {TAVRISK_BINARY, "-D"});
    ASSERT_TRUE(daemon.wait_for_output("tavrisk Start.", 2000ms));
    // Its announcement is out once it serves, so the scripted node does not see it.
    ASSERT_TRUE(tavrisk_test::wait_until_serving(*lan_, *controller_, daemon_host)) << daemon.output();
    // The scripted node answers each request 100 ms late, so the tavrisk node is registered first.
    ScriptedNode device{{0x027D01, 0x026B01}};
    device.extra = {"--delay-ms=100"};
    auto& responder = node(device_host, device.options());

    RunResult run = tavrisk({});
    EXPECT_EQ(run.status, 0) << run.err;
    // Registration: one source line per node profile answer, none printed.
    const std::string start = banner + source_line(daemon_host) + source_line(device_host) + source_line(daemon_host);
    EXPECT_EQ(run.out.substr(0, start.size()), start) << run.out;
    // The tavrisk node's controller object (TID 2), then the scripted node's objects in list order.
    const std::string tail = object_result(device_host, 0x027D01, 4) + object_result(device_host, 0x026B01, 6);
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
    EXPECT_NE(run.out.find("TID=0x0002 SEOJ=0x05FF01 DEOJ=0x0EF001 ESV=0x52 OPC=0x29\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("<hostApp"), std::string::npos) << run.out;

    EXPECT_EQ(requests(responder),
              (std::vector<std::string>{"0E F0 01 62 01 D6 00", version_request(0x027D01), "02 7D 01 62 01 80 00",
                                        version_request(0x026B01), "02 6B 01 62 01 80 00"}));
}

TEST_F(SearchWalk, NodesThatAnswerBadlyCostOnlyThemselves)
{
    const std::string one_object = answer(0x72, {block(0xD6, "01 02 7D 01")});
    struct Case {
        const char* name;
        ScriptedNode odd;
        int registrations;             // records the odd node's answers to the search make
        std::string messages;          // printed while walking the odd node
        std::vector<uint16_t> results; // TIDs of the odd node's printed answers (object 0x027D01)
        uint16_t witness_tid;
        std::vector<std::string> odd_requests;
    };
    const Case cases[] = {
        {"no answer to the version request",
         {{0x027D01, 0x027D02}, "01 80", {"--on=" + VERSION_GET}},
         1,
         "<hostApp_allsearch_run>:get_version error!\n"
         "<hostApp_allsearch_run>:get_version error!\n"
         "<hostApp_allsearch>hostApp_allsearch() error.\n",
         {},
         4,
         {"0E F0 01 62 01 D6 00", version_request(0x027D01), version_request(0x027D02)}},
        {"an empty instance list: no request at all",
         {{}},
         1,
         "<hostApp_allsearch>hostApp_allsearch() error.\n",
         {},
         2,
         {"0E F0 01 62 01 D6 00"}},
        {"two answers to the search: two records, walked twice",
         {{0x027D01}, "01 80", {"--on=" + SEARCH_GET, "--reply=" + one_object, "--reply=" + one_object}},
         2,
         "",
         {2, 4},
         6,
         {"0E F0 01 62 01 D6 00", version_request(0x027D01), "02 7D 01 62 01 80 00", version_request(0x027D01),
          "02 7D 01 62 01 80 00"}},
        {"an answer after the interval: not registered",
         {{0x027D01}, "01 80", {"--delay-ms=800"}},
         0,
         "",
         {},
         2,
         {"0E F0 01 62 01 D6 00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lan_ = std::make_unique<VirtualLan>();
        controller_ = &lan_->add_host("ctl");
        const Host& odd_host = lan_->add_host("odd");
        const Host& witness_host = lan_->add_host("witness");
        Process& odd = node(odd_host, c.odd.options());
        // The witness answers 100 ms late, so it is registered after the odd node.
        node(witness_host, ScriptedNode{{0x027D01}, "01 80", {"--delay-ms=100"}}.options());

        RunResult run = tavrisk({"--allsearch", "--time=300"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::string expected = banner;
        for (int i = 0; i < c.registrations; ++i) {
            expected += source_line(odd_host);
        }
        expected += source_line(witness_host) + c.messages;
        for (uint16_t tid : c.results) {
            expected += object_result(odd_host, 0x027D01, tid);
        }
        expected += object_result(witness_host, 0x027D01, c.witness_tid);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(requests(odd), c.odd_requests);
    }
}

TEST_F(SearchWalk, GetIsBuiltFromEachFormOfPropertyMap)
{
    struct Case {
        uint32_t eoj;
        std::string map;
        std::string get; // the Get of all properties that follows, from the DEOJ on
    };
    // clang-format off
    const Case cases[] = {
        // The count byte claims five EPCs, three are present: those three are read.
        {0x027D01, "05 80 81 88", "02 7D 01 62 03 80 00 81 00 88 00"},
        // A list keeps its order.
        {0x027D02, "03 E2 80 A6", "02 7D 02 62 03 E2 00 80 00 A6 00"},
        // A bitmap (16 bytes after the count) gives increasing EPCs.
        {0x027D03, "10 A5 01 41 00 40 00 04 10 01 00 21 00 00 02 02 02",
         "02 7D 03 62 10 80 00 81 00 82 00 88 00 8A 00 9D 00 9E 00 9F 00 A0 00 A6 00 C7 00 D0 00 DA 00 E2 00 E4 00 "
         "F0 00"},
    };
    // clang-format on
    ScriptedNode device{{}};
    std::vector<std::string> expected{"0E F0 01 62 01 D6 00"};
    for (const Case& c : cases) {
        device.eojs.push_back(c.eoj);
        device.extra.insert(device.extra.end(),
                            {"--on=0E F0 01 " + eoj_hex(c.eoj) + " 62 02 82 00 9F 00",
                             "--reply=" + answer(0x72, {block(0x82, "00 00 4A 00"), block(0x9F, c.map)})});
        expected.insert(expected.end(), {version_request(c.eoj), c.get});
    }
    auto& responder = node(lan_->add_host("dev"), device.options());

    RunResult run = tavrisk({"--allsearch", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("<hostApp"), std::string::npos) << run.out;
    EXPECT_EQ(requests(responder), expected);
}

TEST_F(SearchWalk, AnyClassWalksObjectsOutsideTheClassTable)
{
    // A home air conditioner (class 0x0130, not in the class table) beside a battery.
    const std::string aircon_map = "03 80 9F B0";
    ScriptedNode device{{0x013001, 0x027D01}};
    device.extra = {"--on=0E F0 01 01 30 01 62 02 82 00 9F 00",
                    "--reply=" + answer(0x72, {block(0x82, "00 00 4A 00"), block(0x9F, aircon_map)}),
                    "--on=0E F0 01 01 30 01 62",
                    "--reply=" + answer(0x72, {block(0x80, "30"), block(0x9F, aircon_map), block(0xB0, "41")})};
    const Host& host = lan_->add_host("dev");
    auto& responder = node(host, device.options());

    RunResult run = tavrisk({"--allsearch", "--any-class", "--time=300"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Every EPC of its Get property map is read; 0xB0 by the class's description.
    EXPECT_EQ(run.out, banner + source_line(host) + source_line(host) +
                           "--------------------------------\n"
                           "RESULT  [rcv_size=24]\n"
                           "--------------------------------\n"
                           "EHD1=0x10 EHD2=0x81 TID=0x0002 SEOJ=0x013001 DEOJ=0x0EF001 ESV=0x72 OPC=0x03\n"
                           " EPC=0x80 (1) <operating_status>\n"
                           "        0x30\n"
                           " EPC=0x9F (4) <get_property_map>\n"
                           "         0x03809FB0\n"
                           " EPC=0xB0 (1) <operationMode>\n"
                           "        Automatic (0x41)\n" +
                           object_result(host, 0x027D01, 4));
    EXPECT_EQ(requests(responder), (std::vector<std::string>{"0E F0 01 62 01 D6 00", version_request(0x013001),
                                                             "01 30 01 62 03 80 00 9F 00 B0 00",
                                                             version_request(0x027D01), "02 7D 01 62 01 80 00"}));

    // Without the option the air conditioner cannot be asked; the battery still is.
    responder.stop();
    auto& again = node(host, device.options());
    RunResult plain = tavrisk({"--allsearch", "--time=300"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, banner + source_line(host) +
                             "<MidCreateRequest>:invalid EOJ code [0x013001]\n"
                             "<tavrisk_send>:MidCreateRequest Error. [ret=51]\n"
                             "<get_version>:send error!\n"
                             "<hostApp_allsearch_run>:get_version error!\n" +
                             object_result(host, 0x027D01, 2));
    EXPECT_EQ(requests(again),
              (std::vector<std::string>{"0E F0 01 62 01 D6 00", version_request(0x027D01), "02 7D 01 62 01 80 00"}));
}

TEST_F(SearchWalk, NodeWithMoreThan84ObjectsIsAskedForItsWholeInstanceList)
{
    struct Case {
        const char* name;
        size_t objects; // listed by the node
        size_t walked;
    };
    const Case cases[] = {
        {"90 objects in two pages", 90, 90},
        {"256 objects: the first 254 are walked", 256, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lan_ = std::make_unique<VirtualLan>();
        controller_ = &lan_->add_host("ctl");
        const Host& host = lan_->add_host("dev");
        ScriptedNode device{{}};
        for (uint32_t i = 0; i < c.objects; ++i) {
            // Instances 1 to 128 of two classes.
            device.eojs.push_back((i < 128 ? 0x027D00 : 0x026B00) + i % 128 + 1);
        }
        auto& responder = node(host, device.options());

        RunResult run = tavrisk({"--allsearch", "--time=300"});
        EXPECT_EQ(run.status, 0) << run.err;
        // Search (TID 0), instance list request (TID 1), then version and Get per object.
        std::vector<std::string> expected_requests{"0E F0 01 62 01 D6 00", "0E F0 01 63 01 D5 00"};
        std::string expected_out = banner + source_line(host);
        for (size_t i = 0; i < c.walked; ++i) {
            const uint32_t eoj = device.eojs[i];
            expected_requests.insert(expected_requests.end(), {version_request(eoj), eoj_hex(eoj) + " 62 01 80 00"});
            expected_out += object_result(host, eoj, static_cast<uint16_t>(3 + 2 * i));
        }
        EXPECT_EQ(requests(responder), expected_requests);
        EXPECT_EQ(run.out, expected_out);
    }
}
