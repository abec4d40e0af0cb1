#include "text/json_result.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "classes/property_tables.hpp"
#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "support/test_support.hpp"
#include "tests/text/text_fixtures.hpp"

using nlohmann::json;
using tavrisk_test::decode_wire;
using tavrisk_test::decoded_wire;
using tavrisk_test::received_buffer;
using tavrisk_test::repeat;

namespace {

// 2024-05-01T12:34:56.789Z
const std::chrono::system_clock::time_point received_at{std::chrono::milliseconds{1714566896789}};

frame_source source(const char* address, uint16_t port, bool tcp)
{
    return frame_source_from(*node_address::parse(address, port), tcp);
}

const frame_source from_udp = source("10.77.0.2", 3610, false);

std::string line_of(const std::string& hex, const frame_source& from = from_udp)
{
    received_buffer received(hex);
    return json_frame_line(received.data(), received.length(), from, received_at);
}

// The line of the frame, parsed by a real JSON parser.
json parsed(const std::string& hex, const frame_source& from = from_udp)
{
    std::string line = line_of(hex, from);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    return json::parse(line);
}

// A Get_Res of eoj to the controller with the given blocks (hex, count first).
std::string get_res(uint32_t eoj, int count, const std::string& blocks)
{
    return "10 81 00 01 " +
           tavrisk_test::hex(std::vector<uint8_t>{static_cast<uint8_t>(eoj >> 16), static_cast<uint8_t>(eoj >> 8),
                                                  static_cast<uint8_t>(eoj)}) +
           " 05 FF 01 72 " + tavrisk_test::hex(std::vector<uint8_t>{static_cast<uint8_t>(count)}) + " " + blocks;
}

// The properties of a parsed line by position, each as its EPC, and for the
// rest the members it must have.
void expect_property(const json& property, const char* epc, const json& expected)
{
    SCOPED_TRACE(epc);
    EXPECT_EQ(property.at("epc"), epc);
    for (const auto& [key, value] : expected.items()) {
        EXPECT_EQ(property.at(key), value) << key;
    }
}

// What a value says it is.
enum class kind { number, code, date, time, date_time, state, fields, list, special, none };

const char* kind_name(kind k)
{
    static const char* names[] = {"number", "code",   "date", "time",    "date_time",
                                  "state",  "fields", "list", "special", "none"};
    return names[static_cast<int>(k)];
}

kind kind_of(const json& object)
{
    if (object.contains("special")) {
        return kind::special;
    }
    if (object.contains("state")) {
        return kind::state;
    }
    if (!object.contains("value")) {
        return kind::none;
    }
    const json& value = object.at("value");
    if (value.is_number()) {
        return kind::number;
    }
    if (value.is_object()) {
        return kind::fields;
    }
    if (value.is_array()) {
        return kind::list;
    }
    if (!value.is_string()) {
        return kind::none;
    }
    const std::string text = value.get<std::string>();
    static const std::regex code("0x([0-9A-F]{2})+"), date(R"(\d{4}-\d{2}-\d{2})"), time(R"(\d{2,3}:\d{2}(:\d{2})?)"),
        date_time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?)");
    if (std::regex_match(text, code)) {
        return kind::code;
    }
    if (std::regex_match(text, date)) {
        return kind::date;
    }
    if (std::regex_match(text, time)) {
        return kind::time;
    }
    return std::regex_match(text, date_time) ? kind::date_time : kind::none;
}

// Every unit that a value object or anything inside it gives.
void collect_units(const json& object, std::set<std::string>* units)
{
    if (object.contains("unit")) {
        units->insert(object.at("unit").get<std::string>());
    }
    const json value = object.value("value", json());
    if (value.is_object() || value.is_array()) {
        for (const json& inner : value) {
            collect_units(inner, units);
        }
    }
}

// The rules every value object keeps, at every level: a unit only beside a
// number, a special code or an invalid scalar only as null, a state or a
// factor's code as a code, counts of lists beside a list, and each level's
// own value an object of value objects or an array of them.
void expect_value_grammar(const json& object, const std::string& where)
{
    SCOPED_TRACE(where);
    ASSERT_TRUE(object.is_object()) << object.dump();
    bool has_value = object.contains("value");
    const json value = has_value ? object.at("value") : json();
    if (object.contains("unit")) {
        EXPECT_TRUE(value.is_number()) << object.dump();
        EXPECT_TRUE(object.at("unit").is_string());
    }
    if (object.contains("special")) {
        EXPECT_TRUE(has_value && value.is_null()) << object.dump();
    }
    if (object.contains("state") || object.contains("scale")) {
        EXPECT_EQ(kind_of(json{{"value", value}}), kind::code) << object.dump();
    }
    if (object.contains("scaled_by")) {
        EXPECT_TRUE(value.is_number() && !object.contains("unit")) << object.dump();
    }
    if (object.contains("count")) {
        EXPECT_TRUE(value.is_array() && object.at("present") == value.size()) << object.dump();
        EXPECT_NE(object.at("count"), object.at("present"));
    }
    if (!has_value) {
        EXPECT_TRUE(object.value("truncated", false) || object.value("oversized", false)) << object.dump();
    }
    if (value.is_string()) {
        EXPECT_NE(kind_of(object), kind::none) << object.dump();
    }
    if (value.is_object()) {
        for (const auto& [key, field] : value.items()) {
            EXPECT_EQ(describe_json_name(key), key);
            expect_value_grammar(field, where + "/" + key);
        }
    }
    if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) {
            expect_value_grammar(value[i], where + "/" + std::to_string(i));
        }
    }
}

