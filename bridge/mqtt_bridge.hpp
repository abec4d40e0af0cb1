// The MQTT bridge: the live model published to a broker (retained values,
// each object's state and availability, Home Assistant discovery), and set
// and get commands from the broker carried out through the service's
// requests. libmosquitto runs inside the service's loop: its socket in the
// watch sets, its timed work in run_due. Nothing here waits on the broker;
// a broker that is away is tried again at growing intervals, and what is to
// be published meanwhile waits in a bounded queue where a newer value of a
// topic replaces the older.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_settings.hpp"
#include "bridge/ha_discovery.hpp"
#include "service/home_service.hpp"

struct mosquitto;
struct mosquitto_message;
struct mosquitto_library;

// The bridge's own figures, for the metrics.
struct bridge_figures {
    bool connected = false;
    uint64_t reconnects = 0; // connections made again after the first
    uint64_t published = 0;
    uint64_t dropped = 0;    // messages the full queue lost
    uint64_t commands = 0;
    uint64_t refused = 0;    // commands refused before anything was sent
};

class mqtt_bridge : public service_listener {
public:
    mqtt_bridge(home_service& service, bridge_settings settings);
    ~mqtt_bridge() override;
    mqtt_bridge(const mqtt_bridge&) = delete;
    mqtt_bridge& operator=(const mqtt_bridge&) = delete;

    // Opens libmosquitto and makes the client; the first connection is tried
    // in the loop. False with the reason when the library is missing.
    bool start(std::string* error);

    void object_found(const model_node& node, const model_object& object) override;
    void availability_changed(const model_node& node, const model_object& object) override;
    void values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs) override;
    void watch(fd_set* readable, fd_set* writable, int* max_fd) override;
    void serve(const fd_set& readable, const fd_set& writable) override;
    uint64_t next_due() const override;
    void run_due(uint64_t now) override;
    void stopping() override;

    const bridge_figures& figures() const { return figures_; }

private:
    enum class link_state : uint8_t { waiting, connecting, connected };
    struct bridged {
        const model_node* node = nullptr;
        const model_object* object = nullptr;
        bridge_identity identity;
        uint64_t found_at = 0;
        bool removed = false; // its entities were taken out of Home Assistant
        std::vector<std::string> discovery_topics;
    };
    struct outgoing {
        std::string payload;
        bool retain = true;
    };

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    void attempt(uint64_t now);
    void connected(int rc);
    void lost(const char* why, int rc);
    void drain();
    void enqueue(const std::string& topic, std::string payload, bool retain = true);
    void settle(bridged& entry, uint64_t now, bool force);
    void publish_object(bridged& entry, bool with_discovery);
    void publish_values(const bridged& entry, const bridged_object_values& values, const std::vector<uint8_t>* only);
    void publish_discovery(bridged& entry, const bridged_object_values& values);
    void remove_entities(bridged& entry);
    void republish_all();
    void command(const std::string& topic, std::string_view payload, bool retained);
    void write_command(const bridged& entry, const std::string& topic, std::string_view payload, bool whole);
    void reply(const std::string& id, nlohmann::ordered_json result);
    bridged* entry_of(const model_object& object);
    bridged* entry_by_id(std::string_view id);
    void check_removals(uint64_t now);

    home_service& service_;
    bridge_settings settings_;
    const mosquitto_library* library_ = nullptr;
    mosquitto* client_ = nullptr;
    link_state state_ = link_state::waiting;
    bool ever_connected_ = false;
    bool ever_tried_ = false;
    bool stopping_ = false;
    uint64_t next_attempt_ = 0;
    uint64_t backoff_ms_ = 1000;
    uint64_t connect_deadline_ = 0;
    uint64_t next_misc_ = 0;
    uint64_t next_removal_check_ = 0;
    std::string last_failure_; // said once until it changes
    std::unordered_map<const model_object*, bridged> objects_;
    std::unordered_map<std::string, const model_object*> ids_;
    std::deque<std::string> order_; // topics (or result keys) waiting, oldest first
    std::unordered_map<std::string, outgoing> waiting_;
    uint64_t result_serial_ = 0;
    bridge_figures figures_;
};
