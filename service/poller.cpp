/*
 * Polls ECHONET Lite nodes, keeps the live model fed with their answers and carries writes to
 * them. Requests wait in one queue per node, and a node has one request in flight at a time. A new
 * node is asked for its instance list, each object found for its property maps, and the answer to
 * those builds the object's plan of timed reads. The event loop hands frames to received and calls
 * run_due when next_due says so; both end by sending what is queued. Times are millisecond counts
 * passed in as now, and 0 often stands for "not yet".
 */
#include "service/poller.hpp"

#include <algorithm>
#include <limits>

#include "engine/frame.hpp"
#include "engine/frame_writer.hpp"
#include "engine/property_map.hpp"
#include "describe/catalogue.hpp"

namespace {

// Asked first of every object found: the answer decides what read_list returns, and no timed poll
// starts before the maps request was answered.
constexpr uint8_t MAP_EPCS[] = {EPC_ANNO_MAP, EPC_SET_MAP, EPC_GET_MAP};
// What an object without a Get map is still asked for.
constexpr uint8_t BASIC_EPCS[] = {EPC_OPERATION_STATUS, EPC_VERSION, EPC_IDENTIFICATION, EPC_MANUFACTURER};
// What names an object and its device (its number, maker, product and version): read
// whatever the configuration lists, so that nothing waits for facts that never come.
constexpr uint8_t IDENTITY_EPCS[] = {EPC_VERSION, EPC_IDENTIFICATION, EPC_MANUFACTURER, EPC_PRODUCT_CODE};
// The largest value, so that std::min passes over it and a test such as due <= now does not come
// true.
constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();
// An announced property is read once its announcements have been missing this
// part of its interval longer than the interval itself.
constexpr uint64_t ANNOUNCED_SLACK_DIVISOR = 4;

// The service's TIDs have the top bit set, so that the small TIDs of a
// one-shot command relayed through the control socket never meet them.
constexpr uint16_t SERVICE_TID_BIT = 0x8000;

// The answers the poller waits for: to a Get, a SetC or a SetGet, and the INF an INF_REQ brings.
bool is_response(uint8_t esv)
{
    const uint8_t asked = esv_request_of(esv);
    return asked == ESV_Get || asked == ESV_SetC || asked == ESV_SetGet || esv == ESV_INF;
}

bool is_announcement(uint8_t esv) { return esv_class_of(esv) == esv_class::notification; }

// Blocks of the first section: EPC -> received value (empty for PDC 0).
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> blocks_of(const frame_view& view)
{
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> blocks;
    for (const property_block& block : view.first_section()) {
        // A block cut short leaves no sure start for the next one, so the blocks before it are all
        // that is used.
        if (block.truncated()) {
            break;
        }
        blocks.emplace_back(block.epc, std::vector<uint8_t>(block.edt.begin(), block.edt.end()));
    }
    return blocks;
}

// A Get_SNA whose every property came back empty: refused whole.
bool all_refused(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& blocks)
{
    // The test for an empty list is needed: all_of is true of no elements, and a Get_SNA without
    // blocks would count as a refusal of everything.
    return !blocks.empty() && std::all_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.second.empty(); });
}

} // namespace

// The first override that lists the EPC wins, even with an interval of 0. A result of 0 means no
// timed read: schedule turns it into NEVER, and the property is read only with the whole list. For
// the seldom class the inner min caps the stretched interval at SELDOM_MAX_MS, and the outer max
// keeps it from falling below poll_ms when poll_ms itself is above that cap.
uint64_t property_interval(uint16_t class_code, uint8_t epc, uint64_t poll_ms,
                           std::span<const std::pair<uint8_t, uint64_t>> overrides)
{
    for (const auto& [listed, interval] : overrides) {
        if (listed == epc) {
            return interval;
        }
    }
    switch (catalogue_poll_class(class_code, epc)) {
    case catalogue_poll::often: return poll_ms;
    case catalogue_poll::seldom: return std::max(poll_ms, std::min(poll_ms * SELDOM_POLLS, SELDOM_MAX_MS));
    case catalogue_poll::once: break;
    }
    return 0;
}

// Tells by the TID alone whether an answer belongs to this service: 0x8001 does, 0x0001 does not.
// INF is left out because a device picks the TID of its own announcements, and the top bit may be
// set there by chance.
bool answers_service(const frame_view& view)
{
    std::optional<uint8_t> esv = view.esv();
    std::optional<uint16_t> tid = view.tid();
    return esv && tid && is_response(*esv) && *esv != ESV_INF && (*tid & SERVICE_TID_BIT) != 0;
}

// The removal callbacks hold this, so the poller must stay at its address for as long as the model
// can still call them.
poller::poller(live_model& model, poll_settings settings, poller_send_fn send)
    : model_(model), settings_(settings), send_(std::move(send))
{
    model_.set_removals({[this](const model_node& node, const model_object& object) { object_removed(node, object); },
                         [this](const model_node& node) { node_removed(node); }});
}

