// The bridge's own topics under <base>/bridge/: what the bridge is (info), the
// inventory of every object it bridges (devices), what happened to them (event),
// and requests with their responses. Here the texts are read and written; the
// bridge carries the requests out.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/live_model.hpp"
#include "service/object_identity.hpp"
#include "service/service_settings.hpp"

constexpr size_t BRIDGE_REQUEST_NAME_MAX = 32;
constexpr size_t BRIDGE_TRANSACTION_MAX = 128; // bytes of a transaction id that is text
constexpr size_t BRIDGE_REQUEST_PAYLOAD_MAX = 4096;

// The requests the bridge answers.
constexpr const char* BRIDGE_REQUESTS[] = {"rescan", "poll", "rename", "remove", "options"};

// <base>/bridge/info: the version, the MQTT version of the connection (protocol) and the
// settings in force, without secrets.
nlohmann::ordered_json bridge_info(const bridge_settings& settings, std::string_view version, std::string_view protocol);

// One object of <base>/bridge/devices: its identity, its name and where the name comes
// from ("configuration", "rename" or "automatic"), class, maker, availability, whether
// its node's multicast looks blocked, when it was last heard, and each property it
// offers as the catalogue knows it.
nlohmann::ordered_json inventory_entry(const object_identity& identity, std::string_view name, std::string_view name_from,
                                       const model_node& node, const model_object& object, const maker_rows& makers);

// A request as read from its topic level and payload (a JSON object, or empty for none).
struct bridge_request {
    std::string name;
    nlohmann::ordered_json transaction; // null when the caller gave none
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    std::string error; // why the payload is no request; empty when it is one
};

// Whether a topic level may name a request and its response topic.
bool is_request_name(std::string_view name);
bridge_request read_bridge_request(std::string_view name, std::string_view payload);

// The response: {"status": "ok", "data": ..., "transaction": ...}, or status "error" with the error.
nlohmann::ordered_json bridge_response(const bridge_request& request, const std::string& error,
                                       nlohmann::ordered_json data);

// The text field key of a request's body: true with *out, else false with *why.
bool request_text(const bridge_request& request, const char* key, std::string* out, std::string* why);
