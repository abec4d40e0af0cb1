/*
 * Drives the controller's get, set and check functions on a single record. Values go in as bytes
 * or hex text and come back as hex text, while the status and a snapshot of the record show what a
 * refused call left behind. The controller's own EPCs end up in its record; others go on to the
 * super class, whose fields are record.super. The range check needs neither record nor object, so
 * its test runs without the fixture.
 */
#include "classes/controller.hpp"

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

class Controller : public ::testing::Test, public tavrisk_test::ClassObject<controller_record_t> {
protected:
    Controller() : ClassObject(0x05FF01, ControllerGetProperty, ControllerSetProperty) {}
};

std::vector<uint8_t> filled(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

} // namespace

// Writes all nineteen values before reading the first, so two properties that shared bytes would
// overwrite each other and fail in the read loop. The fill byte is the EPC itself except for 0x80,
// which takes only certain values.
TEST_F(Controller, EveryPropertyKeepsItsOwnField)
{
    struct {
        uint32_t epc;
        std::vector<uint8_t> value;
    } cases[] = {
        {0xC0, filled(0xC0, 40)},  {0xC1, filled(0xC1, 2)},  {0xC2, filled(0xC2, 2)},  {0xC3, filled(0xC3, 40)},
        {0xC4, filled(0xC4, 2)},   {0xC5, filled(0xC5, 64)}, {0xC6, filled(0xC6, 1)},  {0xC7, filled(0xC7, 3)},
        {0xC8, filled(0xC8, 12)},  {0xC9, filled(0xC9, 4)},  {0xCA, filled(0xCA, 4)},  {0xCB, filled(0xCB, 2)},
        {0xCC, filled(0xCC, 1)},   {0xCD, filled(0xCD, 1)},  {0xCE, filled(0xCE, 17)}, {0xCF, filled(0xCF, 17)},
        {0xE0, filled(0xE0, 255)}, {0x80, filled(0x30, 1)},  {0x9F, filled(0x9F, 17)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(set(c.epc, c.value), MID_OK) << std::hex << c.epc;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epc);
        EXPECT_EQ(get(c.epc), hex(c.value));
    }
}

