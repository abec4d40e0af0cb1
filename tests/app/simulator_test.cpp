#include "app/simulator.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/daemon.hpp"
#include "app/request_exchange.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/receive_processing.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stderr;
using tavrisk_test::capture_stdout;
using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::host16;
using tavrisk_test::host32;

namespace {

// The simulator changes process-wide settings; each test gets them back.
class SimulatorTest : public testing::Test {
protected:
    ~SimulatorTest() override
    {
        echonet_local_object = saved_table_;
        echonet_local_object_num = saved_num_;
        hostApp_initial_values = nullptr;
        daemon_ready_hook = nullptr;
        echonet_debug = saved_debug_;
        debug_mode = false;
        update_interval = DEFAULT_UPDATE_INTERVAL;
    }

    // sim_prepare on "tavrisk-sim" and args; keeps what it printed.
    std::optional<int> prepare(std::vector<std::string> args)
    {
        args.insert(args.begin(), "tavrisk-sim");
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::optional<int> status;
        auto run = [&] { status = sim_prepare(static_cast<int>(args.size()), argv.data(), &settings_); };
        err_ = capture_stderr([&] { out_ = capture_stdout(run); });
        return status;
    }

    // A stored value in host form, or "status N".
    static std::string read(uint32_t eoj, uint8_t epc)
    {
        uint8_t value[PROPERTY_VALUE_MAX] = {};
        uint8_t size = 0;
        int32_t status = MidGetPropertyLocal(eoj, epc, &size, value, 1);
        return status == MID_OK ? hex(value, size) : "status " + std::to_string(status);
    }

    static std::string usage_error(const std::string& arg, const std::string& why)
    {
        return "tavrisk-sim: " + arg + ": " + why + "\nTry 'tavrisk-sim --help'.\n";
    }

    sim_settings settings_;
    std::string out_;
    std::string err_;

private:
    local_object_t* saved_table_ = echonet_local_object;
    int32_t saved_num_ = echonet_local_object_num;
    uint16_t saved_debug_ = echonet_debug;
};

} // namespace

TEST_F(SimulatorTest, ParsesEveryOption)
{
    ASSERT_EQ(prepare({"--object=0x013101", "--object=0x05FF02", "--set=0x013101:0x80=0x31", "--port=3611",
                       "--remote_port=3612", "--mp_addr=224.0.23.5", "--mp_if_addr=10.0.0.7", "--tcp", "--time=0x64",
                       "-d=0"}),
              std::nullopt)
        << err_;
    EXPECT_EQ(settings_.objects, (std::vector<uint32_t>{0x013101, 0x05FF02}));
    ASSERT_EQ(settings_.values.size(), 1u);
    EXPECT_EQ(settings_.values[0].eoj, 0x013101u);
    EXPECT_EQ(settings_.values[0].epc, 0x80);
    EXPECT_EQ(settings_.values[0].text, "0x31");
    EXPECT_EQ(settings_.local_port, 3611);
    EXPECT_EQ(settings_.remote_port, 3612);
    EXPECT_EQ(settings_.mp_addr, "224.0.23.5");
    EXPECT_EQ(settings_.mp_if_addr, inet_addr("10.0.0.7"));
    EXPECT_TRUE(settings_.tcp);
    // The run's settings follow the options.
    EXPECT_EQ(update_interval, 100);
    EXPECT_TRUE(debug_mode);
    EXPECT_EQ(echonet_debug, 0);
    EXPECT_EQ(err_, "");
}

