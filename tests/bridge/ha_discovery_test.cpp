// Home Assistant discovery from the descriptions: the entity each kind of
// property becomes, the air conditioner as one climate entity, the device
// block, and an identity that stays the same across restarts.
#include <gtest/gtest.h>

#include <map>

#include "bridge/ha_discovery.hpp"
#include "bridge/model_fixture.hpp"

namespace {

using bridge_test::AIRCON_ANSWER;
using bridge_test::model_fixture;
using json = nlohmann::ordered_json;

struct component_case {
    uint16_t class_code;
    uint8_t epc;
    bool settable;
    const char* component;
};

TEST(HaDiscovery, EachKindOfPropertyBecomesItsEntity)
{
    const component_case cases[] = {
        {0x0130, 0x80, true, "switch"},        // on/off, settable
        {0x0130, 0x80, false, "binary_sensor"}, // two states, read only
        {0x0130, 0xB0, true, "select"},        // a state list, settable
        {0x0130, 0xB0, false, "sensor"},       // a state list, read only
        {0x0130, 0xB3, true, "number"},        // a number beside a special code, settable
        {0x0130, 0xBB, false, "sensor"},       // a measured number
        {0x0130, 0xA0, true, "select"},        // air flow: eight levels or automatic
        {0x0130, 0x97, true, ""},              // a time: no entity
    };
    for (const component_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.class_code << " " << unsigned(c.epc) << " " << c.settable);
        EXPECT_EQ(entity_component(describe_property_facts(c.class_code, c.epc), c.settable), c.component);
    }
}

// Discovery messages by component and the key their unique id ends in.
std::map<std::string, json> by_entity(const std::vector<discovery_message>& messages)
{
    std::map<std::string, json> out;
    for (const discovery_message& message : messages) {
        std::string topic = message.topic;
        size_t first = topic.find('/') + 1;
        std::string component = topic.substr(first, topic.find('/', first) - first);
        std::string unique = message.config.value("unique_id", "");
        out[component + " " + unique.substr(unique.rfind('_') + 1)] = message.config;
    }
    return out;
}

TEST(HaDiscovery, AnAirConditionerIsOneClimateEntityBesideItsProperties)
{
    model_fixture fixture;
    const model_object& aircon = fixture.take({AIRCON_ANSWER});
    object_identity identity = identify_object(*fixture.node, aircon);
    ASSERT_TRUE(identity.settled);
    EXPECT_EQ(identity.id, "10_0_0_5_013001");
    auto entities = by_entity(discovery_messages({"ha", "tv"}, identity, *fixture.node, aircon,
                                                 object_values(*fixture.node, aircon)));
    std::vector<std::string> names;
    for (const auto& [name, config] : entities) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"climate climate", "number targetTemperature",
                                               "select operationMode", "sensor roomTemperature",
                                               "switch operationStatus"}));

    const json& climate = entities["climate climate"];
    EXPECT_EQ(climate["modes"], json::array({"off", "auto", "cool", "heat", "dry", "fan_only"}));
    EXPECT_EQ(climate["mode_command_topic"], "tv/10_0_0_5_013001/set");
    EXPECT_EQ(climate["temperature_command_topic"], "tv/10_0_0_5_013001/targetTemperature/set");
    EXPECT_EQ(climate["current_temperature_topic"], "tv/10_0_0_5_013001/roomTemperature");
    EXPECT_EQ(climate["min_temp"], 0);
    EXPECT_EQ(climate["max_temp"], 50);

    const json& room = entities["sensor roomTemperature"];
    EXPECT_EQ(room["device_class"], "temperature");
    EXPECT_EQ(room["unit_of_measurement"], "°C");
    EXPECT_EQ(room["state_class"], "measurement");
    EXPECT_EQ(room["state_topic"], "tv/10_0_0_5_013001/roomTemperature");
    EXPECT_FALSE(room.contains("command_topic"));

    const json& power = entities["switch operationStatus"];
    EXPECT_EQ(power["payload_on"], "true");
    EXPECT_EQ(power["payload_off"], "false");
    EXPECT_EQ(entities["select operationMode"]["options"],
              json::array({"auto", "cooling", "heating", "dehumidification", "circulation", "other"}));
    EXPECT_EQ(entities["number targetTemperature"]["step"], 1);

    // Every entity: its unique id under the prefix, both availability topics, the device.
    for (const auto& [name, config] : entities) {
        SCOPED_TRACE(name);
        EXPECT_EQ(config["unique_id"].get<std::string>().rfind("tavrisk_10_0_0_5_013001_", 0), 0u);
        EXPECT_EQ(config["availability"], json::parse(R"([{"topic":"tv/bridge/state"},
                                                          {"topic":"tv/10_0_0_5_013001/availability"}])"));
        EXPECT_EQ(config["device"]["identifiers"], json::array({"tavrisk_10_0_0_5_013001"}));
    }
}

