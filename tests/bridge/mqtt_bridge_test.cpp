// The bridge through a fake MQTT link: what a found object puts on the
// broker, commands from the broker as the service's writes or as refusals
// that send nothing, availability, a reconnection and a clean stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "bridge/model_fixture.hpp"
#include "bridge/mqtt_bridge.hpp"
#include "engine/frame_view.hpp"
#include "service/service_fixture.hpp"

namespace {

using service_test::address_of;
using service_test::sent_frame;
using service_test::service_fixture;

// Records what the bridge publishes; connects and delivers when the test says.
class fake_mqtt_link final : public mqtt_link {
public:
    // The retain flag is kept beside the payload so that retained_under can work out later what a
    // broker would still hold.
    struct message {
        std::string topic;
        std::string payload;
        bool retain;
    };
    // connect and deliver call through the stored events, so the bridge has to set them before a
    // test uses either.
    void set_events(mqtt_link_events events) override { events_ = std::move(events); }
    // Starting does not connect: connected stays false until the test calls connect. The error
    // text is left untouched because this start succeeds.
    bool start(std::string*) override { return started = true; }
    // Messages are recorded whether or not the link is connected, so a test can look at what the
    // bridge published without calling connect first.
    void publish(const std::string& topic, std::string payload, bool retain) override
    {
        published.push_back({topic, std::move(payload), retain});
    }
    void stop() override { stop_asked = true; }
    // True as soon as stop was asked for, with no farewell to wait for; this lets the service's
    // loop end at once after a stop.
    bool stopped() const override { return stop_asked; }
    mqtt_link_figures figures() const override { return {connected, 0, published.size(), 0}; }

    // The flag is set before the callback, so figures read from inside it already say connected. A
    // second call acts as a reconnection, since no loss of the link is reported in between.
    void connect()
    {
        connected = true;
        events_.connected();
    }
    // The callback runs inside this call, so whatever the bridge publishes in direct answer is
    // already in published when deliver returns.
    void deliver(const std::string& topic, std::string_view payload, bool retained = false)
    {
        events_.message(topic, payload, retained);
    }
    // The last message published on topic; one with the topic "(none)" when there is none.
    message last(const std::string& topic) const
    {
        // The index is tested before it is decremented: three messages are visited as 2, 1, 0, and
        // an empty list is not entered at all.
        for (size_t i = published.size(); i-- > 0;) {
            if (published[i].topic == topic) {
                return published[i];
            }
        }
        // The payload is empty here too, so a check of the topic is what tells a missing message
        // from one published empty.
        return {"(none)", "", false};
    }
    // Counts every publication, repeats and clearing messages included; retained_under gives what
    // is left of them instead.
    size_t count_under(const std::string& prefix) const
    {
        return static_cast<size_t>(std::count_if(published.begin(), published.end(),
                                                 [&](const message& m) { return m.topic.starts_with(prefix); }));
    }

    // Kept in order of publication, which last and retained_under depend on to let a later message
    // replace an earlier one.
    std::vector<message> published;
    bool started = false;
    bool stop_asked = false;
    bool connected = false;

private:
    mqtt_link_events events_;
};

constexpr const char* ID = "tavrisk/10_0_0_5_013001";

// The air conditioner with its identification number (0x83).
constexpr std::string_view NUMBERED_AIRCON = "10 81 00 01 01 30 01 05 FF 01 72 07"
                                             " 80 01 30  B0 01 42  B3 01 1A  BB 01 18"
                                             " 83 11 FE 00 00 77 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"
                                             " 9E 04 03 80 B0 B3  9F 06 05 80 83 B0 B3 BB";

// A topic below the object's.
std::string under(std::string_view leaf)
{
    // The leaf brings its own slash: "/state" gives tavrisk/10_0_0_5_013001/state, and "/" gives a
    // prefix that matches all topics of the object. append is used because a std::string takes a
    // string_view there but not with operator+ in the older standards.
    std::string topic = ID;
    topic.append(leaf);
    return topic;
}

// Starts a bridge on a fake link for each test and leaves the link unconnected. The bridge owns
// the link; link_ is a plain pointer into it and is valid as long as bridge_ lives.
class BridgeThroughFakeLink : public testing::Test {
protected:
    BridgeThroughFakeLink()
    {
        auto fake = std::make_unique<fake_mqtt_link>();
        // Taken before the move below, which leaves fake null.
        link_ = fake.get();
        bridge_ = std::make_unique<mqtt_bridge>(f_.service, bridge_settings{}, std::move(fake));
        f_.service.add_listener(bridge_.get());
        std::string error;
        // An EXPECT, since a fatal ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(bridge_->start(&error)) << error;
        EXPECT_TRUE(link_->started);
    }

    // The air conditioner's answer, as the node hands it to the service: the object is found.
    model_object& found()
    {
        (void)f_.from(bridge_test::NODE_ADDRESS, bridge_test::AIRCON_ANSWER);
        // The object is looked up in the model rather than built here, so a test that changes it
        // changes the one the service and the bridge work with.
        model_node* node = f_.service.model().find(address_of(bridge_test::NODE_ADDRESS));
        EXPECT_NE(node, nullptr);
        return *node->objects.at(0);
    }

