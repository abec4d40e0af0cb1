/*
 * Feeds parse_whole_number texts with a base and an inclusive range, and checks both its verdict
 * and what it stores. Base 10 takes decimal digits alone, while base 0 goes by the prefix: "0377"
 * is octal 255 and "0x027D01" is hex. Signs, spaces and trailing letters are refused, not skipped.
 */
#include "app/option_number.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(OptionNumber, TakesOneWholeNumberOfItsBaseWithinItsRange)
{
    // The rows around 18446744073709551615 count on a 64-bit unsigned long: that number is ~0UL
    // and fits, one more overflows.
    struct {
        std::string text;
        int base;
        unsigned long min;
        unsigned long max;
        bool taken;
        unsigned long value;
    } cases[] = {
        {"3610", 10, 1, 65535, true, 3610},
        {"0003610", 10, 1, 65535, true, 3610}, // decimal: leading zeros are no octal
        {"65535", 10, 1, 65535, true, 65535},
        {"65536", 10, 1, 65535, false, 0},
        {"0", 10, 1, 65535, false, 0},
        {"0x50", 10, 1, 65535, false, 0},
        {"0x027D01", 0, 0, 0xFFFFFF, true, 0x027D01},
        {"0X027d01", 0, 0, 0xFFFFFF, true, 0x027D01},
        {"0x1000000", 0, 0, 0xFFFFFF, false, 0},
        {"0377", 0, 0, 0xFF, true, 0xFF},
        {"0400", 0, 0, 0xFF, false, 0},
        {"08", 0, 0, 0xFF, false, 0}, // not an octal digit
        {"0", 0, 0, 0xFF, true, 0},
        {"00", 0, 0, 0xFF, true, 0},
        {"0x", 0, 0, 0xFF, false, 0},
        {"0x0x5", 0, 0, 0xFF, false, 0},
        {"", 0, 0, 0xFF, false, 0},
        {"12z", 0, 0, 0xFF, false, 0},
        {"-1", 0, 0, 0xFF, false, 0},
        {"+1", 0, 0, 0xFF, false, 0},
        {" 1", 0, 0, 0xFF, false, 0},
        {"1 ", 0, 0, 0xFF, false, 0},
        {"0x-1", 0, 0, 0xFF, false, 0},
        {"18446744073709551615", 10, 0, ~0UL, true, ~0UL},
        {"18446744073709551616", 10, 0, ~0UL, false, 0},
        {std::string(400, '9'), 0, 0, ~0UL, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 32) + " base " + std::to_string(c.base));
        // No accepted row expects 7, so a stray or a missing write shows.
        unsigned long value = 7;
        EXPECT_EQ(parse_whole_number(c.text, c.base, c.min, c.max, &value), c.taken);
        EXPECT_EQ(value, c.taken ? c.value : 7); // a refused text leaves the output alone
    }
    // 1 lies within 0 to 1, so only the null output makes this call fail.
    EXPECT_FALSE(parse_whole_number("1", 0, 0, 1, nullptr));
}
