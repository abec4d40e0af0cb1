// The bridge through a fake MQTT link: what a found object puts on the
// broker, commands from the broker as the service's writes or as refusals
// that send nothing, availability, a reconnection and a clean stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/model_fixture.hpp"
#include "bridge/mqtt_bridge.hpp"
#include "engine/frame_view.hpp"
#include "service/service_fixture.hpp"

namespace {

using service_test::address_of;
using service_test::sent_frame;
using service_test::service_fixture;

// Records what the bridge publishes; connects and delivers when the test says.
class fake_mqtt_link final : public mqtt_link {
public:
    struct message {
        std::string topic;
        std::string payload;
        bool retain;
    };
    void set_events(mqtt_link_events events) override { events_ = std::move(events); }
    bool start(std::string*) override { return started = true; }
    void publish(const std::string& topic, std::string payload, bool retain) override
    {
        published.push_back({topic, std::move(payload), retain});
    }
    void stop() override { stop_asked = true; }
    bool stopped() const override { return stop_asked; }
    mqtt_link_figures figures() const override { return {connected, 0, published.size(), 0}; }

    void connect()
    {
        connected = true;
        events_.connected();
    }
    void deliver(const std::string& topic, std::string_view payload, bool retained = false)
    {
        events_.message(topic, payload, retained);
    }
    // The last message published on topic; one with the topic "(none)" when there is none.
    message last(const std::string& topic) const
    {
        for (size_t i = published.size(); i-- > 0;) {
            if (published[i].topic == topic) {
                return published[i];
            }
        }
        return {"(none)", "", false};
    }
    size_t count_under(const std::string& prefix) const
    {
        return static_cast<size_t>(std::count_if(published.begin(), published.end(),
                                                 [&](const message& m) { return m.topic.starts_with(prefix); }));
    }

    std::vector<message> published;
    bool started = false;
    bool stop_asked = false;
    bool connected = false;

private:
    mqtt_link_events events_;
};

constexpr const char* ID = "tavrisk/10_0_0_5_013001";

// A topic below the object's.
std::string under(std::string_view leaf)
{
    std::string topic = ID;
    topic.append(leaf);
    return topic;
}

class BridgeThroughFakeLink : public testing::Test {
protected:
    BridgeThroughFakeLink()
    {
        auto fake = std::make_unique<fake_mqtt_link>();
        link_ = fake.get();
        bridge_ = std::make_unique<mqtt_bridge>(f_.service, bridge_settings{}, std::move(fake));
        f_.service.add_listener(bridge_.get());
        std::string error;
        EXPECT_TRUE(bridge_->start(&error)) << error;
        EXPECT_TRUE(link_->started);
    }

    // The air conditioner's answer, as the node hands it to the service: the object is found.
    model_object& found()
    {
        (void)f_.from(bridge_test::NODE_ADDRESS, bridge_test::AIRCON_ANSWER);
        model_node* node = f_.service.model().find(address_of(bridge_test::NODE_ADDRESS));
        EXPECT_NE(node, nullptr);
        return *node->objects.at(0);
    }

