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
