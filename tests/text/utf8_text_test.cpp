#include <gtest/gtest.h>

#include "text/utf8_text.hpp"

namespace {

TEST(Utf8Text, EveryByteOfNoWellFormedSequenceBecomesTheReplacementCharacter)
{
    // A name or a loaded state may hold any bytes: the page must stay UTF-8.
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"living room", "living room"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xC3", "\xEF\xBF\xBD"},                                                   // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                   // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                   // a surrogate
        {"\xF4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"}, // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_replaced(c.raw), c.shown) << c.raw;
    }
}

} // namespace
