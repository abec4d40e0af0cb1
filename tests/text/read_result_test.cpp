#include "text/read_result.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/status.hpp"
#include "engine/value_conversion.hpp"
#include "support/test_support.hpp"
#include "describe/name_tables.hpp"
#include "tests/text/text_fixtures.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::NoSuperNames;
using tavrisk_test::printed;
using tavrisk_test::frame;
using tavrisk_test::received_buffer;
using tavrisk_test::repeat;

namespace {

// The status leaves the lambda through the reference to out, because the capture itself returns
// the text. Count and pointer both come from epcs, so they cannot disagree, and the order of epcs
// is the order in which the expected blocks must appear.
printed read_result(const received_buffer& received, const std::vector<uint8_t>& epcs, int32_t quiet = 0)
{
    printed out{};
    out.text = capture_stdout([&] {
        out.status = tavrisk_read_result(received.data(), static_cast<int32_t>(epcs.size()), epcs.data(), quiet,
                                         received.length());
    });
    return out;
}

// The temporary buffer lives until the end of the return expression, so the frame pointer stays
// valid for the whole call. The result owns its text and keeps nothing of the frame.
printed read_result(const std::string& hex, const std::vector<uint8_t>& epcs, int32_t quiet = 0)
{
    return read_result(received_buffer(hex), epcs, quiet);
}

// Hex digit pairs of a byte string, 32 a line after prefix, as byte strings print.
std::string hex_rows(const std::vector<uint8_t>& bytes, const std::string& prefix)
{
    // Rows are joined by newlines with none after the last, so callers append the final one. Forty
    // bytes give a row of 64 digits and one of 16; an empty vector gives an empty string, without
    // even the prefix.
    std::string digits;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 32 == 0) {
            digits += (i == 0 ? "" : "\n") + prefix;
        }
        digits += tavrisk_test::hex(&bytes[i], 1);
    }
    return digits;
}

// One complete frame with the EPCs to ask for and the exact text they must produce. The order of
// epcs matters, since output follows the request and not the frame.
struct frame_case {
    const char* what;
    std::string hex;
    std::vector<uint8_t> epcs;
    std::string expected;
};

// Suits only reads that succeed: a status other than 0 fails the case. The quiet argument keeps
// its default of 0, so error lines for missing properties belong in the expected text.
void expect_cases(const std::vector<frame_case>& cases)
{
    for (const auto& c : cases) {
        // Names the table row in a failure message, as the rows otherwise share the same source
        // lines.
        SCOPED_TRACE(c.what);
        printed out = read_result(c.hex, c.epcs);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.text, c.expected);
    }
}

// These headers are the first eleven bytes of a frame: the two fixed header bytes, transaction id,
// source object, destination object and service code. They stop before the property count, so a
// test appends that count and then EPC, PDC and data. The source object, bytes five to seven,
// selects the class whose property definitions apply: here 02 7D 01. The trailing space keeps the
// appended hex separated.
constexpr const char* BATTERY_GET_RES = "10 81 00 01 02 7D 01 05 FF 01 72 ";
constexpr const char* HEATER_GET_RES = "10 81 00 01 02 6B 01 05 FF 01 72 ";
constexpr const char* METER_GET_RES = "10 81 00 01 02 88 01 05 FF 01 72 ";
constexpr const char* CONTROLLER_GET_RES = "10 81 00 01 05 FF 01 0E F0 01 72 ";
// Service code 73 marks a notification rather than the 72 of a get response, with the node profile
// object as both source and destination.
constexpr const char* PROFILE_INF = "10 81 00 01 0E F0 01 0E F0 01 73 ";

} // namespace

// Reads properties through the real class and name tables, so a changed type, unit or name there
// shows up here as a text difference.
TEST(ReadResult, ByteLayoutsOfShippedProperties)
{
    std::vector<uint8_t> forty(40);
    for (size_t i = 0; i < forty.size(); ++i) {
        // Gives 0xA0 up to 0xC7, all different, so a dropped, repeated or swapped byte changes the
        // text. Forty is also more than one row of 32, which forces a second line.
        forty[i] = static_cast<uint8_t>(0xA0 + i);
    }
    std::string forty_hex = tavrisk_test::hex(forty);
    // With a unit, bytes print as decimal plus hex, four to a line, so five values need two lines,
    // each closed by a space and a newline. Without a unit they become plain hex rows. The byte
    // string indents one column more than the unitless u8, hence the two different prefixes.
    expect_cases({
        {"u8 without unit",
         std::string(BATTERY_GET_RES) + "01 80 01 30",
         {0x80},
         " EPC=0x80 (1) <operating_status>\n        0x30\n"},
        {"u8 with unit, four a line",
         std::string(HEATER_GET_RES) + "01 B3 05 3C 00 FF 0A 07",
         {0xB3},
         " EPC=0xB3 (5) <water_heating_temperature_setting>\n"
         "        60[deg C](0x3C)    0[deg C](0x00)  255[deg C](0xFF)   10[deg C](0x0A) \n"
         "         7[deg C](0x07) \n"},
        {"u8 without unit, 32 a line",
         std::string(BATTERY_GET_RES) + "01 8A 28 " + forty_hex,
         {0x8A},
         " EPC=0x8A (40) <manufacture_code>\n" + hex_rows(forty, "        0x") + "\n"},
        {"byte string",
         std::string(CONTROLLER_GET_RES) + "01 C0 28 " + forty_hex,
         {0xC0},
         " EPC=0xC0 (40) <controller_id>\n" + hex_rows(forty, "         0x") + "\n"},
    });
    // The 32-a-line split itself, spelled out once.
    EXPECT_EQ(hex_rows(forty, "         0x"),
              "         0xA0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF\n"
              "         0xC0C1C2C3C4C5C6C7");
}

