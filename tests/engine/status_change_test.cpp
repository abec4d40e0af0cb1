/*
 * Marks properties of an object as changed and checks the change map's bits and where the counter
 * stops.
 */
#include "engine/status_change.hpp"

#include <gtest/gtest.h>

#include "engine/status.hpp"

TEST(StatusChange, CountStopsAt255)
{
    local_object_t target{0x05FF01, nullptr, nullptr, 1, 0, {}};
    // From 254 the second call would pass 255 without the cap.
    target.change_count = 254;
    EXPECT_EQ(MidSetStatusChange(&target, 0x80), MID_OK);
    EXPECT_EQ(MidSetStatusChange(&target, 0xD5), MID_OK);
    EXPECT_EQ(target.change_count, 255);
    EXPECT_EQ(target.change_map[0x0], 0x01); // 0x80: bit 0 of byte 0
    EXPECT_EQ(target.change_map[0x5], 0x20); // 0xD5: bit 5 of byte 5
    EXPECT_EQ(MidSetStatusChange(nullptr, 0x80), MID_ERR_PARAM);
}
