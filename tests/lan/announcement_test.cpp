// A node's announcements of its changes end to end: a tavrisk-sim node whose
// values are written or move by themselves, a tavrisk -D --json watching the group.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/json_lines.hpp"
#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tavrisk_test::Host;
using tavrisk_test::json_lines;
using tavrisk_test::Process;
using tavrisk_test::property;
using tavrisk_test::RunResult;

namespace {

class AnnouncementLan : public tavrisk_test::ControllerLan {
protected:
    // tavrisk -D --json on a host of its own, serving once its own announcement is on the wire.
    Process& json_watcher()
    {
        const Host& host = lan_->add_host("jwatch");
        Process& daemon = lan_->spawn(host, {TAVRISK_BINARY, "-D", "--json", "--time=100"});
        EXPECT_TRUE(watcher_->wait_for_output("RECV " + host.addr + " 10 81 00 00 0E F0 01 0E F0 01 73", 2000ms))
            << daemon.errors();
        return daemon;
    }

    // What the watcher printed of the notifications from node's battery 0x027D01.
    static std::vector<json> battery_notifications(const Process& watcher, const Host& node)
    {
        std::vector<json> found;
        for (const json& line : json_lines(watcher.output())) {
            if (line.at("source").at("address") == node.addr && line.at("seoj").at("eoj") == "0x027D01") {
                EXPECT_EQ(line.at("esv").at("name"), "INF") << line.dump();
                found.push_back(line);
            }
        }
        return found;
    }

    RunResult write(const Host& node, const std::string& epc, const std::string& value)
    {
        return run_tavrisk({}, {"--addr=" + node.addr, "--eoj=0x027D01", "--esv=0x61", "-w=" + epc, value});
    }
};

} // namespace

TEST_F(AnnouncementLan, AWrittenChangeOfAnAnnouncedPropertyIsAnnouncedOnce)
{
    const Host& node = simulated_node("node", {"--object=0x027D01", "--set=0x027D01:0xDA=0x44"});
    Process& watcher = json_watcher();

    // The operation mode 0xDA and the charging amount 0xAA are announced; the
    // charging upper limit 0xA6 is not; the mode written again is no change.
    const std::vector<std::pair<std::string, std::string>> writes = {{"0xDA", "0x42"},
                                                                     {"0xDA", "0x42"},
                                                                     {"0xA6", "90"},
                                                                     {"0xAA", "1000"}};
    for (const auto& [epc, value] : writes) {
        RunResult run = write(node, epc, value);
        EXPECT_EQ(run.status, 0) << epc << " " << run.out << run.err;
    }
    ASSERT_TRUE(watcher.wait_for_lines("{", 2, 2000ms)) << watcher.output() << watcher.errors();
    // The last write is announced only after every earlier one was handled.
    std::vector<json> lines = battery_notifications(watcher, node);
    ASSERT_EQ(lines.size(), 2u) << watcher.output();
    ASSERT_EQ(lines[0].at("properties").size(), 1u) << lines[0].dump();
    EXPECT_EQ(property(lines[0], "0xDA")->at("edt"), "42") << lines[0].dump();
    ASSERT_EQ(lines[1].at("properties").size(), 1u) << lines[1].dump();
    EXPECT_EQ(property(lines[1], "0xAA")->at("value"), 1000) << lines[1].dump();
    EXPECT_EQ(lines[0].at("deoj").at("eoj"), "0x0EF001");
}

TEST_F(AnnouncementLan, AMovingValueStaysWithinItsEndsAndIsAnnouncedWhenItsPropertyIs)
{
    // One step of 1000 a second for a minute: no turn during the test.
    const Host& node = simulated_node("node", {"--object=0x027D01", "--vary=0x027D01:0xE2=1000..61000/60",
                                               "--vary=0x027D01:0xAA=60000..0/60"});
    Process& watcher = json_watcher();

    auto remaining = [&] {
        RunResult run = run_tavrisk({"--json"}, {"--addr=" + node.addr, "--eoj=0x027D01", "-r=0xE2"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::vector<json> lines = json_lines(run.out);
        return lines.size() == 1 ? property(lines[0], "0xE2")->at("value").get<int64_t>() : -1;
    };
    int64_t first = remaining();
    std::this_thread::sleep_for(1100ms);
    int64_t second = remaining();
    EXPECT_GE(first, 1000);
    EXPECT_GT(second, first);
    EXPECT_LE(second, 61000);

    // 0xAA is announced as it moves; 0xE2 never.
    ASSERT_TRUE(watcher.wait_for_lines("{", 2, 3000ms)) << watcher.output() << watcher.errors();
    std::vector<json> lines = battery_notifications(watcher, node);
    ASSERT_GE(lines.size(), 2u) << watcher.output();
    int64_t previous = 60001;
    for (const json& line : lines) {
        ASSERT_EQ(line.at("properties").size(), 1u) << line.dump();
        int64_t value = property(line, "0xAA")->at("value").get<int64_t>();
        EXPECT_LT(value, previous) << line.dump();
        EXPECT_GE(value, 0);
        previous = value;
    }
}