// Numbers arrive with the high byte first, and the hex column shows the same bits as the decimal
// one. FF FB in a signed 16-bit property is therefore -5 beside 0xFFFB, while FF FF in an unsigned
// one is 65535.
TEST(ReadResult, NumberLayoutsOfShippedProperties)
{
    // The values include range ends such as 0xFFFFFFFF, whose ten digits fill the decimal column,
    // so a change in padding or signedness is visible. In the record case, 42 is the unit code
    // byte and 00 00 30 39 is the number 12345.
    expect_cases({
        {"u16 with unit",
         std::string(HEATER_GET_RES) + "01 CC 08 00 01 01 00 FF FF 00 00",
         {0xCC},
         " EPC=0xCC (8) <power_consumption_per_hour_1>\n"
         "         1[Wh](0x0001)   256[Wh](0x0100) 65535[Wh](0xFFFF)     0[Wh](0x0000) \n"},
        {"u16 without unit",
         std::string(CONTROLLER_GET_RES) + "01 C1 02 12 34",
         {0xC1},
         " EPC=0xC1 (2) <management_number>\n      4660(0x1234) \n"},
        {"s16 with unit",
         std::string(METER_GET_RES) + "01 E8 04 FF FB 01 2C",
         {0xE8},
         " EPC=0xE8 (4) <instantaneous_current>\n        -5[0.1A](0xFFFB)   300[0.1A](0x012C) \n"},
        {"u32 with unit, two a line",
         std::string(HEATER_GET_RES) + "01 CB 10 00 00 00 01 FF FF FF FF 00 01 00 00 00 00 00 00",
         {0xCB},
         " EPC=0xCB (16) <predictable_boiling_power_at_daytime_boiling_shift_time_1>\n"
         "         1[Wh](0x00000001) 4294967295[Wh](0xFFFFFFFF) \n"
         "     65536[Wh](0x00010000)          0[Wh](0x00000000) \n"},
        {"u32 without unit",
         std::string(METER_GET_RES) + "01 D3 04 00 00 00 0A",
         {0xD3},
         " EPC=0xD3 (4) <synthetic_transformation_ratio>\n        10(0x0000000A) \n"},
        {"s32 with unit",
         std::string(METER_GET_RES) + "01 E7 04 00 00 01 F4",
         {0xE7},
         " EPC=0xE7 (4) <instantaneous_power>\n       500[W](0x000001F4) \n"},
        {"s32 negative",
         std::string(BATTERY_GET_RES) + "01 D3 04 FF FF FF FE",
         {0xD3},
         " EPC=0xD3 (4) <instantaneous_charge_discharge_power>\n        -2[W](0xFFFFFFFE) \n"},
        {"unit records without unit",
         std::string(HEATER_GET_RES) + "01 9A 05 42 00 00 30 39",
         {0x9A},
         " EPC=0x9A (5) <cumulative_operation_time>\n        0x42,12345(0x00003039) \n"},
    });
}

