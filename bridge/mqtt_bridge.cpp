#include "bridge/mqtt_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/select.h>

#include "bridge/loaded_libraries.hpp"
#include "bridge/set_command.hpp"
#include "describe/catalogue.hpp"
#include "engine/frame.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr int KEEPALIVE_SECONDS = 30;
constexpr uint64_t MISC_INTERVAL_MS = 1000;      // libmosquitto's keepalive work
constexpr uint64_t BACKOFF_FIRST_MS = 1000;
constexpr uint64_t BACKOFF_LAST_MS = 60000;
constexpr uint64_t CONNECT_TIMEOUT_MS = 10000;   // from the attempt to the broker's answer
constexpr uint64_t SETTLE_WAIT_MS = 30000;       // the longest an object waits for its 0x83
constexpr uint64_t HOUSEKEEPING_MS = 5000;
constexpr size_t REQUEST_ECHO_MAX = 256;         // of a command's payload, in its result
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// Properties whose change alters an object's entities or its device block: its version,
// maker and product code, and its property maps.
bool changes_discovery(uint8_t epc)
{
    return epc == 0x82 || epc == 0x8A || epc == 0x8C ||
           catalogue_meaning_of(0x0000, epc) == catalogue_meaning::property_map;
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

} // namespace

mqtt_bridge::mqtt_bridge(home_service& service, bridge_settings settings)
    : service_(service), settings_(std::move(settings))
{
}

mqtt_bridge::~mqtt_bridge()
{
    if (client_ != nullptr) {
        library_->destroy(client_);
    }
    explicit_bzero(settings_.broker.password.data(), settings_.broker.password.size());
}

bool mqtt_bridge::start(std::string* error)
{
    std::string why;
    library_ = open_mosquitto(&why);
    if (library_ == nullptr) {
        *error = "the MQTT bridge needs libmosquitto (Debian's libmosquitto1): " + why;
        return false;
    }
    client_ = library_->create(nullptr, true, this);
    if (client_ == nullptr) {
        *error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return false;
    }
    const mqtt_endpoint& broker = settings_.broker;
    if (!broker.user.empty() &&
        library_->username_pw_set(client_, broker.user.c_str(), broker.has_password ? broker.password.c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS) {
        *error = "the MQTT user or password is not valid UTF-8";
        return false;
    }
    // The client holds its own copy: ours is not kept longer than needed.
    explicit_bzero(settings_.broker.password.data(), settings_.broker.password.size());
    settings_.broker.password.clear();
    if (broker.tls) {
        const char* ca = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
        int rc = library_->tls_set(client_, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "TLS for the broker: " + std::string(library_->strerror(rc)) +
                     (ca != nullptr ? " (CA file " + settings_.ca_file + ")" : "");
            return false;
        }
    }
    const std::string will = settings_.base + "/bridge/state";
    library_->will_set(client_, will.c_str(), static_cast<int>(std::strlen(OFFLINE)), OFFLINE, 1, true);
    library_->connect_callback_set(client_, on_connect);
    library_->disconnect_callback_set(client_, on_disconnect);
    library_->message_callback_set(client_, on_message);
    next_attempt_ = 0;
    return true;
}

// ---- the connection -------------------------------------------------------------

void mqtt_bridge::attempt(uint64_t now)
{
    const mqtt_endpoint& broker = settings_.broker;
    int rc = ever_tried_ ? library_->reconnect_async(client_)
                         : library_->connect_async(client_, broker.host.c_str(), broker.port, KEEPALIVE_SECONDS);
    ever_tried_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        state_ = link_state::connecting; // so that lost() says why and waits
        lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : library_->strerror(rc), 0);
        return;
    }
    state_ = link_state::connecting;
    connect_deadline_ = now + CONNECT_TIMEOUT_MS;
    next_misc_ = now + MISC_INTERVAL_MS;
}

void mqtt_bridge::on_connect(mosquitto*, void* self, int rc) { static_cast<mqtt_bridge*>(self)->connected(rc); }

void mqtt_bridge::on_disconnect(mosquitto*, void* self, int rc)
{
    static_cast<mqtt_bridge*>(self)->lost("the connection ended", rc == 0 ? 0 : MOSQ_ERR_CONN_LOST);
}

void mqtt_bridge::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* bridge = static_cast<mqtt_bridge*>(self);
    if (message == nullptr || message->topic == nullptr || message->payloadlen < 0) {
        return;
    }
    std::string topic = message->topic;
    std::string_view payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    if (bridge->settings_.ha && topic == bridge->settings_.ha_prefix + "/status") {
        if (payload == ONLINE) {
            bridge->republish_all(); // Home Assistant started again and forgot its entities
        }
        return;
    }
    bridge->command(topic, payload, message->retain);
}

