// Home Assistant discovery from the descriptions: the entity each kind of
// property becomes, the air conditioner as one climate entity, the device
// block, and an identity that stays the same across restarts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "describe/description.hpp"

#include "bridge/ha_discovery.hpp"
#include "bridge/model_fixture.hpp"

namespace {

using bridge_test::AIRCON_ANSWER;
using bridge_test::model_fixture;
using json = nlohmann::ordered_json;

// One row of the table below. The settable flag stands in the row because entity_component takes
// it as an argument, so one property can be tried both ways; an empty component means that no
// entity is made.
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
        {0x027D, 0xD7, true, "button"},        // one state to send: a reset
        {0x026B, 0xCA, true, "select"},        // hours, and "cleared" beside them
    };
    for (const component_case& c : cases) {
        // The EPC is cast to unsigned because a uint8_t streams as a character, which would make
        // the trace unreadable.
        SCOPED_TRACE(testing::Message() << std::hex << c.class_code << " " << unsigned(c.epc) << " " << c.settable);
        EXPECT_EQ(entity_component(describe_property_facts(c.class_code, c.epc), c.settable), c.component);
    }
}

// Discovery messages by component and the key their unique id ends in.
std::map<std::string, json> by_entity(const std::vector<discovery_message>& messages)
{
    std::map<std::string, json> out;
    // The map sorts by "component key", an order the name lists below rely on. A later message
    // with the same component and key replaces the earlier one, so the size of the map counts
    // distinct entities, not messages.
    for (const discovery_message& message : messages) {
        std::string topic = message.topic;
        // The component is what stands between the first two slashes: "ha/sensor/..." gives
        // "sensor". This holds only while the discovery prefix has no slash of its own.
        size_t first = topic.find('/') + 1;
        std::string component = topic.substr(first, topic.find('/', first) - first);
        // The key is what follows the last underscore: "tavrisk_10_0_0_5_013001_roomTemperature"
        // gives "roomTemperature". The address part has underscores too, so the search must run
        // from the end, and a key with an underscore in it would be cut short. Without any
        // underscore, rfind gives npos, npos + 1 wraps to 0 and the whole id is the key.
        std::string unique = message.config.value("unique_id", "");
        out[component + " " + unique.substr(unique.rfind('_') + 1)] = message.config;
    }
    return out;
}

TEST(HaDiscovery, AnAirConditionerIsOneClimateEntityBesideItsProperties)
{
    // The fixture owns the node and the objects that take() returns by reference, so it has to
    // outlive every use of them.
    model_fixture fixture;
    const model_object& aircon = fixture.take({AIRCON_ANSWER});
    object_identity identity = identify_object(*fixture.node, aircon);
    ASSERT_TRUE(identity.settled);
    EXPECT_EQ(identity.id, "10_0_0_5_013001");
    auto entities = by_entity(discovery_messages({"ha", "tv"}, identity, *fixture.node, aircon,
                                                 object_values(*fixture.node, aircon)));
    // Comparing the whole list of names shows an entity too many as well as one missing. It also
    // matters for the lines that follow: operator[] on the map would quietly add a null entry for
    // an absent name.
    std::vector<std::string> names;
    for (const auto& [name, config] : entities) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"climate climate", "number targetTemperature",
                                               "select operationMode", "sensor roomTemperature",
                                               "switch operationStatus"}));

    const json& climate = entities["climate climate"];
    // The climate entity speaks Home Assistant's words: "cool" where the select entity below has
    // the property's own "cooling", "dry" for "dehumidification", "fan_only" for "circulation".
    // "other" has no counterpart and is left out.
    EXPECT_EQ(climate["modes"], json::array({"off", "auto", "cool", "heat", "dry", "fan_only"}));
    // A mode command goes to the object's own set topic, not to a property's: "off" is no state of
    // the operation mode but means the power, so one command may concern two properties. The
    // temperature is a single property and uses that property's topic.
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
    // The payloads are the texts "true" and "false", not JSON booleans, since they are compared
    // with what travels on the topic.
    EXPECT_EQ(power["payload_on"], "true");
    EXPECT_EQ(power["payload_off"], "false");
    EXPECT_EQ(entities["select operationMode"]["options"],
              json::array({"auto", "cooling", "heating", "dehumidification", "circulation", "other"}));
    EXPECT_EQ(entities["number targetTemperature"]["step"], 1);

    // Every entity: its unique id under the prefix, both availability topics, the device.
    for (const auto& [name, config] : entities) {
        SCOPED_TRACE(name);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix. The identifier of the device is the same in each entity, which is how
        // Home Assistant groups them under one device.
        EXPECT_EQ(config["unique_id"].get<std::string>().rfind("tavrisk_10_0_0_5_013001_", 0), 0u);
        EXPECT_EQ(config["availability"], json::parse(R"([{"topic":"tv/bridge/state"},
                                                          {"topic":"tv/10_0_0_5_013001/availability"}])"));
        EXPECT_EQ(config["device"]["identifiers"], json::array({"tavrisk_10_0_0_5_013001"}));
    }
}

