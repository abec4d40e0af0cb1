/*
 * Tests the smart meter class on two paths: through the local object table, where the row, size
 * and range checks come before the store, and by calling its get, set and check functions
 * directly. Helpers build values as bytes: numbers in the host's byte order, dates as they stand
 * in a frame. The fixture has two meters, of which the first takes the writes and the second must
 * stay untouched. Several tests store valid values first, so that a refused write has something it
 * could damage.
 */
#include "classes/smart_meter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/bytes.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using namespace tavrisk_test;

namespace {

constexpr uint32_t METER = 0x028801;

using SmartMeter = LocalObjectPair<meter_record_t, 0x028800>;

// A half-hourly history: the day number, then 48 amounts from first by step.
std::vector<uint8_t> history(uint16_t day, uint32_t first, uint32_t step)
{
    // 2 bytes for the day and 48 amounts of 4 bytes make 194 bytes.
    std::vector<uint8_t> bytes = host16(day);
    for (uint32_t i = 0; i < 48; ++i) {
        auto amount = host32(first + i * step);
        bytes.insert(bytes.end(), amount.begin(), amount.end());
    }
    return bytes;
}

// A fixed-time reading: the 7 date-time bytes and the amount.
std::vector<uint8_t> dated(const char* datetime, uint32_t amount)
{
    return joined({frame(datetime), host32(amount)});
}

// History 2: the 7 date-time bytes (the last is the count N), then the amounts.
std::vector<uint8_t> history2(const char* datetime, std::initializer_list<uint32_t> amounts)
{
    return joined({frame(datetime), host32s(amounts)});
}

struct property_value {
    uint8_t epc;
    std::vector<uint8_t> value;
};

// A valid value for every property of the class.
std::vector<property_value> valid_values()
{
    // Many of these sit at the edge of their range, so a field that is too narrow or has the wrong
    // sign shows up when read back. The last amount of 0xE2 is 1 + 47 * 1000003 = 47000142, still
    // within the limit of 99999999.
    return {
        {0xD3, host32(999999)},
        {0xD7, frame("08")},
        {0xE0, host32(99999999)},
        {0xE1, frame("0D")},
        {0xE2, history(99, 1, 1000003)},
        {0xE3, host32(0xFFFFFFFE)},
        {0xE4, history(0x00FF, 99999999, 0)},
        {0xE5, frame("63")},
        {0xE7, host32(static_cast<uint32_t>(-5))},
        {0xE8, host16s({0x8001, 0x7FFE})},
        {0xEA, dated("07 E8 01 0F 0A 1E 3B", 12345678)},
        {0xEB, dated("27 0F 0C 1F 17 00 00", 0xFFFFFFFE)},
        {0xEC, history2("07 E8 01 0F 0A 1E 02", {1, 2, 0xFFFFFFFE, 99999999})},
        {0xED, frame("07 E8 01 0F 0A 00 0C")},
    };
}

} // namespace