// Serves the device super class names from another table for one scope.
class SuperNames {
public:
    explicit SuperNames(const class_name_t* table) : saved_(echonet_super_name_table)
    {
        echonet_super_name_table = table;
    }
    ~SuperNames() { echonet_super_name_table = saved_; }
    SuperNames(const SuperNames&) = delete;
    SuperNames& operator=(const SuperNames&) = delete;

private:
    const class_name_t* saved_;
};

} // namespace

TEST(JsonResult, HeaderSourceAndTimeOfAnAnswer)
{
    json line = parsed("10 81 01 02 02 88 01 05 FF 01 72 01 80 01 30");
    EXPECT_EQ(line.at("time"), "2024-05-01T12:34:56.789Z");
    EXPECT_EQ(line.at("source"), json({{"address", "10.77.0.2"}, {"port", 3610}}));
    EXPECT_EQ(line.at("transport"), "udp");
    EXPECT_EQ(line.at("tid"), 0x0102);
    EXPECT_EQ(line.at("seoj"), json({{"eoj", "0x028801"}, {"class", "low-voltage smart electric energy meter"}}));
    EXPECT_EQ(line.at("deoj"), json({{"eoj", "0x05FF01"}, {"class", "controller"}}));
    EXPECT_EQ(line.at("esv"), json({{"code", "0x72"}, {"name", "Get_Res"}}));
    EXPECT_FALSE(line.contains("get_properties"));
    EXPECT_FALSE(line.contains("instances"));

    json over_tcp = parsed("10 81 FF FF 0E F0 01 0E F0 01 73 00", source("192.168.1.20", 40001, true));
    EXPECT_EQ(over_tcp.at("transport"), "tcp");
    EXPECT_EQ(over_tcp.at("source"), json({{"address", "192.168.1.20"}, {"port", 40001}}));
    EXPECT_EQ(over_tcp.at("tid"), 0xFFFF);
    EXPECT_EQ(over_tcp.at("esv").at("name"), "INF");
    EXPECT_EQ(over_tcp.at("properties"), json::array());
}

TEST(JsonResult, EveryPropertyOfTheTableClassesIsTypedByWhatItMeans)
{
    // Each property gets a plausible value (its description's default) in a
    // Get_Res; the meter's answers also hold its coefficient (2) and unit
    // (0x01: 0.1 kWh), so that its energies are amounts.
    const std::string meter_scale = "D3 04 00 00 00 02 E1 01 01 ";
    struct typed {
        uint32_t eoj;
        const char* epcs;
        kind what;
        const char* unit; // the one unit the value (at any level) gives; "" none
    } rows[] = {
        // The super class, through a class that has no table of its own.
        {0x026201, "80 88 89 8F 93", kind::state, ""},
        {0x026201, "81 82 83 86 8A 8B 8C 8D", kind::code, ""},
        {0x026201, "84 99", kind::number, "W"},
        {0x026201, "85", kind::number, "kWh"},
        {0x026201, "87", kind::number, "%"},
        {0x026201, "8E 98", kind::date, ""},
        {0x026201, "97", kind::time, ""},
        {0x026201, "9A", kind::fields, ""},
        {0x026201, "9D 9E 9F", kind::list, ""},
        // The node profile: its counts are numbers, its lists records of count and list.
        {0x0EF001, "80 88", kind::state, ""},
        {0x0EF001, "82 83 8A 8B 8C 8D BF", kind::code, ""},
        {0x0EF001, "89 D3 D4", kind::number, ""},
        {0x0EF001, "8E", kind::date, ""},
        {0x0EF001, "9D 9E 9F", kind::list, ""},
        {0x0EF001, "D5 D6 D7", kind::fields, ""},
        // The storage battery: tenths of amperes and ampere-hours are amperes and ampere-hours.
        {0x027D01, "A0 A1 A2 A3 A4 A5 AA AB C7 D0 E0 E2 E7 E8", kind::number, "Wh"},
        {0x027D01, "A6 A7 E4 E5", kind::number, "%"},
        {0x027D01, "A8 A9 D6 D8", kind::number, "kWh"},
        {0x027D01, "C8 C9 DC DD", kind::fields, "W"},
        {0x027D01, "CA CB DE DF", kind::fields, "A"},
        {0x027D01, "CC CD CE CF D7 D9 DA DB E6", kind::state, ""},
        {0x027D01, "D1 E1 E3 E9 EA", kind::number, "Ah"},
        {0x027D01, "D2 D5 EF", kind::number, "V"},
        {0x027D01, "D3 EB EC", kind::number, "W"},
        {0x027D01, "D4 ED EE", kind::number, "A"},
        // The electric water heater: its prediction (0xD9) in watt-hours.
        {0x026B01, "90 B0 B1 B2 B6 C0 C3 C7 CA CD D7 E3 E4 E5 E6 E9 EA", kind::state, ""},
        {0x026B01, "91 B5 C4", kind::time, ""},
        {0x026B01, "B3 C1 D1 D3", kind::number, "\u00b0C"},
        {0x026B01, "B4", kind::number, "d"},
        {0x026B01, "C2", kind::fields, ""},
        {0x026B01, "C8 C9 D4 D5 E8", kind::number, ""},
        {0x026B01, "CB CC CE CF D9", kind::fields, "Wh"},
        {0x026B01, "D6 E0", kind::number, "%"},
        {0x026B01, "D8 E1 E2 E7 EE", kind::number, "L"},
        {0x026B01, "DB DC DD", kind::number, "W"},
        // Household solar power generation.
        {0x027901, "D0 E2 E4", kind::state, ""},
        {0x027901, "E0 E6 E7 E8 E9", kind::number, "W"},
        {0x027901, "E1 E3", kind::number, "kWh"},
        {0x027901, "E5", kind::number, "%"},
        // The controller.
        {0x05FF01, "C0 C3 C4 C5 C7 C8 CC E0", kind::code, ""},
        {0x05FF01, "C1 C2 CB", kind::number, ""},
        {0x05FF01, "C6 CD", kind::state, ""},
        {0x05FF01, "C9 CA", kind::date, ""},
        {0x05FF01, "CE CF", kind::list, ""},
        // The smart meter: its unit code is a code, its currents (0xE8) amperes.
        {0x028801, "D3 D7 E5", kind::number, ""},
        {0x028801, "E1", kind::code, ""},
        {0x028801, "E0 E3", kind::number, "kWh"},
        {0x028801, "E2 E4 EA EB EC", kind::fields, "kWh"},
        {0x028801, "E7", kind::number, "W"},
        {0x028801, "E8", kind::fields, "A"},
        {0x028801, "ED", kind::fields, ""},
        // Classes only their descriptions know are typed the same way.
        {0x013001, "80 B0", kind::state, ""},
        {0x013001, "B3", kind::number, "\u00b0C"},
        {0x027E01, "D6", kind::number, "kWh"},
        {0x029001, "B0", kind::number, "%"},
        {0x027901, "B1", kind::date_time, ""},
    };
    std::set<std::pair<uint32_t, uint8_t>> covered;
    for (const typed& row : rows) {
        for (uint8_t epc : tavrisk_test::frame(row.epcs)) {
            SCOPED_TRACE(testing::Message() << std::hex << row.eoj << " 0x" << int(epc));
            covered.insert({row.eoj, epc});
            const desc_property* described = describe_find_property(static_cast<uint16_t>(row.eoj >> 8), epc);
            ASSERT_NE(described, nullptr);
            std::array<uint8_t, 255> value{};
            int n = describe_default(*described->data, value);
            ASSERT_GE(n, 1);
            std::string block = tavrisk_test::hex(std::vector<uint8_t>{epc, static_cast<uint8_t>(n)}) + " " +
                                tavrisk_test::hex(value.data(), static_cast<size_t>(n));
            bool meter = row.eoj == 0x028801;
            json line = parsed(get_res(row.eoj, meter ? 3 : 1, (meter ? meter_scale : "") + block));
            const json& property = line.at("properties").back();
            EXPECT_EQ(kind_name(kind_of(property)), std::string(kind_name(row.what))) << property.dump();
            std::set<std::string> units;
            collect_units(property, &units);
            EXPECT_EQ(units, row.unit[0] == '\0' ? std::set<std::string>{} : std::set<std::string>{row.unit})
                << property.dump();
            expect_value_grammar(property, property.at("epc").get<std::string>());
        }
    }
    // Every property of the classes with tables of their own is in the table.
    struct table_class {
        uint32_t eoj;
        const anlz_entry_t* rows;
    } tables[] = {{0x026201, super_anlz_table},           {0x0EF001, node_profile_anlz_table},
                  {0x027D01, storage_battery_anlz_table}, {0x026B01, water_heater_anlz_table},
                  {0x027901, solar_anlz_table},           {0x05FF01, controller_anlz_table},
                  {0x028801, smart_meter_anlz_table}};
    for (const table_class& table : tables) {
        for (const anlz_entry_t* row = table.rows; row->epc != 0; ++row) {
            EXPECT_EQ(covered.count({table.eoj, row->epc}), 1u) << std::hex << table.eoj << " 0x" << int(row->epc);
        }
    }
}