TEST_F(SimulatorTest, BadOptionsStopWithTheUsageStatusAndSayWhy)
{
    const struct {
        std::vector<std::string> args;
        std::string why; // about the last argument
    } cases[] = {
        {{"--bogus"}, "unknown option"},
        {{"0x013101"}, "unknown option"},
        {{"--tcpx"}, "unknown option"},
        {{"--object=0x05FF01x"}, "an object is a number 0xGGCCII"},
        {{"--object=0x105FF01"}, "an object is a number 0xGGCCII"},
        {{"--object="}, "an object is a number 0xGGCCII"},
        {{"--object=0x013001"}, "no such class in the class table"},
        {{"--object=0x0EF001"}, "the node profile 0x0EF001 is always there"},
        {{"--object=0x05FF00"}, "the instance code must be 0x01 to 0x7F"},
        {{"--object=0x05FF80"}, "the instance code must be 0x01 to 0x7F"},
        {{"--object=0x05FF01", "--object=0x05FF01"}, "the object is already there"},
        {{"--set=0x05FF01:0x80"}, "a value is EOJ:EPC=TEXT"},
        {{"--set=0x05FF01=0x80"}, "a value is EOJ:EPC=TEXT"},
        {{"--set=0x05FF01:0x80="}, "a value is EOJ:EPC=TEXT"},
        {{"--set=0x05FF01:0x180=1"}, "a value is EOJ:EPC=TEXT, EOJ and EPC numbers"},
        {{"--set=node:0x80=1"}, "a value is EOJ:EPC=TEXT, EOJ and EPC numbers"},
        {{"--port=70000"}, "a port is a decimal number from 1 to 65535"},
        {{"--remote_port=-1"}, "a port is a decimal number from 1 to 65535"},
        {{"--local_port=0x10"}, "a port is a decimal number from 1 to 65535"},
        {{"--time=65536"}, "the interval is a number of milliseconds from 1 to 65535"},
        {{"-d=0x10000"}, "the debug mask is a number up to 0xFFFF"},
        {{"--mp_addr=group"}, "not an IPv4 address"},
        {{"--mp_if_addr=host"}, "not an IPv4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        local_object_t* before = echonet_local_object;
        EXPECT_EQ(prepare(c.args), SIM_EXIT_USAGE);
        EXPECT_EQ(err_, usage_error(c.args.back(), c.why));
        EXPECT_EQ(out_, "");
        EXPECT_EQ(echonet_local_object, before); // nothing was built
    }
}

TEST_F(SimulatorTest, HelpPrintsTheUsageAndStopsWithZero)
{
    local_object_t* before = echonet_local_object;
    EXPECT_EQ(prepare({"--object=0x05FF01", "-h"}), 0);
    EXPECT_EQ(out_.rfind("Usage: tavrisk-sim [options]\n", 0), 0u) << out_;
    EXPECT_NE(out_.find("\n--object=[EOJ]               Add a device object 0xGGCCII"), std::string::npos);
    EXPECT_NE(out_.find("\n--tcp                        Support TCP/IP.\n"), std::string::npos);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(echonet_local_object, before);
}

TEST_F(SimulatorTest, VersionPrintsTheProjectVersionAndStopsWithZero)
{
    local_object_t* before = echonet_local_object;
    EXPECT_EQ(prepare({"--object=0x05FF01", "--version"}), 0);
    EXPECT_EQ(out_, std::string("tavrisk-sim ") + TAVRISK_PROJECT_VERSION + "\n");
    EXPECT_EQ(err_, "");
    EXPECT_EQ(echonet_local_object, before);
}

TEST_F(SimulatorTest, EveryInstanceOfAClassHasARecordOfItsOwn)
{
    ASSERT_EQ(prepare({"--object=0x013101", "--object=0x013102", "--object=0x05FF01", "--object=0x05FF02",
                       "--set=0x013102:0x80=0x31", "--set=0x05FF02:0xC2=7"}),
              std::nullopt)
        << err_;
    // The ready line waits for the daemon's open sockets.
    EXPECT_EQ(out_, "");
    ASSERT_NE(daemon_ready_hook, nullptr);
    EXPECT_EQ(capture_stdout(daemon_ready_hook),
              "tavrisk-sim: objects 0x0EF001 0x013101 0x013102 0x05FF01 0x05FF02\n");
    ASSERT_EQ(echonet_local_object_num, 5);
    const uint32_t eojs[] = {0x0EF001, 0x013101, 0x013102, 0x05FF01, 0x05FF02};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(echonet_local_object[i].eoj, eojs[i]);
        EXPECT_NE(echonet_local_object[i].storage, nullptr);
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(echonet_local_object[i].storage, echonet_local_object[j].storage);
        }
    }
    // A value given to one instance leaves its sibling at the default.
    EXPECT_EQ(read(0x013101, 0x80), "30");
    EXPECT_EQ(read(0x013102, 0x80), "31");
    EXPECT_EQ(read(0x05FF01, 0xC2), hex(host16(0)));
    EXPECT_EQ(read(0x05FF02, 0xC2), hex(host16(7)));
    // Lists and maps come from the table and the class definitions.
    EXPECT_EQ(read(0x0EF001, 0xD3), "00 00 04");
    EXPECT_EQ(read(0x0EF001, 0xD4), "00 03");
    EXPECT_EQ(read(0x0EF001, 0xD6), "04 01 31 01 01 31 02 05 FF 01 05 FF 02");
    EXPECT_EQ(read(0x0EF001, 0xD7), "02 01 31 05 FF");
    EXPECT_EQ(read(0x05FF02, 0x9E), "09 80 81 87 8F 93 97 98 99 C2");
    for (uint32_t eoj : {0x013101u, 0x013102u}) {
        uint8_t map[PROPERTY_MAP_SIZE] = {};
        uint8_t size = 0;
        ASSERT_EQ(MidGetPropertyMap(eoj, map, &size, ACCESS_GET), MID_OK);
        EXPECT_EQ(read(eoj, 0x9F), hex(map, size));
    }
}

