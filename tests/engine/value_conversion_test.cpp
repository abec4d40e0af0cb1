/*
 * Checks the conversion of property values between host and wire byte order, and the decoding of
 * received values built on the same layouts. Tables pair a type and count with expected bytes or a
 * returned size, and each case starts from a freshly filled destination wherever stray writes must
 * show. MidEndianConvert returns 0 when it refuses, while MidDecodeRecvValue returns -1, because 0
 * is a valid size for an empty value. Tests with literal expected bytes skip on hosts that are not
 * little-endian; the round trip and the comparison of the two functions hold on either byte order.
 */
#include "engine/value_conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/object_model.hpp"
#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

// Reversal is only expected where host and wire order differ, so tests that spell out reversed
// bytes consult this first.
constexpr bool little_endian_host = std::endian::native == std::endian::little;

// A 255-byte value buffer holding bytes at its start.
std::array<uint8_t, PROPERTY_VALUE_MAX> value_buffer(const std::vector<uint8_t>& bytes, uint8_t fill = 0)
{
    // The array starts uninitialised, so the fill must come before the copy. The copy has no
    // bounds check: bytes must hold at most PROPERTY_VALUE_MAX entries.
    std::array<uint8_t, PROPERTY_VALUE_MAX> buffer;
    buffer.fill(fill);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return buffer;
}

// Bytes i = i + 1, so every byte of a value differs from its neighbours.
std::array<uint8_t, PROPERTY_VALUE_MAX> counting_bytes()
{
    std::array<uint8_t, PROPERTY_VALUE_MAX> buffer;
    // The last index, 254, gives 255, so the cast never wraps to 0. No source byte can therefore
    // be mistaken for an untouched zero in a destination.
    for (size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<uint8_t>(i + 1);
    }
    return buffer;
}

} // namespace

