/*
 * Checks the parser that turns the text of a property write into value bytes: a comma list of
 * numbers or a 0x string goes in, and the bytes, their length and a result code come out. parse()
 * builds a definition from type, size and count, presets the outputs and captures what is printed;
 * expect_bytes() then compares the value. One table holds the short cases, and separate tests
 * cover the ends of the fixed layouts, very long texts and null pointers. The last tests call the
 * hex helpers directly and tie them back to the parser.
 */
#include "text/write_value_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/bytes.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

constexpr uint8_t UNTOUCHED = 0xA5; // length preset, never a length a case expects

struct parsed {
    int32_t result = 0;
    // A row expecting UNTOUCHED shows that the parser never wrote the length. The row "no number"
    // stores 01 02 and then fails with -1, so the value may be partly filled while the length is
    // still the preset.
    uint8_t length = UNTOUCHED;
    std::array<uint8_t, PROPERTY_VALUE_MAX> out{};
    std::string output;
};

parsed parse(uint8_t type, uint8_t size, uint8_t count, const std::string& text)
{
    // The parser gets a writable copy that ends right at its terminator.
    std::vector<char> slot(text.begin(), text.end());
    slot.push_back('\0');
    const anlz_entry_t def{0, 0xE0, size, type, count, 0};
    parsed p;
    p.output =
        capture_stdout([&] { p.result = tavrisk_parse_write_value(slot.data(), &def, &p.length, p.out.data()); });
    return p;
}

// The value bytes as hex, the expected ones first, followed only by zeros.
void expect_bytes(const parsed& p, const char* expected_hex)
{
    const auto expected = frame(expected_hex);
    EXPECT_EQ(hex(p.out.data(), expected.size()), hex(expected));
    // Looks for the first nonzero byte after the expected ones. Since the value starts as zeros, a
    // row may leave out trailing zeros: "dated value, missing number" has length 11 but lists only
    // 07 E8 01 0F.
    const auto rest = std::find_if(p.out.begin() + static_cast<long>(expected.size()), p.out.end(),
                                   [](uint8_t b) { return b != 0; });
    EXPECT_EQ(rest, p.out.end()) << "byte " << (rest - p.out.begin()) << " written";
}

// Gives n consecutive numbers with no comma at either end, so callers add their own:
// number_list(5, 3) is "5,6,7".
std::string number_list(int first, int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += (i > 0 ? "," : "") + std::to_string(first + i);
    }
    return text;
}

struct parse_case {
    const char* what;
    // Selects the encoding. The low types are plain runs of 1, 2 or 4-byte numbers or byte
    // strings, while the 0xF1 to 0xFE rows have fixed layouts with fields of mixed width. Types
    // 0x13 and 0x00 return 0 but write neither bytes nor length.
    uint8_t type;
    // Size of the value in bytes. The integer rows report this full size whatever was given, so
    // "300" as type 0x12 with size 4 is 01 2C 00 00 with length 4. The 0x81 and 0x91 rows report
    // only the bytes stored.
    uint8_t size;
    // Caps the fields taken from a list: "1,-1,3" with count 2 keeps 00 01 FF FF. A field starting
    // with a line break is skipped but still uses a place, so "1,\r5,3" with count 2 leaves only
    // 01.
    uint8_t count;
    // For the byte types, text starting with a lower-case 0x is read as a hex string. "0X0102" is
    // read as the number 258 instead, of which the low byte 02 is kept. Empty fields between
    // commas do not count.
    const char* text;
    // Two checks can refuse a number. In the rows named check A it is one beyond 32 bits, while x
    // passes as 0. In those named check B it is text such as x, 0z or 0x, while 12z passes as 12.
    // Too few numbers after the header also give -1 for some types.
    int32_t result;
    uint8_t length;
    const char* bytes;
    // Only a refused number prints a message. A value that fails because numbers are missing does
    // so silently, so -1 does not imply output.
    const char* output;
};

