#include "text/json_result.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    frame_source from{};
    std::strncpy(from.address, address, sizeof from.address - 1);
    from.port = port;
    from.tcp = tcp;
    return from;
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

TEST(JsonResult, GetResOfEveryShippedLayoutIsDecodedWithNamesAndUnits)
{
    std::string day_values = "00 03" + repeat(" 00 00 00 02", 47) + " FF FF FF FE";
    json line = parsed("10 81 00 01 02 88 01 05 FF 01 72 0D "
                       "80 01 30 "
                       "8A 03 00 00 77 "
                       "83 11 FE 00 00 77" +
                       repeat(" 00", 12) +
                       " 01 "
                       "E7 04 FF FF FF FE "
                       "E8 04 00 0A FF F6 "
                       "E0 04 00 01 E2 40 "
                       "EA 0B 07 E8 05 01 0C 22 38 00 00 01 00 "
                       "EC 17 07 E8 05 01 0C 22 02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 "
                       "ED 07 07 E8 05 01 0C 22 03 "
                       "9A 05 43 00 00 00 64 "
                       "E2 C2 " +
                       day_values +
                       " "
                       "B0 01 41 "
                       "F5 02 12 34");
    const json& properties = line.at("properties");
    ASSERT_EQ(properties.size(), 13u) << line.dump();
    expect_property(properties[0], "0x80",
                    {{"name", "operating_status"},
                     {"pdc", 1},
                     {"edt", "30"},
                     {"value", 48},
                     {"unit", nullptr},
                     {"refused", false}});
    expect_property(properties[1], "0x8A", {{"name", "manufacture_code"}, {"value", {0, 0, 0x77}}});
    std::string identification = "FE000077" + repeat("00", 12) + "01";
    expect_property(properties[2], "0x83",
                    {{"name", "node_identification_number"},
                     {"pdc", 17},
                     {"edt", identification},
                     {"value", identification},
                     {"unit", nullptr}});
    expect_property(properties[3], "0xE7", {{"name", "instantaneous_power"}, {"value", -2}, {"unit", "W"}});
    expect_property(properties[4], "0xE8",
                    {{"name", "instantaneous_current"}, {"value", {10, -10}}, {"unit", "0.1A"}});
    // Energy counts whose unit (0xE1) and coefficient (0xD3) the answer lacks: no unit, and what scales them.
    const json scaled_by = {"0xD3", "0xE1"};
    expect_property(properties[5], "0xE0", {{"value", 123456}, {"unit", nullptr}, {"scaled_by", scaled_by}});
    expect_property(properties[6], "0xEA",
                    {{"value", {{"datetime", "2024-05-01T12:34:56"}, {"value", 256}}},
                     {"unit", nullptr},
                     {"scaled_by", scaled_by}});
    expect_property(properties[7], "0xEC",
                    {{"value", {{"datetime", "2024-05-01T12:34"}, {"count", 2}, {"pairs", {{1, 2}, {3, 4}}}}},
                     {"unit", "kWh"}});
    expect_property(properties[8], "0xED",
                    {{"name", "instrument_certification_number2"},
                     {"value", {{"datetime", "2024-05-01T12:34"}, {"count", 3}}},
                     {"unit", nullptr}});
    expect_property(properties[9], "0x9A",
                    {{"name", "cumulative_operation_time"}, {"value", {{"unit_code", 0x43}, {"value", 100}}}});
    json day = json::array();
    for (int k = 0; k < 47; ++k) {
        day.push_back(2);
    }
    day.push_back(0xFFFFFFFEu);
    expect_property(properties[10], "0xE2",
                    {{"name", "history_integral_power_consumption_forward"},
                     {"pdc", 194},
                     {"value", {{"day", 3}, {"values", day}}},
                     {"unit", nullptr},
                     {"scaled_by", scaled_by}});
    // Neither defined nor named for the class: the bytes alone.
    expect_property(properties[11], "0xB0", {{"name", nullptr}, {"edt", "41"}, {"refused", false}});
    EXPECT_FALSE(properties[11].contains("value"));
    expect_property(properties[12], "0xF5", {{"name", nullptr}, {"pdc", 2}, {"edt", "1234"}});
    EXPECT_FALSE(properties[12].contains("value"));

    // The water heater's prediction: signed numbers, the name row's unit.
    json heater = parsed("10 81 00 01 02 6B 01 05 FF 01 72 03 "
                         "D9 33 05 01 0C FF FE" +
                         repeat(" 00 01", 23) +
                         " "
                         "CB 10 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 "
                         "D8 02 01 2C");
    json prediction = json::array({-2});
    for (int k = 0; k < 23; ++k) {
        prediction.push_back(1);
    }
    expect_property(heater.at("properties")[0], "0xD9",
                    {{"name", "excess_power_amount_predicted_value"},
                     {"value", {{"month", 5}, {"day", 1}, {"hour", 12}, {"values", prediction}}},
                     {"unit", "month + date + hour + 10Wh"}});
    expect_property(heater.at("properties")[1], "0xCB", {{"value", {1, 2, 3, 4}}, {"unit", "Wh"}});
    expect_property(heater.at("properties")[2], "0xD8", {{"value", 300}, {"unit", "liter"}});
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
        {"s8 list with unit", 0x01, 3, 3, "FF 01 80", "W", R"({"value":[-1,1,-128],"unit":"W"})"},
        {"s8 one", 0x01, 1, 1, "FE", nullptr, R"({"value":-2,"unit":null})"},
        {"u16 one", 0x12, 1, 1, "FF FE", "W", R"({"value":65534,"unit":"W"})"},
        {"s16 list", 0x02, 2, 2, "FF FE 00 05", nullptr, R"({"value":[-2,5],"unit":null})"},
        {"s32 one", 0x04, 1, 1, "80 00 00 00", "W", R"({"value":-2147483648,"unit":"W"})"},
        {"u32 one", 0x14, 1, 1, "FF FF FF FF", "Wh", R"({"value":4294967295,"unit":"Wh"})"},
        {"signed byte string, unit never shown", 0x81, 3, 3, "DE AD BE", "W", R"({"value":"DEADBE","unit":null})"},
        {"unit records", 0xF1, 2, 2, "41 00 00 00 0A 42 FF FF FF FF", "h",
         R"({"value":[{"unit_code":65,"value":10},{"unit_code":66,"value":4294967295}],"unit":"h"})"},
        {"energy and currents, own units", 0xF3, 1, 1, "00 00 01 00 FF F6 00 0A", "W",
         R"({"value":{"energy":256,"currents":[-10,10]},"unit":{"energy":"kWh","currents":"0.1A"}})"},
        {"date-time and number", 0xF4, 1, 1, "07 E8 0C 1F 17 3B 3A 00 00 00 07", nullptr,
         R"({"value":{"datetime":"2024-12-31T23:59:58","value":7},"unit":null})"},
        {"date-time pairs, N above what arrived", 0xF6, 15, 1, "07 E8 01 02 03 04 0C 00 00 00 01 00 00 00 02", "W",
         R"({"value":{"datetime":"2024-01-02T03:04","count":12,"pairs":[[1,2]]},"unit":"kWh"})"},
        {"date-time alone, unit unused", 0xF7, 1, 1, "07 E8 01 02 03 04 05", "W",
         R"({"value":{"datetime":"2024-01-02T03:04","count":5},"unit":null})"},
        {"u32 list bounded by M", 0xF8, 14, 1, "05 02 00 00 00 01 00 00 00 02 00 00 00 03", "W",
         R"({"value":{"first":5,"count":2,"values":[1,2]},"unit":"W"})"},
        {"u32 list bounded by what arrived", 0xF8, 10, 1, "05 09 00 00 00 01 00 00 00 02", nullptr,
         R"({"value":{"first":5,"count":9,"values":[1,2]},"unit":null})"},
        {"count byte 0xFD lists one", 0xF8, 10, 1, "00 FD 00 00 00 09 00 00 00 08", nullptr,
         R"({"value":{"first":0,"count":253,"values":[9]},"unit":null})"},
        {"16-bit pairs", 0xF9, 10, 1, "01 02 FF FF 00 02 80 00 7F FF", "V",
         R"({"value":{"first":1,"count":2,"pairs":[[-1,2],[-32768,32767]]},"unit":"V"})"},
        {"s32 list", 0xFA, 10, 1, "00 02 FF FF FF FE 00 00 00 01", nullptr,
         R"({"value":{"first":0,"count":2,"values":[-2,1]},"unit":null})"},
        {"u32 pairs", 0xFB, 22, 1, "00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05", "W",
         R"({"value":{"first":0,"count":3,"pairs":[[1,2],[3,4]]},"unit":"W"})"},
        {"byte and signed 16-bit", 0xFD, 1, 1, "07 FF FE", "W", R"({"value":{"first":7,"value":-2},"unit":null})"},
        {"byte and unsigned 16-bit", 0xFE, 1, 1, "07 FF FE", "W",
         R"({"value":{"first":7,"value":65534},"unit":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        decoded_wire decoded = decode_wire(c.type, c.count, c.wire);
        ASSERT_GE(decoded.length, 1);
        name_entry_t row{0xE0, "probe", c.unit};
        EXPECT_EQ(json::parse(json_decoded_value(c.type, c.definition, decoded.value, decoded.length, &row)),
                  json::parse(c.expected));
    }

    // The hourly record: 24 numbers, the total and the minutes.
    decoded_wire hourly =
        decode_wire(0xF5, 1, "07 E8 0C 1F 17 3B 3A" + repeat(" 00 00 00 07", 24) + " 00 00 00 64 00 3C");
    json record = json::parse(json_decoded_value(0xF5, 1, hourly.value, hourly.length, nullptr));
    EXPECT_EQ(record.at("value").at("datetime"), "2024-12-31T23:59:58");
    EXPECT_EQ(record.at("value").at("values"), json(std::vector<int>(24, 7)));
    EXPECT_EQ(record.at("value").at("total"), 100);
    EXPECT_EQ(record.at("value").at("minutes"), 60);

    // A prediction whose unit is empty has none; an unknown type shows its bytes.
    name_entry_t empty_unit{0xE0, "probe", ""};
    decoded_wire prediction = decode_wire(0xFC, 1, "01 02 03" + repeat(" 00 02", 24));
    EXPECT_EQ(json::parse(json_decoded_value(0xFC, 1, prediction.value, prediction.length, &empty_unit)).at("unit"),
              nullptr);
    std::array<uint8_t, PROPERTY_VALUE_MAX> raw{0x12, 0xAB, 0x00};
    EXPECT_EQ(json::parse(json_decoded_value(0x13, 1, raw, 3, &empty_unit)),
              json::parse(R"({"value":"12AB00","unit":null})"));
}