TEST(ValueConversion, ReversesExactlyTheNumericFields)
{
    if (!little_endian_host) {
        GTEST_SKIP() << "expected bytes are written for a little-endian host";
    }
    // For numbers, count is in elements, so two U16 make 4 bytes. For PROP_TYPE_UNIT_U32 it is in
    // records of one plain byte and one 32-bit number, so two make 10 bytes. The other composites
    // here are given as a single layout; PROP_TYPE_DATE_U32 copies 7 bytes and reverses the last
    // 4.
    struct {
        uint32_t type;
        int32_t count;
        int32_t direction;
        const char* source;
        const char* expected;
    } cases[] = {
        {PROP_TYPE_U16, 2, CONV_TO_WIRE, "02 01 01 00", "01 02 00 01"}, // 258, 1
        {PROP_TYPE_S16, 1, CONV_TO_HOST, "FF FE", "FE FF"},
        {PROP_TYPE_S32, 1, CONV_TO_HOST, "FF FF FF FE", "FE FF FF FF"}, // -2
        {PROP_TYPE_U32, 2, CONV_TO_WIRE, "01 02 03 04 05 06 07 08", "04 03 02 01 08 07 06 05"},
        {PROP_TYPE_U8, 3, CONV_TO_WIRE, "01 02 03", "01 02 03"},
        {PROP_TYPE_S8, 2, CONV_TO_HOST, "80 7F", "80 7F"},
        {PROP_TYPE_BYTES, 5, CONV_TO_WIRE, "01 02 03 04 05", "01 02 03 04 05"},
        {PROP_TYPE_BYTES_S, 5, CONV_TO_HOST, "01 02 03 04 05", "01 02 03 04 05"},
        {PROP_TYPE_UNIT_U32, 2, CONV_TO_WIRE, "AA 01 02 03 04 BB 05 06 07 08", "AA 04 03 02 01 BB 08 07 06 05"},
        {PROP_TYPE_U32_S16X2, 1, CONV_TO_WIRE, "11 22 33 44 55 66 77 88", "44 33 22 11 66 55 88 77"},
        {PROP_TYPE_DATE_U32, 1, CONV_TO_WIRE, "07 E8 01 0F 0A 1E 00 01 02 03 04", "07 E8 01 0F 0A 1E 00 04 03 02 01"},
        {PROP_TYPE_DATE_U32, 1, CONV_TO_HOST, "07 E8 01 0F 0A 1E 00 00 00 01 F4", "07 E8 01 0F 0A 1E 00 F4 01 00 00"},
        {PROP_TYPE_DATE, 1, CONV_TO_HOST, "07 E8 0C 1F 17 3B 3B", "07 E8 0C 1F 17 3B 3B"},
        {PROP_TYPE_B_S16, 1, CONV_TO_WIRE, "AA 01 02", "AA 02 01"},
        {PROP_TYPE_B_U16, 1, CONV_TO_HOST, "AA 01 02", "AA 02 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type << " " << c.source);
        const auto source = value_buffer(frame(c.source));
        std::array<uint8_t, PROPERTY_VALUE_MAX> destination{};
        const auto expected = frame(c.expected);
        // The length of the expected bytes is also the expected return value. A mismatch ends the
        // whole test, so later cases do not run.
        ASSERT_EQ(MidEndianConvert(c.type, c.count, c.direction, source.data(), destination.data()),
                  static_cast<int32_t>(expected.size()));
        EXPECT_EQ(hex(destination.data(), expected.size()), c.expected);
        // The destination began as zeros, so the first byte after the value must still be 0. The
        // longest value here is 11 bytes, which keeps this index inside the buffer.
        EXPECT_EQ(destination[expected.size()], 0) << "wrote past the value";
    }
}

// The large layouts: bytes 0 .. copy_end - 1 copied, then the numeric fields
// listed, each reversed; total bytes converted.
TEST(ValueConversion, LargeLayoutsReverseEachNumericField)
{
    if (!little_endian_host) {
        GTEST_SKIP() << "expected bytes are written for a little-endian host";
    }
    // A run is n fields of width bytes each, back to back from offset.
    struct numeric_run {
        int offset;
        int width;
        int n;
    };
    // The total follows from the runs: for PROP_TYPE_DATE_U32X24_EX, 7 copied bytes plus 25 * 4
    // make 107, and the 16-bit field at 107 brings it to 109.
    struct {
        uint32_t type;
        int32_t total;
        int copy_end;
        std::vector<numeric_run> runs;
    } cases[] = {
        {PROP_TYPE_DAY_U32X48, 194, 0, {{0, 2, 1}, {2, 4, 48}}},
        {PROP_TYPE_DATE_U32X24_EX, 109, 7, {{7, 4, 25}, {107, 2, 1}}},
        {PROP_TYPE_DATE_U32X24, 103, 7, {{7, 4, 24}}},
        {PROP_TYPE_HDR_U32X60, 242, 2, {{2, 4, 60}}},
        {PROP_TYPE_HDR_U16X120, 242, 2, {{2, 2, 120}}},
        {PROP_TYPE_HDR_S32X60, 242, 2, {{2, 4, 60}}},
        {PROP_TYPE_HDR_U32X30X2, 242, 2, {{2, 4, 60}}},
        {PROP_TYPE_HDR3_S16X24, 51, 3, {{3, 2, 24}}},
    };
    const auto source = counting_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type);
        // Starting from the source means the plainly copied bytes are already right, and only the
        // numeric fields need changing.
        auto expected = source;
        for (const auto& run : c.runs) {
            for (int i = 0; i < run.n; ++i) {
                // For the run {7, 4, 25}, the last field has i = 24 and starts at 7 + 96 = 103,
                // ending just before the 16-bit field at 107.
                auto field = expected.begin() + run.offset + i * run.width;
                std::reverse(field, field + run.width);
            }
        }
        // Everything past the total must stay as the zeroed destination had it, so comparing all
        // 255 bytes also catches a write beyond the layout.
        std::fill(expected.begin() + c.total, expected.end(), 0);
        // Reversing a field is its own inverse, so one expected buffer serves both directions.
        for (int32_t direction : {CONV_TO_WIRE, CONV_TO_HOST}) {
            std::array<uint8_t, PROPERTY_VALUE_MAX> destination{};
            EXPECT_EQ(MidEndianConvert(c.type, 1, direction, source.data(), destination.data()), c.total);
            EXPECT_EQ(hex(destination.data(), destination.size()), hex(expected.data(), expected.size()));
        }
    }
}

