/*
 * Turns changes in the service's model into MQTT publications, and incoming MQTT messages into
 * reads, writes and requests. An object goes from object_found through settle, which gives it an
 * identity, to publish_object; later changes publish what they touch. objects_ holds the entries,
 * while ids_ and stables_ tell which object holds an identity: unique_identity picks a free one,
 * take_identity and drop_identity keep both maps in step. Topics are built from the entry's
 * current id, so a rename empties the old ones before the identity is replaced. Timers made in
 * start() drive the waits, the removals and the gathered inventory updates.
 */
#include "bridge/mqtt_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bridge/bridge_api.hpp"
#include "bridge/set_command.hpp"
#include "describe/catalogue.hpp"
#include "engine/frame.hpp"
#include "engine/property_map.hpp"

namespace {

using json = nlohmann::ordered_json;

// publish_discovery waits as long for the facts of the device block. Both waits count from
// found_at: an object found at 100000 ms stops waiting at 130000, and acts on it at the next event
// or housekeeping turn, up to one HOUSEKEEPING_MS later.
constexpr uint64_t SETTLE_WAIT_MS = 30000;       // the longest an object waits for its 0x83
constexpr uint64_t HOUSEKEEPING_MS = 5000;
constexpr size_t REQUEST_ECHO_MAX = 256;         // of a command's payload, in its result
constexpr size_t NAME_MAX_BYTES = DEVICE_NAME_MAX; // a name given through a request, as the file's names
// The largest payload the bridge acts on, a command's or a request's: the link refuses larger
// ones, and with MQTT 5 asks the broker to hold them back.
constexpr size_t MESSAGE_PAYLOAD_MAX = std::max(COMMAND_PAYLOAD_MAX, BRIDGE_REQUEST_PAYLOAD_MAX);
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// Properties whose change alters an object's entities or its device block: its version,
// maker and product code, and its property maps.
bool changes_discovery(uint8_t epc)
{
    // The property maps are recognised by their meaning in the catalogue, so their codes are not
    // repeated here.
    return epc == EPC_VERSION || epc == EPC_MANUFACTURER || epc == EPC_PRODUCT_CODE ||
           catalogue_meaning_of(0x0000, epc) == catalogue_meaning::property_map;
}

// The device block is whole once each fact it shows has come or is known not to come (the
// object does not offer it, or refused it). The service reads them whatever a device's
// properties list.
bool device_block_complete(const model_object& object)
{
    // Without the maps nobody can tell a property the object lacks from one still to be read.
    if (!object.maps_known) {
        return false;
    }
    // A property that is readable but has no value yet is still awaited; one that is not readable
    // holds nothing up.
    for (uint8_t epc : {EPC_VERSION, EPC_MANUFACTURER, EPC_PRODUCT_CODE}) {
        if (object.readable(epc) && object.value(epc) == nullptr) {
            return false;
        }
    }
    return true;
}

// The levels are views into the topic, so the topic's text must outlive them. The result has at
// least one level, and empty levels are kept: "a//b" gives "a", "" and "b".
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
    // The cut counts bytes and may split a UTF-8 character; the replies are dumped with the
    // replacing error handler, which accepts that.
    return std::string(payload.substr(0, std::min(payload.size(), REQUEST_ECHO_MAX)));
}

// Made once, in the constructor: reconfigure reports a change of these settings as needing a
// restart instead of applying it.
mqtt_link_settings link_settings_of(const bridge_settings& settings)
{
    mqtt_link_settings link;
    link.broker = settings.broker;
    link.ca_file = settings.ca_file;
    link.client_id = settings.client_id;
    link.state_topic = settings.base + "/bridge/state";
    // "+" stands for exactly one level, so the patterns cover an object's set and get, one
    // property's set, and the bridge's requests. A request named "set" would fit the third pattern
    // too, which is why message() looks for the request prefix first.
    link.subscriptions = {settings.base + "/+/set", settings.base + "/+/get", settings.base + "/+/+/set",
                          settings.base + "/bridge/request/+"};
    // Also without discovery: a reload may turn it on.
    link.subscriptions.push_back(settings.ha_prefix + "/status");
    link.queue_limit = settings.queue_limit;
    link.mqtt5 = settings.protocol == "5";
    link.payload_limit = MESSAGE_PAYLOAD_MAX;
    return link;
}

} // namespace

// A link handed in is used as it is; without one a mosquitto link is made on the service's loop.
// The service is held by reference, by the bridge and by the link's log function, and must outlive
// both.
mqtt_bridge::mqtt_bridge(home_service& service, bridge_settings settings, std::unique_ptr<mqtt_link> link)
    : service_(service), settings_(std::move(settings)), link_(std::move(link))
{
    if (link_ == nullptr) {
        link_ = make_mosquitto_link(service_.loop(), link_settings_of(settings_),
                                    [&service](const char* event, const auto& fields) { service.log(event, fields); });
    }
    // The link holds the password now: ours is not kept longer than needed.
    explicit_bzero(settings_.broker.password.data(), settings_.broker.password.size());
    // Cleared after the wipe, not before: an emptied string has size 0 and the wipe would cover
    // nothing. has_password stays as it was, since reconfigure compares it.
    settings_.broker.password.clear();
    // The first handler sends the bridge's topics and then each object's full state, discovery
    // included, so a broker that kept nothing is filled again. The second routes incoming
    // messages.
    link_->set_events({[this] {
                           publish_bridge_topics();
                           republish_all();
                       },
                       [this](const std::string& topic, std::string_view payload, bool retained) {
                           message(topic, payload, retained);
                       }});
}

mqtt_bridge::~mqtt_bridge()
{
    // Both timers call into this object, so they must leave the loop before it goes; the loop has
    // to be alive still at this point.
    service_.loop().remove(housekeeping_);
    service_.loop().remove(inventory_timer_);
}

bool mqtt_bridge::start(std::string* error)
{
    // The link comes first: when it fails, no timer has been made and nothing runs.
    if (!link_->start(error)) {
        return false;
    }
    // Objects that wait for their identification, and entities of objects
    // long unavailable, are looked after from the loop's first turn on.
    housekeeping_ = service_.loop().add_timer(0, HOUSEKEEPING_MS, [this] { check_removals(now_msec()); });
    // Made unarmed. inventory_changed arms it for now and publish_bridge_topics disarms it, so ten
    // changes in one turn of the loop lead to one publication of the device list, not ten.
    inventory_timer_ = service_.loop().add_timer(LOOP_NEVER, 0, [this] { publish_bridge_topics(); });
    return true;
}

