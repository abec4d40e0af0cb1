/*
 * Checks the static tables of device classes: the order and callbacks of the class entries, and
 * the rows of eight definition tables. Two kinds of end mark steer the loops: the class table ends
 * with a null pointer, a definition table with a row whose epc is 0. The expected row counts and
 * the first and last EPCs are written out here, so adding or removing a row in one of those tables
 * means changing them too.
 */
#include "classes/class_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// The row with epc 0 ends the table and is left out, so a table holding just that row gives an
// empty vector. The pointers lead into the table itself.
std::vector<const anlz_entry_t*> rows_of(const anlz_entry_t* table)
{
    std::vector<const anlz_entry_t*> rows;
    for (const anlz_entry_t* row = table; row->epc != 0; ++row) {
        rows.push_back(row);
    }
    return rows;
}

// Gives 0 for a type outside the seven listed, which makes the caller skip its size test.
int element_width(uint8_t type)
{
    switch (type) {
    case PROP_TYPE_S8:
    case PROP_TYPE_U8:
    case PROP_TYPE_BYTES: return 1;
    case PROP_TYPE_S16:
    case PROP_TYPE_U16: return 2;
    case PROP_TYPE_S32:
    case PROP_TYPE_U32: return 4;
    default: return 0;
    }
}

} // namespace

TEST(ClassTable, SeventyNineClassesNodeProfileFirstThenAscending)
{
    int n = 0;
    uint32_t previous = 0;
    for (const device_class_t* const* entry = echonet_device_table.data(); *entry != nullptr; ++entry, ++n) {
        uint32_t code = (*entry)->class_code;
        EXPECT_EQ(code & 0xFF, 0u);
        ASSERT_NE((*entry)->anlz_tbl, nullptr);
        // The first entry stands outside the ascending order and leaves previous at 0, so the
        // second is only held to be above 0.
        if (n == 0) {
            EXPECT_EQ(code, 0x0EF000u);
        } else {
            EXPECT_GT(code, previous) << std::hex << code;
            previous = code;
        }
    }
    EXPECT_EQ(n, DEVICE_CLASS_COUNT);
    EXPECT_EQ(super_t.class_code, 0u);
    EXPECT_EQ(super_t.anlz_tbl, super_anlz_table);
}

// Classes reach the property access only through this table: every entry, and
// the super class behind them, carries all three operations.
TEST(ClassTable, EveryClassCarriesItsThreeOperations)
{
    for (const device_class_t* const* entry = echonet_device_table.data(); *entry != nullptr; ++entry) {
        SCOPED_TRACE(testing::Message() << std::hex << (*entry)->class_code);
        EXPECT_NE((*entry)->get_cb, nullptr);
        EXPECT_NE((*entry)->set_cb, nullptr);
        EXPECT_NE((*entry)->check_cb, nullptr);
    }
    EXPECT_NE(super_t.get_cb, nullptr);
    EXPECT_NE(super_t.set_cb, nullptr);
    EXPECT_NE(super_t.check_cb, nullptr);
}

TEST(ClassTable, DefinitionTablesKeepTheirInvariants)
{
    struct {
        const char* name;
        const anlz_entry_t* table;
        size_t rows;
        uint8_t first;
        uint8_t last;
    } tables[] = {
        {"super", super_anlz_table, 24, 0x80, 0x9F},
        {"node profile", node_profile_anlz_table, 19, 0x88, 0xD7},
        {"storage battery", storage_battery_anlz_table, 53, 0xA0, 0xEF},
        {"water heater", water_heater_anlz_table, 46, 0xB0, 0xDD},
        {"solar", solar_anlz_table, 11, 0xD0, 0xE9},
        {"controller", controller_anlz_table, 17, 0xC0, 0xE0},
        {"smart meter", smart_meter_anlz_table, 14, 0xD3, 0xED},
        {"generic", generic_anlz_table, 0, 0, 0},
    };
    std::set<uint8_t> super_epcs;
    for (const anlz_entry_t* row : rows_of(super_anlz_table)) {
        super_epcs.insert(row->epc);
    }
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        std::vector<const anlz_entry_t*> rows = rows_of(t.table);
        ASSERT_EQ(rows.size(), t.rows);
        // front() and back() need at least one row, and the generic table has none.
        if (rows.empty()) {
            continue;
        }
        EXPECT_EQ(rows.front()->epc, t.first);
        EXPECT_EQ(rows.back()->epc, t.last);
        std::set<uint8_t> seen;
        for (const anlz_entry_t* row : rows) {
            SCOPED_TRACE(row->epc);
            EXPECT_EQ(row->disabled, 0u);
            EXPECT_TRUE(seen.insert(row->epc).second) << "listed twice";
            int width = element_width(row->type);
            if (width != 0) {
                // size is in bytes and count in elements: a U16 row with count 2 must have size 4.
                EXPECT_EQ(row->size, row->count * width);
            }
            // The node profile's rows start at 0x88, inside the super class span of 0x80 to 0x9F,
            // so that table is exempt from the overlap test, as is the super class table itself.
            bool device_table = t.table != super_anlz_table && t.table != node_profile_anlz_table;
            if (device_table) {
                EXPECT_EQ(super_epcs.count(row->epc), 0u) << "repeats a super class EPC";
            }
        }
    }
}