// Converts to wire and back and expects the starting bytes. No expected wire bytes are written
// out, so this needs no particular host byte order.
TEST(ValueConversion, EveryCompositeSurvivesARoundTrip)
{
    const auto host = counting_bytes();
    // This relies on the composite type codes being consecutive: a gap in the range would convert
    // to 0 bytes and stop the test at the size check.
    for (uint32_t type = PROP_TYPE_UNIT_U32; type <= PROP_TYPE_B_U16; ++type) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << type);
        // Three records of 5 bytes exercise the repeated layout with 15 bytes; the other
        // composites are converted once.
        const int32_t count = type == PROP_TYPE_UNIT_U32 ? 3 : 1;
        std::array<uint8_t, PROPERTY_VALUE_MAX> wire{};
        std::array<uint8_t, PROPERTY_VALUE_MAX> back{};
        const int32_t size = MidEndianConvert(type, count, CONV_TO_WIRE, host.data(), wire.data());
        // A refusal in both directions would return 0 twice and compare two empty strings as
        // equal, so a zero size has to fail here.
        ASSERT_GT(size, 0);
        EXPECT_EQ(MidEndianConvert(type, count, CONV_TO_HOST, wire.data(), back.data()), size);
        EXPECT_EQ(hex(back.data(), static_cast<size_t>(size)), hex(host.data(), static_cast<size_t>(size)));
    }
}

// Each case breaks one condition and must return 0 without writing. The size limits follow from
// the 255-byte buffer: 64 * 4 = 256 and 52 * 5 = 260 are both too long.
TEST(ValueConversion, RefusesWhatItCannotConvert)
{
    const auto source = counting_bytes();
    std::array<uint8_t, PROPERTY_VALUE_MAX> destination{};
    struct {
        const char* what;
        uint32_t type;
        int32_t count;
        int32_t direction;
        const uint8_t* source;
        uint8_t* destination;
    } cases[] = {
        {"unknown type", 0x13, 1, CONV_TO_WIRE, source.data(), destination.data()},
        {"type compared whole", 0x100 | PROP_TYPE_U8, 1, CONV_TO_WIRE, source.data(), destination.data()},
        {"direction 0", PROP_TYPE_U16, 1, 0, source.data(), destination.data()},
        {"direction 3", PROP_TYPE_U16, 1, 3, source.data(), destination.data()},
        {"null source", PROP_TYPE_U16, 1, CONV_TO_WIRE, nullptr, destination.data()},
        {"null destination", PROP_TYPE_U16, 1, CONV_TO_HOST, source.data(), nullptr},
        {"empty byte string", PROP_TYPE_BYTES, 0, CONV_TO_WIRE, source.data(), destination.data()},
        {"no 16-bit numbers", PROP_TYPE_U16, 0, CONV_TO_WIRE, source.data(), destination.data()},
        {"negative count", PROP_TYPE_U32, -1, CONV_TO_WIRE, source.data(), destination.data()},
        {"composite count 0", PROP_TYPE_DATE_U32, 0, CONV_TO_WIRE, source.data(), destination.data()},
        {"past 255 bytes", PROP_TYPE_U32, 64, CONV_TO_WIRE, source.data(), destination.data()},
        {"past 255 records", PROP_TYPE_UNIT_U32, 52, CONV_TO_WIRE, source.data(), destination.data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MidEndianConvert(c.type, c.count, c.direction, c.source, c.destination), 0);
    }
    // All refused cases share this destination, so it must still be all zeros. The check has to
    // precede the two successful conversions below, which write to it.
    EXPECT_EQ(hex(destination.data(), destination.size()), hex(std::vector<uint8_t>(PROPERTY_VALUE_MAX, 0)));
    // The largest 32-bit count that fits is 63, giving 252 bytes; a byte string may fill all 255.
    EXPECT_EQ(MidEndianConvert(PROP_TYPE_U32, 63, CONV_TO_WIRE, source.data(), destination.data()), 252);
    EXPECT_EQ(MidEndianConvert(PROP_TYPE_BYTES, 255, CONV_TO_WIRE, source.data(), destination.data()), 255);
}