// Connection and traffic come from the link, commands and refusals from the bridge. A refused
// command counts in both of the bridge's counters.
bridge_figures mqtt_bridge::figures() const
{
    mqtt_link_figures link = link_->figures();
    bridge_figures out;
    out.connected = link.connected;
    out.reconnects = link.reconnects;
    out.published = link.published;
    out.dropped = link.dropped;
    out.oversized = link.oversized;
    out.protocol = link.protocol;
    out.commands = commands_;
    out.refused = refused_;
    return out;
}

// The order of the tests matters: Home Assistant's status topic, then the bridge's requests, then
// commands. A request topic such as bridge/request/set also has the shape of a property command
// and would otherwise be taken for one to a device called "bridge".
void mqtt_bridge::message(const std::string& topic, std::string_view payload, bool retained)
{
    if (topic == settings_.ha_prefix + "/status") {
        if (settings_.ha && payload == ONLINE) {
            republish_all(); // Home Assistant started again and forgot its entities
        }
        // Other status payloads, and any status while discovery is off, end here and are not tried
        // as commands.
        return;
    }
    const std::string requests = settings_.base + "/bridge/request/";
    if (topic.starts_with(requests)) {
        answer_request(topic.substr(requests.size()), payload, retained);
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
    // Entries are keyed by the object's address in memory, and hidden ones are found too: callers
    // that publish must test for them.
    auto it = objects_.find(&object);
    return it != objects_.end() ? &it->second : nullptr;
}

mqtt_bridge::bridged* mqtt_bridge::entry_by_id(std::string_view id)
{
    // The object pointer in ids_ is followed here, so object_removed has to take an object out of
    // the map before the object is gone.
    auto it = ids_.find(std::string(id));
    return it != ids_.end() ? entry_of(*it->second) : nullptr;
}

// May be called again for a known object: values_updated and availability_changed do so to be sure
// of an entry. Node profile objects get none, which is why those callers still test for null.
void mqtt_bridge::object_found(const model_node& node, const model_object& object)
{
    if (is_node_profile_class(object.eoj) || entry_of(object) != nullptr) {
        return;
    }
    bridged& entry = objects_[&object];
    // Node and object are kept as pointers, not copies, and are used until object_removed drops
    // the entry.
    entry.node = &node;
    entry.object = &object;
    entry.found_at = now_msec();
    settle(entry, entry.found_at, false);
}

// Gives an object its first identity and publishes it for the first time. It is tried when the
// object is found, at each value update and at each housekeeping turn, until the identification
// has come or the wait is over.
void mqtt_bridge::settle(bridged& entry, uint64_t now, bool force)
{
    if (entry.identity.settled) {
        return;
    }
    object_identity identity = identify_object(*entry.node, *entry.object);
    if (!identity.settled && !force && now < entry.found_at + SETTLE_WAIT_MS) {
        return;
    }
    // When the wait ran out the identity at hand is made final, so that the object is published at
    // all and this path is not taken again.
    identity.settled = true;
    recall_name(entry);
    // A kept rename replaces the id and the shown name but not the stable part, by which a device
    // is recognised after it moved.
    if (!entry.name.empty()) {
        identity.id = entry.name;
        identity.name = entry.name;
    }
    // Must come before unique_identity: it frees the identity of the object at the old address.
    // The other way round, the moved device would find its own id taken and get a suffix.
    hide_moved_holder(entry, identity);
    take_identity(entry, unique_identity(entry, std::move(identity)));
    publish_object(entry, true);
    event("found", entry);
}

// The identity the object would have if nobody else claimed it, with its rename and without a
// suffix. Pass it through unique_identity before taking it.
object_identity mqtt_bridge::identity_of(const bridged& entry) const
{
    object_identity identity = identify_object(*entry.node, *entry.object);
    identity.settled = true;
    if (!entry.name.empty()) {
        identity.id = entry.name;
        identity.name = entry.name;
    }
    return identity;
}

// Writes over whatever the maps hold under these keys, so the identity must come from
// unique_identity. The entry's earlier keys are not removed here: call drop_identity first when it
// had any.
void mqtt_bridge::take_identity(bridged& entry, object_identity identity)
{
    entry.identity = std::move(identity);
    ids_[entry.identity.id] = entry.object;
    stables_[entry.identity.stable] = entry.object;
    inventory_changed();
}

// The entry keeps its identity, so a caller may still log or announce the old id afterwards.
void mqtt_bridge::drop_identity(const bridged& entry)
{
    for (auto* map : {&ids_, &stables_}) {
        const std::string& key = map == &ids_ ? entry.identity.id : entry.identity.stable;
        // A key is erased while it still points to this object. A hidden object's old id may
        // belong to the newcomer by now, and dropping it again must not take it from there.
        if (auto it = map->find(key); it != map->end() && it->second == entry.object) {
            map->erase(it);
        }
    }
}

// A device that took a new address (DHCP) answers there with its own 0x83 and EOJ: once
// the object at the old address is unavailable it is the same device, and takes its
// entities with it; the object at the old address is left out until it answers there again.
bool mqtt_bridge::moved_to(const bridged& holder, const bridged& entry) const
{
    // The stable parts are computed afresh instead of taken from the entries, because a held one
    // may carry a suffix: "m1-2" would not match "m1" though both came from the same number. Two
    // objects that are both available never count as a move.
    return &holder != &entry && holder.node != entry.node && holder.object->eoj == entry.object->eoj &&
           !holder.object->available && entry.object->available && !holder.hidden && holder.identity.numbered &&
           identify_object(*holder.node, *holder.object).stable == identify_object(*entry.node, *entry.object).stable;
}

void mqtt_bridge::hide_moved_holder(const bridged& entry, const object_identity& identity)
{
    // Without an identification number nothing shows that two objects are the same device.
    if (!identity.numbered) {
        return;
    }
    // Looks the holder up by the stable part without a suffix, so this must be given an identity
    // that has not been through unique_identity.
    auto it = stables_.find(identity.stable);
    bridged* holder = it != stables_.end() ? entry_of(*it->second) : nullptr;
    if (holder != nullptr && moved_to(*holder, entry)) {
        hide_holder(*holder, entry);
    }
}

void mqtt_bridge::hide_holder(bridged& holder, const bridged& entry)
{
    service_.log("mqtt_device_moved", {{"id", holder.identity.id},
                                       {"from", holder.node->address_text},
                                       {"to", entry.node->address_text}});
    // Frees the id and the stable part for the newcomer, whose unique_identity call follows.
    drop_identity(holder);
    holder.hidden = true;
    holder.discovery_sent.clear(); // the same topics are the newcomer's now
    // Forgotten without being emptied: the newcomer publishes on these topics. Were they still
    // listed, a later clean-up of the holder would empty topics that are now in use elsewhere.
    holder.value_topics.clear();
    inventory_changed();
}

// The holder went silent while a copy with a suffix answers elsewhere: the copy was the
// device at its new address, and takes the holder's identity.
void mqtt_bridge::promote_copy_of(bridged& holder)
{
    // The reverse order of hide_moved_holder: here the new address answered first and got a
    // suffix, and the old one went silent later. With a holder "m1" and a copy "m1-2", the copy
    // ends up as "m1".
    for (auto& [object, entry] : objects_) {
        if (entry.identity.settled && !entry.hidden && moved_to(holder, entry)) {
            // A copy, since take_identity below replaces the identity and the event has to name
            // the old id.
            const object_identity before = entry.identity;
            hide_holder(holder, entry);
            // Must run while the entry still has its old id, because the topics to empty are built
            // from it.
            clear_topics(entry);
            drop_identity(entry);
            take_identity(entry, unique_identity(entry, identity_of(entry)));
            event("renamed", entry, {{"from", before.id}});
            publish_object(entry, true);
            return;
        }
    }
}

// Any device may claim another's identification number and EOJ, or a name be given twice:
// the later one gets a suffix that stays while the devices do. Objects of one node sharing
// a number say their EOJ; a copy elsewhere says its address; a number is the last resort.
object_identity mqtt_bridge::unique_identity(const bridged& entry, object_identity identity) const
{
    // An identity is taken when either part of it is in use. With the id free and the stable part
    // held by another object, the result is that other object.
    auto holder = [this](const std::string& id, const std::string& stable) -> const model_object* {
        if (auto it = ids_.find(id); it != ids_.end()) {
            return it->second;
        }
        auto it = stables_.find(stable);
        return it != stables_.end() ? it->second : nullptr;
    };
    const model_object* taken_by = holder(identity.id, identity.stable);
    // An object never conflicts with itself, so one that still holds this identity gets it back
    // unchanged.
    if (taken_by == nullptr || taken_by == entry.object) {
        return identity;
    }
    const std::string eoj = "-" + topic_safe(eoj_text(entry.object->eoj));
    const std::string address = "-" + topic_safe(entry.node->address_text);
    // Decides whether the EOJ alone is tried first: it tells objects of one node apart, but says
    // nothing between two nodes.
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
        // With three ids in use n runs from 2 to 8: seven numbers against at most six that are
        // held, so the search below finds a free one.
        suffixes.push_back("-" + std::to_string(n));
    }
    // The first suffix free for both parts wins, and both get the same one, so the id and the
    // stable part stay recognisable as a pair.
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

// Sends the topics of the properties that changed, and discovery again when a change can alter an
// entity.
void mqtt_bridge::values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs)
{
    object_found(node, object);
    bridged* entry = entry_of(object);
    if (entry == nullptr) {
        return;
    }
    // If settle succeeds now it publishes the whole object, this update included; if not, nothing
    // may be sent yet, as the topics need an id.
    if (!entry->identity.settled) {
        settle(*entry, now_msec(), false);
        return;
    }
    if (entry->hidden) {
        return;
    }
    // Values of all properties are decoded, not just the changed ones: the state topic carries
    // them all.
    bridged_object_values values = object_values(node, object);
    publish_values(*entry, values, &epcs);
    // Entities come with their values, and amounts with their scale.
    const std::vector<uint8_t> scaling = catalogue_scaling_epcs(catalogue_class_of(object.eoj));
    auto affects = [&](uint8_t epc) {
        // A property counts the first time it has a value, as it then may bring a new entity;
        // considered starts at 0x80, so 0xB0 is index 48. Later values of it do not resend
        // discovery unless others scale by it.
        return changes_discovery(epc) || (epc >= 0x80 && !entry->considered[epc - 0x80u]) ||
               std::find(scaling.begin(), scaling.end(), epc) != scaling.end();
    };
    // Outside the test below because the device list is published with discovery turned off as
    // well.
    if (std::any_of(epcs.begin(), epcs.end(), changes_discovery)) {
        inventory_changed(); // its maker, model or properties
    }
    // An object whose entities were removed stays without them, even if values still arrive, until
    // it is reported available.
    if (settings_.ha && !entry->removed && std::any_of(epcs.begin(), epcs.end(), affects)) {
        publish_discovery(*entry, values);
    }
}

