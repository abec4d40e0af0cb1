/*
 * Tests how the storage battery class stores, reads, checks and reports its properties, using a
 * fixture with two battery records, first and second, whose object entries are rows[0] and
 * rows[1]. Values usually travel through set_local and get_local, which pick a battery by its
 * object code. Where a test needs an odd size or an unknown EPC, it calls the class functions
 * directly on a row. The results are judged by the returned status, the bytes read back, the
 * record members, and the change count and map in the row. Those counts add up within a test, so
 * earlier writes must be cleared or counted in.
 */
#include "classes/storage_battery.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using namespace tavrisk_test;

namespace {

// Writes to this code land in first and are counted in rows[0]; writes to BATTERY_2 land in second
// and rows[1]. The two codes differ only in their last byte.
constexpr uint32_t BATTERY_1 = 0x027D01;
constexpr uint32_t BATTERY_2 = 0x027D02;

// The battery's own fields and their widths.
constexpr field_width battery_fields[] = {
    {0xA0, 4}, {0xA1, 4}, {0xA2, 4}, {0xA3, 4}, {0xA4, 4}, {0xA5, 4}, {0xA6, 1}, {0xA7, 1}, {0xA8, 4},
    {0xA9, 4}, {0xAA, 4}, {0xAB, 4}, {0xC7, 4}, {0xC8, 8}, {0xC9, 8}, {0xCA, 4}, {0xCB, 4}, {0xCC, 1},
    {0xCD, 1}, {0xCE, 1}, {0xCF, 1}, {0xD0, 4}, {0xD1, 2}, {0xD2, 2}, {0xD3, 4}, {0xD4, 2}, {0xD5, 2},
    {0xD6, 4}, {0xD7, 1}, {0xD8, 4}, {0xD9, 1}, {0xDA, 1}, {0xDB, 1}, {0xDC, 8}, {0xDD, 8}, {0xDE, 4},
    {0xDF, 4}, {0xE0, 4}, {0xE1, 2}, {0xE2, 4}, {0xE3, 2}, {0xE4, 1}, {0xE5, 1}, {0xE6, 1}, {0xE7, 4},
    {0xE8, 4}, {0xE9, 2}, {0xEA, 2}, {0xEB, 4}, {0xEC, 4}, {0xED, 2}, {0xEE, 2}, {0xEF, 2},
};

// The cast to unsigned wraps modulo 2^32, so a negative number keeps its two's complement bits: -5
// becomes 0xFFFFFFFB before host32 turns it into bytes.
std::vector<uint8_t> s32(int32_t v) { return host32(static_cast<uint32_t>(v)); }
// The same wrap at 16 bits: -20 becomes 0xFFEC and -32768 becomes 0x8000.
std::vector<uint8_t> s16(int16_t v) { return host16(static_cast<uint16_t>(v)); }
// The minimum goes first, because the record keeps it at index 0 and the maximum at index 1. The
// eight bytes fill the whole width of 0xC8, 0xC9, 0xDC or 0xDD.
std::vector<uint8_t> u32_pair(uint32_t min, uint32_t max) { return joined({host32(min), host32(max)}); }
std::vector<uint8_t> u16_pair(uint16_t min, uint16_t max) { return joined({host16(min), host16(max)}); }

using StorageBattery = LocalObjectPair<battery_record_t, 0x027D00>;

} // namespace

TEST_F(StorageBattery, EveryFieldKeepsItsWholeValue)
{
    expect_fields_keep_values(BATTERY_1, battery_fields);
    EXPECT_EQ(snapshot(second), zero_snapshot<battery_record_t>()); // the other battery's record is its own
}