TEST(JsonResult, MeterEnergiesAreKwhWhenTheAnswerHoldsTheirScale)
{
    // Unit 0x01 (0.1 kWh a count) and coefficient 2: 1000 counts are 200 kWh.
    json line = parsed("10 81 00 01 02 88 01 05 FF 01 72 04 E1 01 01 D3 04 00 00 00 02 E0 04 00 00 03 E8 "
                       "EA 0B 07 E8 05 01 0C 22 38 00 00 00 0A");
    const json& p = line.at("properties");
    expect_property(p[0], "0xE1", {{"value", 1}, {"unit", nullptr}, {"kwh_per_count", 0.1}});
    expect_property(p[2], "0xE0", {{"value", 200.0}, {"count", 1000}, {"unit", "kWh"}});
    EXPECT_EQ(p[3].at("value").at("value"), 2.0);
    EXPECT_EQ(p[3].at("value").at("count"), 10);
    EXPECT_EQ(p[3].at("unit"), "kWh");

    // A meter without a coefficient refuses 0xD3: the unit alone scales.
    json sna = parsed("10 81 00 01 02 88 01 05 FF 01 52 03 E1 01 02 D3 00 E0 04 00 00 03 E8");
    expect_property(sna.at("properties")[2], "0xE0", {{"value", 10.0}, {"unit", "kWh"}});

    // A unit code the meter may not send leaves the count unscaled.
    json odd = parsed("10 81 00 01 02 88 01 05 FF 01 72 03 E1 01 07 D3 04 00 00 00 01 E0 04 00 00 03 E8");
    expect_property(odd.at("properties")[2], "0xE0", {{"value", 1000}, {"unit", nullptr}});
}