// Its entities and topics go with it: its id may be another's next.
void mqtt_bridge::object_removed(const model_node&, const model_object& object)
{
    auto it = objects_.find(&object);
    if (it == objects_.end()) {
        return;
    }
    bridged& entry = it->second;
    // An object that never settled has published nothing, so there is nothing to take back.
    if (entry.identity.settled) {
        for (const auto& [topic, config] : entry.discovery_sent) {
            enqueue(topic, "");
        }
        enqueue(settings_.base + "/" + entry.identity.id + "/availability", OFFLINE);
    }
    // Searched by object and not by key, so no pointer to the object stays behind under any id.
    // entry must not be used once objects_.erase has run.
    std::erase_if(ids_, [&](const auto& id) { return id.second == &object; });
    std::erase_if(stables_, [&](const auto& stable) { return stable.second == &object; });
    objects_.erase(it);
}

// Three things can follow: a hidden object comes back, a silent one gives its identity to a copy
// at a new address, or the availability topic simply changes.
void mqtt_bridge::availability_changed(const model_node& node, const model_object& object)
{
    object_found(node, object);
    bridged* entry = entry_of(object);
    if (entry == nullptr || !entry->identity.settled) {
        return;
    }
    if (object.available && entry->hidden) {
        // Back where it was: known again, by a free id if another took its own meanwhile.
        entry->hidden = false;
        entry->removed = false;
        drop_identity(*entry);
        // The newcomer may still hold this object's old identity. drop_identity then leaves the
        // newcomer's keys alone, and unique_identity gives this object a suffix.
        take_identity(*entry, unique_identity(*entry, identity_of(*entry)));
        publish_object(*entry, true);
        event("found", *entry);
        return;
    }
    if (entry->hidden) {
        return;
    }
    inventory_changed();
    event(object.available ? "available" : "unavailable", *entry);
    if (!object.available && entry->identity.numbered) {
        promote_copy_of(*entry);
        // promote_copy_of may have hidden this object and handed on its id. Publishing "offline"
        // now would mark the device at its new address as gone.
        if (entry->hidden) {
            return;
        }
    }
    if (object.available && entry->removed) {
        entry->removed = false;
        // Its entities were taken away after a long silence; with removed cleared, publish_object
        // announces them again, and sends the availability too.
        publish_object(*entry, true);
        return;
    }
    enqueue(settings_.base + "/" + entry->identity.id + "/availability", object.available ? ONLINE : OFFLINE);
}