// The meaning of count depends on the type. Numbers count elements, so three U32 give 12, while
// the variable-length layouts count received bytes and cap the result at the full layout, so 200
// bytes of PROP_TYPE_DATE_U32X24 give 103. Unknown types, negative counts and values over 255
// bytes give -1.
TEST(ValueConversion, DecodeReportsTheDecodedSize)
{
    struct {
        uint32_t type;
        int32_t count;
        int32_t expected;
    } cases[] = {
        {PROP_TYPE_S8, 3, 3},
        {PROP_TYPE_U8, 1, 1},
        {PROP_TYPE_BYTES, 17, 17},
        {PROP_TYPE_BYTES_S, 5, 5},
        {PROP_TYPE_BYTES, 0, 0},
        {PROP_TYPE_S16, 2, 4},
        {PROP_TYPE_U16, 1, 2},
        {PROP_TYPE_S32, 1, 4},
        {PROP_TYPE_U32, 3, 12},
        {PROP_TYPE_U32, 64, -1},
        {PROP_TYPE_U8, -1, -1},
        {PROP_TYPE_UNIT_U32, 2, 10},
        {PROP_TYPE_DAY_U32X48, 1, 194},
        {PROP_TYPE_U32_S16X2, 1, 8},
        {PROP_TYPE_DATE_U32, 1, 11},
        {PROP_TYPE_DATE_U32X24_EX, 1, 109},
        {PROP_TYPE_DATE, 1, 7},
        {PROP_TYPE_HDR3_S16X24, 1, 51},
        {PROP_TYPE_B_S16, 1, 3},
        {PROP_TYPE_B_U16, 1, 3},
        {PROP_TYPE_DATE_U32X24, 103, 103},
        {PROP_TYPE_DATE_U32X24, 40, 40},
        {PROP_TYPE_DATE_U32X24, 0, 0},
        {PROP_TYPE_DATE_U32X24, 200, 103}, // nothing past the layout is a value
        {PROP_TYPE_HDR_U32X60, 242, 242},
        {PROP_TYPE_HDR_U16X120, 6, 6},
        {PROP_TYPE_HDR_S32X60, 10, 10},
        {PROP_TYPE_HDR_U32X30X2, 250, 242},
        {PROP_TYPE_HDR_U32X60, -1, -1},
        {0x13, 1, -1},
        {0xFF, 1, -1},
        {0xF0, 1, -1},
    };
    const auto source = counting_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type << std::dec << " count " << c.count);
        std::array<uint8_t, PROPERTY_VALUE_MAX> destination{};
        EXPECT_EQ(MidDecodeRecvValue(destination.data(), source.data(), c.type, c.count), c.expected);
    }
    std::array<uint8_t, PROPERTY_VALUE_MAX> destination{};
    // Type and count are valid in both calls, so only the null pointer can cause the -1.
    EXPECT_EQ(MidDecodeRecvValue(nullptr, source.data(), PROP_TYPE_U8, 1), -1);
    EXPECT_EQ(MidDecodeRecvValue(destination.data(), nullptr, PROP_TYPE_U8, 1), -1);
}