    // The write a command to the device at address became: the requests in flight before it
    // are refused by the device.
    sent_frame write_to(const char* address = bridge_test::NODE_ADDRESS)
    {
        // Looks at the newest frame sent to the device. While that is not a SetC it is answered
        // with a refusal, which lets the next request out, and the list is read again. Ten rounds
        // bound the loop if no write comes; the caller then gets the last frame whatever its
        // service is, or an empty one if nothing was sent.
        std::vector<sent_frame> to = f_.sent_to(address_of(address));
        for (int round = 0; round < 10 && !to.empty() && to.back().esv() != ESV_SetC; ++round) {
            // The refusal is made from the request itself, so it keeps the transaction number and
            // the property list by which an answer is matched to its request.
            std::vector<uint8_t> refusal = to.back().bytes;
            refusal[FRAME_OFF_ESV] = ESV_Get_SNA;
            // An answer travels the other way, so the two three-byte objects change places: 05FF01
            // to 013001 becomes 013001 to 05FF01.
            std::swap_ranges(refusal.begin() + FRAME_OFF_SEOJ, refusal.begin() + FRAME_OFF_SEOJ + 3,
                             refusal.begin() + FRAME_OFF_DEOJ);
            (void)f_.from(address, tavrisk_test::hex(refusal));
            to = f_.sent_to(address_of(address));
        }
        return to.empty() ? sent_frame{} : to.back();
    }

