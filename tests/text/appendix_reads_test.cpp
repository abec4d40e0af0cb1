// Reads held against the Appendix's files: each row a class, an EPC, the bytes a device sends and
// what the JSON output and --brief must say of them, written from the description of that EPC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "describe/catalogue.hpp"
#include "describe/description.hpp"
#include "describe/mra_loader.hpp"
#include "support/test_support.hpp"
#include "text/brief_output.hpp"
#include "text/json_result.hpp"
#include "text/property_decoder.hpp"

namespace {

using json = nlohmann::ordered_json;

// head, then item repeated items times, as bytes.
std::vector<uint8_t> edt_of(const char* head, const char* item = "", int items = 0)
{
    std::string hex = head;
    for (int i = 0; i < items; i++) {
        hex += item;
    }
    return tavrisk_test::frame(hex);
}

// The property as the JSON output writes it (epc, name, title, pdc, edt, value and markers).
json reading(uint32_t eoj, uint8_t epc, const std::vector<uint8_t>& edt)
{
    const property_block block{epc, static_cast<uint8_t>(edt.size()), 0, edt};
    return json_reading(decode_property(eoj, block, {}), edt);
}

// The list inside a value: the value itself, or its one field that is a list.
const json* list_in(const json& property)
{
    if (!property.contains("value")) {
        return nullptr;
    }
    const json& value = property.at("value");
    if (value.is_array()) {
        return &property;
    }
    if (value.is_object()) {
        for (const auto& [key, field] : value.items()) {
            if (field.is_object() && field.contains("value") && field.at("value").is_array()) {
                return &field;
            }
        }
    }
    return nullptr;
}

// ---- counts: only where a list's length varies -----------------------------------------

struct count_case {
    uint32_t eoj;
    uint8_t epc;
    const char* head;  // what comes before the items
    const char* item;  // one item
    int items;
    int count;         // the "count" the list must show; -1: none
    const char* marker; // "truncated", "oversized" or "" on the list
};

// clang-format off
constexpr count_case count_cases[] = {
    // eoj       epc   head              item         items count marker
    // A history's day before its 48 half-hours is a day, whatever its number.
    { 0x028701, 0xC3, "0000",           "00000001",  48,   -1,   ""          },
    { 0x028701, 0xC3, "0063",           "00000001",  48,   -1,   ""          },
    { 0x028701, 0xC4, "0001",           "00000001",  48,   -1,   ""          },
    { 0x028801, 0xE2, "0000",           "00000001",  48,   -1,   ""          },
    { 0x028801, 0xE4, "0063",           "00000001",  48,   -1,   ""          },
    { 0x028A01, 0xC6, "0000",           "00000001",  48,   -1,   ""          },
    { 0x028D01, 0xE2, "0000",           "00000001",  48,   -1,   ""          },
    { 0x028E01, 0xE1, "0000",           "00000001",  48,   -1,   ""          },
    { 0x028F01, 0xC6, "0000",           "00000001",  48,   -1,   ""          },
    // The prediction's hour before its 24 values is an hour.
    { 0x026B01, 0xD9, "0C1F17",         "0001",      24,   -1,   ""          },
    // Lists whose length varies are counted by the number before them.
    { 0x028801, 0xEC, "07E80601000005", "0000000100000002", 2, 5, "truncated" },
    { 0x028801, 0xEC, "07E80601000002", "0000000100000002", 2, -1, ""        },
    { 0x028701, 0xB3, "0103",           "00000001",  2,    3,    "truncated" },
    { 0x028701, 0xB3, "0102",           "00000001",  3,    2,    "oversized" },
    { 0x028701, 0xB3, "0103",           "00000001",  3,    -1,   ""          },
};
// clang-format on

// ---- sizes: a value of the wrong size has its marker and no value ------------------------

struct size_case {
    uint32_t eoj;
    uint8_t epc;
    const char* head;
    const char* fill; // repeated
    int times;
    const char* marker; // "truncated", "oversized", or "" for a value
    const char* brief;  // what --brief shows
};

// clang-format off
constexpr size_case size_cases[] = {
    // eoj       epc   head      fill  times marker        brief
    { 0x013001, 0xB0, "41",     "",   0,    "",           "Automatic (0x41)"                    },
    { 0x013001, 0xB0, "4100",   "",   0,    "oversized",  "oversized (0x4100)"                  },
    { 0x013001, 0x80, "3000",   "",   0,    "oversized",  "oversized (0x3000)"                  },
    { 0x027E01, 0xC0, "000005", "",   0,    "truncated",  "truncated (0x000005)"                },
    // Identification number: 17 bytes, no other length.
    { 0x013001, 0x83, "FE",     "01", 16,   "",           "0xFE01010101010101010101010101010101" },
    { 0x013001, 0x83, "FE",     "01", 8,    "truncated",  "truncated (0xFE0101010101010101)"    },
    { 0x013001, 0x83, "FE",     "01", 17,   "oversized",  "oversized (0xFE0101010101010101010101010101010101)" },
    { 0x0EF001, 0x83, "FE",     "01", 16,   "",           "0xFE01010101010101010101010101010101" },
    // Installation location: one byte, or 17 with a position.
    { 0x013001, 0x81, "01",     "",   0,    "",           "0x01"                                },
    { 0x013001, 0x81, "FF",     "00", 16,   "",           "0xFF00000000000000000000000000000000" },
    { 0x013001, 0x81, "0100",   "",   0,    "oversized",  "oversized (0x0100)"                  },
    // Manufacturer's fault code: 1 to 255 bytes.
    { 0x013001, 0x86, "FE",     "00", 254,  "",           nullptr                               },
    { 0x027D01, 0x86, "FE",     "00", 254,  "",           nullptr                               },
    { 0x027D01, 0x83, "FE",     "01", 16,   "",           "0xFE01010101010101010101010101010101" },
    { 0x027D01, 0x83, "FE",     "01", 8,    "truncated",  "truncated (0xFE0101010101010101)"    },
    { 0x027D01, 0x81, "0100",   "",   0,    "oversized",  "oversized (0x0100)"                  },
    { 0x028801, 0x86, "FE",     "00", 254,  "",           nullptr                               },
    { 0x05FF01, 0x83, "FE",     "01", 17,   "oversized",  "oversized (0xFE0101010101010101010101010101010101)" },
};
// clang-format on

// ---- dates: a date that does not exist is flagged -----------------------------------------

struct date_case {
    uint32_t eoj;
    uint8_t epc;
    const char* edt;
    const char* value; // the date shown; null: invalid
};

// clang-format off
constexpr date_case date_cases[] = {
    // eoj       epc   edt          value
    { 0x013001, 0x8E, "07E8021D",  "2024-02-29" },
    { 0x013001, 0x8E, "07E7021D",  nullptr      },
    { 0x013001, 0x8E, "07D0021D",  "2000-02-29" },
    { 0x013001, 0x8E, "0834021D",  nullptr      }, // 2100 is no leap year
    { 0x013001, 0x98, "07E7041F",  nullptr      },
    { 0x013001, 0x98, "07E7051F",  "2023-05-31" },
    { 0x013001, 0x98, "07E70100",  nullptr      },
    { 0x05FF01, 0xC9, "07E7021D",  nullptr      },
    { 0x05FF01, 0xC9, "07E7021C",  "2023-02-28" },
    { 0x05FF01, 0xCA, "07E7061F",  nullptr      },
    { 0x05FF01, 0xCA, "07E70C1F",  "2023-12-31" },
};
// clang-format on

// ---- labels: every state's own words, whatever their length --------------------------------

struct label_case {
    uint32_t eoj;
    uint8_t epc;
    const char* edt;
    const char* state;
    const char* label;
};

// clang-format off
constexpr label_case label_cases[] = {
    // eoj       epc   edt   state                            label
    { 0x013001, 0x90, "41", "timeOnRelativeTimeOn",          "Both the time- and relative time-based reservation functions are ON" },
    { 0x027901, 0xD0, "02", "reversePowerFlowNotAcceptable", "System-interconnected type (reverse power flow not acceptable)" },
    { 0x027901, 0xD0, "00", "reversePowerFlowAcceptable",    "System-interconnected type (reverse power flow acceptable)" },
    { 0x027D01, 0xDB, "02", "reversePowerFlowNotAcceptable", "System-interconnected type (reverse power flow not acceptable)" },
    { 0x013001, 0xB0, "42", "cooling",                       "Cooling" },
};
// clang-format on

// ---- names: the class's and the property's as the Appendix writes them ---------------------

struct name_case {
    uint32_t eoj;
    uint8_t epc;
    const char* class_name;
    const char* key;
    const char* title;
};

// clang-format off
constexpr name_case name_cases[] = {
    // eoj       epc   class                                 key                                                        title
    { 0x027E01, 0xC0, "EV charger and discharger",          "dischargeableCapacity1",                                  "Dischargeable capacity of vehicle mounted battery 1" },
    { 0x028701, 0xB2, "power distribution board metering",  "channelRangeForCumulativeElectricPowerConsumptionSimplex", "Channel range specification for cumulative amount of electric power consumption measurement (simplex)" },
    { 0x028701, 0xB4, "power distribution board metering",  "channelRangeForInstantaneousCurrentSimplex",              "Channel range specification for instantaneous current measurement (simplex)" },
    { 0x028701, 0xB6, "power distribution board metering",  "channelRangeForInstantaneousPowerConsumptionSimplex",     "Channel range specification for instantaneous power consumption measurement (simplex)" },
    { 0x028701, 0xB9, "power distribution board metering",  "channelRangeForCumulativeElectricPowerConsumptionDuplex",  "Channel range specification for cumulative amount of electric power consumption measurement (duplex)" },
    { 0x028701, 0xBB, "power distribution board metering",  "channelRangeForInstantaneousCurrentDuplex",               "Channel range specification for instantaneous current measurement (duplex)" },
    { 0x028701, 0xBD, "power distribution board metering",  "channelRangeForInstantaneousPowerConsumptionDuplex",      "Channel range specification for instantaneous power consumption measurement (duplex)" },
    { 0x027D01, 0xE4, "storage battery",                    "remainingCapacity3",                                      "Remaining stored electricity 3" },
    { 0x013001, 0xB0, "home air conditioner",               "operationMode",                                           "Operation mode setting" },
};
// clang-format on

// What the rows of a table say that a read does not: one line per mismatch.
std::string count_mismatch(const count_case& c)
{
    const json p = reading(c.eoj, c.epc, edt_of(c.head, c.item, c.items));
    const json* list = list_in(p);
    if (list == nullptr) {
        return "no list in " + p.dump();
    }
    const int count = list->contains("count") ? list->at("count").get<int>() : -1;
    std::string marker;
    for (const char* m : {"truncated", "oversized"}) {
        if (list->value(m, false) || p.value(m, false)) {
            marker = m;
        }
    }
    if (count != c.count || marker != c.marker) {
        return "count " + std::to_string(count) + " marker '" + marker + "' in " + p.dump();
    }
    // --brief says what JSON says.
    std::string brief = brief_value_text(p, false);
    if ((brief.find(" (truncated)") != std::string::npos || brief.find(" (oversized)") != std::string::npos) !=
        !marker.empty()) {
        return "brief " + brief;
    }
    return {};
}

std::string size_mismatch(const size_case& c)
{
    const json p = reading(c.eoj, c.epc, edt_of(c.head, c.fill, c.times));
    const bool marked = *c.marker != '\0';
    if (marked && (!p.value(c.marker, false) || p.contains("value"))) {
        return "no marker or a value: " + p.dump();
    }
    if (!marked && (!p.contains("value") || p.contains("truncated") || p.contains("oversized"))) {
        return "no value or a marker: " + p.dump();
    }
    if (c.brief != nullptr && brief_value_text(p, false) != c.brief) {
        return "brief " + brief_value_text(p, false);
    }
    return {};
}

std::string date_mismatch(const date_case& c)
{
    const json p = reading(c.eoj, c.epc, tavrisk_test::frame(c.edt));
    const bool invalid = p.value("invalid", false);
    const json value = p.value("value", json());
    if (c.value == nullptr ? !invalid || !value.is_null() || brief_value_text(p, false) != "invalid"
                           : invalid || value != c.value || brief_value_text(p, false) != c.value) {
        return p.dump() + " brief " + brief_value_text(p, false);
    }
    return {};
}

std::string label_mismatch(const label_case& c)
{
    const json p = reading(c.eoj, c.epc, tavrisk_test::frame(c.edt));
    if (p.value("state", "") != c.state || p.value("label", "") != c.label ||
        brief_value_text(p, false) != std::string(c.label) + " (0x" + c.edt + ")") {
        return p.dump() + " brief " + brief_value_text(p, false);
    }
    return {};
}

std::string name_mismatch(const name_case& c)
{
    const char* class_name = catalogue_class_name(c.eoj);
    const json p = reading(c.eoj, c.epc, tavrisk_test::frame("00"));
    const catalogue_property entry = catalogue_find(catalogue_class_of(c.eoj), c.epc);
    if (class_name == nullptr || std::string(class_name) != c.class_name || p.value("name", "") != c.key ||
        p.value("title", "") != c.title || entry.title != c.title) {
        return std::string(class_name != nullptr ? class_name : "(null)") + " " + p.dump();
    }
    return {};
}

template <typename Row, size_t N, typename Check>
void expect_rows(const Row (&rows)[N], Check check)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << row.eoj << " 0x" << int(row.epc));
        EXPECT_EQ(check(row), "");
    }
}

} // namespace

