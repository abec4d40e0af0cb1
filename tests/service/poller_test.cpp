// The service's requests against scripted devices, with time passed in: what
// is sent, how failures are handled, and what the model ends up holding.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/frame_writer.hpp"
#include "engine/property_map.hpp"
#include "service/live_model.hpp"
#include "service/poller.hpp"
#include "support/test_support.hpp"

namespace {

// A node's address as the poller is handed it (no port) or hears it (port given).
node_address addr(const char* text, uint16_t port = 0) { return *node_address::parse(text, port); }

struct sent_frame {
    std::vector<uint8_t> bytes;
    node_address to;
    uint8_t esv() const { return bytes[FRAME_OFF_ESV]; }
    uint8_t opc() const { return bytes[FRAME_OFF_OPC]; }
    uint32_t deoj() const { return load_be24(&bytes[FRAME_OFF_DEOJ]); }
    std::vector<uint8_t> epcs() const
    {
        std::vector<uint8_t> out;
        for (const property_block& b : frame_view(bytes).first_section()) {
            out.push_back(b.epc);
        }
        return out;
    }
};

// A device: objects with values; answers what it is asked, as scripted.
struct scripted_device {
    node_address address; // with the port it answers from
    std::map<uint32_t, std::map<uint8_t, std::vector<uint8_t>>> objects;
    size_t most_epcs = 255; // a Get of more EPCs is refused whole

    std::vector<uint8_t> answer(const sent_frame& request) const
    {
        std::vector<uint8_t> out(FRAME_BUF_SIZE);
        frame_writer writer(out);
        uint32_t eoj = request.deoj();
        writer.write_header(load_be16(&request.bytes[FRAME_OFF_TID]), eoj, load_be24(&request.bytes[FRAME_OFF_SEOJ]));
        auto object = objects.find(eoj);
        bool refuse_all = request.opc() > most_epcs || object == objects.end();
        bool refused = refuse_all;
        const bool set = request.esv() == ESV_SetC;
        for (const property_block& b : frame_view(request.bytes).first_section()) {
            auto value = refuse_all ? std::map<uint8_t, std::vector<uint8_t>>::const_iterator{} : object->second.find(b.epc);
            bool known = !refuse_all && value != object->second.end();
            refused = refused || !known;
            if (set) {
                EXPECT_TRUE(writer.append(b.epc, known ? std::span<const uint8_t>() : b.edt));
            } else {
                EXPECT_TRUE(writer.append(b.epc, known ? std::span<const uint8_t>(value->second) : std::span<const uint8_t>()));
            }
        }
        uint8_t esv = set ? (refused ? ESV_SetC_SNA : ESV_Set_Res) : (refused ? ESV_Get_SNA : ESV_Get_Res);
        out.resize(writer.finish(esv));
        return out;
    }

    void apply_writes(const sent_frame& request)
    {
        if (request.esv() != ESV_SetC) {
            return;
        }
        auto& values = objects[request.deoj()];
        for (const property_block& b : frame_view(request.bytes).first_section()) {
            if (values.count(b.epc) != 0) {
                values[b.epc].assign(b.edt.begin(), b.edt.end());
            }
        }
    }
};

std::vector<uint8_t> map_of(std::vector<uint8_t> epcs)
{
    std::array<uint8_t, PROPERTY_MAP_SIZE> out{};
    size_t length = encode_property_map(epcs, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)};
}

class PollerTest : public testing::Test {
protected:
    PollerTest()
    {
        settings_.interval_ms = 10000;
        settings_.timeout_ms = 500;
        settings_.retries = 2;
        device_.address = addr("10.0.0.2", 3610);
        device_.objects[0x0EF001] = {{0x80, {0x30}}, {0xD6, {0x01, 0x02, 0x7D, 0x01}}, {0x9D, map_of({})},
                                     {0x9E, map_of({})}, {0x9F, map_of({0x80, 0x9D, 0x9E, 0x9F, 0xD6})}};
        device_.objects[0x027D01] = {{0x80, {0x30}},
                                     {0xDA, {0x42}},
                                     {0xE4, {72}},
                                     {0xD3, {0, 0, 0x05, 0xDC}},
                                     {0x9D, map_of({0x80})},
                                     {0x9E, map_of({0xDA})},
                                     {0x9F, map_of({0x80, 0x9D, 0x9E, 0x9F, 0xD3, 0xDA, 0xE4})}};
    }