// Sends all an object has: discovery if asked for, availability, every value, and the multicast
// state. Entries that are not settled or are hidden are passed over, so callers may hand in any
// entry.
void mqtt_bridge::publish_object(bridged& entry, bool with_discovery)
{
    if (!entry.identity.settled || entry.hidden) {
        return;
    }
    bridged_object_values values = object_values(*entry.node, *entry.object);
    if (with_discovery && settings_.ha && !entry.removed) {
        // The last argument sends configurations even if they are unchanged, for a receiver that
        // may have lost them.
        publish_discovery(entry, values, true);
    }
    enqueue(settings_.base + "/" + entry.identity.id + "/availability", entry.object->available ? ONLINE : OFFLINE);
    publish_values(entry, values, nullptr);
    publish_multicast(entry);
}

// A retained topic of the object's own, cleared with it when it is renamed or removed.
void mqtt_bridge::remember_topic(bridged& entry, const std::string& topic)
{
    // Each topic is listed once however often it is published, so the list grows with the object's
    // topics and not with its updates.
    if (std::find(entry.value_topics.begin(), entry.value_topics.end(), topic) == entry.value_topics.end()) {
        entry.value_topics.push_back(topic);
    }
}

void mqtt_bridge::publish_retained(bridged& entry, const std::string& topic, std::string payload)
{
    remember_topic(entry, topic);
    enqueue(topic, std::move(payload));
}

void mqtt_bridge::publish_multicast(bridged& entry)
{
    if (!announces_by_multicast(*entry.node)) {
        return;
    }
    // The state belongs to the node but is published under the object's id, so every shown object
    // of a node carries its own copy.
    const std::string topic = settings_.base + "/" + entry.identity.id + "/" + MULTICAST_KEY;
    json attributes;
    attributes["address"] = entry.node->address_text;
    attributes["group"] = service_.announcement_group();
    attributes["port"] = service_.announcement_port();
    attributes["on_when"] = service_.multicast_symptom();
    attributes["check"] = service_.multicast_checks();
    // The replacing error handler puts a substitute for bytes that are not valid UTF-8; the
    // default one would throw on such a name or text.
    publish_retained(entry, topic + "/attributes", attributes.dump(-1, ' ', false, json::error_handler_t::replace));
    // "ON" reports the problem: it means that multicast is blocked.
    publish_retained(entry, topic, entry.node->multicast_blocked ? "ON" : "OFF");
}

void mqtt_bridge::multicast_changed(const model_node& node)
{
    // Goes through all objects since one node may have several entries, and each publishes the
    // state on its own topic.
    for (auto& [object, entry] : objects_) {
        if (entry.node == &node && entry.identity.settled && !entry.hidden) {
            publish_multicast(entry);
            inventory_changed();
        }
    }
}