TEST(JsonResult, SpecialCodesAreNullWithTheirNameAtWhateverLevel)
{
    const std::string zeros48 = repeat(" 00 00 00 00", 48);
    struct {
        uint32_t eoj;
        std::string block;
        const char* at; // JSON pointer into the property to the value object
        const char* special;
    } cases[] = {
        {0x028801, "E0 04 FF FF FF FE", "", "no_data"},
        {0x028801, "E7 04 7F FF FF FE", "", "no_data"},
        {0x028801, "E8 04 7F FE 00 0A", "/value/rPhase", "no_data"},
        {0x028801, "E2 C2 FF FF" + zeros48, "/value/day", "overflow"},
        {0x028801, "E2 C2 00 01 FF FF FF FE" + repeat(" 00 00 00 00", 47), "/value/electricEnergy/value/0",
         "no_data"},
        {0x028801, "EA 0B FF FF FF FF FF FF FF FF FF FF FE", "/value/dateAndTime", "no_data"},
        {0x028801, "EA 0B FF FF FF FF FF FF FF FF FF FF FE", "/value/electricEnergy", "no_data"},
        {0x026201, "98 04 FF FF FF FF", "", "no_data"},
        {0x027D01, "E2 04 FF FF FF FF", "", "overflow"},
        {0x027D01, "E2 04 FF FF FF FE", "", "underflow"},
        {0x027D01, "AA 04 00 00 00 00", "", "no_setting"},
        {0x013001, "BB 01 7E", "", "unmeasurable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block + " " + c.at);
        json property = parsed(get_res(c.eoj, 1, c.block)).at("properties")[0];
        const json& value = property.at(json::json_pointer(c.at));
        EXPECT_EQ(value.at("value"), nullptr) << property.dump();
        EXPECT_EQ(value.at("special"), c.special) << property.dump();
        EXPECT_FALSE(value.contains("unit"));
        expect_value_grammar(property, c.block);
    }

    // The layouts of the class table's type codes know its codes: no data
    // in the dated values, a date-time of all 0xFF, the range test's codes.
    struct {
        uint8_t type;
        std::string wire;
        const char* unit;
        const char* at;
        const char* special;
    } layouts[] = {
        {0xF4, "07 E8 05 01 0C 22 38 FF FF FF FE", nullptr, "/value/number", "no_data"},
        {0xF4, "FF FF FF FF FF FF FF 00 00 00 01", nullptr, "/value/datetime", "no_data"},
        {0x12, "FF FF", "W", "", "overflow"},
        {0x02, "80 00", "0.1A", "", "underflow"},
    };
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.wire);
        decoded_wire decoded = decode_wire(c.type, 1, c.wire);
        name_entry_t row{0xE0, "probe", c.unit};
        json value = json::parse(json_decoded_value(c.type, 1, decoded.value, decoded.length, &row));
        EXPECT_EQ(value.at(json::json_pointer(c.at)), json({{"value", nullptr}, {"special", c.special}}));
    }
}

