// The service in its loop: its first requests when the node starts, the
// answers it claims, the poller driven by the loop's timer, and a stop that
// waits for last words within its grace.
#include <gtest/gtest.h>

#include <csignal>

#include "engine/frame_view.hpp"
#include "service/service_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using service_test::address_of;
using service_test::sent_frame;
using service_test::service_fixture;

constexpr const char* DEVICE = "10.0.0.2";

// A node profile's answer to a Get of its instance list (0xD6): one storage battery.
std::string instance_list_answer(uint16_t tid)
{
    char hex[96];
    std::snprintf(hex, sizeof hex, "10 81 %02X %02X 0E F0 01 05 FF 01 72 01 D6 04 01 02 7D 01", tid >> 8, tid & 0xFF);
    return hex;
}

TEST(HomeService, TheNodesStartSendsTheDiscoveryAndItsAnswersAreClaimedOthersShown)
{
    service_fixture f;
    EXPECT_TRUE(f.sinks.has(&f.service));
    f.service.node_started(nullptr, ECHONET_PORT);
    ASSERT_EQ(f.sent.size(), 1u);
    const sent_frame& discovery = f.sent[0];
    EXPECT_TRUE(discovery.to.empty());
    // After EHD and TID: from the controller to every node profile, a Get of the instance list.
    EXPECT_EQ(tavrisk_test::hex(discovery.bytes).substr(12), "05 FF 01 0E F0 01 62 01 D6 00");

    // The answer to the discovery is the service's: the node does not show it.
    EXPECT_TRUE(f.from(DEVICE, instance_list_answer(discovery.tid())).claimed);
    EXPECT_NE(f.service.model().find(address_of(DEVICE)), nullptr);
    // Another node's notification is not the service's: shown as before.
    EXPECT_FALSE(f.from("10.0.0.3", "10 81 77 77 02 7D 01 05 FF 01 73 01 80 01 30").claimed);
    // The new node's objects are asked for next, through the same sender.
    EXPECT_FALSE(f.sent_to(address_of(DEVICE)).empty());
}

TEST(HomeService, AnUnansweredRequestIsSentAgainByTheLoopsTimerWithItsTid)
{
    service_options options;
    options.polling.timeout_ms = 20;
    options.polling.retries = 2;
    poll_target target;
    target.address = address_of(DEVICE);
    target.eoj = 0x027D01;
    options.targets.push_back(target);
    service_fixture f(options);
    f.service.node_started(nullptr, ECHONET_PORT);
    for (int turn = 0; turn < 100 && f.sent_to(target.address).size() < 3; ++turn) {
        f.loop.run_once(50);
    }
    std::vector<sent_frame> tries = f.sent_to(target.address);
    ASSERT_EQ(tries.size(), 3u); // the first, sent from the loop, and two retries
    EXPECT_EQ(tries[1].bytes, tries[0].bytes);
    EXPECT_EQ(tries[2].tid(), tries[0].tid());
}

struct slow_listener : service_listener {
    bool done = false;
    int told = 0;
    void stopping() override { ++told; }
    bool stopped() const override { return done; }
};

TEST(HomeService, AStopWaitsForLastWordsWithinItsGraceAndNoLonger)
{
    const struct {
        bool done;
        uint64_t at_least_ms;
        uint64_t at_most_ms;
    } cases[] = {
        {true, 0, 100},                                     // nothing to say: at once
        {false, SERVICE_STOP_GRACE_MS, 10 * SERVICE_STOP_GRACE_MS}, // never finishes: the grace and no more
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.done);
        service_fixture f;
        slow_listener listener;
        listener.done = c.done;
        f.service.add_listener(&listener);
        const uint64_t start = now_msec();
        f.service.stop();
        f.service.stop(); // a second signal changes nothing
        EXPECT_TRUE(f.loop.run());
        const uint64_t took = now_msec() - start;
        EXPECT_EQ(listener.told, 1);
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LE(took, c.at_most_ms);
    }
}

TEST(HomeService, SigtermEndsTheLoopAndSighupReloads)
{
    service_fixture f;
    int reloads = 0;
    f.service.set_reload([&](home_service&) { ++reloads; });
    f.service.handle_signals();
    raise(SIGHUP);
    f.loop.run_once(100);
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(f.loop.stopped());
    raise(SIGTERM);
    EXPECT_TRUE(f.loop.run());
    EXPECT_EQ(reloads, 1);
}

TEST(HomeService, AChangedValueIsLoggedByItsNameAndDecodedValueWithItsUnit)
{
    for (const bool json_log : {false, true}) {
        SCOPED_TRACE(json_log ? "json" : "text");
        service_options options;
        options.log_changes = true;
        options.json_log = json_log;
        service_fixture f(options);
        const std::string logged = tavrisk_test::capture_stderr([&] {
            f.service.node_started(nullptr, ECHONET_PORT);
            ASSERT_FALSE(f.sent.empty());
            (void)f.from(DEVICE, instance_list_answer(f.sent[0].tid()));
            // The battery announces its charge and operation mode, then both changed: 57 %, charging.
            (void)f.from(DEVICE, "10 81 00 08 02 7D 01 05 FF 01 73 02 E4 01 30 DA 01 43");
            (void)f.from(DEVICE, "10 81 00 09 02 7D 01 05 FF 01 73 02 E4 01 39 DA 01 42");
        });
        const char* expected[2][2] = {
            {"tavrisk: value_changed address=10.0.0.2 eoj=0x027D01 epc=0xE4 name=remainingCapacity3 "
             "origin=announcement value=57 %\n",
             "tavrisk: value_changed address=10.0.0.2 eoj=0x027D01 epc=0xDA name=operationMode "
             "origin=announcement value=Charging (0x42)\n"},
            {R"j("epc":"0xE4","name":"remainingCapacity3","origin":"announcement","value":"57 %"})j",
             R"j("epc":"0xDA","name":"operationMode","origin":"announcement","value":"Charging (0x42)"})j"},
        };
        for (const char* line : expected[json_log ? 1 : 0]) {
            EXPECT_NE(logged.find(line), std::string::npos) << logged;
        }
        EXPECT_EQ(logged.find("edt"), std::string::npos) << logged;
    }
}

} // namespace