    poller make()
    {
        return poller(model_, settings_, [this](std::span<const uint8_t> bytes, const node_address& to) {
            sent_.push_back({{bytes.begin(), bytes.end()}, to});
            return true;
        });
    }

    // Lets the device answer every request sent to it so far, at time now, until nothing new is sent.
    void converse(poller& p, uint64_t now, bool answer = true)
    {
        for (int round = 0; round < 100 && answered_ < sent_.size(); ++round) {
            sent_frame request = sent_[answered_++];
            if (!request.to.same_node(device_.address) || !answer) {
                continue;
            }
            device_.apply_writes(request);
            std::vector<uint8_t> reply = device_.answer(request);
            p.received(frame_view(reply), device_.address, now, std::chrono::system_clock::now());
        }
    }

    // The device's answer to the group discovery, as if it came at now.
    void announce_list(poller& p, uint64_t now)
    {
        sent_frame discovery = sent_.at(0);
        std::vector<uint8_t> reply = device_.answer(discovery);
        p.received(frame_view(reply), device_.address, now, std::chrono::system_clock::now());
        answered_ = 1;
    }

    const model_object* battery() const
    {
        const model_node* node = model_.find(device_.address);
        return node != nullptr ? node->find(0x027D01) : nullptr;
    }

    live_model model_;
    poll_settings settings_;
    scripted_device device_;
    std::vector<sent_frame> sent_;
    size_t answered_ = 0;
};

} // namespace

TEST_F(PollerTest, DiscoversReadsMapsThenEveryReadablePropertyOnePerNodeInFlight)
{
    poller p = make();
    p.start(0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(sent_[0].to.empty()); // the group
    EXPECT_EQ(sent_[0].epcs(), std::vector<uint8_t>{0xD6});
    announce_list(p, 1);
    // Never two requests to one node at once.
    EXPECT_EQ(p.pending() >= 1 && sent_.size() == 2, true);
    converse(p, 2);
    const model_object* found = battery();
    ASSERT_NE(found, nullptr);
    const model_object& bat = *found;
    EXPECT_TRUE(bat.maps_known);
    for (uint8_t epc : {0x80, 0xD3, 0xDA, 0xE4}) {
        ASSERT_NE(bat.value(epc), nullptr) << std::hex << int(epc);
        EXPECT_EQ(bat.value(epc)->origin, value_origin::poll);
    }
    EXPECT_EQ(bat.value(0xE4)->edt, std::vector<uint8_t>{72});
    EXPECT_EQ(p.pending(), 0u);

    // The next poll comes at the interval and reads the same properties again.
    size_t before = sent_.size();
    EXPECT_GE(p.next_due(), 2u + settings_.interval_ms - 1);
    device_.objects[0x027D01][0xE4] = {60};
    p.run_due(2 + settings_.interval_ms);
    converse(p, 3 + settings_.interval_ms);
    EXPECT_GT(sent_.size(), before);
    EXPECT_EQ(bat.value(0xE4)->edt, std::vector<uint8_t>{60});
}

TEST_F(PollerTest, AGetRefusedWholeIsSplitUntilItGoesThroughAndTheSizeIsRemembered)
{
    device_.most_epcs = 1; // answers single-EPC Gets only
    poller p = make();
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    const model_object* found = battery();
    ASSERT_NE(found, nullptr);
    const model_object& bat = *found;
    for (uint8_t epc : {0x80, 0x9F, 0xD3, 0xDA, 0xE4}) {
        EXPECT_NE(bat.value(epc), nullptr) << std::hex << int(epc);
    }
    EXPECT_GT(p.counters().split_gets, 0u);
    // The next cycle asks one EPC at a time straight away.
    size_t before = sent_.size();
    uint64_t splits = p.counters().split_gets;
    p.run_due(2 + settings_.interval_ms);
    converse(p, 3 + settings_.interval_ms);
    for (size_t i = before; i < sent_.size(); ++i) {
        EXPECT_EQ(sent_[i].opc(), 1);
    }
    EXPECT_EQ(p.counters().split_gets, splits);
}

TEST_F(PollerTest, ASilentObjectIsUnavailableAfterThreeMissedPollsAtBoundedCostAndBackOnItsAnswer)
{
    poller p = make();
    std::vector<std::pair<uint32_t, bool>> changes;
    poller_events events;
    events.availability_changed = [&](const model_node&, const model_object& o) { changes.emplace_back(o.eoj, o.available); };
    p.set_events(events);
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    const model_object* found = battery();
    ASSERT_NE(found, nullptr);
    const model_object& bat = *found;

    uint64_t now = 2;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        now += settings_.interval_ms;
        size_t before = sent_.size();
        p.run_due(now);
        // Each request is sent once and retried twice; a request of several
        // EPCs to a node that answered its last one is split once; then the
        // cycle gives up on the object.
        for (int step = 0; step < 12; ++step) {
            now += settings_.timeout_ms;
            p.run_due(now);
        }
        converse(p, now, false);
        EXPECT_LE(sent_.size() - before, (cycle == 1 ? 3u : 2u) * (1u + settings_.retries)) << "cycle " << cycle;
        EXPECT_EQ(bat.available, cycle < 3) << "cycle " << cycle;
    }
    // The node profile on the silent node goes the same way; each says so once.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), std::pair<uint32_t, bool>{0x027D01, false}), 1);
    EXPECT_EQ(std::count(changes.begin(), changes.end(), std::pair<uint32_t, bool>{0x0EF001, false}), 1);

    now += settings_.interval_ms;
    p.run_due(now);
    converse(p, now);
    EXPECT_TRUE(bat.available);
    EXPECT_EQ(changes.back(), (std::pair<uint32_t, bool>{0x027D01, true}));
}