// clang-format off
const parse_case parse_cases[] = {
    // byte types
    {"hex string", 0x91, 17, 17, "0x0102", 0, 2, "01 02", ""},
    {"odd hex string", 0x91, 17, 17, "0x102", 0, 2, "01 02", ""},
    {"upper-case X is a number", 0x91, 17, 17, "0X0102", 0, 1, "02", ""},
    {"hex string cut to size", 0x91, 2, 2, "0x010203", 0, 2, "01 02", ""},
    {"empty hex string", 0x91, 17, 17, "0x", 0, 0, "", ""},
    {"hex string of an integer", 0x11, 4, 4, "0x0102", 0, 4, "01 02 00 00", ""},
    {"byte string as 0x81", 0x81, 17, 17, "0x0A0B0C", 0, 3, "0A 0B 0C", ""},
    {"one number", 0x91, 17, 17, "258", 0, 1, "02", ""},
    {"one number of an integer", 0x11, 2, 2, "7", 0, 2, "07 00", ""},
    {"signed byte", 0x01, 1, 1, "-2", 0, 1, "FE", ""},
    {"fields beyond count", 0x11, 3, 3, "1,2,3,4", 0, 3, "01 02 03", ""},
    {"byte list", 0x91, 17, 17, "1,2", 0, 2, "01 02", ""},
    {"runs of commas", 0x91, 17, 17, ",,1,,,0x10,,", 0, 2, "01 10", ""},
    {"line break skipped", 0x91, 17, 17, "1,\n,3", 0, 2, "01 03", ""},
    {"line break uses up a place", 0x91, 17, 2, "1,\r5,3", 0, 1, "01", ""},
    {"no checks for bytes", 0x91, 17, 17, "x,0z,99999999999", 0, 3, "00 00 FF", ""},
    // integer lists
    {"16-bit number", 0x12, 4, 2, "300", 0, 4, "01 2C 00 00", ""},
    {"16-bit list cut to count", 0x02, 4, 2, "1,-1,3", 0, 4, "00 01 FF FF", ""},
    {"minus one", 0x14, 4, 1, "-1", 0, 4, "FF FF FF FF", ""},
    {"beyond 32 bits", 0x14, 4, 1, "4294967296", 0, 4, "FF FF FF FF", ""},
    {"negative wraps", 0x04, 8, 2, "-4294967295,+5", 0, 8, "00 00 00 01 00 00 00 05", ""},
    {"blanks, octal and hex", 0x14, 12, 3, "  0x10,010,12z", 0, 12, "00 00 00 10 00 00 00 08 00 00 00 0C", ""},
    // fixed layouts
    {"unit and number", 0xF1, 5, 1, "3,100", 0, 5, "03 00 00 00 64", ""},
    {"unit alone", 0xF1, 5, 1, "3", 0, 5, "", ""},
    {"day and values", 0xF2, 194, 1, "2,1,2", 0, 194, "00 02 00 00 00 01 00 00 00 02", ""},
    {"number and two 16-bit", 0xF3, 8, 1, "1,-1,2", 0, 8, "00 00 00 01 FF FF 00 02", ""},
    {"dated value", 0xF4, 11, 1, "2024,1,15,10,30,0,500", 0, 11, "07 E8 01 0F 0A 1E 00 00 00 01 F4", ""},
    {"dated value, missing number", 0xF4, 11, 1, "2024,1,15", 0, 11, "07 E8 01 0F", ""},
    {"dated all ones accepted", 0xF4, 11, 1, "0,1,1,0,0,0,-1", 0, 11, "00 00 01 01 00 00 00 FF FF FF FF", ""},
    {"check A: eleven digits", 0xF4, 11, 1, "2024,1,15,10,30,0,99999999999", -1, UNTOUCHED,
     "07 E8 01 0F 0A 1E 00", "Wrong value \"99999999999\".\n"},
    {"check A: negative beyond 32 bits", 0xF4, 11, 1, "-4294967296", -1, UNTOUCHED, "",
     "Wrong value \"-4294967296\".\n"},
    {"check A takes x as 0", 0xF4, 11, 1, "x,1", 0, 11, "00 00 01", ""},
    {"dated list", 0xF6, 103, 1, "2024,1,15,10,30,2,1,2,3,4", 0, 23,
     "07 E8 01 0F 0A 1E 02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04", ""},
    {"dated list, date only", 0xF6, 103, 1, "2024,1", 0, 7, "07 E8 01", ""},
    {"date", 0xF7, 7, 1, "2024,12,31,23,59,5", 0, 7, "07 E8 0C 1F 17 3B 05", ""},
    {"check A past the date", 0xF7, 7, 1, "2024,12,31,23,59,5,1,99999999999", -1, UNTOUCHED,
     "07 E8 0C 1F 17 3B 05", "Wrong value \"99999999999\".\n"},
    // header and numbers
    {"no number", 0xF8, 242, 1, "1,2", -1, UNTOUCHED, "01 02", ""},
    {"one number", 0xF8, 242, 1, "1,2,3", 0, 6, "01 02 00 00 00 03", ""},
    {"signed numbers", 0xFA, 242, 1, "1,2,-2", 0, 6, "01 02 FF FF FF FE", ""},
    {"signed, no number", 0xFA, 242, 1, "1,2", -1, UNTOUCHED, "01 02", ""},
    {"one number of a pair", 0xFB, 242, 1, "1,2,3", -1, UNTOUCHED, "01 02 00 00 00 03", ""},
    {"a pair", 0xFB, 242, 1, "1,2,3,4", 0, 10, "01 02 00 00 00 03 00 00 00 04", ""},
    {"one 16-bit number", 0xF9, 242, 1, "1,2,3", -1, UNTOUCHED, "01 02 00 03", ""},
    {"two 16-bit numbers", 0xF9, 242, 1, "1,2,12z,7", 0, 6, "01 02 00 0C 00 07", ""},
    {"check B: x", 0xFC, 51, 1, "5,1,0,x", -1, UNTOUCHED, "05 01 00", "Wrong value \"x\".\n"},
    {"check B: 0z", 0xF9, 242, 1, "1,2,0z", -1, UNTOUCHED, "01 02", "Wrong value \"0z\".\n"},
    {"check B: 0x", 0xF8, 242, 1, "0x", -1, UNTOUCHED, "", "Wrong value \"0x\".\n"},
    {"check B in the header", 0xFD, 3, 1, " 0 ", -1, UNTOUCHED, "", "Wrong value \" 0 \".\n"},
    {"prediction", 0xFC, 51, 1, "5,1,0,-1,2", 0, 7, "05 01 00 FF FF 00 02", ""},
    {"prediction header only", 0xFC, 51, 1, "5", 0, 1, "05", ""},
    {"byte and number", 0xFD, 3, 1, "1,2,3", 0, 3, "01 00 02", ""},
    {"byte alone", 0xFE, 3, 1, "5", 0, 1, "05", ""},
    {"nothing", 0xFE, 3, 1, "", 0, 0, "", ""},
    {"later field ignored unchecked", 0xFE, 3, 1, "1,2,x", 0, 3, "01 00 02", ""},
    // other types
    {"type without a text form", 0x13, 4, 1, "1,2", 0, UNTOUCHED, "", ""},
    {"type 0x00", 0x00, 4, 1, "1", 0, UNTOUCHED, "", ""},
};
// clang-format on

} // namespace