// Runs while the object still exists. Listeners hear of it first; then its plan, its queued
// requests and its request in flight go, and each write among them is finished with an error so
// that its caller is not left waiting.
void poller::object_removed(const model_node& node, const model_object& object)
{
    if (events_.object_removed) {
        events_.object_removed(node, object);
    }
    // Plans are keyed by the object's address in memory. One left behind could be taken over by a
    // later object allocated at the same place.
    plans_.erase(&object);
    auto it = nodes_.find(node.address);
    if (it == nodes_.end()) {
        return;
    }
    // Its writes end now, while the object can still be read.
    node_link& link = it->second;
    auto writing = [](const request& r) { return r.what == purpose::write || r.what == purpose::write_check; };
    for (const request& r : link.queue) {
        if (r.eoj == object.eoj && writing(r)) {
            finish_write(r.write_id, "the device left the model");
        }
    }
    std::erase_if(link.queue, [&](const request& r) { return r.eoj == object.eoj; });
    if (link.flight && link.flight->sent.eoj == object.eoj) {
        if (writing(link.flight->sent)) {
            finish_write(link.flight->sent.write_id, "the device left the model");
        }
        // Frees the node for its next request; an answer that still comes finds no flight to
        // match.
        link.flight.reset();
    }
}

// Its objects went first, and with them every write: what is left are discoveries.
void poller::node_removed(const model_node& node) { nodes_.erase(node.address); }

// Replaces the whole target list, before start or while running. Objects already known take their
// new names and lists at once. Targets whose node the model lacks are asked for their instance
// list here only once started; before that, start does it.
void poller::set_targets(std::vector<poll_target> targets)
{
    targets_ = std::move(targets);
    std::vector<node_address> kept;
    for (const poll_target& target : targets_) {
        kept.push_back(target.address);
    }
    model_.set_configured(kept);
    // A device taken out of the file is known by its name no longer.
    for (const auto& node : model_.nodes()) {
        for (const auto& object : node->objects) {
            const bool targeted = std::any_of(targets_.begin(), targets_.end(), [&](const poll_target& target) {
                return target.eoj == object->eoj && target.address.node() == node->address.node();
            });
            // Only the name is cleared: the object's plan keeps the poll list and intervals it was
            // given last.
            if (!targeted) {
                object->name.clear();
            }
        }
    }
    // Names and poll lists apply to objects already known as well.
    for (const poll_target& target : targets_) {
        model_node* node = model_.find(target.address);
        model_object* object = node != nullptr ? node->find(target.eoj) : nullptr;
        if (object != nullptr) {
            adopt_target(*object, target);
            object_plan& p = plan(*object);
            // An object whose maps request is still open has no schedule yet; it gets one from
            // answered, which then uses the settings just adopted.
            if (p.scheduled) {
                schedule(p, *object, 0); // due at once under the new intervals
            }
        }
    }
    if (started_) {
        for (const poll_target& target : targets_) {
            if (model_.find(target.address) == nullptr) {
                enqueue(target.address, make_request(purpose::instances, EOJ_NODE_PROFILE, ESV_Get, {EPC_INSTANCE_LIST_S}));
            }
        }
    }
}

// Counts through 15 bits and adds the service bit, so the TIDs run from 0x8000 to 0xFFFF. After
// 0x7FFF the counter wraps to 0 and the next TID is 0x8000 again.
uint16_t poller::next_tid()
{
    tid_ = static_cast<uint16_t>((tid_ + 1) & 0x7FFF);
    return static_cast<uint16_t>(tid_ | SERVICE_TID_BIT);
}

// Finds or creates the node's link, so a mere look-up should use nodes_.find instead. A
// batch_limit of 0 means no limit is known beyond what a frame holds; a new node whose address has
// a nonzero link starts with the smaller radio limit.
poller::node_link& poller::link(const node_address& address)
{
    auto [it, added] = nodes_.try_emplace(address.node());
    if (added && address.link != 0) {
        it->second.batch_limit = RADIO_BATCH_MAX;
    }
    return it->second;
}

poller::object_plan& poller::plan(const model_object& object)
{
    auto [it, added] = plans_.try_emplace(&object);
    return it->second;
}

// Drops the request without a word when the queue is full, so a caller that owes somebody an
// answer, as write does, must check the room first. An urgent request goes behind the writes and
// read-backs already waiting and ahead of the rest: writes keep their order and overtake polls.
void poller::enqueue(const node_address& address, request r, bool urgent)
{
    node_link& node = link(address);
    if (node.queue.size() >= settings_.queue_limit) {
        return; // a node that cannot keep up loses polls, never memory
    }
    if (urgent) {
        auto first_other = std::find_if(node.queue.begin(), node.queue.end(), [](const request& q) {
            return q.what != purpose::write && q.what != purpose::write_check;
        });
        node.queue.insert(first_other, std::move(r));
    } else {
        node.queue.push_back(std::move(r));
    }
}