TEST_F(PollerTest, ALateAnswerToARetriedRequestCountsAndASecondAnswerChangesNothing)
{
    poller p = make();
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    const model_object* found = battery();
    ASSERT_NE(found, nullptr);
    const model_object& bat = *found;
    uint64_t now = 2 + settings_.interval_ms;
    p.run_due(now);
    // Answer whatever comes before the battery's poll; leave that one unanswered.
    while (sent_.back().deoj() != 0x027D01) {
        sent_frame other = sent_.back();
        std::vector<uint8_t> reply = device_.answer(other);
        p.received(frame_view(reply), device_.address, now, std::chrono::system_clock::now());
    }
    answered_ = sent_.size();
    size_t first = sent_.size();
    sent_frame request = sent_.back();
    p.run_due(now + settings_.timeout_ms); // a retry, with the same TID
    ASSERT_EQ(sent_.size(), first + 1);
    EXPECT_EQ(sent_.back().bytes, request.bytes);
    device_.objects[0x027D01][0xE4] = {55};
    std::vector<uint8_t> late = device_.answer(request);
    EXPECT_TRUE(p.received(frame_view(late), device_.address, now + 600, std::chrono::system_clock::now()));
    EXPECT_EQ(bat.value(0xE4)->edt, std::vector<uint8_t>{55});
    EXPECT_EQ(p.pending(), 0u);
    // The same answer again: no request waits for it, the value stays.
    EXPECT_TRUE(p.received(frame_view(late), device_.address, now + 700, std::chrono::system_clock::now()));
    EXPECT_EQ(bat.value(0xE4)->edt, std::vector<uint8_t>{55});
    EXPECT_EQ(p.counters().timeouts, 0u);
}

