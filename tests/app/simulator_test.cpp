/*
 * Checks how tavrisk-sim turns its options into a running node, and how that node then answers.
 * The fixture's prepare runs sim_prepare on an argument list and keeps its output; after a
 * successful run the tests look at the parsed settings, the global object table and the values in
 * it. They reach a value either straight from the store with read, or with ask, which passes a
 * whole request frame through MidRecvProcess as the network would. sim_prepare writes process-wide
 * variables, so the fixture saves or resets them around each test. For described classes the
 * expected maps and limits are computed from the descriptions themselves, not written out.
 */
#include "app/simulator.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/daemon.hpp"
#include "app/request_exchange.hpp"
#include "classes/class_table.hpp"
#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/property_map.hpp"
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
    // Only the object table, its count and the debug mask return to the values found at
    // construction; the rest goes to fixed start values. A new process-wide setting changed by
    // sim_prepare needs a line here, or it leaks into the next test. The body runs before
    // settings_ is destroyed, so the globals are restored while the settings still exist.
    ~SimulatorTest() override
    {
        echonet_local_object = saved_table_;
        echonet_local_object_num = saved_num_;
        set_extra_classes({});
        hostApp_initial_values = nullptr;
        daemon_ready_hook = nullptr;
        echonet_debug = saved_debug_;
        debug_mode = false;
        update_interval = DEFAULT_UPDATE_INTERVAL;
    }

    // sim_prepare on "tavrisk-sim" and args; keeps what it printed.
    std::optional<int> prepare(std::vector<std::string> args)
    {
        // args is taken by value because the program name is put in front and argv points into
        // these very strings. The insertion must come before the pointers are collected, since it
        // moves the strings.
        args.insert(args.begin(), "tavrisk-sim");
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        // The terminating null of a normal argv; the count passed on is args.size(), which leaves
        // it out.
        argv.push_back(nullptr);
        std::optional<int> status;
        // The capture helpers return the printed text, so the lambda carries the status out
        // through a captured variable. An empty status means start-up may go on; a number is the
        // exit status to stop with. Tests call prepare several times on the same settings_ and
        // expect each run to start afresh: the same --object= in the next call is no duplicate.
        auto run = [&] { status = sim_prepare(static_cast<int>(args.size()), argv.data(), &settings_); };
        err_ = capture_stderr([&] { out_ = capture_stdout(run); });
        return status;
    }

    // A stored value in host form, or "status N".
    static std::string read(uint32_t eoj, uint8_t epc)
    {
        uint8_t value[PROPERTY_VALUE_MAX] = {};
        uint8_t size = 0;
        // A failed read comes back as text too, so a comparison with the expected bytes fails and
        // shows the status in its message.
        int32_t status = MidGetPropertyLocal(eoj, epc, &size, value, 1);
        return status == MID_OK ? hex(value, size) : "status " + std::to_string(status);
    }

    // The complete stderr text for a bad option. Tests compare it whole, so a second complaint
    // after the first would fail them as well.
    static std::string usage_error(const std::string& arg, const std::string& why)
    {
        return "tavrisk-sim: " + arg + ": " + why + "\nTry 'tavrisk-sim --help'.\n";
    }

    sim_settings settings_;
    std::string out_;
    std::string err_;

private:
    // These initializers run when the fixture is constructed, before the test body can call
    // prepare, so they hold the state from before the simulator touched it.
    local_object_t* saved_table_ = echonet_local_object;
    int32_t saved_num_ = echonet_local_object_num;
    uint16_t saved_debug_ = echonet_debug;
};

} // namespace

TEST_F(SimulatorTest, ParsesEveryOption)
{
    // Numbers are given in both notations on purpose: --time=0x64 must arrive as 100 milliseconds,
    // while the ports are decimal.
    ASSERT_EQ(prepare({"--object=0x013101", "--object=0x05FF02", "--set=0x013101:0x80=0x31", "--port=3611",
                       "--remote_port=3612", "--mp_addr=224.0.23.5", "--mp_if_addr=10.0.0.7", "--tcp", "--time=0x64",
                       "-d=0"}),
              std::nullopt)
        << err_;
    EXPECT_EQ(settings_.objects, (std::vector<uint32_t>{0x013101, 0x05FF02}));
    ASSERT_EQ(settings_.values.size(), 1u);
    EXPECT_EQ(settings_.values[0].eoj, 0x013101u);
    EXPECT_EQ(settings_.values[0].epc, 0x80);
    // The value stays text at this stage; it is turned into bytes only once the object and its
    // class are known.
    EXPECT_EQ(settings_.values[0].text, "0x31");
    EXPECT_EQ(settings_.local_port, 3611);
    EXPECT_EQ(settings_.remote_port, 3612);
    EXPECT_EQ(settings_.mp_addr, "224.0.23.5");
    EXPECT_EQ(settings_.mp_if_addr, inet_addr("10.0.0.7"));
    EXPECT_TRUE(settings_.tcp);
    // The run's settings follow the options.
    EXPECT_EQ(update_interval, 100);
    // -d=0 still switches debug mode on; it is the mask that is zero.
    EXPECT_TRUE(debug_mode);
    EXPECT_EQ(echonet_debug, 0);
    EXPECT_EQ(err_, "");
}