    // Declared before bridge_, so it is destroyed after it: the bridge refers to the service in
    // here and must go first.
    service_fixture f_;
    fake_mqtt_link* link_ = nullptr;
    std::unique_ptr<mqtt_bridge> bridge_;
};

TEST_F(BridgeThroughFakeLink, AFoundObjectGetsDiscoveryAvailabilityAndState)
{
    found();
    // Checks the topic first, because last returns a placeholder when nothing was published; the
    // payload checks below would then fail without saying why.
    ASSERT_EQ(link_->last(under("/state")).topic, under("/state"));
    const std::string state = link_->last(under("/state")).payload;
    // The frame's B3 01 1A carries one byte, 0x1A, which is 26.
    EXPECT_NE(state.find(R"("targetTemperature":{"value":26,"unit":"°C")"), std::string::npos) << state;
    EXPECT_EQ(link_->last(under("/availability")).payload, "online");
    EXPECT_EQ(link_->last(under("/targetTemperature")).payload, "26");
    EXPECT_TRUE(link_->last(under("/state")).retain);
    EXPECT_GT(link_->count_under("homeassistant/"), 0u);
    // Stays empty if no discovery topic mentions the property, so the check below fails instead of
    // passing on nothing.
    std::string config;
    for (const auto& m : link_->published) {
        if (m.topic.starts_with("homeassistant/") && m.topic.find("targetTemperature") != std::string::npos) {
            config = m.payload;
        }
    }
    // The raw literal ends with the quote that opens the JSON value, so the topic must follow it
    // directly.
    EXPECT_NE(config.find(R"("command_topic":")" + under("/targetTemperature/set")),
              std::string::npos)
        << config;

    // A reconnection publishes everything again, discovery included.
    const size_t before = link_->published.size();
    link_->connect();
    EXPECT_GT(link_->published.size(), before);
    EXPECT_EQ(link_->last(under("/availability")).payload, "online");
}

TEST_F(BridgeThroughFakeLink, EntitiesWaitForTheDeviceBlockAndGoOutOncePerStart)
{
    // The maps list the maker code (0x8A): until it comes the device block is not whole.
    (void)f_.from(bridge_test::NODE_ADDRESS, "10 81 00 01 01 30 01 05 FF 01 72 05 80 01 30  B0 01 42  B3 01 1A"
                                             " 9E 04 03 80 B0 B3  9F 06 05 80 8A B0 B3 BB");
    // Availability does not wait for the maker code, so the device is seen online while its
    // entities are still held back.
    EXPECT_EQ(link_->last(under("/availability")).payload, "online");
    EXPECT_EQ(link_->count_under("homeassistant/"), 0u);

    (void)f_.from(bridge_test::NODE_ADDRESS, "10 81 00 01 01 30 01 05 FF 01 72 02 8A 03 00 00 77  BB 01 18");
    // Counts publications for each discovery topic up to here, before the next poll, so that the
    // loop at the end can show that each went out once.
    std::map<std::string, int> sent;
    std::string climate;
    for (const auto& m : link_->published) {
        if (m.topic.starts_with("homeassistant/")) {
            ++sent[m.topic];
            // Keeps the payload of the last climate topic and leaves the text alone for other
            // topics.
            climate = m.topic.find("/climate/") != std::string::npos ? m.payload : climate;
        }
    }
    ASSERT_FALSE(sent.empty());
    // The maker code named from the published table.
    EXPECT_NE(climate.find(R"("manufacturer":"Kanagawa Institute of Technology")"), std::string::npos) << climate;
    // The room temperature 0xBB was listed in the first answer's map but its value came with the
    // second, together with the maker code; the climate entity has to include it.
    EXPECT_NE(climate.find(R"("current_temperature_topic")"), std::string::npos) << climate;

    // Polls that bring the same values again send no entity again.
    const size_t before = link_->count_under("homeassistant/");
    (void)f_.from(bridge_test::NODE_ADDRESS, "10 81 00 01 01 30 01 05 FF 01 72 02 B3 01 1B  BB 01 19");
    // The poll moves 0xB3 from 26 to 27 and 0xBB from 24 to 25, so even changed values must not
    // bring discovery again.
    EXPECT_EQ(link_->count_under("homeassistant/"), before);
    for (const auto& [topic, count] : sent) {
        EXPECT_EQ(count, 1) << topic;
    }
}

TEST_F(BridgeThroughFakeLink, ASetCommandBecomesOneWriteOfTheProperty)
{
    found();
    // The payload is plain decimal text; 25 goes out as the single byte 0x19.
    link_->deliver(under("/targetTemperature/set"), "25");
    // The hex text has three characters for each byte, so the substr(12) below skips the four
    // bytes of header and transaction number, which may vary, and starts at the source object.
    const sent_frame write = write_to();
    EXPECT_TRUE(write.to.same_node(address_of(bridge_test::NODE_ADDRESS)));
    // From the controller to the air conditioner, SetC of 0xB3 = 25.
    EXPECT_EQ(tavrisk_test::hex(write.bytes).substr(12), "05 FF 01 01 30 01 61 01 B3 01 19");
    // A command that became a write counts under commands and leaves refused alone.
    EXPECT_EQ(bridge_->figures().commands, 1u);
    EXPECT_EQ(bridge_->figures().refused, 0u);
}

TEST_F(BridgeThroughFakeLink, ACopiedIdentificationNumberAndEojNeverTakesAnId)
{
    // Three nodes answer as the same air conditioner: one identification number, one EOJ.
    constexpr std::string_view copied = NUMBERED_AIRCON;
    // The 17 bytes (0x11) that follow property 0x83 in the answer, as 34 lowercase hex digits.
    const std::string number = "fe0000770102030405060708090a0b0c0d";
    const char* addresses[] = {"10.0.0.5", "10.0.0.6", "10.0.0.7"};
    // The order matters: the first node to answer takes the bare number, and each later copy gets
    // its own address added to stay distinct.
    const std::string ids[] = {number, number + "-10_0_0_6", number + "-10_0_0_7"};
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // The service's log goes to the temporary file while the nodes answer, and must go back to
    // stderr before the file is closed, or later lines would be written to a closed stream.
    set_service_log_stream(log);
    for (const char* address : addresses) {
        (void)f_.from(address, copied);
    }
    set_service_log_stream(stderr);
    // Going from writing to reading on one stream needs a repositioning in between, and the
    // reading has to start at the beginning.
    std::rewind(log);
    // Reads at most 4096 bytes and then shrinks the text to what was read; a longer log would be
    // cut and its later lines not counted.
    std::string logged(4096, '\0');
    logged.resize(std::fread(logged.data(), 1, logged.size(), log));
    std::fclose(log);
    // One line for each copy.
    size_t lines = 0;
    // Each search starts one character past the last hit, so every occurrence is counted once and
    // the loop ends at npos.
    for (size_t at = logged.find("mqtt_id_taken"); at != std::string::npos;
         at = logged.find("mqtt_id_taken", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << logged;
    for (const std::string& id : ids) {
        EXPECT_EQ(link_->last("tavrisk/" + id + "/availability").payload, "online") << id;
    }
    // Each unique id of Home Assistant's is one entity's: it comes on one discovery topic only.
    std::map<std::string, std::string> topic_of;
    for (const auto& m : link_->published) {
        if (const size_t at = m.payload.find(R"("unique_id":")");
            m.topic.starts_with("homeassistant/") && at != std::string::npos) {
            // The opening text "unique_id":" with its quotes is 13 characters long, so the search
            // for the closing quote starts at the first character of the value. The key keeps that
            // opening text, which is the same for all and does no harm.
            const std::string unique_id = m.payload.substr(at, m.payload.find('"', at + 13) - at);
            // try_emplace leaves an entry that exists as it is and returns it, so a repeat on the
            // same topic passes while the same unique id on a second topic fails.
            EXPECT_EQ(topic_of.try_emplace(unique_id, m.topic).first->second, m.topic) << unique_id;
        }
    }
    // Guards against the loop above passing because it found few ids or none.
    EXPECT_GT(topic_of.size(), 3u);
    // A command for each reaches its own device only.
    for (size_t i = 0; i < std::size(addresses); ++i) {
        SCOPED_TRACE(ids[i]);
        // Marks where this command's frames begin, so that writes of earlier rounds are not
        // counted.
        const size_t mark = f_.sent.size();
        // Each device gets a value of its own, 20, 21 and 22, so a write that reached the wrong
        // device would also carry the wrong byte.
        link_->deliver("tavrisk/" + ids[i] + "/targetTemperature/set", std::to_string(20 + i));
        const sent_frame write = write_to(addresses[i]);
        EXPECT_EQ(write.esv(), ESV_SetC);
        // Twelve bytes at three characters each are skipped: header and transaction number (4),
        // the two objects (6), the service and the property count. What is left is the property,
        // its length and its value.
        EXPECT_EQ(tavrisk_test::hex(write.bytes).substr(36),
                  "B3 01 " + tavrisk_test::hex(std::vector<uint8_t>{static_cast<uint8_t>(20 + i)}));
        // Counts over the frames to all nodes, not just this address, so a second write to another
        // copy would be seen.
        EXPECT_EQ(std::count_if(f_.sent.begin() + static_cast<std::ptrdiff_t>(mark), f_.sent.end(),
                                [](const sent_frame& s) { return s.esv() == ESV_SetC; }),
                  1);
    }
}

TEST_F(BridgeThroughFakeLink, ARefusedCommandSendsNothingAndSaysWhy)
{
    found();
    // Each row is refused for one cause: the first for its text, the second just for its retained
    // flag, since 25 is a good value, and the third because the set map 9E of the answer does not
    // list 0xBB. An empty result_topic means that the refusal is read from the object's own result
    // topic.
    const struct {
        const char* topic;
        const char* payload;
        bool retained;
        const char* result_topic;
        const char* reason;
    } cases[] = {
        {"/targetTemperature/set", "warm", false, "", "not a number"},
        {"/targetTemperature/set", "25", true, "", "a retained command is not carried out"},
        {"/roomTemperature/set", "25", false, "", "roomTemperature"},
    };
    // Taken after the device was found, so the requests that finding it caused are not held
    // against the commands.
    const size_t sent_before = f_.sent.size();
    uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + std::string(" ") + c.payload);
        link_->deliver(std::string(ID) + c.topic, c.payload, c.retained);
        const fake_mqtt_link::message result = link_->last(under(std::string(c.result_topic) + "/result"));
        // A retained result would be handed to later subscribers as if it were news.
        EXPECT_FALSE(result.retain);
        EXPECT_NE(result.payload.find(R"("ok":false)"), std::string::npos) << result.payload;
        EXPECT_NE(result.payload.find(c.reason), std::string::npos) << result.payload;
        // The macro evaluates its arguments once, so refused goes up by one a row and each command
        // must add exactly one refusal.
        EXPECT_EQ(bridge_->figures().refused, ++refused);
    }
    // An unknown device is answered on the bridge's own result topic.
    link_->deliver("tavrisk/nosuch/set", "{}");
    EXPECT_NE(link_->last("tavrisk/bridge/result").payload.find("no device nosuch"), std::string::npos);
    // Covers the three rows and the unknown device together: none of them may cause any frame, not
    // even a read.
    EXPECT_EQ(f_.sent.size(), sent_before);
}

TEST_F(BridgeThroughFakeLink, AvailabilityFollowsTheObjectAndAStopEndsTheLinkCleanly)
{
    model_object& object = found();
    model_node& node = *f_.service.model().find(address_of(bridge_test::NODE_ADDRESS));
    // The test plays the service here: it changes the flag first and then tells the bridge, which
    // publishes what the object says at that moment.
    object.available = false;
    bridge_->availability_changed(node, object);
    EXPECT_EQ(link_->last(under("/availability")).payload, "offline");
    object.available = true;
    bridge_->availability_changed(node, object);
    EXPECT_EQ(link_->last(under("/availability")).payload, "online");

    f_.service.stop();
    EXPECT_TRUE(link_->stop_asked);
    EXPECT_TRUE(f_.loop.run()); // the link is done: the loop ends at once
}

// The retained topics of an id, as the broker would hold them after everything published: topic -> payload.
std::map<std::string, std::string> retained_under(const fake_mqtt_link& link, const std::string& prefix)
{
    std::map<std::string, std::string> held;
    for (const auto& m : link.published) {
        // Messages without the retain flag are passed on but not kept by a broker, so they neither
        // add nor replace anything here.
        if (m.retain && m.topic.starts_with(prefix)) {
            // In MQTT an empty retained payload deletes the retained message of its topic. This is
            // how the bridge clears a topic, so it has to remove the entry rather than store an
            // empty one.
            if (m.payload.empty()) {
                held.erase(m.topic);
            } else {
                held[m.topic] = m.payload;
            }
        }
    }
    return held;
}

// What the broker holds under discovery whose payload names the object's topics under id.
size_t discovery_naming(const fake_mqtt_link& link, const std::string& id)
{
    size_t count = 0;
    for (const auto& [topic, payload] : retained_under(link, "homeassistant/")) {
        // The slash after the id keeps one id from matching a longer one that begins with it, such
        // as a number and the same number with an address added. A payload counts once however
        // often it names the id.
        count += payload.find("tavrisk/" + id + "/") != std::string::npos ? 1u : 0u;
    }
    return count;
}

TEST_F(BridgeThroughFakeLink, TheNodesBlockedMulticastFollowsItsFlagAndLeavesWithTheDevice)
{
    found();
    model_node& node = *f_.service.model().find(address_of(bridge_test::NODE_ADDRESS));
    EXPECT_EQ(link_->last(under("/multicastBlocked")).payload, "OFF");
    // The flag belongs to the node but is published below the object's topics; it must be set
    // before multicast_changed, as the bridge reads it from the node.
    node.multicast_blocked = true;
    bridge_->multicast_changed(node);
    EXPECT_EQ(link_->last(under("/multicastBlocked")).payload, "ON");
    EXPECT_NE(link_->last(under("/multicastBlocked/attributes")).payload.find("IGMP snooping"), std::string::npos);
    (void)f_.loop.run_once(0); // the inventory goes out once a turn
    EXPECT_NE(link_->last("tavrisk/bridge/devices").payload.find(R"("multicast_blocked":true)"), std::string::npos)
        << link_->last("tavrisk/bridge/devices").payload;
    node.multicast_blocked = false;
    bridge_->multicast_changed(node);
    // The way back is checked as well, so the topic follows the flag and does not stick at ON.
    EXPECT_EQ(link_->last(under("/multicastBlocked")).payload, "OFF");

    // Removed through the bridge's request: nothing of it stays on the broker.
    link_->deliver("tavrisk/bridge/request/remove", R"({"id":"10_0_0_5_013001"})");
    EXPECT_TRUE(retained_under(*link_, under("/")).empty());
    // Discovery topics lie outside the object's own prefix, so they need a check of their own.
    EXPECT_EQ(discovery_naming(*link_, "10_0_0_5_013001"), 0u);
}

TEST_F(BridgeThroughFakeLink, TheRouteBMeterHasNoMulticastToBeBlocked)
{
    // The meter behind the serial module answers over its own link.
    const node_address meter = node_address::broute({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1D, 0x12, 0, 0, 0, 0, 0x01});
    // Gives the state 0x80 and a get map that also lists 0xE7. The missing value of 0xE7 does not
    // hold the entities back.
    const std::vector<uint8_t> answer = tavrisk_test::frame("10 81 00 01 02 88 01 05 FF 01 72 02 80 01 30  9F 03 02 80 E7");
    (void)f_.service.received_from_link(frame_view(answer), meter);
    (void)f_.loop.run_once(0);
    // Without at least one entity the loop below would have nothing to look at and prove nothing.
    ASSERT_GT(link_->count_under("homeassistant/"), 0u);
    for (const auto& m : link_->published) { // neither its topics nor an entity's
        EXPECT_EQ(m.topic.find(MULTICAST_KEY), std::string::npos) << m.topic;
    }
    // The inventory says null rather than false: the question does not arise for this link.
    EXPECT_NE(link_->last("tavrisk/bridge/devices").payload.find(R"("multicast_blocked":null)"), std::string::npos)
        << link_->last("tavrisk/bridge/devices").payload;
}

TEST_F(BridgeThroughFakeLink, AReloadThatNamesOrUnnamesADeviceMovesItsTopicsAndClearsTheOld)
{
    found();
    // The number of entities under the automatic id is the measure for each move below: all of
    // them must turn up under the new id and none stay under the old.
    const size_t entities = discovery_naming(*link_, "10_0_0_5_013001");
    ASSERT_GT(entities, 2u);
    // A name given through a request lasts until the file is read again.
    link_->deliver("tavrisk/bridge/request/rename", R"({"id":"10_0_0_5_013001","to":"den"})");
    ASSERT_EQ(link_->last("tavrisk/den/availability").payload, "online");
    f_.service.apply(service_options{});
    EXPECT_TRUE(retained_under(*link_, "tavrisk/den/").empty());
    EXPECT_EQ(discovery_naming(*link_, "10_0_0_5_013001"), entities);
    service_options named;
    named.targets.push_back({"living", address_of(bridge_test::NODE_ADDRESS), 0x013001, 0, {}, {}});
    // The first pass names the device and the second takes the name away again, so the move is
    // tested in both directions on one bridge.
    for (const service_options& options : {named, service_options{}}) {
        // Both are derived from whether this pass names a target: with one, the device goes from
        // its automatic id to living; with none, it goes back.
        const std::string from = options.targets.empty() ? "living" : "10_0_0_5_013001";
        const std::string to = options.targets.empty() ? "10_0_0_5_013001" : "living";
        SCOPED_TRACE(from + " to " + to);
        f_.service.apply(options);
        EXPECT_TRUE(retained_under(*link_, "tavrisk/" + from + "/").empty());
        EXPECT_EQ(discovery_naming(*link_, from), 0u);
        EXPECT_EQ(discovery_naming(*link_, to), entities);
        // operator[] on the returned map gives an empty text for a topic that is not held, so a
        // missing topic fails the comparison instead of throwing.
        EXPECT_EQ(retained_under(*link_, "tavrisk/" + to + "/")["tavrisk/" + to + "/availability"], "online");
        EXPECT_EQ(retained_under(*link_, "tavrisk/" + to + "/")["tavrisk/" + to + "/targetTemperature"], "26");
        const std::string event = link_->last("tavrisk/bridge/event").payload;
        // The event is compared whole, so a change in its keys or their order shows up here.
        EXPECT_EQ(event, R"({"type":"renamed","data":{"id":")" + to +
                             R"(","address":"10.0.0.5","eoj":"0x013001","from":")" + from + R"("}})");
        // Commands follow the name.
        link_->deliver("tavrisk/" + to + "/get", "");
        EXPECT_EQ(link_->last("tavrisk/" + to + "/result").payload.find("no device"), std::string::npos);
    }
}