// Bytes go in through the property functions and come out as plain numbers from the record
// members, so the test fails if a field gets the wrong signedness, width or element order. A mere
// round trip of bytes would not notice that.
TEST_F(StorageBattery, FieldsHoldHostNumbers)
{
    ASSERT_EQ(set_local(BATTERY_1, 0xC8, u32_pair(100, 900)), MID_OK);
    ASSERT_EQ(set_local(BATTERY_1, 0xCA, u16_pair(10, 300)), MID_OK);
    ASSERT_EQ(set_local(BATTERY_1, 0xD3, s32(-5)), MID_OK);
    ASSERT_EQ(set_local(BATTERY_1, 0xE1, s16(-20)), MID_OK);
    ASSERT_EQ(set_local(BATTERY_1, 0xEF, host16(202)), MID_OK);
    EXPECT_EQ(first.minimal_maximal_charging_power[0], 100u);
    EXPECT_EQ(first.minimal_maximal_charging_power[1], 900u);
    EXPECT_EQ(first.minimal_maximal_charging_current[1], 300u);
    // The signed member must give -5 back; an unsigned one would hold 4294967291.
    EXPECT_EQ(first.instantaneous_charge_discharge_power, -5);
    EXPECT_EQ(first.specify_charging_discharging_two, -20);
    EXPECT_EQ(first.rated_voltage_independent, 202u);
    EXPECT_EQ(get_local(BATTERY_1, 0xC8), hex(u32_pair(100, 900)));
    EXPECT_EQ(get_local(BATTERY_1, 0xCA), hex(u16_pair(10, 300)));
}