TEST_F(SmartMeter, EveryPropertyIsStoredAndReadAtItsFullWidth)
{
    const auto values = valid_values();
    // All values are written before the first is read, so a property that spilled into its
    // neighbour would be caught.
    for (const auto& v : values) {
        ASSERT_EQ(set_local(METER, v.epc, v.value), MID_OK) << std::hex << int{v.epc};
    }
    for (const auto& v : values) {
        SCOPED_TRACE(testing::Message() << std::hex << int{v.epc});
        EXPECT_EQ(get_local(METER, v.epc), hex(v.value));
    }
    EXPECT_EQ(first.synthetic_transformation_ratio, 999999u);
    EXPECT_EQ(first.integral_power_consumption_forward, 99999999u);
    EXPECT_EQ(first.integral_power_consumption_reverse, 0xFFFFFFFEu);
    // The last of the 48 amounts lies behind the 2 bytes of the day and 47 amounts of 4 bytes, at
    // offset 190.
    EXPECT_EQ(load_host32(first.history_integral_power_consumption_forward + 2 + 4 * 47), 1u + 47 * 1000003);
    EXPECT_EQ(first.instantaneous_power, -5);
    // 0x8001 read as a signed 16-bit number, one above the underflow code 0x8000.
    EXPECT_EQ(first.instantaneous_current[0], -32767);
    EXPECT_EQ(first.instantaneous_current[1], 32766);
    EXPECT_EQ(first.integral_power_consumption_forward_at_the_time.value, 12345678u);
    EXPECT_EQ(first.integral_power_consumption_forward_at_the_time.datetime[6], 0x3B);
    EXPECT_EQ(first.integral_power_consumption_reverse_at_the_time.value, 0xFFFFFFFEu);
    // 7 date-time bytes and two pairs of 8 bytes.
    EXPECT_EQ(first.history_forward2_len, 23);

    // No meter property records a change; the super class's 0x80 does.
    EXPECT_EQ(rows[0].change_count, 0);
    ASSERT_EQ(set_local(METER, 0x80, frame("31")), MID_OK);
    EXPECT_EQ(get_local(METER, 0x80), "31");
    EXPECT_EQ(rows[0].change_count, 1);
    EXPECT_EQ(change_map_hex(rows[0]), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

    // The other meter has a record of its own.
    EXPECT_EQ(snapshot(second), zero_snapshot<meter_record_t>());
}

// The length of 0xEC must be 7 + 8 * N, where N is the last date-time byte and runs from 1 to 12.
// The longest value is therefore 103 bytes, and the record keeps the length beside the bytes.
TEST_F(SmartMeter, HistoryTwoKeepsTheLengthOfItsPairs)
{
    EXPECT_EQ(get_local(METER, 0xEC, 1), ""); // read, and empty, before the first set

    const auto two_pairs = history2("07 E8 01 0F 0A 1E 02", {1, 2, 3, 4});
    ASSERT_EQ(two_pairs.size(), 23u);
    ASSERT_EQ(set_local(METER, 0xEC, two_pairs), MID_OK);
    EXPECT_EQ(get_local(METER, 0xEC), hex(two_pairs));

    // With skip_check set to 1 the range check is left out, so the refusal has to come from the
    // set function itself.
    struct {
        const char* name;
        std::vector<uint8_t> value;
        uint8_t skip_check;
    } refused[] = {
        {"one byte more than two pairs", joined({two_pairs, frame("00")}), 0},
        {"one pair less than N says", history2("07 E8 01 0F 0A 1E 02", {1, 2}), 0},
        {"N = 0 is refused by the check", frame("07 E8 01 0F 0A 1E 00"), 0},
        {"N = 13 cannot fit", frame("FF FF FF FF FF FF 0D"), 1},
        {"shorter than the date-time field", frame("07 E8 01 0F"), 1},
    };
    // The record holds the two pairs at this point, so a partial store would change the snapshot.
    const auto before = snapshot(first);
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(set_local(METER, 0xEC, r.value, r.skip_check), MID_ERR_PARAM);
        EXPECT_EQ(snapshot(first), before);
    }

    // A shorter history replaces the longer one, with zeros behind it.
    const auto one_pair = history2("07 E8 01 0F 0B 00 01", {5, 6});
    ASSERT_EQ(set_local(METER, 0xEC, one_pair), MID_OK);
    EXPECT_EQ(get_local(METER, 0xEC), hex(one_pair));
    // Offset 15 is where the second pair of the longer history began: 7 + 8.
    EXPECT_EQ(hex(first.history_integral_power_consumption_forward2 + 15, 8), "00 00 00 00 00 00 00 00");

    // Called directly, the length rule holds before any byte past the value is looked at.
    uint8_t three[3] = {0x07, 0xE8, 0x01};
    // N would be the seventh byte, outside this array of three, so the size has to be tested
    // before N is read.
    EXPECT_EQ(SmartMeterSetProperty(&rows[0], 0xEC, sizeof three, three, 0), MID_ERR_PARAM);
    // 7 + 13 * 8 = 111 bytes agree with N = 13, so only the upper limit of 12 can refuse this
    // value.
    std::vector<uint8_t> thirteen_pairs = joined({frame("07 E8 01 0F 0A 1E 0D"), std::vector<uint8_t>(104, 0)});
    EXPECT_EQ(SmartMeterSetProperty(&rows[0], 0xEC, static_cast<uint8_t>(thirteen_pairs.size()),
                                    thirteen_pairs.data(), 0),
              MID_ERR_PARAM);
    // Amounts of 0x01010101 are 16843009 and pass the range check, so this is the longest value
    // that is stored by the normal path.
    std::vector<uint8_t> twelve_pairs = joined({frame("07 E8 01 0F 0A 1E 0C"), std::vector<uint8_t>(96, 0x01)});
    EXPECT_EQ(set_local(METER, 0xEC, twelve_pairs), MID_OK);
    EXPECT_EQ(first.history_forward2_len, 103);
}

