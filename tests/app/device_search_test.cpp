#include "app/device_search.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

std::string epcs_of_map(const std::vector<uint8_t>& edt, uint8_t pdc)
{
    uint8_t list[256] = {};
    uint8_t count = 99;
    parse_property_map(edt, pdc, list, &count);
    return hex(list, count);
}

} // namespace

TEST(DeviceSearch, PropertyMapsInListAndBitmapForm)
{
    // 15 properties in list form (PDC 16): taken in the order given.
    auto list = frame("0F 9F 80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D");
    EXPECT_EQ(epcs_of_map(list, 16), "9F 80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D");
    // The node profile's Get map in bitmap form (PDC 17): ascending EPCs.
    auto bitmap = frame("12 01 00 01 21 20 00 20 20 01 01 01 01 01 03 03 0A");
    EXPECT_EQ(epcs_of_map(bitmap, 17), "80 82 83 88 89 8A 8B 8C 8D 8E 9D 9E 9F BF D3 D4 D6 D7");
    // A count that claims more than the list holds, a cut-short bitmap, an empty value.
    EXPECT_EQ(epcs_of_map(frame("05 80 81"), 3), "80 81");
    EXPECT_EQ(epcs_of_map(frame("12 01 00 01"), 17), "80 82");
    EXPECT_EQ(epcs_of_map({}, 0), "");
}

TEST(DeviceSearch, VersionAnswerIsReadOnlyFromTheObjectAsked)
{
    struct answer_case {
        const char* name;
        const char* frame;
        uint32_t asked;
        bool taken;
        const char* version;
        const char* epcs;
    };
    const answer_case cases[] = {
        {"version and list-form map", "10 81 00 01 02 7D 01 05 FF 01 72 02 82 04 00 00 50 01 9F 03 02 80 E2",
         0x027D01, true, "00 00 50 01", "80 E2"},
        // A map block cut short by the end of the frame lists what arrived.
        {"map cut short", "10 81 00 01 02 7D 01 05 FF 01 72 01 9F 04 03 80", 0x027D01, true, "00 00 00 00", "80"},
        {"another object", "10 81 00 01 02 7D 02 05 FF 01 72 01 82 04 00 00 50 01", 0x027D01, false, "00 00 00 00",
         ""},
        // Too short to carry an SEOJ: no answer at all, whatever was asked.
        {"no SEOJ", "10 81 00 01 02", 0x000000, false, "00 00 00 00", ""},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = frame(c.frame);
        remote_object_t record{};
        uint8_t list[256] = {};
        uint8_t count = 0;
        EXPECT_EQ(read_version_answer(bytes, c.asked, &record, list, &count), c.taken);
        EXPECT_EQ(hex(record.version, sizeof record.version), c.version);
        EXPECT_EQ(hex(list, count), c.epcs);
    }
}

TEST(DeviceSearch, InstanceListAnswerFillsAtMostTheCapacity)
{
    uint32_t eojs[2] = {};
    uint32_t count = 0;
    // Three EOJs claimed and sent, two taken.
    auto three = frame("10 81 00 01 0E F0 01 05 FF 01 73 01 D5 0A 03 02 7D 01 02 79 01 02 88 01");
    EXPECT_TRUE(read_eoj_list_answer(three, eojs, 2, &count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(eojs[0], 0x027D01u);
    EXPECT_EQ(eojs[1], 0x027901u);
    // Five claimed, one whole EOJ sent before the frame ends.
    auto cut = frame("10 81 00 01 0E F0 01 05 FF 01 73 01 D5 10 05 02 6B 01 02");
    EXPECT_TRUE(read_eoj_list_answer(cut, eojs, 2, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(eojs[0], 0x026B01u);
    // Not from a node profile, or too short to say: skipped, the list untouched.
    EXPECT_FALSE(
        read_eoj_list_answer(frame("10 81 00 01 02 7D 01 05 FF 01 73 01 D5 04 01 02 7D 01"), eojs, 2, &count));
    EXPECT_FALSE(read_eoj_list_answer(frame("10 81 00"), eojs, 2, &count));
    EXPECT_EQ(count, 1u);
}
