// One received announcement is decoded once, in the live model, and MQTT, /metrics and
// --state render that value under the same key.
#include <gtest/gtest.h>

#include "bridge/ha_discovery.hpp"
#include "bridge/metrics_server.hpp"
#include "bridge/model_fixture.hpp"
#include "bridge/property_facts.hpp"
#include "text/state_text.hpp"

namespace {

using bridge_test::AIRCON_ANSWER;
using bridge_test::model_fixture;

TEST(BridgeValues, AnAnnouncementIsDecodedOnceForMqttMetricsAndState)
{
    model_fixture fixture;
    fixture.take({AIRCON_ANSWER});
    const uint64_t before = property_decode_count();
    model_object& aircon = fixture.take({"10 81 00 00 01 30 01 05 FF 01 73 01 B3 01 1B"});
    EXPECT_EQ(property_decode_count() - before, 1u);

    // MQTT: the values published and the discovery that names them.
    bridged_object_values values = object_values(*fixture.node, aircon);
    auto target = std::find_if(values.values.begin(), values.values.end(),
                               [](const bridged_value& v) { return v.epc == 0xB3; });
    ASSERT_NE(target, values.values.end());
    EXPECT_EQ(target->key, "targetTemperature");
    EXPECT_EQ(target->payload, "27");
    EXPECT_EQ(target->unit, "\u00b0C");
    object_identity identity = identify_object(*fixture.node, aircon);
    (void)discovery_messages({"homeassistant", "tavrisk"}, identity, *fixture.node, aircon, values);
    // /metrics, its first scrape.
    std::string page = metrics_text(fixture.model, poller_counters{}, nullptr);
    EXPECT_NE(page.find(R"(,epc="0xB3",property="targetTemperature"} 27)"), std::string::npos) << page;
    EXPECT_NE(page.find("\ntavrisk_temperature_celsius{"), std::string::npos) << page;
    // --state, as the control socket gives it and the program shows it.
    nlohmann::ordered_json model = nlohmann::ordered_json::parse(model_json_text(fixture.model));
    const nlohmann::ordered_json& properties = model.at("nodes")[0].at("objects")[0].at("properties");
    auto shown = std::find_if(properties.begin(), properties.end(),
                              [](const nlohmann::ordered_json& p) { return p.at("epc") == "0xB3"; });
    ASSERT_NE(shown, properties.end());
    EXPECT_EQ(shown->at("name"), "targetTemperature");
    EXPECT_EQ(shown->at("value"), 27);
    std::string text = state_text(model, std::chrono::system_clock::time_point(std::chrono::seconds(1700000003)));
    EXPECT_NE(text.find("targetTemperature 27 \u00b0C (3 s)"), std::string::npos) << text;

    EXPECT_EQ(property_decode_count() - before, 1u);
}

} // namespace