TEST_F(BridgeThroughFakeLink, BridgeRequestsAnswerWithTheCallersTransactionAndRefuseWhatIsNoRequest)
{
    found();
    link_->connect();
    EXPECT_NE(link_->last("tavrisk/bridge/info").payload.find(R"x("base":"tavrisk")x"), std::string::npos);
    const std::string devices = link_->last("tavrisk/bridge/devices").payload;
    // These literals use the delimiter x because some texts in this test contain a bracket
    // followed by a quote, as in "(known: remove_after)", which would end a plain raw string
    // early.
    EXPECT_NE(devices.find(R"x("id":"10_0_0_5_013001","unique_id":"tavrisk_10_0_0_5_013001","name":"home air conditioner 10.0.0.5")x"),
              std::string::npos)
        << devices;
    EXPECT_NE(devices.find(R"x({"key":"targetTemperature","epc":"0xB3","title":"Set temperature value","unit":"°C","access":["get","set"]})x"),
              std::string::npos)
        << devices;
    // The rows run in order on one bridge and build on each other: the rename to den that succeeds
    // is what lets the last row remove den. A new row has to fit the name the device has at its
    // place.
    const struct {
        const char* name;
        const char* payload;
        const char* response; // exactly
    } cases[] = {
        {"poll", R"x({"id":"10_0_0_5_013001","transaction":7})x", R"x({"status":"ok","data":{"id":"10_0_0_5_013001"},"transaction":7})x"},
        {"poll", R"x({"id":"nosuch","transaction":"a"})x",
         R"x({"status":"error","data":{},"error":"no device nosuch under tavrisk","transaction":"a"})x"},
        {"rename", R"x({"id":"10_0_0_5_013001","to":"bridge","transaction":"r0"})x",
         R"x({"status":"error","data":{"id":"10_0_0_5_013001"},"error":"to: \"bridge\" is a topic level of the bridge itself (reserved: \"bridge\")","transaction":"r0"})x"},
        {"rename", R"x({"id":"10_0_0_5_013001","to":"a/b"})x",
         R"x({"status":"error","data":{"id":"10_0_0_5_013001"},"error":"to: \"a/b\" is not a name of up to 64 letters, digits, '-' and '_'"})x"},
        {"rename", R"x({"id":"10_0_0_5_013001","to":"den","transaction":"r1"})x",
         R"x({"status":"ok","data":{"id":"10_0_0_5_013001","to":"den","saved":false,"reason":"no state directory to keep it in: the name lasts until a restart or a reload"},"transaction":"r1"})x"},
        {"options", R"x({"options":{"remove_after":60},"transaction":1.5})x",
         R"x({"status":"ok","data":{"options":{"remove_after":60}},"transaction":1.5})x"},
        {"options", R"x({"options":{"ha":false}})x",
         R"x({"status":"error","data":{},"error":"options: ha cannot be changed here (known: remove_after)"})x"},
        {"rescan", R"x({"transaction":"s"})x", R"x({"status":"ok","data":{},"transaction":"s"})x"},
        {"frobnicate", R"x({"transaction":2})x",
         R"x({"status":"error","data":{},"error":"no request frobnicate (known: rescan, poll, rename, remove, options)","transaction":2})x"},
        {"poll", "{not json", R"x({"status":"error","data":{},"error":"the request is not a JSON object"})x"},
        {"poll", R"x({"transaction":[1]})x",
         R"x({"status":"error","data":{},"error":"transaction: expected a number or text of up to 128 bytes"})x"},
        {"remove", R"x({"id":"den","transaction":"x"})x", R"x({"status":"ok","data":{"id":"den"},"transaction":"x"})x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload);
        // The count below starts here for each row. A Get to a known address is allowed, as a poll
        // may send one; any other service or a frame without an address counts, and one such frame
        // is expected for rescan.
        const size_t sent = f_.sent.size();
        link_->deliver(std::string("tavrisk/bridge/request/") + c.name, c.payload);
        const fake_mqtt_link::message response = link_->last(std::string("tavrisk/bridge/response/") + c.name);
        EXPECT_EQ(response.payload, c.response);
        EXPECT_FALSE(response.retain);
        // Nothing is ever written; only an accepted rescan asks the group.
        EXPECT_EQ(std::count_if(f_.sent.begin() + static_cast<std::ptrdiff_t>(sent), f_.sent.end(),
                                [](const sent_frame& s) { return s.esv() != ESV_Get || s.to.empty(); }),
                  std::string(c.name) == "rescan" ? 1 : 0);
    }
    // A default address stands for the group in the recorded frames. The rows after rescan send
    // nothing, so its frame is still the last.
    EXPECT_EQ(f_.sent.back().to, node_address{}); // the rescan went to the group
    // The renamed, then removed device left nothing behind; the inventory no longer holds it.
    EXPECT_TRUE(retained_under(*link_, "tavrisk/den/").empty());
    EXPECT_TRUE(retained_under(*link_, "tavrisk/10_0_0_5_013001/").empty());
    // Takes in all of discovery, since this was the one device the bridge knew.
    EXPECT_TRUE(retained_under(*link_, "homeassistant/").empty());
    (void)f_.loop.run_once(0);
    EXPECT_EQ(link_->last("tavrisk/bridge/devices").payload, "[]");
    // A retained request would be carried out at every reconnection; a name that is no topic level is not answered.
    link_->deliver("tavrisk/bridge/request/rescan", "{}", true);
    EXPECT_NE(link_->last("tavrisk/bridge/response/rescan").payload.find("a retained request is not carried out"),
              std::string::npos);
    // Here the count of messages is compared, not a topic, so an answer on any topic at all would
    // be noticed.
    const size_t published = link_->published.size();
    link_->deliver("tavrisk/bridge/request/bad name", "{}");
    EXPECT_EQ(link_->published.size(), published);
}