TEST(JsonResult, ACountThatSaysOtherwiseThanItsListIsSaid)
{
    struct {
        uint32_t eoj;
        std::string block;
        const char* at; // JSON pointer to the list's value object
        int count;
        int present;
        const char* marker;
    } cases[] = {
        // The meter's log: five collection segments declared, two pairs sent.
        {0x028801, "EC 17 07 E8 05 01 0C 1E 05" + repeat(" 00 00 00 01", 4), "/value/electricEnergy", 5, 2,
         "truncated"},
        // A node with 100 objects lists what one value holds.
        {0x0EF001, "D6 04 64 05 FF 01", "/value/instances", 100, 1, "truncated"},
        {0x0EF001, "D5 07 01 05 FF 01 02 7D 01", "/value/instances", 1, 2, "oversized"},
        {0x0EF001, "D7 03 02 05 FF", "/value/classes", 2, 1, "truncated"},
        // A property map whose count byte promises three EPCs and holds two.
        {0x027D01, "9F 03 03 80 81", "", 3, 2, "truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        json property = parsed(get_res(c.eoj, 1, c.block)).at("properties")[0];
        const json& list = property.at(json::json_pointer(c.at));
        EXPECT_EQ(list.at("count"), c.count) << property.dump();
        EXPECT_EQ(list.at("present"), c.present);
        EXPECT_EQ(list.at(c.marker), true);
        EXPECT_EQ(list.at("value").size(), static_cast<size_t>(c.present));
        expect_value_grammar(property, c.block);
    }
    // A count that agrees says nothing more.
    json agreed = parsed(get_res(0x0EF001, 1, "D6 07 02 05 FF 01 02 7D 01")).at("properties")[0];
    EXPECT_EQ(agreed.at("value").at("instances"),
              json::parse(R"({"value":[{"value":"0x05FF01"},{"value":"0x027D01"}]})"));
    EXPECT_EQ(agreed.at("value").at("count"), json({{"value", 2}}));
}

TEST(JsonResult, EveryTypeLayoutThroughTheDecodedValue)
{
    struct {
        const char* what;
        uint8_t type;
        int32_t count;  // handed to the decoder
        int definition; // the definition's element count
        std::string wire;
        const char* unit; // of the name row
        const char* expected;
    } cases[] = {
        {"s8 list with unit, its underflow code", 0x01, 3, 3, "FF 01 80", "W",
         R"({"value":[{"value":-1,"unit":"W"},{"value":1,"unit":"W"},{"value":null,"special":"underflow"}]})"},
        {"one byte without unit is a code", 0x01, 1, 1, "FE", nullptr, R"({"value":"0xFE"})"},
        {"bytes without unit are one code", 0x11, 3, 3, "00 00 77", nullptr, R"({"value":"0x000077"})"},
        {"u16 one", 0x12, 1, 1, "01 2C", "W", R"({"value":300,"unit":"W"})"},
        {"tenths of amperes are amperes", 0x02, 2, 2, "00 0A FF F6", "0.1A",
         R"({"value":[{"value":1.0,"unit":"A"},{"value":-1.0,"unit":"A"}]})"},
        {"degrees Celsius and litres by their symbols", 0x12, 1, 1, "00 2A", "deg C", R"({"value":42,"unit":"°C"})"},
        {"a count of digits has no unit", 0x11, 1, 1, "06", "digit", R"({"value":"0x06"})"},
        {"s16 list", 0x02, 2, 2, "FF FE 00 05", nullptr, R"({"value":[{"value":-2},{"value":5}]})"},
        {"s32 underflow code", 0x04, 1, 1, "80 00 00 00", "W", R"({"value":null,"special":"underflow"})"},
        {"u32 overflow code", 0x14, 1, 1, "FF FF FF FF", "Wh", R"({"value":null,"special":"overflow"})"},
        {"thousandths of kWh", 0x14, 1, 1, "00 00 30 39", "0.001kWh", R"({"value":12.345,"unit":"kWh"})"},
        {"signed byte string", 0x81, 3, 3, "DE AD BE", "W", R"({"value":"0xDEADBE"})"},
        {"unit records", 0xF1, 2, 2, "41 00 00 00 0A 42 00 00 00 0B", "h",
         R"({"value":[{"value":{"unit_code":{"value":"0x41"},"number":{"value":10,"unit":"h"}}},
                      {"value":{"unit_code":{"value":"0x42"},"number":{"value":11,"unit":"h"}}}]})"},
        {"energy and currents, each with its own unit", 0xF3, 1, 1, "00 00 01 00 FF F6 00 0A", "W",
         R"({"value":{"energy":{"value":256,"unit":"kWh"},
                      "currents":{"value":[{"value":-1.0,"unit":"A"},{"value":1.0,"unit":"A"}]}}})"},
        {"date-time and number", 0xF4, 1, 1, "07 E8 0C 1F 17 3B 3A 00 00 00 07", nullptr,
         R"({"value":{"datetime":{"value":"2024-12-31T23:59:58"},"number":{"value":7}}})"},
        {"a date-time that is no date", 0xF4, 1, 1, "07 E8 0D 1F 17 3B 3A 00 00 00 07", nullptr,
         R"({"value":{"datetime":{"value":null,"invalid":true},"number":{"value":7}}})"},
        {"date-time pairs, N above what arrived", 0xF6, 15, 1, "07 E8 01 02 03 04 0C 00 00 00 01 00 00 00 02", "W",
         R"({"value":{"datetime":{"value":"2024-01-02T03:04"},"count":{"value":12},
                      "pairs":{"value":[{"value":[{"value":1,"unit":"kWh"},{"value":2,"unit":"kWh"}]}],
                               "count":12,"present":1,"truncated":true}}})"},
        {"date-time alone", 0xF7, 1, 1, "07 E8 01 02 03 04 05", "W",
         R"({"value":{"datetime":{"value":"2024-01-02T03:04"},"count":{"value":5}}})"},
        {"u32 list bounded by M", 0xF8, 14, 1, "05 02 00 00 00 01 00 00 00 02 00 00 00 03", "W",
         R"({"value":{"first":{"value":5},"count":{"value":2},
                      "values":{"value":[{"value":1,"unit":"W"},{"value":2,"unit":"W"}]}}})"},
        {"u32 list bounded by what arrived", 0xF8, 10, 1, "05 09 00 00 00 01 00 00 00 02", nullptr,
         R"({"value":{"first":{"value":5},"count":{"value":9},
                      "values":{"value":[{"value":1},{"value":2}],"count":9,"present":2,"truncated":true}}})"},
        {"count byte 0xFD stands for one", 0xF8, 10, 1, "00 FD 00 00 00 09 00 00 00 08", nullptr,
         R"({"value":{"first":{"value":0},"count":{"value":1},"values":{"value":[{"value":9}]}}})"},
        {"16-bit pairs and their codes", 0xF9, 10, 1, "01 02 FF FF 00 02 80 00 7F FF", "V",
         R"({"value":{"first":{"value":1},"count":{"value":2},
                      "pairs":{"value":[{"value":[{"value":-1,"unit":"V"},{"value":2,"unit":"V"}]},
                                        {"value":[{"value":null,"special":"underflow"},
                                                  {"value":null,"special":"overflow"}]}]}}})"},
        {"s32 list", 0xFA, 10, 1, "00 02 FF FF FF FE 00 00 00 01", nullptr,
         R"({"value":{"first":{"value":0},"count":{"value":2},"values":{"value":[{"value":-2},{"value":1}]}}})"},
        {"u32 pairs", 0xFB, 22, 1, "00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05", "W",
         R"({"value":{"first":{"value":0},"count":{"value":3},
                      "pairs":{"value":[{"value":[{"value":1,"unit":"W"},{"value":2,"unit":"W"}]},
                                        {"value":[{"value":3,"unit":"W"},{"value":4,"unit":"W"}]}],
                               "count":3,"present":2,"truncated":true}}})"},
        {"byte and signed 16-bit", 0xFD, 1, 1, "07 FF FE", "W",
         R"({"value":{"first":{"value":7},"number":{"value":-2}}})"},
        {"byte and unsigned 16-bit", 0xFE, 1, 1, "07 FF FE", "W",
         R"({"value":{"first":{"value":7},"number":{"value":65534}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        decoded_wire decoded = decode_wire(c.type, c.count, c.wire);
        ASSERT_GE(decoded.length, 1);
        name_entry_t row{0xE0, "probe", c.unit};
        json value = json::parse(json_decoded_value(c.type, c.definition, decoded.value, decoded.length, &row));
        EXPECT_EQ(value, json::parse(c.expected));
        expect_value_grammar(value, c.what);
    }

    // The hourly record: 24 numbers, the total and the minutes.
    decoded_wire hourly =
        decode_wire(0xF5, 1, "07 E8 0C 1F 17 3B 3A" + repeat(" 00 00 00 07", 24) + " 00 00 00 64 00 3C");
    json record = json::parse(json_decoded_value(0xF5, 1, hourly.value, hourly.length, nullptr)).at("value");
    EXPECT_EQ(record.at("datetime"), json({{"value", "2024-12-31T23:59:58"}}));
    EXPECT_EQ(record.at("values").at("value"), json(std::vector<json>(24, json({{"value", 7}}))));
    EXPECT_EQ(record.at("total"), json({{"value", 100}}));
    EXPECT_EQ(record.at("minutes"), json({{"value", 60}, {"unit", "min"}}));

    // The water heater's prediction in steps of 10 Wh is watt-hours; without a unit, numbers.
    decoded_wire prediction = decode_wire(0xFC, 1, "01 02 03 00 02" + repeat(" 00 01", 23));
    name_entry_t ten_wh{0xD9, "probe", "month + date + hour + 10Wh"};
    json in_wh = json::parse(json_decoded_value(0xFC, 1, prediction.value, prediction.length, &ten_wh)).at("value");
    EXPECT_EQ(in_wh.at("month"), json({{"value", 1}}));
    EXPECT_EQ(in_wh.at("hour"), json({{"value", 3}}));
    EXPECT_EQ(in_wh.at("values").at("value")[0], json({{"value", 20}, {"unit", "Wh"}}));
    name_entry_t empty_unit{0xE0, "probe", ""};
    json bare = json::parse(json_decoded_value(0xFC, 1, prediction.value, prediction.length, &empty_unit));
    EXPECT_EQ(bare.at("value").at("values").at("value")[1], json({{"value", 1}}));
    // An unknown type shows its bytes.
    std::array<uint8_t, PROPERTY_VALUE_MAX> raw{0x12, 0xAB, 0x00};
    EXPECT_EQ(json::parse(json_decoded_value(0x13, 1, raw, 3, &empty_unit)), json::parse(R"({"value":"0x12AB00"})"));
}

