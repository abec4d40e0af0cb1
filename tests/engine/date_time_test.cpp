/*
 * Tests the functions that split, check, pack and unpack fixed-size date-time fields and the
 * records built on them. Dates travel as a two-byte big-endian year followed by single bytes,
 * while the numbers behind them are in host order, so the helpers write those with the store_host
 * functions. The checks run over tables of values around each limit, and pointer arguments are
 * also tried as null, which must give MID_ERR_PARAM.
 */
#include "engine/date_time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "engine/bytes.hpp"
#include "engine/status.hpp"
#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

// An 11-byte dated value: the date-time bytes as given, the number in host order.
std::array<uint8_t, DATED_VALUE_SIZE> dated(const char* datetime, uint32_t number)
{
    std::array<uint8_t, DATED_VALUE_SIZE> packed{};
    const auto bytes = frame(datetime);
    // The text must give at least seven bytes, as exactly DATE_TIME_SIZE are copied.
    std::memcpy(packed.data(), bytes.data(), DATE_TIME_SIZE);
    store_host32(packed.data() + DATE_TIME_SIZE, number);
    return packed;
}

// A prediction record: month, day, hour, then 24 numbers of one value.
std::array<uint8_t, PREDICTION_RECORD_SIZE> prediction(uint8_t month, uint8_t day, uint8_t hour, int16_t number)
{
    std::array<uint8_t, PREDICTION_RECORD_SIZE> record{month, day, hour};
    for (int i = 0; i < 24; ++i) {
        // Each number takes two bytes after the three leading ones, so number i sits at 3 + 2 * i
        // and the last at 49. The cast keeps the bit pattern of a negative number.
        store_host16(record.data() + 3 + 2 * i, static_cast<uint16_t>(number));
    }
    return record;
}

} // namespace

TEST(DateTime, SplitsTheField)
{
    // 0x07E8 is 2024, and 0C 1F 17 3B 2A are 12, 31, 23, 59 and 42, all different so that swapped
    // outputs would show.
    const auto field = frame("07 E8 0C 1F 17 3B 2A");
    uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, seventh = 0;
    ASSERT_EQ(MidGetDateTime(field.data(), &year, &month, &day, &hour, &minute, &seventh), MID_OK);
    EXPECT_EQ(year, 2024u);
    EXPECT_EQ(month, 12u);
    EXPECT_EQ(day, 31u);
    EXPECT_EQ(hour, 23u);
    EXPECT_EQ(minute, 59u);
    EXPECT_EQ(seventh, 42u);

    uint32_t* outs[] = {&year, &month, &day, &hour, &minute, &seventh};
    // Each round passes null for one output and valid pointers for the other five, so each pointer
    // is tested on its own.
    for (int missing = 0; missing < 6; ++missing) {
        SCOPED_TRACE(missing);
        uint32_t* p[6];
        for (int i = 0; i < 6; ++i) {
            p[i] = i == missing ? nullptr : outs[i];
        }
        EXPECT_EQ(MidGetDateTime(field.data(), p[0], p[1], p[2], p[3], p[4], p[5]), MID_ERR_PARAM);
    }
    EXPECT_EQ(MidGetDateTime(nullptr, &year, &month, &day, &hour, &minute, &seventh), MID_ERR_PARAM);
}

TEST(DateTime, ChecksEveryFieldAtItsLimits)
{
    // Each bad row breaks a single limit and stays valid elsewhere. Days are checked against 31
    // whatever the month, which is why 31 February passes; 0x270F is 9999, the last year taken,
    // and 0x2710 is 10000.
    struct {
        const char* field;
        int32_t expected;
    } cases[] = {
        {"27 0F 0C 1F 17 3B 3B", MID_OK},                                                 // 9999/12/31 23:59:59
        {"00 00 01 01 00 00 00", MID_OK},                                                 // year 0
        {"07 E8 02 1F 00 00 00", MID_OK},                                                 // 31 February
        {"27 10 01 01 00 00 00", MID_ERR_PARAM},                                          // year 10000
        {"FF FF 01 01 00 00 00", MID_ERR_PARAM}, {"07 E8 00 01 00 00 00", MID_ERR_PARAM}, // month 0
        {"07 E8 0D 01 00 00 00", MID_ERR_PARAM},                                          // month 13
        {"07 E8 01 00 00 00 00", MID_ERR_PARAM},                                          // day 0
        {"07 E8 01 20 00 00 00", MID_ERR_PARAM},                                          // day 32
        {"07 E8 01 01 18 00 00", MID_ERR_PARAM},                                          // hour 24
        {"07 E8 01 01 00 3C 00", MID_ERR_PARAM},                                          // minute 60
        {"07 E8 01 01 00 00 3C", MID_ERR_PARAM},                                          // second 60
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(MidCheckDateTime(frame(c.field).data()), c.expected);
    }
    EXPECT_EQ(MidCheckDateTime(nullptr), MID_ERR_PARAM);
}