TEST(HaDiscovery, MeasuredPowerEnergyAndChargeGetTheirDeviceClasses)
{
    // In the answer below each block is an EPC, a length and the data. The last, 9F 04 03 D3 D8
    // E4, is the map of what can be read: four bytes, of which the first is the count, 3, and the
    // rest are the EPCs.
    model_fixture fixture;
    // A storage battery: instantaneous power (0xD3), cumulative charged energy (0xD8), remaining charge (0xE4).
    const model_object& battery = fixture.take({"10 81 00 01 02 7D 01 05 FF 01 72 04"
                                                " D3 04 00 00 01 F4  D8 04 00 00 30 39  E4 01 48"
                                                " 9F 04 03 D3 D8 E4"});
    auto entities = by_entity(discovery_messages({"homeassistant", "tavrisk"}, identify_object(*fixture.node, battery),
                                                 *fixture.node, battery, object_values(*fixture.node, battery)));
    // Four properties are answered but three become entities: the map itself is none.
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
    // 0x3039 is 12345 counts of 0.001 kWh, hence "12.345" in the unit announced above. 0x48 is 72
    // and needs no scaling.
    EXPECT_EQ(payloads["cumulativeChargingElectricEnergy"], "12.345");
    EXPECT_EQ(payloads["remainingCapacity3"], "72");
}