TEST(JsonResult, MeterEnergiesAreKwhWhenTheAnswerHoldsTheirScale)
{
    // Unit 0x01 (0.1 kWh a count) and coefficient 2: 1000 counts are 200 kWh.
    json line = parsed("10 81 00 01 02 88 01 05 FF 01 72 04 E1 01 01 D3 04 00 00 00 02 E0 04 00 00 03 E8 "
                       "EA 0B 07 E8 05 01 0C 22 38 00 00 00 0A");
    const json& p = line.at("properties");
    expect_property(p[0], "0xE1", {{"value", "0x01"}, {"scale", 0.1}});
    EXPECT_FALSE(p[0].contains("unit")); // a code, not an amount
    expect_property(p[1], "0xD3", {{"value", 2}});
    expect_property(p[2], "0xE0", {{"value", 200.0}, {"unit", "kWh"}});
    EXPECT_EQ(p[3].at("value").at("electricEnergy"), json({{"value", 2.0}, {"unit", "kWh"}}));
    EXPECT_EQ(p[3].at("value").at("dateAndTime"), json({{"value", "2024-05-01T12:34:56"}}));

    // A meter without a coefficient refuses 0xD3: the unit alone scales.
    json sna = parsed("10 81 00 01 02 88 01 05 FF 01 52 03 E1 01 02 D3 00 E0 04 00 00 03 E8");
    expect_property(sna.at("properties")[2], "0xE0", {{"value", 10.0}, {"unit", "kWh"}});

    // Without the unit in the answer the energies are counts, unit-less, with what scales them named;
    // a unit code the meter may not send leaves them so too.
    for (const char* frame : {"10 81 00 01 02 88 01 05 FF 01 72 02 D3 04 00 00 00 01 E0 04 00 00 03 E8",
                              "10 81 00 01 02 88 01 05 FF 01 72 03 E1 01 07 D3 04 00 00 00 01 E0 04 00 00 03 E8"}) {
        SCOPED_TRACE(frame);
        const json counts = parsed(frame);
        const json& energy = counts.at("properties").back();
        expect_property(energy, "0xE0", {{"value", 1000}, {"scaled_by", {"0xD3", "0xE1"}}});
        EXPECT_FALSE(energy.contains("unit"));
    }
    // A SetGet answer scales by its get section, never by the values its set section echoes.
    json setget = parsed("10 81 00 01 02 88 01 05 FF 01 7E 01 E1 00 02 D3 04 00 00 00 01 E0 04 00 00 03 E8");
    const json& echoed = setget.at("get_properties")[1];
    expect_property(echoed, "0xE0", {{"value", 1000}});
    EXPECT_FALSE(echoed.contains("unit"));
}

