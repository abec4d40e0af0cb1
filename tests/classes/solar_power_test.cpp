#include "classes/solar_power.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using namespace tavrisk_test;

namespace {

constexpr uint32_t SOLAR_1 = 0x027901;
constexpr uint32_t SOLAR_2 = 0x027902;

// The generator's own fields and their widths.
constexpr field_width solar_fields[] = {
    {0xD0, 1}, {0xE0, 2}, {0xE1, 4}, {0xE2, 1}, {0xE3, 4}, {0xE4, 1},
    {0xE5, 1}, {0xE6, 2}, {0xE7, 2}, {0xE8, 2}, {0xE9, 2},
};

using SolarPower = LocalObjectPair<solar_record_t, 0x027900>;

} // namespace

TEST_F(SolarPower, EveryFieldKeepsItsWholeValue)
{
    expect_fields_keep_values(SOLAR_1, solar_fields);
    EXPECT_EQ(snapshot(second), zero_snapshot<solar_record_t>());

    ASSERT_EQ(set_local(SOLAR_2, 0xE3, host32(123456)), MID_OK);
    EXPECT_EQ(second.measured_cumulative_amount_of_electricity_sold, 123456u);
}

TEST_F(SolarPower, ValuesAgainstTheirRanges)
{
    const range_case cases[] = {
        {0xD0, {0x02}, MID_OK, {0x02}},
        {0xD0, {0x03}, MID_ERR_PARAM, {}},
        {0xE0, host16(65533), MID_OK, host16(65533)},
        {0xE0, host16(0xFFFF), MID_RANGE_OVERFLOW, host16(0xFFFF)},
        {0xE0, host16(0xFFFE), MID_RANGE_UNDERFLOW, host16(0xFFFE)},
        {0xE1, host32(999999999), MID_OK, host32(999999999)},
        {0xE1, host32(1000000000), MID_ERR_PARAM, {}},
        {0xE3, host32(0xFFFFFFFF), MID_ERR_PARAM, {}},
        {0xE2, {0x00}, MID_OK, {0x00}},
        {0xE2, {0x01}, MID_ERR_PARAM, {}},
        {0xE4, {0x30}, MID_ERR_PARAM, {}},
        {0xE5, {100}, MID_OK, {100}},
        {0xE5, {101}, MID_ERR_PARAM, {}},
        {0xE6, host16(65533), MID_OK, host16(65533)},
        {0xE6, host16(0xFFFF), MID_ERR_PARAM, {}},
        {0xE9, host16(65534), MID_ERR_PARAM, {}},
        {0x80, {0x31}, MID_OK, {0x31}}, // the super class tests its own
        {0x93, {0x43}, MID_ERR_PARAM, {}},
    };
    expect_range_cases(SOLAR_1, first, cases);
}

TEST_F(SolarPower, NoPropertyOfTheClassRecordsAChange)
{
    expect_changes_recorded(SOLAR_1, rows[0], solar_fields, {});

    clear_changes(rows[0]);
    ASSERT_EQ(set_local(SOLAR_1, 0xE5, {50}), MID_OK);
    EXPECT_EQ(get_local(SOLAR_1, 0xE5), "32");
    ASSERT_EQ(set_local(SOLAR_1, 0x88, {0x41}), MID_OK);
    EXPECT_EQ(rows[0].change_count, 1); // the super class's 0x88 only
    EXPECT_EQ(change_map_hex(rows[0]), change_map_of({0x88}));
}

// A value shorter than its field is stored over the cleared field; a longer
// one, which only a direct call can pass, gives its first bytes.
TEST_F(SolarPower, ShortAndLongValues)
{
    ASSERT_EQ(set_local(SOLAR_1, 0xE1, frame("11 22 33 44"), 1), MID_OK);
    std::vector<uint8_t> one = frame("07"); // exactly one byte: a read past it is caught by the sanitizer
    EXPECT_EQ(SolarSetProperty(&rows[0], 0xE1, 1, one.data(), 0), MID_OK);
    EXPECT_EQ(get_local(SOLAR_1, 0xE1, 1), "07 00 00 00");

    auto before = snapshot(first);
    std::vector<uint8_t> three = frame("01 02 03");
    EXPECT_EQ(set_local(SOLAR_1, 0xE0, three, 1), MID_ERR_SIZE); // the property access stops it
    EXPECT_EQ(snapshot(first), before);
    uint16_t stored = first.measured_instantaneous_amount_of_electricity_generated;
    EXPECT_EQ(SolarSetProperty(&rows[0], 0xE0, 3, three.data(), 0), MID_OK);
    EXPECT_EQ(get_local(SOLAR_1, 0xE0, 1), "01 02");
    first.measured_instantaneous_amount_of_electricity_generated = stored;
    EXPECT_EQ(snapshot(first), before); // nothing written beside the field
}

TEST_F(SolarPower, OtherEpcsGoToTheSuperClass)
{
    uint8_t value[255] = {};
    uint8_t size = 9;
    EXPECT_EQ(SolarGetProperty(&rows[0], 0xD1, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(SolarCheckProperty(0xD1, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(SolarCheckProperty(0xDF, value, 0), MID_ERR_PARAM);
    auto before = snapshot(first);
    EXPECT_EQ(SolarSetProperty(&rows[0], 0xD1, 1, value, 0), MID_ERR_PARAM);
    value[0] = 0x01;
    EXPECT_EQ(SolarSetProperty(&rows[0], 0x81, 1, value, 0), MID_ERR_SIZE); // passed on as it is
    EXPECT_EQ(snapshot(first), before);

    // The Set-only resets read like the others.
    EXPECT_EQ(SolarGetProperty(&rows[0], 0xE2, &size, value, 0), MID_OK);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(get_local(SOLAR_1, 0xE4), "00");

    expect_class_operations(SOLAR_1, SolarGetProperty, SolarSetProperty, SolarCheckProperty, rows[0], 0xE5);
}

TEST_F(SolarPower, DefaultsFillTheSuperClassPartAndPublishTheMaps)
{
    ASSERT_EQ(MidSetDefaultDeviceObject(0), MID_OK);
    for (uint32_t eoj : {SOLAR_1, SOLAR_2}) {
        SCOPED_TRACE(testing::Message() << std::hex << eoj);
        EXPECT_EQ(get_local(eoj, 0x80), "30");
        EXPECT_EQ(get_local(eoj, 0x98), "07 D0 01 01");
        expect_fields_zero(eoj, solar_fields); // the class fields get no default
        expect_device_maps(eoj, {}, {0xE2, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9},
                           {0xD0, 0xE0, 0xE1, 0xE3, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9});
        expect_get_map_readable(eoj, {}); // zero is a valid value of every one of them
    }
}