TEST_F(SimulatorTest, BadOptionsStopWithTheUsageStatusAndSayWhy)
{
    const std::string EPCS_FORM = "properties are EOJ:EPC,EPC,... or EOJ:+EPC,-EPC,...";
    const std::string VARY_FORM = "a moving value is EOJ:EPC=FROM..TO/SECONDS";
    const std::string VARY_SECONDS = "the seconds are a decimal number from 1 to 86400";
    // The last argument of a row is the one at fault, and those before it only set the scene, such
    // as the first --object= of a duplicate. Limits are tested just beyond the edge: instance 0x80
    // after 0x7F, 65536 ms after 65535, 86401 seconds after 86400. Several --epcs= rows name no
    // object at all and still get a message about the property, so that check comes before the one
    // for a missing object.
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
        {{"--object=0x013901"}, "no such class in the class table or the descriptions"},
        {{"--object=0x000001"}, "no such class in the class table or the descriptions"},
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
        {{"--object=0x013001", "--epcs=0x013001"}, EPCS_FORM},
        {{"--object=0x013001", "--epcs=0x013001:"}, EPCS_FORM},
        {{"--object=0x013001", "--epcs=0x013001:0xB0,"}, EPCS_FORM},
        {{"--object=0x013001", "--epcs=0x013001:0xB0,+0xF0"}, EPCS_FORM},
        {{"--object=0x013001", "--epcs=0x013001:0x100"}, EPCS_FORM},
        {{"--object=0x05FF01", "--epcs=0x05FF01:0xC0"}, "only an object of a described class has properties to choose"},
        {{"--epcs=0x013001:-0x84"}, "the super class's properties stay"},
        {{"--epcs=0x013001:-0xB0"}, "a required property stays"},
        {{"--epcs=0x013001:+0xA2"}, "the class has no such property (maker codes are 0xF0 to 0xFF)"},
        {{"--epcs=0x013001:0x7F"}, "the class has no such property (maker codes are 0xF0 to 0xFF)"},
        {{"--epcs=0x013001:+0xF0,-0xF0"}, "an EPC is both added and dropped"},
        {{"--epcs=0x013001:0xB1", "--epcs=0x013002:0xB2"}, "the class's properties are already chosen"},
        {{"--object=0x013002", "--epcs=0x013001:0xB1"}, "this node has no such object"},
        {{"--vary=0x027D01:0xE2"}, VARY_FORM},
        {{"--vary=0x027D01:0xE2=1000/4"}, VARY_FORM},
        {{"--vary=0x027D01:0xE2=..2000/4"}, VARY_FORM},
        {{"--vary=0x027D01:0xE2=1000../4"}, VARY_FORM},
        {{"--vary=0x027D01:0xE2=1000..2000"}, VARY_FORM},
        {{"--vary=0x027D01/4:0xE2=1000..2000"}, VARY_FORM},
        {{"--vary=0x027D01:0x1E2=1000..2000/4"}, "a moving value is EOJ:EPC=FROM..TO/SECONDS, EOJ and EPC numbers"},
        {{"--vary=battery:0xE2=1000..2000/4"}, "a moving value is EOJ:EPC=FROM..TO/SECONDS, EOJ and EPC numbers"},
        {{"--vary=0x027D01:0xE2=1000..2000/0"}, VARY_SECONDS},
        {{"--vary=0x027D01:0xE2=1000..2000/86401"}, VARY_SECONDS},
        {{"--vary=0x027D01:0xE2=1000..2000/0x10"}, VARY_SECONDS},
        {{"--vary=0x027D01:0xE2=1000..2000/4s"}, VARY_SECONDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // The table pointer is compared afterwards to show that the options were refused before a
        // new table was put in place.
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
    // rfind with position 0 can match only at the start, so this says that the output begins with
    // the usage line.
    EXPECT_EQ(out_.rfind("Usage: tavrisk-sim [options]\n", 0), 0u) << out_;
    EXPECT_NE(out_.find("\n--object=[EOJ]               Add a device object 0xGGCCII"), std::string::npos);
    EXPECT_NE(out_.find("\n--tcp                        Support TCP/IP.\n"), std::string::npos);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(echonet_local_object, before);
}

TEST_F(SimulatorTest, VersionPrintsTheProjectVersionAndStopsWithZero)
{
    local_object_t* before = echonet_local_object;
    // The valid --object= in front must have no effect: the version stops the run before a table
    // is built.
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
    // Start-up leaves the line to a hook that the daemon calls later; the test calls it by hand to
    // see its text.
    ASSERT_NE(daemon_ready_hook, nullptr);
    EXPECT_EQ(capture_stdout(daemon_ready_hook),
              "tavrisk-sim: objects 0x0EF001 0x013101 0x013102 0x05FF01 0x05FF02\n");
    ASSERT_EQ(echonet_local_object_num, 5);
    const uint32_t eojs[] = {0x0EF001, 0x013101, 0x013102, 0x05FF01, 0x05FF02};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(echonet_local_object[i].eoj, eojs[i]);
        EXPECT_NE(echonet_local_object[i].storage, nullptr);
        // Each pair of objects is compared once. Two instances sharing storage would make a write
        // to one show up in the other.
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
    // The first byte is the count, 9, and the nine settable EPCs follow it.
    EXPECT_EQ(read(0x05FF02, 0x9E), "09 80 81 87 8F 93 97 98 99 C2");
    for (uint32_t eoj : {0x013101u, 0x013102u}) {
        uint8_t map[PROPERTY_MAP_SIZE] = {};
        uint8_t size = 0;
        // The map is computed anew from the class and compared with what the object gives as its
        // 0x9F, so the two ways to the same map cannot drift apart.
        ASSERT_EQ(MidGetPropertyMap(eoj, map, &size, ACCESS_GET), MID_OK);
        EXPECT_EQ(read(eoj, 0x9F), hex(map, size));
    }
}

TEST_F(SimulatorTest, ValuesGoThroughTheClassCheck)
{
    // Each row is a --set= text with the object and EPC to read back. A wrong type is told apart
    // from a value the class check refuses, by message and status. In the dated row the year 2024
    // is 0x07E8, hence 07 E8 first; in the row after it the reading 99999999999 does not fit 32
    // bits and is refused as text, before any class check.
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
        // All six objects are there on every run, so a row can fail only through its own --set=.
        // The row for 0x013109 relies on that instance not being among them.
        std::optional<int> status = prepare({"--object=0x013101", "--object=0x05FF01", "--object=0x026B01",
                                             "--object=0x028801", "--object=0x027D01", "--object=0x027901", option});
        if (c.why == nullptr) {
            EXPECT_EQ(status, std::nullopt);
            EXPECT_EQ(err_, "");
            EXPECT_EQ(read(c.eoj, c.epc), c.stored);
        } else {
            // A refused value is a failure of start-up, not of usage: the exit status differs from
            // that of a bad option, and the message has no hint to --help.
            EXPECT_EQ(status, SIM_EXIT_FAILURE);
            EXPECT_EQ(err_, "tavrisk-sim: " + option + ": " + c.why + "\n");
        }
    }
}