TEST(AppendixReads, CountsOnlyListsWhoseLengthVaries) { expect_rows(count_cases, count_mismatch); }

TEST(AppendixReads, AValueOfTheWrongSizeHasItsMarkerAndNoValue) { expect_rows(size_cases, size_mismatch); }

TEST(AppendixReads, DatesThatDoNotExistAreInvalid) { expect_rows(date_cases, date_mismatch); }

TEST(AppendixReads, EveryLabelIsKeptWhateverItsLength) { expect_rows(label_cases, label_mismatch); }

TEST(AppendixReads, NamesAreTheAppendixsOwn) { expect_rows(name_cases, name_mismatch); }

// The rows hold the Appendix, not the program: a description changed through a loaded file
// (as --mra= loads it) makes the row of that EPC fail, and the compiled one holds again after.
TEST(AppendixReads, ADescriptionChangedByALoadedFileFailsItsRow)
{
    tavrisk_test::ScratchDir dir;
    dir.write("devices/0x0287.json", R"mra({
      "eoj": "0x0287", "className": {"en": "Power distribution board metering"},
      "shortName": "powerDistributionBoardMetering",
      "elProperties": [
        {"epc": "0xC3", "validRelease": {"from": "A", "to": "latest"},
         "propertyName": {"en": "Historical data of measured cumulative amounts of electric energy (normal direction)"},
         "shortName": "normalDirectionCumulativeElectricEnergyLog",
         "accessRule": {"get": "required", "set": "notApplicable", "inf": "optional"},
         "data": {"type": "object", "properties": [
           {"elementName": {"en": "Day"}, "shortName": "day", "element": {"$ref": "#/definitions/number_0-99_u16"}},
           {"elementName": {"en": "Energy"}, "shortName": "electricEnergy",
            "element": {"type": "array", "itemSize": 4, "minItems": 0, "maxItems": 48,
                        "items": {"$ref": "#/definitions/number_0-99999999"}}}]}}
      ]})mra");
    const count_case& day_zero = count_cases[0];
    ASSERT_EQ(day_zero.epc, 0xC3);
    EXPECT_EQ(count_mismatch(day_zero), "");
    std::string error;
    ASSERT_EQ(describe_load_mra_dir(dir.path().c_str(), &error), 0) << error;
    EXPECT_NE(count_mismatch(day_zero), "");
    describe_install_classes({});
    EXPECT_EQ(count_mismatch(day_zero), "");
}
