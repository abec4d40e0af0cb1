/*
 * Exercises storing, reading and checking of the super class's properties, addressed by EPC. The
 * fixture ties one record to one object, and set and get go through SuperSetProperty and
 * SuperGetProperty unless a test names another function. The refusals of set seen here concern the
 * EPC or the length, while the check functions receive no length and judge the value. Refusals,
 * null arguments and ranges are run through the Super and the Generic functions alike, to pin down
 * where their answers agree or differ.
 */
#include "classes/super_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::host16;
using tavrisk_test::host32;
using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::snapshot;

namespace {

// "AA" repeated n times, as hex text.
std::string repeat(const char* byte, int n)
{
    // Each byte is followed by a space, the last one included, so the result can take a further
    // byte directly but needs normalising before it is compared with text read back.
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += byte;
        text += ' ';
    }
    return text;
}

class SuperClass : public ::testing::Test, public tavrisk_test::ClassObject<super_record_t> {
protected:
    SuperClass() : ClassObject(0x013101, SuperGetProperty, SuperSetProperty) {}
};

} // namespace

// Every field at once: a wrong offset or width would spill into a neighbour.
TEST_F(SuperClass, EveryPropertyKeepsItsOwnField)
{
    // Many filler bytes equal the EPC itself, so a byte found in the wrong field tells which write
    // put it there. Leading bytes agree with the length that follows: 01 and FE stand before 16
    // more bytes, and the map counts 10 (hex) and 03 before 16 and three.
    struct {
        uint32_t epc;
        std::string value;
    } cases[] = {
        {0x80, "31"},
        {0x81, "01 " + repeat("81", 16)},
        {0x82, repeat("82", 4)},
        {0x83, "FE " + repeat("83", 16)},
        {0x84, repeat("84", 2)},
        {0x85, repeat("85", 4)},
        {0x86, repeat("86", 225)},
        {0x87, "64"},
        {0x88, "41"},
        {0x89, repeat("89", 2)},
        {0x8A, repeat("8A", 3)},
        {0x8B, repeat("8B", 3)},
        {0x8C, repeat("8C", 12)},
        {0x8D, repeat("8D", 12)},
        {0x8E, "07 D0 01 01"},
        {0x8F, "42"},
        {0x93, "61"},
        {0x97, "17 3B"},
        {0x98, "07 D1 02 03"},
        {0x99, repeat("99", 2)},
        {0x9A, "42 " + repeat("9A", 4)},
        {0x9D, "10 " + repeat("9D", 16)},
        {0x9E, "03 80 81 87"},
        {0x9F, repeat("9F", 17)},
    };
    // All writes come before the first read; reading back after each write would miss a later
    // field overwriting an earlier one.
    for (const auto& c : cases) {
        ASSERT_EQ(set(c.epc, c.value), MID_OK) << std::hex << c.epc;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epc);
        int32_t status = -1;
        EXPECT_EQ(get(c.epc, &status), hex(frame(c.value)));
        EXPECT_EQ(status, MID_OK);
    }
}

TEST_F(SuperClass, NumbersAreStoredInHostOrder)
{
    // The bytes are laid out as the machine does it, so comparing with plain numbers in the record
    // holds for either byte order. On a little-endian host 0x1234 is set as 34 12.
    ASSERT_EQ(set(0x84, host16(0x1234)), MID_OK);
    ASSERT_EQ(set(0x85, host32(999999999)), MID_OK);
    ASSERT_EQ(set(0x89, host16(0x0102)), MID_OK);
    ASSERT_EQ(set(0x99, host16(500)), MID_OK);
    EXPECT_EQ(record.instant_used_electric_energy, 0x1234);
    EXPECT_EQ(record.total_used_electric_energy, 999999999u);
    EXPECT_EQ(record.error_description, 0x0102);
    EXPECT_EQ(record.power_restriction_setting, 500);
    EXPECT_EQ(get(0x84), hex(host16(0x1234)));
    EXPECT_EQ(get(0x85), hex(host32(999999999)));
}