TEST(ReadResult, DatedLayoutsOfShippedProperties)
{
    // 0xF2: day 3, numbers 1, 2, 2, ... 2, 0xFFFFFFFE.
    std::string day_values = "00 03 00 00 00 01 " + repeat("00 00 00 02 ", 46) + "FF FF FF FE";
    // The PDC of 194 is 2 bytes of day plus 48 numbers of 4 bytes. Two numbers a line make 24
    // lines: the first holds 1 and 2, 22 lines hold only twos, and the last ends in 4294967294. An
    // empty line closes the block.
    std::string day_text = " EPC=0xE2 (194) <history_integral_power_consumption_forward>\n"
                           "         3(0x0003),\n"
                           "         1[kWh](0x00000001)          2[kWh](0x00000002) \n" +
                           repeat("         2[kWh](0x00000002)          2[kWh](0x00000002) \n", 22) +
                           "         2[kWh](0x00000002) 4294967294[kWh](0xFFFFFFFE) \n\n";
    // 0xFC: 24 signed numbers, one a line, printed unsigned from the sign-extended value.
    std::string prediction = "0C 1F 17 FF FF 00 64 " + repeat("00 00 ", 22);
    // The PDC of 51 is 3 bytes of month, day and hour plus 24 numbers of 2 bytes. FF FF widens to
    // 0xFFFFFFFF and so prints as 4294967295 with eight hex digits, whereas 00 64 stays at four
    // digits.
    std::string prediction_text = " EPC=0xD9 (51) <excess_power_amount_predicted_value>\n12/31 23\n"
                                  "4294967295[month + date + hour + 10Wh](0xFFFFFFFF)\n"
                                  "  100[month + date + hour + 10Wh](0x0064)\n" +
                                  repeat("    0[month + date + hour + 10Wh](0x0000)\n", 22) + "\n";
    // The two pair cases differ only in their count byte. PDC 23 leaves 16 bytes after the 7 of
    // date and count, which is room for two pairs: a count of 12 still prints two, and a count of
    // 1 prints one. The smaller limit wins, so neither absent data nor surplus data is shown.
    expect_cases({
        {"day and 48 numbers", std::string(METER_GET_RES) + "01 E2 C2 " + day_values, {0xE2}, day_text},
        {"date-time and number",
         std::string(METER_GET_RES) + "01 EA 0B 07 E8 0C 1F 17 3B 3A 00 00 30 39",
         {0xEA},
         " EPC=0xEA (11) <integral_power_consumption_forward_at_the_time>\n"
         "2024/12/31 23:59:58      12345[Date + Time + kWh](0x00003039)\n\n"},
        {"date-time with N pairs, bounded by the PDC",
         std::string(METER_GET_RES) + "01 EC 17 07 E8 01 02 03 04 0C 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04",
         {0xEC},
         " EPC=0xEC (23) <history_integral_power_consumption_forward2>\n"
         "2024/01/02 03:04 12\n"
         "         1[kWh](0x00000001)          2[kWh](0x00000002)\n"
         "         3[kWh](0x00000003)          4[kWh](0x00000004)\n\n"},
        {"date-time with N pairs, bounded by N",
         std::string(METER_GET_RES) + "01 EC 17 07 E8 01 02 03 04 01 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04",
         {0xEC},
         " EPC=0xEC (23) <history_integral_power_consumption_forward2>\n"
         "2024/01/02 03:04 01\n"
         "         1[kWh](0x00000001)          2[kWh](0x00000002)\n\n"},
        {"date-time alone",
         std::string(METER_GET_RES) + "01 ED 07 00 09 0B 05 08 07 03",
         {0xED},
         " EPC=0xED (7) <instrument_certification_number2>\n0009/11/05 08:07 03 \n"},
        {"prediction with unit", std::string(HEATER_GET_RES) + "01 D9 33 " + prediction, {0xD9}, prediction_text},
    });
}