TEST(JsonResult, RefusedPropertiesAreMarkedByTheirSection)
{
    // Get_SNA: a refused property comes back without data.
    json get = parsed("10 81 00 05 02 7D 01 05 FF 01 52 02 80 01 30 E2 00");
    EXPECT_EQ(get.at("esv"), json({{"code", "0x52"}, {"name", "Get_SNA"}}));
    expect_property(get.at("properties")[0], "0x80", {{"value", "0x30"}, {"state", "true"}, {"refused", false}});
    expect_property(get.at("properties")[1], "0xE2",
                    {{"name", "remainingCapacity1"}, {"title", "Remaining stored electricity 1"}, {"pdc", 0}, {"edt", ""}, {"refused", true}});
    EXPECT_FALSE(get.at("properties")[1].contains("value"));

    // SetC_SNA: a refused write comes back with its data, an accepted one
    // without; the data is the request echoed, never shown as a value.
    json setc = parsed("10 81 00 06 02 7D 01 05 FF 01 51 02 80 01 31 81 00");
    expect_property(setc.at("properties")[0], "0x80", {{"pdc", 1}, {"edt", "31"}, {"refused", true}});
    EXPECT_FALSE(setc.at("properties")[0].contains("value"));
    EXPECT_FALSE(setc.at("properties")[0].contains("state"));
    expect_property(setc.at("properties")[1], "0x81", {{"pdc", 0}, {"refused", false}});

    // SetGet_SNA: the set section, then the get section.
    json setget = parsed("10 81 00 07 02 7D 01 05 FF 01 5E 01 80 00 02 E2 00 A0 04 00 00 00 10");
    ASSERT_EQ(setget.at("properties").size(), 1u);
    expect_property(setget.at("properties")[0], "0x80", {{"refused", false}});
    ASSERT_EQ(setget.at("get_properties").size(), 2u);
    expect_property(setget.at("get_properties")[0], "0xE2", {{"refused", true}});
    expect_property(setget.at("get_properties")[1], "0xA0", {{"value", 16}, {"unit", "Wh"}, {"refused", false}});

    // Answers that are not SNA refuse nothing, whatever their PDCs.
    json set = parsed("10 81 00 08 02 7D 01 05 FF 01 71 01 80 00");
    expect_property(set.at("properties")[0], "0x80", {{"pdc", 0}, {"refused", false}});
    // A Get_Res without data is said to be empty, not taken for a value.
    json empty_get = parsed("10 81 00 08 02 7D 01 05 FF 01 72 01 80 00");
    expect_property(empty_get.at("properties")[0], "0x80", {{"pdc", 0}, {"empty", true}, {"refused", false}});
    EXPECT_FALSE(empty_get.at("properties")[0].contains("value"));
}

