/*
 * Tests the water heater class: storing and reading every property, the range checks, change
 * recording, refused values, and the defaults with their property maps. Two tables of values drive
 * the work: valid_values gives one good value per property, and the case lists pair a value with
 * the status it must produce. The tests mostly write to the first heater through set_local, so the
 * property access and the class check take part. One test builds its own record and calls the
 * class functions directly, which skips that layer and allows sizes it would stop. Change counts
 * in rows[0] run on within a test, so filling writes are either counted or cleared.
 */
#include "classes/water_heater.hpp"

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

// The only heater that is written to. The fixture's second record stays there to show that no
// write reaches it.
constexpr uint32_t HEATER = 0x026B01;

using WaterHeater = LocalObjectPair<water_heater_record_t, 0x026B00>;

// Month, day and hour bytes, then 24 signed 16-bit numbers in host order.
std::vector<uint8_t> prediction(uint8_t month, uint8_t day, uint8_t hour, int16_t first, int16_t last)
{
    // Three bytes here and 24 numbers of two bytes each make 51 bytes, the full width of 0xD9.
    std::vector<uint8_t> bytes = {month, day, hour};
    for (int i = 0; i < 24; ++i) {
        // Only the ends are chosen by the caller, so a test can put a bad number at the first or
        // last place. The middle runs from -27499 at i = 1 to 25001 at i = 22, which fits 16 bits
        // and stays under the upper limit of 32765; the added 1 keeps i = 12 from being zero.
        int16_t n = i == 0 ? first : i == 23 ? last : static_cast<int16_t>((i - 12) * 2500 + 1);
        auto number = host16(static_cast<uint16_t>(n));
        bytes.insert(bytes.end(), number.begin(), number.end());
    }
    return bytes;
}

// A valid value for every property of the class, nonzero in every number.
struct property_value {
    uint8_t epc;
    std::vector<uint8_t> value;
};

// The wide numbers have unequal bytes, such as 0x01020304, so that swapped or cut bytes are
// noticed, and similar fields such as 0xCB and 0xCE get different numbers so that a mix-up between
// them is too. Some values are tied to the checks: 0xC2 has zeros in its last three bytes because
// the class refuses anything else there in the tested cases.
std::vector<property_value> valid_values()
{
    return {
        {0xB0, frame("41")},
        {0xB1, frame("42")},
        {0xB2, frame("41")},
        {0xB3, frame("3C")},
        {0xB4, frame("0A")},
        {0xB5, frame("17 3B")},
        {0xB6, frame("43")},
        {0xC0, frame("41")},
        {0xC1, frame("37")},
        {0xC2, frame("05 00 00 00")},
        {0xC3, frame("42")},
        {0xC4, frame("01 1E")},
        {0xC7, frame("01")},
        {0xC8, frame("09")},
        {0xC9, frame("02")},
        {0xCA, frame("0B")},
        {0xCB, host32s({1, 0x01020304, 0xFFFFFFFD, 70000})},
        {0xCC, host16s({1, 0x0102, 65533, 500})},
        {0xCD, frame("0D")},
        {0xCE, host32s({0x0A0B0C0D, 2, 3})},
        {0xCF, host16s({0x0A0B, 2, 3})},
        {0xD1, frame("28")},
        {0xD3, frame("29")},
        {0xD6, frame("50")},
        {0xD7, frame("31")},
        {0xD8, host16(0x1234)},
        {0xD9, prediction(2, 30, 23, -32768, 32765)},
        {0xE0, frame("64")},
        {0xE1, host16(0x0190)},
        {0xE2, host16(0x01C2)},
        {0xE3, frame("41")},
        {0xE4, frame("42")},
        {0xE5, frame("41")},
        {0xE6, frame("42")},
        {0xE7, frame("FD")},
        {0xE8, frame("38")},
        {0xE9, frame("42")},
        {0xEA, frame("43")},
        {0xEE, host16(0x0203)},
        {0xD4, frame("07")},
        {0xD5, frame("0A")},
        {0x90, frame("41")},
        {0x91, frame("06 1E")},
        {0xDB, host16(0x0DBB)},
        {0xDC, host16(0x0DCC)},
        {0xDD, host16(0x0DDD)},
    };
}

} // namespace