TEST_F(SmartMeter, ChecksFollowTheClassRanges)
{
    auto s32 = [](int32_t n) { return host32(static_cast<uint32_t>(n)); };
    // Most groups give a value at the limit and the one next to it. In the 0xE4 case the amounts
    // start at 99999953, so the 47th is 99999999 and the 48th, 100000000, is the first one out of
    // range. A count of 00 is refused for 0xEC even with a date of all FF, whereas 0xED takes it
    // there but not with a real date. For 0xEC minute 0F fails and 00 or 1E (30) passes.
    const value_case cases[] = {
        {0xD3, host32(999999), MID_OK},
        {0xD3, host32(1000000), MID_ERR_PARAM},
        {0xD7, frame("00"), MID_ERR_PARAM},
        {0xD7, frame("01"), MID_OK},
        {0xD7, frame("09"), MID_ERR_PARAM},
        {0xE0, host32(0xFFFFFFFE), MID_OK},
        {0xE0, host32(99999999), MID_OK},
        {0xE0, host32(100000000), MID_ERR_PARAM},
        {0xE3, host32(0xFFFFFFFF), MID_ERR_PARAM},
        {0xE1, frame("04"), MID_OK},
        {0xE1, frame("05"), MID_ERR_PARAM},
        {0xE1, frame("09"), MID_ERR_PARAM},
        {0xE1, frame("0A"), MID_OK},
        {0xE1, frame("0D"), MID_OK},
        {0xE1, frame("0E"), MID_ERR_PARAM},
        {0xE2, history(0x00FF, 0xFFFFFFFE, 0), MID_OK},
        {0xE2, history(99, 0, 2083333), MID_OK},
        {0xE2, history(100, 0, 0), MID_ERR_PARAM},
        {0xE2, history(0xFFFF, 0, 0), MID_ERR_PARAM},
        {0xE4, history(0, 99999999 - 46, 1), MID_ERR_PARAM}, // only the last amount is too large
        {0xE5, frame("FF"), MID_OK},
        {0xE5, frame("63"), MID_OK},
        {0xE5, frame("64"), MID_ERR_PARAM},
        {0xE7, host32(0x7FFFFFFF), MID_RANGE_OVERFLOW},
        {0xE7, host32(0x80000000), MID_RANGE_UNDERFLOW},
        {0xE7, s32(-5), MID_OK},
        {0xE7, host32(0x7FFFFFFE), MID_OK},
        {0xE7, host32(0x7FFFFFFD), MID_OK},
        {0xE7, host32(0x80000001), MID_OK},
        {0xE8, host16s({0x7FFE, 0x8000}), MID_RANGE_UNDERFLOW},
        {0xE8, host16s({0x7FFF, 0x8000}), MID_RANGE_OVERFLOW}, // the second is not looked at
        {0xE8, host16s({0x8001, 0x7FFF}), MID_RANGE_OVERFLOW},
        {0xE8, host16s({0, 0xFFFF}), MID_OK},
        {0xEA, dated("07 E8 01 0F 0A 1E 3B", 99999999), MID_OK},
        {0xEA, dated("07 E8 01 0F 0A 1E 3B", 0xFFFFFFFE), MID_OK},
        {0xEA, dated("07 E8 01 0F 0A 1E 3B", 100000000), MID_ERR_PARAM},
        {0xEA, dated("00 00 01 0F 0A 1E 00", 1), MID_ERR_PARAM},
        {0xEA, dated("07 E8 01 0F 0A 1E 3C", 1), MID_ERR_PARAM},
        {0xEB, dated("07 E8 0D 0F 0A 1E 00", 1), MID_ERR_PARAM},
        {0xEB, dated("07 E8 02 1F 0A 1E 00", 1), MID_OK}, // the day is not held against its month
        {0xEB, dated("07 E8 02 20 0A 1E 00", 1), MID_ERR_PARAM},
        {0xEB, dated("07 E8 02 01 18 00 00", 1), MID_ERR_PARAM},
        {0xEB, dated("27 10 01 01 00 00 00", 1), MID_ERR_PARAM},
        {0xEC, frame("FF FF FF FF FF FF 00"), MID_ERR_PARAM},
        {0xEC, history2("FF FF FF FF FF FF 01", {0xFFFFFFFE, 0xFFFFFFFE}), MID_OK},
        {0xEC, history2("07 E8 01 0F 0A 0F 01", {1, 2}), MID_ERR_PARAM},
        {0xEC, history2("07 E8 01 0F 0A 1E 01", {1, 2}), MID_OK},
        {0xEC, history2("00 00 01 0F 0A 1E 01", {1, 2}), MID_ERR_PARAM},
        {0xEC, history2("07 E8 01 0F 0A 1E 01", {1, 100000000}), MID_ERR_PARAM},
        {0xEC, history2("07 E8 01 0F 18 00 01", {1, 2}), MID_ERR_PARAM},
        {0xEC, history2("07 E8 01 00 00 00 01", {1, 2}), MID_ERR_PARAM},
        {0xEC, frame("07 E8 01 0F 0A 1E 0D"), MID_ERR_PARAM},
        {0xED, frame("FF FF FF FF FF FF FF"), MID_OK},
        {0xED, frame("FF FF FF FF FF FF 00"), MID_OK},
        {0xED, frame("07 E8 01 0F 0A 00 01"), MID_OK},
        {0xED, frame("07 E8 01 0F 0A 00 00"), MID_ERR_PARAM},
        {0xED, frame("07 E8 01 0F 0A 00 0D"), MID_ERR_PARAM},
        {0xED, frame("07 E8 01 0F 0A 3B 01"), MID_ERR_PARAM},
        {0xED, frame("07 E8 01 0F 18 00 01"), MID_ERR_PARAM},
        {0xED, frame("00 00 01 0F 0A 00 01"), MID_ERR_PARAM},
        {0xED, frame("07 E8 00 0F 0A 00 01"), MID_ERR_PARAM},
        {0x80, frame("32"), MID_ERR_PARAM}, // the super class's test
        {0x84, host16(0xFFFF), MID_RANGE_OVERFLOW},
    };
    expect_checks(METER, cases);

    // EPCs without a row: the meter's own gaps are refused, the others are the super class's.
    uint8_t byte[8] = {0x41};
    for (uint32_t epc : {0xD0u, 0xD1u, 0xD2u, 0xD4u, 0xD5u, 0xD6u, 0xE9u, 0xD8u, 0xE6u, 0xF0u, 0x00u}) {
        SCOPED_TRACE(epc);
        EXPECT_EQ(SmartMeterCheckProperty(epc, byte, 0), MID_ERR_PARAM);
    }
    EXPECT_EQ(SmartMeterCheckProperty(0x9A, byte, 0), MID_OK);
}

