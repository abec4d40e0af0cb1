#include "describe/name_tables.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/status.hpp"
#include "tests/text/text_fixtures.hpp"

using tavrisk_test::NoSuperNames;

namespace {

const name_entry_t* table_for(uint32_t eoj)
{
    const name_entry_t* names = nullptr;
    EXPECT_EQ(MidGetNameTable(eoj, &names), MID_OK);
    return names;
}

} // namespace

TEST(NameTables, ClassesInOrderWithTheirRowCountsAndUniqueEpcs)
{
    struct {
        uint32_t class_code;
        int rows;
    } expected[] = {
        {0x0EF000, 19}, {0x026B00, 46}, {0x027900, 11}, {0x027D00, 53}, {0x028800, 21}, {0x05FF00, 17},
    };
    int index = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(index);
        const class_name_t* entry = echonet_name_table[index++];
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->class_code, e.class_code);
        std::set<uint32_t> epcs;
        int rows = 0;
        for (const name_entry_t* row = entry->names; row->epc != 0; ++row, ++rows) {
            EXPECT_TRUE(epcs.insert(row->epc).second) << std::hex << row->epc;
            EXPECT_NE(row->name, nullptr);
        }
        EXPECT_EQ(rows, e.rows);
    }
    EXPECT_EQ(echonet_name_table[index], nullptr);

    ASSERT_NE(echonet_super_name_table, nullptr);
    EXPECT_EQ(echonet_super_name_table->class_code, 0u);
    int super_rows = 0;
    for (const name_entry_t* row = echonet_super_name_table->names; row->epc != 0; ++row) {
        ++super_rows;
    }
    EXPECT_EQ(super_rows, 24);
}

TEST(NameTables, LookupsResolveClassThenSuperClass)
{
    struct {
        uint32_t eoj;
        uint32_t epc;
        int32_t status;
        const char* name;
        const char* unit;
    } cases[] = {
        {0x028801, 0xE7, MID_OK, "instantaneous_power", "W"},
        {0x028802, 0xEA, MID_OK, "integral_power_consumption_forward_at_the_time", "Date + Time + kWh"},
        {0x028801, 0xD0, MID_OK, "power_division", nullptr},
        {0x026201, 0x80, MID_OK, "operating_status", nullptr},
        {0x026201, 0x84, MID_OK, "instant_used_electric_energy", "W"},
        {0x026201, 0xB0, MID_ERR_NO_PROPERTY, nullptr, nullptr},
        {0x0EF001, 0x81, MID_OK, "installation_location", nullptr},
        {0x0EF001, 0xD5, MID_OK, "instance_list_report", nullptr},
        {0x027901, 0xE1, MID_OK, "measured_cumulative_amount_of_electricity_generated ", "0.001kWh"},
        {0x026B01, 0xD9, MID_OK, "excess_power_amount_predicted_value", "month + date + hour + 10Wh"},
        {0x026B01, 0x90, MID_OK, "on_timer_reservation_setting", nullptr},
        {0x027D01, 0xEF, MID_OK, "rated_voltage_independent", "V"},
        {0x05FF01, 0xE0, MID_OK, "installation_location", nullptr},
        {0x05FF01, 0x00, MID_ERR_NO_PROPERTY, nullptr, nullptr},
        {0x027D01, 0x100 | 0x80, MID_ERR_NO_PROPERTY, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj << " " << c.epc);
        const name_entry_t* entry = nullptr;
        EXPECT_EQ(MidGetNameEntry(c.epc, table_for(c.eoj), &entry), c.status);
        if (c.status != MID_OK) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->epc, c.epc);
        EXPECT_EQ(std::string(entry->name), c.name);
        if (c.unit == nullptr) {
            EXPECT_EQ(entry->unit, nullptr);
        } else {
            ASSERT_NE(entry->unit, nullptr);
            EXPECT_EQ(std::string(entry->unit), c.unit);
        }
    }
}

TEST(NameTables, InstanceIsIgnoredAndGenericClassesShareTheSuperTable)
{
    EXPECT_EQ(table_for(0x028801), table_for(0x028802));
    EXPECT_EQ(table_for(0x028801), echonet_name_table[4]->names);
    EXPECT_EQ(table_for(0x026201), echonet_super_name_table->names);
    EXPECT_EQ(table_for(0x03B001), echonet_super_name_table->names);
    EXPECT_EQ(table_for(0x0EF000), echonet_name_table[0]->names);

    // In the super class table itself a missing EPC is simply absent.
    const name_entry_t* entry = nullptr;
    EXPECT_EQ(MidGetNameEntry(0xE0, echonet_super_name_table->names, &entry), MID_ERR_NO_PROPERTY);
}