TEST(HaDiscovery, MeasuredPowerEnergyAndChargeGetTheirDeviceClasses)
{
    model_fixture fixture;
    // A storage battery: instantaneous power (0xD3), cumulative charged energy (0xD8), remaining charge (0xE4).
    const model_object& battery = fixture.take({"10 81 00 01 02 7D 01 05 FF 01 72 04"
                                                " D3 04 00 00 01 F4  D8 04 00 00 30 39  E4 01 48"
                                                " 9F 04 03 D3 D8 E4"});
    auto entities = by_entity(discovery_messages({"homeassistant", "tavrisk"}, identify_object(*fixture.node, battery),
                                                 *fixture.node, battery, object_values(*fixture.node, battery)));
    ASSERT_EQ(entities.size(), 3u);
    const json& power = entities["sensor instantaneousChargingAndDischargingElectricPower"];
    EXPECT_EQ(power["device_class"], "power");
    EXPECT_EQ(power["unit_of_measurement"], "W");
    const json& energy = entities["sensor cumulativeChargingElectricEnergy"];
    EXPECT_EQ(energy["device_class"], "energy");
    EXPECT_EQ(energy["unit_of_measurement"], "kWh"); // counted in 0.001 kWh, published scaled
    EXPECT_EQ(energy["state_class"], "total_increasing");
    EXPECT_EQ(entities["sensor remainingCapacity3"]["device_class"], "battery");

    std::map<std::string, std::string> payloads;
    for (const bridged_value& value : object_values(*fixture.node, battery).values) {
        payloads[value.key] = value.payload;
    }
    EXPECT_EQ(payloads["cumulativeChargingElectricEnergy"], "12.345");
    EXPECT_EQ(payloads["remainingCapacity3"], "72");
}

TEST(HaDiscovery, AnObjectIsKnownByItsNameItsIdentificationNumberOrItsAddress)
{
    model_fixture fixture;
    // No maps yet: 0x83 may still come.
    model_object& early = fixture.take({"10 81 00 01 01 30 01 05 FF 01 72 01 80 01 30"});
    EXPECT_FALSE(identify_object(*fixture.node, early).settled);

    // The maps list 0x83 and it came: its number names the object, the same after any restart.
    model_object& numbered = fixture.take({"10 81 00 01 01 30 01 05 FF 01 72 02 9F 03 02 80 83"
                                           " 83 11 FE 00 00 0B 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"});
    object_identity by_number = identify_object(*fixture.node, numbered);
    EXPECT_TRUE(by_number.settled);
    EXPECT_EQ(by_number.id, "fe00000b0102030405060708090a0b0c0d");
    EXPECT_EQ(by_number.stable, by_number.id);

    // A name from the configuration wins for topics; the unique ids keep the number.
    numbered.name = "living room";
    object_identity named = identify_object(*fixture.node, numbered);
    EXPECT_EQ(named.id, "living_room");
    EXPECT_EQ(named.stable, "fe00000b0102030405060708090a0b0c0d");

    // Maps without 0x83: the address and EOJ.
    model_object& plain = fixture.take({"10 81 00 01 02 7D 01 05 FF 01 72 01 9F 02 01 80"});
    object_identity by_address = identify_object(*fixture.node, plain);
    EXPECT_TRUE(by_address.settled);
    EXPECT_EQ(by_address.id, "10_0_0_5_027d01");

    // Named without a number: the name roots the unique ids, so a new address keeps the entities.
    plain.name = "battery";
    object_identity named_plain = identify_object(*fixture.node, plain);
    EXPECT_TRUE(named_plain.settled);
    EXPECT_EQ(named_plain.id, "battery");
    EXPECT_EQ(named_plain.stable, "battery");
}

} // namespace