// Each row gives the EPC, the value written, the expected status and the bytes expected in the
// field; refused values have no expected bytes. A range status is not a refusal: the value is
// still stored, with an out-of-range number turned into its code. For example 0xD3 takes 999999999
// as it is, but 1000000000 is stored as 0x7FFFFFFF. In a pair the first number that is out of
// range ends the work: 0xC8 with 1000000000 and 5 becomes 0xFFFFFFFF and 5, while 0xDD with
// 0xFFFFFFFF and 1000000000 keeps its second number untouched.
TEST_F(StorageBattery, ValuesAgainstTheirRanges)
{
    // As a signed number this is 2147483647, the largest 32-bit value, far above the limit of
    // 999999999, so the code cannot be mistaken for a measurement.
    constexpr uint32_t over32 = 0x7FFFFFFF;
    // The smallest signed 32-bit value, -2147483648. It is kept unsigned here because host32 takes
    // the bits as they are.
    constexpr uint32_t under32 = 0x80000000;
    // clang-format off
    const range_case cases[] = {
        // unsigned amounts: no code admitted
        {0xA0, host32(999999999), MID_OK, host32(999999999)},
        {0xA0, host32(1000000000), MID_ERR_PARAM, {}},
        {0xEC, host32(0xFFFFFFFF), MID_ERR_PARAM, {}},
        {0xA6, {100}, MID_OK, {100}},
        {0xA6, {101}, MID_ERR_PARAM, {}},
        {0xE5, {0xFF}, MID_ERR_PARAM, {}},
        {0xD1, host16(32766), MID_OK, host16(32766)},
        {0xEF, host16(32767), MID_ERR_PARAM, {}},
        {0xED, host16(65533), MID_OK, host16(65533)},
        {0xEE, host16(65534), MID_ERR_PARAM, {}},
        {0xEE, host16(0xFFFF), MID_ERR_PARAM, {}},
        // measured signed values: both codes admitted, values beyond them replaced
        {0xD3, s32(0), MID_OK, s32(0)},
        {0xD3, s32(-5), MID_OK, s32(-5)},
        {0xD3, s32(999999999), MID_OK, s32(999999999)},
        {0xD3, s32(-999999999), MID_OK, s32(-999999999)},
        {0xD3, s32(1000000000), MID_RANGE_OVERFLOW, host32(over32)},
        {0xD3, s32(-1000000000), MID_RANGE_UNDERFLOW, host32(under32)},
        {0xD3, host32(over32), MID_RANGE_OVERFLOW, host32(over32)},
        {0xD3, host32(under32), MID_RANGE_UNDERFLOW, host32(under32)},
        {0xD4, s16(32767), MID_RANGE_OVERFLOW, s16(32767)},
        {0xD4, s16(-32768), MID_RANGE_UNDERFLOW, s16(-32768)},
        {0xD4, s16(-32767), MID_OK, s16(-32767)},
        {0xD5, s16(32766), MID_OK, s16(32766)},
        // charge and discharge settings: zero refused, nothing replaced
        {0xE0, s32(0), MID_ERR_PARAM, {}},
        {0xE0, s32(999999999), MID_OK, s32(999999999)},
        {0xE0, s32(1000000000), MID_ERR_PARAM, {}},
        {0xE0, s32(-1), MID_OK, s32(-1)},
        {0xE0, s32(-999999999), MID_OK, s32(-999999999)},
        {0xE0, s32(-1000000000), MID_ERR_PARAM, {}},
        {0xE0, host32(over32), MID_ERR_PARAM, {}},
        {0xE1, s16(0), MID_ERR_PARAM, {}},
        {0xE1, s16(32766), MID_OK, s16(32766)},
        {0xE1, s16(32767), MID_ERR_PARAM, {}},
        {0xE1, s16(-32767), MID_OK, s16(-32767)},
        {0xE1, s16(-32768), MID_ERR_PARAM, {}},
        // minimum and maximum pairs: only the overflow code, the first number decides first
        {0xC8, u32_pair(10, 0xFFFFFFFF), MID_RANGE_OVERFLOW, u32_pair(10, 0xFFFFFFFF)},
        {0xC8, u32_pair(1000000000, 5), MID_RANGE_OVERFLOW, u32_pair(0xFFFFFFFF, 5)},
        {0xC9, u32_pair(5, 1000000000), MID_RANGE_OVERFLOW, u32_pair(5, 0xFFFFFFFF)},
        {0xDD, u32_pair(0xFFFFFFFF, 1000000000), MID_RANGE_OVERFLOW, u32_pair(0xFFFFFFFF, 1000000000)},
        {0xDC, u32_pair(0, 999999999), MID_OK, u32_pair(0, 999999999)},
        {0xCA, u16_pair(100, 32767), MID_RANGE_OVERFLOW, u16_pair(100, 0xFFFF)},
        {0xDF, u16_pair(32766, 32766), MID_OK, u16_pair(32766, 32766)},
        // status bytes
        {0xCC, {0x41}, MID_OK, {0x41}},
        {0xCE, {0x43}, MID_ERR_PARAM, {}},
        {0xCF, {0x40}, MID_OK, {0x40}},
        {0xCF, {0x47}, MID_ERR_PARAM, {}},
        {0xCF, {0x48}, MID_OK, {0x48}},
        {0xCF, {0x4A}, MID_ERR_PARAM, {}},
        {0xDA, {0x49}, MID_OK, {0x49}},
        {0xDA, {0x3F}, MID_ERR_PARAM, {}},
        {0xD7, {0x00}, MID_OK, {0x00}},
        {0xD9, {0x01}, MID_ERR_PARAM, {}},
        {0xDB, {0x02}, MID_OK, {0x02}},
        {0xDB, {0x03}, MID_ERR_PARAM, {}},
        {0xE6, {0xFF}, MID_OK, {0xFF}},
        // the super class tests its own
        {0x80, {0x32}, MID_ERR_PARAM, {}},
        {0x84, host16(0xFFFF), MID_RANGE_OVERFLOW, host16(0xFFFF)},
    };
    // clang-format on
    expect_range_cases(BATTERY_1, first, cases);
}

