/*
 * Builds the JSON texts of the bridge's own topics and reads the requests sent to it. bridge_info
 * and inventory_entry turn settings and the object model into JSON, with null where a value is
 * absent. read_bridge_request takes a payload apart into a bridge_request; a payload it cannot
 * accept is reported in the error field, not thrown. The caller passes that same request to
 * bridge_response, which puts its transaction back into the answer, and uses request_text to take
 * text fields out of the body. No state is kept between calls.
 */
#include "bridge/bridge_api.hpp"

#include <algorithm>

#include "bridge/ha_discovery.hpp"
#include "bridge/property_facts.hpp"
#include "describe/catalogue.hpp"
#include "engine/hex_text.hpp"
#include "engine/property_map.hpp"

namespace {

using json = nlohmann::ordered_json;


} // namespace

json bridge_info(const bridge_settings& settings, std::string_view version, std::string_view protocol)
{
    json info;
    info["version"] = version;
    info["protocol"] = protocol;
    json mqtt;
    mqtt["url"] = settings.broker.shown; // its password masked
    mqtt["client_id"] = settings.client_id.empty() ? json(nullptr) : json(settings.client_id);
    mqtt["protocol"] = settings.protocol;
    mqtt["base"] = settings.base;
    mqtt["ha_prefix"] = settings.ha_prefix;
    mqtt["ha"] = settings.ha;
    mqtt["remove_after"] = settings.remove_after_s;
    json config;
    config["mqtt"] = std::move(mqtt);
    config["metrics"] = settings.metrics ? json(settings.metrics_at.address + ":" + std::to_string(settings.metrics_at.port))
                                         : json(nullptr);
    config["maker_codes"] = settings.makers.path.empty() ? json(nullptr) : json(settings.makers.path);
    info["config"] = std::move(config);
    info["requests"] = BRIDGE_REQUESTS;
    return info;
}

json inventory_entry(const object_identity& identity, std::string_view name, std::string_view name_from,
                     const model_node& node, const model_object& object, const maker_rows& makers)
{
    json entry;
    entry["id"] = identity.id;
    // Built from the stable part of the identity, with the same prefix as the device identifier in
    // the discovery messages, so the two can be matched.
    entry["unique_id"] = "tavrisk_" + identity.stable;
    entry["name"] = name;
    entry["name_from"] = name_from;
    entry["address"] = node.address_text;
    entry["eoj"] = eoj_text(object.eoj);
    const char* class_name = catalogue_class_name(object.eoj);
    entry["class"] = class_name != nullptr ? json(class_name) : json(nullptr);
    const std::string maker = manufacturer_of(node, object, makers);
    entry["manufacturer"] = maker.empty() ? json(nullptr) : json(maker);
    entry["available"] = object.available;
    // Null for a node that announces by another link than the LAN's multicast.
    entry["multicast_blocked"] = announces_by_multicast(node) ? json(node.multicast_blocked) : json(nullptr);
    // A time of zero since the epoch stands for an object not heard yet and becomes null instead
    // of a date in 1970.
    entry["last_seen"] = object.last_heard.time_since_epoch().count() != 0 ? json(utc_text(object.last_heard))
                                                                          : json(nullptr);
    // Dropping the low byte removes the instance number: 0x013001 and 0x013002 both give class
    // 0x0130.
    const auto class_code = static_cast<uint16_t>((object.eoj >> 8) & 0xFFFF);
    json properties = json::array();
    // The counter is wider than a byte on purpose: a uint8_t would wrap from 0xFF to 0 and the
    // loop would not end.
    for (unsigned epc = 0x80; epc <= 0xFF; ++epc) {
        const auto code = static_cast<uint8_t>(epc);
        const bool get = property_map_has(object.get_map, code);
        const bool set = property_map_has(object.set_map, code);
        const bool anno = property_map_has(object.anno_map, code);
        // A property in none of the three maps is still listed when a value is held for it; its
        // access array is then empty.
        if (!get && !set && !anno && object.value(code) == nullptr) {
            continue;
        }
        const property_facts facts = describe_property_facts(class_code, code);
        json property;
        property["key"] = property_key(object.eoj, code);
        property["epc"] = epc_text(code);
        property["title"] = facts.name;
        property["unit"] = facts.unit.empty() ? json(nullptr) : json(facts.unit);
        json access = json::array();
        for (auto [on, word] : {std::pair{get, "get"}, std::pair{set, "set"}, std::pair{anno, "announce"}}) {
            if (on) {
                access.push_back(word);
            }
        }
        property["access"] = std::move(access);
        if (!facts.states.empty()) {
            json states = json::array();
            for (const state_fact& state : facts.states) {
                states.push_back({{"key", state.key}, {"label", state.label}});
            }
            property["states"] = std::move(states);
        }
        properties.push_back(std::move(property));
    }
    entry["properties"] = std::move(properties);
    return entry;
}