TEST_F(SimulatorTest, ValuesGoThroughTheClassCheck)
{
    const struct {
        const char* value;
        uint32_t eoj;
        uint8_t epc;
        std::string stored; // host form; empty when the value is refused
        const char* why;
    } cases[] = {
        {"0x013101:0x80=0x31", 0x013101, 0x80, "31", nullptr},
        {"0x013101:0x84=300", 0x013101, 0x84, hex(host16(300)), nullptr},
        {"0x013101:0x84=65535", 0x013101, 0x84, "FF FF", nullptr}, // the overflow code, asked for
        {"0x013101:0x9A=0x42,1000", 0x013101, 0x9A, "42 " + hex(host32(1000)), nullptr},
        {"0x013101:0x81=0x01,2,3", 0x013101, 0x81, "", "value refused by the class check (status 4)"},
        {"0x05FF01:0xC5=0x414243", 0x05FF01, 0xC5, "41 42 43", nullptr},
        {"0x0EF001:0x8A=0x000077", 0x0EF001, 0x8A, "00 00 77", nullptr},
        {"0x013101:0x80=0x35", 0x013101, 0x80, "", "value refused by the class check (status 4)"},
        {"0x05FF01:0xC1=65534", 0x05FF01, 0xC1, "", "value refused by the class check (status 4)"},
        {"0x013101:0xE0=1", 0x013101, 0xE0, "", "the object's class has no such property"},
        {"0x0EF001:0x81=0", 0x0EF001, 0x81, "", "the object's class has no such property"},
        {"0x013109:0x80=0x31", 0x013109, 0x80, "", "this node has no such object"},
        // Classes with records of their own.
        {"0x026B01:0xB3=60", 0x026B01, 0xB3, "3C", nullptr},
        {"0x026B01:0xB3=101", 0x026B01, 0xB3, "", "value refused by the class check (status 4)"},
        {"0x028801:0xE7=-500", 0x028801, 0xE7, hex(host32(static_cast<uint32_t>(-500))), nullptr},
        // The date stays as written (big-endian year); the reading is a host-order number.
        {"0x028801:0xEA=2024,1,15,10,30,0,500", 0x028801, 0xEA, "07 E8 01 0F 0A 1E 00 " + hex(host32(500)), nullptr},
        {"0x028801:0xEA=2024,1,15,10,30,0,99999999999", 0x028801, 0xEA, "", "not a value of the property's type"},
        {"0x027D01:0xA6=90", 0x027D01, 0xA6, "5A", nullptr},
        {"0x027D01:0xA6=full", 0x027D01, 0xA6, "", "not a value of the property's type"},
        {"0x027D01:0xD3=-2000", 0x027D01, 0xD3, hex(host32(static_cast<uint32_t>(-2000))), nullptr},
        {"0x027D01:0xD3=0x7FFFFFFF", 0x027D01, 0xD3, hex(host32(0x7FFFFFFF)),
         nullptr}, // the overflow code, asked for
        // Out of range: the check would store the overflow code in place of the value given.
        {"0x027D01:0xD3=1000000000", 0x027D01, 0xD3, "", "value refused by the class check (status 30)"},
        {"0x027901:0xE0=1500", 0x027901, 0xE0, hex(host16(1500)), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string option = std::string("--set=") + c.value;
        std::optional<int> status = prepare({"--object=0x013101", "--object=0x05FF01", "--object=0x026B01",
                                             "--object=0x028801", "--object=0x027D01", "--object=0x027901", option});
        if (c.why == nullptr) {
            EXPECT_EQ(status, std::nullopt);
            EXPECT_EQ(err_, "");
            EXPECT_EQ(read(c.eoj, c.epc), c.stored);
        } else {
            EXPECT_EQ(status, SIM_EXIT_FAILURE);
            EXPECT_EQ(err_, "tavrisk-sim: " + option + ": " + c.why + "\n");
        }
    }
}

TEST_F(SimulatorTest, ARefusedValueStopsStartUpAtThatValue)
{
    EXPECT_EQ(prepare({"--object=0x05FF01", "--set=0x05FF01:0x80=0x31", "--set=0x05FF01:0x80=0x99",
                       "--set=0x05FF01:0xC2=9"}),
              SIM_EXIT_FAILURE);
    EXPECT_EQ(err_, "tavrisk-sim: --set=0x05FF01:0x80=0x99: value refused by the class check (status 4)\n");
    EXPECT_EQ(read(0x05FF01, 0x80), "31");
    EXPECT_EQ(read(0x05FF01, 0xC2), hex(host16(0))); // never reached
}

TEST_F(SimulatorTest, TheDaemonsDefaultsStepKeepsTheValues)
{
    ASSERT_EQ(prepare({"--object=0x05FF01", "--set=0x05FF01:0x80=0x31", "--set=0x05FF01:0x88=0x41"}), std::nullopt)
        << err_;
    // The daemon fills the defaults again when it starts; the values are stored over them.
    ASSERT_EQ(hostApp_fill_defaults(), 0);
    EXPECT_EQ(read(0x05FF01, 0x80), "31");
    EXPECT_EQ(read(0x05FF01, 0x88), "41");
}

TEST_F(SimulatorTest, MoreThan84ObjectsSpanTheInstanceListPages)
{
    std::vector<std::string> args;
    for (int instance = 1; instance <= 100; ++instance) {
        char arg[32];
        std::snprintf(arg, sizeof arg, "--object=0x0131%02X", instance);
        args.push_back(arg);
    }
    ASSERT_EQ(prepare(args), std::nullopt) << err_;
    ASSERT_EQ(echonet_local_object_num, 101);
    EXPECT_EQ(read(0x0EF001, 0xD3), "00 00 64");
    std::string list_s = read(0x0EF001, 0xD6);
    EXPECT_EQ(list_s.size(), 253u * 3 - 1); // the whole 253 bytes: the total, then 84 objects
    EXPECT_EQ(list_s.substr(0, 11), "64 01 31 01");

    // An INF_REQ of the instance list is answered with one 0xD5 block per page.
    std::vector<uint8_t> request = frame("10 81 00 01 05 FF 01 0E F0 01 63 01 D5 00");
    uint8_t answer[FRAME_BUF_SIZE] = {};
    int16_t length = sizeof answer;
    {
        tavrisk_test::DebugMask quiet(0);
        ASSERT_EQ(MidRecvProcess(request.data(), static_cast<int32_t>(request.size()), answer, &length, 0x07), 0);
    }
    ASSERT_EQ(length, 12 + 2 + 253 + 2 + 49);
    EXPECT_EQ(hex(answer, 16), "10 81 00 01 0E F0 01 05 FF 01 73 02 D5 FD 54 01");
    EXPECT_EQ(hex(answer + 12 + 2 + 253, 6), "D5 31 10 01 31 55");
    EXPECT_EQ(hex(answer + length - 3, 3), "01 31 64");
}