TEST_F(PollerTest, AWriteIsConfirmedByItsReadBackAndARefusalIsSaid)
{
    poller p = make();
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    std::vector<write_outcome> outcomes;
    auto done = [&](const write_outcome& o) { outcomes.push_back(o); };
    ASSERT_TRUE(p.write(device_.address, 0x027D01, {{0xDA, {0x43}}}, done, 3));
    size_t write_at = sent_.size() - 1;
    EXPECT_EQ(sent_[write_at].esv(), ESV_SetC);
    converse(p, 4);
    EXPECT_EQ(sent_[write_at + 1].esv(), ESV_Get); // the read-back
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(outcomes[0].items.size(), 1u);
    EXPECT_TRUE(outcomes[0].items[0].accepted);
    EXPECT_TRUE(outcomes[0].items[0].confirmed);
    EXPECT_EQ(battery()->value(0xDA)->origin, value_origin::write);

    // A property the device does not have is refused and not confirmed.
    ASSERT_TRUE(p.write(device_.address, 0x027D01, {{0xC1, {0x01}}}, done, 5));
    converse(p, 6);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[1].items[0].accepted);
    EXPECT_FALSE(outcomes[1].items[0].confirmed);
    EXPECT_TRUE(outcomes[1].error.empty());

    // An object the model does not know is refused before anything is sent.
    size_t before = sent_.size();
    EXPECT_FALSE(p.write(device_.address, 0x013001, {{0x80, {0x30}}}, done, 7));
    EXPECT_EQ(sent_.size(), before);
}

TEST_F(PollerTest, AnAnnouncementFromAnUnknownObjectAddsItAndReadsItsMaps)
{
    // The node is known by its address whatever the family, and whatever port it spoke from.
    for (const char* sender : {"10.0.0.9", "fe80::21d:1290:1234:5678"}) {
        SCOPED_TRACE(sender);
        model_ = live_model{};
        sent_.clear();
        answered_ = 0;
        poller p = make();
        p.start(0);
        // An INF from an object no list named, from a node never heard.
        std::vector<uint8_t> inf(FRAME_BUF_SIZE);
        frame_writer writer(inf);
        writer.write_header(0x0042, 0x028801, 0x0EF001);
        const uint8_t power[] = {0, 0, 3, 0x52};
        ASSERT_TRUE(writer.append(0xE7, power));
        inf.resize(writer.finish(ESV_INF));
        EXPECT_FALSE(p.received(frame_view(inf), addr(sender, 40000), 1, std::chrono::system_clock::now()));
        const model_node* node = model_.find(addr(sender));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->address, addr(sender));
        EXPECT_EQ(node->address_text, sender);
        EXPECT_EQ(model_.nodes().size(), 1u);
        const model_object* meter = node->find(0x028801);
        ASSERT_NE(meter, nullptr);
        EXPECT_EQ(meter->value(0xE7)->origin, value_origin::announcement);
        EXPECT_EQ(p.counters().announcements, 1u);
        // The node's list is asked for first, then the new object's maps.
        ASSERT_GE(sent_.size(), 2u);
        EXPECT_EQ(sent_[1].to, addr(sender));
        EXPECT_EQ(sent_[1].epcs(), std::vector<uint8_t>{0xD6});
        // Its answer, from another port, is the same node's: the maps are asked next.
        std::vector<uint8_t> list(FRAME_BUF_SIZE);
        frame_writer answer(list);
        answer.write_header(load_be16(&sent_[1].bytes[FRAME_OFF_TID]), 0x0EF001, 0x05FF01);
        const uint8_t objects[] = {0x01, 0x02, 0x88, 0x01};
        ASSERT_TRUE(answer.append(0xD6, objects));
        list.resize(answer.finish(ESV_Get_Res));
        EXPECT_TRUE(p.received(frame_view(list), addr(sender, 3610), 2, std::chrono::system_clock::now()));
        EXPECT_EQ(model_.nodes().size(), 1u);
        ASSERT_GE(sent_.size(), 3u);
        EXPECT_EQ(sent_[2].to, addr(sender));
        EXPECT_EQ(sent_[2].deoj(), 0x028801u);
    }
}