TEST_F(SmartMeter, RefusedValuesLeaveTheRecordAsItWas)
{
    // Fills the record first: on a zeroed one, a refused set that cleared its field would go
    // unnoticed.
    for (const auto& v : valid_values()) {
        ASSERT_EQ(set_local(METER, v.epc, v.value), MID_OK) << std::hex << int{v.epc};
    }
    // The last two cases stop before the range check: 195 bytes do not fit the 194 of 0xE2, and
    // 0xD5 has no row in the table.
    const value_case cases[] = {
        {0xD3, host32(1000000), MID_ERR_PARAM},
        {0xD7, frame("09"), MID_ERR_PARAM},
        {0xE0, host32(100000000), MID_ERR_PARAM},
        {0xE1, frame("05"), MID_ERR_PARAM},
        {0xE2, history(100, 0, 0), MID_ERR_PARAM},
        {0xE4, history(1, 100000000, 0), MID_ERR_PARAM},
        {0xE5, frame("64"), MID_ERR_PARAM},
        {0xEA, dated("00 00 01 0F 0A 1E 00", 1), MID_ERR_PARAM},
        {0xEA, dated("07 E8 01 0F 0A 1E 3C", 1), MID_ERR_PARAM},
        {0xEB, dated("07 E8 0D 0F 0A 1E 00", 1), MID_ERR_PARAM},
        {0xEC, history2("07 E8 01 0F 0A 0F 01", {1, 2}), MID_ERR_PARAM},
        {0xED, frame("07 E8 01 0F 18 00 01"), MID_ERR_PARAM},
        {0xED, frame("07 E8 01 0F 0A 00 0D"), MID_ERR_PARAM},
        {0x80, frame("32"), MID_ERR_PARAM},
        {0xE2, joined({history(1, 0, 0), frame("00")}), MID_ERR_SIZE},
        {0xD5, frame("00"), MID_ERR_NO_PROPERTY},
    };
    expect_refused(METER, first, cases);
    EXPECT_EQ(rows[0].change_count, 0);
}

