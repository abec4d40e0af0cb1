// The metrics page: one metric per quantity in its base unit, the states, the
// name label, availability, the counters; label values escaped as the text
// format wants; nothing of an unavailable object but its availability.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "bridge/metrics_server.hpp"
#include "bridge/model_fixture.hpp"

namespace {

using bridge_test::AIRCON_ANSWER;
using bridge_test::model_fixture;

// Matches a whole line, since both newlines belong to the searched text: "tavrisk_nodes 1" is not
// found in "tavrisk_nodes 12". A line at the very start of the page, with no newline before it,
// would not match.
bool has_line(const std::string& page, const std::string& line)
{
    return page.find("\n" + line + "\n") != std::string::npos;
}

// The lines of page that name object eoj, sorted.
std::vector<std::string> lines_of(const std::string& page, const std::string& eoj)
{
    std::vector<std::string> found;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        if (line.find("eoj=\"" + eoj + "\"") != std::string::npos) {
            found.push_back(line);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A meter whose coefficient (1) and unit (0.1 kWh) scale its cumulative count; a battery
// charging at 1500 W; a water heater with 150 L left.
constexpr std::string_view METER_ANSWER = "10 81 00 01 02 88 01 05 FF 01 72 04"
                                          " D3 04 00 00 00 01  E1 01 01  E0 04 00 01 E2 40  E7 04 00 00 03 52";
// D3 is signed: FF FF FA 24 is -1500. E2 is 0x1388 = 5000, E4 is 0x48 = 72 and D6 is 0x3039 =
// 12345, the counts behind the expected values below.
constexpr std::string_view BATTERY_ANSWER = "10 81 00 01 02 7D 01 05 FF 01 72 05"
                                            " DA 01 42  D3 04 FF FF FA 24  E2 04 00 00 13 88  E4 01 48  D6 04 00 00 30 39";
// E1 is 0x0096 = 150 litres, expected on the page as 0.15 cubic metres.
constexpr std::string_view HEATER_ANSWER = "10 81 00 01 02 6B 01 05 FF 01 72 02  E1 02 00 96  B0 01 41";

TEST(MetricsText, EachQuantityInItsOwnMetricAndBaseUnitAndEachStateAsASeries)
{
    model_fixture fixture;
    fixture.take({AIRCON_ANSWER, METER_ANSWER, BATTERY_ANSWER, HEATER_ANSWER});
    const std::string page = metrics_text(fixture.model, poller_counters{}, nullptr);

    // Each entry lists the complete set of property series for one object. The default name label
    // is the address with underscores for dots, then the object code in lower case, while the eoj
    // label keeps upper case: 0x027D01 goes with 10_0_0_5_027d01.
    const struct {
        const char* eoj;
        const char* object_labels; // after node and eoj
        // The % stands for the labels shared by all series of the object and is filled in by the
        // loop below.
        std::vector<std::string> lines; // metric{...,epc,property[,state]} value
    } cases[] = {
        {"0x013001", R"(class="home air conditioner",name="10_0_0_5_013001")",
         {R"(tavrisk_state{%,epc="0x80",property="operationStatus",state="true"} 1)",
          R"(tavrisk_state{%,epc="0xB0",property="operationMode",state="cooling"} 1)",
          R"(tavrisk_temperature_celsius{%,epc="0xB3",property="targetTemperature"} 26)",
          R"(tavrisk_temperature_celsius{%,epc="0xBB",property="roomTemperature"} 24)"}},
        // 123456 x 0.1 kWh is 12345.6 kWh, 44444160000 J; the coefficient is a bare number.
        {"0x028801", R"(class="low-voltage smart electric energy meter",name="10_0_0_5_028801")",
         {R"(tavrisk_value{%,epc="0xD3",property="coefficient"} 1)",
          R"(tavrisk_energy_joules_total{%,epc="0xE0",property="normalDirectionCumulativeElectricEnergy"} 44444160000)",
          R"(tavrisk_power_watts{%,epc="0xE7",property="instantaneousElectricPower"} 850)"}},
        // 5000 Wh stored is a gauge; 12.345 kWh discharged so far a counter; 72 % a ratio.
        {"0x027D01", R"(class="storage battery",name="10_0_0_5_027d01")",
         {R"(tavrisk_power_watts{%,epc="0xD3",property="instantaneousChargingAndDischargingElectricPower"} -1500)",
          R"(tavrisk_energy_joules_total{%,epc="0xD6",property="cumulativeDischargingElectricEnergy"} 44442000)",
          R"(tavrisk_state{%,epc="0xDA",property="operationMode",state="charging"} 1)",
          R"(tavrisk_energy_joules{%,epc="0xE2",property="remainingCapacity1"} 18000000)",
          R"(tavrisk_ratio{%,epc="0xE4",property="remainingCapacity3"} 0.72)"}},
        {"0x026B01", R"(class="electric water heater",name="10_0_0_5_026b01")",
         {R"(tavrisk_state{%,epc="0xB0",property="automaticWaterHeating",state="auto"} 1)",
          R"(tavrisk_volume_cubic_meters{%,epc="0xE1",property="remainingWater"} 0.15)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eoj);
        const std::string labels = std::string("node=\"10.0.0.5\",eoj=\"") + c.eoj + "\"," + c.object_labels;
        std::vector<std::string> expected;
        for (const std::string& line : c.lines) {
            std::string filled = line;
            // Replaces only the first %, so each expected line has to contain exactly one; with
            // none, find returns npos and replace throws.
            filled.replace(filled.find('%'), 1, labels);
            expected.push_back(filled);
        }
        // These two series carry the shared labels alone, without epc or property, and are
        // expected of each object whatever it answered.
        expected.push_back("tavrisk_object_available{" + labels + "} 1");
        expected.push_back("tavrisk_last_seen_timestamp_seconds{" + labels + "} 1700000000");
        // Sorted only after the labels are filled in, so that the order agrees with the one
        // lines_of gives to the finished lines.
        std::sort(expected.begin(), expected.end());
        // Comparing whole lists also catches a series too many. The meter's answer holds its unit
        // in E1, for instance, but no line is expected for it: the unit only goes into the scaling
        // of E0.
        EXPECT_EQ(lines_of(page, c.eoj), expected) << page;
    }
    // Every metric is announced once, before its samples, as a gauge or (cumulative) a counter.
    for (const char* metric : {"tavrisk_state gauge", "tavrisk_temperature_celsius gauge", "tavrisk_power_watts gauge",
                               "tavrisk_energy_joules_total counter", "tavrisk_energy_joules gauge", "tavrisk_ratio gauge"}) {
        // The space after the name and the newline after the type keep tavrisk_energy_joules from
        // matching the line of tavrisk_energy_joules_total.
        const std::string type = std::string("# TYPE ") + metric + "\n";
        // Needed before the next check, which would also pass if the line were missing, as find
        // and rfind would both return npos.
        EXPECT_NE(page.find(type), std::string::npos) << metric;
        EXPECT_EQ(page.find(type), page.rfind(type)) << metric;
    }
    // The unit is told by the metric's name, so no series repeats it as a label.
    EXPECT_EQ(page.find("unit="), std::string::npos);
}

TEST(MetricsText, AModeChangeMovesTheStateSeries)
{
    model_fixture fixture;
    fixture.take({AIRCON_ANSWER});
    // A notification from the same air conditioner with the single property B0, now 0x43, heating,
    // in place of the cooling taken before.
    fixture.take({"10 81 00 00 01 30 01 05 FF 01 73 01 B0 01 43"});
    const std::string page = metrics_text(fixture.model, poller_counters{}, nullptr);
    EXPECT_NE(page.find(R"(property="operationMode",state="heating"} 1)"), std::string::npos) << page;
    // The old state has to vanish rather than stay beside the new one, or the object would show
    // two modes at once.
    EXPECT_EQ(page.find(R"(state="cooling")"), std::string::npos) << page;
}

TEST(MetricsText, AnUnavailableObjectKeepsOnlyItsAvailabilityAndLastSeen)
{
    model_fixture fixture;
    fixture.take({AIRCON_ANSWER});
    model_object& battery = fixture.take({BATTERY_ANSWER});
    battery.available = false;
    const std::string page = metrics_text(fixture.model, poller_counters{}, nullptr);
    const std::string labels = R"(node="10.0.0.5",eoj="0x027D01",class="storage battery",name="10_0_0_5_027d01")";
    // Written in sorted order, as lines_of returns it. The equality shows that none of the
    // battery's five property values is left.
    EXPECT_EQ(lines_of(page, "0x027D01"), (std::vector<std::string>{
                                              "tavrisk_last_seen_timestamp_seconds{" + labels + "} 1700000000",
                                              "tavrisk_object_available{" + labels + "} 0",
                                          }))
        << page;
    // The other object is still read, and no metric of the battery alone is left announced without samples.
    EXPECT_NE(page.find("tavrisk_temperature_celsius{"), std::string::npos);
    // The battery's E4 was the only ratio in this model, so its TYPE line must go along with the
    // sample.
    EXPECT_EQ(page.find("# TYPE tavrisk_ratio"), std::string::npos) << page;
}

TEST(MetricsText, TheConfiguredNameAndTheAddressAreLabelsEscaped)
{
    model_fixture fixture;
    model_object& aircon = fixture.take({AIRCON_ANSWER});
    // Holds the three characters that need escaping in a label value: a quote, a backslash and a
    // real line feed. The expected text is a raw string, so there \n is a backslash and an n; an
    // unescaped line feed would split the sample into two lines.
    aircon.name = "living \"room\"\\1\nwest";
    fixture.node->address_text = "a\"b\\c\nd";
    const std::string page = metrics_text(fixture.model, poller_counters{}, nullptr);
    EXPECT_NE(page.find(R"(tavrisk_object_available{node="a\"b\\c\nd",eoj="0x013001",class="home air conditioner",)"
                        R"(name="living \"room\"\\1\nwest"} 1)"),
              std::string::npos)
        << page;
}

TEST(MetricsText, AUnitOutsideTheTableGetsAMetricOfItsOwnAndAnUnscaledCountNone)
{
    model_fixture fixture;
    model_object& aircon = fixture.take({AIRCON_ANSWER});
    // Values as a description loaded at run time could decode them.
    const struct {
        uint8_t epc;
        const char* value;
    } values[] = {
        {0xF0, R"({"value":3,"unit":"W/\u00b0C"})"},
        {0xF1, R"({"value":4,"unit":"W/\u00b0C"})"},
        {0xF2, R"({"value":5,"unit":"W_2f"})"},
        {0xF3, R"({"value":120,"scaled_by":["0xD3","0xE1"]})"}, // its coefficients not known yet
    };
    for (const auto& v : values) {
        decoded_property decoded;
        decoded.epc = v.epc;
        decoded.key = "x" + std::to_string(v.epc);
        decoded.value = nlohmann::ordered_json::parse(v.value);
        if (decoded.value.contains("scaled_by")) {
            decoded.scaled_by = {0xD3, 0xE1, 0, 0};
        }
        // The slots start at property code 0x80, so 0xF0 goes to index 112. A code below 0x80
        // would give an index outside the table.
        auto& slot = aircon.values[v.epc - 0x80u];
        slot = std::make_unique<model_value>();
        slot->decoded = stored_property(decoded);
    }
    const std::string page = metrics_text(fixture.model, poller_counters{}, nullptr);
    const std::string labels = R"(node="10.0.0.5",eoj="0x013001",class="home air conditioner",name="10_0_0_5_013001")";
    // The slash becomes _per_ and each byte of the degree sign an underscore with its hex value,
    // _c2 and _b0, because a metric name allows neither.
    const std::string degree = "tavrisk_value_W_per__c2_b0C";
    // One search over consecutive lines shows that two properties with the same unit share one
    // HELP and TYPE header and that their samples follow it directly.
    EXPECT_NE(page.find("# HELP " + degree + " A number in W/\u00b0C, a unit without a metric of its own.\n# TYPE " +
                        degree + " gauge\n" + degree + "{" + labels + R"(,epc="0xF0",property="x240"} 3)" "\n" + degree +
                        "{" + labels + R"(,epc="0xF1",property="x241"} 4)" "\n"),
              std::string::npos)
        << page;
    // The underscore is itself escaped, as _5f, so a unit spelled W_2f cannot be mistaken for one
    // with an escaped byte.
    EXPECT_TRUE(has_line(page, "tavrisk_value_W_5f2f{" + labels + R"(,epc="0xF2",property="x242"} 5)")) << page;
    // Without its coefficients 120 is only a raw count, and printing it would pass it off as a
    // measured quantity.
    EXPECT_EQ(page.find("property=\"x243\""), std::string::npos) << page;
}

TEST(MetricsText, TheServiceAndBridgeCounters)
{
    model_fixture fixture;
    fixture.take({AIRCON_ANSWER});
    poller_counters counters;
    counters.requests = 7;
    counters.announcements = 2;
    bridge_figures bridge;
    bridge.reconnects = 3;
    bridge.oversized = 2;
    const std::string page = metrics_text(fixture.model, counters, &bridge);
    EXPECT_TRUE(has_line(page, "tavrisk_nodes 1"));
    EXPECT_TRUE(has_line(page, "tavrisk_requests_total 7"));
    EXPECT_TRUE(has_line(page, "tavrisk_announcements_total 2"));
    EXPECT_TRUE(has_line(page, "tavrisk_mqtt_reconnects_total 3"));
    EXPECT_TRUE(has_line(page, "tavrisk_mqtt_oversized_total 2"));
    // No timeout was counted here, yet the counter is announced all the same.
    EXPECT_TRUE(has_line(page, "# TYPE tavrisk_timeouts_total counter"));

    EXPECT_TRUE(has_line(page, R"(tavrisk_multicast_blocked{node="10.0.0.5"} 0)"));
    fixture.node->multicast_blocked = true;
    EXPECT_TRUE(has_line(metrics_text(fixture.model, counters, nullptr), R"(tavrisk_multicast_blocked{node="10.0.0.5"} 1)"));
    // With a null bridge its metrics are left out altogether, not shown as zero.
    EXPECT_EQ(metrics_text(fixture.model, counters, nullptr).find("tavrisk_mqtt"), std::string::npos);

    // The history's figures, with a history only.
    history_figures history;
    history.series = 4096;
    history.refused = 11;
    const std::string kept = metrics_text(fixture.model, counters, nullptr, nullptr, &history);
    EXPECT_TRUE(has_line(kept, "tavrisk_history_series 4096")) << kept;
    EXPECT_TRUE(has_line(kept, "tavrisk_history_refused_total 11")) << kept;
    EXPECT_TRUE(has_line(kept, "# TYPE tavrisk_history_refused_total counter")) << kept;
    // The first page was rendered without a history, so it must not mention one.
    EXPECT_EQ(page.find("tavrisk_history"), std::string::npos);
}

} // namespace

TEST(MetricsServer, APageRendersAnObjectAgainOnlyOnceItsValuesChanged)
{
    event_loop loop;
    frame_sinks sinks;
    home_service service(service_options{}, loop, sinks);
    // The test asks page() for the text directly, so no request over the network is involved.
    metrics_server server(service, listen_address{}, nullptr);
    const node_address address = *node_address::parse(bridge_test::NODE_ADDRESS, 3610);
    auto take = [&](std::string_view hex) {
        // A named local, so that the bytes behind frame_view last until take has returned.
        std::vector<uint8_t> bytes = tavrisk_test::frame(hex);
        return service.model().take(frame_view(bytes), address, value_origin::poll,
                                    std::chrono::system_clock::now());
    };
    take(AIRCON_ANSWER);
    // Ends just before the value, so that each check can append the reading it expects.
    const std::string room = R"(epc="0xBB",property="roomTemperature"} )";
    EXPECT_NE(server.page().find(room + "24\n"), std::string::npos);

    // Sets the room temperature to 0x19 = 25 in the model only; the server has not been told yet.
    model_update update = take("10 81 00 02 01 30 01 05 FF 01 73 01 BB 01 19");
    EXPECT_NE(server.page().find(room + "24\n"), std::string::npos); // as rendered before
    // Called by hand because the test puts frames straight into the model. Until this call the
    // server goes on serving the object's earlier text, so whoever changes values must report
    // them.
    server.values_updated(*update.node, *update.object, update.changed);
    EXPECT_NE(server.page().find(room + "25\n"), std::string::npos);
    // Availability is read at every scrape, and an unavailable object's values go with it.
    update.object->available = false;
    EXPECT_NE(server.page().find("\"} 0\n"), std::string::npos);
    // Searched without a number, so a leftover sample of the room temperature would fail the test
    // whatever its value. No values_updated call came after the change of availability.
    EXPECT_EQ(server.page().find(room), std::string::npos);
}