TEST_F(SuperClass, LengthOfMarkedAndCountedFieldsFollowsTheRecord)
{
    // The content decides the length here. An identification number is 17 bytes after FE and nine
    // otherwise, so 17 bytes written with a leading 00 come back as their first nine. A map is its
    // count plus one, so 04 gives five bytes, but an empty map reads as nothing at all.
    struct {
        const char* name;
        uint32_t epc;
        const char* written; // nullptr: nothing written yet
        const char* read;
    } cases[] = {
        {"empty location is one byte", 0x81, nullptr, "00"},
        {"one-byte location", 0x81, "4A", "4A"},
        {"empty identification number is nine bytes", 0x83, nullptr, "00 00 00 00 00 00 00 00 00"},
        {"identification number without 0xFE", 0x83, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
         "00 01 02 03 04 05 06 07 08"},
        {"empty fault code", 0x86, nullptr, ""},
        {"four-byte fault code", 0x86, "01 02 03 04", "01 02 03 04"},
        {"empty property map", 0x9F, nullptr, ""},
        {"five-byte property map", 0x9F, "04 80 81 82 83", "04 80 81 82 83"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record = {};
        if (c.written != nullptr) {
            ASSERT_EQ(set(c.epc, c.written), MID_OK);
        }
        int32_t status = -1;
        EXPECT_EQ(get(c.epc, &status), c.read);
        EXPECT_EQ(status, MID_OK);
    }
}

TEST_F(SuperClass, ShorterValueLeavesZerosBehindIt)
{
    // The full-width write comes first so that a set copying only its own bytes would be caught
    // leaving AA behind the 03.
    ASSERT_EQ(set(0x8C, repeat("AA", 12)), MID_OK);
    ASSERT_EQ(set(0x8C, "01 02 03"), MID_OK);
    EXPECT_EQ(get(0x8C), "01 02 03 00 00 00 00 00 00 00 00 00");

    ASSERT_EQ(set(0x9E, repeat("BB", 17)), MID_OK);
    ASSERT_EQ(set(0x9E, "02 80 81"), MID_OK);
    EXPECT_EQ(get(0x9E), "02 80 81");
    // Reading stops after the count of two and cannot show the tail, so the record's 17 bytes are
    // compared directly: three written, 13 from repeat, and a last 00 without a trailing space.
    EXPECT_EQ(hex(record.set_property_map, 17), "02 80 81 " + repeat("00", 13) + "00");

    ASSERT_EQ(set(0x86, repeat("CC", 225)), MID_OK);
    ASSERT_EQ(set(0x86, "01 02"), MID_OK);
    EXPECT_EQ(get(0x86), "01 02");
    EXPECT_EQ(record.manufacture_specific_error_code[2], 0);
}

TEST_F(SuperClass, RefusedSetLeavesRecordUnchanged)
{
    // Both functions refuse the same values, but a location of the wrong length is MID_ERR_SIZE
    // from one and MID_ERR_PARAM from the other. A leading 01 calls for 17 bytes in all, so one
    // byte and 16 bytes both fail.
    struct {
        const char* name;
        uint32_t epc;
        std::string value;
        int32_t super_status;
        int32_t generic_status;
    } cases[] = {
        {"location code announced but one byte", 0x81, "01", MID_ERR_SIZE, MID_ERR_PARAM},
        {"plain location of two bytes", 0x81, "4A 00", MID_ERR_SIZE, MID_ERR_PARAM},
        {"location code of 16 bytes", 0x81, "01 " + repeat("00", 15), MID_ERR_SIZE, MID_ERR_PARAM},
        {"EPC not in the super class", 0x90, "41", MID_ERR_PARAM, MID_ERR_PARAM},
        {"EPC of a device class", 0xB0, "41", MID_ERR_PARAM, MID_ERR_PARAM},
        {"longer than the field", 0x82, "01 02 03 04 05", MID_ERR_PARAM, MID_ERR_PARAM},
    };
    // A nonzero location is stored so that a refused set which cleared the field would show. This
    // store records a change itself, which is why the changes are cleared before the cases run.
    ASSERT_EQ(set(0x81, "4A"), MID_OK);
    tavrisk_test::clear_changes(object);
    auto before = snapshot(record);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(c.epc, c.value, SuperSetProperty), c.super_status);
        EXPECT_EQ(set(c.epc, c.value, GenericSetProperty), c.generic_status);
        EXPECT_EQ(snapshot(record), before);
        EXPECT_EQ(object.change_count, 0);
    }
}

TEST_F(SuperClass, GetOfUnservedEpcGivesSizeZero)
{
    for (uint32_t epc : {0x90u, 0x9Bu, 0xB0u, 0x7Fu}) {
        SCOPED_TRACE(epc);
        int32_t status = 0;
        EXPECT_EQ(get(epc, &status, SuperGetProperty), "size 0");
        EXPECT_EQ(status, MID_ERR_PARAM);
        EXPECT_EQ(get(epc, &status, GenericGetProperty), "size 0");
        EXPECT_EQ(status, MID_ERR_PARAM);
    }
}