namespace {

// The EPCs of the Gets sent to eoj from index first on.
std::vector<uint8_t> asked_of(const std::vector<sent_frame>& sent, size_t first, uint32_t eoj)
{
    std::vector<uint8_t> out;
    for (size_t i = first; i < sent.size(); ++i) {
        if (sent[i].esv() == ESV_Get && sent[i].deoj() == eoj) {
            std::vector<uint8_t> epcs = sent[i].epcs();
            out.insert(out.end(), epcs.begin(), epcs.end());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An INF of one property from eoj.
std::vector<uint8_t> inf_of(uint32_t eoj, uint8_t epc, std::vector<uint8_t> value)
{
    std::vector<uint8_t> out(FRAME_BUF_SIZE);
    frame_writer writer(out);
    writer.write_header(0x0001, eoj, 0x0EF001);
    EXPECT_TRUE(writer.append(epc, value));
    out.resize(writer.finish(ESV_INF));
    return out;
}

} // namespace

TEST(PropertyInterval, FollowsThePropertysPollClassAndTheDevicesOverrides)
{
    constexpr uint64_t minute = 60000;
    constexpr uint64_t hour = 3600000;
    const std::pair<uint8_t, uint64_t> overrides[] = {{0xE0, 0}, {0xE4, 5000}};
    struct Case {
        const char* what;
        uint16_t class_code;
        uint8_t epc;
        uint64_t poll;
        bool overridden;
        uint64_t interval;
    };
    const Case cases[] = {
        {"instantaneous power",          0x0288, 0xE7, minute,    false, minute},
        {"battery charge in %",          0x027D, 0xE4, minute,    false, minute},
        {"operation status (exception)", 0x0130, 0x80, minute,    false, minute},
        {"cumulative energy",            0x0288, 0xE0, minute,    false, 10 * minute},
        {"cumulative energy, kWh unit",  0x027D, 0xA8, minute,    false, 10 * minute},
        {"a setting",                    0x027D, 0xDA, minute,    false, 10 * minute},
        {"the meter's coefficient",      0x0288, 0xD3, minute,    false, 10 * minute},
        {"the meter's unit",             0x0288, 0xE1, minute,    false, 10 * minute},
        {"seldom is at most an hour",    0x0288, 0xE0, 30 * minute, false, hour},
        {"but never under the poll",     0x0288, 0xE0, 2 * hour,  false, 2 * hour},
        {"identification number",        0x027D, 0x83, minute,    false, 0},
        {"maker code",                   0x0288, 0x8A, minute,    false, 0},
        {"Get property map",             0x0130, 0x9F, minute,    false, 0},
        {"node profile's instance list", 0x0EF0, 0xD6, minute,    false, 0},
        {"node profile's 0xD3 is a count", 0x0EF0, 0xD3, minute,  false, 0},
        {"the battery's 0xD3 is power",  0x027D, 0xD3, minute,    false, minute},
        {"overridden to once",           0x0288, 0xE0, minute,    true,  0},
        {"overridden to 5 s",            0x027D, 0xE4, minute,    true,  5000},
        {"an override of another EPC",   0x027D, 0xDA, minute,    true,  10 * minute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::span<const std::pair<uint8_t, uint64_t>> given;
        if (c.overridden) {
            given = overrides;
        }
        EXPECT_EQ(property_interval(c.class_code, c.epc, c.poll, given), c.interval);
    }
}

TEST_F(PollerTest, AnAnnouncedPropertyIsReadOnlyOnceItsAnnouncementsStop)
{
    poller p = make();
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    const uint64_t interval = settings_.interval_ms;
    // The battery announces its charge shortly before the poll is due.
    device_.objects[0x027D01][0xE4] = {70};
    std::vector<uint8_t> inf = inf_of(0x027D01, 0xE4, {70});
    p.received(frame_view(inf), device_.address, interval - 100, std::chrono::system_clock::now());
    ASSERT_EQ(battery()->value(0xE4)->origin, value_origin::announcement);

    size_t before = sent_.size();
    p.run_due(2 + interval);
    converse(p, 3 + interval);
    // 0x80 is in its 0x9D map and the object's announcements arrive: left out too.
    EXPECT_EQ(asked_of(sent_, before, 0x027D01), std::vector<uint8_t>{0xD3});

    before = sent_.size();
    p.run_due(2 + 2 * interval); // the last announcement is under its interval plus slack old
    converse(p, 3 + 2 * interval);
    EXPECT_EQ(asked_of(sent_, before, 0x027D01), std::vector<uint8_t>{0xD3});

    before = sent_.size();
    const uint64_t fallback = interval - 100 + interval + interval / 4;
    EXPECT_LE(p.next_due(), fallback);
    p.run_due(fallback);
    converse(p, fallback + 1);
    EXPECT_EQ(asked_of(sent_, before, 0x027D01), (std::vector<uint8_t>{0x80, 0xE4}));
    EXPECT_EQ(battery()->value(0xE4)->origin, value_origin::announcement) << "the poll confirmed the announced value";
}

TEST_F(PollerTest, TheDevicesOwnIntervalsWinAndScalingAndIdentifyingPropertiesAreAlwaysRead)
{
    // A meter, of whose properties the configuration names the energy alone.
    device_.objects.erase(0x027D01);
    device_.objects[0x0EF001][0xD6] = {0x01, 0x02, 0x88, 0x01};
    device_.objects[0x028801] = {{0x80, {0x30}},
                                 {0xD3, {0, 0, 0, 1}},
                                 {0xD7, {6}},
                                 {0xE0, {0, 0, 0x30, 0x39}},
                                 {0xE1, {0x01}},
                                 {0xE7, {0, 0, 1, 0}},
                                 {0x83, {0xFE, 0x00, 0x00, 0x01}},
                                 {0x8A, {0x00, 0x00, 0x77}},
                                 {0x9D, map_of({0x80})},
                                 {0x9E, map_of({})},
                                 {0x9F, map_of({0x80, 0x83, 0x8A, 0x9D, 0x9E, 0x9F, 0xD3, 0xD7, 0xE0, 0xE1, 0xE7})}};
    poller p = make();
    poll_target target;
    target.name = "meter";
    target.address = addr("10.0.0.2");
    target.eoj = 0x028801;
    target.properties = {0xE0, 0xE7};
    target.intervals = {{0xE0, 3000}, {0xE7, 0}};
    p.set_targets({target});
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    // Its number and maker too, which name it; the version and product code it does not offer.
    EXPECT_EQ(asked_of(sent_, 0, 0x028801), (std::vector<uint8_t>{0x83, 0x8A, 0x9D, 0x9E, 0x9F, 0xD3, 0xE0, 0xE1, 0xE7}));

    size_t before = sent_.size();
    p.run_due(2 + 3000);
    converse(p, 3 + 3000);
    EXPECT_EQ(asked_of(sent_, before, 0x028801), std::vector<uint8_t>{0xE0});
    // The coefficient and the unit come at their own, seldom interval; 0xE7 is read once.
    before = sent_.size();
    for (uint64_t now = 3002; now <= 2 + 10 * settings_.interval_ms; now += 3000) {
        p.run_due(now);
        converse(p, now);
    }
    p.run_due(2 + 10 * settings_.interval_ms);
    converse(p, 3 + 10 * settings_.interval_ms);
    std::vector<uint8_t> asked = asked_of(sent_, before, 0x028801);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0xD3), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0xE1), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0xE7), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x83), 0) << "read once";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x8A), 0) << "read once";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0xD7), 0) << "not listed, and scales nothing";
}