// Uses the invented EPC 0xE0 and the name probe, so type and unit can be combined freely,
// including pairings that the class tables need not contain.
TEST(ReadResult, EveryTypeLayoutThroughTheDecodedValuePrinter)
{
    // The meaning of count depends on the type. For plain numbers it is the number of values: nine
    // for the u16 case, which prints a size of 18. For the 0xF1 records it is the number of 5-byte
    // records. For the lists 0xF6 and 0xF8 to 0xFB it is the number of bytes that arrived, such as
    // 26 for two leading bytes and six numbers. The fixed records use 1, and their size follows
    // from the type: 109 for 0xF5.
    struct {
        const char* what;
        uint8_t type;
        int32_t count;
        std::string wire;
        const char* unit;
        std::string expected;
    } cases[] = {
        {"s8 with unit", 0x01, 5, "FF 01 02 03 04", "W",
         " EPC=0xE0 (5) <probe>\n"
         "       255[W](0xFF)    1[W](0x01)    2[W](0x02)    3[W](0x03) \n"
         "         4[W](0x04) \n"},
        {"s8 without unit", 0x01, 33,
         "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20",
         nullptr,
         " EPC=0xE0 (33) <probe>\n"
         "        0x000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
         "        0x20\n"},
        {"signed byte string, unit never shown", 0x81, 3, "DE AD BE", "W",
         " EPC=0xE0 (3) <probe>\n         0xDEADBE\n"},
        {"u16, nine values", 0x12, 9, "00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09", "W",
         " EPC=0xE0 (18) <probe>\n"
         "         1[W](0x0001)     2[W](0x0002)     3[W](0x0003)     4[W](0x0004)     5[W](0x0005)"
         "     6[W](0x0006)     7[W](0x0007)     8[W](0x0008) \n"
         "         9[W](0x0009) \n"},
        {"s16 without unit", 0x02, 2, "FF FE 00 05", nullptr,
         " EPC=0xE0 (4) <probe>\n        -2(0xFFFE)     5(0x0005) \n"},
        {"u32 without unit", 0x14, 3, "00 00 00 01 FF FF FF FF 00 00 01 00", nullptr,
         " EPC=0xE0 (12) <probe>\n         1(0x00000001) 4294967295(0xFFFFFFFF) \n       256(0x00000100) \n"},
        {"s32 without unit", 0x04, 1, "80 00 00 00", nullptr, " EPC=0xE0 (4) <probe>\n-2147483648(0x80000000) \n"},
        {"unit records with unit", 0xF1, 2, "41 00 00 00 0A 42 FF FF FF FF", "h",
         " EPC=0xE0 (10) <probe>\n        0x41,10[h](0x0000000A)         0x42,4294967295[h](0xFFFFFFFF) \n"},
        {"day and numbers without unit", 0xF2, 1, "FF FF 00 00 00 05" + repeat(" 00 00 00 00", 47), nullptr,
         " EPC=0xE0 (194) <probe>\n"
         "        -1(0xFFFFFFFF),\n"
         "         5(0x00000005)          0(0x00000000) \n" +
             repeat("         0(0x00000000)          0(0x00000000) \n", 23) + "\n"},
        {"energy and currents, own units", 0xF3, 1, "00 00 01 00 FF F6 00 0A", "W",
         " EPC=0xE0 (8) <probe>\n       256[kWh](0x00000100)   -10[0.1A](0xFFFFFFF6)    10[0.1A](0x000A)\n\n"},
        {"date-time and number without unit", 0xF4, 1, "07 E8 0C 1F 17 3B 3A 00 00 00 07", nullptr,
         " EPC=0xE0 (11) <probe>\n2024/12/31 23:59:58          7(0x00000007)\n\n"},
        {"hourly record with unit", 0xF5, 1,
         "07 E8 0C 1F 17 3B 3A" + repeat(" 00 00 00 07", 24) + " 00 00 00 64 00 3C", "Wh",
         " EPC=0xE0 (109) <probe>\n2024/12/31 23:59:58 " + repeat("         7[Wh](0x00000007)", 24) +
             "       100[Wh](0x00000064)   60[minutes](0x003C)\n"},
        {"hourly record without unit", 0xF5, 1,
         "07 E8 0C 1F 17 3B 3A" + repeat(" 00 00 00 07", 24) + " 00 00 00 64 00 3C", nullptr,
         " EPC=0xE0 (109) <probe>\n2024/12/31 23:59:58 " + repeat("         7(0x00000007)", 24) +
             "       100(0x00000064)    60[minutes](0x003C)\n"},
        {"date-time pairs, N above what arrived", 0xF6, 15, "07 E8 01 02 03 04 0C 00 00 00 01 00 00 00 02", "W",
         " EPC=0xE0 (15) <probe>\n2024/01/02 03:04 12\n         1[kWh](0x00000001)          2[kWh](0x00000002)\n\n"},
        {"date-time shorter than its field", 0xF6, 3, "07 E8 01", nullptr,
         " EPC=0xE0 (3) <probe>\n2024/01/00 00:00 00\n\n"},
        {"date-time alone with unit unused", 0xF7, 1, "07 E8 01 02 03 04 05", "W",
         " EPC=0xE0 (7) <probe>\n2024/01/02 03:04 05 \n"},
        {"u32 list bounded by M, four a line", 0xF8, 26,
         "05 05 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06", nullptr,
         " EPC=0xE0 (26) <probe>\n   5(0x05)    5(0x05) \n"
         "         1(0x00000001)          2(0x00000002)          3(0x00000003)          4(0x00000004) \n"
         "         5(0x00000005) \n"},
        {"u32 list bounded by what arrived", 0xF8, 10, "05 09 00 00 00 01 00 00 00 02", "W",
         " EPC=0xE0 (10) <probe>\n   5(0x05)    9(0x09) \n         1[W](0x00000001)          2[W](0x00000002) \n"},
        {"count byte 0xFD lists one", 0xF8, 10, "00 FD 00 00 00 09 00 00 00 08", nullptr,
         " EPC=0xE0 (10) <probe>\n   0(0x00)  253(0xFD) \n         9(0x00000009) \n"},
        {"16-bit pairs", 0xF9, 14, "01 03 FF FF 00 02 00 03 00 04 00 05 00 06", "V",
         " EPC=0xE0 (14) <probe>\n   1(0x01)    3(0x03) \n"
         "    -1[V](0xFFFF)     2[V](0x0002),     3[V](0x0003)     4[V](0x0004),\n"
         "     5[V](0x0005)     6[V](0x0006),\n"},
        {"16-bit pairs without unit", 0xF9, 6, "00 01 80 00 7F FF", nullptr,
         " EPC=0xE0 (6) <probe>\n   0(0x00)    1(0x01) \n-32768(0x8000) 32767(0x7FFF),\n"},
        {"s32 list", 0xFA, 10, "00 02 FF FF FF FE 00 00 00 01", nullptr,
         " EPC=0xE0 (10) <probe>\n   0(0x00)    2(0x02) \n        -2(0xFFFFFFFE)          1(0x00000001) \n"},
        {"s32 list with unit", 0xFA, 6, "00 01 FF FF FF FF", "W",
         " EPC=0xE0 (6) <probe>\n   0(0x00)    1(0x01) \n        -1[W](0xFFFFFFFF) \n"},
        {"u32 pairs", 0xFB, 22, "00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05", nullptr,
         " EPC=0xE0 (22) <probe>\n   0(0x00)    3(0x03) \n"
         "         1(0x00000001)         2(0x00000002),         3(0x00000003)         4(0x00000004),\n"},
        {"u32 pairs with unit", 0xFB, 18, "00 02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04", "W",
         " EPC=0xE0 (18) <probe>\n   0(0x00)    2(0x02) \n"
         "         1[W](0x00000001)         2[W](0x00000002),         3[W](0x00000003)         4[W](0x00000004),\n"},
        {"prediction with an empty unit", 0xFC, 1, "01 02 03 FF FE" + repeat(" 00 01", 23), "",
         " EPC=0xE0 (51) <probe>\n01/02 03\n4294967294(0xFFFFFFFE)\n" + repeat("    1(0x0001)\n", 23) + "\n"},
        {"prediction without unit", 0xFC, 1, "01 02 03" + repeat(" 00 02", 24), nullptr,
         " EPC=0xE0 (51) <probe>\n01/02 03\n" + repeat("    2(0x0002)\n", 24) + "\n"},
        {"byte and signed 16-bit", 0xFD, 1, "07 FF FE", "W",
         " EPC=0xE0 (3) <probe>\n   7(0x07)    -2(0xFFFFFFFE) \n"},
        {"byte and unsigned 16-bit", 0xFE, 1, "07 FF FE", "W", " EPC=0xE0 (3) <probe>\n   7(0x07) 65534(0xFFFE) \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Wire bytes are converted to host form first, because the printer expects decoded values.
        // Passing the wire bytes directly would show multi-byte numbers byte-swapped on a
        // little-endian host.
        tavrisk_test::decoded_wire decoded = tavrisk_test::decode_wire(c.type, c.count, c.wire);
        // The length is checked before it is narrowed to one byte for the printer. A zero,
        // negative or oversized result ends the test here instead of being printed as some other
        // size.
        ASSERT_GE(decoded.length, 1);
        ASSERT_LE(decoded.length, PROPERTY_VALUE_MAX);
        // A null unit and an empty unit both print without brackets, as the two unitless 0xFC
        // cases show.
        name_entry_t row{0xE0, "probe", c.unit};
        EXPECT_EQ(capture_stdout([&] {
                      print_decoded_property(0xE0, c.type, static_cast<uint8_t>(decoded.length), decoded.value, &row);
                  }),
                  c.expected);
    }
}

// Types without a layout of their own fall back to bare hex digits with no indentation, and the
// unit is ignored.
TEST(ReadResult, AnyOtherTypePrintsItsBytesInHex)
{
    // Only the first three bytes are set and the rest are zero. The size argument alone decides
    // how much is printed: size 3 gives 12AB00, including the zero byte, and size 2 gives 12AB.
    std::array<uint8_t, PROPERTY_VALUE_MAX> value{0x12, 0xAB, 0x00};
    name_entry_t row{0xE0, "probe", "W"};
    EXPECT_EQ(capture_stdout([&] { print_decoded_property(0xE0, 0x13, 3, value, &row); }),
              " EPC=0xE0 (3) <probe>\n12AB00\n");
    // A null row leaves out the name in angle brackets but still prints the EPC and size.
    EXPECT_EQ(capture_stdout([&] { print_decoded_property(0xE0, 0x00, 2, value, nullptr); }),
              " EPC=0xE0 (2)\n12AB\n");
}

TEST(ReadResult, UndefinedMissingAndEmptyProperties)
{
    // 0xB0 is not defined for a generic class: nothing at all. 0x81 is absent,
    // 0x88 has PDC 0: one error line each, none when quiet.
    std::string sna = "10 81 00 01 02 62 01 05 FF 01 52 03 B0 01 41 80 01 30 88 00";
    // The request order differs from the frame, where 0x80 comes before 0x88, so the text proves
    // that blocks follow the request. Missing properties do not change the status, which stays 0.
    printed out = read_result(sna, {0xB0, 0x81, 0x80, 0x88});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, " EPC=0x81 << PROPERTY GET ERROR>>\n"
                        " EPC=0x80 (1) <operating_status>\n        0x30\n"
                        " EPC=0x88 << PROPERTY GET ERROR>>\n");
    // The last argument turns on quiet, which drops only the error lines; properties that carry
    // data print as before.
    out = read_result(sna, {0xB0, 0x81, 0x80, 0x88}, 1);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, " EPC=0x80 (1) <operating_status>\n        0x30\n");

    // A PDC 0 ends the search even when the EPC comes again with data.
    out = read_result(std::string(BATTERY_GET_RES) + "02 80 00 80 01 30", {0x80});
    EXPECT_EQ(out.text, " EPC=0x80 << PROPERTY GET ERROR>>\n");
}

