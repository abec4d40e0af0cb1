// The service's history on the virtual LAN: values of simulated devices kept in
// its database and answered through the one-shot command and the HTTP API, a
// kill -9 during writes that leaves the file whole, and a restart that goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Process;
using tavrisk_test::RunResult;

namespace {

class HistoryLan : public tavrisk_test::ControllerLan {
protected:
    void SetUp() override
    {
        ControllerLan::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        char pattern[] = "/tmp/tavrisk-history-lan-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/tavrisk.sock";
        database_ = dir_ + "/history.db";
        const tavrisk_test::Host& home = simulated_node(
            "home", {"--object=0x027D01", "--object=0x028801", "--vary=0x027D01:0xE4=10..90/8",
                     "--vary=0x028801:0xE0=1000..1100/100"});
        config_ = dir_ + "/tavrisk.conf";
        FILE* file = std::fopen(config_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fprintf(file,
                     "poll = 1\n[[device]]\nname = \"battery\"\naddress = \"%s\"\neoj = \"0x027D01\"\n"
                     "[[device]]\nname = \"meter\"\naddress = \"%s\"\neoj = \"0x028801\"\n",
                     home.addr.c_str(), home.addr.c_str());
        std::fclose(file);
    }
    void TearDown() override
    {
        lan_.reset();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    Process& start_service()
    {
        return lan_->spawn(*controller_, {TAVRISK_BINARY, "-D", "-q", "--time=100", "--config=" + config_,
                                          "--control=" + socket_, "--history=" + database_,
                                          "--metrics=" + controller_->addr + ":9610"});
    }

    RunResult ask(const std::vector<std::string>& options)
    {
        std::vector<std::string> all = options;
        all.push_back("--control=" + socket_);
        return run_tavrisk({}, all);
    }

    // Lines of a --csv answer after its header, waiting until there are at least count.
    size_t wait_for_rows(const std::vector<std::string>& options, size_t count)
    {
        size_t rows = 0;
        for (int i = 0; i < 100 && rows < count; ++i) {
            RunResult r = ask(options);
            rows = r.status == 0 ? static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')) - 1 : 0;
            if (rows < count) {
                std::this_thread::sleep_for(100ms);
            }
        }
        return rows;
    }

    std::string dir_;
    std::string socket_;
    std::string database_;
    std::string config_;
};


} // namespace

TEST_F(HistoryLan, KeepsChangesOfTheHomeAndAnswersTheOneShotAndTheApi)
{
    Process& service = start_service();
    const std::vector<std::string> raw = {"--history=battery:remainingCapacity3", "--every=raw", "--csv"};
    ASSERT_GE(wait_for_rows(raw, 3), 3u) << service.errors();
    RunResult csv = ask(raw);
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "t,v,origin");

    // The same through the HTTP API, in 5-minute buckets.
    RunResult api = lan_->run(*controller_,
                              {"/usr/bin/curl", "-s", "http://" + controller_->addr +
                                                          ":9610/api/history?device=battery&property=remainingCapacity3"},
                              5000ms);
    nlohmann::json body = nlohmann::json::parse(api.out, nullptr, false);
    ASSERT_TRUE(body.is_object()) << api.out;
    EXPECT_EQ(body["every"], "5m");
    EXPECT_EQ(body["unit"], "%");
    ASSERT_FALSE(body["points"].empty());
    int counted = 0;
    for (const auto& point : body["points"]) {
        counted += point["count"].get<int>();
    }
    EXPECT_GE(counted, 3) << api.out;

    // The meter's counter counts as the home's import.
    RunResult energy = lan_->run(*controller_,
                                 {"/usr/bin/curl", "-s", "http://" + controller_->addr + ":9610/api/energy?every=1h&since=-2h"},
                                 5000ms);
    nlohmann::json rows = nlohmann::json::parse(energy.out, nullptr, false);
    ASSERT_TRUE(rows.is_object()) << energy.out;
    ASSERT_FALSE(rows["rows"].empty());
    EXPECT_TRUE(rows["rows"].back()["import"].is_number()) << energy.out;

    // Bad questions: the reason, exit 2.
    RunResult unknown = ask({"--history=boiler:x"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no history of a device boiler"), std::string::npos) << unknown.err;
    RunResult bad_time = ask({"--history=battery:remainingCapacity3", "--since=yesterday"});
    EXPECT_EQ(bad_time.status, 2);
    EXPECT_NE(bad_time.err.find("not a time: yesterday"), std::string::npos) << bad_time.err;
    RunResult missing = lan_->run(*controller_,
                                  {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                   "http://" + controller_->addr + ":9610/api/history?device=boiler&property=x"},
                                  5000ms);
    EXPECT_EQ(missing.out, "404");
}

TEST_F(HistoryLan, AKillDuringWritesLeavesTheDatabaseWholeAndLosesNoSecondBeforeIt)
{
    const std::vector<std::string> raw = {"--history=battery:remainingCapacity3", "--every=raw", "--csv"};
    size_t seen = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Process& service = start_service();
        // What an answer showed was written before it: it must outlive the kill.
        seen = wait_for_rows(raw, seen + 2);
        ASSERT_GE(seen, 2u) << service.errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100 + 170 * round));
        service.signal(SIGKILL);
        ASSERT_TRUE(service.wait(2000ms).has_value());
        EXPECT_EQ(tavrisk_test::sqlite_integrity(database_), "ok");
    }
    Process& again = start_service();
    EXPECT_GE(wait_for_rows(raw, seen + 1), seen + 1) << again.errors();
}