TEST_F(PollerTest, ANodeThatAnswersButNeverAnnouncesIsFlaggedOnceAndClearedByAnAnnouncement)
{
    settings_.multicast_silence_ms = 5 * settings_.interval_ms;
    poller p = make();
    std::vector<bool> flags;
    poller_events events;
    events.multicast_changed = [&](const model_node& node) { flags.push_back(node.multicast_blocked); };
    p.set_events(events);
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    uint64_t now = 2;
    for (int cycle = 0; cycle < 12; ++cycle) {
        now += settings_.interval_ms;
        p.run_due(now);
        converse(p, now);
        // Flagged once the silence has lasted since the first answer, at 2 + 5 intervals.
        EXPECT_EQ(flags.size(), cycle < 4 ? 0u : 1u) << "cycle " << cycle;
    }
    const model_node* node = model_.find(device_.address);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->multicast_blocked);
    EXPECT_NE(model_json_text(model_).find("\"multicast_blocked\":true"), std::string::npos);

    std::vector<uint8_t> inf = inf_of(0x027D01, 0x80, {0x31});
    p.received(frame_view(inf), device_.address, now + 1, std::chrono::system_clock::now());
    EXPECT_FALSE(node->multicast_blocked);
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
}

TEST_F(PollerTest, IdentificationIsReadWhenTheObjectIsFoundAndAgainOnlyWhenItsNodeStarts)
{
    device_.objects[0x027D01][0x83] = {0xFE, 0x00, 0x00, 0x01};
    device_.objects[0x027D01][0x9F] = map_of({0x80, 0x83, 0x9D, 0x9E, 0x9F, 0xD3, 0xDA, 0xE4});
    poller p = make();
    p.start(0);
    announce_list(p, 1);
    converse(p, 2);
    std::vector<uint8_t> first = asked_of(sent_, 0, 0x027D01);
    EXPECT_EQ(std::count(first.begin(), first.end(), 0x83), 1);

    size_t before = sent_.size();
    for (uint64_t now = 2 + settings_.interval_ms; now <= 2 + 12 * settings_.interval_ms; now += settings_.interval_ms) {
        p.run_due(now);
        converse(p, now);
    }
    std::vector<uint8_t> polled = asked_of(sent_, before, 0x027D01);
    EXPECT_FALSE(polled.empty());
    EXPECT_EQ(std::count(polled.begin(), polled.end(), 0x83), 0);
    EXPECT_EQ(std::count(polled.begin(), polled.end(), 0x9F), 0);

    // The node starts again and says so: its objects' maps and identification are read anew.
    before = sent_.size();
    const uint64_t now = 3 + 12 * settings_.interval_ms;
    std::vector<uint8_t> started = inf_of(0x0EF001, 0xD5, {0x01, 0x02, 0x7D, 0x01});
    p.received(frame_view(started), device_.address, now, std::chrono::system_clock::now());
    converse(p, now);
    std::vector<uint8_t> again = asked_of(sent_, before, 0x027D01);
    EXPECT_EQ(std::count(again.begin(), again.end(), 0x9F), 2) << "the maps, then among every readable property";
    EXPECT_EQ(std::count(again.begin(), again.end(), 0x83), 1);
}