TEST_F(SuperClass, NullArgumentsAreRefusedAndSizeLeftAlone)
{
    uint8_t value[255] = {};
    // Nonzero on purpose: a get of an unserved EPC reports size 0, so a 7 that survives shows that
    // null arguments are refused before the size is written.
    uint8_t size = 7;
    for (class_get_fn fn : {SuperGetProperty, GenericGetProperty}) {
        EXPECT_EQ(fn(nullptr, 0x80, &size, value, 0), MID_ERR_PARAM);
        EXPECT_EQ(fn(&object, 0x80, nullptr, value, 0), MID_ERR_PARAM);
        EXPECT_EQ(fn(&object, 0x80, &size, nullptr, 0), MID_ERR_PARAM);
        EXPECT_EQ(size, 7);
    }
    for (class_set_fn fn : {SuperSetProperty, GenericSetProperty}) {
        EXPECT_EQ(fn(nullptr, 0x80, 1, value, 0), MID_ERR_PARAM);
        EXPECT_EQ(fn(&object, 0x80, 1, nullptr, 0), MID_ERR_PARAM);
    }
    // The object exists but the pointers inside it are null, so the functions must look past their
    // own arguments to refuse it.
    local_object_t without_storage{0x013101, nullptr, nullptr, 1, 0, {}};
    EXPECT_EQ(SuperGetProperty(&without_storage, 0x80, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(SuperSetProperty(&without_storage, 0x80, 1, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(SuperCheckProperty(0x80, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(GenericCheckProperty(0x80, nullptr, 0), MID_ERR_PARAM);
}

// Only the announced properties (0x80, 0x81, 0x88) record, and only real changes.
TEST_F(SuperClass, ChangesAreRecordedForAnnouncedPropertiesOnly)
{
    // Counts and maps are cumulative, as the steps share one record. The low digit of the EPC
    // picks the map byte and the high digit, counted from 8, the bit: 0x88 sets bit 0 of byte 8. A
    // bit stays set while the count goes on, as the second change of 0x80 shows. Setting 0x81 to
    // 00 equals the stored zero and counts nothing.
    const change_step steps[] = {
        {0x80, "30", 1, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x80, "30", 1, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x87, "10", 1, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x80, "31", 2, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0x88, "42", 3, "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
        {0x88, "42", 3, "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
        {0x81, "00", 3, "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
        {0x81, "4A", 4, "01 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
        {0x9D, "01 80", 4, "01 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
        {0x8F, "41", 4, "01 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
    };
    expect_changes(steps);
}

TEST(SuperClassCheck, ValuesAgainstTheirRanges)
{
    auto b = [](const char* text) { return frame(text); };
    // 0x84 accepts numbers up to 65533, because the two values above are codes with a status of
    // their own. 0x8E takes years 0 to 9999 (27 0F), whereas 0x98 refuses year 0. A lone 01 for
    // 0x81 passes here although set refuses it for its length.
    struct {
        uint32_t epc;
        std::vector<uint8_t> value;
        int32_t status;
    } cases[] = {
        {0x80, b("30"), MID_OK},
        {0x80, b("31"), MID_OK},
        {0x80, b("32"), MID_ERR_PARAM},
        {0x81, b("01"), MID_OK},
        {0x81, b("02"), MID_ERR_PARAM},
        {0x81, b("03"), MID_ERR_PARAM},
        {0x81, b("07"), MID_ERR_PARAM},
        {0x81, b("08"), MID_OK},
        {0x82, b("FF FF FF FF"), MID_OK},
        {0x84, host16(65533), MID_OK},
        {0x84, host16(0xFFFF), MID_RANGE_OVERFLOW},
        {0x84, host16(0xFFFE), MID_RANGE_UNDERFLOW},
        {0x85, host32(999999999), MID_OK},
        {0x85, host32(1000000000), MID_ERR_PARAM},
        {0x87, b("64"), MID_OK},
        {0x87, b("65"), MID_ERR_PARAM},
        {0x88, b("41"), MID_OK},
        {0x88, b("43"), MID_ERR_PARAM},
        {0x8F, b("42"), MID_OK},
        {0x8F, b("40"), MID_ERR_PARAM},
        {0x8E, b("00 00 01 01"), MID_OK},
        {0x8E, b("27 0F 0C 1F"), MID_OK},
        {0x8E, b("27 10 01 01"), MID_ERR_PARAM},
        {0x8E, b("07 D0 00 01"), MID_ERR_PARAM},
        {0x8E, b("07 D0 0D 01"), MID_ERR_PARAM},
        {0x8E, b("07 D0 01 00"), MID_ERR_PARAM},
        {0x8E, b("07 D0 02 1F"), MID_OK}, // the day is not held against the month
        {0x8E, b("07 D0 01 20"), MID_ERR_PARAM},
        {0x98, b("00 00 01 01"), MID_ERR_PARAM},
        {0x98, b("00 01 01 01"), MID_OK},
        {0x93, b("41"), MID_OK},
        {0x93, b("62"), MID_OK},
        {0x93, b("43"), MID_ERR_PARAM},
        {0x93, b("63"), MID_ERR_PARAM},
        {0x97, b("17 3B"), MID_OK},
        {0x97, b("18 00"), MID_ERR_PARAM},
        {0x97, b("00 3C"), MID_ERR_PARAM},
        {0x9A, b("44 00 00 00 01"), MID_OK},
        {0x9A, b("45 00 00 00 01"), MID_ERR_PARAM},
        {0x9F, b("FF"), MID_OK},
        {0x90, b("41"), MID_ERR_PARAM},
        {0x9B, b("00"), MID_ERR_PARAM},
        {0x7F, b("00"), MID_ERR_PARAM},
        {0xA0, b("00"), MID_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.epc << " " << hex(c.value));
        for (class_check_fn fn : {SuperCheckProperty, GenericCheckProperty}) {
            // The padding gives each check eight bytes to look at, as it is told no length; the
            // longest value in the table has five, so resizing cuts nothing off.
            std::vector<uint8_t> value = c.value;
            value.resize(8, 0);
            std::vector<uint8_t> before = value;
            EXPECT_EQ(fn(c.epc, value.data(), 0), c.status);
            EXPECT_EQ(value, before); // the codes are met, never written, by these checks
        }
    }
}
