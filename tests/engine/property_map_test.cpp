/*
 * Checks that a list of EPCs survives encoding to a property map and decoding back, and pins the
 * exact bytes of both map forms. Results are compared as hex text, and output buffers start filled
 * with 0xEE so that a byte left unwritten shows. The decoder is also given maps whose count byte,
 * PDC and real length disagree, and has to return just what arrived and fits.
 */
#include "engine/property_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

std::string decoded(const std::vector<uint8_t>& map, uint8_t pdc, size_t room = 255)
{
    // The decoder sees room as the size of its output. Cutting the buffer to the returned count
    // makes a wrong count change the text.
    std::vector<uint8_t> epcs(room, 0xEE);
    epcs.resize(decode_property_map(map, pdc, epcs));
    return hex(epcs);
}

// EPCs from 0x80 up, every step-th one, n of them.
std::vector<uint8_t> epcs_every(int step, size_t n)
{
    std::vector<uint8_t> epcs;
    for (size_t i = 0; i < n; ++i) {
        epcs.push_back(static_cast<uint8_t>(0x80 + step * static_cast<int>(i)));
    }
    return epcs;
}

} // namespace

TEST(PropertyMap, FifteenEpcsGoAsAListAndSixteenAsABitmapAndBothComeBack)
{
    struct map_case {
        size_t n;
        int step;
        size_t length;
    };
    // A list takes 1 + n bytes, so 15 EPCs need 16. From 16 EPCs on, the count is followed by a
    // 16-byte bitmap, 17 bytes in all even for 128 EPCs.
    const map_case cases[] = {{0, 1, 1}, {1, 1, 2}, {15, 3, 16}, {16, 3, 17}, {128, 1, 17}};
    for (const map_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " EPCs");
        const std::vector<uint8_t> epcs = epcs_every(c.step, c.n);
        std::array<uint8_t, PROPERTY_MAP_SIZE> map;
        map.fill(0xEE);
        ASSERT_EQ(encode_property_map(epcs, map), c.length);
        EXPECT_EQ(map[0], static_cast<uint8_t>(c.n));
        std::vector<uint8_t> sent(map.begin(), map.begin() + static_cast<ptrdiff_t>(c.length));
        EXPECT_EQ(decoded(sent, static_cast<uint8_t>(c.length)), hex(epcs));
    }
    // The bitmap form: EPC 0x80 + 16 b + j is bit b of byte j.
    std::array<uint8_t, PROPERTY_MAP_SIZE> map{};
    const std::vector<uint8_t> spread = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
                                         0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x9D, 0xE0, 0xFF};
    // 0x80 and 0xE0 share byte 0 as bits 0 and 6, giving 41. 0x9D is bit 1 of byte 13 (02), and
    // 0xFF is bit 7 of byte 15 (80).
    ASSERT_EQ(encode_property_map(spread, map), 17u);
    EXPECT_EQ(hex(map.data(), map.size()), "10 41 01 01 01 01 01 01 01 01 01 01 01 01 02 00 80");
}

TEST(PropertyMap, DecodesOnlyTheEpcsThatArrived)
{
    struct decode_case {
        const char* name;
        const char* map;
        uint8_t pdc;
        size_t room;
        const char* epcs;
    };
    // Count 0x12 is 18, above 15, so those maps are read as bitmaps however few bytes follow.
    const decode_case cases[] = {
        {"list in the order given", "03 9F 80 D6", 4, 255, "9F 80 D6"},
        {"count claims more than the list holds", "05 80 81", 3, 255, "80 81"},
        {"bitmap cut short", "12 01 00 01", 17, 255, "80 82"},
        {"bitmap, room for two", "12 01 01 01 01", 17, 2, "80 81"},
        {"list, room for one", "03 9F 80 D6", 4, 1, "9F"},
        {"count byte alone", "04", 5, 255, ""},
        {"nothing", "", 0, 255, ""},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(frame(c.map), c.pdc, c.room), c.epcs);
    }
}