TEST_F(PollerTest, ASenderOfRequestsAloneIsNoNodeAndIsNeverAskedUntilItAnnouncesItself)
{
    // A command run once on another host asks from its node profile; others ask from a controller object.
    const char* requests[] = {
        "10 81 00 07 0E F0 01 0E F0 01 62 01 D6 00",       // Get
        "10 81 00 08 0E F0 01 02 7D 01 61 01 DA 01 42",    // SetC
        "10 81 00 09 05 FF 01 0E F0 01 62 01 D6 00",       // Get
        "10 81 00 0A 05 FF 01 0E F0 01 63 01 D5 00",       // INF_REQ
        "10 81 00 0B 05 FF 02 02 7D 01 6E 01 DA 01 42 01 E4 00", // SetGet
    };
    poller p = make();
    p.start(0);
    const size_t discovery = sent_.size();
    const node_address sender = addr("10.0.0.9", 3610);
    uint64_t now = 1;
    for (const char* hex : requests) {
        SCOPED_TRACE(hex);
        std::vector<uint8_t> request = tavrisk_test::frame(hex);
        EXPECT_FALSE(p.received(frame_view(request), sender, now++, std::chrono::system_clock::now()));
    }
    p.run_due(settings_.interval_ms * 3);
    EXPECT_EQ(model_.find(sender), nullptr);
    EXPECT_EQ(sent_.size(), discovery);
    EXPECT_EQ(p.counters().timeouts, 0u);

    // Its own announcement makes it one, and its list is asked for.
    std::vector<uint8_t> inf = tavrisk_test::frame("10 81 00 0C 0E F0 01 0E F0 01 73 01 D5 04 01 02 88 01");
    EXPECT_FALSE(p.received(frame_view(inf), sender, now, std::chrono::system_clock::now()));
    EXPECT_NE(model_.find(sender), nullptr);
    ASSERT_GT(sent_.size(), discovery);
    EXPECT_TRUE(sent_[discovery].to.same_node(sender));
}
