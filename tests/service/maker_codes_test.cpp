#include "service/maker_codes.hpp"

#include <gtest/gtest.h>

#include "bridge/model_fixture.hpp"
#include "service/object_identity.hpp"
#include "support/test_support.hpp"

namespace {

using bridge_test::AIRCON_ANSWER;
using bridge_test::model_fixture;

TEST(MakerCodes, TheUsersRowsComeBeforeThePublishedTableWhichNamesWhatTheyLeaveOut)
{
    maker_rows extra;
    std::string error;
    ASSERT_TRUE(parse_maker_rows("# newer makers\n0x000B00\tNew Maker K.K.\r\n\n0x00000b\tPanasonic Japan\n", "m.tsv",
                                 &extra, &error))
        << error;
    EXPECT_EQ(maker_name(0x000B00, extra), "New Maker K.K.");
    EXPECT_EQ(maker_name(0x00000B, extra), "Panasonic Japan");
    EXPECT_EQ(maker_name(0x00000B, maker_rows{}), "Panasonic");
    EXPECT_EQ(maker_name(0x000001, extra), "Hitachi");     // the table's first row
    EXPECT_EQ(maker_name(0xFFFFFF, extra), "Experimental"); // and its last
    EXPECT_EQ(maker_name(0x000002, extra), "");
}

TEST(MakerCodes, ABadRowIsNamedByItsLineAndNothingIsTaken)
{
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"0x000B00 Maker\n", "m.tsv:1: expected a maker code like 0x00000B (up to 0xFFFFFF), a tab and the maker's name"},
        {"# c\n0x1000000\tMaker\n", "m.tsv:2: expected a maker code like 0x00000B (up to 0xFFFFFF), a tab and the maker's name"},
        {"0xZZ\tMaker\n", "m.tsv:1: expected a maker code like 0x00000B (up to 0xFFFFFF), a tab and the maker's name"},
        {"0x000B00\t\n", "m.tsv:1: expected a name of 1 to 128 bytes after the tab"},
        {"0x000B00\tMa\x01ker\n", "m.tsv:1: the name holds a control character"},
        {"0x000B00\tMa\xC3ker\n", "m.tsv:1: the name is not UTF-8"},
        {"0x000B00\t Maker\n", "m.tsv:1: the name begins or ends with a blank"},
        {"0x000B00\tA\n0xb00\tB\n", "m.tsv:2: 0x000B00 is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        maker_rows rows;
        rows.path = "kept";
        std::string error;
        EXPECT_FALSE(parse_maker_rows(c.text, "m.tsv", &rows, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(rows.path, "kept");
    }
    tavrisk_test::ScratchDir scratch;
    maker_rows rows;
    std::string error;
    ASSERT_TRUE(load_maker_rows(scratch.write("m.tsv", "0x000B00\tNew Maker\n"), &rows, &error)) << error;
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_FALSE(load_maker_rows(scratch.path(), &rows, &error));
    EXPECT_EQ(error, scratch.path() + ": cannot read: not a regular file");
}

TEST(ObjectIdentity, AnUnnamedObjectIsShownByItsClassAndItsMakerByName)
{
    model_fixture fixture;
    // The node profile says who made it: 0x00000B.
    (void)fixture.take({"10 81 00 01 0E F0 01 05 FF 01 72 01 8A 03 00 00 0B"});
    model_object& aircon = fixture.take({AIRCON_ANSWER});
    EXPECT_EQ(device_name(*fixture.node, aircon), "home air conditioner 10.0.0.5");
    EXPECT_EQ(manufacturer_of(*fixture.node, aircon, maker_rows{}), "Panasonic");
    aircon.name = "living";
    EXPECT_EQ(device_name(*fixture.node, aircon), "living");
    // Its own 0x8A wins; a code the table lacks shows as the code.
    (void)fixture.take({"10 81 00 02 01 30 01 05 FF 01 72 01 8A 03 00 0B 00"});
    EXPECT_EQ(manufacturer_of(*fixture.node, aircon, maker_rows{}), "0x000B00");
    // Code 0 is a field left unset, unless the user names it.
    (void)fixture.take({"10 81 00 03 01 30 01 05 FF 01 72 01 8A 03 00 00 00"});
    EXPECT_EQ(manufacturer_of(*fixture.node, aircon, maker_rows{}), "");
    maker_rows own;
    std::string error;
    ASSERT_TRUE(parse_maker_rows("0x000000\tWorkbench\n", "m.tsv", &own, &error)) << error;
    EXPECT_EQ(manufacturer_of(*fixture.node, aircon, own), "Workbench");
}

} // namespace