TEST_F(SimulatorTest, MovingValuesAreReadAsWrittenAndStartAtTheirFirstEnd)
{
    ASSERT_EQ(prepare({"--object=0x027D01", "--object=0x001101", "--object=0x028801",
                       "--vary=0x027D01:0xE2=1000..0x7D0/4", "--vary=0x001101:0xE0=-2.5..21.5/86400",
                       "--vary=0x028801:0xE7=-500..1500/60", "--set=0x027D01:0xE2=7"}),
              std::nullopt)
        << err_;
    ASSERT_EQ(settings_.variations.size(), 3u);
    // Both ends are kept as typed, 0x7D0 included, and the option text is kept whole so that a
    // later refusal can quote it.
    const sim_variation& battery = settings_.variations[0];
    EXPECT_EQ(battery.eoj, 0x027D01u);
    EXPECT_EQ(battery.epc, 0xE2);
    EXPECT_EQ(battery.from, "1000");
    EXPECT_EQ(battery.to, "0x7D0");
    EXPECT_EQ(battery.seconds, 4u);
    EXPECT_EQ(battery.option, "--vary=0x027D01:0xE2=1000..0x7D0/4");
    const sim_variation& sensor = settings_.variations[1];
    EXPECT_EQ(sensor.from, "-2.5");
    EXPECT_EQ(sensor.to, "21.5");
    EXPECT_EQ(sensor.seconds, 86400u);
    // The starting point wins over a --set= of the same property; a described
    // number keeps its wire form, in tenths of a degree.
    EXPECT_EQ(read(0x027D01, 0xE2), hex(host32(1000)));
    // -2.5 degrees is -25 tenths, which as a signed 16-bit number is 0xFFE7.
    EXPECT_EQ(read(0x001101, 0xE0), "FF E7");
    EXPECT_EQ(read(0x028801, 0xE7), hex(host32(static_cast<uint32_t>(-500))));
    // A motion exists because at least one --vary= was accepted; the tests with refused ones
    // expect null here.
    EXPECT_NE(sim_value_motion(), nullptr);
}