TEST(JsonResult, NodeProfileInstanceListsNameTheirObjects)
{
    json search = parsed("10 81 00 00 0E F0 01 0E F0 01 72 01 D6 07 02 05 FF 01 02 7D 01");
    EXPECT_EQ(search.at("seoj").at("class"), "node profile");
    EXPECT_EQ(search.at("instances"), json::parse(R"([{"eoj":"0x05FF01","class":"controller"},
                                                      {"eoj":"0x027D01","class":"storage battery"}])"));
    expect_property(search.at("properties")[0], "0xD6", {{"name", "selfNodeInstanceListS"}, {"edt", "0205FF01027D01"}});
    EXPECT_EQ(search.at("instance_count"), 2);
    EXPECT_EQ(search.at("instances_complete"), true);
    // A node with more objects than its self-node list holds says so.
    json many = parsed("10 81 00 00 0E F0 01 0E F0 01 72 01 D6 04 64 05 FF 01");
    EXPECT_EQ(many.at("instance_count"), 100);
    EXPECT_EQ(many.at("instances_complete"), false);

    // Two instance list reports: their objects in order; a count above what
    // arrived lists only what arrived, and a class without a name has none.
    json announced = parsed("10 81 00 00 0E F0 01 0E F0 01 73 02 D5 04 01 02 88 01 D5 07 05 01 30 01 02 62 01");
    EXPECT_EQ(announced.at("instances"),
              json::parse(R"([{"eoj":"0x028801","class":"low-voltage smart electric energy meter"},
                              {"eoj":"0x013001","class":"home air conditioner"},
                              {"eoj":"0x026201","class":null}])"));

    // Only a node profile lists instances.
    EXPECT_FALSE(parsed("10 81 00 00 05 FF 01 0E F0 01 72 01 D6 04 01 05 FF 01").contains("instances"));
}

TEST(JsonResult, ASearchAnswerWithItsPagesListsEveryObject)
{
    // The self-node list counts 86 objects and holds one; the pages hold 84 and 2.
    received_buffer answer("10 81 00 00 0E F0 01 0E F0 01 72 01 D6 04 56 05 FF 01");
    std::string first_page, eojs;
    for (int i = 1; i <= 84; ++i) {
        first_page += " 01 31 " + tavrisk_test::hex(std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
    received_buffer pages("10 81 00 01 0E F0 01 0E F0 01 73 02 D5 FD 54" + first_page +
                          " D5 07 02 02 7D 01 05 FF 01");
    const frame_view answer_view = frame_view::received(answer.data(), answer.length());
    const frame_view pages_view = frame_view::received(pages.data(), pages.length());
    const received_frame found{answer_view, from_udp, received_at, answer_kind::read};
    const received_frame listed{pages_view, from_udp, received_at, answer_kind::read};

    json node = json_node_object(found, &listed);
    ASSERT_EQ(node.at("instances").size(), 86u) << node.dump();
    EXPECT_EQ(node.at("instances")[0].at("eoj"), "0x013101");
    EXPECT_EQ(node.at("instances")[85].at("eoj"), "0x05FF01");
    EXPECT_EQ(node.at("instance_count"), 86);
    EXPECT_EQ(node.at("instances_complete"), true);
    // The line is still the answer's: its property is the self-node list.
    EXPECT_EQ(node.at("properties")[0].at("epc"), "0xD6");
    // Without pages, what the answer holds.
    json alone = json_node_object(found, nullptr);
    EXPECT_EQ(alone.at("instances").size(), 1u);
    EXPECT_EQ(alone.at("instances_complete"), false);
}

TEST(JsonResult, UnknownClassesAndInfcResUseTheRightTables)
{
    // A class outside the class table: its description names and decodes
    // every property; a class without one gives the bytes alone.
    json unknown = parsed("10 81 00 01 01 30 01 05 FF 01 72 02 80 01 30 B0 01 42");
    EXPECT_EQ(unknown.at("seoj"), json({{"eoj", "0x013001"}, {"class", "home air conditioner"}}));
    expect_property(unknown.at("properties")[0], "0x80", {{"name", "operationStatus"}, {"state", "true"}});
    expect_property(unknown.at("properties")[1], "0xB0",
                    {{"name", "operationMode"}, {"edt", "42"}, {"state", "cooling"}, {"label", "Cooling"}});
    // Every described class is named, not only those of the class table.
    json cleaner = parsed("10 81 00 01 01 35 01 05 FF 01 72 01 80 01 30");
    EXPECT_EQ(cleaner.at("seoj"), json({{"eoj", "0x013501"}, {"class", "air cleaner"}}));
    expect_property(cleaner.at("properties")[0], "0x80", {{"name", "operationStatus"}, {"title", "Operation status"}});
    json undescribed = parsed("10 81 00 01 0F F0 01 05 FF 01 72 01 B0 01 42");
    EXPECT_EQ(undescribed.at("properties")[0].at("name"), "0xB0");
    EXPECT_EQ(undescribed.at("properties")[0].at("title"), nullptr);
    EXPECT_FALSE(undescribed.at("properties")[0].contains("value"));
    EXPECT_FALSE(undescribed.at("properties")[0].contains("state"));

    // An INFC_Res names its properties by the notified object (the DEOJ).
    json infc_res = parsed("10 81 00 01 05 FF 01 02 7D 01 7A 01 E2 00");
    expect_property(infc_res.at("properties")[0], "0xE2", {{"name", "remainingCapacity1"}});
}

TEST(JsonResult, ReadsOnlyWhatWasReceivedAndWhatTheDefinitionAllows)
{
    // OPC 3: the second block is cut short, the third never arrived.
    json cut = parsed("10 81 00 01 02 7D 01 05 FF 01 72 03 80 01 30 E2 04 00 00");
    ASSERT_EQ(cut.at("properties").size(), 3u);
    expect_property(cut.at("properties")[1], "0xE2", {{"pdc", 4}, {"edt", "0000"}, {"truncated", true}});
    EXPECT_FALSE(cut.at("properties")[1].contains("value"));
    EXPECT_EQ(cut.at("properties")[2], json::parse(R"({"epc":null,"missing":true})"));

    // A fixed-size property of another size is not decoded: a shorter one is
    // said to be short, a longer one to be too long.
    struct {
        const char* block;
        const char* marker;
    } sizes[] = {{"E2 02 00 10", "truncated"},
                 {"E2 05 00 00 00 10 00", "oversized"},
                 {"EC 03 07 E8 05", "truncated"}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.block);
        uint32_t eoj = c.block[0] == 'E' && c.block[1] == 'C' ? 0x028801 : 0x027D01;
        const json line = parsed(get_res(eoj, 1, c.block));
        const json& property = line.at("properties")[0];
        EXPECT_EQ(property.at(c.marker), true) << property.dump();
        EXPECT_FALSE(property.contains("value"));
    }

    // A SetGet answer whose set section is cut has no get section to read.
    json setget = parsed("10 81 00 01 02 7D 01 05 FF 01 7E 02 80 00");
    EXPECT_EQ(setget.at("get_properties"), json::array());

    // Without a whole header there is no line at all.
    EXPECT_EQ(line_of("10 81 00 01 02 7D 01 05 FF 01 72"), "");
    EXPECT_EQ(json_frame_line(nullptr, 12, from_udp, received_at), "");
}

TEST(JsonResult, AVariableValueShorterThanItsHeadIsNotDecoded)
{
    // The meter's 0xEC: a date-time field of seven bytes, then at most N pairs.
    struct length_case {
        const char* block;
        bool decoded;
    };
    const length_case cases[] = {
        {"EC 01 07", false},
        {"EC 02 07 E8", false},
        {"EC 06 07 E8 05 01 0C 22", false},
        {"EC 07 07 E8 05 01 0C 1E 00", true},
        {"EC 0F 07 E8 05 01 0C 1E 01 00 00 00 01 00 00 00 02", true},
    };
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.block);
        json line = parsed(std::string("10 81 00 01 02 88 01 05 FF 01 72 01 ") + c.block);
        const json& property = line.at("properties")[0];
        EXPECT_EQ(property.contains("value"), c.decoded);
        EXPECT_EQ(property.value("truncated", false), !c.decoded);
        if (c.decoded) {
            EXPECT_EQ(property.at("value").at("dateAndTime").at("value"), "2024-05-01T12:30");
        }
    }
}