// Sends one Get of the instance list to the empty address instead of to a known node. The probe is
// not kept as a flight, so nothing times out or is retried; answers reach received unmatched, and
// the model makes nodes of them.
void poller::discover(uint64_t now)
{
    in_flight probe;
    probe.tid = next_tid();
    // Room for the header and one block without data: its EPC and its length byte.
    uint8_t buffer[FRAME_HEADER_SIZE + 2];
    frame_writer writer(buffer);
    writer.write_header(probe.tid, EOJ_CONTROLLER, EOJ_NODE_PROFILE);
    (void)writer.append(EPC_INSTANCE_LIST_S, {});
    size_t length = writer.finish(ESV_Get);
    ++counters_.requests;
    (void)send_(std::span<const uint8_t>(buffer, length), node_address{});
    next_discovery_ = now + settings_.rediscover_ms;
}

// Must run before timed discovery happens at all, since run_due and next_due look at started_.
// Targets are also asked directly, so a configured node can be found even if it does not react to
// the discovery probe.
void poller::start(uint64_t now)
{
    started_ = true;
    discover(now);
    for (const poll_target& target : targets_) {
        enqueue(target.address, make_request(purpose::instances, EOJ_NODE_PROFILE, ESV_Get, {EPC_INSTANCE_LIST_S}));
    }
}

// Stores the settings but leaves the entries as they are: the new intervals count only after
// schedule has run. An interval_ms of 0 falls back to the general setting there.
void poller::adopt_target(model_object& object, const poll_target& target)
{
    object.name = target.name;
    object_plan& p = plan(object);
    p.interval_ms = target.interval_ms;
    p.properties = target.properties;
    p.intervals = target.intervals;
}

// What an object is read for: the configured list, else every readable
// property, else the basics; and whatever scales the values or identifies
// the object, in any case.
std::vector<uint8_t> poller::read_list(const model_object& object)
{
    object_plan& p = plan(object);
    std::vector<uint8_t> epcs;
    auto add = [&](uint8_t epc) {
        // Properties the object refused stay out even when the configuration lists them, and one
        // listed twice is taken once, at its first place.
        if (!property_map_has(object.refused, epc) && std::find(epcs.begin(), epcs.end(), epc) == epcs.end()) {
            epcs.push_back(epc);
        }
    };
    if (!p.properties.empty()) {
        std::for_each(p.properties.begin(), p.properties.end(), add);
    } else if (object.maps_known) {
        // The counter is wider than a byte on purpose: a uint8_t would go from 0xFF back to 0 and
        // the loop would not end.
        for (unsigned epc = 0x80; epc <= 0xFF; ++epc) {
            if (object.readable(static_cast<uint8_t>(epc))) {
                add(static_cast<uint8_t>(epc));
            }
        }
    } else {
        std::for_each(std::begin(BASIC_EPCS), std::end(BASIC_EPCS), add);
    }
    std::vector<uint8_t> always = catalogue_scaling_epcs(catalogue_class_of(object.eoj));
    always.insert(always.end(), std::begin(IDENTITY_EPCS), std::end(IDENTITY_EPCS));
    for (uint8_t epc : always) {
        // The extras are asked for blindly while the maps are unknown, and afterwards only if the
        // Get map has them. Entries of a configured list are not held against the map.
        if (!object.maps_known || object.readable(epc)) {
            add(epc);
        }
    }
    return epcs;
}

// The entries of the object's plan, each due one interval after now; what
// was heard announced is kept.
void poller::schedule(object_plan& p, const model_object& object, uint64_t now)
{
    const uint64_t poll_ms = p.interval_ms != 0 ? p.interval_ms : settings_.interval_ms;
    std::vector<poll_entry> entries;
    for (uint8_t epc : read_list(object)) {
        poll_entry entry;
        entry.epc = epc;
        entry.interval_ms = property_interval(catalogue_class_of(object.eoj), epc, poll_ms, p.intervals);
        entry.due = entry.interval_ms == 0 ? NEVER : now + entry.interval_ms;
        // Without this a new plan would forget recent announcements and read properties the device
        // has just reported.
        auto old = std::find_if(p.entries.begin(), p.entries.end(), [&](const poll_entry& e) { return e.epc == epc; });
        if (old != p.entries.end()) {
            entry.announced = old->announced;
        }
        entries.push_back(entry);
    }
    p.entries = std::move(entries);
    p.next_poll = NEVER;
    for (const poll_entry& e : p.entries) {
        p.next_poll = std::min(p.next_poll, e.due);
    }
    // Can only bring the next look at the polls forward; run_due works the value out afresh.
    polls_due_ = std::min(polls_due_, p.next_poll);
}