TEST_F(BridgeThroughFakeLink, ADeviceThatTakesANewAddressKeepsItsEntities)
{
    constexpr std::string_view numbered = NUMBERED_AIRCON;
    const std::string id = "fe0000770102030405060708090a0b0c0d";
    for (bool silent_first : {true, false}) {
        SCOPED_TRACE(silent_first ? "silent before it answers elsewhere" : "answers elsewhere, then silent");
        // Each order gets a service and a bridge of its own; what the first round left in the
        // model or on the link would otherwise decide the ids of the second.
        service_fixture f;
        auto fake = std::make_unique<fake_mqtt_link>();
        // Bound before the move: the object stays where it is and merely changes its owner, so the
        // reference holds.
        fake_mqtt_link& link = *fake;
        mqtt_bridge bridge(f.service, bridge_settings{}, std::move(fake));
        f.service.add_listener(&bridge);
        std::string error;
        ASSERT_TRUE(bridge.start(&error)) << error;
        (void)f.from("10.0.0.5", numbered);
        // Works out the broker's state afresh at each call. The topics come from a map and so are
        // sorted, which lets two lists be compared directly.
        auto entity_topics = [&link] {
            std::vector<std::string> topics;
            for (const auto& [topic, payload] : retained_under(link, "homeassistant/")) {
                topics.push_back(topic);
            }
            return topics;
        };
        const std::vector<std::string> entities = entity_topics();
        ASSERT_GT(entities.size(), 2u);
        model_node& old_node = *f.service.model().find(address_of("10.0.0.5"));
        model_object& old_object = *old_node.objects.at(0);
        // Keeps references to the old node and its object, so both must still be in the model when
        // this runs after the second address has answered.
        auto go_silent = [&] {
            old_object.available = false;
            bridge.availability_changed(old_node, old_object);
        };
        if (silent_first) {
            go_silent();
        }
        (void)f.from("10.0.0.9", numbered);
        if (!silent_first) {
            go_silent();
        }
        // The same unique ids on the same topics; the topics of the device say it is online.
        EXPECT_EQ(entity_topics(), entities);
        // The payload must have been published again with the new address, although its topic is
        // unchanged.
        EXPECT_NE(retained_under(link, "homeassistant/").begin()->second.find("10.0.0.9"), std::string::npos);
        EXPECT_EQ(link.last("tavrisk/" + id + "/availability").payload, "online");
        // With both nodes holding one number the second could have been given an id with its
        // address added; no topic of that kind may remain.
        EXPECT_TRUE(retained_under(link, "tavrisk/" + id + "-").empty());
        // Commands reach it at its new address.
        link.deliver("tavrisk/" + id + "/get", "");
        EXPECT_FALSE(f.sent_to(address_of("10.0.0.9")).empty());
        // The service holds a plain pointer to the bridge, and the bridge is destroyed first at
        // the end of the round, so it has to be taken off the list before.
        f.service.remove_listener(&bridge);
    }
}