void mqtt_bridge::connected(int rc)
{
    const std::string broker = settings_.broker.host + ":" + std::to_string(settings_.broker.port);
    if (rc != 0) {
        lost(("the broker refused the connection: " + std::string(library_->connack_string(rc))).c_str(), 0);
        return;
    }
    state_ = link_state::connected;
    figures_.connected = true;
    figures_.reconnects += ever_connected_ ? 1 : 0;
    ever_connected_ = true;
    backoff_ms_ = BACKOFF_FIRST_MS;
    last_failure_.clear();
    service_.log("mqtt_connected", {{"broker", broker}});
    const std::string base = settings_.base;
    for (const std::string& pattern : {base + "/+/set", base + "/+/get", base + "/+/+/set"}) {
        library_->subscribe(client_, nullptr, pattern.c_str(), 1);
    }
    if (settings_.ha) {
        library_->subscribe(client_, nullptr, (settings_.ha_prefix + "/status").c_str(), 1);
    }
    const std::string state = base + "/bridge/state";
    library_->publish(client_, nullptr, state.c_str(), static_cast<int>(std::strlen(ONLINE)), ONLINE, 1, true);
    republish_all();
}

void mqtt_bridge::lost(const char* why, int rc)
{
    if (state_ == link_state::waiting) {
        return;
    }
    const bool was_connected = state_ == link_state::connected;
    state_ = link_state::waiting;
    figures_.connected = false;
    if (stopping_) {
        return;
    }
    std::string reason = why;
    if (rc != 0) {
        reason += std::string(": ") + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : library_->strerror(rc));
    }
    const std::string broker = settings_.broker.host + ":" + std::to_string(settings_.broker.port);
    // A broker that stays away is said once, not at every attempt.
    if (was_connected || reason != last_failure_) {
        service_.log(was_connected ? "mqtt_disconnected" : "mqtt_unreachable",
                     {{"broker", broker}, {"reason", reason}, {"retry_ms", std::to_string(backoff_ms_)}});
    }
    last_failure_ = reason;
    next_attempt_ = service_clock_ms() + backoff_ms_;
    backoff_ms_ = std::min(backoff_ms_ * 2, BACKOFF_LAST_MS);
}

void mqtt_bridge::watch(fd_set* readable, fd_set* writable, int* max_fd)
{
    if (client_ == nullptr || state_ == link_state::waiting) {
        return;
    }
    int sock = library_->socket(client_);
    if (sock < 0 || sock >= FD_SETSIZE) {
        return;
    }
    FD_SET(sock, readable);
    if (library_->want_write(client_)) {
        FD_SET(sock, writable);
    }
    *max_fd = std::max(*max_fd, sock);
}

void mqtt_bridge::serve(const fd_set& readable, const fd_set& writable)
{
    if (client_ == nullptr || state_ == link_state::waiting) {
        return;
    }
    int sock = library_->socket(client_);
    if (sock < 0 || sock >= FD_SETSIZE) {
        return;
    }
    if (FD_ISSET(sock, &readable)) {
        if (int rc = library_->loop_read(client_, 1); rc != MOSQ_ERR_SUCCESS) {
            lost("reading from the broker failed", rc);
            return;
        }
    }
    if (state_ != link_state::waiting && FD_ISSET(sock, &writable)) {
        if (int rc = library_->loop_write(client_, 1); rc != MOSQ_ERR_SUCCESS) {
            lost("writing to the broker failed", rc);
            return;
        }
    }
    drain();
}

uint64_t mqtt_bridge::next_due() const
{
    if (client_ == nullptr) {
        return UINT64_MAX;
    }
    uint64_t due = next_removal_check_;
    if (state_ == link_state::waiting) {
        return std::min(due, next_attempt_);
    }
    due = std::min(due, next_misc_);
    return state_ == link_state::connecting ? std::min(due, connect_deadline_) : due;
}

void mqtt_bridge::run_due(uint64_t now)
{
    if (client_ == nullptr) {
        return;
    }
    if (state_ == link_state::waiting && now >= next_attempt_) {
        attempt(now);
    } else if (state_ != link_state::waiting && now >= next_misc_) {
        next_misc_ = now + MISC_INTERVAL_MS;
        if (int rc = library_->loop_misc(client_); rc != MOSQ_ERR_SUCCESS || library_->socket(client_) < 0) {
            lost("the connection to the broker closed", rc);
        }
    }
    if (state_ == link_state::connecting && now >= connect_deadline_) {
        lost("the broker did not answer", 0);
    }
    if (now >= next_removal_check_) {
        next_removal_check_ = now + HOUSEKEEPING_MS;
        check_removals(now);
    }
    drain();
}

void mqtt_bridge::stopping()
{
    if (client_ == nullptr || state_ != link_state::connected) {
        return;
    }
    stopping_ = true;
    // A clean end leaves no will behind: the bridge says offline itself.
    const std::string state = settings_.base + "/bridge/state";
    library_->publish(client_, nullptr, state.c_str(), static_cast<int>(std::strlen(OFFLINE)), OFFLINE, 1, true);
    library_->disconnect(client_);
    // At most a fifth of a second for the last words to leave.
    for (int turn = 0; turn < 10 && library_->want_write(client_); ++turn) {
        int sock = library_->socket(client_);
        if (sock < 0 || sock >= FD_SETSIZE) {
            break;
        }
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sock, &writable);
        timeval wait{0, 20000};
        if (select(sock + 1, nullptr, &writable, nullptr, &wait) > 0) {
            library_->loop_write(client_, 1);
        }
    }
}

