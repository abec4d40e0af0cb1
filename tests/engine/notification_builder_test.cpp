/*
 * Checks how an announcement frame is built from the stored properties of a local object. Each
 * test describes a call as an announcement, and announce runs it against a buffer of that capacity
 * while capturing the debug output, so status, size, frame and messages can be compared together.
 * The cases separate what is left out with the frame still sent, namely unreadable or oversized
 * properties, from what fails the call, namely illegal arguments and unknown objects. The object
 * table and property storage are shared state outside the builder, so defaults are refilled before
 * each test and some tests put their own table in place.
 */
#include "engine/notification_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::DebugMask;
using tavrisk_test::hex;
using tavrisk_test::LocalObjectTable;

namespace {

constexpr int16_t FULL_CAPACITY = 2048;

struct announced {
    // Starts at a value that the builder must overwrite.
    int32_t status = -1;
    int16_t size = 0;
    std::string frame; // the size bytes built, on success
    std::string output;
};

// A plain valid request by default, so a test names just the fields that matter to it. The mask
// keeps error messages on, which lets the tests compare their text.
struct announcement {
    uint32_t eoj = EOJ_NODE_PROFILE;
    std::vector<uint8_t> epcs;
    int16_t capacity = FULL_CAPACITY;
    uint8_t esv = ESV_INF;
    uint32_t deoj = EOJ_NODE_PROFILE;
    uint16_t tid = 0x0102;
    uint16_t mask = DEBUG_ERROR;
};

// Builds into a heap buffer of exactly the capacity, so a write past it trips ASan.
announced announce(const announcement& a)
{
    auto buffer = std::make_unique<uint8_t[]>(a.capacity > 0 ? static_cast<size_t>(a.capacity) : 0);
    announced result;
    // size works both ways: it goes in as the capacity and comes back as the length built.
    result.size = a.capacity;
    DebugMask debug(a.mask);
    result.output = capture_stdout([&] {
        // The builder takes the EPC count as one byte, so a list here must not exceed 255 entries.
        result.status = MidCreateNotification(a.eoj, a.deoj, a.esv, a.epcs.data(),
                                              static_cast<uint8_t>(a.epcs.size()), a.tid, buffer.get(), &result.size);
    });
    // After a failed call size still holds the capacity and the buffer holds no frame. The second
    // condition keeps hex from reading past the buffer if the reported size were too large; frame
    // then stays empty and the comparison fails.
    if (result.status == MID_OK && result.size <= a.capacity) {
        result.frame = hex(buffer.get(), static_cast<size_t>(result.size));
    }
    return result;
}

// The assertion in SetUp is fatal, so a test body does not run on half-filled storage.
class NotificationBuilder : public ::testing::Test {
protected:
    // Every test starts from the defaults of the shipped objects.
    void SetUp() override { ASSERT_TRUE(tavrisk_test::fill_shipped_defaults()); }
};

} // namespace

TEST_F(NotificationBuilder, StartUpAnnouncementCarriesTheInstanceList)
{
    // With the dump bit set, a finished frame is also printed: 18 bytes, as one row of 16 and one
    // of 2.
    announced startup = announce({.epcs = {0xD5}, .tid = 0, .mask = DEBUG_ERROR | DEBUG_DUMP});
    EXPECT_EQ(startup.status, MID_OK);
    EXPECT_EQ(startup.frame, "10 81 00 00 0E F0 01 0E F0 01 73 01 D5 04 01 05 FF 01");
    EXPECT_EQ(startup.size, 18);
    EXPECT_EQ(startup.output, "--- Announce 18 bytes ---\n"
                              "10 81 00 00 0e f0 01 0e f0 01 73 01 d5 04 01 05 \n"
                              "ff 01 \n"
                              "-------------------------\n");
}