// The entries due at now, each moved on by its interval; an announced
// property whose announcements still come is left for later.
std::vector<uint8_t> poller::due_reads(object_plan& p, const model_object& object, uint64_t now)
{
    std::vector<uint8_t> epcs;
    p.next_poll = NEVER;
    for (poll_entry& e : p.entries) {
        if (e.due <= now) {
            // An interval of 60000 gives 75000. A property heard at 80000 and due at 100000 has
            // been silent for 20000, so it is put off to 155000. If nothing more is heard by then,
            // the silence has reached 75000 and it is read.
            const uint64_t fallback = e.interval_ms + e.interval_ms / ANNOUNCED_SLACK_DIVISOR;
            // A property of the 0x9D map is announced when it changes: any announcement
            // of the object shows that its announcements arrive.
            const uint64_t heard = property_map_has(object.anno_map, e.epc) ? std::max(e.announced, p.announced) : e.announced;
            // 0 means never heard, and then the plain interval applies.
            if (heard != 0 && now - heard < fallback) {
                e.due = heard + fallback;
            } else {
                e.due = now + e.interval_ms;
                // A refusal may have come after the plan was made. The entry stays and moves on,
                // but is not asked for.
                if (!property_map_has(object.refused, e.epc)) {
                    epcs.push_back(e.epc);
                }
            }
        }
        p.next_poll = std::min(p.next_poll, e.due);
    }
    polls_due_ = std::min(polls_due_, p.next_poll);
    return epcs;
}

// Cuts the list into requests of at most limit properties: ten with a limit of four become 4, 4
// and 2. An empty list queues nothing. from_poll marks reads whose time-out counts against the
// object's availability; reads after discovery and by refresh leave it unset.
void poller::queue_reads(const node_address& address, const model_object& object, std::vector<uint8_t> epcs, bool from_poll)
{
    node_link& node = link(address);
    const size_t limit = node.batch_limit != 0 ? node.batch_limit : static_cast<size_t>(FRAME_BLOCKS_MAX);
    for (size_t at = 0; at < epcs.size(); at += limit) {
        size_t end = std::min(epcs.size(), at + limit);
        request r = make_request(purpose::read, object.eoj, ESV_Get, {epcs.begin() + static_cast<std::ptrdiff_t>(at), epcs.begin() + static_cast<std::ptrdiff_t>(end)});
        r.from_poll = from_poll;
        enqueue(address, std::move(r));
    }
}

bool poller::send_frame(const node_address& address, in_flight& flight)
{
    ++counters_.requests;
    return send_(flight.frame, address);
}

// Sends the first queued request if the node is idle. The loop goes round again only when a
// request could not be built, so that one bad request does not hold up those behind it.
void poller::send_next(const node_address& address, node_link& node, uint64_t now)
{
    while (!node.flight && !node.queue.empty()) {
        request r = std::move(node.queue.front());
        node.queue.pop_front();
        in_flight flight;
        flight.tid = next_tid();
        // The writer fills this buffer in place, so it gets its full size first and is cut to the
        // finished length afterwards.
        flight.frame.resize(FRAME_BUF_SIZE);
        frame_writer writer(flight.frame);
        writer.write_header(flight.tid, EOJ_CONTROLLER, r.eoj);
        bool fits = true;
        for (size_t i = 0; i < r.epcs.size() && fits; ++i) {
            std::span<const uint8_t> value = r.what == purpose::write ? std::span<const uint8_t>(r.values[i])
                                                                      : std::span<const uint8_t>();
            fits = writer.append(r.epcs[i], value);
        }
        if (!fits) {
            if (r.what == purpose::write) {
                finish_write(r.write_id, "the values do not fit one frame");
            }
            continue;
        }
        flight.frame.resize(writer.finish(r.esv));
        flight.sent = std::move(r);
        flight.deadline = now + timeout_for(address);
        flight.tries = 1;
        // The flight is stored before sending and the result of the send is ignored: a frame that
        // failed to leave is handled like a lost one, by its deadline.
        node.flight = std::move(flight);
        (void)send_frame(address, *node.flight);
    }
}

// Replaces a request by its two halves at the head of the queue: of five properties the first gets
// two and the second three. Callers make sure there are at least two, or one half would be empty.
// Both halves keep the purpose and the poll mark of the original.
void poller::split(node_link& node, const request& r)
{
    size_t half = r.epcs.size() / 2;
    request first = r;
    request second = r;
    first.epcs.assign(r.epcs.begin(), r.epcs.begin() + static_cast<std::ptrdiff_t>(half));
    second.epcs.assign(r.epcs.begin() + static_cast<std::ptrdiff_t>(half), r.epcs.end());
    // The second half goes in first, so that the first half ends up in front.
    node.queue.push_front(std::move(second));
    node.queue.push_front(std::move(first));
    // Later reads are cut to the size of the smaller half from the start: after a failed batch of
    // eight the limit is at most four.
    node.batch_limit = node.batch_limit == 0 ? half : std::min(node.batch_limit, half);
    ++counters_.split_gets;
}