TEST(DateTime, ChecksDatedValues)
{
    // 0xFFFFFFFE marks no data and passes outside the bounds, but the date must still be valid.
    // 0xFFFFFFFF has no such meaning: it is compared like other numbers and passes only if high
    // reaches it. Both bounds are inclusive, as 7 within 7..7 shows.
    struct {
        const char* what;
        std::array<uint8_t, DATED_VALUE_SIZE> packed;
        uint32_t low;
        uint32_t high;
        int32_t expected;
    } cases[] = {
        {"in range", dated("07 E8 01 0F 0A 1E 00", 500), 0, 99999999, MID_OK},
        {"at both bounds", dated("07 E8 01 0F 0A 1E 00", 7), 7, 7, MID_OK},
        {"below low", dated("07 E8 01 0F 0A 1E 00", 6), 7, 10, MID_ERR_PARAM},
        {"above high", dated("07 E8 01 0F 0A 1E 00", 100000000), 0, 99999999, MID_ERR_PARAM},
        {"no data whatever the bounds", dated("07 E8 01 0F 0A 1E 00", 0xFFFFFFFE), 0, 10, MID_OK},
        {"all ones refused", dated("07 E8 01 0F 0A 1E 00", 0xFFFFFFFF), 0, 0xFFFFFFFE, MID_ERR_PARAM},
        {"all ones at the top bound", dated("07 E8 01 0F 0A 1E 00", 0xFFFFFFFF), 0, 0xFFFFFFFF, MID_OK},
        {"compared unsigned", dated("07 E8 01 0F 0A 1E 00", 0x80000000), 0, 99999999, MID_ERR_PARAM},
        {"second 60", dated("07 E8 01 0F 0A 1E 3C", 500), 0, 99999999, MID_ERR_PARAM},
        {"bad date with no data", dated("07 E8 0D 0F 0A 1E 00", 0xFFFFFFFE), 0, 99999999, MID_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MidCheckDatedValue(c.packed.data(), c.low, c.high), c.expected);
    }
    EXPECT_EQ(MidCheckDatedValue(nullptr, 0, 10), MID_ERR_PARAM);
}

TEST(DateTime, ChecksPredictionRecords)
{
    // The numbers are checked against -32768..32765, so 32766 fails by one. The day limit doesn't
    // depend on the month here either: 30 February is accepted.
    struct {
        const char* what;
        std::array<uint8_t, PREDICTION_RECORD_SIZE> record;
        int32_t expected;
    } cases[] = {
        {"all at the lower bound", prediction(2, 30, 23, -32768), MID_OK},
        {"all at the upper bound", prediction(12, 31, 0, 32765), MID_OK},
        {"one above the upper bound", prediction(1, 1, 0, 32766), MID_ERR_PARAM},
        {"month 0", prediction(0, 1, 0, 0), MID_ERR_PARAM},
        {"month 13", prediction(13, 1, 0, 0), MID_ERR_PARAM},
        {"day 0", prediction(1, 0, 0, 0), MID_ERR_PARAM},
        {"day 32", prediction(1, 32, 0, 0), MID_ERR_PARAM},
        {"hour 24", prediction(1, 1, 24, 0), MID_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MidCheckPredictionRecord(c.record.data(), -32768, 32765), c.expected);
    }
    // Only the last number out of range, compared signed.
    auto record = prediction(5, 5, 5, 100);
    // Offset 49 holds the last of the 24 numbers, so a loop ending one early would miss it. Read
    // unsigned, -100 would be 65436 and fail against 100; it passes below because the comparison
    // is signed.
    store_host16(record.data() + 3 + 2 * 23, static_cast<uint16_t>(-101));
    EXPECT_EQ(MidCheckPredictionRecord(record.data(), -100, 100), MID_ERR_PARAM);
    store_host16(record.data() + 3 + 2 * 23, static_cast<uint16_t>(-100));
    EXPECT_EQ(MidCheckPredictionRecord(record.data(), -100, 100), MID_OK);
    EXPECT_EQ(MidCheckPredictionRecord(nullptr, -100, 100), MID_ERR_PARAM);
}