TEST_F(SimulatorTest, AMovingValueNeedsAPropertyOfOneNumberThatTakesBothEnds)
{
    // The last two rows put the value 101 at either end, so both ends must be checked at start-up
    // and not only the one the motion starts from. Of the refused kinds, a pair of numbers, raw
    // bytes and a state have no single number to move.
    const struct {
        const char* vary;
        const char* why;
    } cases[] = {
        {"0x027D09:0xE2=1..2/4", "this node has no such object"},
        {"0x027D01:0x9C=1..2/4", "the object's class has no such property"},
        {"0x027D01:0xC8=1..2/4", "the property does not hold one number"}, // two numbers
        {"0x05FF01:0xC5=1..2/4", "the property does not hold one number"}, // bytes
        {"0x013001:0xB0=1..2/4", "the property does not hold one number"}, // a state
        {"0x027D01:0xE2=full..2/4", "not a value of the property's type"},
        {"0x027D01:0xA6=10..101/4", "value refused by the class check (status 4)"},
        {"0x027D01:0xA6=101..10/4", "value refused by the class check (status 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vary);
        const std::string option = std::string("--vary=") + c.vary;
        EXPECT_EQ(prepare({"--object=0x027D01", "--object=0x05FF01", "--object=0x013001", option}), SIM_EXIT_FAILURE);
        EXPECT_EQ(err_, "tavrisk-sim: " + option + ": " + c.why + "\n");
        // No motion may be left from a refused run.
        EXPECT_EQ(sim_value_motion(), nullptr);
    }
}

TEST_F(SimulatorTest, ANumberWithCodesBesideItMovesWithinItsRangeAndNeverOntoACode)
{
    // 0xB3: 0..50 degrees beside 0xFD "undefined"; 0xBB: -127..125 beside 0x7E "unmeasurable".
    ASSERT_EQ(prepare({"--object=0x013001", "--vary=0x013001:0xB3=18..30/6", "--vary=0x013001:0xBB=-10..40/4"}),
              std::nullopt)
        << err_;
    // 18 is 0x12, and -10 in one signed byte is 0xF6.
    EXPECT_EQ(read(0x013001, 0xB3), "12");
    EXPECT_EQ(read(0x013001, 0xBB), "F6");
    value_motion* motion = sim_value_motion();
    ASSERT_NE(motion, nullptr);
    // Times are passed in as milliseconds, so the test drives the clock itself and waits for
    // nothing.
    motion->start_at(0);
    std::set<std::string> set_values;
    for (uint64_t second = 1; second <= 12; ++second) {
        motion->run_due(second * 1000);
        set_values.insert(read(0x013001, 0xB3));
        const std::vector<uint8_t> room = frame(read(0x013001, 0xBB));
        ASSERT_EQ(room.size(), 1u);
        // The byte has to be read as signed, or -10 would look like 246 and the range check would
        // mean nothing.
        const auto degrees = static_cast<int8_t>(room[0]);
        EXPECT_GE(degrees, -10) << second;
        EXPECT_LE(degrees, 40) << second;
    }
    // Twelve seconds go up to 30 and back to 18. The readings are 20, 22 and so on to 30, then 28
    // down to 18: twelve readings but seven different values, as the way back repeats those of the
    // way up.
    EXPECT_EQ(set_values.size(), 13u - 6u); // 18, 20, ..., 30: every step stored
    EXPECT_EQ(read(0x013001, 0xB3), "12"); // back at the start after twice six seconds

    // A code is refused at either end, whether it is written by its name or as its number.
    const char* codes[] = {"0x013001:0xB3=20..undefined/4", "0x013001:0xBB=0x7E..20/4", "0x013001:0xB3=0xFD..20/4"};
    for (const char* vary : codes) {
        SCOPED_TRACE(vary);
        const std::string option = std::string("--vary=") + vary;
        EXPECT_EQ(prepare({"--object=0x013001", option}), SIM_EXIT_FAILURE);
        EXPECT_EQ(err_, "tavrisk-sim: " + option + ": an end is a code beside the number, not a number of its range\n");
    }
}

TEST_F(SimulatorTest, ASimulatedMetersCoefficientStartsAtOne)
{
    // The second meter has a coefficient of its own, so one run shows both the default of 1 and a
    // given value that replaces it.
    ASSERT_EQ(prepare({"--object=0x028801", "--object=0x028802", "--set=0x028802:0xD3=10"}), std::nullopt) << err_;
    EXPECT_EQ(read(0x028801, 0xD3), hex(host32(1)));
    EXPECT_EQ(read(0x028802, 0xD3), hex(host32(10))); // --set= wins
    ASSERT_EQ(hostApp_fill_defaults(), 0);             // and stays when the daemon fills again
    EXPECT_EQ(read(0x028802, 0xD3), hex(host32(10)));
    // The same default has to hold when the class is presented from its description, where the
    // number is kept big-endian whatever the host's order is.
    ASSERT_EQ(prepare({"--object=0x028801", "--described=0x0288"}), std::nullopt) << err_;
    EXPECT_EQ(read(0x028801, 0xD3), "00 00 00 01"); // the description's wire form
}

TEST_F(SimulatorTest, AMovingValueStepsThroughTheClassCheckAndRecordsAChangeWhenAnnounced)
{
    // 0xAA carries the announcement flag, 0xE2 does not.
    ASSERT_EQ(prepare({"--object=0x027D01", "--vary=0x027D01:0xE2=1000..2000/4", "--vary=0x027D01:0xAA=300..100/2"}),
              std::nullopt)
        << err_;
    value_motion* motion = sim_value_motion();
    ASSERT_NE(motion, nullptr);
    // Index 1, since the node profile takes the first place in the table.
    local_object_t& battery = echonet_local_object[1];
    ASSERT_EQ(battery.eoj, 0x027D01u);
    motion->start_at(5000);
    // Steps fall on whole seconds after the start, so with a start at 5000 the first is due at
    // 6000.
    EXPECT_EQ(motion->next_due(), 6000u);
    // 0xE2 moves by 250 a second and comes round after 8 seconds, 0xAA by 100 and after 4. At 6000
    // one second has passed: 1250 and 200. At 11500 it is six: 0xE2 went to 2000 and came back by
    // 500 to 1500, and 0xAA is two seconds into its second round, at 100 again. At 13000 eight
    // have passed and both are at their start.
    const struct {
        uint64_t now;
        uint32_t e2;
        uint32_t aa;
        bool aa_changed;
    } steps[] = {
        {6000, 1250, 200, true},
        {7999, 1500, 100, true},
        {11500, 1500, 100, false}, // late: caught up to 6 seconds, 0xAA back where it was
        {13000, 1000, 300, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        // Cleared before each step, so a bit found afterwards was set by this step and not by an
        // earlier one.
        std::memset(battery.change_map, 0, sizeof battery.change_map);
        motion->run_due(step.now);
        EXPECT_EQ(read(0x027D01, 0xE2), hex(host32(step.e2)));
        EXPECT_EQ(read(0x027D01, 0xAA), hex(host32(step.aa)));
        // The next step is the next full second after now, not one second after now: 7999 gives
        // 8000 and 11500 gives 12000. A late call therefore does not shift the steps that follow.
        EXPECT_EQ(motion->next_due(), (step.now / 1000 + 1) * 1000);
        EXPECT_EQ(property_map_has(battery.change_map, 0xAA), step.aa_changed);
        // 0xE2 does move in some of these steps, but a property without the announcement flag must
        // leave no mark.
        EXPECT_FALSE(property_map_has(battery.change_map, 0xE2));
    }
}

TEST_F(SimulatorTest, ARefusedValueStopsStartUpAtThatValue)
{
    // The options are stored in the order given: the first stays stored, the second stops the run,
    // and the third must never be applied.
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
        // The instance is written in hex, so 100 becomes 0x64, which is still below the limit of
        // 0x7F.
        std::snprintf(arg, sizeof arg, "--object=0x0131%02X", instance);
        args.push_back(arg);
    }
    ASSERT_EQ(prepare(args), std::nullopt) << err_;
    ASSERT_EQ(echonet_local_object_num, 101);
    EXPECT_EQ(read(0x0EF001, 0xD3), "00 00 64");
    std::string list_s = read(0x0EF001, 0xD6);
    // Each byte takes three characters in this text except the last, which has no space after it.
    // 253 bytes is the limit of one list: one for the total and 84 times 3 for the objects.
    EXPECT_EQ(list_s.size(), 253u * 3 - 1); // the whole 253 bytes: the total, then 84 objects
    EXPECT_EQ(list_s.substr(0, 11), "64 01 31 01");

    // An INF_REQ of the instance list is answered with one 0xD5 block per page.
    std::vector<uint8_t> request = frame("10 81 00 01 05 FF 01 0E F0 01 63 01 D5 00");
    uint8_t answer[FRAME_BUF_SIZE] = {};
    // Goes in as the room in the answer buffer and comes back as the length of the answer.
    int16_t length = sizeof answer;
    {
        tavrisk_test::DebugMask quiet(0);
        ASSERT_EQ(MidRecvProcess(request.data(), static_cast<int32_t>(request.size()), answer, &length, 0x07), 0);
    }
    // 12 bytes of header up to the block count, then two blocks, each with an EPC and a length
    // byte in front. The first holds 253 bytes; the second holds the remaining 16 objects, 1 + 16
    // * 3 = 49.
    ASSERT_EQ(length, 12 + 2 + 253 + 2 + 49);
    // The reply swaps the two objects, has ESV 73 and announces two blocks. The first block is D5
    // with length FD (253), and its count 54 is the 84 objects of this page, not the total of 100.
    EXPECT_EQ(hex(answer, 16), "10 81 00 01 0E F0 01 05 FF 01 73 02 D5 FD 54 01");
    // The second page has length 0x31 (49) and count 0x10 (16), and carries on with instance 0x55
    // (85), right after the 84 of the first page.
    EXPECT_EQ(hex(answer + 12 + 2 + 253, 6), "D5 31 10 01 31 55");
    EXPECT_EQ(hex(answer + length - 3, 3), "01 31 64");
}

namespace {

constexpr uint8_t DAEMON_FLAGS = 0x07; // access enforced as the daemon does

// The answer of the simulated node to a one-block request: its ESV and the block's EDT.
struct one_answer {
    // Zero stands for no answer at all, so a comparison with an expected ESV then fails.
    uint8_t esv = 0;
    std::vector<uint8_t> edt;
};

one_answer ask(uint32_t eoj, uint8_t esv, uint8_t epc, const std::vector<uint8_t>& edt = {})
{
    // One block with a length byte taken from edt, which must stay within 255 bytes so that it
    // still prints as two hex digits.
    char header[64];
    std::snprintf(header, sizeof header, "10 81 00 01 05 FF 01 %02X %02X %02X %02X 01 %02X %02X",
                  static_cast<unsigned>((eoj >> 16) & 0xFF), static_cast<unsigned>((eoj >> 8) & 0xFF),
                  static_cast<unsigned>(eoj & 0xFF), static_cast<unsigned>(esv), static_cast<unsigned>(epc),
                  static_cast<unsigned>(edt.size()));
    std::vector<uint8_t> request = frame(header + (" " + hex(edt)));
    uint8_t response[FRAME_BUF_SIZE] = {};
    int16_t length = sizeof response;
    one_answer answer;
    std::string printed = capture_stdout([&] {
        tavrisk_test::DebugMask quiet(0);
        // An error and an empty answer are treated alike: the length becomes zero, the view has no
        // ESV, and the caller gets esv 0 with no data.
        if (MidRecvProcess(request.data(), static_cast<int32_t>(request.size()), response, &length, DAEMON_FLAGS) !=
                MID_OK ||
            length <= 0) {
            length = 0;
        }
    });
    // Answering a request must print nothing on stdout, refused requests included; every call of
    // ask checks this along the way.
    EXPECT_EQ(printed, "");
    frame_view view(std::span<const uint8_t>(response, static_cast<size_t>(length)));
    answer.esv = view.esv().value_or(0);
    for (const property_block& block : view.first_section()) {
        // The bytes are copied out because the view only points into the local response buffer.
        // The loop ends after the first block, as the request had just one.
        answer.edt.assign(block.edt.begin(), block.edt.end());
        break;
    }
    return answer;
}

// The EPCs of a property map in either form.
std::set<uint8_t> map_epcs(const std::vector<uint8_t>& map)
{
    std::set<uint8_t> epcs;
    // A short map is a count followed by the EPCs themselves. With more properties than
    // PROPERTY_MAP_LIST_MAX, the bytes after the count are a bitmap, so each possible EPC is
    // looked up in it. Both forms give the same set, so callers need not know which one was sent.
    // An empty answer gives an empty set.
    if (!map.empty() && map[0] <= PROPERTY_MAP_LIST_MAX) {
        epcs.insert(map.begin() + 1, map.end());
    } else if (!map.empty()) {
        for (int epc = 0x80; epc <= 0xFF; ++epc) {
            if (property_map_has(std::span<const uint8_t>(map).subspan(1), static_cast<uint8_t>(epc))) {
                epcs.insert(static_cast<uint8_t>(epc));
            }
        }
    }
    return epcs;
}

// The EPCs the description of class_code gives an access (get, set or inf).
std::set<uint8_t> described_epcs(uint16_t class_code, desc_access desc_property::*access)
{
    std::set<uint8_t> epcs;
    for (int epc = 0x80; epc <= 0xFF; ++epc) {
        const desc_property* property = describe_find_property(class_code, static_cast<uint8_t>(epc));
        // Optional and required both count as having the access. The member pointer picks which of
        // the three is asked, so one function serves the get, set and announcement maps.
        if (property != nullptr && property->*access != desc_access::not_applicable) {
            epcs.insert(static_cast<uint8_t>(epc));
        }
    }
    return epcs;
}

// Every described device class the class table has an entry for (in_table), or has none for.
std::vector<uint16_t> described_device_classes(bool in_class_table)
{
    std::vector<uint16_t> codes;
    for (const desc_class* cls : describe_classes()) {
        bool in_table = false;
        for (const device_class_t* entry : echonet_device_table) {
            // The table's class codes have a further low byte below the two that describe a class,
            // so they are shifted before the comparison. Table entries may be null and are
            // skipped.
            in_table = in_table || (entry != nullptr && (entry->class_code >> 8) == cls->class_code);
        }
        // 0x0000 and the node profile 0x0EF0 are left out because --object= accepts neither, and
        // each class returned here is used as a device object.
        if (cls->class_code != 0x0000 && cls->class_code != 0x0EF0 && in_table == in_class_table) {
            codes.push_back(cls->class_code);
        }
    }
    return codes;
}

int64_t as_number(desc_format format, uint64_t pattern)
{
    // Extends the sign from the width of the format: the pattern 0xF6 is -10 as int8, but 246
    // under the default branch, which leaves the pattern as it is.
    switch (format) {
    case desc_format::int8: return static_cast<int8_t>(pattern);
    case desc_format::int16: return static_cast<int16_t>(pattern);
    case desc_format::int32: return static_cast<int32_t>(pattern);
    default: return static_cast<int64_t>(pattern);
    }
}

bool state_covers(std::span<const desc_state> states, uint64_t pattern, bool writable_only)
{
    for (const desc_state& state : states) {
        // A state is a single code or a range from code to last. Taking the larger of the two
        // makes a state whose last lies below its code cover just that code.
        if (pattern >= state.code && pattern <= std::max(state.code, state.last) &&
            !(writable_only && state.read_only)) {
            return true;
        }
    }
    return false;
}

// Whether a write of pattern fits a number or state of width bytes; empty when data is another kind.
std::optional<bool> writable_scalar(const desc_data& data, uint64_t pattern, int width)
{
    // A description of another or a varying size cannot be judged by this pattern, which is a
    // different answer from a refused value.
    if (data.min_size != width || data.max_size != width) {
        return std::nullopt;
    }
    switch (data.kind) {
    case desc_kind::state: return state_covers(data.states, pattern, true);
    case desc_kind::number: {
        // A number must lie in its range and, where the description also lists states, be one of
        // those that can be written.
        int64_t number = as_number(data.format, pattern);
        return number >= data.minimum && number <= data.maximum &&
               (data.states.empty() || state_covers(data.states, pattern, true));
    }
    case desc_kind::one_of: {
        bool fits = false;
        for (const desc_field& alternative : data.fields) {
            std::optional<bool> one = writable_scalar(*alternative.data, pattern, width);
            // One alternative that cannot be judged makes the whole answer unknown, even after
            // another has already fitted. Otherwise a value might be called refused though that
            // alternative admits it.
            if (!one) {
                return std::nullopt;
            }
            fits = fits || *one;
        }
        return fits;
    }
    default: return std::nullopt;
    }
}

// The first value of a 1-, 2- or 4-byte number or state that its description
// does not admit for writing, big-endian; empty when there is none to find.
std::optional<std::vector<uint8_t>> value_outside(const desc_data& data)
{
    int width = data.max_size;
    if (width != 1 && width != 2 && width != 4) {
        return std::nullopt;
    }
    // Tries patterns upwards from zero. One byte gives 256 of them and two bytes 65536; for four
    // bytes the search stops at 0x10000, so a description that admits all those small values
    // yields nothing and the caller skips its check. For a one-byte number from 0 to 100 without
    // states the result is 101, or 65 in hex.
    for (uint64_t pattern = 0; pattern <= 0x10000 && pattern < (uint64_t{1} << (8 * width)); ++pattern) {
        std::optional<bool> fits = writable_scalar(data, pattern, width);
        if (!fits) {
            return std::nullopt;
        }
        if (!*fits) {
            std::vector<uint8_t> bytes(static_cast<size_t>(width));
            for (int i = 0; i < width; ++i) {
                // Highest byte first, as on the wire: with width 2 the pattern 0x0102 becomes 01
                // 02.
                bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(pattern >> (8 * (width - 1 - i)));
            }
            return bytes;
        }
    }
    return std::nullopt;
}

} // namespace

TEST_F(SimulatorTest, EveryDescribedClassPresentsItsDescription)
{
    std::vector<uint16_t> codes = described_device_classes(false);
    // The codes come from the descriptions, so a loop over an empty list would pass unnoticed.
    // These named classes must be in it, and those below in the table's half.
    for (uint16_t named : {0x0130, 0x027E, 0x0290, 0x0291, 0x027C}) {
        EXPECT_NE(std::find(codes.begin(), codes.end(), named), codes.end()) << std::hex << named;
    }
    // The class table's classes too, presented from their descriptions.
    std::vector<uint16_t> table_codes = described_device_classes(true);
    for (uint16_t named : {0x0279, 0x027D, 0x026B, 0x0288}) {
        EXPECT_NE(std::find(table_codes.begin(), table_codes.end(), named), table_codes.end()) << std::hex << named;
    }
    codes.insert(codes.end(), table_codes.begin(), table_codes.end());
    for (uint16_t code : codes) {
        // Instance 1 of the class: 0x0130 becomes 0x013001.
        const uint32_t eoj = static_cast<uint32_t>(code) << 8 | 0x01;
        char object[32];
        char described[32];
        std::snprintf(object, sizeof object, "--object=0x%06X", static_cast<unsigned>(eoj));
        std::snprintf(described, sizeof described, "--described=0x%04X", static_cast<unsigned>(code));
        SCOPED_TRACE(object);
        // --described= is given for each class, also for those the class table does not have, so
        // both halves run through the same start-up. Each run builds a fresh node with this one
        // device.
        ASSERT_EQ(prepare({object, described}), std::nullopt) << err_;

        // The maps are the description's.
        const struct {
            uint8_t map_epc;
            desc_access desc_property::*access;
        } maps[] = {{0x9F, &desc_property::get}, {0x9E, &desc_property::set}, {0x9D, &desc_property::inf}};
        for (const auto& map : maps) {
            SCOPED_TRACE(testing::Message() << "map 0x" << std::hex << int{map.map_epc});
            one_answer answer = ask(eoj, ESV_Get, map.map_epc);
            ASSERT_EQ(answer.esv, ESV_Get_Res);
            // Compared as sets, since the answer may be a list or a bitmap depending on the number
            // of properties.
            EXPECT_EQ(map_epcs(answer.edt), described_epcs(code, map.access));
        }

        // Every readable property answers with a value its description admits.
        for (uint8_t epc : described_epcs(code, &desc_property::get)) {
            SCOPED_TRACE(testing::Message() << "read 0x" << std::hex << int{epc});
            one_answer answer = ask(eoj, ESV_Get, epc);
            ASSERT_EQ(answer.esv, ESV_Get_Res);
            const desc_property* property = describe_find_property(code, epc);
            // This also covers the defaults: nothing was set on this node, so a default outside
            // its own description shows up here.
            EXPECT_TRUE(describe_check(*property->data, answer.edt)) << hex(answer.edt);
        }

        for (uint8_t epc : described_epcs(code, &desc_property::set)) {
            const desc_property* property = describe_find_property(code, epc);
            const desc_data& data = *property->data;
            bool readable = property->get != desc_access::not_applicable;
            // Every writable state by its name: written by SetC, read back by Get.
            for (const desc_state& state : data.kind == desc_kind::state ? data.states : std::span<const desc_state>{}) {
                if (state.read_only || state.key.empty()) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << "0x" << std::hex << int{epc} << " " << state.key.view());
                uint8_t bytes[PROPERTY_VALUE_MAX] = {};
                std::string error;
                // A positive result is the number of bytes written to the buffer; it is asserted
                // because the value below is cut from that buffer by this length.
                int length = describe_encode_property(*property, state.key, bytes, &error);
                ASSERT_GT(length, 0) << error;
                std::vector<uint8_t> value(bytes, bytes + length);
                EXPECT_EQ(ask(eoj, ESV_SetC, epc, value).esv, ESV_Set_Res);
                if (readable) {
                    one_answer answer = ask(eoj, ESV_Get, epc);
                    EXPECT_EQ(answer.esv, ESV_Get_Res);
                    EXPECT_EQ(hex(answer.edt), hex(value));
                } else {
                    // A property that can only be written refuses a Get, so its stored value is
                    // looked up without a frame.
                    EXPECT_EQ(read(eoj, epc), hex(value));
                }
            }
            // A value outside the states or the range is refused and leaves the stored one.
            if (std::optional<std::vector<uint8_t>> outside = value_outside(data)) {
                SCOPED_TRACE(testing::Message() << "0x" << std::hex << int{epc} << " = " << hex(*outside));
                std::string before = read(eoj, epc);
                one_answer answer = ask(eoj, ESV_SetC, epc, *outside);
                EXPECT_EQ(answer.esv, ESV_SetC_SNA);
                // The refusal hands back the data of the refused block, which tells the sender
                // which value was not taken.
                EXPECT_EQ(hex(answer.edt), hex(*outside));
                EXPECT_EQ(read(eoj, epc), before);
            }
            // So is a value of a fixed size given short.
            if (data.min_size == data.max_size && data.max_size > 1) {
                SCOPED_TRACE(testing::Message() << "0x" << std::hex << int{epc} << " short");
                std::vector<uint8_t> shorter(static_cast<size_t>(data.max_size - 1), 0);
                EXPECT_EQ(ask(eoj, ESV_SetC, epc, shorter).esv, ESV_SetC_SNA);
            }
        }
    }
}

