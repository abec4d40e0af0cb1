#include "describe/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "classes/property_tables.hpp"
#include "describe/description.hpp"
#include "engine/frame.hpp"

namespace {

struct key_case {
    uint16_t class_code;
    uint8_t epc;
    const char* key;
    const char* title;     // "" for none
    const char* text_name; // null for none
    catalogue_meaning meaning;
};

// clang-format off
constexpr key_case key_cases[] = {
    // class   epc   key                      title                              text output's name                  meaning
    { 0x027D,  0xE2, "remainingCapacity1",    "Remaining stored electricity 1",  "remaining_amount_of_storage_one",  catalogue_meaning::described     },
    { 0x0130,  0xB0, "operationMode",         "Operation mode setting",          nullptr,                            catalogue_meaning::described     },
    { 0x0135,  0x80, "operationStatus",       "Operation status",                "operating_status",                 catalogue_meaning::described     },
    // The property maps have no short name of their own (DEL): they go by their EPC.
    { 0x027D,  0x9F, "0x9F",                  "Get property map",                "get_property_map",                 catalogue_meaning::property_map  },
    { 0x0EF0,  0xD6, "selfNodeInstanceListS", "Self-node instance list S",       "mynode_inst_list_s",               catalogue_meaning::instance_list },
    { 0x0EF0,  0xD3, "selfNodeInstances",     "Number of self-node instances",   "mynode_inst_num",                catalogue_meaning::count         },
    { 0x0288,  0xE1, "unitForCumulativeElectricEnergy", "Unit for cumulative amounts of electric energy (normal and reverse directions)", "integral_power_consumption_unit", catalogue_meaning::code },
    // The controller's product code (0x8C, the super class's) and its own (0xC8) share a
    // short name: the class's own takes its EPC after it.
    { 0x05FF,  0x8C, "productCode",           "Product code",                    "product_code",                     catalogue_meaning::described     },
    { 0x05FF,  0xC8, "productCode_C8",        "Product code of the device to be controlled", "equipment_product_code", catalogue_meaning::described },
    // A class nothing describes: the EPC, and nothing else.
    { 0x0FF0,  0xB0, "0xB0",                  "",                                nullptr,                            catalogue_meaning::described     },
};
// clang-format on

TEST(Catalogue, KeysTitlesTextNamesAndMeanings)
{
    for (const key_case& c : key_cases) {
        SCOPED_TRACE(std::to_string(c.class_code) + " " + std::to_string(c.epc));
        catalogue_property p = catalogue_find(c.class_code, c.epc);
        EXPECT_EQ(p.key, c.key);
        EXPECT_EQ(catalogue_key(c.class_code, c.epc), c.key);
        EXPECT_EQ(p.title, c.title);
        if (c.text_name == nullptr) {
            EXPECT_EQ(p.text_name, nullptr);
        } else {
            ASSERT_NE(p.text_name, nullptr);
            EXPECT_STREQ(p.text_name, c.text_name);
        }
        EXPECT_EQ(p.meaning, c.meaning);
        EXPECT_EQ(catalogue_meaning_of(c.class_code, c.epc), c.meaning);
    }
}

TEST(Catalogue, EveryKeyOfEveryClassIsUniqueAndTheSuperClassKeepsItsNames)
{
    std::vector<uint16_t> codes = {0x0FF0}; // and a class nothing describes
    for (const desc_class* c : describe_classes()) {
        codes.push_back(c->class_code);
    }
    ASSERT_GT(codes.size(), 50u);
    for (uint16_t code : codes) {
        SCOPED_TRACE(code);
        std::set<std::string> keys;
        for (int epc = 0; epc <= 0xFF; ++epc) {
            const std::string key = catalogue_key(code, static_cast<uint8_t>(epc));
            EXPECT_TRUE(keys.insert(key).second) << key << " twice, again at EPC " << epc;
            EXPECT_EQ(catalogue_find(code, static_cast<uint8_t>(epc)).key, key);
            if (epc >= 0x80 && epc <= 0x9F &&
                describe_find_property(code, static_cast<uint8_t>(epc)) ==
                    describe_find_property(0x0000, static_cast<uint8_t>(epc))) {
                EXPECT_EQ(key, catalogue_key(0x0000, static_cast<uint8_t>(epc)));
            }
        }
    }
}

TEST(Catalogue, UnitsRangesStatesAndAccess)
{
    // A settable number: its unit as a symbol, its range and step in that unit.
    catalogue_property target = catalogue_find(0x0130, 0xB3);
    EXPECT_EQ(target.shape, catalogue_shape::number);
    EXPECT_EQ(target.unit, "\u00b0C");
    EXPECT_EQ(target.minimum, 0);
    EXPECT_EQ(target.maximum, 50);
    EXPECT_TRUE(target.settable());
    // Every state, with its key and label.
    catalogue_property mode = catalogue_find(0x0130, 0xB0);
    EXPECT_EQ(mode.shape, catalogue_shape::states);
    ASSERT_GE(mode.states.size(), 5u);
    EXPECT_EQ(mode.states[1].key, "cooling");
    EXPECT_EQ(mode.states[1].label, "Cooling");
    // A name row's unit with a step: the text output's "0.001kWh" is kWh counted in thousandths.
    catalogue_property discharged = catalogue_find(0x027D, 0xD6);
    EXPECT_STREQ(discharged.text_unit, "0.001kWh");
    EXPECT_EQ(discharged.unit, "kWh");
    EXPECT_FALSE(catalogue_find(0x027D, 0xE2).settable());
    // The meter's energy: counts its coefficient and unit scale.
    catalogue_property energy = catalogue_find(0x0288, 0xE0);
    EXPECT_EQ(energy.meaning, catalogue_meaning::scaled_count);
    EXPECT_EQ(std::vector<uint8_t>(energy.coefficients.begin(), energy.coefficients.end()),
              (std::vector<uint8_t>{0xD3, 0xE1}));
}

TEST(Catalogue, OneTableOfUnits)
{
    struct unit_case {
        const char* written;
        const char* symbol;
        double step;
        bool measure;
    };
    constexpr unit_case cases[] = {
        {"Celsius", "\u00b0C", 1, true}, {"deg C", "\u00b0C", 1, true},  {"0.1A", "A", 0.1, true},
        {"0.001kWh", "kWh", 0.001, true}, {"liter", "L", 1, true},        {"m3", "m\u00b3", 1, true},
        {"digit", "digit", 1, false},     {"furlong", "furlong", 1, true},
    };
    for (const unit_case& c : cases) {
        SCOPED_TRACE(c.written);
        catalogue_unit unit = catalogue_unit_of(c.written);
        EXPECT_EQ(unit.symbol, c.symbol);
        EXPECT_EQ(unit.step, c.step);
        EXPECT_EQ(unit.measure, c.measure);
        EXPECT_EQ(describe_unit_symbol(c.written), c.symbol);
    }
}

TEST(Catalogue, EveryDescribedClassHasAName)
{
    EXPECT_STREQ(catalogue_class_name(0x013501), "air cleaner");
    EXPECT_STREQ(catalogue_class_name(0x027D01), "storage battery");
    EXPECT_STREQ(catalogue_class_name(0x0EF001), "node profile");
    EXPECT_STREQ(catalogue_class_name(0x028801), "low-voltage smart electric energy meter");
    // An abbreviation keeps its capitals.
    EXPECT_STREQ(catalogue_class_name(0x027E01), "EV charger and discharger");
    EXPECT_EQ(catalogue_class_name(0x0FF001), nullptr);
    size_t named = 0;
    for (const desc_class* c : describe_classes()) {
        if (c->class_code == 0x0000) {
            continue; // the super class is no class of an object
        }
        SCOPED_TRACE(c->class_code);
        const char* name = catalogue_class_name(static_cast<uint32_t>(c->class_code) << 8 | 1);
        ASSERT_NE(name, nullptr);
        EXPECT_NE(std::string(name), "");
        ++named;
    }
    EXPECT_GE(named, 55u);
}

// ---- the class table's definition rows held against the descriptions ------------------

struct class_rows {
    uint16_t class_code;
    const anlz_entry_t* rows;
};

constexpr class_rows class_tables[] = {
    {0x0000, super_anlz_table},          {0x0EF0, node_profile_anlz_table}, {0x027D, storage_battery_anlz_table},
    {0x026B, water_heater_anlz_table},   {0x0279, solar_anlz_table},        {0x05FF, controller_anlz_table},
    {0x0288, smart_meter_anlz_table},
};

// Where the class table says otherwise than the description, on purpose: what differs.
enum class difference : uint8_t { undescribed, size, get, set };

struct known_difference {
    uint16_t class_code;
    uint8_t epc;
    difference what;
};

// clang-format off
constexpr known_difference known_differences[] = {
    // class   epc   what
    // The manufacturer's fault description: the class table keeps room for the largest one.
    { 0x0000,  0x86, difference::size },
    // The node profile's operating status may be set here, as a node that can be switched.
    { 0x0EF0,  0x80, difference::set  },
    // The instance list notification is only ever announced, never read.
    { 0x0EF0,  0xD5, difference::get  },
};
// clang-format on

const char* difference_name(difference d)
{
    switch (d) {
    case difference::undescribed: return "undescribed";
    case difference::size: return "size";
    case difference::get: return "get";
    case difference::set: return "set";
    }
    return "?";
}

TEST(Catalogue, ClassTableRowsAgreeWithTheDescriptions)
{
    std::vector<known_difference> found;
    for (const class_rows& table : class_tables) {
        for (const anlz_entry_t* row = table.rows; row->epc != 0; ++row) {
            if (row->disabled != 0) {
                continue;
            }
            const catalogue_property p = catalogue_find(table.class_code, static_cast<uint8_t>(row->epc));
            if (!p.is_described()) {
                found.push_back({table.class_code, static_cast<uint8_t>(row->epc), difference::undescribed});
                continue;
            }
            if (row->size != p.max_size) {
                found.push_back({table.class_code, static_cast<uint8_t>(row->epc), difference::size});
            }
            if (((row->access & ACCESS_GET) != 0) != (p.get != desc_access::not_applicable)) {
                found.push_back({table.class_code, static_cast<uint8_t>(row->epc), difference::get});
            }
            if (((row->access & ACCESS_SET) != 0) != p.settable()) {
                found.push_back({table.class_code, static_cast<uint8_t>(row->epc), difference::set});
            }
        }
    }
    auto same = [](const known_difference& a, const known_difference& b) {
        return a.class_code == b.class_code && a.epc == b.epc && a.what == b.what;
    };
    for (const known_difference& d : found) {
        bool known = std::any_of(std::begin(known_differences), std::end(known_differences),
                                 [&](const known_difference& k) { return same(k, d); });
        EXPECT_TRUE(known) << "    { 0x" << std::hex << d.class_code << ", 0x" << static_cast<unsigned>(d.epc)
                           << ", difference::" << difference_name(d.what) << " },";
    }
    // A difference that went away leaves its row behind: the list says only what is true.
    for (const known_difference& k : known_differences) {
        bool still = std::any_of(found.begin(), found.end(), [&](const known_difference& d) { return same(k, d); });
        EXPECT_TRUE(still) << std::hex << k.class_code << " " << static_cast<unsigned>(k.epc) << " "
                           << difference_name(k.what);
    }
}

} // namespace