// Ends a write and reports its outcome. An id already finished is ignored, so no write is reported
// twice.
void poller::finish_write(uint64_t id, const std::string& error)
{
    auto it = writes_.find(id);
    if (it == writes_.end()) {
        return;
    }
    // Taken out of the map before the callback runs: a callback that starts another write may
    // change writes_ without touching the outcome it is reading.
    pending_write done = std::move(it->second);
    writes_.erase(it);
    done.outcome.error = error;
    if (done.done) {
        done.done(done.outcome);
    }
}

// Turns what the model learned from a frame into follow-up requests and events. The order matters
// to listeners: a node is reported before its objects, an object before its values, and each
// single change before the summary of all added and changed values.
void poller::note_update(const node_address& address, const model_update& update, uint64_t now)
{
    if (update.node == nullptr) {
        return;
    }
    if (update.new_node) {
        if (events_.node_found) {
            events_.node_found(*update.node);
        }
        enqueue(address, make_request(purpose::instances, EOJ_NODE_PROFILE, ESV_Get, {EPC_INSTANCE_LIST_S}));
    }
    // The configured name is set before object_found is raised, so listeners see the object under
    // it. The maps request that follows leads on to its schedule and first full read.
    auto adopt = [&](model_object& object) {
        for (const poll_target& target : targets_) {
            if (target.address.same_node(address) && target.eoj == object.eoj) {
                adopt_target(object, target);
            }
        }
        if (events_.object_found) {
            events_.object_found(*update.node, object);
        }
        enqueue(address, make_request(purpose::maps, object.eoj, ESV_Get, {std::begin(MAP_EPCS), std::end(MAP_EPCS)}));
    };
    for (uint32_t eoj : update.listed_unknown) {
        if (model_object* object = update.node->find(eoj)) {
            adopt(*object);
        }
    }
    if (update.new_object && update.object != nullptr) {
        adopt(*update.object);
    }
    if (update.came_back && update.object != nullptr) {
        // Back after a silence: perhaps another device, or the same one with new firmware.
        reread_identity(address, *update.object);
        if (events_.availability_changed) {
            events_.availability_changed(*update.node, *update.object);
        }
    }
    if (update.object != nullptr && events_.value_changed) {
        for (uint8_t epc : update.changed) {
            events_.value_changed(*update.node, *update.object, epc);
        }
    }
    if (update.object != nullptr && events_.values_updated && (!update.added.empty() || !update.changed.empty())) {
        std::vector<uint8_t> epcs = update.added;
        epcs.insert(epcs.end(), update.changed.begin(), update.changed.end());
        events_.values_updated(*update.node, *update.object, epcs);
    }
    (void)now;
}

// Takes each incoming frame: the model first, then the request it answers, then events, then the
// next send. Returns whether the frame was an answer to the service, either to the request in
// flight or by its TID. False does not mean the frame went unused: announcements are taken in as
// well.
bool poller::received(const frame_view& view, const node_address& from, uint64_t now,
                      std::chrono::system_clock::time_point at)
{
    const node_address address = from.node();
    std::optional<uint8_t> esv = view.esv();
    std::optional<uint16_t> tid = view.tid();
    if (!view.is_echonet() || !esv || !tid) {
        return false;
    }
    node_link* node = nullptr;
    // Looks the node up without creating it, since the sender may yet turn out to be one that gets
    // no link.
    if (auto it = nodes_.find(address); it != nodes_.end()) {
        node = &it->second;
    }
    // The TID alone is not enough: the answer must also come from the object that was asked. The
    // mask compares the three bytes of the EOJ.
    const bool matches = node != nullptr && node->flight && node->flight->tid == *tid && is_response(*esv) &&
                         view.seoj() && (*view.seoj() & 0xFFFFFF) == node->flight->sent.eoj;
    if (!is_response(*esv) && *esv != ESV_INFC) {
        // A request makes no node of its sender: a command run once elsewhere asks and then
        // answers nothing, so polling it would cost only time-outs. A node is found from what
        // it says of itself: its announcements and its answers to discovery.
        return false;
    }
    value_origin origin = value_origin::poll;
    if (is_announcement(*esv) && !matches) {
        origin = value_origin::announcement;
        // An INF that answers an INF_REQ matches the flight and is not counted here, so it does
        // not pass for proof that the node's own announcements arrive.
        ++counters_.announcements;
    } else if (matches && node->flight->sent.what == purpose::write_check) {
        origin = value_origin::write;
    }
    model_update update = model_.take(view, address, origin, at);
    if (origin == value_origin::announcement) {
        note_announcement(address, view, update, now);
    }
    // Taking the frame may have evicted the object asked, and its request with it.
    if (matches && node->flight) {
        node->last_answer = now;
        // The first answer starts the wait for announcements for a node that has not announced
        // anything yet.
        if (node->quiet_from == 0) {
            node->quiet_from = now;
        }
        ++counters_.answers;
        answered(address, *node, view, update, now);
    }
    note_update(address, update, now);
    // Handling a new node queues requests and so creates its link; looking again lets the first of
    // them go out now instead of at the next run_due.
    if (node == nullptr) {
        if (auto it = nodes_.find(address); it != nodes_.end()) {
            node = &it->second;
        }
    }
    if (node != nullptr) {
        send_next(address, *node, now);
    }
    // A device's own announcements are shown whatever their TID.
    return matches || answers_service(view);
}

