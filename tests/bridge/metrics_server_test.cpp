// The metrics page: every numeric value with its labels, availability, and the
// counters; label values escaped as the text format wants.
#include <gtest/gtest.h>

#include "bridge/metrics_server.hpp"
#include "bridge/model_fixture.hpp"

namespace {

using bridge_test::AIRCON_ANSWER;
using bridge_test::model_fixture;

bool has_line(const std::string& page, const std::string& line)
{
    return page.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsText, NumbersOfTheModelWithTheirLabelsAvailabilityAndCounters)
{
    model_fixture fixture;
    model_object& aircon = fixture.take({AIRCON_ANSWER});
    poller_counters counters;
    counters.requests = 7;
    counters.announcements = 2;
    bridge_figures bridge;
    bridge.reconnects = 3;
    std::string page = metrics_text(fixture.model, counters, &bridge);

    const std::string labels = R"(node="10.0.0.5",eoj="0x013001",class="home air conditioner")";
    EXPECT_TRUE(has_line(page, "tavrisk_property_value{" + labels +
                                   R"(,epc="0xB3",property="targetTemperature",unit="°C"} 26)")) << page;
    EXPECT_TRUE(has_line(page, "tavrisk_property_value{" + labels +
                                   R"(,epc="0xBB",property="roomTemperature",unit="°C"} 24)")) << page;
    // States are no numbers: not among the values.
    EXPECT_EQ(page.find("property=\"operationMode\""), std::string::npos);
    EXPECT_TRUE(has_line(page, "tavrisk_object_available{" + labels + "} 1"));
    EXPECT_TRUE(has_line(page, "tavrisk_requests_total 7"));
    EXPECT_TRUE(has_line(page, "tavrisk_announcements_total 2"));
    EXPECT_TRUE(has_line(page, "tavrisk_mqtt_reconnects_total 3"));
    EXPECT_TRUE(has_line(page, "# TYPE tavrisk_timeouts_total counter"));

    EXPECT_TRUE(has_line(page, R"(tavrisk_multicast_blocked{node="10.0.0.5"} 0)"));

    aircon.available = false;
    fixture.node->multicast_blocked = true;
    EXPECT_TRUE(has_line(metrics_text(fixture.model, counters, nullptr), "tavrisk_object_available{" + labels + "} 0"));
    EXPECT_TRUE(has_line(metrics_text(fixture.model, counters, nullptr), R"(tavrisk_multicast_blocked{node="10.0.0.5"} 1)"));
    EXPECT_EQ(metrics_text(fixture.model, counters, nullptr).find("tavrisk_mqtt"), std::string::npos);

    // A configured name is no label, and a node's text is escaped whatever it holds.
    fixture.node->address_text = "a\"b\\c\nd";
    EXPECT_NE(metrics_text(fixture.model, counters, nullptr).find(R"(node="a\"b\\c\nd")"), std::string::npos);
}

} // namespace

TEST(MetricsServer, APageRendersAnObjectAgainOnlyOnceItsValuesChanged)
{
    event_loop loop;
    frame_sinks sinks;
    home_service service(service_options{}, loop, sinks);
    metrics_server server(service, listen_address{}, nullptr);
    const node_address address = *node_address::parse(bridge_test::NODE_ADDRESS, 3610);
    auto take = [&](std::string_view hex) {
        std::vector<uint8_t> bytes = tavrisk_test::frame(hex);
        return service.model().take(frame_view(bytes), address, value_origin::poll,
                                    std::chrono::system_clock::now());
    };
    take(AIRCON_ANSWER);
    const std::string room = R"(epc="0xBB",property="roomTemperature",unit="°C"} )";
    EXPECT_NE(server.page().find(room + "24\n"), std::string::npos);

    model_update update = take("10 81 00 02 01 30 01 05 FF 01 73 01 BB 01 19");
    EXPECT_NE(server.page().find(room + "24\n"), std::string::npos); // as rendered before
    server.values_updated(*update.node, *update.object, update.changed);
    EXPECT_NE(server.page().find(room + "25\n"), std::string::npos);
    // Availability is read at every scrape.
    update.object->available = false;
    EXPECT_NE(server.page().find("\"} 0\n"), std::string::npos);
}