    service_fixture f_;
    fake_mqtt_link* link_ = nullptr;
    std::unique_ptr<mqtt_bridge> bridge_;
};

TEST_F(BridgeThroughFakeLink, AFoundObjectGetsDiscoveryAvailabilityAndState)
{
    found();
    ASSERT_EQ(link_->last(under("/state")).topic, under("/state"));
    const std::string state = link_->last(under("/state")).payload;
    EXPECT_NE(state.find(R"("targetTemperature":{"value":26,"unit":"°C")"), std::string::npos) << state;
    EXPECT_EQ(link_->last(under("/availability")).payload, "online");
    EXPECT_EQ(link_->last(under("/targetTemperature")).payload, "26");
    EXPECT_TRUE(link_->last(under("/state")).retain);
    EXPECT_GT(link_->count_under("homeassistant/"), 0u);
    std::string config;
    for (const auto& m : link_->published) {
        if (m.topic.starts_with("homeassistant/") && m.topic.find("targetTemperature") != std::string::npos) {
            config = m.payload;
        }
    }
    EXPECT_NE(config.find(R"("command_topic":")" + under("/targetTemperature/set")),
              std::string::npos)
        << config;

    // A reconnection publishes everything again, discovery included.
    const size_t before = link_->published.size();
    link_->connect();
    EXPECT_GT(link_->published.size(), before);
    EXPECT_EQ(link_->last(under("/availability")).payload, "online");
}

TEST_F(BridgeThroughFakeLink, ASetCommandBecomesOneWriteOfTheProperty)
{
    found();
    link_->deliver(under("/targetTemperature/set"), "25");
    // The write waits behind the request in flight: the device refuses that one.
    for (int round = 0; round < 10 && f_.sent.back().esv() != ESV_SetC; ++round) {
        std::vector<uint8_t> refusal = f_.sent.back().bytes;
        refusal[FRAME_OFF_ESV] = ESV_Get_SNA;
        std::swap_ranges(refusal.begin() + FRAME_OFF_SEOJ, refusal.begin() + FRAME_OFF_SEOJ + 3,
                         refusal.begin() + FRAME_OFF_DEOJ);
        (void)f_.from(bridge_test::NODE_ADDRESS, tavrisk_test::hex(refusal));
    }
    const sent_frame write = f_.sent.back();
    EXPECT_TRUE(write.to.same_node(address_of(bridge_test::NODE_ADDRESS)));
    // From the controller to the air conditioner, SetC of 0xB3 = 25.
    EXPECT_EQ(tavrisk_test::hex(write.bytes).substr(12), "05 FF 01 01 30 01 61 01 B3 01 19");
    EXPECT_EQ(bridge_->figures().commands, 1u);
    EXPECT_EQ(bridge_->figures().refused, 0u);
}

TEST_F(BridgeThroughFakeLink, ARefusedCommandSendsNothingAndSaysWhy)
{
    found();
    const struct {
        const char* topic;
        const char* payload;
        bool retained;
        const char* result_topic;
        const char* reason;
    } cases[] = {
        {"/targetTemperature/set", "warm", false, "", "not a number"},
        {"/targetTemperature/set", "25", true, "", "a retained command is not carried out"},
        {"/roomTemperature/set", "25", false, "", "roomTemperature"},
    };
    const size_t sent_before = f_.sent.size();
    uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + std::string(" ") + c.payload);
        link_->deliver(std::string(ID) + c.topic, c.payload, c.retained);
        const fake_mqtt_link::message result = link_->last(under(std::string(c.result_topic) + "/result"));
        EXPECT_FALSE(result.retain);
        EXPECT_NE(result.payload.find(R"("ok":false)"), std::string::npos) << result.payload;
        EXPECT_NE(result.payload.find(c.reason), std::string::npos) << result.payload;
        EXPECT_EQ(bridge_->figures().refused, ++refused);
    }
    // An unknown device is answered on the bridge's own result topic.
    link_->deliver("tavrisk/nosuch/set", "{}");
    EXPECT_NE(link_->last("tavrisk/bridge/result").payload.find("no device nosuch"), std::string::npos);
    EXPECT_EQ(f_.sent.size(), sent_before);
}

TEST_F(BridgeThroughFakeLink, AvailabilityFollowsTheObjectAndAStopEndsTheLinkCleanly)
{
    model_object& object = found();
    model_node& node = *f_.service.model().find(address_of(bridge_test::NODE_ADDRESS));
    object.available = false;
    bridge_->availability_changed(node, object);
    EXPECT_EQ(link_->last(under("/availability")).payload, "offline");
    object.available = true;
    bridge_->availability_changed(node, object);
    EXPECT_EQ(link_->last(under("/availability")).payload, "online");

    f_.service.stop();
    EXPECT_TRUE(link_->stop_asked);
    EXPECT_TRUE(f_.loop.run()); // the link is done: the loop ends at once
}

} // namespace