TEST(WriteValueParser, ParsesEveryTypeRow)
{
    for (const auto& c : parse_cases) {
        // The cast to int matters, since a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << c.what << ": type 0x" << std::hex << int{c.type} << " \"" << c.text
                                        << "\"");
        const parsed p = parse(c.type, c.size, c.count, c.text);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(int{p.length}, int{c.length});
        expect_bytes(p, c.bytes);
        EXPECT_EQ(p.output, c.output);
    }
}

TEST(WriteValueParser, HourlyRecordTakesItsLastTwoFields)
{
    // Six date fields fill 7 bytes, 24 numbers of 4 bytes reach 103, then 70000 takes 4 bytes (00
    // 01 11 70) and 90 takes 2 (00 5A), which makes 109. The trailing 5 has no place left and must
    // be ignored.
    const parsed p = parse(0xF5, 109, 1, "2024,1,15,0,0,0," + number_list(1, 24) + ",70000,90,5");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.length, 109);
    std::string expected = "07 E8 01 0F 00 00 00";
    for (int i = 1; i <= 24; ++i) {
        expected += " 00 00 00 " + hex(std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
    expected += " 00 01 11 70 00 5A";
    expect_bytes(p, expected.c_str());
}

TEST(WriteValueParser, StopsAtTheLayoutEnd)
{
    // Each text supplies more fields than fit. For type 0xF8, 2 header bytes and 60 numbers of 4
    // bytes make 242, so the last number starts at 238. That number is 1 and its neighbours
    // differ, so reading one field too many or too few shows up as another value at that offset.
    struct {
        const char* what;
        uint8_t type;
        uint8_t size;
        std::string text;
        uint8_t length;
        size_t last_number_offset; // the last number stored holds value 1
        uint8_t last_number_width;
        // clang-format off
    } cases[] = {
        // Fields after the stop are never read, so the x raises nothing.
        {"60 numbers", 0xF8, 242, "9,9," + number_list(100, 59) + ",1,7,x", 242, 238, 4},
        {"120 16-bit numbers", 0xF9, 242, "9,9," + number_list(0, 119) + ",1,2,x", 242, 240, 2},
        {"60 signed numbers", 0xFA, 242, "9,9," + number_list(-60, 59) + ",1,7,x", 242, 238, 4},
        {"30 pairs", 0xFB, 242, "9,9," + number_list(5, 59) + ",1,7,x", 242, 238, 4},
        {"24 predictions", 0xFC, 51, "1,1,1," + number_list(0, 23) + ",1,5,x", 51, 49, 2},
        // Six date fields and 24 numbers fill the value; fields 31 and 32 are not part of it.
        {"dated list of 32 fields", 0xF6, 103, "2024,1,1,0,0,24," + number_list(0, 23) + ",1,7,8,9", 103, 99, 4},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const parsed p = parse(c.type, c.size, 1, c.text);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.length, c.length);
        EXPECT_EQ(p.output, "");
        const uint8_t* last = p.out.data() + c.last_number_offset;
        EXPECT_EQ(c.last_number_width == 4 ? load_be32(last) : load_be16(last), 1u);
        EXPECT_TRUE(std::all_of(p.out.begin() + c.length, p.out.end(), [](uint8_t b) { return b == 0; }));
    }
}