TEST(DateTime, PacksAndUnpacksDatedValues)
{
    const dated_value_t stored{{0x07, 0xE8, 0x01, 0x0F, 0x0A, 0x1E, 0x00}, 0x12345678};
    // One byte more than the packed form, filled with 0xEE: if packing wrote past its 11 bytes,
    // the last one would change.
    uint8_t packed[DATED_VALUE_SIZE + 1];
    std::memset(packed, 0xEE, sizeof packed);
    uint32_t length = 0;
    ASSERT_EQ(MidPackDatedValue(&stored, &length, packed), MID_OK);
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(hex(packed, DATE_TIME_SIZE), "07 E8 01 0F 0A 1E 00");
    // Read with load_host32 since the order of these four bytes depends on the machine, unlike the
    // date's.
    EXPECT_EQ(load_host32(packed + DATE_TIME_SIZE), 0x12345678u);
    EXPECT_EQ(packed[DATED_VALUE_SIZE], 0xEE);

    dated_value_t back{};
    ASSERT_EQ(MidUnpackDatedValue(packed, &back), MID_OK);
    EXPECT_EQ(hex(back.datetime, DATE_TIME_SIZE), "07 E8 01 0F 0A 1E 00");
    EXPECT_EQ(back.value, 0x12345678u);

    EXPECT_EQ(MidPackDatedValue(nullptr, &length, packed), MID_ERR_PARAM);
    EXPECT_EQ(MidPackDatedValue(&stored, nullptr, packed), MID_ERR_PARAM);
    EXPECT_EQ(MidPackDatedValue(&stored, &length, nullptr), MID_ERR_PARAM);
    EXPECT_EQ(MidUnpackDatedValue(nullptr, &back), MID_ERR_PARAM);
    EXPECT_EQ(MidUnpackDatedValue(packed, nullptr), MID_ERR_PARAM);
}

TEST(DateTime, UnpacksHourlyRecords)
{
    // Exactly 109 bytes on the heap: a read past the form is an overread.
    auto packed = std::make_unique<uint8_t[]>(HOURLY_RECORD_SIZE);
    const auto date = frame("07 E8 01 0F 00 00 00");
    std::memcpy(packed.get(), date.data(), DATE_TIME_SIZE);
    for (int i = 0; i < 24; ++i) {
        // Number i is 1000 * i + 1, so the last is 23001 at offset 99. The values differ and none
        // is 0, so a shifted or skipped one can't match by chance or by the record's zeroed start.
        store_host32(packed.get() + 7 + 4 * i, 1000u * static_cast<uint32_t>(i) + 1);
    }
    // The 7 date bytes and 24 numbers of 4 bytes end at 103; the total takes four bytes, up to
    // 107, and the minutes two, which makes 109.
    store_host32(packed.get() + 103, 0xAABBCCDD);
    store_host16(packed.get() + 107, 0x1234);

    hourly_record_t record{};
    ASSERT_EQ(MidUnpackHourlyRecord(packed.get(), &record), MID_OK);
    EXPECT_EQ(hex(record.datetime, DATE_TIME_SIZE), "07 E8 01 0F 00 00 00");
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(record.values[i], 1000u * static_cast<uint32_t>(i) + 1) << i;
    }
    EXPECT_EQ(record.total, 0xAABBCCDDu);
    EXPECT_EQ(record.minutes, 0x1234);
    EXPECT_EQ(MidUnpackHourlyRecord(nullptr, &record), MID_ERR_PARAM);
    EXPECT_EQ(MidUnpackHourlyRecord(packed.get(), nullptr), MID_ERR_PARAM);
}