TEST(JsonResult, RefusedPropertiesAreMarkedByTheirSection)
{
    // Get_SNA: a refused property comes back without data.
    json get = parsed("10 81 00 05 02 7D 01 05 FF 01 52 02 80 01 30 E2 00");
    EXPECT_EQ(get.at("esv"), json({{"code", "0x52"}, {"name", "Get_SNA"}}));
    expect_property(get.at("properties")[0], "0x80", {{"value", 48}, {"refused", false}});
    expect_property(get.at("properties")[1], "0xE2",
                    {{"name", "remaining_amount_of_storage_one"}, {"pdc", 0}, {"edt", ""}, {"refused", true}});
    EXPECT_FALSE(get.at("properties")[1].contains("value"));

    // SetC_SNA: a refused write comes back with its data, an accepted one
    // without; the data is the request echoed, never shown as a value.
    json setc = parsed("10 81 00 06 02 7D 01 05 FF 01 51 02 80 01 31 81 00");
    expect_property(setc.at("properties")[0], "0x80", {{"pdc", 1}, {"edt", "31"}, {"refused", true}});
    EXPECT_FALSE(setc.at("properties")[0].contains("value"));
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
    expect_property(search.at("properties")[0], "0xD6", {{"name", "mynode_inst_list_s"}, {"edt", "0205FF01027D01"}});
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

TEST(JsonResult, UnknownClassesAndInfcResUseTheRightTables)
{
    // A class outside the class table: its description names and decodes
    // every property; a class without one gives the bytes alone.
    json unknown = parsed("10 81 00 01 01 30 01 05 FF 01 72 02 80 01 30 B0 01 42");
    EXPECT_EQ(unknown.at("seoj"), json({{"eoj", "0x013001"}, {"class", "home air conditioner"}}));
    expect_property(unknown.at("properties")[0], "0x80", {{"name", "operationStatus"}, {"state", "true"}});
    expect_property(unknown.at("properties")[1], "0xB0",
                    {{"name", "operationMode"}, {"edt", "42"}, {"state", "cooling"}, {"label", "Cooling"}});
    json undescribed = parsed("10 81 00 01 0F F0 01 05 FF 01 72 01 B0 01 42");
    EXPECT_EQ(undescribed.at("properties")[0].at("name"), nullptr);
    EXPECT_FALSE(undescribed.at("properties")[0].contains("value"));
    EXPECT_FALSE(undescribed.at("properties")[0].contains("state"));

    // An INFC_Res names its properties by the notified object (the DEOJ).
    json infc_res = parsed("10 81 00 01 05 FF 01 02 7D 01 7A 01 E2 00");
    expect_property(infc_res.at("properties")[0], "0xE2", {{"name", "remaining_amount_of_storage_one"}});
}

TEST(JsonResult, ReadsOnlyWhatWasReceivedAndWhatTheDefinitionAllows)
{
    // OPC 3: the second block is cut short, the third never arrived.
    json cut = parsed("10 81 00 01 02 7D 01 05 FF 01 72 03 80 01 30 E2 04 00 00");
    ASSERT_EQ(cut.at("properties").size(), 3u);
    expect_property(cut.at("properties")[1], "0xE2", {{"pdc", 4}, {"edt", "0000"}, {"truncated", true}});
    EXPECT_FALSE(cut.at("properties")[1].contains("value"));
    EXPECT_EQ(cut.at("properties")[2], json::parse(R"({"epc":null,"missing":true})"));

    // A fixed-size property of another size is not decoded; a shorter one is said to be short.
    json short_value = parsed("10 81 00 01 02 7D 01 05 FF 01 72 01 E2 02 00 10");
    expect_property(short_value.at("properties")[0], "0xE2", {{"pdc", 2}, {"edt", "0010"}, {"truncated", true}});
    EXPECT_FALSE(short_value.at("properties")[0].contains("value"));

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
        {"EC 07 07 E8 05 01 0C 22 03", true},
        {"EC 0F 07 E8 05 01 0C 22 03 00 00 00 01 00 00 00 02", true},
    };
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.block);
        json line = parsed(std::string("10 81 00 01 02 88 01 05 FF 01 72 01 ") + c.block);
        const json& property = line.at("properties")[0];
        EXPECT_EQ(property.contains("value"), c.decoded);
        EXPECT_EQ(property.contains("unit"), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(property.at("value").at("datetime"), "2024-05-01T12:34");
        }
    }
}

TEST(JsonResult, EveryStringIsEscapedAndTheLineAlwaysParses)
{
    // A name table whose texts need escaping, and one byte that is not UTF-8.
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
    json parsed_line = json::parse(line);
    const json& property = parsed_line.at("properties")[0];
    EXPECT_EQ(property.at("name"), "quote\" back\\slash\nline\ttab\x01 caf\xEF\xBF\xBD");
    EXPECT_EQ(property.at("unit"), "\"unit\"\r");
}