TEST(ReadResult, UnknownClassMissingNameTableAndNullArguments)
{
    // Object 01 30 01 has no entry in the class table, so the read stops with one message before
    // any property is printed.
    printed out = read_result("10 81 00 01 01 30 01 05 FF 01 72 01 80 01 30", {0x80});
    EXPECT_EQ(out.status, MID_ERR_NOT_FOUND);
    EXPECT_EQ(out.text, "<tavrisk_read_result>:invalid recv SEOJ code [0x013001]\n");

    {
        // The braces limit this switch: the destructor puts the super class table back before the
        // checks below run. Without names, 0x84 still decodes 01 F4 as the number 500, so its type
        // does not depend on the name table, but its name and unit are gone.
        NoSuperNames off;
        out = read_result("10 81 00 01 02 62 01 05 FF 01 72 02 80 01 30 84 02 01 F4", {0x80, 0x84});
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.text, "<tavrisk_read_result>:find name table error  eoj[0x026201]\n"
                            " EPC=0x80 (1)\n        0x30\n"
                            " EPC=0x84 (2)\n       500(0x01F4) \n");
    }

    received_buffer ok(std::string(BATTERY_GET_RES) + "01 80 01 30");
    uint8_t epc = 0x80;
    // A null frame or a null EPC list gives -1. A count of 0 is no error: it returns 0 and prints
    // nothing.
    EXPECT_EQ(tavrisk_read_result(nullptr, 1, &epc, 0, ok.length()), -1);
    EXPECT_EQ(tavrisk_read_result(ok.data(), 1, nullptr, 0, ok.length()), -1);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(tavrisk_read_result(ok.data(), 0, &epc, 0, ok.length()), 0); }), "");
}

