/*
 * Tests how the node profile and the device objects get their default values, and how the
 * application callback stores a write. Both work on the current local object table, which ties an
 * EOJ to its record, callback, enable flag and change records. Some tests use the shipped table
 * with its global storage, others put a table of their own in its place for the length of the
 * test. The node profile's lists and counts are derived from the device objects in the table, so
 * the expected values follow from the rows of each test.
 */
#include "classes/local_objects.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "classes/super_class.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::change_map_hex;
using tavrisk_test::DebugMask;
using tavrisk_test::frame;
using tavrisk_test::get_local;
using tavrisk_test::hex;
using tavrisk_test::snapshot;
using tavrisk_test::zero_snapshot;

namespace {

// Looks in the table that is current at the time of the call, so the shipped table must be in
// force.
local_object_t& shipped(uint32_t eoj)
{
    local_object_t* row = nullptr;
    EXPECT_EQ(MidFindLocalObject(eoj, &row), MID_OK);
    return *row;
}

// The shipped storage and change records are shared: every test starts from zero.
class LocalObjects : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Clears the global records and also the change records, which live in the table rows and not
    // in the storage. Tables put in place by a test are locals of its body, so they are gone
    // before TearDown calls this.
    static void reset()
    {
        local_node_profile_storage = {};
        local_controller_storage = {};
        tavrisk_test::clear_changes(shipped(EOJ_NODE_PROFILE));
        tavrisk_test::clear_changes(shipped(EOJ_CONTROLLER));
    }
    // A failed ASSERT returns from the function it stands in, which therefore has to return void.
    // It ends only this function, not the test that called it. The 0 selects all device objects.
    static void fill_defaults()
    {
        ASSERT_EQ(MidSetDefaultNodeProfile(), MID_OK);
        ASSERT_EQ(MidSetDefaultDeviceObject(0), MID_OK);
    }
};

} // namespace

