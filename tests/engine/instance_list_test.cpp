/*
 * Checks the conversion between object codes and an instance list value, which is a count byte
 * followed by 3 bytes per object. Decoding and encoding are tried apart at their limits and then
 * together in a round trip of a full list.
 */
#include "engine/instance_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/test_support.hpp"

using tavrisk_test::frame;

namespace {

std::vector<uint32_t> decoded(const std::vector<uint8_t>& value, size_t room)
{
    std::vector<uint32_t> eojs(room, 0xFFFFFFFF);
    // The unused slots are cut off by the returned count. A count above room would add zeros here
    // and fail the comparison.
    eojs.resize(decode_instance_list(value, eojs));
    return eojs;
}

// 0x013101, 0x013102, ...: n device objects.
std::vector<uint32_t> device_objects(size_t n)
{
    std::vector<uint32_t> eojs;
    for (size_t i = 0; i < n; ++i) {
        eojs.push_back(0x013101 + static_cast<uint32_t>(i));
    }
    return eojs;
}

} // namespace

// The smallest of three limits wins: a count of 3 with 6 bytes behind it gives two objects, and
// room for one gives one.
TEST(InstanceList, DecodesNoMoreThanTheCountClaimsTheBytesHoldOrTheRoomTakes)
{
    struct decode_case {
        const char* name;
        const char* value;
        size_t room;
        std::vector<uint32_t> eojs;
    };
    const decode_case cases[] = {
        {"whole list", "02 05 FF 01 02 7D 01", 8, {0x05FF01, 0x027D01}},
        {"count claims more than arrived", "03 05 FF 01 02 7D 01", 8, {0x05FF01, 0x027D01}},
        {"last entry cut short", "02 05 FF 01 02 7D", 8, {0x05FF01}},
        {"count claims fewer than arrived", "01 05 FF 01 02 7D 01", 8, {0x05FF01}},
        {"room for one", "02 05 FF 01 02 7D 01", 1, {0x05FF01}},
        {"count byte alone", "05", 8, {}},
        {"nothing", "", 8, {}},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(frame(c.value), c.room), c.eojs);
    }
}

TEST(InstanceList, EightyFourObjectsFillOneValueAndComeBackInOrder)
{
    const std::vector<uint32_t> eojs = device_objects(INSTANCE_LIST_MAX);
    std::array<uint8_t, 255> value{};
    ASSERT_EQ(encode_instance_list(INSTANCE_LIST_MAX, eojs, value), size_t{INSTANCE_LIST_SIZE});
    EXPECT_EQ(value[0], INSTANCE_LIST_MAX);
    // The 84th entry starts at 1 + 3 * 83 = 250 and holds 0x013101 + 83 = 0x013154.
    EXPECT_EQ(tavrisk_test::hex(&value[1 + 3 * 83], 3), "01 31 54");
    EXPECT_EQ(decoded(std::vector<uint8_t>(value.begin(), value.begin() + INSTANCE_LIST_SIZE), 254), eojs);
}

TEST(InstanceList, EncodesOnlyWhatFitsBehindTheCountGiven)
{
    // 85 objects, a count of all of them: the value holds the first 84.
    const std::vector<uint32_t> eojs = device_objects(85);
    // 85 entries would need 256 bytes. The two bytes beyond a full list cannot hold another entry
    // and must keep their 0xEE.
    std::vector<uint8_t> value(INSTANCE_LIST_SIZE + 2, 0xEE);
    EXPECT_EQ(encode_instance_list(85, eojs, value), size_t{INSTANCE_LIST_SIZE});
    // The count byte is written as given, even though 84 entries follow, so a reader has to go by
    // the bytes too.
    EXPECT_EQ(value[0], 85);
    EXPECT_EQ(value[INSTANCE_LIST_SIZE], 0xEE) << "written past the last whole entry";
    // Room for the count byte and part of an entry; no room at all.
    std::vector<uint8_t> small(3, 0xEE);
    // An entry is not split: two bytes remain after the count, so the length is 1.
    EXPECT_EQ(encode_instance_list(2, eojs, small), 1u);
    EXPECT_EQ(tavrisk_test::hex(small), "02 EE EE");
    EXPECT_EQ(encode_instance_list(2, eojs, std::span<uint8_t>()), 0u);
}
