#include "bridge/mqtt_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bridge/set_command.hpp"
#include "describe/catalogue.hpp"
#include "engine/frame.hpp"
#include "engine/property_map.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr uint64_t SETTLE_WAIT_MS = 30000;       // the longest an object waits for its 0x83
constexpr uint64_t HOUSEKEEPING_MS = 5000;
constexpr size_t REQUEST_ECHO_MAX = 256;         // of a command's payload, in its result
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// Properties whose change alters an object's entities or its device block: its version,
// maker and product code, and its property maps.
bool changes_discovery(uint8_t epc)
{
    return epc == EPC_VERSION || epc == EPC_MANUFACTURER || epc == EPC_PRODUCT_CODE ||
           catalogue_meaning_of(0x0000, epc) == catalogue_meaning::property_map;
}

// The device block is whole once each fact it shows has come or is known not to come (the
// object does not offer it, or the configuration polls other properties only).
bool device_block_complete(const model_object& object, const std::vector<uint8_t>& polled)
{
    if (!object.maps_known) {
        return false;
    }
    for (uint8_t epc : {EPC_VERSION, EPC_MANUFACTURER, EPC_PRODUCT_CODE}) {
        const bool comes = polled.empty() || std::find(polled.begin(), polled.end(), epc) != polled.end();
        if (comes && object.readable(epc) && object.value(epc) == nullptr && !property_map_has(object.refused, epc)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> split_levels(std::string_view topic)
{
    std::vector<std::string_view> levels;
    for (size_t start = 0;;) {
        size_t slash = topic.find('/', start);
        levels.push_back(topic.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return levels;
        }
        start = slash + 1;
    }
}

// A payload as text that JSON can carry, cut to a length a result may echo.
std::string echo_of(std::string_view payload)
{
    return std::string(payload.substr(0, std::min(payload.size(), REQUEST_ECHO_MAX)));
}

mqtt_link_settings link_settings_of(const bridge_settings& settings)
{
    mqtt_link_settings link;
    link.broker = settings.broker;
    link.ca_file = settings.ca_file;
    link.state_topic = settings.base + "/bridge/state";
    link.subscriptions = {settings.base + "/+/set", settings.base + "/+/get", settings.base + "/+/+/set"};
    if (settings.ha) {
        link.subscriptions.push_back(settings.ha_prefix + "/status");
    }
    link.queue_limit = settings.queue_limit;
    return link;
}

} // namespace

mqtt_bridge::mqtt_bridge(home_service& service, bridge_settings settings, std::unique_ptr<mqtt_link> link)
    : service_(service), settings_(std::move(settings)), link_(std::move(link))
{
    if (link_ == nullptr) {
        link_ = make_mosquitto_link(service_.loop(), link_settings_of(settings_),
                                    [&service](const char* event, const auto& fields) { service.log(event, fields); });
    }
    // The link holds the password now: ours is not kept longer than needed.
    explicit_bzero(settings_.broker.password.data(), settings_.broker.password.size());
    settings_.broker.password.clear();
    link_->set_events({[this] { republish_all(); },
                       [this](const std::string& topic, std::string_view payload, bool retained) {
                           message(topic, payload, retained);
                       }});
}

mqtt_bridge::~mqtt_bridge() { service_.loop().remove(housekeeping_); }

bool mqtt_bridge::start(std::string* error)
{
    if (!link_->start(error)) {
        return false;
    }
    // Objects that wait for their identification, and entities of objects
    // long unavailable, are looked after from the loop's first turn on.
    housekeeping_ = service_.loop().add_timer(0, HOUSEKEEPING_MS, [this] { check_removals(now_msec()); });
    return true;
}

bridge_figures mqtt_bridge::figures() const
{
    mqtt_link_figures link = link_->figures();
    bridge_figures out;
    out.connected = link.connected;
    out.reconnects = link.reconnects;
    out.published = link.published;
    out.dropped = link.dropped;
    out.commands = commands_;
    out.refused = refused_;
    return out;
}

void mqtt_bridge::message(const std::string& topic, std::string_view payload, bool retained)
{
    if (settings_.ha && topic == settings_.ha_prefix + "/status") {
        if (payload == ONLINE) {
            republish_all(); // Home Assistant started again and forgot its entities
        }
        return;
    }
    command(topic, payload, retained);
}

void mqtt_bridge::stopping() { link_->stop(); }

bool mqtt_bridge::stopped() const { return link_->stopped(); }

void mqtt_bridge::enqueue(const std::string& topic, std::string payload, bool retain)
{
    link_->publish(topic, std::move(payload), retain);
}

// ---- objects ----------------------------------------------------------------------

mqtt_bridge::bridged* mqtt_bridge::entry_of(const model_object& object)
{
    auto it = objects_.find(&object);
    return it != objects_.end() ? &it->second : nullptr;
}

mqtt_bridge::bridged* mqtt_bridge::entry_by_id(std::string_view id)
{
    auto it = ids_.find(std::string(id));
    return it != ids_.end() ? entry_of(*it->second) : nullptr;
}

void mqtt_bridge::object_found(const model_node& node, const model_object& object)
{
    if (is_node_profile_class(object.eoj) || entry_of(object) != nullptr) {
        return;
    }
    bridged& entry = objects_[&object];
    entry.node = &node;
    entry.object = &object;
    entry.found_at = now_msec();
    settle(entry, entry.found_at, false);
}

void mqtt_bridge::settle(bridged& entry, uint64_t now, bool force)
{
    if (entry.identity.settled) {
        return;
    }
    object_identity identity = identify_object(*entry.node, *entry.object);
    if (!identity.settled && !force && now < entry.found_at + SETTLE_WAIT_MS) {
        return;
    }
    identity.settled = true;
    entry.identity = unique_identity(entry, std::move(identity));
    ids_[entry.identity.id] = entry.object;
    stables_[entry.identity.stable] = entry.object;
    publish_object(entry, true);
}

// Any device may claim another's identification number and EOJ, or a name be given twice:
// the later one gets a suffix that stays while the devices do. Objects of one node sharing
// a number say their EOJ; a copy elsewhere says its address; a number is the last resort.
object_identity mqtt_bridge::unique_identity(const bridged& entry, object_identity identity) const
{
    auto holder = [this](const std::string& id, const std::string& stable) -> const model_object* {
        if (auto it = ids_.find(id); it != ids_.end()) {
            return it->second;
        }
        auto it = stables_.find(stable);
        return it != stables_.end() ? it->second : nullptr;
    };
    const model_object* taken_by = holder(identity.id, identity.stable);
    if (taken_by == nullptr || taken_by == entry.object) {
        return identity;
    }
    const std::string eoj = "-" + topic_safe(eoj_text(entry.object->eoj));
    const std::string address = "-" + topic_safe(entry.node->address_text);
    const bool same_node = entry.node->objects.end() !=
                           std::find_if(entry.node->objects.begin(), entry.node->objects.end(),
                                        [taken_by](const auto& object) { return object.get() == taken_by; });
    std::vector<std::string> suffixes;
    if (same_node) {
        suffixes.push_back(eoj);
    }
    suffixes.push_back(address);
    suffixes.push_back(address + eoj);
    // Each object holds at most two of these numbers (its id, its root): one of them is free.
    for (size_t n = 2; n <= 2 * ids_.size() + 2; ++n) {
        suffixes.push_back("-" + std::to_string(n));
    }
    for (const std::string& suffix : suffixes) {
        if (holder(identity.id + suffix, identity.stable + suffix) == nullptr) {
            service_.log("mqtt_id_taken", {{"id", identity.id},
                                           {"address", entry.node->address_text},
                                           {"eoj", eoj_text(entry.object->eoj)},
                                           {"given", identity.id + suffix}});
            identity.id += suffix;
            identity.stable += suffix;
            break;
        }
    }
    return identity;
}

void mqtt_bridge::values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs)
{
    object_found(node, object);
    bridged* entry = entry_of(object);
    if (entry == nullptr) {
        return;
    }
    if (!entry->identity.settled) {
        settle(*entry, now_msec(), false);
        return;
    }
    bridged_object_values values = object_values(node, object);
    publish_values(*entry, values, &epcs);
    // Entities come with their values, and amounts with their scale.
    const std::vector<uint8_t> scaling = catalogue_scaling_epcs(catalogue_class_of(object.eoj));
    auto affects = [&](uint8_t epc) {
        return changes_discovery(epc) || (epc >= 0x80 && !entry->considered[epc - 0x80u]) ||
               std::find(scaling.begin(), scaling.end(), epc) != scaling.end();
    };
    if (settings_.ha && !entry->removed && std::any_of(epcs.begin(), epcs.end(), affects)) {
        publish_discovery(*entry, values);
    }
}

void mqtt_bridge::availability_changed(const model_node& node, const model_object& object)
{
    object_found(node, object);
    bridged* entry = entry_of(object);
    if (entry == nullptr || !entry->identity.settled) {
        return;
    }
    if (object.available && entry->removed) {
        entry->removed = false;
        publish_object(*entry, true);
        return;
    }
    enqueue(settings_.base + "/" + entry->identity.id + "/availability", object.available ? ONLINE : OFFLINE);
}

void mqtt_bridge::publish_object(bridged& entry, bool with_discovery)
{
    if (!entry.identity.settled) {
        return;
    }
    bridged_object_values values = object_values(*entry.node, *entry.object);
    if (with_discovery && settings_.ha && !entry.removed) {
        publish_discovery(entry, values, true);
    }
    enqueue(settings_.base + "/" + entry.identity.id + "/availability", entry.object->available ? ONLINE : OFFLINE);
    publish_values(entry, values, nullptr);
}

void mqtt_bridge::publish_values(const bridged& entry, const bridged_object_values& values,
                                 const std::vector<uint8_t>* only)
{
    const std::string prefix = settings_.base + "/" + entry.identity.id + "/";
    json state = json::object();
    for (const bridged_value& value : values.values) {
        json item;
        item["value"] = value.value;
        if (!value.unit.empty()) {
            item["unit"] = value.unit;
        }
        item["at"] = value.at;
        state[value.key] = std::move(item);
        if (only != nullptr && std::find(only->begin(), only->end(), value.epc) == only->end()) {
            continue;
        }
        // A count without its scale is no amount: its entity is unavailable, its topic keeps the last amount.
        if (value.scaled) {
            enqueue(prefix + value.key + "/availability", value.unscaled ? OFFLINE : ONLINE);
        }
        if (!value.unscaled) {
            enqueue(prefix + value.key, value.payload);
        }
    }
    enqueue(prefix + "state", state.dump(-1, ' ', false, json::error_handler_t::replace));
}

void mqtt_bridge::publish_discovery(bridged& entry, const bridged_object_values& values, bool again)
{
    // The configuration's device: entities of what it polls, less what it hides; or none at all.
    discovery_target target{settings_.ha_prefix, settings_.base, {}, {}};
    const model_object& object = *entry.object;
    auto device = std::find_if(settings_.devices.begin(), settings_.devices.end(), [&](const configured_device& d) {
        return !object.name.empty() && d.name == object.name;
    });
    if (device != settings_.devices.end()) {
        target.only = device->properties;
        target.hidden = device->hide;
    }
    // Announced once the device block is whole (or its facts waited for long enough).
    if (!device_block_complete(object, target.only) && now_msec() < entry.found_at + SETTLE_WAIT_MS) {
        return;
    }
    std::vector<held_entity> held;
    std::vector<discovery_message> messages;
    if (!settings_.ha_named_only || device != settings_.devices.end()) {
        messages = discovery_messages(target, entry.identity, *entry.node, object, values, &held);
    }
    std::unordered_map<std::string, std::string> sent;
    for (discovery_message& message : messages) {
        std::string config = message.config.dump(-1, ' ', false, json::error_handler_t::replace);
        // One message per entity: again only when it changed, or Home Assistant asks for all.
        auto before = entry.discovery_sent.find(message.topic);
        if (again || before == entry.discovery_sent.end() || before->second != config) {
            enqueue(message.topic, config);
        }
        sent.emplace(std::move(message.topic), std::move(config));
    }
    // An entity that waits for its scale stays, unavailable; one the object no longer offers is taken away.
    std::string reasons;
    for (const held_entity& h : held) {
        reasons += (reasons.empty() ? "" : "; ") + h.key + ": " + h.reason;
        if (auto kept = entry.discovery_sent.find(h.topic); kept != entry.discovery_sent.end()) {
            sent.emplace(kept->first, kept->second);
        }
    }
    for (const auto& [old, config] : entry.discovery_sent) {
        if (!sent.contains(old)) {
            enqueue(old, "");
        }
    }
    if (reasons != entry.held) {
        if (!reasons.empty()) {
            service_.log("ha_entities_wait", {{"id", entry.identity.id}, {"for", reasons}});
        }
        entry.held = reasons;
    }
    entry.discovery_sent = std::move(sent);
    entry.announced = true;
    for (const bridged_value& value : values.values) {
        entry.considered[value.epc - 0x80u] = true;
    }
}

void mqtt_bridge::remove_entities(bridged& entry)
{
    for (const auto& [topic, config] : entry.discovery_sent) {
        enqueue(topic, ""); // an empty retained config removes the entity
    }
    entry.discovery_sent.clear();
    entry.removed = true;
    service_.log("ha_removed", {{"id", entry.identity.id}, {"address", entry.node->address_text},
                                {"eoj", eoj_text(entry.object->eoj)}});
}

void mqtt_bridge::republish_all()
{
    for (auto& [object, entry] : objects_) {
        publish_object(entry, true);
    }
}

void mqtt_bridge::check_removals(uint64_t now)
{
    for (auto& [object, entry] : objects_) {
        if (!entry.identity.settled) {
            settle(entry, now, false);
        } else if (settings_.ha && !entry.announced && !entry.removed) {
            publish_discovery(entry, object_values(*entry.node, *object)); // its device block waited long enough
        }
    }
    if (!settings_.ha || settings_.remove_after_s == 0) {
        return;
    }
    const auto limit = std::chrono::seconds(settings_.remove_after_s);
    const auto wall = std::chrono::system_clock::now();
    for (auto& [object, entry] : objects_) {
        if (entry.identity.settled && !entry.removed && !object->available && wall - object->last_heard > limit) {
            remove_entities(entry);
        }
    }
}

// ---- commands ---------------------------------------------------------------------

void mqtt_bridge::reply(const std::string& id, json result)
{
    enqueue(settings_.base + "/" + id + "/result", result.dump(-1, ' ', false, json::error_handler_t::replace), false);
}

void mqtt_bridge::command(const std::string& topic, std::string_view payload, bool retained)
{
    const std::string prefix = settings_.base + "/";
    if (!topic.starts_with(prefix)) {
        return;
    }
    std::vector<std::string_view> levels = split_levels(std::string_view(topic).substr(prefix.size()));
    const bool get = levels.size() == 2 && levels[1] == "get";
    const bool whole = levels.size() == 2 && levels[1] == "set";
    if (!get && !whole && !(levels.size() == 3 && levels[2] == "set")) {
        return;
    }
    ++commands_;
    json result;
    result["request"] = {{"topic", topic}, {"payload", echo_of(payload)}};
    bridged* entry = entry_by_id(levels[0]);
    std::string error;
    if (entry == nullptr) {
        error = "no device " + std::string(levels[0]) + " under " + settings_.base;
    } else if (retained) {
        // A retained command would be carried out again at every reconnect.
        error = "a retained command is not carried out: publish it without the retain flag";
    } else if (get) {
        if (!service_.requests().refresh(entry->node->address, entry->object->eoj, now_msec())) {
            error = "the device is not in the model";
        }
    } else {
        write_command(*entry, topic, payload, whole);
        return;
    }
    result["ok"] = error.empty();
    if (!error.empty()) {
        result["error"] = error;
        ++refused_;
    }
    reply(entry != nullptr ? entry->identity.id : std::string("bridge"), std::move(result));
}

void mqtt_bridge::write_command(const bridged& entry, const std::string& topic, std::string_view payload, bool whole)
{
    const model_object& object = *entry.object;
    set_command parsed = whole ? parse_object_set(object, payload)
                               : parse_property_set(object, split_levels(topic)[2], payload);
    json request = {{"topic", topic}, {"payload", echo_of(payload)}};
    const std::string id = entry.identity.id;
    if (!parsed.writable()) {
        json result;
        result["request"] = request;
        result["ok"] = false;
        json items = json::array();
        for (const command_item& item : parsed.items) {
            json line = {{"property", item.key}, {"value", item.text}};
            if (item.epc != 0) {
                line["epc"] = epc_text(item.epc);
            }
            line["accepted"] = false;
            line["reason"] = item.refusal.empty() ? "not sent: another property was refused" : item.refusal;
            items.push_back(std::move(line));
        }
        result["properties"] = std::move(items);
        if (!parsed.error.empty()) {
            result["error"] = parsed.error;
        }
        ++refused_;
        reply(id, std::move(result));
        return;
    }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
    for (const command_item& item : parsed.items) {
        values.emplace_back(item.epc, item.bytes);
    }
    const model_node* node = entry.node;
    auto done = [this, id, request, items = parsed.items, node, &object](const write_outcome& outcome) {
        bridged_object_values now = object_values(*node, object);
        json result;
        result["request"] = request;
        bool all = outcome.error.empty();
        json lines = json::array();
        for (const command_item& item : items) {
            json line = {{"property", item.key}, {"epc", epc_text(item.epc)}, {"value", item.text}};
            auto done_item = std::find_if(outcome.items.begin(), outcome.items.end(),
                                          [&](const write_outcome::item& o) { return o.epc == item.epc; });
            const bool accepted = done_item != outcome.items.end() && done_item->accepted;
            const bool confirmed = done_item != outcome.items.end() && done_item->confirmed;
            line["accepted"] = accepted;
            line["confirmed"] = confirmed;
            line["read_back"] = nullptr;
            if (done_item != outcome.items.end() && done_item->read_back) {
                auto value = std::find_if(now.values.begin(), now.values.end(),
                                          [&](const bridged_value& v) { return v.epc == item.epc; });
                line["read_back"] = value != now.values.end() ? value->value : json(nullptr);
            }
            all = all && confirmed;
            lines.push_back(std::move(line));
        }
        result["ok"] = all;
        result["properties"] = std::move(lines);
        if (!outcome.error.empty()) {
            result["error"] = outcome.error;
        }
        reply(id, std::move(result));
    };
    if (!service_.requests().write(node->address, object.eoj, values, done, now_msec())) {
        json result;
        result["request"] = request;
        result["ok"] = false;
        result["error"] = "the device has too many requests waiting: try again later";
        ++refused_;
        reply(id, std::move(result));
    }
}