// Texts of a full command-line slot for every type: the value never passes its
// 255 bytes (an exactly sized heap buffer, so the sanitizer sees any write past
// it) and the text is never read past its end.
TEST(WriteValueParser, LongTextsStayInsideTheValue)
{
    const std::string patterns[] = {
        std::string(1023, ','),
        std::string(1023, '9'),
        [] {
            std::string s;
            while (s.size() < 1023) {
                s += "1,";
            }
            return s.substr(0, 1023);
        }(),
        [] {
            // 4294967295 is the largest 32-bit number, so all four bytes of a wide field are set
            // and a misplaced write is not hidden by zeros.
            std::string s;
            while (s.size() < 1023) {
                s += ",,4294967295";
            }
            return s.substr(0, 1023);
        }(),
        "0x" + std::string(1021, 'f'),
    };
    std::vector<uint8_t> types{0x00, 0x01, 0x02, 0x04, 0x11, 0x12, 0x13, 0x14, 0x81, 0x91};
    // An int counter is needed: a uint8_t would wrap from 0xFF to 0 and the loop would not end.
    for (int t = 0xF0; t <= 0xFF; ++t) {
        types.push_back(static_cast<uint8_t>(t));
    }
    for (uint8_t type : types) {
        // Neither size is a multiple of 2 or 4, so a run of wide numbers cannot end exactly on it.
        // With 255, 63 numbers of 4 bytes leave 3 bytes that must not take a 64th.
        for (uint8_t size : {uint8_t{253}, uint8_t{255}}) {
            for (const auto& pattern : patterns) {
                SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int{type} << std::dec << " size "
                                                << int{size} << " pattern " << pattern.substr(0, 12));
                auto text = std::make_unique<char[]>(pattern.size() + 1);
                std::copy(pattern.begin(), pattern.end(), text.get());
                text[pattern.size()] = '\0';
                auto out = std::make_unique<uint8_t[]>(PROPERTY_VALUE_MAX);
                std::fill_n(out.get(), PROPERTY_VALUE_MAX, 0);
                const anlz_entry_t def{0, 0xF0, size, type, size, 0};
                uint8_t length = 0;
                int32_t result = 0;
                capture_stdout([&] { result = tavrisk_parse_write_value(text.get(), &def, &length, out.get()); });
                // Either result will do, because the memory bounds are what is tested here.
                EXPECT_TRUE(result == 0 || result == -1);
            }
        }
    }
}