TEST(JsonResult, FramesThatLieNeverCrashAndEveryValueKeepsTheGrammar)
{
    // Every EPC of every class with a table of its own, and of a described
    // class, with data of many lengths and patterns: whatever arrives, the
    // line parses and no value breaks the rules of its kind.
    const uint32_t objects[] = {0x026201, 0x0EF001, 0x027D01, 0x026B01, 0x027901, 0x05FF01, 0x028801, 0x013001};
    const uint8_t fills[] = {0x00, 0x7F, 0xFE, 0xFF};
    for (uint32_t eoj : objects) {
        for (int epc = 0x80; epc <= 0xFF; ++epc) {
            for (int length : {1, 2, 3, 4, 7, 11, 17, 51, 103, 194, 253}) {
                for (uint8_t fill : fills) {
                    std::vector<uint8_t> edt(static_cast<size_t>(length), fill);
                    // A count or date-time byte that varies with the pattern.
                    edt[0] = static_cast<uint8_t>(fill ^ length);
                    std::string block = tavrisk_test::hex(std::vector<uint8_t>{static_cast<uint8_t>(epc),
                                                                               static_cast<uint8_t>(length)}) +
                                        " " + tavrisk_test::hex(edt);
                    std::string line = line_of(get_res(eoj, 2, block)); // OPC 2: one block is missing
                    json object = json::parse(line, nullptr, false);
                    ASSERT_FALSE(object.is_discarded()) << line;
                    const json& property = object.at("properties")[0];
                    if (property.contains("value") || property.contains("special")) {
                        expect_value_grammar(property, block);
                    }
                    ASSERT_EQ(object.at("properties")[1], json::parse(R"({"epc":null,"missing":true})"));
                    if (testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

TEST(JsonResult, EveryStringIsEscapedAndTheLineAlwaysParses)
{
    // A name table whose texts need escaping, and one byte that is not UTF-8:
    // the text output's names stay out of the line (its name is the catalogue's
    // key), and a unit of the name rows is escaped.
    const char* name = "quote\" back\\slash\nline\ttab\x01 caf\xE9";
    static const name_entry_t rows[] = {{0x80, name, "\"unit\"\r"}, {}};
    static const class_name_t hostile = {0, rows};
    std::string line;
    {
        SuperNames names(&hostile);
        line = line_of("10 81 00 01 02 62 01 05 FF 01 72 01 80 01 30");
    }
    EXPECT_EQ(line.find_first_of("\n\r\t\x01"), std::string::npos) << line;
    for (char c : line) {
        auto ch = static_cast<unsigned char>(c);
        EXPECT_LT(ch, 0x80) << line; // plain ASCII
    }
    EXPECT_EQ(json::parse(line).at("properties")[0].at("name"), "operationStatus");
    EXPECT_EQ(line.find("quote"), std::string::npos) << line;

    decoded_wire decoded = decode_wire(0x12, 1, "00 05");
    std::string value = json_decoded_value(0x12, 1, decoded.value, decoded.length, &rows[0]);
    EXPECT_EQ(value.find_first_of("\n\r"), std::string::npos) << value;
    EXPECT_EQ(json::parse(value).at("unit"), "\"unit\"\r");
}
