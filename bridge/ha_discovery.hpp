// Home Assistant's MQTT discovery, from the class descriptions: which entity
// each property becomes, the air conditioner's climate entity and the water
// heater's, the device block every entity names, and each entity's unique id.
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

struct discovery_target {
    std::string ha_prefix;
    std::string base;
    const maker_rows* makers = nullptr; // the user's maker names; null: the published ones alone
};

// Every discovery message of one object: one entity per readable property
// that has one, and a climate or water_heater entity where the class allows.
std::vector<discovery_message> discovery_messages(const discovery_target& target, const object_identity& identity,
                                                  const model_node& node, const model_object& object,
                                                  const bridged_object_values& values);