// Settles the request in flight with the answer that matched it. The model has taken the values
// already; what is left is to decide what to ask next.
void poller::answered(const node_address& address, node_link& node, const frame_view& view, const model_update& update,
                      uint64_t now)
{
    in_flight flight = std::move(*node.flight);
    node.flight.reset();
    node.answered_last = true;
    request& r = flight.sent;
    const uint8_t esv = *view.esv();
    const auto blocks = blocks_of(view);
    model_object* object = update.object;
    switch (r.what) {
    case purpose::instances: {
        // More objects than one list holds: the node pages them out as 0xD5 announcements.
        model_node* n = update.node;
        // A node that declares 100 objects while the model holds 84 is asked for the rest ahead of
        // waiting reads. Only the answer to a Get leads here, so the INF_REQ does not bring on
        // another one.
        if (n != nullptr && r.esv == ESV_Get && n->declared_objects > n->objects.size()) {
            enqueue(address, make_request(purpose::instances, EOJ_NODE_PROFILE, ESV_INF_REQ, {EPC_INSTANCE_LIST}), true);
        }
        break;
    }
    case purpose::maps:
        // A batch refused whole may be too large rather than unreadable, so it is tried again in
        // halves before any property is given up.
        if (esv == ESV_Get_SNA && r.epcs.size() > 1 && all_refused(blocks)) {
            split(node, r);
            break;
        }
        // A split read of the maps goes on until its last part is answered.
        if (object != nullptr && std::none_of(node.queue.begin(), node.queue.end(), [&](const request& q) {
                return q.what == purpose::maps && q.eoj == r.eoj;
            })) {
            object_plan& p = plan(*object);
            p.scheduled = true;
            schedule(p, *object, now);
            // The first full read comes at once, since schedule puts every entry a whole interval
            // ahead, and this is also the only read of properties with interval 0.
            queue_reads(address, *object, read_list(*object), false);
        }
        break;
    case purpose::read: {
        if (esv == ESV_Get_SNA && r.epcs.size() > 1 && all_refused(blocks)) {
            split(node, r);
            break;
        }
        // Here either some properties were answered or a single one was asked, so an empty value
        // is a real refusal. Marked so, the property is left out of later reads.
        if (esv == ESV_Get_SNA && object != nullptr) {
            for (const auto& [epc, value] : blocks) {
                if (value.empty()) {
                    property_map_set(object->refused, epc);
                }
            }
        }
        break;
    }
    case purpose::write:
    case purpose::write_check: {
        auto it = writes_.find(r.write_id);
        if (it == writes_.end()) {
            break;
        }
        for (write_outcome::item& item : it->second.outcome.items) {
            auto block = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == item.epc; });
            if (r.what == purpose::write) {
                // Set_Res answers each accepted property with PDC 0; a refusal echoes the value.
                item.accepted = esv == ESV_Set_Res || (block != blocks.end() && block->second.empty());
            } else if (block != blocks.end() && !block->second.empty()) {
                item.read_back = block->second;
                // Asked 0x30 and read 0x30 is confirmed; if 0x31 comes back it is kept in
                // read_back and confirmed stays unset.
                item.confirmed = block->second == item.asked;
            }
        }
        if (r.what == purpose::write) {
            // A refused write is read back too, so the outcome shows what the device holds in
            // either case. The check goes to the very front, before another write can change the
            // value.
            request check = make_request(purpose::write_check, r.eoj, ESV_Get, r.epcs);
            check.write_id = r.write_id;
            node.queue.push_front(std::move(check));
            break;
        }
        // The write ends here whether or not the values agree; accepted and confirmed of each item
        // tell that.
        finish_write(r.write_id, "");
        break;
    }
    }
}