TEST(ReadResult, AnyClassObjectsShowSuperNamesAndRawBytes)
{
    // An air conditioner (outside the class table): the super class's 0x80 and
    // 0x9A by name and type; 0x90 and 0xB0 (no super class row) by the class's
    // description, a value longer than described flagged; 0xF5 (not described) raw.
    std::string answer = "10 81 00 01 01 30 01 05 FF 01 72 05 80 01 30 9A 05 42 00 00 01 00 90 01 41 "
                         "B0 02 41 42 F5 03 01 02 03";
    std::vector<uint8_t> epcs{0x80, 0x9A, 0x90, 0xB0, 0xF5, 0xB3};
    printed out = read_result(answer, epcs);
    EXPECT_EQ(out.status, MID_ERR_NOT_FOUND);
    EXPECT_EQ(out.text, "<tavrisk_read_result>:invalid recv SEOJ code [0x013001]\n");

    tavrisk_test::AnyClassMode on(true);
    out = read_result(answer, epcs);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, " EPC=0x80 (1) <operating_status>\n        0x30\n"
                        " EPC=0x9A (5) <cumulative_operation_time>\n        0x42,256(0x00000100) \n"
                        " EPC=0x90 (1) <onTimerReservation>\n        Both the time- and relative time-based reservation functions are ON (0x41)\n"
                        " EPC=0xB0 (2) <operationMode>\n        extra bytes (0x4142)\n"
                        " EPC=0xF5 (3)\n         0x010203\n"
                        " EPC=0xB3 << PROPERTY GET ERROR>>\n");
    out = read_result("10 81 00 01 01 30 01 05 FF 01 72 02 B0 01 42 BB 01 7E", {0xB0, 0xBB});
    EXPECT_EQ(out.text, " EPC=0xB0 (1) <operationMode>\n        Cooling (0x42)\n"
                        " EPC=0xBB (1) <roomTemperature>\n        Unmeasurable (0x7E)\n");
    // Known classes keep their vocabulary: a generic class still has no 0xB0.
    out = read_result("10 81 00 01 01 31 01 05 FF 01 72 02 80 01 30 B0 01 41", {0xB0, 0x80});
    EXPECT_EQ(out.text, " EPC=0x80 (1) <operating_status>\n        0x30\n");
}

// A single requested EPC can print several blocks here, because a full list is taken as a sign
// that the next occurrence continues it.
TEST(ReadResult, InstanceListReportContinuesWhileFull)
{
    // 84 instances fill a 253-byte value; the next 0xD5 property carries the rest.
    std::vector<uint8_t> full = frame("54" + repeat(" 05 FF 01", 84));
    // The value is one count byte, 0x54 for 84, plus 84 objects of 3 bytes: 253 in total, which is
    // the 0xFD in the frames below.
    std::string full_hex = tavrisk_test::hex(full);
    std::string first_block = " EPC=0xD5 (253) <instance_list_report>\n" + hex_rows(full, "         0x") + "\n";

    printed out = read_result(std::string(PROFILE_INF) + "02 D5 FD " + full_hex + " D5 04 01 02 7D 01", {0xD5});
    // The second occurrence, one object in 4 bytes, follows as its own block with its own heading
    // and size.
    EXPECT_EQ(out.text, first_block + " EPC=0xD5 (4) <instance_list_report>\n         0x01027D01\n");

    // 0x21 is 33 objects, so the value has 1 + 99 = 100 bytes, the 0x64 in the frame. That is
    // below 253, so the second occurrence must not be printed although it is there.
    std::string partial = "21" + repeat(" 05 FF 01", 33);
    out = read_result(std::string(PROFILE_INF) + "02 D5 64 " + partial + " D5 04 01 02 7D 01", {0xD5});
    EXPECT_EQ(out.text, " EPC=0xD5 (100) <instance_list_report>\n" + hex_rows(frame(partial), "         0x") + "\n");

    // A full list and nothing after it: one block, no error line for the repeat.
    out = read_result(std::string(PROFILE_INF) + "01 D5 FD " + full_hex, {0xD5});
    EXPECT_EQ(out.text, first_block);
    // The same in the get section of a SetGet answer ends too.
    out = read_result("10 81 00 01 0E F0 01 05 FF 01 7E 00 01 D5 FD " + full_hex, {0xD5});
    EXPECT_EQ(out.text, first_block);
    // Another class's 0xD5 is read once.
    out = read_result(std::string(BATTERY_GET_RES) + "02 D5 02 00 0A D5 02 00 0B", {0xD5});
    EXPECT_EQ(out.text, " EPC=0xD5 (2) <instantaneous_charge_discharge_voltage>\n        10[V](0x000A) \n");
}

