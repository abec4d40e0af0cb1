// Home Assistant's MQTT discovery, from the class descriptions: which entity
// each property becomes, named, placed and marked as the catalogue says; the
// native entities of the classes that have one; the device block every
// entity names, and each entity's unique id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/property_facts.hpp"
#include "service/live_model.hpp"
#include "service/object_identity.hpp"

// Which entity a property becomes; empty for none.
std::string entity_component(const property_facts& facts, bool settable);

struct discovery_message {
    std::string topic;
    nlohmann::ordered_json config;
};

// An entity held back: a count whose coefficients do not make it an amount yet.
struct held_entity {
    std::string key;
    std::string topic;  // its discovery topic
    std::string reason; // "0xD3 is 0"
};

struct discovery_target {
    std::string ha_prefix;
    std::string base;
    std::vector<uint8_t> only = {};   // the properties that may have entities; empty: every one
    std::vector<uint8_t> hidden = {}; // properties that have none
    const maker_rows* makers = nullptr; // the user's maker names; null: the published ones alone
};

// Whether the node's announcements reach the service, beside each of its objects' values:
// "ON" on <base>/<id>/multicastBlocked while they look blocked, else "OFF", and what to check
// on <base>/<id>/multicastBlocked/attributes. Only nodes on the LAN announce by multicast.
constexpr const char* MULTICAST_KEY = "multicastBlocked";
inline bool announces_by_multicast(const model_node& node) { return node.address.link == 0; }

// Every discovery message of one object: the native entity of its class (climate,
// water_heater, light, cover, lock, fan) where it has one, and one entity per property
// that has a shape Home Assistant shows and a value heard (a button: one it may be sent).
// A count that coefficients scale waits until they make it an amount: *held (when given)
// gets each, with why.
std::vector<discovery_message> discovery_messages(const discovery_target& target, const object_identity& identity,
                                                  const model_node& node, const model_object& object,
                                                  const bridged_object_values& values,
                                                  std::vector<held_entity>* held = nullptr);

// The problem of the object's node's multicast, beside its other entities: a diagnostic
// binary_sensor on <base>/<id>/multicastBlocked, its attributes saying what to check.
discovery_message multicast_discovery(const discovery_target& target, const object_identity& identity,
                                      const model_node& node, const model_object& object);
