// The MQTT bridge: the live model published to a broker (retained values,
// each object's state and availability, Home Assistant discovery), and set
// and get commands from the broker carried out through the service's
// requests. The broker is reached through an MQTT link (bridge/mqtt_link):
// nothing here waits on the broker, and what is to be published while it is
// away waits in the link's bounded queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "bridge/bridge_settings.hpp"
#include "bridge/ha_discovery.hpp"
#include "bridge/mqtt_link.hpp"
#include "bridge/rename_file.hpp"
#include "service/home_service.hpp"

// The bridge's own figures, for the metrics.
struct bridge_figures {
    bool connected = false;
    uint64_t reconnects = 0; // connections made again after the first
    uint64_t published = 0;
    uint64_t dropped = 0;    // messages the full queue lost
    uint64_t commands = 0;
    uint64_t refused = 0;    // commands refused before anything was sent
    uint64_t oversized = 0;  // messages refused for a payload over the limit
    const char* protocol = "5"; // the MQTT version in use
};

class mqtt_bridge : public service_listener {
public:
    // Through link, or with none through libmosquitto in the service's loop.
    mqtt_bridge(home_service& service, bridge_settings settings, std::unique_ptr<mqtt_link> link = nullptr);
    ~mqtt_bridge() override;
    mqtt_bridge(const mqtt_bridge&) = delete;
    mqtt_bridge& operator=(const mqtt_bridge&) = delete;

    // Starts the link; the first connection is tried in the loop. False with
    // the reason (libmosquitto missing, TLS refused).
    bool start(std::string* error);

    void object_found(const model_node& node, const model_object& object) override;
    void availability_changed(const model_node& node, const model_object& object) override;
    void values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs) override;
    void object_removed(const model_node& node, const model_object& object) override;
    void multicast_changed(const model_node& node) override;
    void reloaded() override;
    void stopping() override;
    bool stopped() const override;

    bridge_figures figures() const;
    // Objects, ids and roots of ids the bridge keeps (each pruned with the model).
    size_t kept() const { return objects_.size() + ids_.size() + stables_.size(); }

    // Where the renames given through requests are kept (empty: nowhere, and they last
    // until a restart or a reload), and the configuration file whose names win over
    // them. The file is read now and at each reload.
    void keep_renames(std::string path, std::string config_file);

    // What <base>/bridge/info names as the version.
    void set_version(std::string version) { version_ = std::move(version); }
    // Settings read again: those the bridge can take while it runs are applied
    // (discovery on or off, remove_after, the maker names); the names of the
    // rest, which need a restart, are returned ("base", "url", ...).
    std::vector<std::string> reconfigure(const bridge_settings& fresh);

private:
    struct bridged {
        const model_node* node = nullptr;
        const model_object* object = nullptr;
        object_identity identity;
        uint64_t found_at = 0;
        bool removed = false; // its entities were taken out of Home Assistant
        bool hidden = false;  // forgotten, or moved to another address: nothing published until it is back
        std::string name;     // a name given through the bridge's requests (kept or not); empty: the automatic id
        std::vector<std::string> value_topics; // every retained topic of its values, for clearing
        bool announced = false;  // its discovery was published since the start
        std::unordered_map<std::string, std::string> discovery_sent; // topic -> config, as last sent
        std::array<bool, 128> considered{}; // EPCs that a discovery has seen with a value
        std::string held;                   // why some of its entities wait, as last logged
    };

    void message(const std::string& topic, std::string_view payload, bool retained);
    void enqueue(const std::string& topic, std::string payload, bool retain = true);
    void settle(bridged& entry, uint64_t now, bool force);
    object_identity unique_identity(const bridged& entry, object_identity identity) const;
    object_identity identity_of(const bridged& entry) const;
    void take_identity(bridged& entry, object_identity identity);
    void drop_identity(const bridged& entry);
    void clear_topics(bridged& entry);
    void identity_changed(bridged& entry, const object_identity& before);
    bool moved_to(const bridged& holder, const bridged& entry) const;
    void hide_moved_holder(const bridged& entry, const object_identity& identity);
    void hide_holder(bridged& holder, const bridged& entry);
    void promote_copy_of(bridged& holder);
    void refresh_names();
    void read_renames();
    void recall_name(bridged& entry);
    std::string keep_rename(const bridged& entry);
    std::string save_renames();
    bool configured_name(std::string_view name) const;
    std::string config_file_text() const;
    void event(const char* type, const bridged& entry, nlohmann::ordered_json more = nullptr);
    void inventory_changed();
    void publish_bridge_topics();
    void answer_request(const std::string& name, std::string_view payload, bool retained);
    std::string carry_out(const bridge_request& request, nlohmann::ordered_json* data);
    void publish_object(bridged& entry, bool with_discovery);
    void publish_values(bridged& entry, const bridged_object_values& values, const std::vector<uint8_t>* only);
    void publish_multicast(bridged& entry);
    static void remember_topic(bridged& entry, const std::string& topic);
    void publish_retained(bridged& entry, const std::string& topic, std::string payload);
    void publish_discovery(bridged& entry, const bridged_object_values& values, bool again = false);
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
    std::unique_ptr<mqtt_link> link_;
    loop_id housekeeping_ = 0;
    std::unordered_map<const model_object*, bridged> objects_;
    std::unordered_map<std::string, const model_object*> ids_;     // every id, to its one object
    std::unordered_map<std::string, const model_object*> stables_; // every root of unique ids
    uint64_t commands_ = 0;
    uint64_t refused_ = 0; // commands refused before anything was sent
    std::string version_;
    loop_id inventory_timer_ = 0; // <base>/bridge/devices, once a turn however much changed
    std::string renames_path_;     // empty: renames are not kept
    std::string config_file_;      // where configured names come from
    rename_table renames_;         // as the file holds them
};