// ---- the outgoing queue ---------------------------------------------------------

void mqtt_bridge::enqueue(const std::string& topic, std::string payload, bool retain)
{
    // A retained topic holds one value: a newer one replaces what still waits.
    std::string key = retain ? topic : topic + '\n' + std::to_string(++result_serial_);
    if (auto it = waiting_.find(key); it != waiting_.end()) {
        it->second.payload = std::move(payload);
    } else {
        while (waiting_.size() >= std::max<size_t>(settings_.queue_limit, 1) && !order_.empty()) {
            waiting_.erase(order_.front());
            order_.pop_front();
            ++figures_.dropped;
        }
        waiting_.emplace(key, outgoing{std::move(payload), retain});
        order_.push_back(std::move(key));
    }
    drain();
}

void mqtt_bridge::drain()
{
    // Handed over while the library's own queue is empty, so that it never grows.
    while (state_ == link_state::connected && !order_.empty() && !library_->want_write(client_)) {
        std::string key = std::move(order_.front());
        order_.pop_front();
        auto it = waiting_.find(key);
        if (it == waiting_.end()) {
            continue;
        }
        const std::string topic = key.substr(0, key.find('\n'));
        const outgoing& message = it->second;
        int rc = library_->publish(client_, nullptr, topic.c_str(), static_cast<int>(message.payload.size()),
                                   message.payload.empty() ? nullptr : message.payload.data(), 0, message.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            order_.push_front(std::move(key));
            lost("publishing failed", rc);
            return;
        }
        waiting_.erase(it);
        ++figures_.published;
    }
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
    entry.found_at = service_clock_ms();
    settle(entry, entry.found_at, false);
}

void mqtt_bridge::settle(bridged& entry, uint64_t now, bool force)
{
    if (entry.identity.settled) {
        return;
    }
    bridge_identity identity = identify_object(*entry.node, *entry.object);
    if (!identity.settled && !force && now < entry.found_at + SETTLE_WAIT_MS) {
        return;
    }
    // Two objects with one identification number: the later one's id says its EOJ.
    if (auto taken = ids_.find(identity.id); taken != ids_.end() && taken->second != entry.object) {
        identity.id += "-" + topic_safe(eoj_text(entry.object->eoj));
        identity.stable += "-" + topic_safe(eoj_text(entry.object->eoj));
    }
    identity.settled = true;
    entry.identity = identity;
    ids_[identity.id] = entry.object;
    publish_object(entry, true);
}

void mqtt_bridge::values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs)
{
    object_found(node, object);
    bridged* entry = entry_of(object);
    if (entry == nullptr) {
        return;
    }
    if (!entry->identity.settled) {
        settle(*entry, service_clock_ms(), false);
        return;
    }
    bridged_object_values values = object_values(node, object);
    publish_values(*entry, values, &epcs);
    if (settings_.ha && !entry->removed && std::any_of(epcs.begin(), epcs.end(), changes_discovery)) {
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
        publish_discovery(entry, values);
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
        if (only == nullptr || std::find(only->begin(), only->end(), value.epc) != only->end()) {
            enqueue(prefix + value.key, value.payload);
        }
    }
    enqueue(prefix + "state", state.dump(-1, ' ', false, json::error_handler_t::replace));
}

void mqtt_bridge::publish_discovery(bridged& entry, const bridged_object_values& values)
{
    std::vector<discovery_message> messages =
        discovery_messages({settings_.ha_prefix, settings_.base}, entry.identity, *entry.node, *entry.object, values);
    std::vector<std::string> topics;
    for (discovery_message& message : messages) {
        topics.push_back(message.topic);
        enqueue(message.topic, message.config.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // An entity the object no longer offers is taken away.
    for (const std::string& old : entry.discovery_topics) {
        if (std::find(topics.begin(), topics.end(), old) == topics.end()) {
            enqueue(old, "");
        }
    }
    entry.discovery_topics = std::move(topics);
}

void mqtt_bridge::remove_entities(bridged& entry)
{
    for (const std::string& topic : entry.discovery_topics) {
        enqueue(topic, ""); // an empty retained config removes the entity
    }
    entry.discovery_topics.clear();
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
    ++figures_.commands;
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
        if (!service_.requests().refresh(entry->node->address, entry->object->eoj, service_clock_ms())) {
            error = "the device is not in the model";
        }
    } else {
        write_command(*entry, topic, payload, whole);
        return;
    }
    result["ok"] = error.empty();
    if (!error.empty()) {
        result["error"] = error;
        ++figures_.refused;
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
        ++figures_.refused;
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
    if (!service_.requests().write(node->address, object.eoj, values, done, service_clock_ms())) {
        json result;
        result["request"] = request;
        result["ok"] = false;
        result["error"] = "the device has too many requests waiting: try again later";
        ++figures_.refused;
        reply(id, std::move(result));
    }
}