TEST_F(NotificationBuilder, LeavesOutWhatCannotBeAnnounced)
{
    announced skipped = announce({.epcs = {0x80, 0x00, 0x88}});
    // OPC is 2 for three EPCs asked for, as it counts the blocks written. The skipped 0x00 leaves
    // no gap between its neighbours.
    EXPECT_EQ(skipped.frame, "10 81 01 02 0E F0 01 0E F0 01 73 02 80 01 30 88 01 42");
    EXPECT_EQ(skipped.output, "[MidCreateNotification]:not invalid EPC[0x00][ix=1]\n");

    // Nothing announceable still gives a frame, with OPC 0.
    announced none = announce({.epcs = {0x00}, .mask = 0});
    EXPECT_EQ(none.status, MID_OK);
    EXPECT_EQ(none.frame, "10 81 01 02 0E F0 01 0E F0 01 73 00");
}

TEST_F(NotificationBuilder, StopsAtTheFirstValueThatDoesNotFit)
{
    // 0x00 after the value that does not fit is never looked at.
    announced cut = announce({.epcs = {0x80, 0x8A, 0x00}, .capacity = 19});
    EXPECT_EQ(cut.status, MID_OK);
    EXPECT_EQ(cut.frame, "10 81 01 02 0E F0 01 0E F0 01 73 01 80 01 30");
    // 80 01 30 ends at 15, and 8A with 3 data bytes would end at 20, one more than the 19
    // available. This is the sole message; a line about 0x00 would show that the walk had gone on.
    EXPECT_EQ(cut.output, "[MidCreateNotification]:send buf size over [max_size=19]<[size=20]\n");

    announced exact = announce({.epcs = {0x80, 0x8A}, .capacity = 20});
    EXPECT_EQ(exact.frame, "10 81 01 02 0E F0 01 0E F0 01 73 02 80 01 30 8A 03 00 00 00");
}

TEST_F(NotificationBuilder, ValuesGoOutInWireForm)
{
    uint8_t value[2];
    // The value is handed to the setter in host byte order; the frame below must carry it as 12 34
    // whatever the order of the machine.
    store_host16(value, 0x1234);
    {
        DebugMask quiet(0);
        ASSERT_EQ(MidSetPropertyLocal(EOJ_CONTROLLER, 0x99, 2, value, 0), MID_OK);
    }
    // The SEOJ is the object's EOJ reduced to 24 bits; any ESV and destination are taken.
    announced controller =
        announce({.eoj = 0xFF000000 | EOJ_CONTROLLER, .epcs = {0x99, 0x80}, .esv = ESV_INFC, .deoj = 0x05FF02});
    // Blocks follow the order of the EPC list, here 0x99 before 0x80, not numeric order.
    EXPECT_EQ(controller.frame, "10 81 01 02 05 FF 01 05 FF 02 74 02 99 02 12 34 80 01 30");
}

TEST_F(NotificationBuilder, RefusesIllegalArguments)
{
    std::vector<uint8_t> list = {0x80};
    uint8_t frame[FULL_CAPACITY];
    int16_t size = FULL_CAPACITY;
    // One byte less than the 12-byte header.
    int16_t small = 11;
    struct call {
        const char* what;
        uint32_t eoj;
        uint32_t deoj;
        uint8_t esv;
        const uint8_t* list;
        uint8_t count;
        uint8_t* frame;
        int16_t* size;
    };
    const call calls[] = {
        {"count 0", EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, ESV_INF, list.data(), 0, frame, &size},
        {"esv 0", EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, 0, list.data(), 1, frame, &size},
        {"no list", EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, ESV_INF, nullptr, 1, frame, &size},
        {"eoj 0 in its low 24 bits", 0x01000000, EOJ_NODE_PROFILE, ESV_INF, list.data(), 1, frame, &size},
        {"deoj 0", EOJ_NODE_PROFILE, 0, ESV_INF, list.data(), 1, frame, &size},
        {"no frame", EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, ESV_INF, list.data(), 1, nullptr, &size},
        {"no size", EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, ESV_INF, list.data(), 1, frame, nullptr},
        {"no room for the header", EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, ESV_INF, list.data(), 1, frame, &small},
    };
    DebugMask debug(DEBUG_ERROR);
    // Each row spoils one argument and keeps the rest valid, so no other check can account for the
    // refusal.
    for (const call& c : calls) {
        SCOPED_TRACE(c.what);
        int32_t status = -1;
        std::string output = capture_stdout(
            [&] { status = MidCreateNotification(c.eoj, c.deoj, c.esv, c.list, c.count, 1, c.frame, c.size); });
        EXPECT_EQ(status, MID_ERR_PARAM);
        EXPECT_EQ(output, "[MidCreateNotification]:illigal param\n");
    }
    // A refused call leaves the caller's size as it was, so the same variable could serve for
    // another try.
    EXPECT_EQ(size, FULL_CAPACITY);
    EXPECT_EQ(small, 11);
}