TEST_F(BridgeThroughFakeLink, NewSettingsApplyWhatTheyCanAndNameTheRest)
{
    (void)f_.from(bridge_test::NODE_ADDRESS, "10 81 00 01 0E F0 01 05 FF 01 72 01 8A 03 00 0B 00");
    found();
    // Reads the maker from the first discovery payload still held. The text "(no entity)" tells an
    // empty discovery from a device without a maker, and is a std::string because both returns of
    // the lambda need one type.
    auto manufacturer = [this] {
        for (const auto& [topic, payload] : retained_under(*link_, "homeassistant/")) {
            return nlohmann::json::parse(payload)["device"].value("manufacturer", "");
        }
        return std::string("(no entity)");
    };
    // The code came from the node profile object 0x0EF001, not from the air conditioner, and is
    // shown as a number since no row names it yet.
    EXPECT_EQ(manufacturer(), "0x000B00");
    bridge_settings fresh;
    std::string error;
    // A row is the code, a tab and the name; the second argument is the file name given along with
    // the text.
    ASSERT_TRUE(parse_maker_rows("0x000B00\tNew Maker\n", "m.tsv", &fresh.makers, &error)) << error;
    fresh.remove_after_s = 600;
    // reconfigure returns the settings it could not apply, so an empty list means that all of them
    // took effect.
    EXPECT_TRUE(bridge_->reconfigure(fresh).empty());
    EXPECT_EQ(manufacturer(), "New Maker");
    EXPECT_NE(link_->last("tavrisk/bridge/info").payload.find(R"("remove_after":600)"), std::string::npos);
    // Entities only for the devices the file names: this unnamed one loses its own at once, and has them back.
    fresh.ha_named_only = true;
    EXPECT_TRUE(bridge_->reconfigure(fresh).empty());
    EXPECT_TRUE(retained_under(*link_, "homeassistant/").empty());
    fresh.ha_named_only = false;
    EXPECT_TRUE(bridge_->reconfigure(fresh).empty());
    EXPECT_EQ(manufacturer(), "New Maker");
    // fresh still holds the values applied above, so what differs now is these four. Switching ha
    // off takes effect at once, while the other three are handed back by name.
    fresh.ha = false;
    fresh.base = "home";
    fresh.client_id = "other";
    fresh.protocol = "3.1.1";
    EXPECT_EQ(bridge_->reconfigure(fresh), (std::vector<std::string>{"client_id", "protocol", "base"}));
    EXPECT_TRUE(retained_under(*link_, "homeassistant/").empty());
    EXPECT_EQ(link_->count_under("home/"), 0u); // the base stays until a restart
}

} // namespace