TEST(Catalogue, NamesTheScalingPropertiesOfAClassAndNoOthers)
{
    EXPECT_EQ(catalogue_scaling_epcs(0x0288), (std::vector<uint8_t>{0xD3, 0xE1}));
    EXPECT_TRUE(catalogue_scaling_epcs(0x027D).empty()) << "the battery's 0xD3 and 0xE1 are values of their own";
    EXPECT_TRUE(catalogue_scaling_epcs(0x0EF0).empty());
}

namespace {

TEST(Catalogue, TitlesShortenToNamesAUserReads)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Measured value of room temperature", "Room temperature"},
        {"Air flow rate setting", "Air flow rate"},
        {"Measured instantaneous charging/discharging current", "Charge/discharge current"},
        {"Measured cumulative amount of electric energy (normal direction)", "Cumulative energy (normal direction)"},
        {"Rated power consumption of H/P unit in wintertime", "Rated H/P power, winter"},
        // Cut at a word, never after one that leads on, nor inside a bracket.
        {"Remaining dischargeable capacity of vehicle mounted battery 1", "Remaining dischargeable capacity"},
        {"Day for which the historical data of measured cumulative amounts", "Day for which the historical data"},
        {"Set value", "Set value"},
    };
    for (const auto& [title, name] : cases) {
        SCOPED_TRACE(title);
        EXPECT_EQ(catalogue_short_name(title), name);
        EXPECT_LE(catalogue_short_name(title).size(), ENTITY_NAME_MAX);
    }
    // A loaded title: control characters are blanks, and a cut never splits a character.
    EXPECT_EQ(catalogue_short_name("Tank\x01\x1F level"), "Tank level");
    std::string long_word(39, 'a');
    long_word.append("\u00e9bbbb");
    std::string cut(39, 'a');
    cut[0] = 'A';
    EXPECT_EQ(catalogue_short_name(long_word), cut);
}

} // namespace