TEST_F(NotificationBuilder, UnknownObjectsGive51)
{
    announced missing = announce({.eoj = 0x05FF02, .epcs = {0x80}});
    EXPECT_EQ(missing.status, MID_ERR_NOT_FOUND);
    // Looking up the object in the local table comes first, and it has no row for this code.
    EXPECT_EQ(missing.output, "[MidCreateNotification]:local object not find [eoj=0x5FF02]\n");

    local_object_t outside_row[] = {{0x013001, nullptr, nullptr, 1, 0, {}}}; // class outside the device class table
    LocalObjectTable outside(outside_row);
    // The row is found although 0xAB is in the top byte, so the lookup uses the low 24 bits, while
    // the message prints the code as passed. The failure then comes from the class lookup, with
    // the same status but a different message.
    announced unknown = announce({.eoj = 0xAB013001, .epcs = {0x80}});
    EXPECT_EQ(unknown.status, MID_ERR_NOT_FOUND);
    EXPECT_EQ(unknown.output, "[MidCreateNotification]:device table not find [veoj=0xAB013001]\n");
}

TEST_F(NotificationBuilder, WorksForAnyLocalObjectTable)
{
    // A node profile with 85 device objects: the instance list takes two pages.
    tavrisk_test::node_with_devices node(85);
    std::vector<uint8_t> first_page = node.instance_page(84);
    LocalObjectTable table(node.rows);
    std::string pages = "D5 FD " + hex(first_page) + " D5 04 01 01 31 55";

    // Each page is a block of its own under the same EPC, which makes OPC 2 for a single EPC asked
    // for.
    EXPECT_EQ(announce({.epcs = {0xD5}}).frame, "10 81 01 02 0E F0 01 0E F0 01 73 02 " + pages);

    // Room for the first page only: the second is skipped and the next EPC still goes out.
    announced cut = announce({.epcs = {0xD5, 0x80}, .capacity = 12 + 255 + 5});
    // An instance list page that does not fit does not end the walk, unlike an ordinary value. The
    // first page ends at 267, the second would need 6 of the 5 bytes left, and 80 01 30 then ends
    // at 270 of 272.
    EXPECT_EQ(cut.frame, "10 81 01 02 0E F0 01 0E F0 01 73 02 D5 FD " + hex(first_page) + " 80 01 30");

    // A device object whose storage is missing cannot be read.
    announced unreadable = announce({.eoj = 0x013101, .epcs = {0x80}});
    // A failed read drops the property, not the call: the frame is still built, with OPC 0.
    EXPECT_EQ(unreadable.status, MID_OK);
    EXPECT_EQ(unreadable.frame, "10 81 01 02 01 31 01 0E F0 01 73 00");
    // Matched up to "ret=" so that the test does not depend on the code of the failed read.
    EXPECT_NE(unreadable.output.find("[MidCreateNotification]:get property error [ix=0][epc=0x80][ret="),
              std::string::npos);
}