// All values are written before any is read. Reading each one straight after its write would miss
// a set that runs over into a neighbouring field.
TEST_F(WaterHeater, EveryPropertyIsStoredAndReadAtItsFullWidth)
{
    const auto values = valid_values();
    // Guards the table itself: a property dropped from valid_values would otherwise just go
    // untested. A new property needs a row there and a new number here.
    ASSERT_EQ(values.size(), 46u);
    for (const auto& v : values) {
        ASSERT_EQ(set_local(HEATER, v.epc, v.value), MID_OK) << std::hex << int{v.epc};
    }
    for (const auto& v : values) {
        SCOPED_TRACE(testing::Message() << std::hex << int{v.epc});
        EXPECT_EQ(get_local(HEATER, v.epc), hex(v.value));
    }
    // Looking at the members shows that the bytes were split into numbers at the right places:
    // index 1 is the second of the four 32-bit numbers in 0xCB.
    EXPECT_EQ(first.predictable_boiling_power_at_daytime_boiling_shift_time_1[1], 0x01020304u);
    EXPECT_EQ(first.predictable_boiling_power_at_daytime_boiling_shift_time_1[3], 70000u);
    // 65533 is the highest plain number, as 0xFFFE and 0xFFFF are the underflow and overflow
    // codes.
    EXPECT_EQ(first.power_consumption_per_hour_1[2], 65533);
    EXPECT_EQ(first.predictable_boiling_power_at_daytime_boiling_shift_time_2[0], 0x0A0B0C0Du);
    EXPECT_EQ(first.power_consumption_per_hour_2[0], 0x0A0B);
    EXPECT_EQ(first.supplied_water_capacity, 0x1234);
    EXPECT_EQ(first.summer_hp_unit_rated_power_consumption, 0x0DDD);
    EXPECT_EQ(first.on_timer_setting[0], 6);
    EXPECT_EQ(first.on_timer_setting[1], 30);
    EXPECT_EQ(first.excess_power_amount_predicted_value[1], 30);
    // The numbers start at byte 3, after month, day and hour. That is an odd offset in a byte
    // array, so they are loaded through load_host16 and not through a 16-bit pointer. The cast
    // brings the sign back: 0x8000 reads as -32768.
    EXPECT_EQ(static_cast<int16_t>(load_host16(first.excess_power_amount_predicted_value + 3)), -32768);
    // The last of the 24 numbers sits at 3 + 23 * 2 = 49 and ends with the final byte, 50.
    EXPECT_EQ(static_cast<int16_t>(load_host16(first.excess_power_amount_predicted_value + 49)), 32765);

    // Of all these first values only 0xC2, 0xC3 and 0xEA record a change.
    EXPECT_EQ(rows[0].change_count, 3);
    // The low half of an EPC picks the byte of the map and the high half, less 8, picks the bit.
    // 0xC2 and 0xC3 set bit 4 (0x10) in bytes 2 and 3, and 0xEA sets bit 6 (0x40) in byte 10.
    EXPECT_EQ(change_map_hex(rows[0]), "00 00 10 10 00 00 00 00 00 00 40 00 00 00 00 00");
    // The other heater has a record of its own.
    EXPECT_EQ(snapshot(second), zero_snapshot<water_heater_record_t>());
    EXPECT_EQ(rows[1].change_count, 0);
}

