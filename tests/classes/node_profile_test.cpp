/*
 * Exercises the get, set and check functions of the node profile class. The fixture ties get and
 * set to one record, which the tests fill through set, read back as hex text through get, or
 * compare whole as a snapshot. Check takes a bare value and needs no object, so its range test
 * runs without the fixture. GoogleTest builds a new fixture for each test, so steps build on one
 * another only inside one test.
 */
#include "classes/node_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::snapshot;

namespace {

class NodeProfile : public ::testing::Test, public tavrisk_test::ClassObject<node_profile_record_t> {
protected:
    NodeProfile() : ClassObject(0x0EF001, NodeProfileGetProperty, NodeProfileSetProperty) {}
};

std::vector<uint8_t> filled(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

} // namespace

TEST_F(NodeProfile, EveryPropertyKeepsItsOwnField)
{
    // Most values repeat the EPC's own number, so a get that returned another property's field
    // would show at once. 0x80 and 0x88 carry ordinary status codes instead.
    struct {
        uint32_t epc;
        std::vector<uint8_t> value;
    } cases[] = {
        {0x80, frame("31")},       {0x82, filled(0x82, 4)},   {0x83, filled(0x83, 17)}, {0x88, frame("41")},
        {0x89, filled(0x89, 2)},   {0x8A, filled(0x8A, 3)},   {0x8B, filled(0x8B, 3)},  {0x8C, filled(0x8C, 12)},
        {0x8D, filled(0x8D, 12)},  {0x8E, filled(0x8E, 4)},   {0x9D, filled(0x9D, 17)}, {0x9E, filled(0x9E, 17)},
        {0x9F, filled(0x9F, 17)},  {0xBF, filled(0xBF, 2)},   {0xD3, filled(0xD3, 3)},  {0xD4, filled(0xD4, 2)},
        {0xD5, filled(0xD5, 253)}, {0xD6, filled(0xD6, 253)}, {0xD7, filled(0xD7, 17)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(set(c.epc, c.value), MID_OK) << std::hex << c.epc;
    }
    // Reading starts only after the last write. With each get right behind its set, a later set
    // that spilled into an earlier field would go unnoticed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epc);
        EXPECT_EQ(get(c.epc), hex(c.value));
    }
}

TEST_F(NodeProfile, LengthsOfReadValues)
{
    struct {
        const char* name;
        uint32_t epc;
        const char* written; // nullptr: nothing written yet
        const char* read;
    } cases[] = {
        {"identification number is always 17 bytes", 0x83, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
         "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
        {"empty identification number", 0x83, nullptr, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"property map of 5 bytes", 0x9F, "04 80 82 83 88", "04 80 82 83 88"},
        {"instance list S of 4 bytes", 0xD6, "01 05 FF 01", "01 05 FF 01"},
        {"instance count of 2 bytes keeps its third byte zero", 0xD3, "00 01", "00 01 00"},
        {"empty instance list", 0xD5, nullptr, ""},
        {"unique identifier", 0xBF, "12 34", "12 34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows reuse EPCs, so the record is cleared first: without this the second 0x83 row would
        // read the 17 bytes written by the first instead of zeros.
        record = {};
        if (c.written != nullptr) {
            ASSERT_EQ(set(c.epc, c.written), MID_OK);
        }
        int32_t status = -1;
        EXPECT_EQ(get(c.epc, &status), c.read);
        EXPECT_EQ(status, MID_OK);
    }
}

// No super class behind the node profile: what it does not serve is refused here.
TEST_F(NodeProfile, RefusesWhatItDoesNotServe)
{
    // Puts a nonzero byte in the record before the snapshot, so a refused set that cleared the
    // record would show as well as one that wrote to it.
    ASSERT_EQ(set(0x80, "30"), MID_OK);
    auto before = snapshot(record);
    for (uint32_t epc : {0x81u, 0x84u, 0x87u, 0x8Fu, 0x97u, 0xD8u}) {
        SCOPED_TRACE(epc);
        int32_t status = 0;
        // This text marks a refused read. A successful read of an empty property gives an empty
        // string instead, as 0xD5 does above.
        EXPECT_EQ(get(epc, &status), "size 0");
        EXPECT_EQ(status, MID_ERR_PARAM);
        EXPECT_EQ(set(epc, "41"), MID_ERR_PARAM);
        uint8_t value[4] = {0x41};
        EXPECT_EQ(NodeProfileCheckProperty(epc, value, 0), MID_ERR_PARAM);
    }
    EXPECT_EQ(set(0x8A, "01 02 03 04"), MID_ERR_PARAM); // longer than the field
    EXPECT_EQ(snapshot(record), before);

    uint8_t value[255] = {};
    // The 9 is a marker: a call refused for a null argument must return before it touches the
    // size, so it is still 9 after the three gets.
    uint8_t size = 9;
    EXPECT_EQ(NodeProfileGetProperty(nullptr, 0x80, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(NodeProfileGetProperty(&object, 0x80, nullptr, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(NodeProfileGetProperty(&object, 0x80, &size, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(NodeProfileSetProperty(nullptr, 0x80, 1, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(NodeProfileSetProperty(&object, 0x80, 1, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(NodeProfileCheckProperty(0x80, nullptr, 0), MID_ERR_PARAM);
}

// 0x80 and 0xD5 record; 0x88 does not (a device object's would).
TEST_F(NodeProfile, ChangesAreRecordedForOperatingStatusAndInstanceList)
{
    // The third column is the running total of changes, the last the change map. In the map the
    // EPC's low digit picks the byte and its high digit minus 8 the bit: 0xD5 is byte 5, bit 5,
    // hence 20. A repeated value leaves the total alone.
    const change_step steps[] = {
        {0x88, "42", 0, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x88, "41", 0, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x80, "30", 1, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x80, "31", 2, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x80, "31", 2, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0xD5, "01 05 FF 01", 3, "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"},
        {0xD5, "01 05 FF 01", 3, "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"},
        {0xD5, "01 05 FF 02", 4, "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"},
        {0xD5, "02 05 FF 01 05 FF 02", 5, "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"},
        {0xD5, "02 05 FF 01", 5, "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"}, // same leading bytes
        {0xD6, "01 05 FF 03", 5, "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"},
        {0xBF, "00 01", 5, "01 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"},
    };
    expect_changes(steps);
    // The two 0x88 writes were stored even though neither was counted: the last one, 41, is in the
    // record.
    EXPECT_EQ(record.fail_status, 0x41);
}

TEST(NodeProfileCheck, ValuesAgainstTheirRanges)
{
    // The first byte of 0xD5 is a count of 3-byte entries. 0x54 is 84, and 1 + 84 * 3 = 253 fills
    // the field exactly; 0x55 would need 256. In 0x8E year 0 passes, but month 13 and day 0 do
    // not.
    struct {
        uint32_t epc;
        const char* value;
        int32_t status;
    } cases[] = {
        {0x80, "30", MID_OK},
        {0x80, "32", MID_ERR_PARAM},
        {0x88, "42", MID_OK},
        {0x88, "40", MID_ERR_PARAM},
        {0x8E, "00 00 01 01", MID_OK},
        {0x8E, "07 D0 0D 01", MID_ERR_PARAM},
        {0x8E, "07 D0 01 00", MID_ERR_PARAM},
        {0xD5, "54", MID_OK},
        {0xD5, "55", MID_ERR_PARAM},
        {0xBF, "FF FF", MID_OK},
        {0xD7, "FF", MID_OK},
        {0x82, "FF FF FF FF", MID_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.epc << " " << c.value);
        auto value = frame(c.value);
        // Check receives no size, so one-byte rows are padded with zeros to give it bytes to read
        // for wider properties.
        value.resize(8, 0);
        EXPECT_EQ(NodeProfileCheckProperty(c.epc, value.data(), 0), c.status);
    }
}
