/*
 * Checks how modem text becomes typed skstack_line values, first through parse_skstack_line on
 * single lines and then through skstack_reader fed with raw bytes. The parser tests walk tables of
 * lines and compare kind, code, optional fields and sender address. A line holds views into its
 * text and into the scratch vector, so both must live as long as the line is read. The reader
 * tests go through read_all, which cuts the input into chunks and copies what the callback
 * receives.
 */
#include "net/skstack_line.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

constexpr const char* METER = "FE80:0000:0000:0000:021C:6400:ABCD:EF01";
constexpr const char* OWN = "FE80:0000:0000:0000:021D:1290:1234:5678";

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Pieces joined into one line (reserved once: GCC 12 warns on chains of operator+).
std::string cat(std::initializer_list<std::string_view> parts)
{
    size_t size = 0;
    for (std::string_view part : parts) {
        size += part.size();
    }
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) {
        out.append(part);
    }
    return out;
}

// Every line the reader makes of bytes, as kind and text.
std::vector<std::pair<skstack_kind, std::string>> read_all(skstack_reader& reader, std::string_view text, size_t chunk)
{
    std::vector<std::pair<skstack_kind, std::string>> lines;
    const std::vector<uint8_t> bytes = bytes_of(text);
    // chunk must be above zero, or at would not advance and the loop would not end. The last piece
    // may be shorter: 7 bytes with chunk 3 are fed as 3, 3 and 1.
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        reader.feed(std::span<const uint8_t>(bytes.data() + at, n), [&](const skstack_line& line) {
            // The line's fields are views handed to a callback, so they are copied here. An ERXUDP
            // line is kept as its payload in hex, which lets binary content be compared as text.
            lines.emplace_back(line.kind, line.kind == skstack_kind::erxudp ? hex(std::vector<uint8_t>(line.payload.begin(), line.payload.end()))
                                                                             : std::string(line.text));
        });
    }
    return lines;
}

} // namespace

TEST(SkstackLine, ReadsStatusAndEventLinesOfBothDialects)
{
    struct line_case {
        std::string text;
        skstack_kind kind;
        uint8_t code;
        std::optional<uint8_t> param;
        std::optional<uint8_t> side;
        bool has_sender;
    };
    const std::string meter = METER;
    // The digits are hexadecimal: C0 gives code 0xC0. After the address, a lone number is the
    // parameter of event 21 but the side of event 25, and with two numbers the side comes first:
    // "0 01" gives side 0 and param 1. FAIL ER1, with one digit, and an address one digit short
    // are of kind other.
    const line_case cases[] = {
        {"OK", skstack_kind::ok, 0, {}, {}, false},
        {"FAIL ER05", skstack_kind::fail, 5, {}, {}, false},
        {"FAIL ER1", skstack_kind::other, 0, {}, {}, false},
        {cat({"EVENT 21 ", meter, " 02"}), skstack_kind::event, 0x21, 0x02, {}, true},
        {cat({"EVENT 21 ", meter, " 0 01"}), skstack_kind::event, 0x21, 0x01, 0, true},
        {cat({"EVENT 25 ", meter}), skstack_kind::event, 0x25, {}, {}, true},
        {cat({"EVENT 25 ", meter, " 0"}), skstack_kind::event, 0x25, {}, 0, true},
        {"EVENT C0", skstack_kind::event, 0xC0, {}, {}, false},
        {"EVENT", skstack_kind::other, 0, {}, {}, false},
        {cat({"EVENT 2G ", meter}), skstack_kind::other, 0, {}, {}, false},
        {meter, skstack_kind::address, 0, {}, {}, true},
        {"FE80:0000:0000:0000:021C:6400:ABCD:EF0", skstack_kind::other, 0, {}, {}, false},
        {"SKSREG SFE 0", skstack_kind::other, 0, {}, {}, false},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> scratch;
        skstack_line line = parse_skstack_line(c.text, &scratch);
        EXPECT_EQ(line.kind, c.kind);
        // For other kinds the code is not compared; the 0 in their rows just fills the column.
        if (line.kind == skstack_kind::fail || line.kind == skstack_kind::event) {
            EXPECT_EQ(line.code, c.code);
        }
        EXPECT_EQ(line.param, c.param);
        EXPECT_EQ(line.side, c.side);
        EXPECT_EQ(line.has_sender, c.has_sender);
        if (c.has_sender) {
            EXPECT_EQ(skstack_address_text(line.sender), meter);
        }
    }
}