TEST(HaDiscovery, AnObjectIsKnownByItsNameItsIdentificationNumberOrItsAddress)
{
    model_fixture fixture;
    // No maps yet: 0x83 may still come.
    model_object& early = fixture.take({"10 81 00 01 01 30 01 05 FF 01 72 01 80 01 30"});
    // An unsettled identity must not be announced yet: if the number came later, the same device
    // would end up with entities under two different ids.
    EXPECT_FALSE(identify_object(*fixture.node, early).settled);

    // The maps list 0x83 and it came: its number names the object, the same after any restart.
    model_object& numbered = fixture.take({"10 81 00 01 01 30 01 05 FF 01 72 02 9F 03 02 80 83"
                                           " 83 11 FE 00 00 0B 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"});
    // The frame gives 0x83 as 0x11 = 17 bytes, and the id is all of them in lowercase hex, 34
    // digits. Neither the address nor the EOJ is part of it, so it does not change when the device
    // gets another address.
    object_identity by_number = identify_object(*fixture.node, numbered);
    EXPECT_TRUE(by_number.settled);
    EXPECT_EQ(by_number.id, "fe00000b0102030405060708090a0b0c0d");
    EXPECT_EQ(by_number.stable, by_number.id);

    // A name from the configuration wins for topics; the unique ids keep the number.
    numbered.name = "living room";
    // The identity is worked out afresh from the object, so setting the name is enough to change
    // it. The space becomes an underscore to suit a topic. The two fields part here: id follows
    // the name, while stable keeps the number, so renaming moves the topics but leaves the
    // entities the same.
    object_identity named = identify_object(*fixture.node, numbered);
    EXPECT_EQ(named.id, "living_room");
    EXPECT_EQ(named.stable, "fe00000b0102030405060708090a0b0c0d");

    // Maps without 0x83: the address and EOJ.
    model_object& plain = fixture.take({"10 81 00 01 02 7D 01 05 FF 01 72 01 9F 02 01 80"});
    // The map 02 01 80 lists one EPC, 0x80, so there is no 0x83 to wait for and the identity is
    // settled at once. The dots of the address become underscores and the EOJ follows in hex.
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

// The entities of one object of a fixture, by component and key.
std::map<std::string, json> entities_of(model_fixture& fixture, const model_object& object,
                                        discovery_target target = {"homeassistant", "tavrisk"},
                                        std::vector<held_entity>* held = nullptr)
{
    // The identity and the values are taken from the object at each call, so frames or names added
    // in between show in the next result. With held left null, entities that are held back are
    // simply absent from the result.
    return by_entity(discovery_messages(target, identify_object(*fixture.node, object), *fixture.node, object,
                                        object_values(*fixture.node, object), held));
}

// A low-voltage smart meter's answer: 12164 counts of normal-direction energy, then its coefficient and unit.
std::string meter_answer(std::string_view coefficients, int count)
{
    // The frame's count of properties has to match its blocks: those passed in plus two, 0xE0 and
    // the map. One coefficient block gives "03". Two hex digits and the terminator fit the buffer.
    // The map lists 0xD3 and 0xE1 even when the answer leaves one out, which makes it one "not
    // read yet" rather than one the meter lacks.
    char opc[4];
    std::snprintf(opc, sizeof opc, "%02X", count + 2);
    return "10 81 00 01 02 88 01 05 FF 01 72 " + std::string(opc) + " E0 04 00 00 2F 84 " + std::string(coefficients) +
           " 9F 04 03 D3 E0 E1";
}

TEST(HaDiscovery, EnergyIsAnnouncedOnlyOnceItsCoefficientsMakeItAnAmount)
{
    struct meter_case {
        const char* coefficients; // blocks beside the count and the map
        int blocks;
        const char* reason;       // why the energy waits; null: announced
        const char* payload;
    };
    // The amount is count times 0xD3 times the unit 0xE1 stands for: 12164 x 1 x 0.1 = 1216.4, and
    // 12164 x 2 x 10 = 243280. While either factor is missing or 0 the payload stays the bare
    // count, 12164; in the first row the known unit alone is not applied, as that would pass for a
    // real amount.
    const meter_case cases[] = {
        {"E1 01 01", 1, "0xD3 is not read yet", "12164"},
        {"D3 04 00 00 00 00  E1 01 01", 2, "0xD3 is 0", "12164"},
        {"D3 04 00 00 00 01", 1, "0xE1 is not read yet", "12164"},
        {"D3 04 00 00 00 01  E1 01 01", 2, nullptr, "1216.4"},
        {"D3 04 00 00 00 02  E1 01 0A", 2, nullptr, "243280"},
    };
    for (const meter_case& c : cases) {
        SCOPED_TRACE(c.coefficients);
        model_fixture fixture;
        const model_object& meter = fixture.take({meter_answer(c.coefficients, c.blocks)});
        std::vector<held_entity> held;
        auto entities = entities_of(fixture, meter, {"homeassistant", "tavrisk"}, &held);
        // The search goes by device class rather than by name, so an energy entity announced under
        // some other key would be found too.
        const auto energy = std::find_if(entities.begin(), entities.end(), [](const auto& e) {
            return e.second.value("device_class", "") == "energy";
        });
        const bridged_value* value = nullptr;
        // The pointer taken in the loop points into this object, so it must be a named variable
        // that lives as long as the pointer is used.
        bridged_object_values values = object_values(*fixture.node, meter);
        for (const bridged_value& v : values.values) {
            value = v.epc == 0xE0 ? &v : value;
        }
        ASSERT_NE(value, nullptr);
        // Compared as numbers, so that the way the text is written, such as trailing zeros, does
        // not matter.
        EXPECT_DOUBLE_EQ(std::stod(value->payload), std::stod(c.payload)) << value->payload;
        if (c.reason != nullptr) {
            // The message is evaluated only if the check fails, and then the iterator is not the
            // end, so dereferencing it there is valid.
            EXPECT_EQ(energy, entities.end()) << energy->second.dump();
            EXPECT_TRUE(value->unscaled);
            // This has to stop the test when it fails, since the next lines read the first
            // element. A held entity carries the reason and the topic it would have been announced
            // on.
            ASSERT_EQ(held.size(), 1u);
            EXPECT_EQ(held[0].reason, c.reason);
            EXPECT_NE(held[0].topic.find("/sensor/"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(held.empty());
        ASSERT_NE(energy, entities.end());
        const json& config = energy->second;
        EXPECT_EQ(config["unit_of_measurement"], "kWh");
        EXPECT_EQ(config["state_class"], "total_increasing");
        EXPECT_EQ(config["name"], "Energy imported");
        EXPECT_FALSE(config.contains("enabled_by_default")); // one of what a meter is for
        // Its own availability beside the object's: a coefficient read again as 0 makes it unavailable.
        EXPECT_EQ(config["availability"].back()["topic"], config["state_topic"].get<std::string>() + "/availability");
    }
}

TEST(HaDiscovery, TheCatalogueSaysWhichEntitiesAreOnAndWhereTheRestGo)
{
    // The second frame adds to the object the first one made; its maps replace the earlier ones
    // and so must list the old EPCs along with 0x88 and 0xA0. 0x88 is only in the 9F map, which
    // makes the fault a binary sensor with nothing to set.
    model_fixture fixture;
    fixture.take({AIRCON_ANSWER});
    // A fault status and the air flow beside the air conditioner's own.
    const model_object& aircon = fixture.take({"10 81 00 01 01 30 01 05 FF 01 72 04 88 01 42  A0 01 41"
                                               " 9E 05 04 80 B0 B3 A0  9F 07 06 80 88 A0 B0 B3 BB"});
    auto entities = entities_of(fixture, aircon);
    struct mark_case {
        const char* entity;
        const char* category; // "" for none
        bool on;
        const char* name;
    };
    const mark_case cases[] = {
        {"climate climate", "", true, "Climate"},
        {"sensor roomTemperature", "", true, "Room temperature"},
        {"binary_sensor faultStatus", "diagnostic", true, "Fault"},
        {"switch operationStatus", "config", false, "Operation"},  // the climate entity switches it
        {"select operationMode", "config", false, "Mode"},
        {"select airFlowLevel", "config", false, "Fan"},
        {"number targetTemperature", "config", false, "Target temperature"},
    };
    // The equal count together with the lookup of each row means that these entities exist and no
    // others.
    ASSERT_EQ(entities.size(), std::size(cases));
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.entity);
        ASSERT_TRUE(entities.contains(c.entity));
        const json& config = entities[c.entity];
        // A key that is absent counts as its default, no category and enabled, which is also how
        // Home Assistant reads a configuration without it.
        EXPECT_EQ(config.value("entity_category", ""), c.category);
        EXPECT_EQ(config.value("enabled_by_default", true), c.on);
        EXPECT_EQ(config["name"], c.name);
    }
    EXPECT_EQ(entities["binary_sensor faultStatus"]["icon"], "mdi:alert");
    EXPECT_FALSE(entities["sensor roomTemperature"].contains("icon")); // its device class gives one

    // The air flow's "auto" is a state of its own, and one of its options, as are its levels.
    const json& climate = entities["climate climate"];
    // The levels are texts like "auto", not numbers, so that both fit one list. The select has the
    // same list in the same order: both entities use the one airFlowLevel topic, and a payload
    // seen there must be a valid option for either.
    EXPECT_EQ(climate["fan_modes"], json::parse(R"(["auto","1","2","3","4","5","6","7","8"])"));
    EXPECT_EQ(entities["select airFlowLevel"]["options"], climate["fan_modes"]);
    EXPECT_EQ(climate["fan_mode_state_topic"], "tavrisk/10_0_0_5_013001/airFlowLevel");
    for (const bridged_value& value : object_values(*fixture.node, aircon).values) {
        if (value.epc == 0xA0) {
            EXPECT_EQ(value.payload, "auto");
        }
    }
}

TEST(HaDiscovery, TheClimateEntityHasSwingHumidityAndPresetsWhereTheDeviceHasThem)
{
    model_fixture fixture;
    fixture.take({AIRCON_ANSWER});
    // 0xA3, 0xB2 and 0xB4 are in the 9E map, so they can be set and give the climate entity its
    // swing, preset and target humidity commands. 0xBA is only in the 9F map and serves as the
    // current humidity.
    const model_object& aircon = fixture.take({"10 81 00 01 01 30 01 05 FF 01 72 06 A3 01 41  B2 01 43  B4 01 37  BA 01 2D"
                                               " 9E 07 06 80 B0 B3 A3 B2 B4  9F 09 08 80 B0 B3 BB A3 B2 B4 BA"});
    auto entities = entities_of(fixture, aircon);
    const json& climate = entities["climate climate"];
    EXPECT_EQ(climate["swing_modes"], json::parse(R"(["off","vertical","horizontal","verticalAndHorizontal"])"));
    EXPECT_EQ(climate["swing_mode_command_topic"], "tavrisk/10_0_0_5_013001/automaticSwingAirFlow/set");
    EXPECT_EQ(climate["preset_modes"], json::parse(R"(["boost","sleep"])")); // normal is Home Assistant's none
    EXPECT_EQ(climate["target_humidity_command_topic"], "tavrisk/10_0_0_5_013001/relativeHumidityDehumidifying/set");
    EXPECT_EQ(climate["max_humidity"], 100);
    EXPECT_EQ(climate["current_humidity_topic"], "tavrisk/10_0_0_5_013001/humidity");
    // Two ranges now stand side by side in one configuration: the humidity goes up to 100, the
    // temperature still only to 50.
    EXPECT_EQ(climate["min_temp"], 0);
    EXPECT_EQ(climate["max_temp"], 50);
    EXPECT_EQ(climate["temp_step"], 1);
}

TEST(HaDiscovery, LightsCoversLocksAndFansAreNativeEntities)
{
    // The expected pairs are a part of the configuration; keys that are not listed are not
    // compared.
    struct native_case {
        const char* answer;
        const char* entity;
        std::vector<std::pair<std::string, json>> expected;
    };
    // Each frame carries both maps, 9E for what can be set and 9F for what can be read, because
    // the commands depend on the first. In the fan's row the levels 1 to 8 form the speed range,
    // and "auto", which has no place on a scale, becomes a preset mode.
    const native_case cases[] = {
        {"10 81 00 01 02 90 01 05 FF 01 72 05 80 01 30  B0 01 28  B1 01 42  9E 04 03 80 B0 B1  9F 04 03 80 B0 B1",
         "light light",
         {{"command_topic", "tavrisk/10_0_0_5_029001/operationStatus/set"}, {"payload_on", "true"},
          {"brightness_command_topic", "tavrisk/10_0_0_5_029001/lightLevel/set"}, {"brightness_scale", 100},
          {"min_mireds", 154}, {"max_mireds", 370}}},
        {"10 81 00 01 02 60 01 05 FF 01 72 05 E0 01 43  E1 01 32  EA 01 45  9E 03 02 E0 E1  9F 04 03 E0 E1 EA",
         "cover cover",
         {{"device_class", "blind"}, {"payload_close", "close"}, {"payload_stop", "stop"},
          {"state_open", "fullyOpen"}, {"position_open", 100}, {"position_closed", 0}}},
        {"10 81 00 01 02 6F 01 05 FF 01 72 03 E0 01 41  9E 02 01 E0  9F 02 01 E0",
         "lock lock",
         {{"payload_lock", "true"}, {"payload_unlock", "false"}, {"state_locked", "true"}}},
        {"10 81 00 01 01 35 01 05 FF 01 72 04 80 01 30  A0 01 33  9E 03 02 80 A0  9F 03 02 80 A0",
         "fan fan",
         {{"speed_range_min", 1}, {"speed_range_max", 8}, {"preset_modes", json::array({"auto"})},
          {"percentage_command_topic", "tavrisk/10_0_0_5_013501/airFlowLevel/set"}}},
    };
    for (const native_case& c : cases) {
        SCOPED_TRACE(c.entity);
        // A new fixture for each row keeps the objects of earlier rows out of the node.
        model_fixture fixture;
        const model_object& object = fixture.take({c.answer});
        auto entities = entities_of(fixture, object);
        ASSERT_TRUE(entities.contains(c.entity));
        for (const auto& [key, value] : c.expected) {
            // Indexing a map that is not const yields null for a missing key, so an absent setting
            // shows as a plain mismatch with its name.
            EXPECT_EQ(entities[c.entity][key], value) << key;
        }
        // What it covers is there too, as a setting that is off by default.
        for (const auto& [name, config] : entities) {
            // The native entity itself is skipped, and so are entities without a command topic:
            // those only report and are no settings.
            if (name != c.entity && config.contains("command_topic")) {
                EXPECT_EQ(config["entity_category"], "config") << name;
                EXPECT_FALSE(config["enabled_by_default"].get<bool>()) << name;
            }
        }
    }
}

// A template as Home Assistant fills it: each "{{ name }}" by its value, every test "{% ... %}" passed.
std::string filled(std::string text, const std::map<std::string, std::string>& values)
{
    // Only the tags go, while the text between them stays: "{% if x %}{{ red }}" leaves "{{ red
    // }}". Checking for the closing tag in the loop's condition ends the loop on an unclosed one,
    // which would otherwise be found again forever.
    for (size_t open; (open = text.find("{% ")) != std::string::npos && text.find(" %}", open) != std::string::npos;) {
        text.erase(open, text.find(" %}", open) + 3 - open);
    }
    for (size_t open; (open = text.find("{{ ")) != std::string::npos;) {
        const size_t close = text.find(" }}", open);
        if (close == std::string::npos) {
            break;
        }
        // For "{{ red }}" open is 0 and close is 6, so the name is the 3 characters from position
        // 3 and 9 characters are replaced. An unknown name becomes "?", so a misnamed field shows
        // in the result instead of vanishing.
        auto value = values.find(text.substr(open + 3, close - open - 3));
        text.replace(open, close + 3 - open, value != values.end() ? value->second : "?");
    }
    return text;
}

TEST(HaDiscovery, ALightSetsItsColourByRedGreenAndBlueWhereItHasThem)
{
    model_fixture fixture;
    const model_object& lamp = fixture.take({"10 81 00 01 02 90 01 05 FF 01 72 05 80 01 30  B0 01 28  C0 03 FF 80 0A"
                                             "  9E 04 03 80 B0 C0  9F 04 03 80 B0 C0"});
    auto entities = entities_of(fixture, lamp);
    ASSERT_TRUE(entities.contains("light light"));
    const json& light = entities["light light"];
    ASSERT_TRUE(light.contains("rgb_state_topic")) << light.dump();
    EXPECT_EQ(light["rgb_command_topic"], light["rgb_state_topic"].get<std::string>() + "/set");

    // What the state topic carries comes out of the value template as Home Assistant's "r,g,b".
    const bridged_value* rgb = nullptr;
    const bridged_object_values values = object_values(*fixture.node, lamp);
    for (const bridged_value& value : values.values) {
        // The property is found by the topic the light announces, not by its EPC, so the test also
        // shows that the topic belongs to a published value.
        rgb = light["rgb_state_topic"] == "tavrisk/10_0_0_5_029001/" + value.key ? &value : rgb;
    }
    ASSERT_NE(rgb, nullptr);
    const json published = json::parse(rgb->payload);
    std::map<std::string, std::string> fields;
    for (const auto& [key, field] : published.items()) {
        // The payload is an object of fields, each with its own "value". The name is built the way
        // the template refers to it, value_json.<key>.value, so the template must use the keys
        // really published.
        fields["value_json." + key + ".value"] = field["value"].dump();
    }
    EXPECT_EQ(filled(light["rgb_value_template"], fields), "255,128,10");

    // A colour Home Assistant sends becomes the property's bytes, red first.
    const std::string command = filled(light["rgb_command_template"], {{"red", "1"}, {"green", "2"}, {"blue", "255"}});
    std::string error;
    // This closes the circle: the filled template is parsed by the same encoder that takes typed
    // values, giving 01 02 FF for 1, 2 and 255. Three different numbers make a swapped order
    // visible.
    EXPECT_EQ(encode_property_text(0x0290, rgb->epc, command, &error), (std::vector<uint8_t>{0x01, 0x02, 0xFF})) << error;

    // A lamp that cannot set its colour has none.
    model_fixture other;
    // The only difference from the first lamp is that 0xC0 is missing from the 9E map. It is still
    // answered and readable, so a value alone must not lead to a colour command.
    const model_object& plain = other.take({"10 81 00 01 02 90 01 05 FF 01 72 05 80 01 30  B0 01 28  C0 03 FF 80 0A"
                                            "  9E 03 02 80 B0  9F 04 03 80 B0 C0"});
    auto fixed = entities_of(other, plain);
    ASSERT_TRUE(fixed.contains("light light"));
    EXPECT_FALSE(fixed["light light"].contains("rgb_command_topic"));
}

TEST(HaDiscovery, TheConfigurationLimitsAndHidesEntities)
{
    model_fixture fixture;
    const model_object& aircon = fixture.take({AIRCON_ANSWER});
    // The third field of the target names the EPCs to keep, with an empty set meaning no limit;
    // the fourth names those to hide. Keeping 0xBB alone also removes the climate entity, since
    // its other properties are gone.
    auto only_room = entities_of(fixture, aircon, {"homeassistant", "tavrisk", {0xBB}, {}});
    EXPECT_EQ(only_room.size(), 1u);
    EXPECT_TRUE(only_room.contains("sensor roomTemperature"));
    // Without its power the climate entity cannot be: the rest stay.
    auto no_power = entities_of(fixture, aircon, {"homeassistant", "tavrisk", {}, {0x80}});
    EXPECT_FALSE(no_power.contains("climate climate"));
    EXPECT_FALSE(no_power.contains("switch operationStatus"));
    EXPECT_TRUE(no_power.contains("select operationMode"));
}

TEST(HaDiscovery, EveryDescribedPropertyHasAShortNameAndOptionsWithoutRepeats)
{
    for (const desc_class* described : describe_classes()) {
        for (const desc_property& property : described->properties) {
            SCOPED_TRACE(testing::Message() << std::hex << described->class_code << " " << unsigned(property.epc));
            const property_facts facts = describe_property_facts(described->class_code, property.epc);
            EXPECT_FALSE(facts.entity_name.empty());
            EXPECT_LE(facts.entity_name.size(), ENTITY_NAME_MAX) << facts.entity_name;
            // States and special codes share one set because they can end up as options of the
            // same select, as levels and "auto" do. A key found in both lists would name two
            // different codes, and a command with it could not be told apart.
            std::set<std::string> keys;
            for (const state_fact& state : facts.states) {
                EXPECT_TRUE(keys.insert(state.key).second) << state.key;
            }
            for (const state_fact& state : facts.specials) {
                EXPECT_TRUE(keys.insert(state.key).second) << state.key;
            }
        }
    }
}

} // namespace
