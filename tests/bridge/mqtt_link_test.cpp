// The link's outgoing queue: a retained topic holds its newest payload in its
// place, results are all kept, and past the limit the oldest go.
#include <gtest/gtest.h>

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

} // namespace