TEST(NameTables, UnknownClassesAndNullArguments)
{
    const name_entry_t* names = nullptr;
    EXPECT_EQ(MidGetNameTable(0x013001, &names), MID_ERR_NOT_FOUND);
    EXPECT_EQ(MidGetNameTable(0x000000, &names), MID_ERR_NOT_FOUND);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(MidGetNameTable(0x027D01, nullptr), MID_ERR_PARAM);

    const name_entry_t* entry = nullptr;
    EXPECT_EQ(MidGetNameEntry(0x80, nullptr, &entry), MID_ERR_PARAM);
    EXPECT_EQ(MidGetNameEntry(0x80, table_for(0x027D01), nullptr), MID_ERR_PARAM);
    EXPECT_EQ(entry, nullptr);
}

TEST(NameTables, WithoutSuperTableBothFallbacksFail)
{
    const name_entry_t* battery = table_for(0x027D01);
    NoSuperNames off;
    const name_entry_t* names = nullptr;
    EXPECT_EQ(MidGetNameTable(0x026201, &names), MID_ERR_NOT_FOUND);
    EXPECT_EQ(MidGetNameTable(0x027D01, &names), MID_OK);
    EXPECT_EQ(names, battery);

    const name_entry_t* entry = nullptr;
    EXPECT_EQ(MidGetNameEntry(0x80, battery, &entry), MID_ERR_NO_PROPERTY);
    EXPECT_EQ(MidGetNameEntry(0xA0, battery, &entry), MID_OK);
}

TEST(NameTables, PrintedPropertiesOfKnownAndFallbackClasses)
{
    struct {
        uint32_t eoj;
        bool any_class;
        uint8_t epc;
        int32_t status;
        const char* name; // null: shown without a name
        uint8_t type;
    } cases[] = {
        {0x027D01, false, 0xE2, MID_OK, "remaining_amount_of_storage_one", PROP_TYPE_U32},
        {0x027D01, true, 0x80, MID_OK, "operating_status", PROP_TYPE_U8},
        {0x027D01, true, 0xB0, MID_ERR_NO_PROPERTY, nullptr, 0}, // not defined for the battery
        {0x027D01, true, 0xF5, MID_ERR_NO_PROPERTY, nullptr, 0},
        {0x013101, true, 0xB0, MID_ERR_NO_PROPERTY, nullptr, 0}, // a generic class stays generic
        {0x0EF001, true, 0x81, MID_ERR_NO_PROPERTY, nullptr, 0}, // no super class for the node profile
        {0x013001, true, 0x80, MID_OK, "operating_status", PROP_TYPE_U8},
        {0x013001, true, 0x9A, MID_OK, "cumulative_operation_time", PROP_TYPE_UNIT_U32},
        {0x013001, true, 0xB0, MID_OK, nullptr, PROP_TYPE_BYTES},
        {0x013001, true, 0x90, MID_OK, nullptr, PROP_TYPE_BYTES},
        {0x013001, true, 0xF5, MID_OK, nullptr, PROP_TYPE_BYTES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj << " " << int(c.epc) << (c.any_class ? " on" : ""));
        tavrisk_test::AnyClassMode mode(c.any_class);
        printed_class cls{};
        ASSERT_EQ(find_printed_class(c.eoj, &cls), MID_OK);
        ASSERT_NE(cls.names, nullptr);
        const anlz_entry_t* def = nullptr;
        const name_entry_t* name = &cls.names[0]; // overwritten by a shown property
        ASSERT_EQ(find_printed_property(cls, c.epc, &def, &name), c.status);
        if (c.status != MID_OK) {
            continue;
        }
        EXPECT_EQ(def->type, c.type);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name->name, c.name);
        }
    }
}

TEST(NameTables, PrintedClassOutsideTheTableOnlyWithAnyClassMode)
{
    printed_class cls{};
    EXPECT_EQ(find_printed_class(0x013001, &cls), MID_ERR_NOT_FOUND);
    EXPECT_EQ(find_printed_class(0x013001, nullptr), MID_ERR_PARAM);
    tavrisk_test::AnyClassMode on(true);
    ASSERT_EQ(find_printed_class(0x027E01, &cls), MID_OK);
    EXPECT_EQ(cls.eoj, 0x027E01u);
    EXPECT_EQ(cls.names, echonet_super_name_table->names);
    EXPECT_TRUE(cls.unnamed_shown);

    // Without a super class name table nothing names the fallback class: its
    // properties are all shown without names.
    NoSuperNames off;
    ASSERT_EQ(find_printed_class(0x027E01, &cls), MID_OK);
    EXPECT_EQ(cls.names, nullptr);
    const name_entry_t* name = nullptr;
    EXPECT_EQ(find_printed_name(cls, 0x80, &name), MID_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(find_printed_name(cls, 0x80, nullptr), MID_ERR_PARAM);
}