TEST_F(SmartMeter, MissingDataCodesAreStoredAndReported)
{
    // The highest and lowest numbers of the signed fields are codes for a missing reading. The
    // check reports them as overflow or underflow instead of MID_ERR_PARAM, and they are expected
    // to be stored all the same.
    const value_case cases[] = {
        {0xE7, host32(0x7FFFFFFF), MID_RANGE_OVERFLOW},
        {0xE7, host32(0x80000000), MID_RANGE_UNDERFLOW},
        {0xE8, host16s({0x7FFF, 0}), MID_RANGE_OVERFLOW},
        {0xE8, host16s({0x0001, 0x8000}), MID_RANGE_UNDERFLOW},
    };
    expect_codes_stored(METER, cases);
    // The no-data values are plain valid values.
    for (uint8_t epc : {0xE0, 0xE3}) {
        ASSERT_EQ(set_local(METER, epc, host32(0xFFFFFFFE)), MID_OK);
        EXPECT_EQ(get_local(METER, epc), hex(host32(0xFFFFFFFE)));
    }
    // One below the overflow code is still an ordinary reading.
    ASSERT_EQ(set_local(METER, 0xE7, host32(0x7FFFFFFE)), MID_OK);
    EXPECT_EQ(first.instantaneous_power, 0x7FFFFFFE);
}