TEST(WriteValueParser, NullArgumentsFail)
{
    char text[] = "1";
    uint8_t out[PROPERTY_VALUE_MAX] = {};
    uint8_t length = UNTOUCHED;
    // A definition that fits the text "1", so in each call the one null pointer alone causes the
    // -1.
    const anlz_entry_t def{0, 0xE0, 1, 0x11, 1, 0};
    EXPECT_EQ(tavrisk_parse_write_value(nullptr, &def, &length, out), -1);
    EXPECT_EQ(tavrisk_parse_write_value(text, nullptr, &length, out), -1);
    EXPECT_EQ(tavrisk_parse_write_value(text, &def, nullptr, out), -1);
    EXPECT_EQ(tavrisk_parse_write_value(text, &def, &length, nullptr), -1);
    EXPECT_EQ(length, UNTOUCHED);
}

TEST(HexToBytes, ConvertsPairsFromTheLeft)
{
    struct {
        const char* hex;
        // Limit in bytes, not digits: "010203" with 2 gives 01 02. An odd count is completed with
        // a leading zero, so "102" is 01 02, and a character that is no hex digit counts as 0, so
        // "0g1z" is 00 10.
        int32_t max;
        int32_t result;
        const char* bytes;
    } cases[] = {
        {"0102", 17, 2, "01 02"},  {"102", 17, 2, "01 02"}, {"aBcD", 17, 2, "AB CD"}, {"0g1z", 17, 2, "00 10"},
        {"010203", 2, 2, "01 02"}, {"", 17, 0, ""},         {"01", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        uint8_t out[PROPERTY_VALUE_MAX] = {};
        const auto expected = frame(c.bytes);
        EXPECT_EQ(tavrisk_hex_to_bytes(c.hex, out, c.max), c.result);
        EXPECT_EQ(hex(out, expected.size()), hex(expected));
        EXPECT_EQ(out[expected.size()], 0);
    }
    uint8_t out[4] = {};
    EXPECT_EQ(tavrisk_hex_to_bytes(nullptr, out, 4), -1);
    EXPECT_EQ(tavrisk_hex_to_bytes("01", nullptr, 4), -1);
}

TEST(HexToBytes, ReadsAtMost510Digits)
{
    // 601 digits: read whole, the odd count would shift every nibble.
    std::string digits;
    for (int i = 0; i < 601; ++i) {
        digits += "0123456789abcdef"[i % 16];
    }
    std::vector<uint8_t> out(400, 0);
    // The limit of 400 bytes is above the 301 that 601 digits would need, so the 255 comes from
    // the cap on digits and not from the caller's limit.
    EXPECT_EQ(tavrisk_hex_to_bytes(digits.c_str(), out.data(), 400), 255);
    for (size_t i = 0; i < 255; ++i) {
        // Digit k has the value k % 16 and byte i joins digits 2i and 2i + 1. Byte 1 is therefore
        // 0x23, and byte 8, from digits 16 and 17, is 0x01.
        ASSERT_EQ(out[i], static_cast<uint8_t>((2 * i % 16) << 4 | (2 * i + 1) % 16)) << i;
    }
    EXPECT_EQ(out[255], 0);

    // The parser reads the same digits of a 600-digit value as far as its size.
    const parsed p = parse(0x91, 253, 253, "0x" + digits.substr(0, 600));
    EXPECT_EQ(p.length, 253);
    EXPECT_EQ(hex(p.out.data(), 253), hex(out.data(), 253));
}

TEST(HexToBytes, DigitValues)
{
    const std::string digits = "0123456789abcdefABCDEF";
    for (size_t i = 0; i < digits.size(); ++i) {
        // The upper-case letters start at index 16, so subtracting 6 makes 'A' 10 and 'F' 15.
        EXPECT_EQ(tavrisk_hex_digit(digits[i]), i < 16 ? i : i - 6) << digits[i];
    }
    // Several of these sit right beside a digit range, such as '/' before '0' and ':' after '9',
    // which catches a bound that is off by one. The result 0 cannot be told from a real '0'.
    for (char other : {'g', 'G', 'x', ' ', '\0', '/', ':', '@', '`'}) {
        EXPECT_EQ(tavrisk_hex_digit(other), 0) << int{other};
    }
}