TEST_F(LocalObjects, DefaultsOfTheShippedObjects)
{
    // With error output switched on, empty output shows that no default was refused along the way.
    DebugMask mask(DEBUG_ERROR);
    EXPECT_EQ(capture_stdout([] { fill_defaults(); }), "");
    // A property map starts with its count. Small maps list the EPCs; from 16 properties on, 16
    // bytes of bits follow, where the low digit of the EPC picks the byte and the high digit less
    // 8 the bit. The node's get map has 0x12 = 18 entries, and its fourth bit byte, 21, stands for
    // 0x83 and 0xD3. The controller's 0x29 = 41 entries are its 17 rows plus the 24 of the super
    // class.
    struct {
        uint32_t eoj;
        uint8_t epc;
        const char* value;
    } cases[] = {
        {EOJ_NODE_PROFILE, 0x80, "30"},
        {EOJ_NODE_PROFILE, 0x82, "01 0C 01 00"},
        {EOJ_NODE_PROFILE, 0x83, "FE 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {EOJ_NODE_PROFILE, 0x88, "42"},
        {EOJ_NODE_PROFILE, 0x89, "00 00"},
        {EOJ_NODE_PROFILE, 0x8A, "00 00 00"},
        {EOJ_NODE_PROFILE, 0x8C, "00 00 00 00 00 00 00 00 00 00 00 00"},
        {EOJ_NODE_PROFILE, 0x8E, "07 D0 01 01"},
        {EOJ_NODE_PROFILE, 0xBF, "00 00"},
        {EOJ_NODE_PROFILE, 0x9D, "02 80 D5"},
        {EOJ_NODE_PROFILE, 0x9E, "02 80 BF"},
        {EOJ_NODE_PROFILE, 0x9F, "12 01 00 01 21 20 00 20 20 01 01 01 01 01 03 03 0A"},
        {EOJ_NODE_PROFILE, 0xD3, "00 00 01"},
        {EOJ_NODE_PROFILE, 0xD4, "00 02"},
        {EOJ_NODE_PROFILE, 0xD5, "01 05 FF 01"},
        {EOJ_NODE_PROFILE, 0xD6, "01 05 FF 01"},
        {EOJ_NODE_PROFILE, 0xD7, "01 05 FF"},
        {EOJ_CONTROLLER, 0x80, "30"},
        {EOJ_CONTROLLER, 0x81, "00"},
        {EOJ_CONTROLLER, 0x82, "00 00 4A 00"},
        {EOJ_CONTROLLER, 0x83, "00 00 00 00 00 00 00 00 00"},
        {EOJ_CONTROLLER, 0x84, "00 00"},
        {EOJ_CONTROLLER, 0x85, "00 00 00 00"},
        {EOJ_CONTROLLER, 0x86, "00 00 00 00"},
        {EOJ_CONTROLLER, 0x87, "00"},
        {EOJ_CONTROLLER, 0x88, "42"},
        {EOJ_CONTROLLER, 0x8E, "07 D0 01 01"},
        {EOJ_CONTROLLER, 0x8F, "42"},
        {EOJ_CONTROLLER, 0x93, "41"},
        {EOJ_CONTROLLER, 0x97, "00 00"},
        {EOJ_CONTROLLER, 0x98, "07 D0 01 01"},
        {EOJ_CONTROLLER, 0x99, "00 00"},
        {EOJ_CONTROLLER, 0x9A, "41 00 00 00 00"},
        {EOJ_CONTROLLER, 0x9D, "03 80 81 88"},
        {EOJ_CONTROLLER, 0x9E, "09 80 81 87 8F 93 97 98 99 C2"},
        {EOJ_CONTROLLER, 0x9F, "29 51 11 11 13 11 11 11 13 13 13 13 11 11 13 13 13"},
        {EOJ_CONTROLLER, 0xC0, ""}, // the controller's own properties get no default
        {EOJ_CONTROLLER, 0xC1, "00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj << " " << static_cast<int>(c.epc));
        EXPECT_EQ(get_local(c.eoj, c.epc), c.value);
    }

    const local_object_t& node = shipped(EOJ_NODE_PROFILE);
    const local_object_t& controller = shipped(EOJ_CONTROLLER);
    EXPECT_EQ(node.change_count, 2);
    EXPECT_EQ(change_map_hex(node), "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"); // 0x80, 0xD5
    // 0x81 is announced too, but its default 00 equals the zeroed field, so only 0x80 and 0x88
    // count as changes. The change map has the same bit layout as a property map: 0x88 is bit 0 of
    // the ninth byte.
    EXPECT_EQ(controller.change_count, 2);
    EXPECT_EQ(change_map_hex(controller), "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"); // 0x80, 0x88

    // A second run stores the same values: nothing changes, nothing is recorded.
    auto node_before = snapshot(local_node_profile_storage);
    auto controller_before = snapshot(local_controller_storage);
    fill_defaults();
    EXPECT_EQ(snapshot(local_node_profile_storage), node_before);
    EXPECT_EQ(snapshot(local_controller_storage), controller_before);
    EXPECT_EQ(node.change_count, 2);
    EXPECT_EQ(controller.change_count, 2);
}

// The table may hold any objects in any order (a simulator builds its own).
TEST_F(LocalObjects, DefaultsFollowTheTableTheyAreGiven)
{
    // Records of the test's own; only the first controller row below points to shipped storage.
    super_record_t generic{};
    controller_record_t second{};
    node_profile_record_t node{};
    std::array<local_object_t, 4> rows{{
        {0x013101, &generic, hostAppObjectCallback, 1, 0, {}},
        {EOJ_CONTROLLER, &local_controller_storage, hostAppObjectCallback, 1, 0, {}},
        {EOJ_NODE_PROFILE, &node, hostAppObjectCallback, 1, 0, {}},
        {0x05FF02, &second, hostAppObjectCallback, 1, 0, {}},
    }};
    // Declared after rows and the records it points to, so it is destroyed before them.
    tavrisk_test::LocalObjectTable table(rows);
    fill_defaults();
    // Three device objects give the count 00 00 03 in 0xD3. The two controllers share a class, so
    // 0xD7 lists two classes, and 0xD4 gives 3 because it also counts the node profile's class.
    // The instance lists keep the order of the table, not that of the EOJs. The set map of
    // 0x013101 lacks 0xC2, a property of the controller class.
    struct {
        uint32_t eoj;
        uint8_t epc;
        const char* value;
    } cases[] = {
        {EOJ_NODE_PROFILE, 0xD3, "00 00 03"},
        {EOJ_NODE_PROFILE, 0xD4, "00 03"},
        {EOJ_NODE_PROFILE, 0xD5, "03 01 31 01 05 FF 01 05 FF 02"},
        {EOJ_NODE_PROFILE, 0xD6, "03 01 31 01 05 FF 01 05 FF 02"},
        {EOJ_NODE_PROFILE, 0xD7, "02 01 31 05 FF"},
        {0x013101, 0x80, "30"},
        {0x013101, 0x9E, "08 80 81 87 8F 93 97 98 99"},
        {0x05FF02, 0x9E, "09 80 81 87 8F 93 97 98 99 C2"},
        {0x05FF02, 0x88, "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj << " " << static_cast<int>(c.epc));
        EXPECT_EQ(get_local(c.eoj, c.epc), c.value);
    }
    EXPECT_EQ(node.operating_status, 0x30);
    EXPECT_EQ(local_node_profile_storage.operating_status, 0); // the shipped node profile is not in this table
}

// Without device objects the instance lists are empty and are not stored.
TEST_F(LocalObjects, NodeProfileAlone)
{
    node_profile_record_t node{};
    std::array<local_object_t, 1> rows{{{EOJ_NODE_PROFILE, &node, hostAppObjectCallback, 1, 0, {}}}};
    tavrisk_test::LocalObjectTable table(rows);
    DebugMask mask(DEBUG_ERROR);
    int32_t status = -1;
    EXPECT_EQ(capture_stdout([&] { status = MidSetDefaultNodeProfile(); }), "");
    EXPECT_EQ(status, MID_OK);
    EXPECT_EQ(get_local(EOJ_NODE_PROFILE, 0xD3), "00 00 00");
    // The node profile counts as a class here, so the number is 1 even without a device object.
    EXPECT_EQ(get_local(EOJ_NODE_PROFILE, 0xD4), "00 01");
    EXPECT_EQ(get_local(EOJ_NODE_PROFILE, 0xD5), "");
    EXPECT_EQ(get_local(EOJ_NODE_PROFILE, 0xD6), "");
    EXPECT_EQ(get_local(EOJ_NODE_PROFILE, 0xD7), "00");
    EXPECT_EQ(rows[0].change_count, 1); // 0x80 only: the empty instance list was never stored
}

TEST_F(LocalObjects, WithoutNodeProfileRowOnlyDeviceObjectsAreFilled)
{
    controller_record_t controller{};
    std::array<local_object_t, 1> rows{{{EOJ_CONTROLLER, &controller, hostAppObjectCallback, 1, 0, {}}}};
    tavrisk_test::LocalObjectTable table(rows);
    DebugMask mask(DEBUG_ERROR);
    int32_t status = -1;
    EXPECT_EQ(capture_stdout([&] { status = MidSetDefaultNodeProfile(); }), "Node profile not found\n");
    EXPECT_EQ(status, MID_ERR_NO_NODE_PROFILE);
    // The device objects do not depend on the node profile: the failed call above does not stop
    // them from being filled.
    EXPECT_EQ(MidSetDefaultDeviceObject(0), MID_OK);
    EXPECT_EQ(get_local(EOJ_CONTROLLER, 0x80), "30");
    EXPECT_EQ(get_local(EOJ_CONTROLLER, 0x9D), "03 80 81 88");
}

TEST_F(LocalObjects, DisabledObjects)
{
    node_profile_record_t node{};
    controller_record_t controller{};
    super_record_t generic{};
    // The fourth field of a row is the enable flag: 0 for the first two objects, 1 for the third.
    std::array<local_object_t, 3> rows{{
        {EOJ_NODE_PROFILE, &node, hostAppObjectCallback, 0, 0, {}},
        {EOJ_CONTROLLER, &controller, hostAppObjectCallback, 0, 0, {}},
        {0x013101, &generic, hostAppObjectCallback, 1, 0, {}},
    }};
    tavrisk_test::LocalObjectTable table(rows);
    DebugMask mask(DEBUG_ERROR);
    int32_t status = -1;
    std::string text = capture_stdout([&] { status = MidSetDefaultNodeProfile(); });
    EXPECT_EQ(status, MID_ERR_REFUSED);
    // A lookup treats a disabled object as absent. Each refused set prints this line first, then a
    // line naming the EPC. For the ten properties from 0x80 to 0x8E the failure is only a warning
    // and the run goes on; at 0x9D it is an error that ends the run, so no output for later
    // properties follows.
    const char* lost = "[MidSetPropertyLocal]0:local object not find [eoj=0xEF001]\n";
    std::string expected;
    for (const char* warning :
         {"EPC[0x80] Warning: Set Property Error! [size=1]\n", "EPC[0x82] Warning: Set Property Error! [size=4]\n",
          "EPC[0x83] Warning: Set Property Error! [size=17]\n", "EPC[0x88] Warning: Set Property Error! [size=1]\n",
          "EPC[0x89] Warning: Set Property Error! [size=2]\n", "EPC[0x8A] Warning: Set Property Error! [size=3]\n",
          "EPC[0x8B] Warning: Set Property Error! [size=3]\n", "EPC[0x8C] Warning: Set Property Error! [size=12]\n",
          "EPC[0x8D] Warning: Set Property Error! [size=12]\n",
          "EPC[0x8E] Warning: Set Property Error! [size=4]\n"}) {
        expected += lost;
        expected += warning;
    }
    expected += lost;
    expected += "EPC[0x9D] Set Property Error!-1 [size=3]\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(snapshot(node), zero_snapshot<node_profile_record_t>());

    // The disabled controller is passed over without an error, and the enabled object behind it
    // still gets its defaults.
    EXPECT_EQ(MidSetDefaultDeviceObject(0), MID_OK);
    EXPECT_EQ(snapshot(controller), zero_snapshot<controller_record_t>());
    EXPECT_EQ(generic.operating_status, 0x30);
}

TEST_F(LocalObjects, DeviceObjectFilterSelectsOneObject)
{
    // A filter of 0 selects all device objects, any other value the one with exactly that EOJ. No
    // match, as with 0x05FF02, is no error: the call gives MID_OK and fills nothing.
    struct {
        uint32_t filter;
        bool controller_filled;
        bool generic_filled;
    } cases[] = {
        {0x05FF01, true, false},  {0x013101, false, true}, {0x013001, false, false},
        {0x05FF02, false, false}, {0x000000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // New records for each case, since values filled in by the case before would look like a
        // match of this one.
        controller_record_t controller{};
        super_record_t generic{};
        std::array<local_object_t, 2> rows{{
            {EOJ_CONTROLLER, &controller, hostAppObjectCallback, 1, 0, {}},
            {0x013101, &generic, hostAppObjectCallback, 1, 0, {}},
        }};
        tavrisk_test::LocalObjectTable table(rows);
        EXPECT_EQ(MidSetDefaultDeviceObject(c.filter), MID_OK);
        EXPECT_EQ(controller.super.operating_status == 0x30, c.controller_filled);
        // 17 is the length of a get map in bit form: the count and 16 bytes. Together with 0x80
        // this shows that the maps were filled as well as the plain values.
        EXPECT_EQ(controller.super.get_map_len == 17, c.controller_filled);
        EXPECT_EQ(generic.operating_status == 0x30, c.generic_filled);
    }
}

// A remote write of 0xBF cannot change bit 15 of the stored value.
TEST_F(LocalObjects, RemoteWriteOfUniqueIdentifierKeepsBit15)
{
    fill_defaults();
    local_object_t& node = shipped(EOJ_NODE_PROFILE);
    const device_class_t* cls = nullptr;
    ASSERT_EQ(MidFindDeviceClass(EOJ_NODE_PROFILE, &cls), MID_OK);
    // Bit 15 comes from the stored value and the other 15 bits from the written one: 0x8000 stored
    // and 01 23 written give 0x8123, while 0x0000 stored and 81 23 written give 0x0123.
    struct {
        uint16_t stored;
        const char* written;
        uint16_t expected;
    } cases[] = {
        {0x0000, "81 23", 0x0123}, {0x8000, "01 23", 0x8123}, {0x8000, "FF FF", 0xFFFF},
        {0x0000, "7F FF", 0x7FFF}, {0x8001, "00 00", 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        uint8_t stored[2];
        // A local set takes the number in the host's byte order. The remote write below takes the
        // bytes as they stand in a frame, high byte first.
        store_host16(stored, c.stored);
        ASSERT_EQ(MidSetPropertyLocal(EOJ_NODE_PROFILE, 0xBF, 2, stored, 0), MID_OK);
        auto edt = frame(c.written);
        EXPECT_EQ(MidParseEdataWrite(&node, cls, EOJ_NODE_PROFILE, 0xBF, 2, edt.data(), ACCESS_CHECK_SET), MID_OK);
        EXPECT_EQ(local_node_profile_storage.unit_discript_info, c.expected);
    }
    // A local set is not the remote path: it stores bit 15 as given.
    uint8_t value[2];
    store_host16(value, 0x8123);
    ASSERT_EQ(MidSetPropertyLocal(EOJ_NODE_PROFILE, 0xBF, 2, value, 0), MID_OK);
    EXPECT_EQ(local_node_profile_storage.unit_discript_info, 0x8123);
}

TEST_F(LocalObjects, ApplicationCallback)
{
    fill_defaults();
    uint8_t value[255] = {0x31};
    uint8_t size = 1;
    EXPECT_EQ(hostAppObjectCallback(EOJ_CONTROLLER, 0x80, nullptr, nullptr, CB_MODE_READ), MID_OK);
    // 3 is neither the read nor the write mode.
    EXPECT_EQ(hostAppObjectCallback(EOJ_CONTROLLER, 0x80, value, &size, 3), MID_ERR_REFUSED);
    EXPECT_EQ(hostAppObjectCallback(EOJ_CONTROLLER, 0x80, nullptr, &size, CB_MODE_WRITE), MID_ERR_PARAM);
    EXPECT_EQ(hostAppObjectCallback(EOJ_CONTROLLER, 0x80, value, nullptr, CB_MODE_WRITE), MID_ERR_PARAM);
    // 0xBF holds two bytes, and size is 1.
    EXPECT_EQ(hostAppObjectCallback(EOJ_NODE_PROFILE, 0xBF, value, &size, CB_MODE_WRITE), MID_ERR_SIZE);
    // The write attempts above left the default in place.
    EXPECT_EQ(local_controller_storage.super.operating_status, 0x30);

    // Accepted: stored through the class, with the change recorded.
    local_object_t& controller = shipped(EOJ_CONTROLLER);
    // Filling the defaults already recorded changes, so they are cleared to let the count show
    // this write alone.
    tavrisk_test::clear_changes(controller);
    // The top byte of the EOJ is ignored: 0xAB05FF01 reaches the object 0x05FF01.
    EXPECT_EQ(hostAppObjectCallback(0xAB05FF01, 0x80, value, &size, CB_MODE_WRITE), MID_OK);
    EXPECT_EQ(local_controller_storage.super.operating_status, 0x31);
    EXPECT_EQ(controller.change_count, 1);

    // Refused by the range check: nothing stored, nothing printed.
    auto before = snapshot(local_controller_storage);
    value[0] = 0x35;
    DebugMask quiet(0);
    std::string text;
    int32_t status = -1;
    text = capture_stdout([&] { status = hostAppObjectCallback(EOJ_CONTROLLER, 0x80, value, &size, CB_MODE_WRITE); });
    EXPECT_EQ(status, MID_ERR_PARAM);
    EXPECT_EQ(text, "");
    EXPECT_EQ(snapshot(local_controller_storage), before);

    // A store that fails is reported whatever the mask.
    value[0] = 0x30;
    // 0x30 is in range, so the check passes and the store is what fails, as the shipped table has
    // no 0x05FF02. The mask is still 0 here, yet the line is printed.
    text = capture_stdout([&] { status = hostAppObjectCallback(0x05FF02, 0x80, value, &size, CB_MODE_WRITE); });
    EXPECT_EQ(status, MID_ERR_REFUSED);
    EXPECT_EQ(text, "[OPT_SET]Set Property Error! eoj[0x05FF02] epc[0x80] len[1]\n");
}