TEST_F(SimulatorTest, ValuesOfADescribedClassAreWrittenAsTheirDescriptionReadsThem)
{
    // What the description's encoder says of a text it cannot write.
    auto encoder_says = [](uint8_t epc, const char* text) {
        uint8_t bytes[PROPERTY_VALUE_MAX] = {};
        std::string error;
        EXPECT_LT(describe_encode_property(*describe_find_property(0x0130, epc), text, bytes, &error), 0);
        return error;
    };
    // Both refusals occur here. 0x4242 is too long for the property, so the encoder cannot write
    // it, while 0x99 is written as a byte and then refused by the class check.
    const struct {
        const char* value;
        std::string stored; // empty when the value is refused
        std::string why;
    } cases[] = {
        {"0x013001:0xB0=cooling", "42", ""},
        {"0x013001:0xB0=0x43", "43", ""},
        {"0x013001:0xB3=26", "1A", ""},
        {"0x013001:0x80=false", "31", ""},
        // A measured value may be a code only ever reported, here the underflow code.
        {"0x013001:0x84=0xFFFE", "FF FE", ""},
        {"0x013001:0xF0=0x0102", "01 02", ""}, // a maker code added by --epcs, raw bytes
        {"0x013001:0xB3=60", "", encoder_says(0xB3, "60")},
        {"0x013001:0xB0=heat", "", encoder_says(0xB0, "heat")},
        {"0x013001:0xB0=0x99", "", "value refused by the class check (status 4)"},
        {"0x013001:0xB0=0x4242", "", encoder_says(0xB0, "0x4242")},
        {"0x013001:0xB2=silent", "", "the object's class has no such property"}, // dropped by --epcs
        {"0x013001:0xF1=0x01", "", "the object's class has no such property"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string option = std::string("--set=") + c.value;
        // The same --epcs= on each run: it adds the maker code 0xF0 and drops 0xB2, which is why a
        // value for 0xB2 finds no such property.
        std::optional<int> status = prepare({"--object=0x013001", "--epcs=0x013001:+0xF0,-0xB2", option});
        if (c.why.empty()) {
            EXPECT_EQ(status, std::nullopt);
            EXPECT_EQ(err_, "");
            // The two hex digits of the EPC stand at position 11 of the text, after the eight
            // characters of the object, the colon and 0x. frame turns them into a byte.
            std::vector<uint8_t> epc = frame(std::string(c.value).substr(11, 2));
            EXPECT_EQ(read(0x013001, epc[0]), c.stored);
        } else {
            EXPECT_EQ(status, SIM_EXIT_FAILURE);
            EXPECT_EQ(err_, "tavrisk-sim: " + option + ": " + c.why + "\n");
        }
    }
}

TEST_F(SimulatorTest, EpcsNarrowOrWidenTheClassesProperties)
{
    const uint16_t code = 0x0130;
    std::set<uint8_t> described = described_epcs(code, &desc_property::get);
    // Those that stay whatever the list: the required ones and the super class table's.
    std::set<uint8_t> kept;
    for (uint8_t epc : described) {
        const desc_property* property = describe_find_property(code, epc);
        // Required in just one of the three accesses is enough for a property to stay.
        if (property->get == desc_access::required || property->set == desc_access::required ||
            property->inf == desc_access::required) {
            kept.insert(epc);
        }
    }
    // The table ends with a row whose EPC is zero.
    for (const anlz_entry_t* row = super_anlz_table; row->epc != 0; ++row) {
        kept.insert(row->epc);
    }
    // The cases below add and drop 0xB1, so it has to be optional. Were it required or a super
    // class property, the expected sets would no longer show what the option does.
    ASSERT_TRUE(described.count(0xB1) && described.count(0xB2) && !kept.count(0xB1) && !kept.count(0xB2));

    // A plain list replaces the optional properties: what stays anyway, plus the two named. With
    // plus and minus signs the full description is the starting point, and only the named EPCs
    // change.
    std::set<uint8_t> listed = kept;
    listed.insert({0xB1, 0xF0});
    std::set<uint8_t> changed = described;
    changed.erase(0xB1);
    changed.insert(0xF5);
    const struct {
        const char* epcs;
        std::set<uint8_t> get_map;
    } cases[] = {
        {"--epcs=0x013002:0xB1,0xF0", listed},
        {"--epcs=0x013001:-0xB1,+0xF5", changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epcs);
        ASSERT_EQ(prepare({"--object=0x013001", "--object=0x013002", c.epcs}), std::nullopt) << err_;
        // Each option names a single instance, once the second and once the first, and must change
        // both.
        for (uint32_t eoj : {0x013001u, 0x013002u}) { // every instance of the class
            EXPECT_EQ(map_epcs(ask(eoj, ESV_Get, 0x9F).edt), c.get_map);
        }
        // All 128 EPCs are asked, so the map and the actual answers are shown to agree: what is
        // listed can be read, and what is not is refused.
        for (int epc = 0x80; epc <= 0xFF; ++epc) {
            one_answer answer = ask(0x013001, ESV_Get, static_cast<uint8_t>(epc));
            EXPECT_EQ(answer.esv, c.get_map.count(static_cast<uint8_t>(epc)) ? ESV_Get_Res : ESV_Get_SNA)
                << std::hex << epc;
        }
    }
    // A maker code takes any bytes up to 253 and gives them back.
    const uint8_t maker = 0xF5;
    // The node is still that of the last case, the one that added 0xF5. Before any write the maker
    // code holds a single zero byte.
    EXPECT_EQ(hex(ask(0x013001, ESV_Get, maker).edt), "00");
    std::vector<uint8_t> bytes(253, 0x5A);
    EXPECT_EQ(ask(0x013001, ESV_SetC, maker, bytes).esv, ESV_Set_Res);
    EXPECT_EQ(ask(0x013001, ESV_Get, maker).edt, bytes);
    // One byte more, 254, is over the limit.
    bytes.push_back(0x5A);
    EXPECT_EQ(ask(0x013001, ESV_SetC, maker, bytes).esv, ESV_SetC_SNA);
}

TEST_F(SimulatorTest, DescribedPresentsAClassOfTheClassTableAsItsDescriptionSays)
{
    const uint32_t solar = 0x027901;
    const uint16_t code = 0x0279;
    // Every EPC's answer, as the object gives it.
    auto answers = [&] {
        std::vector<std::string> all;
        for (int epc = 0x80; epc <= 0xFF; ++epc) {
            one_answer answer = ask(solar, ESV_Get, static_cast<uint8_t>(epc));
            all.push_back(std::to_string(answer.esv) + " " + hex(answer.edt));
        }
        return all;
    };
    ASSERT_EQ(prepare({"--object=0x027901"}), std::nullopt) << err_;
    // Kept for the comparison near the end, after the described runs in between.
    std::vector<std::string> table_object = answers();
    // The class table's object has no 0xA0; its description's has.
    EXPECT_EQ(ask(solar, ESV_Get, 0xA0).esv, ESV_Get_SNA);

    ASSERT_EQ(prepare({"--object=0x027901", "--described=0x0279", "--set=0x027901:0xA0=60"}), std::nullopt) << err_;
    EXPECT_EQ(map_epcs(ask(solar, ESV_Get, 0x9F).edt), described_epcs(code, &desc_property::get));
    for (uint8_t epc : {0xA0, 0xA1, 0xA2, 0xC1, 0xC2, 0xD1}) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int{epc});
        one_answer answer = ask(solar, ESV_Get, epc);
        ASSERT_EQ(answer.esv, ESV_Get_Res);
        EXPECT_TRUE(describe_check(*describe_find_property(code, epc)->data, answer.edt)) << hex(answer.edt);
    }
    EXPECT_EQ(hex(ask(solar, ESV_Get, 0xA0).edt), "3C"); // --set= as the description reads it: 60 %
    // Writes are held to the description's range and states.
    EXPECT_EQ(ask(solar, ESV_SetC, 0xA0, {0x65}).esv, ESV_SetC_SNA); // 101 %
    // 0x44 is a code the property's description does not list for writing, unlike 0x42 just below.
    EXPECT_EQ(ask(solar, ESV_SetC, 0xC1, {0x44}).esv, ESV_SetC_SNA);
    EXPECT_EQ(ask(solar, ESV_SetC, 0xC1, {0x42}).esv, ESV_Set_Res);
    EXPECT_EQ(hex(ask(solar, ESV_Get, 0xC1).edt), "42");
    // --epcs= chooses its properties as for any described class.
    ASSERT_EQ(prepare({"--epcs=0x027901:-0xA0", "--object=0x027901", "--described=0x0279"}), std::nullopt) << err_;
    EXPECT_EQ(ask(solar, ESV_Get, 0xA0).esv, ESV_Get_SNA);
    EXPECT_EQ(ask(solar, ESV_Get, 0xA1).esv, ESV_Get_Res);

    // Without the option the class table's object is back, answer for answer.
    ASSERT_EQ(prepare({"--object=0x027901"}), std::nullopt) << err_;
    // Shows that --described= lasts for one run only: nothing from the described classes may stay
    // in the next node.
    EXPECT_EQ(answers(), table_object);

    // Only a described device class can be named.
    for (const char* bad : {"--described=0x9999", "--described=0x0EF0", "--described=solar"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(prepare({"--object=0x027901", bad}), SIM_EXIT_USAGE);
        EXPECT_NE(err_.find(bad), std::string::npos) << err_;
    }
}