TEST(SkstackLine, ReadsEveryErxudpFormFromBothEndsAndRefusesAWrongLength)
{
    const std::string head = cat({"ERXUDP ", METER, " ", OWN, " 0E1A 0E1A 001C6400ABCDEF01 "});
    // 36 hex digits are 18 bytes, which is the 0012 in the length field of the good rows.
    const std::string data = "1081000102880105FF017201E7040000021C";
    struct erxudp_case {
        std::string text;
        bool read;
        std::optional<uint8_t> side;
        bool secured;
    };
    // The optional fields stand between the head and the length, so the same head serves each
    // dialect. Length 0013 promises 19 bytes where 18 follow. The row with substr(1) and X has the
    // right 36 characters, but the last is no hex digit.
    const erxudp_case cases[] = {
        {cat({head, "1 0012 ", data}), true, {}, true},          // single-hop
        {cat({head, "1 0 0012 ", data}), true, 0, true},         // dual
        {cat({head, "C8 1 0 0012 ", data}), true, 0, true},      // dual with RSSI
        {cat({head, "0 0012 ", data}), true, {}, false},         // not secured
        {cat({head, "1 0013 ", data}), false, {}, false},        // one byte short
        {cat({head, "1 0012 ", data.substr(1), "X"}), false, {}, false},
        {cat({head, "1 0012"}), false, {}, false},
        {cat({"ERXUDP ", METER, " ZZ"}), false, {}, false},
    };
    for (const erxudp_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> scratch;
        skstack_line line = parse_skstack_line(c.text, &scratch);
        // An assertion, since the fields below have a meaning just for a line that was read.
        ASSERT_EQ(line.kind == skstack_kind::erxudp, c.read);
        if (!c.read) {
            continue;
        }
        EXPECT_EQ(hex(std::vector<uint8_t>(line.payload.begin(), line.payload.end())), hex(frame(data)));
        EXPECT_EQ(line.remote_port, 0x0E1A);
        EXPECT_EQ(line.local_port, 0x0E1A);
        EXPECT_EQ(line.side, c.side);
        EXPECT_EQ(line.secured, c.secured);
        EXPECT_EQ(skstack_address_text(line.sender), METER);
    }
}

TEST(SkstackLine, ReadsInfoWithItsTrailingSpaceAndPanDescriptorFields)
{
    std::vector<uint8_t> scratch;
    const std::string text = cat({"EINFO ", OWN, " 001D129012345678 21 FFFF FFFE "}); // the line outlives its views
    skstack_line info = parse_skstack_line(text, &scratch);
    ASSERT_EQ(info.kind, skstack_kind::einfo);
    // Five tokens: the leading EINFO is not among them, and the trailing space adds no empty one.
    ASSERT_EQ(info.tokens.size(), 5u);
    EXPECT_EQ(info.tokens[4], "FFFE");
    skstack_line field = parse_skstack_line("  Pan ID:8A5C", &scratch);
    ASSERT_EQ(field.kind, skstack_kind::pan_field);
    EXPECT_EQ(field.name, "Pan ID");
    EXPECT_EQ(field.value, "8A5C");
    EXPECT_EQ(parse_skstack_line("EPANDESC", &scratch).kind, skstack_kind::epandesc);
}

TEST(SkstackReader, LinesAreTheSameHoweverTheBytesAreCutAndCrAloneEndsALine)
{
    // The blank line between two CR LF pairs gives no entry, and the CR after "OK 01" ends that
    // line although EVER follows without an LF.
    const std::string text = "SKSREG SFE 0\r\nOK\r\nOK 01\rEVER 1.2.10\r\n\r\nOK\r\n";
    const std::vector<std::pair<skstack_kind, std::string>> expected = {
        {skstack_kind::other, "SKSREG SFE 0"}, {skstack_kind::ok, "OK"}, {skstack_kind::ok, "OK 01"},
        {skstack_kind::ever, "EVER 1.2.10"},   {skstack_kind::ok, "OK"},
    };
    // With chunk 1 the CR and LF of a pair arrive in separate calls, so the reader must remember
    // across feeds that the line has already ended.
    for (size_t chunk : {size_t{1}, size_t{3}, text.size()}) {
        SCOPED_TRACE(chunk);
        skstack_reader reader;
        EXPECT_EQ(read_all(reader, text, chunk), expected);
    }
}

TEST(SkstackReader, AnOverlongLineIsDroppedWholeAndTheNextIsRead)
{
    skstack_reader reader;
    std::string text(SKSTACK_LINE_MAX + 10, 'A');
    text.append("\r\nOK\r\n");
    // Chunks of 64 spread the long line over several feeds. It must still count as one dropped
    // line, and its tail must not come out as a line of its own.
    const auto lines = read_all(reader, text, 64);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, skstack_kind::ok);
    EXPECT_EQ(reader.dropped(), 1u);
}

TEST(SkstackReader, BinaryPayloadsAreCountedThroughLineEndsAndSpaces)
{
    skstack_reader reader;
    reader.set_binary(true, 8);
    // 18 bytes, matching the 0012 in the header. CR LF occurs in the middle, and the end is space,
    // CR, LF, space, so a reader that looked for line ends or trimmed spaces would cut the payload
    // short.
    const std::vector<uint8_t> payload = frame("10 81 0D 0A 02 88 01 05 FF 01 72 01 E7 04 20 0D 0A 20");
    std::string text = "ERXUDP ";
    for (const char* part : {METER, " ", OWN, " 0E1A 0E1A 001C6400ABCDEF01 1 0012 "}) {
        text.append(part);
    }
    text.append(payload.begin(), payload.end());
    text.append("\r\nOK\r\n");
    // Chunks of 5 split both header and payload between feeds, so the count of payload bytes has
    // to carry over.
    const auto lines = read_all(reader, text, 5);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, skstack_kind::erxudp);
    EXPECT_EQ(lines[0].second, hex(payload));
    EXPECT_EQ(lines[1].first, skstack_kind::ok);
}