TEST_F(BridgeThroughFakeLink, AnEvictedObjectLeavesNothingBehindInTheBridgeOrThePoller)
{
    (void)found();
    // Lets the poller make its plan for the object, so that there is something to lose when the
    // object goes.
    f_.service.requests().run_due(now_msec());
    // What the bridge keeps for one object. The second node gives the same answer, so after the
    // exchange the figure must be the same again; a higher one would mean something of the first
    // was left.
    const size_t kept_of_one = bridge_->kept();
    ASSERT_GT(kept_of_one, 0u);
    ASSERT_EQ(f_.service.requests().plans(), 1u);
    service_options one_node;
    // Room for one node makes the next new node push the first one out.
    one_node.budget.nodes = 1;
    f_.service.apply(one_node);
    // Another node speaks: the first gives way, and everything kept of it goes.
    (void)f_.from("10.0.0.6", bridge_test::AIRCON_ANSWER);
    f_.service.requests().run_due(now_msec());
    ASSERT_EQ(f_.service.model().nodes().size(), 1u);
    EXPECT_EQ(f_.service.model().nodes()[0]->address_text, "10.0.0.6");
    EXPECT_EQ(f_.service.model().counters().evicted, 1u);
    EXPECT_EQ(bridge_->kept(), kept_of_one);
    EXPECT_EQ(f_.service.requests().plans(), 1u);
    EXPECT_EQ(f_.service.requests().links(), 1u);
    // Unlike a removal by request, which clears the topics, an eviction leaves the word offline as
    // the last thing said of the device.
    EXPECT_EQ(link_->last(under("/availability")).payload, "offline");
}

namespace {

// A bridge of a service that starts anew over the same state directory, with the air
// conditioner found in it.
struct restarted_bridge {
    explicit restarted_bridge(const std::string& renames)
    {
        auto fake = std::make_unique<fake_mqtt_link>();
        link = fake.get();
        bridge = std::make_unique<mqtt_bridge>(f.service, bridge_settings{}, std::move(fake));
        // Comes before the start and before the node answers, so the device is published under its
        // kept name from the first message on. The second path is the configuration file that
        // messages name.
        bridge->keep_renames(renames, "/etc/tavrisk/tavrisk.conf");
        f.service.add_listener(bridge.get());
        std::string error;
        EXPECT_TRUE(bridge->start(&error)) << error;
        (void)f.from(bridge_test::NODE_ADDRESS, bridge_test::AIRCON_ANSWER);
        (void)f.loop.run_once(0);
    }
    // Declared before the bridge so that it outlives it, as the bridge refers to the service
    // inside.
    service_fixture f;
    fake_mqtt_link* link = nullptr;
    std::unique_ptr<mqtt_bridge> bridge;
};

// What a service's log lines said while run ran.
template <typename Run> std::string logged_by(Run run)
{
    FILE* log = std::tmpfile();
    // Returns a text no log line would match, so a caller that looks for a line fails and shows
    // the cause.
    if (log == nullptr) {
        return "(no log)";
    }
    set_service_log_stream(log);
    run();
    // Must come before the file is closed, since the service goes on logging after this function.
    // Just the first 8192 bytes are returned.
    set_service_log_stream(stderr);
    std::rewind(log);
    std::string logged(8192, '\0');
    logged.resize(std::fread(logged.data(), 1, logged.size(), log));
    std::fclose(log);
    return logged;
}

} // namespace