// The name becomes a topic level, so one that topic_safe would alter is refused rather than
// changed.
bool is_request_name(std::string_view name)
{
    return !name.empty() && name.size() <= BRIDGE_REQUEST_NAME_MAX && topic_safe(name) == name;
}

// The checks run from cheap to specific: size before parsing, then the transaction, then the name.
// An unknown request therefore still carries its transaction into the error response, while an
// oversized or unparsable payload leaves it null.
bridge_request read_bridge_request(std::string_view name, std::string_view payload)
{
    bridge_request request;
    request.name = std::string(name);
    if (payload.size() > BRIDGE_REQUEST_PAYLOAD_MAX) {
        request.error = "the request is larger than " + std::to_string(BRIDGE_REQUEST_PAYLOAD_MAX) + " bytes";
        return request;
    }
    if (!payload.empty()) {
        // With exceptions turned off, a syntax error yields a discarded value, which is tested
        // next. An empty payload skips this and keeps the default empty object.
        json body = json::parse(payload, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            request.error = "the request is not a JSON object";
            return request;
        }
        request.body = std::move(body);
    }
    // The caller's id comes back as it was given: a number, or text within a bound.
    if (auto it = request.body.find("transaction"); it != request.body.end()) {
        if (it->is_number() || (it->is_string() && it->get_ref<const std::string&>().size() <= BRIDGE_TRANSACTION_MAX)) {
            request.transaction = *it;
        } else {
            request.error = "transaction: expected a number or text of up to " + std::to_string(BRIDGE_TRANSACTION_MAX) +
                            " bytes";
        }
        // Taken out whether accepted or not, so that what remains in the body is the request's own
        // fields.
        request.body.erase(it);
    }
    // An earlier error is kept: the name is looked up only while none is set.
    if (request.error.empty() && std::find_if(std::begin(BRIDGE_REQUESTS), std::end(BRIDGE_REQUESTS),
                                              [&](const char* known) { return name == known; }) ==
                                     std::end(BRIDGE_REQUESTS)) {
        std::string known;
        for (const char* each : BRIDGE_REQUESTS) {
            known += (known.empty() ? "" : ", ") + std::string(each);
        }
        request.error = "no request " + std::string(name) + " (known: " + known + ")";
    }
    return request;
}

json bridge_response(const bridge_request& request, const std::string& error, json data)
{
    json response;
    response["status"] = error.empty() ? "ok" : "error";
    // Null data becomes an empty object, so a reader finds an object there even when the request
    // had nothing to return.
    response["data"] = data.is_null() ? json::object() : std::move(data);
    if (!error.empty()) {
        response["error"] = error;
    }
    if (!request.transaction.is_null()) {
        response["transaction"] = request.transaction;
    }
    return response;
}

// Empty text counts as text. On failure *out is left as it was, and on success *why is.
bool request_text(const bridge_request& request, const char* key, std::string* out, std::string* why)
{
    auto it = request.body.find(key);
    if (it == request.body.end() || !it->is_string()) {
        *why = std::string(key) + ": expected text";
        return false;
    }
    *out = it->get<std::string>();
    return true;
}