TEST(ReadResult, SetGetAnswerDecodesTheGetSection)
{
    // Service code 7E carries two property sections, each with its own count. The first lists the
    // set properties, here 0x80 and 0xA6 with PDC 0, and must be stepped over: matching there
    // would hit an empty property and print an error line instead of the data.
    printed out = read_result("10 81 00 01 02 7D 01 05 FF 01 7E 02 80 00 A6 00 02 80 01 31 A6 01 5A", {0x80, 0xA6});
    EXPECT_EQ(out.text, " EPC=0x80 (1) <operating_status>\n        0x31\n"
                        " EPC=0xA6 (1) <ac_charging_upper_limit_setting>\n        90[%](0x5A) \n");
    // Claims of more set or get properties than arrived find nothing.
    out = read_result("10 81 00 01 02 7D 01 05 FF 01 7E 03 80 00 A6 00", {0x80});
    // The set count says three but only two entries arrived, so the walk runs out of bytes before
    // it reaches a get section.
    EXPECT_EQ(out.text, " EPC=0x80 << PROPERTY GET ERROR>>\n");
    // The get count says two but one arrived. The property that did arrive still prints, and only
    // the absent one gets an error line.
    out = read_result("10 81 00 01 02 7D 01 05 FF 01 7E 01 80 00 02 80 01 31", {0x80, 0xA6});
    EXPECT_EQ(out.text, " EPC=0x80 (1) <operating_status>\n        0x31\n EPC=0xA6 << PROPERTY GET ERROR>>\n");
}

TEST(ReadResult, CutShortFramesReadOnlyWhatArrived)
{
    // Bytes that the PDC promises but the frame lacks read as zero: 00 01 of a 4-byte number
    // becomes 00 01 00 00, or 65536. The printed size is the PDC for numbers and byte strings, but
    // the type's own size for a fixed record, so a PDC of 3 still shows 11. Its missing bytes are
    // zeros too, not the start of the following block.
    std::vector<frame_case> cases = {
        {"OPC claims three, one arrived",
         std::string(BATTERY_GET_RES) + "03 80 01 30",
         {0x80, 0x88, 0xA0},
         " EPC=0x80 (1) <operating_status>\n        0x30\n"
         " EPC=0x88 << PROPERTY GET ERROR>>\n EPC=0xA0 << PROPERTY GET ERROR>>\n"},
        {"header alone", std::string(BATTERY_GET_RES) + "05", {0x80}, " EPC=0x80 << PROPERTY GET ERROR>>\n"},
        {"EPC without its PDC", std::string(BATTERY_GET_RES) + "01 80", {0x80}, " EPC=0x80 << PROPERTY GET ERROR>>\n"},
        {"EDT cut short reads zero",
         std::string(BATTERY_GET_RES) + "01 A0 04 00 01",
         {0xA0},
         " EPC=0xA0 (4) <ac_effective_capacity_charging>\n     65536[Wh](0x00010000) \n"},
        {"fixed type cut short",
         std::string(METER_GET_RES) + "01 EA 0B 07 E8 0C",
         {0xEA},
         " EPC=0xEA (11) <integral_power_consumption_forward_at_the_time>\n"
         "2024/12/00 00:00:00          0[Date + Time + kWh](0x00000000)\n\n"},
        {"short PDC never reads the next block",
         std::string(METER_GET_RES) + "02 EA 03 07 E8 0C E7 04 00 00 01 F4",
         {0xEA, 0xE7},
         " EPC=0xEA (11) <integral_power_consumption_forward_at_the_time>\n"
         "2024/12/00 00:00:00          0[Date + Time + kWh](0x00000000)\n\n"
         " EPC=0xE7 (4) <instantaneous_power>\n       500[W](0x000001F4) \n"},
        {"byte string cut short keeps its PDC",
         std::string(CONTROLLER_GET_RES) + "01 C0 05 41 42",
         {0xC0},
         " EPC=0xC0 (5) <controller_id>\n         0x4142000000\n"},
    };
    expect_cases(cases);

    // The smallest accepted frame has twelve bytes, up to and including the property count, so 11
    // is the first length refused. The buffer holds more than the length passed in, which shows
    // that the argument decides and not the content. Refusal is silent and returns -1.
    for (int32_t length : {11, 0, -1}) {
        SCOPED_TRACE(length);
        received_buffer received(std::string(BATTERY_GET_RES) + "01 80 01 30");
        uint8_t epc = 0x80;
        int32_t status = 0;
        EXPECT_EQ(capture_stdout([&] { status = tavrisk_read_result(received.data(), 1, &epc, 0, length); }), "");
        EXPECT_EQ(status, -1);
    }
    // Here the block really ends after eleven bytes, so reading the property count before checking
    // the length would run past the allocation.
    received_buffer eleven("10 81 00 01 02 7D 01 05 FF 01 72");
    uint8_t epc = 0x80;
    EXPECT_EQ(tavrisk_read_result(eleven.data(), 1, &epc, 0, eleven.length()), -1);
}

TEST(ReadResult, FullSizeFrameEndingInACutBlock)
{
    // Seven 257-byte blocks, then a byte string whose last 20 bytes did not fit
    // into 2048 bytes; OPC claims more blocks than that.
    std::string blocks = repeat(" C3 FF" + repeat(" 11", 255), 7);
    // The sum is 12 header bytes, 7 × 257 = 1799 for the full blocks, then 2 + 235 for the cut
    // one: 2048. Changing one part means adjusting another.
    std::string hex = "10 81 00 01 05 FF 01 0E F0 01 72 FF" + blocks + " E0 FF" + repeat(" AB", 235);
    received_buffer received(hex);
    // Stops the test if the frame no longer has the intended size, since the expectations below
    // rest on it.
    ASSERT_EQ(received.length(), 2048);

    std::vector<uint8_t> value(255, 0xAB);
    // The last 20 of the 255 bytes never arrived and must print as zeros, while the size stays at
    // the PDC of 255.
    std::fill(value.begin() + 235, value.end(), 0x00);
    // The absent 0x80 forces a search through the entire frame, which must end with the data and
    // not with the claimed 255 properties. 0xC3 occurs seven times but prints once.
    printed out = read_result(received, {0xE0, 0x80, 0xC3});
    EXPECT_EQ(out.text, " EPC=0xE0 (255) <installation_location>\n" + hex_rows(value, "         0x") + "\n" +
                            " EPC=0x80 << PROPERTY GET ERROR>>\n"
                            " EPC=0xC3 (255) <equipment_id>\n" +
                            hex_rows(std::vector<uint8_t>(255, 0x11), "         0x") + "\n");
}