TEST_F(Controller, FixedAndVariableFields)
{
    // A variable field keeps a length, so AA BB CC DD after ten bytes reads back as four. A fixed
    // field has none: AA BB written over 01 02 03 reads AA BB 03. A value that is too long still
    // answers MID_OK but changes nothing.
    struct {
        const char* name;
        uint32_t epc;
        std::vector<const char*> writes;
        const char* read;
    } cases[] = {
        {"variable field before any write", 0xC0, {}, ""},
        {"fixed 16-bit field before any write", 0xC1, {}, "00 00"},
        {"shorter variable value replaces the length",
         0xC5,
         {"01 02 03 04 05 06 07 08 09 0A", "AA BB CC DD"},
         "AA BB CC DD"},
        {"shorter fixed value keeps the old last byte", 0xC7, {"01 02 03", "AA BB"}, "AA BB 03"},
        {"value longer than a fixed field is ignored", 0xC7, {"01 02 03", "AA BB CC DD"}, "01 02 03"},
        {"value longer than a variable field is ignored",
         0xC8,
         {"01 02", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C"},
         "01 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the bytes and lengths of the case before; 0xC7 is used by two cases, and the
        // first two need an unwritten record.
        record = {};
        for (const char* write : c.writes) {
            ASSERT_EQ(set(c.epc, write), MID_OK);
        }
        int32_t status = -1;
        EXPECT_EQ(get(c.epc, &status), c.read);
        EXPECT_EQ(status, MID_OK);
    }
    EXPECT_EQ(object.change_count, 0); // no controller property is announced
}

TEST_F(Controller, SuperClassServesTheOtherEpcs)
{
    ASSERT_EQ(set(0xC0, "01 02"), MID_OK);
    ASSERT_EQ(set(0x80, "31"), MID_OK);
    EXPECT_EQ(record.super.operating_status, 0x31);
    EXPECT_EQ(get(0x80), "31");
    EXPECT_EQ(object.change_count, 1); // the super class's announced 0x80

    // Taken after the accepted sets, so it is the state that both refused sets below must leave.
    auto before = snapshot(record);
    EXPECT_EQ(set(0x81, "01"), MID_ERR_SIZE); // super class status passed on unchanged
    EXPECT_EQ(set(0xD0, "01"), MID_ERR_PARAM);
    EXPECT_EQ(snapshot(record), before);
    // A refused get reads as "size 0" with MID_ERR_PARAM, unlike an unwritten variable field,
    // which reads as an empty string with MID_OK.
    for (uint32_t epc : {0xD5u, 0xB0u, 0xDFu}) {
        SCOPED_TRACE(epc);
        int32_t status = 0;
        EXPECT_EQ(get(epc, &status), "size 0");
        EXPECT_EQ(status, MID_ERR_PARAM);
    }

    tavrisk_test::expect_class_operations(object.eoj, ControllerGetProperty, ControllerSetProperty,
                                          ControllerCheckProperty, object, 0xC0);
}

TEST(ControllerCheck, ValuesAgainstTheirRanges)
{
    auto u16 = tavrisk_test::host16;
    // Dates are a year with its high byte first, then month and day: 07 D0 0C 1F is 31 December
    // 2000. 0xC9 lets the day, or month and day together, be zero, but refuses a day without a
    // month (07 D0 00 05) and a zero year. 0xCA refuses day 0. FF FF FF FF passes for 0xC9 only as
    // a whole, so FF FF FF FE fails.
    struct {
        uint32_t epc;
        std::vector<uint8_t> value;
        int32_t status;
    } cases[] = {
        {0xC2, u16(0), MID_ERR_PARAM},
        {0xC2, u16(1), MID_OK},
        {0xC2, u16(65533), MID_OK},
        {0xC2, u16(65534), MID_ERR_PARAM},
        {0xC1, u16(0), MID_OK},
        {0xC1, u16(65535), MID_ERR_PARAM},
        {0xCB, u16(65534), MID_ERR_PARAM},
        {0xC9, frame("FF FF FF FF"), MID_OK},
        {0xC9, frame("07 D0 00 00"), MID_OK},
        {0xC9, frame("07 D0 00 05"), MID_ERR_PARAM},
        {0xC9, frame("07 D0 0C 00"), MID_OK},
        {0xC9, frame("07 D0 0C 1F"), MID_OK},
        {0xC9, frame("07 D0 0C 20"), MID_ERR_PARAM},
        {0xC9, frame("07 D0 0D 01"), MID_ERR_PARAM},
        {0xC9, frame("00 00 01 01"), MID_ERR_PARAM},
        {0xC9, frame("FF FF FF FE"), MID_ERR_PARAM},
        {0xCA, frame("07 D0 01 00"), MID_ERR_PARAM},
        {0xCA, frame("07 D0 01 01"), MID_OK},
        {0xCC, frame("00"), MID_OK},
        {0xCC, frame("08"), MID_OK},
        {0xCC, frame("01"), MID_ERR_PARAM},
        {0xCC, frame("05"), MID_ERR_PARAM},
        {0xC6, frame("FF"), MID_OK},
        {0xC6, frame("44"), MID_OK},
        {0xC6, frame("45"), MID_ERR_PARAM},
        {0xCD, frame("42"), MID_OK},
        {0xCD, frame("43"), MID_ERR_PARAM},
        {0xC0, frame("00"), MID_OK},
        {0xE0, frame("FF"), MID_OK},
        {0x80, frame("32"), MID_ERR_PARAM}, // handed to the super class
        {0x84, u16(0xFFFF), MID_RANGE_OVERFLOW},
        {0xD0, frame("00"), MID_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.epc << " " << hex(c.value));
        std::vector<uint8_t> value = c.value;
        // The check gets a pointer but no length, so the zeros behind these values of one to four
        // bytes keep a wider read inside the buffer.
        value.resize(8, 0);
        EXPECT_EQ(ControllerCheckProperty(c.epc, value.data(), 0), c.status);
    }
}