// With only null every value gets its topic; otherwise just the listed properties do. The state
// topic is written whole either way: with three values and one listed, one value topic is sent
// while the state holds all three.
void mqtt_bridge::publish_values(bridged& entry, const bridged_object_values& values,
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
        // Skipped after the value has joined the state object, not before: the state replaces the
        // previous one and would otherwise lose the unchanged values.
        if (only != nullptr && std::find(only->begin(), only->end(), value.epc) == only->end()) {
            continue;
        }
        const std::string topic = prefix + value.key;
        // A count without its scale is no amount: its entity is unavailable, its topic keeps the last amount.
        if (value.scaled) {
            // Sent for any value that depends on a scale, so the entity becomes available again
            // once the scale is known.
            publish_retained(entry, topic + "/availability", value.unscaled ? OFFLINE : ONLINE);
        }
        if (value.unscaled) {
            // Nothing is sent, yet the topic is listed, so that clear_topics also empties an
            // amount the broker still holds there.
            remember_topic(entry, topic);
        } else {
            publish_retained(entry, topic, value.payload);
        }
    }
    enqueue(prefix + "state", state.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Compares the entities the object should have now with those sent before, and sends the
// difference: new or changed configurations, and an empty message for each that is gone.
// discovery_sent is the record both sides rest on.
void mqtt_bridge::publish_discovery(bridged& entry, const bridged_object_values& values, bool again)
{
    // The configuration's device: entities of what it polls, less what it hides; or none at all.
    discovery_target target{settings_.ha_prefix, settings_.base, {}, {}, &settings_.makers};
    const model_object& object = *entry.object;
    // Objects without a name match no configured device, even one whose own name is empty.
    auto device = std::find_if(settings_.devices.begin(), settings_.devices.end(), [&](const configured_device& d) {
        return !object.name.empty() && d.name == object.name;
    });
    if (device != settings_.devices.end()) {
        target.only = device->properties;
        target.hidden = device->hide;
    }
    // Announced once the device block is whole (or its facts waited for long enough).
    if (!device_block_complete(object) && now_msec() < entry.found_at + SETTLE_WAIT_MS) {
        // announced stays false, so check_removals tries again at each housekeeping turn until the
        // block is whole or the wait is over.
        return;
    }
    std::vector<held_entity> held;
    std::vector<discovery_message> messages;
    // When named devices alone are wanted, an unnamed one yields no messages; the clean-up below
    // then takes away the entities it had.
    if (!settings_.ha_named_only || device != settings_.devices.end()) {
        messages = discovery_messages(target, entry.identity, *entry.node, object, values, &held);
        if (announces_by_multicast(*entry.node)) {
            messages.push_back(multicast_discovery(target, entry.identity, *entry.node, object));
        }
    }
    // Becomes the new discovery_sent. An old topic that is missing from it at the end counts as
    // gone.
    std::unordered_map<std::string, std::string> sent;
    for (discovery_message& message : messages) {
        std::string config = message.config.dump(-1, ' ', false, json::error_handler_t::replace);
        // One message per entity: again only when it changed, or Home Assistant asks for all.
        auto before = entry.discovery_sent.find(message.topic);
        if (again || before == entry.discovery_sent.end() || before->second != config) {
            enqueue(message.topic, config);
        }
        // Topic and text are moved from here on, so the comparison and the sending have to come
        // first.
        sent.emplace(std::move(message.topic), std::move(config));
    }
    // An entity that waits for its scale stays, unavailable; one the object no longer offers is taken away.
    std::string reasons;
    for (const held_entity& h : held) {
        reasons += (reasons.empty() ? "" : "; ") + h.key + ": " + h.reason;
        // Kept with its old configuration, so the loop below does not take the entity away. One
        // never announced before is not added: it waits for its first real configuration.
        if (auto kept = entry.discovery_sent.find(h.topic); kept != entry.discovery_sent.end()) {
            sent.emplace(kept->first, kept->second);
        }
    }
    for (const auto& [old, config] : entry.discovery_sent) {
        if (!sent.contains(old)) {
            // An empty message on a configuration topic makes Home Assistant remove the entity.
            enqueue(old, "");
        }
    }
    // The reasons are logged when they change, not at each update, so a device without its scale
    // does not fill the log.
    if (reasons != entry.held) {
        if (!reasons.empty()) {
            service_.log("ha_entities_wait", {{"id", entry.identity.id}, {"for", reasons}});
        }
        entry.held = reasons;
    }
    entry.discovery_sent = std::move(sent);
    // Set even when there was nothing to announce, or housekeeping would come back to this object
    // at every turn.
    entry.announced = true;
    for (const bridged_value& value : values.values) {
        // Marks which properties discovery has seen with a value. values_updated reads it with the
        // same offset: 0xE0 is index 96.
        entry.considered[value.epc - 0x80u] = true;
    }
}

// Takes away the Home Assistant entities alone: the object keeps its id, its value topics and its
// place in the device list, and still answers commands.
void mqtt_bridge::remove_entities(bridged& entry)
{
    for (const auto& [topic, config] : entry.discovery_sent) {
        enqueue(topic, ""); // an empty retained config removes the entity
    }
    // With the record empty, a later announcement sends every configuration again and
    // object_removed has none left to empty.
    entry.discovery_sent.clear();
    entry.removed = true;
    inventory_changed();
    event("removed", entry);
    service_.log("ha_removed", {{"id", entry.identity.id}, {"address", entry.node->address_text},
                                {"eoj", eoj_text(entry.object->eoj)}});
}

void mqtt_bridge::republish_all()
{
    // Objects whose entities were removed get their values and availability again but no
    // discovery, as publish_object tests for that.
    for (auto& [object, entry] : objects_) {
        publish_object(entry, true);
    }
}

// Does more than removals: it also settles objects whose wait ran out and announces those whose
// device block did not come, since no event may ever arrive to do it.
void mqtt_bridge::check_removals(uint64_t now)
{
    for (auto& [object, entry] : objects_) {
        if (!entry.identity.settled) {
            settle(entry, now, false);
        } else if (settings_.ha && !entry.announced && !entry.removed) {
            publish_discovery(entry, object_values(*entry.node, *object)); // its device block waited long enough
        }
    }
    // A remove_after of 0 keeps entities for ever. The loop above has to run all the same.
    if (!settings_.ha || settings_.remove_after_s == 0) {
        return;
    }
    // Compared on the wall clock, because last_heard is a time of day; now counts the loop's
    // milliseconds and serves the waits above. With a limit of 3600 s, an object last heard 3601 s
    // ago goes and one at exactly 3600 s stays.
    const auto limit = std::chrono::seconds(settings_.remove_after_s);
    const auto wall = std::chrono::system_clock::now();
    for (auto& [object, entry] : objects_) {
        if (entry.identity.settled && !entry.removed && !entry.hidden && !object->available && wall - object->last_heard > limit) {
            remove_entities(entry);
        }
    }
}

// ---- commands ---------------------------------------------------------------------

void mqtt_bridge::reply(const std::string& id, json result)
{
    // Not retained: a result belongs to one command and should not reach those who subscribe
    // later.
    enqueue(settings_.base + "/" + id + "/result", result.dump(-1, ' ', false, json::error_handler_t::replace), false);
}

void mqtt_bridge::command(const std::string& topic, std::string_view payload, bool retained)
{
    const std::string prefix = settings_.base + "/";
    if (!topic.starts_with(prefix)) {
        return;
    }
    // The levels after the base: "lamp/get" and "lamp/set" address a whole object,
    // "lamp/power/set" one property.
    std::vector<std::string_view> levels = split_levels(std::string_view(topic).substr(prefix.size()));
    const bool get = levels.size() == 2 && levels[1] == "get";
    const bool whole = levels.size() == 2 && levels[1] == "set";
    if (!get && !whole && !(levels.size() == 3 && levels[2] == "set")) {
        // Topics of any other shape are ignored, with no answer and without being counted.
        return;
    }
    ++commands_;
    json result;
    result["request"] = {{"topic", topic}, {"payload", echo_of(payload)}};
    bridged* entry = entry_by_id(levels[0]);
    std::string error;
    // An unknown id is reported before the retain flag is looked at, so a retained command to a
    // missing device is answered with the missing device.
    if (entry == nullptr) {
        error = "no device " + std::string(levels[0]) + " under " + settings_.base;
    } else if (retained) {
        // A retained command would be carried out again at every reconnect.
        error = "a retained command is not carried out: publish it without the retain flag";
    } else if (get) {
        // ok in the result says that the refresh was accepted. The values are not part of this
        // reply.
        if (!service_.requests().refresh(entry->node->address, entry->object->eoj, now_msec())) {
            error = "the device is not in the model";
        }
    } else {
        // Returns at once because write_command sends its own reply, possibly much later, when the
        // device has answered.
        write_command(*entry, topic, payload, whole);
        return;
    }
    result["ok"] = error.empty();
    if (!error.empty()) {
        result["error"] = error;
        ++refused_;
    }
    // A command for an unknown id has no object to answer under, so its result goes to the
    // bridge's own result topic.
    reply(entry != nullptr ? entry->identity.id : std::string("bridge"), std::move(result));
}

// Checks the whole command before anything is sent, then passes the values on as one write and
// answers from its outcome.
void mqtt_bridge::write_command(const bridged& entry, const std::string& topic, std::string_view payload, bool whole)
{
    const model_object& object = *entry.object;
    set_command parsed = whole ? parse_object_set(object, payload)
                               : parse_property_set(object, split_levels(topic)[2], payload);
    json request = {{"topic", topic}, {"payload", echo_of(payload)}};
    // Copied, since the reply may come later: the result goes to the id the command was sent to,
    // even if the object is renamed in between.
    const std::string id = entry.identity.id;
    // All or nothing: one property that cannot be written keeps the others from being sent, and
    // each item says whether it was at fault or held back by another.
    if (!parsed.writable()) {
        json result;
        result["request"] = request;
        result["ok"] = false;
        json items = json::array();
        for (const command_item& item : parsed.items) {
            json line = {{"property", item.key}, {"value", item.text}};
            // A code of 0 marks a name that led to no property, so there is no code to show.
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
    // Copies the parsed items and the request, as the payload view is no longer valid when this
    // runs.
    auto done = [this, id, request, items = parsed.items, node, &object](const write_outcome& outcome) {
        // Decoded when the outcome arrives and not when the command did, so read_back can show the
        // value after the write.
        bridged_object_values now = object_values(*node, object);
        json result;
        result["request"] = request;
        bool all = outcome.error.empty();
        json lines = json::array();
        for (const command_item& item : items) {
            json line = {{"property", item.key}, {"epc", epc_text(item.epc)}, {"value", item.text}};
            // Results are matched by property code. A property the outcome does not mention counts
            // as neither accepted nor confirmed.
            auto done_item = std::find_if(outcome.items.begin(), outcome.items.end(),
                                          [&](const write_outcome::item& o) { return o.epc == item.epc; });
            const bool accepted = done_item != outcome.items.end() && done_item->accepted;
            const bool confirmed = done_item != outcome.items.end() && done_item->confirmed;
            line["accepted"] = accepted;
            line["confirmed"] = confirmed;
            // Stays null unless the outcome says the property was read back and it has a value
            // now.
            line["read_back"] = nullptr;
            if (done_item != outcome.items.end() && done_item->read_back) {
                auto value = std::find_if(now.values.begin(), now.values.end(),
                                          [&](const bridged_value& v) { return v.epc == item.epc; });
                line["read_back"] = value != now.values.end() ? value->value : json(nullptr);
            }
            // ok needs every property confirmed: with two properties, one confirmed and one merely
            // accepted, the result is false.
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
    // A write that is not taken on is answered and counted as refused here. A failure reported
    // later through done is answered there and does not raise the counter.
    if (!service_.requests().write(node->address, object.eoj, values, done, now_msec())) {
        json result;
        result["request"] = request;
        result["ok"] = false;
        result["error"] = "the device has too many requests waiting: try again later";
        ++refused_;
        reply(id, std::move(result));
    }
}

// ---- reload, and the bridge's own topics ----------------------------------------------

void mqtt_bridge::clear_topics(bridged& entry)
{
    // Built from the id the entry has now, so call this before the identity is replaced;
    // afterwards it would empty the new topics and leave the old.
    const std::string prefix = settings_.base + "/" + entry.identity.id + "/";
    for (const std::string& topic : entry.value_topics) {
        // An empty retained message makes the broker drop what it held for the topic.
        enqueue(topic, "");
    }
    for (const auto& [topic, config] : entry.discovery_sent) {
        enqueue(topic, "");
    }
    // Availability and state are not in value_topics, as every object has them, and are emptied by
    // name.
    enqueue(prefix + "availability", "");
    enqueue(prefix + "state", "");
    entry.value_topics.clear();
    entry.discovery_sent.clear();
}

// Every settled object is identified again: one whose name changed (or went with its
// device out of the file) leaves its old topics empty and is published under the new.
void mqtt_bridge::reloaded()
{
    // The file comes first: refresh_names takes each name from the renames just read.
    read_renames();
    refresh_names();
}

// Works in two passes: the first finds which objects would be known by another identity and
// changes no topic, the second lets all of those go and then gives out the new ones.
void mqtt_bridge::refresh_names()
{
    std::vector<bridged*> changed;
    for (auto& [object, entry] : objects_) {
        if (!entry.identity.settled) {
            entry.name.clear(); // recalled once it is settled
            continue;
        }
        recall_name(entry); // a rename not kept lasts until the file is read again
        // A hidden object holds no id and has no topics to move; it gets an identity when it is
        // available again.
        if (entry.hidden) {
            continue;
        }
        object_identity fresh = identity_of(entry);
        // fresh carries no suffix, so an object known as "m1-2" always counts as changed here and
        // gets the plain "m1" if that is free by now.
        if (fresh.id != entry.identity.id || fresh.stable != entry.identity.stable) {
            changed.push_back(&entry);
        }
    }
    // All old topics are emptied and ids let go before any is taken, so that two devices
    // may swap their names and a name may move to another device.
    std::vector<object_identity> before;
    for (bridged* entry : changed) {
        // Saved in the same order as changed, so the index pairs each entry with its old identity
        // below.
        before.push_back(entry->identity);
        clear_topics(*entry);
        drop_identity(*entry);
    }
    for (size_t i = 0; i < changed.size(); ++i) {
        identity_changed(*changed[i], before[i]);
    }
}

// Expects the old topics emptied and the old identity dropped already. before is what the entry
// was called; the new id comes from its present name.
void mqtt_bridge::identity_changed(bridged& entry, const object_identity& before)
{
    take_identity(entry, unique_identity(entry, identity_of(entry)));
    service_.log("mqtt_renamed", {{"from", before.id}, {"to", entry.identity.id},
                                  {"address", entry.node->address_text}, {"eoj", eoj_text(entry.object->eoj)}});
    event("renamed", entry, {{"from", before.id}});
    publish_object(entry, true);
}

// Applies what can change while running and returns the keys that need a restart. Those are not
// copied into settings_, so topics and link go on with the old values, and the next reload names
// them again if they still differ.
std::vector<std::string> mqtt_bridge::reconfigure(const bridge_settings& fresh)
{
    std::vector<std::string> restart;
    auto differs = [&](bool changed, const char* key) {
        if (changed) {
            restart.emplace_back(key);
        }
    };
    // The link was made with these: another broker, login or topic tree needs a new start.
    differs(fresh.broker.host != settings_.broker.host || fresh.broker.port != settings_.broker.port ||
                fresh.broker.tls != settings_.broker.tls || fresh.broker.user != settings_.broker.user,
            "url");
    // The password itself was wiped in the constructor, so what can be compared is whether there
    // is one and which file it comes from.
    differs(fresh.broker.has_password != settings_.broker.has_password || fresh.password_file != settings_.password_file,
            "password");
    differs(fresh.ca_file != settings_.ca_file, "ca");
    differs(fresh.client_id != settings_.client_id, "client_id");
    differs(fresh.protocol != settings_.protocol, "protocol");
    differs(fresh.base != settings_.base, "base");
    differs(fresh.ha_prefix != settings_.ha_prefix, "ha_prefix");
    // Taken before settings_.ha is replaced: turning discovery on, turning it off and leaving it
    // as it was need different steps.
    const bool ha_was = settings_.ha;
    // What decides which entities a device has: its maker's name, the file's devices with
    // their properties and hide, and whether unnamed devices have any.
    const bool entities_changed = fresh.makers != settings_.makers || fresh.devices != settings_.devices ||
                                  fresh.ha_named_only != settings_.ha_named_only;
    // From here settings_ holds the new values, so every comparison with the old ones has to stand
    // above.
    settings_.ha = fresh.ha;
    settings_.remove_after_s = fresh.remove_after_s;
    settings_.makers = fresh.makers;
    settings_.devices = fresh.devices;
    settings_.ha_named_only = fresh.ha_named_only;
    // A name the file now gives to a device takes it from a kept rename.
    if (std::any_of(renames_.begin(), renames_.end(), [this](const auto& kept) { return configured_name(kept.second); })) {
        // recall_name drops such a rename and saves the file, and the object that had it goes back
        // to its automatic id.
        refresh_names();
    }
    // Discovery turned off removes the entities but leaves the value topics, which do not depend
    // on it.
    if (ha_was && !settings_.ha) {
        for (auto& [object, entry] : objects_) {
            for (const auto& [topic, config] : entry.discovery_sent) {
                enqueue(topic, "");
            }
            // With the record empty, turning discovery on again sends each configuration anew.
            entry.discovery_sent.clear();
        }
    } else if ((!ha_was && settings_.ha) || entities_changed) {
        republish_all();
    }
    publish_bridge_topics();
    return restart;
}

void mqtt_bridge::event(const char* type, const bridged& entry, json more)
{
    json message;
    message["type"] = type;
    message["data"] = {{"id", entry.identity.id}, {"address", entry.node->address_text},
                       {"eoj", eoj_text(entry.object->eoj)}};
    // Extra fields join the common ones; without any, more is null and is passed over.
    if (more.is_object()) {
        message["data"].update(more);
    }
    // Not retained: an event tells of a moment, while the retained device list shows the present
    // state.
    enqueue(settings_.base + "/bridge/event", message.dump(-1, ' ', false, json::error_handler_t::replace), false);
}

void mqtt_bridge::inventory_changed()
{
    // Before start() there is no timer, and the list is published when the link's first handler
    // runs.
    if (inventory_timer_ != 0) {
        (void)service_.loop().set_timer(inventory_timer_, now_msec());
    }
}

void mqtt_bridge::publish_bridge_topics()
{
    (void)service_.loop().set_timer(inventory_timer_, LOOP_NEVER);
    // The protocol is asked of the link at each publication, since it is the link that knows the
    // one in use.
    enqueue(settings_.base + "/bridge/info",
            bridge_info(settings_, version_, link_->figures().protocol).dump(-1, ' ', false, json::error_handler_t::replace));
    std::vector<const bridged*> shown;
    for (const auto& [object, entry] : objects_) {
        if (entry.identity.settled && !entry.hidden) {
            shown.push_back(&entry);
        }
    }
    // Sorted by id so that the list does not depend on the order of the map, which is keyed by
    // pointers.
    std::sort(shown.begin(), shown.end(), [](const bridged* a, const bridged* b) { return a->identity.id < b->identity.id; });
    json devices = json::array();
    for (const bridged* entry : shown) {
        // Tells where the shown name comes from, in the order in which it is chosen: a rename,
        // then the configuration, then the automatic name.
        const char* name_from = !entry->identity.name.empty() ? "rename"
                                : !entry->object->name.empty() ? "configuration"
                                                               : "automatic";
        devices.push_back(inventory_entry(entry->identity,
                                          entry->identity.name.empty() ? device_name(*entry->node, *entry->object)
                                                                       : entry->identity.name,
                                          name_from, *entry->node, *entry->object, settings_.makers));
    }
    enqueue(settings_.base + "/bridge/devices", devices.dump(-1, ' ', false, json::error_handler_t::replace));
}

void mqtt_bridge::answer_request(const std::string& name, std::string_view payload, bool retained)
{
    // Such a request gets no response and raises neither counter; the log is the one trace of it.
    if (!is_request_name(name)) {
        service_.log("mqtt_request_refused", {{"why", "a request name of letters, digits, '-' and '_' is expected"}});
        return; // no topic to answer on that is safe to make from it
    }
    bridge_request request = read_bridge_request(name, payload);
    json data = json::object();
    // The first fault wins: a request that cannot be read, then one that is retained, then what
    // carry_out reports. Only without the first two is anything carried out.
    std::string error = request.error;
    if (error.empty() && retained) {
        error = "a retained request is not carried out: publish it without the retain flag";
    }
    if (error.empty()) {
        error = carry_out(request, &data);
    }
    if (!error.empty()) {
        ++refused_;
    }
    ++commands_;
    // Sent for refusals too, and not retained, so each request with a valid name gets one
    // response.
    enqueue(settings_.base + "/bridge/response/" + name,
            bridge_response(request, error, std::move(data)).dump(-1, ' ', false, json::error_handler_t::replace),
            false);
}

// Carries out one request; empty, or why it was refused (and nothing was done).
std::string mqtt_bridge::carry_out(const bridge_request& request, json* data)
{
    const std::string& name = request.name;
    const json& body = request.body;
    std::string why;
    // rescan and options concern the whole bridge and must be handled before the id is asked for
    // below.
    if (name == "rescan") {
        service_.requests().rescan(now_msec());
        return {};
    }
    if (name == "options") {
        // Without options in the body nothing changes and the reply gives the value in force.
        if (auto it = body.find("options"); it != body.end()) {
            if (!it->is_object()) {
                return "options: expected an object of options";
            }
            // All options are checked before one is set, so a refusal leaves everything as it was.
            for (const auto& [key, value] : it->items()) {
                if (key != "remove_after") {
                    return "options: " + topic_safe(key.substr(0, NAME_MAX_BYTES)) + " cannot be changed here (known: remove_after)";
                }
                // Negative numbers, fractions and text are refused along with values over the
                // maximum; 0 is allowed and turns the removal off.
                if (!value.is_number_unsigned() || value.get<uint64_t>() > MAX_REMOVE_AFTER_SECONDS) {
                    return "options: remove_after: expected 0 to " + std::to_string(MAX_REMOVE_AFTER_SECONDS) + " seconds";
                }
            }
            if (auto value = it->find("remove_after"); value != it->end()) {
                // Lasts until the next reconfigure, which sets the value from the configuration
                // again.
                settings_.remove_after_s = value->get<uint64_t>();
            }
            publish_bridge_topics();
        }
        (*data)["options"] = {{"remove_after", settings_.remove_after_s}};
        return {};
    }
    // From here the request is about one device. What is neither poll nor remove is handled as a
    // rename, so a new request name needs its own branch above.
    std::string id;
    if (!request_text(request, "id", &id, &why)) {
        return why;
    }
    bridged* entry = entry_by_id(id);
    if (entry == nullptr || entry->hidden) {
        return "no device " + topic_safe(id.substr(0, NAME_MAX_BYTES)) + " under " + settings_.base;
    }
    (*data)["id"] = entry->identity.id;
    if (name == "poll") {
        return service_.requests().refresh(entry->node->address, entry->object->eoj, now_msec())
                   ? std::string()
                   : "the device is not in the model";
    }
    if (name == "remove") {
        // The topics go first, while the id they are built from is known. The event and the log
        // below can still use the id, as drop_identity leaves it in the entry.
        clear_topics(*entry);
        drop_identity(*entry);
        // The entry stays in objects_, which keeps object_found from starting over. It is shown
        // again when availability_changed reports the object available.
        entry->hidden = true;
        event("removed", *entry);
        inventory_changed();
        service_.log("mqtt_removed", {{"id", entry->identity.id}, {"address", entry->node->address_text},
                                      {"eoj", eoj_text(entry->object->eoj)}});
        // Found again, it is known by its automatic id.
        if (!entry->name.empty()) {
            // The empty name makes keep_rename delete the kept rename instead of storing one.
            entry->name.clear();
            (void)keep_rename(*entry);
        }
        return {};
    }
    // rename: two places holding one device's name would disagree after the next reload.
    if (!entry->object->name.empty()) {
        return "the name " + entry->object->name + " comes from " + config_file_text() + ": change it there";
    }
    std::string to;
    if (!request_text(request, "to", &to, &why)) {
        return why;
    }
    // Cut to one byte over the limit: enough for the check to see that a name is too long, without
    // working through a payload of any length.
    if (std::string fault = device_name_fault(to.substr(0, NAME_MAX_BYTES + 1)); !fault.empty()) {
        return "to: " + fault;
    }
    // Refused even if that device has not been found yet: it would claim the name once it appears.
    if (configured_name(to)) {
        return "to: " + to + " is the name of another device in " + config_file_text();
    }
    // The id the object already has is accepted, so repeating a rename is no fault.
    if (const bridged* other = entry_by_id(to); other != nullptr && other != entry) {
        return "to: " + to + " is already the id of the device at " + other->node->address_text;
    }
    // Copied before the name changes, for the log and the event that name the old id.
    const object_identity before = entry->identity;
    // Its automatic id again takes the rename away.
    entry->name = to == identify_object(*entry->node, *entry->object).id ? std::string() : to;
    clear_topics(*entry);
    drop_identity(*entry);
    // Afterwards the reply takes the id from the entry and not from the request, because
    // unique_identity may have added a suffix.
    identity_changed(*entry, before);
    (*data)["to"] = entry->identity.id;
    // The rename is in force whether or not it can be saved. The response then has no error but
    // says saved: false with the reason.
    const std::string unsaved = keep_rename(*entry);
    (*data)["saved"] = unsaved.empty();
    if (!unsaved.empty()) {
        (*data)["reason"] = unsaved;
    }
    return {};
}

// ---- renames kept across restarts --------------------------------------------------

void mqtt_bridge::keep_renames(std::string path, std::string config_file)
{
    renames_path_ = std::move(path);
    config_file_ = std::move(config_file);
    // The names read here are applied when an object settles or at the next reload; an object
    // settled earlier keeps its id until then. Call this before objects are found.
    read_renames();
    if (!renames_.empty()) {
        service_.log("mqtt_renames", {{"path", renames_path_}, {"kept", std::to_string(renames_.size())}});
    }
}

// The file read again; a bad one is said and the renames in force stay.
void mqtt_bridge::read_renames()
{
    // No path means that renames are not kept: they live in the entries alone.
    if (renames_path_.empty()) {
        return;
    }
    const model_budget& budget = service_.model().budget();
    rename_file_read read = read_rename_file(renames_path_, budget.nodes * budget.objects_per_node);
    for (const std::string& line : read.skipped) {
        service_.log("mqtt_rename_skipped", {{"what", line}});
    }
    if (!read.error.empty()) {
        service_.log("error", {{"what", read.error + "; the renames in it are not applied, and the next rename replaces it"}});
        // Leaves renames_ untouched, so a damaged file does not rename devices that are running.
        return;
    }
    // Replaces the whole map: a rename that is not in the file is gone from here on.
    renames_ = std::move(read.renames);
}

// The entry takes the rename kept for its device, unless the configuration names the
// device or gives the name to another: the configuration wins, and the rename goes.
void mqtt_bridge::recall_name(bridged& entry)
{
    entry.name.clear();
    // The key is the device's root together with the EOJ, so objects of one device keep separate
    // renames.
    auto kept = renames_.find({rename_root(*entry.node, *entry.object), entry.object->eoj});
    if (kept == renames_.end()) {
        return;
    }
    const bool named = !entry.object->name.empty();
    // A configured name elsewhere in the file beats the rename even if that device has not been
    // seen.
    if (!named && !configured_name(kept->second)) {
        entry.name = kept->second;
        return;
    }
    service_.log("mqtt_rename_dropped",
                 {{"name", kept->second}, {"address", entry.node->address_text}, {"eoj", eoj_text(entry.object->eoj)},
                  {"why", (named ? "the device is named " + entry.object->name : "the name is another device's") +
                              " in " + config_file_text()}});
    // Last, because the log line above still reads the name through the iterator. A failed save is
    // logged by save_renames, so its result is not needed here.
    renames_.erase(kept);
    (void)save_renames();
}

// The entry's name as the file is to hold it: empty when kept there, else why not.
std::string mqtt_bridge::keep_rename(const bridged& entry)
{
    if (renames_path_.empty()) {
        return "no state directory to keep it in: the name lasts until a restart or a reload";
    }
    rename_key key{rename_root(*entry.node, *entry.object), entry.object->eoj};
    if (entry.name.empty()) {
        // Nothing was kept for this object, so the file need not be written.
        if (renames_.erase(key) == 0) {
            return {};
        }
        return save_renames();
    }
    const model_budget& budget = service_.model().budget();
    // The limit holds for new keys: with room for 10 nodes of 8 objects, the 81st rename is not
    // kept, but any of the 80 may still be changed.
    if (!renames_.contains(key) && renames_.size() >= budget.nodes * budget.objects_per_node) {
        return std::to_string(renames_.size()) +
               " renames are kept, as many as the model holds objects: this one lasts until a restart or a reload";
    }
    // Stays in the map even if the save fails, so the next successful save writes it too.
    renames_[key] = entry.name;
    return save_renames();
}

std::string mqtt_bridge::save_renames()
{
    if (renames_path_.empty()) {
        return {};
    }
    // The whole map is written each time, not just the change.
    std::string failure = write_rename_file(renames_path_, renames_);
    if (!failure.empty()) {
        service_.log("error", {{"what", "renames not kept: " + failure}});
    }
    // Logged above and returned as well, so that a rename request can tell its sender.
    return failure;
}

// Looks at all configured devices, found or not, and compares names exactly, with upper and lower
// case distinct.
bool mqtt_bridge::configured_name(std::string_view name) const
{
    return std::any_of(settings_.devices.begin(), settings_.devices.end(),
                       [name](const configured_device& device) { return device.name == name; });
}

std::string mqtt_bridge::config_file_text() const
{
    return config_file_.empty() ? std::string("the configuration") : config_file_;
}