TEST_F(WaterHeater, ChangesAreRecordedForC2C3AndEaOnly)
{
    // Every step builds on the ones before it: the count is a running total and a map bit stays
    // once set. So 0xC3 written as 41 and then 42 gives counts 1 and 2 with the same map, and the
    // order of the steps cannot be changed without reworking the numbers.
    struct {
        uint8_t epc;
        const char* value;
        int count;
        const char* map;
    } steps[] = {
        {0xC3, "41", 1, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0xC3, "42", 2, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0xC3, "42", 2, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"}, // equal: nothing recorded
        {0xB0, "41", 2, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0xB0, "42", 2, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"}, // announced, but not recorded
        {0xB2, "42", 2, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0xB1, "42", 2, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0xC2, "00 00 00 00", 2, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"}, // equal to the stored zeros
        {0xC2, "00 00 00 01", 3, "00 00 10 10 00 00 00 00 00 00 00 00 00 00 00 00"}, // the last byte counts too
        {0xC2, "04 00 00 01", 4, "00 00 10 10 00 00 00 00 00 00 00 00 00 00 00 00"},
        {0xEA, "41", 5, "00 00 10 10 00 00 00 00 00 00 40 00 00 00 00 00"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << int{s.epc} << " " << s.value);
        // Stored without the class check, which would refuse the bytes 0xC2 keeps reserved.
        ASSERT_EQ(set_local(HEATER, s.epc, frame(s.value), 1), MID_OK);
        EXPECT_EQ(rows[0].change_count, s.count);
        EXPECT_EQ(change_map_hex(rows[0]), s.map);
    }
}

// The cases sit on both sides of each limit. 0x91 takes 17 3B (23 and 59) but neither 18 00 nor 0C
// 3C. For 0xD9 the day is tested against 1 to 31 whatever the month is, which is why month 2 with
// day 30 passes. FF and FE are range codes for 0xB4, while for 0xB3 FE is an error and FD a valid
// value.
TEST_F(WaterHeater, ChecksFollowTheClassRanges)
{
    const value_case cases[] = {
        {0x90, frame("41"), MID_OK},
        {0x90, frame("43"), MID_ERR_PARAM},
        {0xE9, frame("40"), MID_ERR_PARAM},
        {0xB0, frame("43"), MID_OK},
        {0xB0, frame("44"), MID_ERR_PARAM},
        {0xEA, frame("40"), MID_ERR_PARAM},
        {0x91, frame("17 3B"), MID_OK},
        {0x91, frame("18 00"), MID_ERR_PARAM},
        {0x91, frame("0C 3C"), MID_ERR_PARAM},
        {0xB5, frame("00 00"), MID_OK},
        {0xC4, frame("18 3B"), MID_ERR_PARAM},
        {0xB3, frame("FD"), MID_OK},
        {0xB3, frame("64"), MID_OK},
        {0xB3, frame("65"), MID_ERR_PARAM},
        {0xB3, frame("FE"), MID_ERR_PARAM},
        {0xB4, frame("FF"), MID_RANGE_OVERFLOW},
        {0xB4, frame("FE"), MID_RANGE_UNDERFLOW},
        {0xB4, frame("FD"), MID_OK},
        {0xE7, frame("00"), MID_OK},
        {0xC1, frame("64"), MID_OK},
        {0xC1, frame("65"), MID_ERR_PARAM},
        {0xE0, frame("FF"), MID_ERR_PARAM},
        {0xC2, frame("07 00 00 00"), MID_OK},
        {0xC2, frame("08 00 00 00"), MID_ERR_PARAM},
        {0xC2, frame("01 00 01 00"), MID_ERR_PARAM},
        {0xC2, frame("01 00 00 01"), MID_ERR_PARAM},
        {0xC7, frame("01"), MID_OK},
        {0xC7, frame("02"), MID_ERR_PARAM},
        {0xC8, frame("FF"), MID_OK},
        {0xCD, frame("FF"), MID_OK},
        {0xC9, frame("00"), MID_ERR_PARAM},
        {0xC9, frame("02"), MID_OK},
        {0xCB, host32s({1, 2, 3, 0xFFFFFFFD}), MID_OK},
        {0xCB, host32s({1, 0xFFFFFFFE, 0xFFFFFFFF, 4}), MID_RANGE_UNDERFLOW}, // the first code decides
        {0xCB, host32s({1, 2, 3, 0xFFFFFFFF}), MID_RANGE_OVERFLOW},
        {0xCC, host16s({1, 2, 0xFFFF, 4}), MID_RANGE_OVERFLOW},
        {0xCC, host16s({1, 2, 3, 4}), MID_OK},
        {0xCC, host16s({1, 2, 3, 0xFFFE}), MID_RANGE_UNDERFLOW},
        {0xCE, host32s({0xFFFFFFFD, 2, 0xFFFFFFFF}), MID_RANGE_OVERFLOW},
        {0xCF, host16s({1, 2, 0xFFFE}), MID_RANGE_UNDERFLOW},
        {0xCF, host16s({1, 2, 65533}), MID_OK},
        {0xD4, frame("00"), MID_ERR_PARAM},
        {0xD4, frame("01"), MID_OK},
        {0xD5, frame("FF"), MID_OK},
        {0xD7, frame("30"), MID_OK},
        {0xD7, frame("32"), MID_ERR_PARAM},
        {0xD8, host16(0xFFFF), MID_RANGE_OVERFLOW},
        {0xEE, host16(0xFFFE), MID_RANGE_UNDERFLOW},
        {0xDD, host16(65533), MID_OK},
        {0xD9, prediction(2, 30, 23, 32765, 32765), MID_OK},
        {0xD9, prediction(12, 31, 0, -32768, -32768), MID_OK},
        {0xD9, prediction(2, 30, 23, 32765, 32766), MID_ERR_PARAM},
        {0xD9, prediction(2, 30, 24, 1, 1), MID_ERR_PARAM},
        {0xD9, prediction(13, 1, 0, 1, 1), MID_ERR_PARAM},
        {0xD9, prediction(0, 1, 0, 1, 1), MID_ERR_PARAM},
        {0xD9, prediction(1, 0, 0, 1, 1), MID_ERR_PARAM},
        {0xD9, prediction(1, 32, 0, 1, 1), MID_ERR_PARAM},
        {0xE8, frame("30"), MID_ERR_PARAM},
        {0xE8, frame("31"), MID_OK},
        {0xE8, frame("38"), MID_OK},
        {0xE8, frame("39"), MID_ERR_PARAM},
        {0x80, frame("32"), MID_ERR_PARAM}, // the super class's test
        {0x9A, frame("41 00 00 00 00"), MID_OK},
    };
    expect_checks(HEATER, cases);

    // EPCs without a row of this class are handed to the super class's test.
    uint8_t byte[8] = {0x41};
    EXPECT_EQ(WaterHeaterCheckProperty(0xDA, byte, 0), MID_ERR_PARAM);
    EXPECT_EQ(WaterHeaterCheckProperty(0x9A, byte, 0), MID_OK);
    EXPECT_EQ(WaterHeaterCheckProperty(0xC5, byte, 0), MID_ERR_PARAM);
    EXPECT_EQ(WaterHeaterCheckProperty(0x00, byte, 0), MID_ERR_PARAM);
    // The EPC must be compared at its full width. Cut down to a byte, 0x190 would become 0x90, for
    // which 0x41 is a valid value, and the answer would be MID_OK.
    EXPECT_EQ(WaterHeaterCheckProperty(0x190, byte, 0), MID_ERR_PARAM); // not an EPC, although its low byte is 0x90
}

// The record is first filled with valid nonzero values, so that a refused write that had stored
// part of its bytes would stand out. In the 0xD9 case ending in 32766 the first 49 bytes are all
// acceptable and only the last number is bad, so the whole value has to be tested before anything
// is stored.
TEST_F(WaterHeater, RefusedValuesLeaveTheRecordAsItWas)
{
    for (const auto& v : valid_values()) {
        ASSERT_EQ(set_local(HEATER, v.epc, v.value), MID_OK) << std::hex << int{v.epc};
    }
    // The filling recorded changes for 0xC2, 0xC3 and 0xEA; without this the zero expected at the
    // end would fail.
    clear_changes(rows[0]);
    // The last two cases get their own statuses. Five 32-bit numbers are 20 bytes against the 16
    // of 0xCB, and 0xAC has no property at all; a direct call to the class with 0xAC gives
    // MID_ERR_PARAM instead.
    const value_case cases[] = {
        {0x91, frame("18 00"), MID_ERR_PARAM},
        {0xB5, frame("0C 3C"), MID_ERR_PARAM},
        {0xD9, prediction(2, 30, 24, 1, 1), MID_ERR_PARAM},
        {0xD9, prediction(13, 30, 1, 1, 1), MID_ERR_PARAM},
        {0xD9, prediction(2, 30, 1, 1, 32766), MID_ERR_PARAM},
        {0xC2, frame("08 00 00 00"), MID_ERR_PARAM},
        {0xC3, frame("43"), MID_ERR_PARAM},
        {0xEA, frame("44"), MID_ERR_PARAM},
        {0xB3, frame("65"), MID_ERR_PARAM},
        {0xD4, frame("00"), MID_ERR_PARAM},
        {0xE8, frame("30"), MID_ERR_PARAM},
        {0x80, frame("32"), MID_ERR_PARAM},
        {0xCB, host32s({1, 2, 3, 4, 5}), MID_ERR_SIZE}, // longer than the row
        {0xAC, frame("00"), MID_ERR_NO_PROPERTY},
    };
    expect_refused(HEATER, first, cases);
    EXPECT_EQ(rows[0].change_count, 0);
}

// A range status does not stop the write: the code bytes go into the field, and a later read
// reports the same status again. One code among several numbers is enough, as in the third place
// of 0xCC.
TEST_F(WaterHeater, CodesAreStoredAndReportedOnReading)
{
    const value_case cases[] = {
        {0xB4, frame("FF"), MID_RANGE_OVERFLOW},
        {0xE7, frame("FE"), MID_RANGE_UNDERFLOW},
        {0xCC, host16s({1, 2, 0xFFFF, 4}), MID_RANGE_OVERFLOW},
        {0xCB, host32s({0xFFFFFFFE, 2, 3, 4}), MID_RANGE_UNDERFLOW},
        {0xD8, host16(0xFFFF), MID_RANGE_OVERFLOW},
    };
    expect_codes_stored(HEATER, cases);
}

TEST_F(WaterHeater, OperationsCalledDirectly)
{
    // Has a record and object entry of its own, apart from the fixture's, so its fields start at
    // zero and its change count at none.
    ClassObject<water_heater_record_t> heater_object(HEATER, WaterHeaterGetProperty, WaterHeaterSetProperty);
    auto& r = heater_object.record;
    // On the untouched record only the length of each answer matters: 0xCB gives four 32-bit
    // numbers, 16 bytes, and 0xCF three 16-bit ones, 6 bytes.
    struct {
        uint8_t epc;
        const char* value;
    } sizes[] = {{0xCB, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
                 {0xCF, "00 00 00 00 00 00"},
                 {0x91, "00 00"},
                 {0xC2, "00 00 00 00"},
                 {0xB0, "00"}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << std::hex << int{s.epc});
        EXPECT_EQ(heater_object.get(s.epc), s.value);
    }
    int32_t status = -1;
    // The text has two hex digits per byte and a space between bytes, so 51 bytes take 51 * 3 - 1
    // = 152 characters.
    EXPECT_EQ(heater_object.get(0xD9, &status).size(), 51u * 3 - 1);
    EXPECT_EQ(status, MID_OK);

    // A short value is followed by zeros, never by the bytes after it; a long
    // one gives its first bytes.
    ASSERT_EQ(heater_object.set(0xCB, "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"), MID_OK);
    // The field is full of FF at this point, so the fifteen zeros expected next must come from the
    // set clearing it. That filling also got MID_OK although FF FF FF FF is the overflow code,
    // since a direct set does not run the range check.
    ASSERT_EQ(heater_object.set(0xCB, "11"), MID_OK);
    EXPECT_EQ(heater_object.get(0xCB), "11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Taken while the timer bytes are still zero, so setting both to zero afterwards restores the
    // field and leaves only stray writes to be found.
    auto before_timer = snapshot(r);
    ASSERT_EQ(heater_object.set(0x91, "01 02 03"), MID_OK);
    EXPECT_EQ(heater_object.get(0x91), "01 02");
    r.on_timer_setting[0] = 0;
    r.on_timer_setting[1] = 0;
    EXPECT_EQ(snapshot(r), before_timer); // nothing written beside the field

    // EPCs of no field go to the super class.
    EXPECT_EQ(heater_object.get(0x92, &status), "size 0");
    EXPECT_EQ(status, MID_ERR_PARAM);
    EXPECT_EQ(heater_object.get(0xAC, &status), "size 0");
    EXPECT_EQ(status, MID_ERR_PARAM);
    ASSERT_EQ(heater_object.set(0x80, "31"), MID_OK);
    EXPECT_EQ(heater_object.get(0x80), "31");
    // Only the write to 0x80 counts; the earlier sets of 0xCB and 0x91 changed their fields but
    // are not recorded.
    EXPECT_EQ(heater_object.object.change_count, 1);
    auto before = snapshot(r);
    EXPECT_EQ(heater_object.set(0x81, "01"), MID_ERR_SIZE); // the super class's status, passed on
    EXPECT_EQ(heater_object.set(0xDA, "41"), MID_ERR_PARAM);
    EXPECT_EQ(snapshot(r), before);

    expect_class_operations(HEATER, WaterHeaterGetProperty, WaterHeaterSetProperty, WaterHeaterCheckProperty,
                            heater_object.object, 0x80);
}

// The first three strings are property maps, each starting with its count. Eight EPCs are simply
// listed; the longer maps, 0x23 = 35 and 0x46 = 70 EPCs, follow the count with 16 bytes of bits
// laid out like the change map. The 70 is the 46 rows plus the 24 of the super class. In the third
// map the first byte, 5B, has bits 0, 1, 3, 4 and 6 set, which stand for 0x80, 0x90, 0xB0, 0xC0
// and 0xE0. The fourth string names the EPCs whose zero is refused, such as 0xD4, which accepts 01
// but not 00.
TEST_F(WaterHeater, DefaultsAndPropertyMaps)
{
    // The maps list its 46 rows and the 24 super class rows. The heater's own
    // fields get no default: their zero is refused by the check of these EPCs.
    expect_defaults_of_first({
        "08 80 81 88 B0 B2 C2 C3 EA",
        "23 5B 2B 00 6A 78 48 68 73 42 22 10 00 00 10 40 01",
        "46 5B 7B 59 7B 79 69 69 73 73 73 53 31 31 33 53 13",
        "90 B0 B1 B2 B6 C0 C3 C9 D4 D5 D7 D9 E3 E4 E5 E6 E8 E9 EA",
    });
}