// Sends again, splits or gives up. With retries at 2 a request goes out three times, as tries
// starts at 1. The repeat is the same frame with the same TID, so a late answer to an earlier copy
// still matches.
void poller::timed_out(const node_address& address, node_link& node, uint64_t now)
{
    in_flight& flight = *node.flight;
    if (flight.tries <= settings_.retries) {
        ++flight.tries;
        ++counters_.retries;
        flight.deadline = now + timeout_for(address);
        (void)send_frame(address, flight);
        return;
    }
    ++counters_.timeouts;
    request r = std::move(flight.sent);
    node.flight.reset();
    // A node that answers other requests may only choke on this one's size.
    const bool alive = node.answered_last;
    // Cleared so that a node gone silent is not asked in ever smaller pieces: another split needs
    // an answer in between.
    node.answered_last = false;
    if ((r.what == purpose::read || r.what == purpose::maps) && r.epcs.size() > 1 && alive) {
        split(node, r);
        return;
    }
    if (r.what == purpose::write || r.what == purpose::write_check) {
        finish_write(r.write_id, r.what == purpose::write ? "no answer to the write" : "no answer to the read-back");
        return;
    }
    model_node* n = model_.find(address);
    model_object* object = n != nullptr ? n->find(r.eoj) : nullptr;
    // Only timed polls count against availability. Other reads and discoveries simply end here.
    if (object == nullptr || !r.from_poll) {
        return;
    }
    object_plan& p = plan(*object);
    // One cycle may take several requests; however many of them time out, it counts as one miss.
    // run_due clears the mark when the next cycle starts.
    if (!p.missed_this_cycle) {
        p.missed_this_cycle = true;
        if (object->missed_polls < 255) {
            ++object->missed_polls;
        }
        if (object->missed_polls >= settings_.missed_limit && object->available) {
            object->available = false;
            if (events_.availability_changed) {
                events_.availability_changed(*n, *object);
            }
        }
    }
    // The rest of this object's poll would only time out too: it waits for the next cycle.
    std::erase_if(node.queue, [&](const request& q) { return q.from_poll && q.eoj == r.eoj; });
}

// Reads the maps again, and through answered everything else, with a new schedule. Skipped while a
// maps request waits or the object has no schedule yet, because the first reading is then still
// under way.
void poller::reread_identity(const node_address& address, const model_object& object)
{
    node_link& node = link(address);
    const bool queued = std::any_of(node.queue.begin(), node.queue.end(), [&](const request& q) {
        return q.what == purpose::maps && q.eoj == object.eoj;
    });
    if (!queued && plan(object).scheduled) {
        enqueue(address, make_request(purpose::maps, object.eoj, ESV_Get, {std::begin(MAP_EPCS), std::end(MAP_EPCS)}));
    }
}

void poller::note_announcement(const node_address& address, const frame_view& view, const model_update& update, uint64_t now)
{
    if (update.node == nullptr) {
        return; // the model is full: no link for a sender it does not hold
    }
    node_link& node = link(address);
    node.quiet_from = now;
    if (update.node->multicast_blocked) {
        update.node->multicast_blocked = false;
        if (events_.multicast_changed) {
            events_.multicast_changed(*update.node);
        }
    }
    if (update.object == nullptr) {
        return;
    }
    object_plan& p = plan(*update.object);
    // The time is kept twice: for the whole object, which serves properties in its announcement
    // map, and below for each property carried, which serves those outside it.
    p.announced = now;
    bool instance_list = false;
    for (const auto& [epc, value] : blocks_of(view)) {
        instance_list = instance_list || epc == EPC_INSTANCE_LIST;
        for (poll_entry& e : p.entries) {
            if (e.epc == epc) {
                e.announced = now;
            }
        }
    }
    // A node announces its instance list when it starts: what it is may have changed.
    if (instance_list && !update.new_node && catalogue_class_of(update.object->eoj) == (EOJ_NODE_PROFILE >> 8)) {
        for (const auto& object : update.node->objects) {
            reread_identity(address, *object);
        }
    }
}

// NEVER while nothing was heard from the node, or when a silence setting of 0 turns the check off.
uint64_t poller::multicast_check_at(const node_link& node) const
{
    return node.quiet_from == 0 || settings_.multicast_silence_ms == 0 ? NEVER : node.quiet_from + settings_.multicast_silence_ms;
}

// Marks a node whose announcements seem not to arrive: it answered within the silent span, so it
// is reachable, yet announced nothing. With a silence of 600000 and quiet_from at 1000000 it looks
// at 1600000. note_announcement takes the mark back at the first announcement.
void poller::check_multicast(node_link& node, const node_address& address, uint64_t now)
{
    if (now < multicast_check_at(node)) {
        return;
    }
    model_node* n = model_.find(address);
    // Only a node with something to announce is missed when it is silent.
    const bool announces = n != nullptr && std::any_of(n->objects.begin(), n->objects.end(), [](const auto& o) {
        return std::any_of(o->anno_map.begin(), o->anno_map.end(), [](uint8_t bits) { return bits != 0; });
    });
    if (announces && !n->multicast_blocked && node.last_answer >= node.quiet_from) {
        n->multicast_blocked = true;
        if (events_.multicast_changed) {
            events_.multicast_changed(*n);
        }
    }
    // Starts a new span whatever was found; otherwise the check would be due again at every turn.
    node.quiet_from = now;
}