// The same four EPCs appear as the announced ones in the property map test below, so a change to
// that set must be made in both places.
TEST_F(StorageBattery, OnlyTheAnnouncedPropertiesRecordChanges)
{
    expect_changes_recorded(BATTERY_1, rows[0], battery_fields, {0xAA, 0xAB, 0xCF, 0xDA});

    // The count is the running total after the step, and the map gathers every EPC recorded so
    // far. Writing 1500 to 0xAA twice leaves the count at 1, since the second value equals the
    // stored one. Then 1500 | 0x01000000, which is 16778716, raises it to 2 while the map stays
    // the same, because 0xAA is already marked.
    struct {
        uint8_t epc;
        std::vector<uint8_t> value;
        int count;
        std::string map;
    } steps[] = {
        {0xAA, host32(1500), 1, change_map_of({0xAA})},
        {0xAA, host32(1500), 1, change_map_of({0xAA})},
        {0xAA, host32(1500 | 0x01000000), 2, change_map_of({0xAA})}, // the high byte counts too
        {0xA6, {50}, 2, change_map_of({0xAA})},
        {0xCF, {0x44}, 3, change_map_of({0xAA, 0xCF})},
        {0x80, {0x31}, 4, change_map_of({0xAA, 0xCF, 0x80})}, // the super class records its own
    };
    // The record goes back to zero so that the first step, 1500 into 0xAA, is a real change; a
    // value left over from the helper above could make it equal and shift every later count.
    first = {};
    first.running_status = 0x42;
    // The expected counts start from zero, so whatever the helper recorded in this row has to go
    // before the loop.
    clear_changes(rows[0]);
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(s.epc) << " " << hex(s.value));
        ASSERT_EQ(set_local(BATTERY_1, s.epc, s.value), MID_OK);
        EXPECT_EQ(rows[0].change_count, s.count);
        EXPECT_EQ(change_map_hex(rows[0]), s.map);
    }
    EXPECT_EQ(rows[1].change_count, 0);
}

// A value shorter than its field is stored over the cleared field: the set
// never reads bytes the caller did not pass. A longer one, which only a direct
// call can pass, gives its first bytes.
TEST_F(StorageBattery, ShortValuesAreNotReadPastTheirSize)
{
    // Fills the field with nonzero bytes, so that any byte the short write below fails to clear
    // would show up. The last argument, 1, switches the class check off, as these patterns are
    // chosen for their bytes and not for their range.
    ASSERT_EQ(set_local(BATTERY_1, 0xAA, frame("11 22 33 44"), 1), MID_OK);
    ASSERT_EQ(set_local(BATTERY_1, 0xC8, frame("11 22 33 44 55 66 77 88"), 1), MID_OK);
    // The two filling writes must not count: the checks below expect 1 after the first short
    // write.
    clear_changes(rows[0]);

    std::vector<uint8_t> one = frame("05"); // exactly one byte: a read past it is caught by the sanitizer
    EXPECT_EQ(BatterySetProperty(&rows[0], 0xAA, 1, one.data(), 0), MID_OK);
    // The three bytes 22 33 44 must have become zero; a set that only copied the passed byte would
    // leave 05 22 33 44. Reading also skips the check.
    EXPECT_EQ(get_local(BATTERY_1, 0xAA, 1), "05 00 00 00");
    EXPECT_EQ(rows[0].change_count, 1);
    EXPECT_EQ(set_local(BATTERY_1, 0xC8, frame("01 02 03"), 1), MID_OK); // through the property access alike
    EXPECT_EQ(get_local(BATTERY_1, 0xC8, 1), "01 02 03 00 00 00 00 00");

    auto before = snapshot(first);
    std::vector<uint8_t> five = frame("01 02 03 04 05");
    EXPECT_EQ(set_local(BATTERY_1, 0xAA, five, 1), MID_ERR_SIZE); // the property access stops it
    EXPECT_EQ(snapshot(first), before);
    EXPECT_EQ(rows[0].change_count, 1);
    // Keeps the number so that it can be put back after the long write. Once the field is
    // restored, any difference from the earlier snapshot must lie outside it.
    uint32_t stored = first.ac_charging_amount_set_value;
    EXPECT_EQ(BatterySetProperty(&rows[0], 0xAA, 5, five.data(), 0), MID_OK);
    EXPECT_EQ(get_local(BATTERY_1, 0xAA, 1), "01 02 03 04");
    EXPECT_EQ(rows[0].change_count, 2);
    first.ac_charging_amount_set_value = stored;
    EXPECT_EQ(snapshot(first), before); // nothing written beside the field
}