TEST_F(BridgeThroughFakeLink, ARenameIsKeptAcrossRestartsAndReloadsUntilTheConfigurationNamesTheDevice)
{
    tavrisk_test::ScratchDir state;
    const std::string path = state.path() + "/" + RENAME_FILE;
    // A rename is kept under the automatic id and the EOJ, not under the current name, so it is
    // found again whatever the device is called.
    const rename_key key{"10_0_0_5_013001", 0x013001};
    bridge_->keep_renames(path, "/etc/tavrisk/tavrisk.conf");
    found();
    link_->deliver("tavrisk/bridge/request/rename", R"({"id":"10_0_0_5_013001","to":"den"})");
    EXPECT_EQ(link_->last("tavrisk/bridge/response/rename").payload,
              R"({"status":"ok","data":{"id":"10_0_0_5_013001","to":"den","saved":true}})");
    // Reads the file itself, so saved in the response is checked against what is really on disk.
    EXPECT_EQ(read_rename_file(path, 16).renames, (rename_table{{key, "den"}}));
    // A reload reads the file again and keeps the name.
    f_.service.apply(service_options{});
    EXPECT_EQ(retained_under(*link_, "tavrisk/den/")["tavrisk/den/availability"], "online");
    {
        // A second service reads the same file while the first bridge is still alive. The block
        // ends it before the first one goes on.
        restarted_bridge again(path);
        EXPECT_EQ(retained_under(*again.link, "tavrisk/den/")["tavrisk/den/availability"], "online");
        EXPECT_TRUE(retained_under(*again.link, "tavrisk/10_0_0_5_013001/").empty());
        // The id and the name follow the rename but the unique id stays with the automatic id, so
        // Home Assistant sees the same device under a new name.
        EXPECT_NE(again.link->last("tavrisk/bridge/devices").payload.find(R"("id":"den","unique_id":"tavrisk_10_0_0_5_013001","name":"den","name_from":"rename")"),
                  std::string::npos)
            << again.link->last("tavrisk/bridge/devices").payload;
        // Its automatic id again takes the rename out of the file.
        again.link->deliver("tavrisk/bridge/request/rename", R"({"id":"den","to":"10_0_0_5_013001"})");
        // The response gives the id by which the caller asked, den, and not the one that holds
        // afterwards.
        EXPECT_EQ(again.link->last("tavrisk/bridge/response/rename").payload,
                  R"({"status":"ok","data":{"id":"den","to":"10_0_0_5_013001","saved":true}})");
        EXPECT_TRUE(read_rename_file(path, 16).renames.empty());
        // A removed device drops its rename too.
        again.link->deliver("tavrisk/bridge/request/rename", R"({"id":"10_0_0_5_013001","to":"study"})");
        EXPECT_EQ(read_rename_file(path, 16).renames, (rename_table{{key, "study"}}));
        again.link->deliver("tavrisk/bridge/request/remove", R"({"id":"study"})");
        EXPECT_TRUE(read_rename_file(path, 16).renames.empty());
    }
    // Named by the configuration, the device takes that name and its rename goes, said once.
    service_options named;
    named.targets.push_back({"living", address_of(bridge_test::NODE_ADDRESS), 0x013001, 0, {}, {}});
    // The second service has emptied the file, so the rename is put back for the reload to find.
    // An empty text returned means that the file was written.
    ASSERT_EQ(write_rename_file(path, {{key, "den"}}), "");
    const std::string said = logged_by([&] { f_.service.apply(named); });
    // The line end is part of the search, so nothing may follow the configuration's path.
    EXPECT_NE(said.find("mqtt_rename_dropped name=den address=10.0.0.5 eoj=0x013001 why=the device is named living in "
                        "/etc/tavrisk/tavrisk.conf\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(retained_under(*link_, "tavrisk/living/")["tavrisk/living/availability"], "online");
    EXPECT_TRUE(retained_under(*link_, "tavrisk/den/").empty());
    EXPECT_TRUE(read_rename_file(path, 16).renames.empty());
    // And it is renamed in the file, not here.
    link_->deliver("tavrisk/bridge/request/rename", R"({"id":"living","to":"den"})");
    EXPECT_EQ(link_->last("tavrisk/bridge/response/rename").payload,
              R"({"status":"error","data":{"id":"living"},"error":"the name living comes from /etc/tavrisk/tavrisk.conf: change it there"})");
    // The refused request must not have written the name to the file all the same.
    EXPECT_TRUE(read_rename_file(path, 16).renames.empty());
}

TEST_F(BridgeThroughFakeLink, ABadFileOfRenamesIsSaidOnceAndTheServiceStartsWithoutIt)
{
    tavrisk_test::ScratchDir state;
    const std::string path = state.path() + "/" + RENAME_FILE;
    std::ofstream(path) << "{\"renames\": [\n{\"identity\":\"10_0_0_5_013001\",\"eoj\":\"0x013001\",\"name\":\"den\"}\n";
    std::string said = logged_by([&] {
        restarted_bridge again(path);
        EXPECT_EQ(retained_under(*again.link, "tavrisk/10_0_0_5_013001/")["tavrisk/10_0_0_5_013001/availability"], "online");
    });
    // One line, at the place the file breaks off.
    EXPECT_NE(said.find(path + ":3:1: syntax error while parsing array - unexpected end of input"), std::string::npos) << said;
    // The first and the last place of the path are the same when it occurs once; the check before
    // this one has shown that it occurs at all.
    EXPECT_EQ(said.find(path), said.rfind(path)) << said;
}