// Does all that is due. Time-outs come before polls and sending comes last, so a node freed by a
// time-out and reads queued just now both go out in the same call.
void poller::run_due(uint64_t now)
{
    if (started_ && now >= next_discovery_) {
        discover(now);
    }
    for (auto& [address, node] : nodes_) {
        if (node.flight && now >= node.flight->deadline) {
            timed_out(address, node, now);
        }
        check_multicast(node, address, now);
    }
    // Built anew from every scheduled object, since the updates elsewhere can only lower it and an
    // old value would wake the loop for nothing.
    polls_due_ = std::numeric_limits<uint64_t>::max();
    for (const auto& n : model_.nodes()) {
        for (const auto& object : n->objects) {
            object_plan& p = plan(*object);
            if (!p.scheduled) {
                continue;
            }
            if (now < p.next_poll) {
                polls_due_ = std::min(polls_due_, p.next_poll);
                continue;
            }
            std::vector<uint8_t> epcs = due_reads(p, *object, now);
            if (epcs.empty()) {
                continue;
            }
            p.missed_this_cycle = false;
            node_link& node = link(n->address);
            const bool waiting = std::any_of(node.queue.begin(), node.queue.end(), [&](const request& q) {
                return q.from_poll && q.eoj == object->eoj;
            });
            // A node still busy with the object's last poll skips this one instead of piling up
            // repeats. due_reads has already moved the entries on, so they come up again an
            // interval later.
            if (!waiting) {
                queue_reads(n->address, *object, std::move(epcs), true);
            }
        }
    }
    for (auto& [address, node] : nodes_) {
        send_next(address, node, now);
    }
}

// The time at which run_due should next be called. 0 means at once: an idle node has something
// queued. While a request is in flight its deadline counts, as the queue behind it cannot move
// before that.
uint64_t poller::next_due() const
{
    uint64_t due = started_ ? next_discovery_ : std::numeric_limits<uint64_t>::max();
    for (const auto& [address, node] : nodes_) {
        if (node.flight) {
            due = std::min(due, node.flight->deadline);
        } else if (!node.queue.empty()) {
            return 0;
        }
        due = std::min(due, multicast_check_at(node));
    }
    // The objects' polls are looked at when they run, not at every turn of the loop.
    return std::min(due, polls_due_);
}

// Queues a SetC that is followed by a read-back. On false nothing was queued and done is not
// called: the object is unknown, there are no values or the queue is full.
bool poller::write(const node_address& address, uint32_t eoj, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& values,
                   write_done_fn done, uint64_t now)
{
    model_node* n = model_.find(address);
    if (n == nullptr || n->find(eoj) == nullptr || values.empty()) {
        return false;
    }
    node_link& node = link(address);
    // Checked here because enqueue would drop the request silently and leave an entry in writes_
    // that nothing finishes.
    if (node.queue.size() >= settings_.queue_limit) {
        return false;
    }
    request r = make_request(purpose::write, eoj, ESV_SetC, {});
    pending_write pending;
    pending.outcome.address = address;
    pending.outcome.eoj = eoj;
    pending.done = std::move(done);
    for (const auto& [epc, value] : values) {
        r.epcs.push_back(epc);
        r.values.push_back(value);
        write_outcome::item item;
        item.epc = epc;
        item.asked = value;
        pending.outcome.items.push_back(std::move(item));
    }
    r.write_id = next_write_id_++;
    writes_.emplace(r.write_id, std::move(pending));
    enqueue(address, std::move(r), true);
    // On an idle node the write leaves now. If the values do not fit one frame, done is called
    // from here, before write returns.
    send_next(address, node, now);
    return true;
}

// Reads the object's whole list now, beside its timed polls, whose due times stay as they are. A
// time-out does not count as a missed poll. True means the object is known, not that it answered.
bool poller::refresh(const node_address& address, uint32_t eoj, uint64_t now)
{
    model_node* n = model_.find(address);
    model_object* object = n != nullptr ? n->find(eoj) : nullptr;
    if (object == nullptr) {
        return false;
    }
    queue_reads(address, *object, read_list(*object), false);
    send_next(address, link(address), now);
    return true;
}

// Requests waiting or in flight over all nodes; discovery probes are not among them.
size_t poller::pending() const
{
    size_t count = 0;
    for (const auto& [address, node] : nodes_) {
        count += node.queue.size() + (node.flight ? 1 : 0);
    }
    return count;
}