TEST_F(SmartMeter, OperationsCalledDirectly)
{
    ClassObject<meter_record_t> meter_object(METER, SmartMeterGetProperty, SmartMeterSetProperty);
    int32_t status = -1;
    // Sizes read from a record of zeros: 194 is 2 + 48 * 4, and 11 is 7 date-time bytes and an
    // amount. 0xEC gives 0 bytes because its length is part of the record and starts at zero.
    struct {
        uint8_t epc;
        size_t size;
    } sizes[] = {{0xD3, 4}, {0xD7, 1}, {0xE0, 4}, {0xE1, 1},  {0xE2, 194}, {0xE3, 4}, {0xE4, 194},
                 {0xE5, 1}, {0xE7, 4}, {0xE8, 4}, {0xEA, 11}, {0xEB, 11},  {0xEC, 0}, {0xED, 7}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << std::hex << int{s.epc});
        std::string value = meter_object.get(s.epc, &status);
        EXPECT_EQ(status, MID_OK);
        EXPECT_EQ(value, hex(std::vector<uint8_t>(s.size, 0)));
    }

    // EPCs in the meter's range that it does not define are refused, not handed on.
    auto before = snapshot(meter_object.record);
    for (uint32_t epc : {0xD0u, 0xD1u, 0xD2u, 0xD4u, 0xD5u, 0xD6u, 0xE9u}) {
        SCOPED_TRACE(epc);
        EXPECT_EQ(meter_object.get(epc, &status), "size 0");
        EXPECT_EQ(status, MID_ERR_PARAM);
        EXPECT_EQ(meter_object.set(epc, "30"), MID_ERR_PARAM);
    }
    EXPECT_EQ(meter_object.get(0xD8, &status), "size 0"); // the super class's refusal
    EXPECT_EQ(status, MID_ERR_PARAM);
    EXPECT_EQ(meter_object.set(0xD8, "00"), MID_ERR_PARAM);
    EXPECT_EQ(meter_object.set(0x81, "01"), MID_ERR_SIZE); // the super class's status, passed on
    EXPECT_EQ(snapshot(meter_object.record), before);
    EXPECT_EQ(get_local(METER, 0xD5, 1), "status 52"); // no row: the property access stops first

    // A short value is followed by zeros, never by the bytes after it; a long one gives its first bytes.
    ASSERT_EQ(meter_object.set(0xEA, "07 E8 01 0F 0A"), MID_OK);
    EXPECT_EQ(meter_object.get(0xEA), "07 E8 01 0F 0A 00 00 00 00 00 00");
    // On a little-endian host the first four bytes are 0x05F5E0FF, which is 99999999; the fifth,
    // 77, is dropped.
    ASSERT_EQ(meter_object.set(0xE0, "FF E0 F5 05 77"), MID_OK);
    EXPECT_EQ(meter_object.record.integral_power_consumption_forward, 99999999u);
    // The one byte also clears the three behind it, so the result is 1. The controller's fixed
    // fields differ: there a short value leaves the old last bytes in place.
    ASSERT_EQ(meter_object.set(0xE0, "01"), MID_OK);
    EXPECT_EQ(meter_object.record.integral_power_consumption_forward, 1u);

    expect_class_operations(METER, SmartMeterGetProperty, SmartMeterSetProperty, SmartMeterCheckProperty,
                            meter_object.object, 0x80);
}

// The get map's 0x26 = 38 entries are those two groups of rows together; its fourth bit byte, 63,
// stands for 0x83, 0x93, 0xD3 and 0xE3. The last string names the EPCs whose zero fails the check:
// 0xD7 starts at 1, for example, and the dates of 0xEA and 0xEB may not have year 0. A default
// given to one of them, or a new row in the table, changes these strings.
TEST_F(SmartMeter, DefaultsAndPropertyMaps)
{
    // The maps list its 14 rows and the 24 super class rows. The meter's own
    // fields get no default: their zero (0xEC: nothing) is refused by the
    // check of these EPCs.
    expect_defaults_of_first({
        "03 80 81 88",
        "0A 80 81 87 8F 93 97 98 99 E5 ED",
        "26 41 41 41 63 41 41 01 63 43 03 43 41 41 43 03 03",
        "D7 EA EB EC ED",
    });
}