TEST_F(SimulatorTest, MraDirectoriesAreReadBeforeTheObjects)
{
    // A maker's own 0xF0 for the solar class, loaded whatever the option's place.
    tavrisk_test::ScratchDir dir;
    // The file describes a single property with two states, eco as 0x41 and boost as 0x42. Any of
    // these names working below proves that the file was read.
    dir.write("devices/0x0279.json", R"({"eoj": "0x0279", "className": {"en": "Household solar power generation"},
      "shortName": "pvPowerGeneration", "elProperties": [
        {"epc": "0xF0", "validRelease": {"from": "A", "to": "latest"}, "propertyName": {"en": "Panel mode"},
         "shortName": "panelMode", "accessRule": {"get": "optional", "set": "optional", "inf": "notApplicable"},
         "data": {"type": "state", "size": 1, "enum": [{"edt": "0x41", "name": "eco"}, {"edt": "0x42", "name": "boost"}]}}]})");
    const std::string mra = "--mra=" + dir.path();
    // --mra= comes last although --set= needs the name boost from its file, so the directories
    // have to be read before the values are.
    ASSERT_EQ(prepare({"--object=0x027901", "--described=0x0279", "--set=0x027901:0xF0=boost", mra}), std::nullopt)
        << err_;
    EXPECT_EQ(hex(ask(0x027901, ESV_Get, 0xF0).edt), "42");
    // 0x43 is neither of the two states in the file, so the loaded description also governs writes
    // from the network.
    EXPECT_EQ(ask(0x027901, ESV_SetC, 0xF0, {0x43}).esv, ESV_SetC_SNA);
    // Installs an empty set of classes. The fixture's destructor does not touch the descriptions,
    // so the test clears them itself, which also keeps the first directory out of the run below.
    describe_install_classes({});

    // A directory that does not parse is a bad option, named with the file.
    tavrisk_test::ScratchDir broken;
    // Well-formed JSON, but elProperties is a number where a list belongs, so the file is refused
    // for its structure.
    std::string file = broken.write("devices/0x0279.json", R"({"eoj": "0x0279", "elProperties": 5})");
    EXPECT_EQ(prepare({"--mra=" + broken.path(), "--object=0x027901"}), SIM_EXIT_USAGE);
    // The message must name the file and not only the directory from the option, as a directory
    // can hold many.
    EXPECT_NE(err_.find(file), std::string::npos) << err_;
}