TEST_F(StorageBattery, OtherEpcsGoToTheSuperClass)
{
    ASSERT_EQ(set_local(BATTERY_1, 0xA6, {80}), MID_OK);
    ASSERT_EQ(set_local(BATTERY_1, 0x8F, {0x41}), MID_OK);
    // 0x8F has no row in the battery's own table, so its byte ends up in the embedded super class
    // part of the same record.
    EXPECT_EQ(first.super.power_saving_operation_setting, 0x41);
    EXPECT_EQ(get_local(BATTERY_1, 0x8F), "41");

    auto before = snapshot(first);
    std::vector<uint8_t> location = frame("01");
    EXPECT_EQ(BatterySetProperty(&rows[0], 0x81, 1, location.data(), 0), MID_ERR_SIZE); // passed on as it is
    EXPECT_EQ(BatterySetProperty(&rows[0], 0xAC, 1, location.data(), 0), MID_ERR_PARAM);
    EXPECT_EQ(snapshot(first), before);

    uint8_t value[255] = {};
    // Starts at a value that is neither zero nor a right answer, so the zero expected below proves
    // that the refused get wrote the size itself.
    uint8_t size = 9;
    EXPECT_EQ(BatteryGetProperty(&rows[0], 0xAC, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(BatteryCheckProperty(0xAC, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(BatteryCheckProperty(0xC6, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(get_local(BATTERY_1, 0xAC, 1), "status 52"); // no definition row either

    // The access bits play no part: the Set-only resets read like the others.
    EXPECT_EQ(get_local(BATTERY_1, 0xD7), "00");
    EXPECT_EQ(BatteryGetProperty(&rows[0], 0xD9, &size, value, 0), MID_OK);
    EXPECT_EQ(size, 1);

    expect_class_operations(BATTERY_1, BatteryGetProperty, BatterySetProperty, BatteryCheckProperty, rows[0], 0xA6);
}

// The second battery is written first. If both shared a record, the 1000 written afterwards would
// overwrite its 2000.
TEST_F(StorageBattery, EachInstanceHasItsOwnRecord)
{
    ASSERT_EQ(set_local(BATTERY_2, 0xAA, host32(2000)), MID_OK);
    ASSERT_EQ(set_local(BATTERY_1, 0xAA, host32(1000)), MID_OK);
    EXPECT_EQ(first.ac_charging_amount_set_value, 1000u);
    EXPECT_EQ(second.ac_charging_amount_set_value, 2000u);
    EXPECT_EQ(get_local(BATTERY_2, 0xAA), hex(host32(2000)));
    EXPECT_EQ(rows[0].change_count, 1);
    EXPECT_EQ(rows[1].change_count, 1);
}

TEST_F(StorageBattery, DefaultsFillTheSuperClassPartAndPublishTheMaps)
{
    // The object code works as a filter here: only the battery named gets its defaults, and the
    // other record must still be all zero.
    ASSERT_EQ(MidSetDefaultDeviceObject(BATTERY_2), MID_OK);
    EXPECT_EQ(snapshot(first), zero_snapshot<battery_record_t>()); // the filter chose the other one

    EXPECT_EQ(get_local(BATTERY_2, 0x80), "30");
    EXPECT_EQ(get_local(BATTERY_2, 0x88), "42");
    EXPECT_EQ(get_local(BATTERY_2, 0x9A), "41 00 00 00 00");
    expect_fields_zero(BATTERY_2, battery_fields); // the class fields get no default

    // The lists are the announced, the settable and the readable EPCs, in that order. 0xD7 and
    // 0xD9 are in the settable list but not in the readable one, although the class's get function
    // does return them when asked.
    expect_device_maps(BATTERY_2, {0xAA, 0xAB, 0xCF, 0xDA},
                       {0xA6, 0xA7, 0xAA, 0xAB, 0xCC, 0xCD, 0xCE, 0xD7, 0xD9, 0xDA,
                        0xE0, 0xE1, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE},
                       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xC7,
                        0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4,
                        0xD5, 0xD6, 0xD8, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3,
                        0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF});

    // Zero, where every class field starts, is no valid value of these: a
    // local read with the check on refuses them until something is written.
    expect_get_map_readable(BATTERY_2, {0xCC, 0xCD, 0xCE, 0xCF, 0xDA, 0xE0, 0xE1});
}
