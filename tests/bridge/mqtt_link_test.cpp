// The link's outgoing queue: a retained topic holds its newest payload in its
// place, results are all kept, and past the limit the oldest go.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include "bridge/mqtt_link.hpp"

namespace {

std::vector<std::string> drained(mqtt_outgoing_queue& queue)
{
    std::vector<std::string> out;
    mqtt_outgoing_queue::message message;
    while (queue.front(&message)) {
        out.push_back(message.topic + "=" + message.payload + (message.retain ? "" : " (once)"));
        queue.pop();
    }
    return out;
}

TEST(MqttOutgoingQueue, ANewerValueReplacesTheOlderInItsPlaceAndTheOldestGoPastTheLimit)
{
    mqtt_outgoing_queue queue(3);
    queue.push("a/state", "1", true);
    queue.push("a/result", "r1", false);
    queue.push("a/state", "2", true); // replaces 1 where it waits
    queue.push("a/result", "r2", false);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped(), 0u);
    queue.push("b/state", "3", true); // the limit: the oldest goes
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_EQ(drained(queue), (std::vector<std::string>{"a/result=r1 (once)", "a/result=r2 (once)", "b/state=3"}));
    EXPECT_TRUE(queue.empty());

    // A message looked at and not popped (the broker refused it) stays first.
    queue.push("c/state", "4", true);
    mqtt_outgoing_queue::message first;
    ASSERT_TRUE(queue.front(&first));
    queue.push("d/state", "5", true);
    EXPECT_EQ(drained(queue), (std::vector<std::string>{"c/state=4", "d/state=5"}));
}

TEST(MqttOutgoingQueue, AMessageRefusedForWhatItIsIsDroppedAndALostLinkKeepsItFirst)
{
    mqtt_outgoing_queue queue(8);
    queue.push("a/state", "1", true);
    queue.push("a+b/state", "2", true); // a wildcard in a topic: never publishable
    queue.push("c/state", "\xff", true);
    queue.push("d/state", "4", true);
    int link_fails_at = -1;
    std::vector<std::string> sent, refused;
    auto send = [&](const mqtt_outgoing_queue::message& m) {
        if (static_cast<int>(sent.size()) == link_fails_at) {
            return static_cast<int>(MOSQ_ERR_NO_CONN);
        }
        if (m.topic.find('+') != std::string::npos) {
            return static_cast<int>(MOSQ_ERR_INVAL);
        }
        if (m.payload == "\xff") {
            return static_cast<int>(MOSQ_ERR_MALFORMED_UTF8);
        }
        sent.push_back(m.topic);
        return static_cast<int>(MOSQ_ERR_SUCCESS);
    };
    auto refuse = [&](const mqtt_outgoing_queue::message& m, int) { refused.push_back(m.topic); };

    // The link goes after the first: what it could not take waits, first, for the next connection.
    link_fails_at = 1;
    EXPECT_EQ(queue.hand_over([] { return true; }, send, refuse), MOSQ_ERR_NO_CONN);
    EXPECT_EQ(sent, std::vector<std::string>{"a/state"});
    EXPECT_EQ(queue.size(), 3u);
    // Reconnected: the refused go, once each, and the rest follow them.
    link_fails_at = -1;
    EXPECT_EQ(queue.hand_over([] { return true; }, send, refuse), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(sent, (std::vector<std::string>{"a/state", "d/state"}));
    EXPECT_EQ(refused, (std::vector<std::string>{"a+b/state", "c/state"}));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.refused(), 2u);
    EXPECT_EQ(queue.dropped(), 0u);

    // Nothing is handed over while the library is not ready.
    queue.push("e/state", "5", true);
    EXPECT_EQ(queue.hand_over([] { return false; }, send, refuse), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(queue.size(), 1u);
}

} // namespace
