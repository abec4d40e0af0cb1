// The service under a hostile announcer: a host that invents a hundred nodes,
// each with objects full of long values that change every round. The model
// keeps to its budget, evicts what the invented nodes brought, and the
// service's memory comes back within twice what it used with one honest device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lan/virtual_lan.hpp"
#include "tools/tool_common.h"

using namespace std::chrono_literals;

TEST(ModelBudget, AFloodOfInventedNodesIsEvictedAndItsMemoryGivenBack)
{
    TAVRISK_REQUIRE_LAN();
    tavrisk_test::VirtualLan lan;
    const auto& svc = lan.add_host("svc");
    const auto& dev = lan.add_host("dev");
    const auto& bad = lan.add_host("bad");
    // Every address from .128 up is the hostile host's own.
    const std::string subnet = svc.addr.substr(0, svc.addr.rfind('.') + 1);
    lan.ip(bad, {"route", "add", "local", subnet + "128/25", "dev", "lo"});
    const std::string stem = "/tmp/tavrisk-model-" + std::to_string(getpid());
    const std::string socket = stem + ".sock";
    const std::string config = stem + ".conf";
    // The honest device is a configured one: no invented node may push it out.
    std::ofstream(config) << "[[device]]\nname = \"battery\"\naddress = \"" << dev.addr
                          << "\"\neoj = \"0x027D01\"\n";
    lan.spawn(dev, {TAVRISK_SIM_BINARY, "--time=100", "--object=0x027D01", "--object=0x028801"});
    auto& service = lan.spawn(svc, {TAVRISK_BINARY, "-D", "-q", "--time=100", "--config=" + config,
                                    "--control=" + socket, "--model-nodes=32", "--model-total-bytes=2097152",
                                    // the model's memory alone: the history keeps its own cache and queue
                                    "--history=off"});
    std::this_thread::sleep_for(tavrisk_test::scaled(3000ms)); // the device found and read
    const long baseline = process_rss_kb(static_cast<unsigned long>(service.pid()));
    ASSERT_GT(baseline, 0);

    auto flood = lan.run(bad, {TAVRISK_MODEL_FLOOD, "--to=" + svc.addr, "--from=" + subnet + "128", "--senders=120",
                               "--objects=4", "--bytes=200", "--rate=5000", "--seconds=8",
                               "--server-pid=" + std::to_string(service.pid())},
                         tavrisk_test::scaled(20000ms));
    ASSERT_EQ(flood.status, 0) << flood.out << flood.err;
    std::this_thread::sleep_for(tavrisk_test::scaled(2000ms)); // past the delayed trim
    const long after = process_rss_kb(static_cast<unsigned long>(service.pid()));
    const std::string figures = flood.out.substr(0, flood.out.find('\n'));
    std::printf("[          ] service VmRSS: %ld kB with one device; %s; %ld kB 2 s after\n", baseline,
                figures.c_str(), after);
    ASSERT_TRUE(service.running()) << service.errors();
    // A sanitizer's allocator keeps freed memory in quarantine, and a wrapper's memory is its own.
    if (!tavrisk_test::built_with_asan && !tavrisk_test::under_wrapper()) {
        EXPECT_LE(after, 2 * baseline);
    }

    auto state = lan.run(svc, {TAVRISK_BINARY, "--state", "--json", "--control=" + socket}, 5000ms);
    ASSERT_EQ(state.status, 0) << state.err;
    const nlohmann::json model = nlohmann::json::parse(state.out, nullptr, false);
    ASSERT_TRUE(model.is_object()) << state.out.substr(0, 200);
    EXPECT_LE(model["nodes"].size(), 32u);
    EXPECT_GT(model["model"]["evicted"].get<uint64_t>(), 0u);
    EXPECT_LE(model["model"]["held_bytes"].get<uint64_t>(), 2097152u);
    bool device_kept = false;
    for (const auto& node : model["nodes"]) {
        device_kept = device_kept || node["address"].get<std::string>().starts_with(dev.addr);
    }
    EXPECT_TRUE(device_kept);
    unlink(socket.c_str());
    unlink(config.c_str());
}