// Decoding a complete value must give the same size and bytes as MidEndianConvert with
// CONV_TO_HOST.
TEST(ValueConversion, DecodeConvertsLikeTheHostDirection)
{
    const auto wire = counting_bytes();
    for (uint32_t type : {uint32_t{PROP_TYPE_U16}, uint32_t{PROP_TYPE_S32}, uint32_t{PROP_TYPE_DATE_U32X24_EX},
                          uint32_t{PROP_TYPE_HDR_U16X120}, uint32_t{PROP_TYPE_DATE_U32X24}}) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << type);
        // For variable-length types count is in bytes, and 250 exceeds both layouts used here (242
        // and 103), so the whole layout is decoded. Types below 0x80 get five elements, the rest
        // one layout.
        const int32_t count = is_variable_length_type(static_cast<uint8_t>(type)) ? 250 : type < 0x80 ? 5 : 1;
        std::array<uint8_t, PROPERTY_VALUE_MAX> decoded{};
        std::array<uint8_t, PROPERTY_VALUE_MAX> converted{};
        const int32_t size = MidDecodeRecvValue(decoded.data(), wire.data(), type, count);
        ASSERT_GT(size, 0);
        // MidEndianConvert counts layouts rather than received bytes, so the 250 passed to the
        // decoder becomes 1 here.
        EXPECT_EQ(MidEndianConvert(type, type < 0x80 ? count : 1, CONV_TO_HOST, wire.data(), converted.data()), size);
        // Both buffers started as zeros and are compared in full, so a stray write past the value
        // by just one of the functions also shows.
        EXPECT_EQ(hex(decoded.data(), decoded.size()), hex(converted.data(), converted.size()));
    }
}

// The received value is the whole of an exactly sized heap block, so any read
// past count is an overread the address sanitizer reports.
TEST(ValueConversion, DecodeOfAShortValueReadsOnlyTheReceivedBytes)
{
    if (!little_endian_host) {
        GTEST_SKIP() << "expected bytes are written for a little-endian host";
    }
    // A numeric field is converted only if all its bytes arrived. In the first case 13 bytes hold
    // a 7-byte head, one complete 32-bit number and 2 leftover bytes, so 11 bytes are written and
    // the leftovers are dropped.
    struct {
        uint32_t type;
        const char* received;
        const char* expected; // the first bytes of the destination, EE never written
    } cases[] = {
        {PROP_TYPE_DATE_U32X24, "07 E8 01 0F 0A 1E 02 00 00 00 05 00 00",
         "07 E8 01 0F 0A 1E 02 05 00 00 00 EE EE EE EE EE"},
        {PROP_TYPE_DATE_U32X24, "07 E8 01", "07 E8 01 EE EE EE EE EE"},
        {PROP_TYPE_HDR_U32X60, "01 02 00 00 00 03 00 00 00", "01 02 03 00 00 00 EE EE EE EE EE"},
        {PROP_TYPE_HDR_U32X60, "01", "01 EE EE"},
        {PROP_TYPE_HDR_U16X120, "01 02 00 03 00", "01 02 03 00 EE EE EE"},
        {PROP_TYPE_HDR_S32X60, "01 02 FF FF FF FE FF", "01 02 FE FF FF FF EE EE EE"},
        {PROP_TYPE_HDR_U32X30X2, "01 02 00 00 00 01 00 00 00 02 00 00", "01 02 01 00 00 00 02 00 00 00 EE EE EE EE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type << " " << c.received);
        const auto bytes = frame(c.received);
        // The block has exactly the received length with no slack. A std::array of 255 bytes would
        // hide an overread, since the extra bytes would be valid memory.
        const auto received = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), received.get());
        // Filling with EE rather than zeros tells an unwritten byte from a converted zero, which
        // these values contain.
        auto destination = value_buffer({}, 0xEE);
        const auto expected = frame(c.expected);
        // The returned size is the number of bytes received, including those of an unfinished
        // field: 13 in the first case, though only 11 were written.
        EXPECT_EQ(MidDecodeRecvValue(destination.data(), received.get(), c.type, static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        EXPECT_EQ(hex(destination.data(), expected.size()), c.expected);
    }
}
