// A connection to an MQTT broker inside the node's loop, as the bridge needs
// it: connected and reconnected at growing intervals while the broker is
// away, subscriptions made anew at every connection, a state topic that says
// "online" once connected and "offline" as the last will and at a clean stop,
// and a bounded outgoing queue where a newer value of a retained topic
// replaces the older. It speaks MQTT 5 and asks the broker for no packet
// larger than the link takes, or 3.1.1 (asked for, or where the broker
// refuses 5); a payload over the limit that comes all the same is refused. The bridge speaks to the interface, so that it can be
// tested through a fake; the real one is libmosquitto's external loop, its
// socket registered in the loop and its timed work a timer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/mqtt_url.hpp"
#include "net/event_loop.hpp"

struct mqtt_link_figures {
    bool connected = false;
    uint64_t reconnects = 0; // connections made again after the first
    uint64_t published = 0;
    uint64_t dropped = 0; // messages the full queue lost or the library refused for what they are
    uint64_t oversized = 0; // messages received with a payload over the limit, refused
    const char* protocol = "5"; // the MQTT version of the connection, or of the next attempt
};

struct mqtt_link_settings {
    mqtt_endpoint broker;
    std::string ca_file;     // TLS: the broker's CA; empty: the system's
    std::string client_id;   // empty: one the library makes up
    std::string state_topic; // "online" retained at each connection, "offline" as the will and at a stop
    std::vector<std::string> subscriptions;
    size_t queue_limit = 4096;
    bool mqtt5 = true;          // MQTT 5, else 3.1.1
    size_t payload_limit = 4096; // the largest payload received that the owner is told of
};

// The largest packet the link takes, which MQTT 5 asks the broker to keep to: a payload at
// the limit on the longest topic its subscriptions match, with its headers and properties.
uint32_t mqtt_packet_limit(const mqtt_link_settings& settings);

// What the link tells its owner.
struct mqtt_link_events {
    // Connected and subscribed: what the broker should hold is to be published again.
    std::function<void()> connected;
    std::function<void(const std::string& topic, std::string_view payload, bool retained)> message;
};

class mqtt_link {
public:
    virtual ~mqtt_link() = default;
    virtual void set_events(mqtt_link_events events) = 0;
    // Makes the client; the first connection is tried in the loop. False with the reason.
    virtual bool start(std::string* error) = 0;
    // Queued until the broker takes it; QoS 0.
    virtual void publish(const std::string& topic, std::string payload, bool retain) = 0;
    // A clean end: "offline" on the state topic, then the connection closes.
    virtual void stop() = 0;
    // False while the last words are still being written.
    virtual bool stopped() const = 0;
    virtual mqtt_link_figures figures() const = 0;
};

// Log lines of the link: event name, then fields (key, value) in order.
using mqtt_log_fn = std::function<void(const char* event, const std::vector<std::pair<std::string, std::string>>& fields)>;

// The link through libmosquitto, opened when started.
std::unique_ptr<mqtt_link> make_mosquitto_link(event_loop& loop, mqtt_link_settings settings, mqtt_log_fn log);

// Messages waiting for the broker, oldest first, at most limit: a retained
// topic holds one payload (a newer replaces the older in its place); past the
// limit the oldest is dropped.
class mqtt_outgoing_queue {
public:
    struct message {
        std::string topic;
        std::string payload;
        bool retain = true;
    };
    explicit mqtt_outgoing_queue(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}
    void push(const std::string& topic, std::string payload, bool retain);
    bool empty() const { return order_.empty(); }
    size_t size() const { return waiting_.size(); }
    // The oldest message, left in the queue until pop(); false when none.
    bool front(message* out);
    void pop();
    // Hands the waiting messages to send (a library's publish), oldest first, while ready().
    // One refused for what it is (its topic, its payload, its size) can never go: it is
    // dropped and told to refused. Any other failure (the link) leaves it first for the next
    // connection and ends the walk with its code; 0 otherwise.
    int hand_over(const std::function<bool()>& ready, const std::function<int(const message&)>& send,
                  const std::function<void(const message&, int rc)>& refused);
    uint64_t dropped() const { return dropped_; }
    uint64_t refused() const { return refused_; }

private:
    std::deque<std::string> order_; // keys: a retained topic, or topic and serial
    std::unordered_map<std::string, message> waiting_;
    size_t limit_;
    uint64_t serial_ = 0;
    uint64_t dropped_ = 0;
    uint64_t refused_ = 0;
};