// Calls the lookup beneath the printing and tells its failures apart: a property missing from the
// frame, one the class does not define, and an unknown class have to be distinguishable by the
// caller, though the first shares its code with bad arguments.
TEST(RecvDevicePropGet, StatusesSizesAndPositions)
{
    // A zero mask keeps error messages out of the test output; the capture further down sets its
    // own mask where the text matters.
    tavrisk_test::DebugMask silent(0);
    received_buffer battery(std::string(BATTERY_GET_RES) + "03 80 01 30 88 00 A0 04 00 00 01 00");
    std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
    uint8_t type = 0;
    // Starts at a value that no check expects, so the later comparisons show that the call really
    // wrote the size.
    uint8_t size = 0xEE;
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0xA0, &type, &size, value.data(), nullptr, battery.length()),
              MID_OK);
    EXPECT_EQ(type, 0x14);
    EXPECT_EQ(size, 4);
    uint32_t number = 0;
    // The value is already in host byte order, so copying the bytes 00 00 01 00 as decoded gives
    // 256. The copy avoids reading a byte array through an integer pointer, which could break
    // alignment and aliasing rules.
    std::memcpy(&number, value.data(), sizeof number);
    EXPECT_EQ(number, 256u);

    size = 0xEE;
    // An entry with PDC 0 counts as missing, but the size is still written as 0; it was reset to
    // 0xEE above to prove that.
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0x88, &type, &size, value.data(), nullptr, battery.length()),
              MID_ERR_PARAM);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0x81, &type, &size, value.data(), nullptr, battery.length()),
              MID_ERR_PARAM);
    // 0xB0 is not defined for this class, which gives its own code rather than the one for a
    // defined but absent property.
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0xB0, &type, &size, value.data(), nullptr, battery.length()),
              MID_ERR_NO_PROPERTY);
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0xA0, &type, &size, value.data(), nullptr, 11), MID_ERR_PARAM);
    // Frame, type, size and value must not be null. The position may be, as the successful call
    // above shows.
    EXPECT_EQ(MidRecvDevicePropGet(nullptr, 0xA0, &type, &size, value.data(), nullptr, 20), MID_ERR_PARAM);
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0xA0, nullptr, &size, value.data(), nullptr, 20), MID_ERR_PARAM);
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0xA0, &type, nullptr, value.data(), nullptr, 20), MID_ERR_PARAM);
    EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0xA0, &type, &size, nullptr, nullptr, 20), MID_ERR_PARAM);

    received_buffer unknown("10 81 00 01 01 30 01 05 FF 01 72 01 80 01 30");
    std::string text = capture_stdout([&] {
        // Set inside the lambda so that error messages are enabled only while the output is being
        // captured.
        tavrisk_test::DebugMask errors(DEBUG_ERROR);
        EXPECT_EQ(MidRecvDevicePropGet(unknown.data(), 0x80, &type, &size, value.data(), nullptr, unknown.length()),
                  MID_ERR_NOT_FOUND);
        EXPECT_EQ(MidRecvDevicePropGet(battery.data(), 0xB0, &type, &size, value.data(), nullptr, battery.length()),
                  MID_ERR_NO_PROPERTY);
    });
    EXPECT_EQ(text, "<MidRecvDevicePropGet>:invalid recv SEOJ code [0x013001]\n"
                    "<MidRecvDevicePropGet>: invalid EPC code. [0xB0]\n");

    // The position steps through repeated occurrences: EDTs at 2 and 5.
    received_buffer twice(std::string(BATTERY_GET_RES) + "02 80 01 30 80 01 31");
    // Starting from 0 searches from the first property. Offsets count from the byte after the
    // property count: in 80 01 30 80 01 31 the data bytes lie at 2 and 5. Passing the variable
    // back unchanged makes the next call continue behind the previous hit, so resetting it would
    // find the first one again.
    uint16_t position = 0;
    EXPECT_EQ(MidRecvDevicePropGet(twice.data(), 0x80, &type, &size, value.data(), &position, twice.length()),
              MID_OK);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(value[0], 0x30);
    EXPECT_EQ(MidRecvDevicePropGet(twice.data(), 0x80, &type, &size, value.data(), &position, twice.length()),
              MID_OK);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(value[0], 0x31);
    // After the last occurrence the call reports the same code as for an absent property, which is
    // what ends a loop over repeats.
    EXPECT_EQ(MidRecvDevicePropGet(twice.data(), 0x80, &type, &size, value.data(), &position, twice.length()),
              MID_ERR_PARAM);
}
