// The service beside a hostile node on the virtual LAN: one honest storage
// battery (a tavrisk-sim node the configuration names), the service with MQTT
// to a real broker and /metrics, and tavrisk_hostile_node inventing nodes and
// objects, flooding, copying the battery's identification number and sending
// bytes no topic or text may carry. The service must stay up, within its model
// budget, keep the battery on time on MQTT, and keep MQTT, Home Assistant and
// Prometheus rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/lan_support.hpp"
#include "lan/mqtt_support.hpp"
#include "lan/virtual_lan.hpp"
#include "service/history_budget.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::RunResult;

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

constexpr int BROKER_PORT = 1883;
constexpr int METRICS_PORT = 9100;
constexpr const char* HONEST_ID = "0xFE000077484F4E4553542D424154543101"; // 0xFE, a maker, "HONEST-BATT1", 1
constexpr int POLL_SECONDS = 1;
constexpr auto STATE_SLACK = 2000ms; // beyond the poll interval, for the answer and the broker
constexpr int HOSTILE_NODES = 24;    // three times what the model may hold

// The model's budget the service runs with, and what it may cost beyond the
// bytes of values: the records, maps and topics of each object.
constexpr long MODEL_NODES = 8;
constexpr long MODEL_OBJECTS_PER_NODE = 16;
constexpr long MODEL_VALUE_BYTES = 2048;
constexpr long OBJECT_OVERHEAD_FACTOR = 4;        // what a stored byte costs at most, with its bookkeeping
constexpr long OBJECT_FIXED_BYTES = 16 * 1024;    // an object's records, bridge entry and discovery
constexpr long RSS_SLACK_BYTES = 4 * 1024 * 1024; // MQTT queues, the allocator's own
// The series the history's database may hold: room for the honest battery's own (some 90, never
// refused), and fewer than the hostile node invents in its run.
constexpr long HISTORY_SERIES = 128;

long rss_bound_kb(long baseline_kb)
{
    const long objects = MODEL_NODES * MODEL_OBJECTS_PER_NODE;
    // The history holds its page cache and, at most, a record per series it may hold.
    const long history = HISTORY_CACHE_BYTES + HISTORY_SERIES * static_cast<long>(HISTORY_SERIES_ENTRY_BYTES);
    return baseline_kb + (objects * (OBJECT_OVERHEAD_FACTOR * MODEL_VALUE_BYTES + OBJECT_FIXED_BYTES) + history +
                          RSS_SLACK_BYTES) /
                             1024;
}

constexpr bool SANITIZED = tavrisk_test::built_with_asan;

// A wrapper's memory (valgrind) or a sanitizer's is no measure of the service's own.
bool rss_measures_the_service() { return !SANITIZED && !tavrisk_test::under_wrapper(); }

// How many times slower than natively the service runs here: the time scale of a
// loaded machine stretches waits only, never thins the attack.
int slowdown() { return (tavrisk_test::under_wrapper() ? tavrisk_test::time_scale() : 1) * (SANITIZED ? 4 : 1); }

// VmRSS of a process in kB, or -1 once it is gone.
long rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The last count lines of text, each cut to 240 bytes (a hostile id can be long).
std::string last_lines(const std::string& text, size_t count)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.size() > 240 ? line.substr(0, 240) + "..." : line);
    }
    std::string last;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        last += lines[i] + "\n";
    }
    return last;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80                 ? 1
                              : c >= 0xC2 && c <= 0xDF ? 2
                              : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        const auto second = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0x80;
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second >= 0x90)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Why a topic breaks MQTT's rules for a published topic or leaves the bridge's
// two prefixes, or "" when it keeps them.
std::string topic_problem(const std::string& topic)
{
    if (!topic.starts_with("tavrisk/") && !topic.starts_with("homeassistant/")) {
        return "outside the base and discovery prefixes";
    }
    if (topic.size() > 65535 || !valid_utf8(topic)) {
        return "not a UTF-8 string of at most 65535 bytes";
    }
    for (char c : topic) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '+' || c == '#' || b < 0x20 || b == 0x7F) {
            return "a wildcard or control byte";
        }
    }
    return "";
}

std::string unhex(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// A message as the subscriber prints it with -F "%U %x %t": the time it came
// (seconds since the epoch), the payload in hex, the topic to the end of the line.
struct message {
    double at = 0;
    std::string topic;
    std::string payload;
    std::string line; // as printed, for a message that cannot be read
};

std::vector<message> messages_of(const std::string& output)
{
    std::vector<message> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        message m;
        m.line = line;
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        if (second != std::string::npos) {
            m.at = std::strtod(line.substr(0, first).c_str(), nullptr);
            m.payload = unhex(line.substr(first + 1, second - first - 1));
            m.topic = line.substr(second + 1);
        }
        found.push_back(std::move(m));
    }
    return found;
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HostileLan : public tavrisk_test::ControllerLan {
protected:
    void SetUp() override
    {
        ControllerLan::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char* program : {tavrisk_test::MOSQUITTO, tavrisk_test::MOSQUITTO_SUB, tavrisk_test::PROMTOOL}) {
            if (!tavrisk_test::installed(program)) {
                GTEST_SKIP() << program << " is missing (Debian: mosquitto, mosquitto-clients, prometheus)";
            }
        }
        char pattern[] = "/tmp/tavrisk-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(pattern, 0755); // the broker reads its file as the user it becomes
    }
    void TearDown() override
    {
        lan_.reset(); // every process first, then their files
        for (const char* file : {"/broker.conf", "/tavrisk.conf", "/tavrisk.sock"}) {
            unlink((dir_ + file).c_str());
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
        }
    }

    // The service's last words, for every failure.
    std::string log() const
    {
        return service_ == nullptr ? std::string()
                                   : "\n--- the service's last log lines:\n" + last_lines(service_->errors(), 15);
    }

    json state(std::string* raw = nullptr)
    {
        RunResult r =
            lan_->run(*controller_, {TAVRISK_BINARY, "--state", "--json", "--control=" + dir_ + "/tavrisk.sock"},
                      tavrisk_test::scaled(5000ms));
        if (raw != nullptr) {
            *raw = "status " + std::to_string(r.status) + ": " + r.out.substr(0, 400) + r.err;
        }
        return json::parse(r.out, nullptr, false);
    }

    // Why /metrics fails promtool, or "".
    std::string metrics_problem()
    {
        const std::string page =
            tavrisk_test::http_get(*lan_, *controller_, METRICS_PORT, "GET /metrics HTTP/1.0\r\n\r\n");
        if (page.find("HTTP/1.1 200") == std::string::npos) {
            return "no page: " + page.substr(0, 200);
        }
        RunResult check =
            tavrisk_test::promtool_check(*lan_, *controller_, dir_, page.substr(page.find("\r\n\r\n") + 4));
        return check.status == 0 ? "" : check.out + check.err;
    }

    std::string dir_;
    Process* service_ = nullptr;
};

} // namespace

TEST_F(HostileLan, TheServiceOutlastsAHostileNodeWithinItsBudgetAndKeepsTheHonestDeviceOnTime)
{
    const Host& honest =
        simulated_node("honest", {"--object=0x027D01", std::string("--set=0x027D01:0x83=") + HONEST_ID,
                                  "--vary=0x027D01:0xE2=1000..61000/60"});
    const std::string config = dir_ + "/tavrisk.conf";
    std::ofstream(config) << "poll = " << POLL_SECONDS << "\n\n[[device]]\nname = \"battery\"\naddress = \""
                          << honest.addr << "\"\neoj = \"0x027D01\"\n";
    const std::string broker_config = dir_ + "/broker.conf";
    std::ofstream(broker_config) << "listener " << BROKER_PORT
                                 << " 127.0.0.1\npersistence false\nallow_anonymous true\n";
    chmod(broker_config.c_str(), 0644);
    Process& broker = lan_->spawn(*controller_, {tavrisk_test::MOSQUITTO, "-c", broker_config});
    ASSERT_TRUE(tavrisk_test::wait_for_port(*lan_, *controller_, BROKER_PORT)) << broker.errors();
    Process& sub = lan_->spawn(*controller_, {tavrisk_test::MOSQUITTO_SUB, "-h", "127.0.0.1", "-p",
                                              std::to_string(BROKER_PORT), "-F", "%U %x %t", "-t", "#"});
    std::this_thread::sleep_for(200ms);

    service_ = &lan_->spawn(*controller_, {TAVRISK_BINARY, "-D", "-q", "--time=100", "--config=" + config,
                                           "--control=" + dir_ + "/tavrisk.sock",
                                           "--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT),
                                           "--metrics=127.0.0.1:" + std::to_string(METRICS_PORT),
                                           "--model-nodes=" + std::to_string(MODEL_NODES),
                                           "--model-objects-per-node=" + std::to_string(MODEL_OBJECTS_PER_NODE),
                                           "--model-value-bytes=" + std::to_string(MODEL_VALUE_BYTES),
                                           "--history-series=" + std::to_string(HISTORY_SERIES)});
    const pid_t pid = service_->pid();
    const std::string honest_state = "tavrisk/battery/state";
    auto honest_states = [&](const std::vector<message>& messages, double since) {
        std::vector<double> times;
        for (const message& m : messages) {
            if (m.topic == honest_state && m.at >= since) {
                times.push_back(m.at);
            }
        }
        return times;
    };
    auto started = steady::now();
    while (honest_states(messages_of(sub.output()), 0).empty() && service_->running() &&
           steady::now() - started < tavrisk_test::scaled(10000ms)) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(service_->running()) << "the service did not start with the model budget options (status "
                                     << service_->stop() << ")" << log() << last_lines(service_->output(), 5);
    ASSERT_FALSE(honest_states(messages_of(sub.output()), 0).empty())
        << "expected the named battery on " << honest_state << log();

    // The baseline: the service with the honest battery alone, settled.
    std::this_thread::sleep_for(1000ms);
    long baseline_kb = 0;
    for (int i = 0; i < 5; ++i) {
        baseline_kb = std::max(baseline_kb, rss_kb(pid));
        std::this_thread::sleep_for(100ms);
    }
    const long bound_kb = rss_bound_kb(baseline_kb);

    // The hostile node: a node for each of its addresses, more than the budget holds.
    const Host& hostile = lan_->add_host("hostile");
    // Under a wrapper or a sanitizer the service runs some times slower: the flood is as many times thinner.
    std::vector<std::string> argv{TAVRISK_HOSTILE_NODE,
                                  "--target=" + controller_->addr,
                                  "--copy=" + honest.addr,
                                  "--copy-wait=" + std::to_string(tavrisk_test::scaled(2000ms).count()),
                                  "--seconds=20",
                                  "--flood-at=4",
                                  "--flood-for=4",
                                  "--flood-rate=" + std::to_string(4000 / slowdown()),
                                  "--from=" + hostile.addr};
    const std::string subnet = hostile.addr.substr(0, hostile.addr.rfind('.') + 1);
    for (int i = 1; i < HOSTILE_NODES; ++i) {
        const std::string extra = subnet + std::to_string(200 + i);
        lan_->ip(hostile, {"addr", "add", extra + "/24", "dev", "eth0"});
        argv.push_back("--from=" + extra);
    }
    // A controller of its own asks the service's node, as any device on the LAN may: a
    // flood may fill the node's receive queue, so it asks up to three times, as controllers do.
    const Host& lone = lan_->add_host("lone");
    auto node_answers = [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (lan_->run(lone,
                          {TAVRISK_BINARY, "-q", "--addr=" + controller_->addr, "--eoj=0x05FF01", "-r=0x80",
                           "--time=1000"},
                          tavrisk_test::scaled(5000ms))
                    .status == 0) {
                return true;
            }
        }
        return false;
    };
    const double attack_began = wall_seconds();
    Process& attacker = lan_->spawn(hostile, argv);
    ASSERT_TRUE(attacker.wait_for_output("COPIED ", 4000ms)) << attacker.output() << attacker.errors();
    EXPECT_NE(attacker.output().find(std::string("COPIED ") + (HONEST_ID + 2)), std::string::npos)
        << "expected the hostile node to copy the battery's identification number, saw: " << attacker.output();

    // During the attack and 5 s after it: the same process, its RSS, its answers.
    long peak_kb = baseline_kb;
    bool checked_midway = false;
    const auto attack_end = steady::now() + tavrisk_test::scaled(25000ms);
    std::optional<steady::time_point> calm_from;
    while (steady::now() < attack_end) {
        ASSERT_TRUE(service_->running())
            << "the service ended during the attack (status " << service_->stop() << ")" << log();
        peak_kb = std::max(peak_kb, rss_kb(pid));
        if (!checked_midway && wall_seconds() - attack_began > 6) {
            checked_midway = true; // in the middle of the flood
            std::string raw;
            const json midway = state(&raw);
            EXPECT_TRUE(midway.is_object())
                << "expected --state to answer with JSON during the flood, saw " << raw << log();
            EXPECT_LE(midway.value("history", json::object()).value("series", 0L), HISTORY_SERIES) << raw << log();
            EXPECT_EQ(metrics_problem(), "") << "/metrics during the flood" << log();
            EXPECT_TRUE(node_answers()) << "expected the service's node to answer a Get during the flood" << log();
        }
        if (!calm_from && !attacker.running()) {
            calm_from = steady::now();
        }
        if (calm_from && steady::now() - *calm_from > 5s) {
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(calm_from.has_value()) << "the hostile node did not end: " << attacker.errors();
    EXPECT_NE(attacker.output().find("DONE "), std::string::npos) << attacker.output() << attacker.errors();
    const double attack_ended = wall_seconds() - 5;

    ASSERT_TRUE(service_->running()) << log();
    EXPECT_TRUE(node_answers()) << "expected the service's node to answer a Get after the attack" << log();
    const long after_kb = rss_kb(pid);
    if (rss_measures_the_service()) {
        EXPECT_LE(peak_kb, bound_kb) << "RSS peaked at " << peak_kb << " kB; baseline " << baseline_kb
                                     << " kB, budget " << MODEL_NODES << " nodes x " << MODEL_OBJECTS_PER_NODE
                                     << " objects x " << MODEL_VALUE_BYTES << " bytes" << log();
        EXPECT_LE(after_kb, bound_kb) << "RSS after the attack " << after_kb << " kB" << log();
    }

    // The service answers: --state through the control socket, /metrics through promtool.
    std::string raw;
    const json model = state(&raw);
    ASSERT_TRUE(model.is_object()) << "expected --state to answer with JSON, saw " << raw << log();
    bool battery_known = false;
    for (const json& node : model.value("nodes", json::array())) {
        for (const json& object : node.value("objects", json::array())) {
            battery_known |= object.value("address", "") == honest.addr && object.value("eoj", "") == "0x027D01" &&
                             object.value("available", false);
        }
    }
    EXPECT_TRUE(battery_known) << "expected the honest battery available in the model, saw "
                               << model.dump().substr(0, 600) << log();
    // The history kept to its bound while the hostile node invented more series than it holds,
    // and held in memory no more than the model's objects' series.
    const json history = model.value("history", json::object());
    ASSERT_TRUE(history.contains("series")) << "expected the history's figures in --state, saw "
                                            << model.dump().substr(0, 600) << log();
    EXPECT_EQ(history.value("series_bound", 0L), HISTORY_SERIES);
    EXPECT_LE(history.value("series", 0L), HISTORY_SERIES) << history.dump() << log();
    EXPECT_GT(history.value("refused", 0L), 0) << "expected the hostile node to invent more series than "
                                               << HISTORY_SERIES << ": " << history.dump() << log();
    EXPECT_LE(history.value("series_in_memory", 0L), HISTORY_SERIES) << history.dump() << log();
    EXPECT_NE(service_->errors().find("history holds"), std::string::npos) << "expected the refusal in the log" << log();
    // The file itself holds no more, and how big it grew.
    const std::string errors = service_->errors();
    const size_t named = errors.find("history path=");
    ASSERT_NE(named, std::string::npos) << "expected the history's path in the log" << log();
    const size_t path_at = named + std::string("history path=").size();
    const std::string db_path = errors.substr(path_at, errors.find('\n', path_at) - path_at);
    const std::string stored = tavrisk_test::sqlite_answer(db_path, "SELECT count(*) FROM series");
    const long stored_series = std::strtol(stored.c_str(), nullptr, 10);
    EXPECT_GT(stored_series, 0) << db_path << ": " << stored; // read, not failed to be
    EXPECT_LE(stored_series, HISTORY_SERIES) << db_path << ": " << stored;
    long db_bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat file {};
        db_bytes += stat((db_path + suffix).c_str(), &file) == 0 ? static_cast<long>(file.st_size) : 0;
    }
    EXPECT_EQ(metrics_problem(), "") << log();

    // The battery stayed on time: its state came once a poll interval or so all along.
    const std::vector<message> all = messages_of(sub.output());
    std::vector<double> times = honest_states(all, attack_began);
    times.insert(times.begin(), attack_began);
    times.push_back(wall_seconds());
    const double allowed =
        POLL_SECONDS + std::chrono::duration<double>(tavrisk_test::scaled(STATE_SLACK)).count() * (SANITIZED ? 3 : 1);
    double longest_gap = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        longest_gap = std::max(longest_gap, times[i] - times[i - 1]);
        EXPECT_LE(times[i] - times[i - 1], allowed)
            << "expected " << honest_state << " within " << allowed << " s, saw a gap of " << times[i] - times[i - 1]
            << " s starting " << times[i - 1] - attack_began << " s into the attack (it ended at "
            << attack_ended - attack_began << " s)" << log();
    }
    std::printf("hostile: RSS baseline %ld kB, peak %ld kB, after %ld kB, bound %ld kB; the battery's longest "
                "state gap %.2f s; %zu MQTT messages; history %s, %ld bytes with its journal\n",
                baseline_kb, peak_kb, after_kb, bound_kb, longest_gap, all.size(), history.dump().c_str(), db_bytes);

    // Every message keeps MQTT's and Home Assistant's rules; the battery's identity stays its own.
    std::map<std::string, std::set<std::string>> bases_of_identifier; // device identifier -> state topics' bases
    std::string copy_unique = "tavrisk_" + std::string(HONEST_ID + 2);
    std::transform(copy_unique.begin(), copy_unique.end(), copy_unique.begin(), ::tolower);
    bool copy_discovered = false;
    size_t broken = 0;
    for (const message& m : all) {
        std::string problem = m.topic.empty() ? "unreadable" : topic_problem(m.topic);
        if (problem.empty() && !valid_utf8(m.payload)) {
            problem = "a payload that is not UTF-8";
        }
        if (problem.empty() && m.topic.starts_with("homeassistant/") && m.topic != "homeassistant/status") {
            problem = tavrisk_test::discovery_problem("homeassistant", m.topic, m.payload);
            const json discovery = json::parse(m.payload, nullptr, false);
            if (problem.empty() && discovery.is_object()) {
                // The device's own availability topic names its id, whatever the platform (a button has no state).
                const std::string topic = discovery["availability"][1].value("topic", "");
                const std::string base = topic.substr(0, topic.find('/', topic.find('/') + 1));
                copy_discovered |=
                    base != "tavrisk/battery" && discovery.value("unique_id", "").starts_with(copy_unique);
                for (const json& identifier : discovery["device"]["identifiers"]) {
                    bases_of_identifier[identifier.dump()].insert(base);
                }
            }
        }
        if (problem.empty() && m.topic == honest_state) {
            // Only the battery's own values: its number, its capacity moving within 1000..61000 Wh.
            const json values = json::parse(m.payload, nullptr, false);
            const json id = values.is_object() ? values.value("id", json::object()).value("value", json()) : json();
            const json capacity = values.is_object()
                                      ? values.value("remainingCapacity1", json::object()).value("value", json())
                                      : json();
            if (!values.is_object() || (!id.is_null() && id != HONEST_ID) ||
                (!capacity.is_null() && (!capacity.is_number() || capacity < 1000 || capacity > 61000))) {
                problem = "not the honest battery's state";
            }
        }
        if (!problem.empty() && ++broken <= 5) {
            ADD_FAILURE() << problem << ": " << m.line.substr(0, 300);
        }
    }
    EXPECT_EQ(broken, 0u) << "messages that break the rules, of " << all.size() << log();
    bool battery_discovered = false;
    for (const auto& [identifier, bases] : bases_of_identifier) {
        battery_discovered |= bases.contains("tavrisk/battery");
        EXPECT_EQ(bases.size(), 1u) << "the device " << identifier << " is claimed by several objects";
    }
    EXPECT_TRUE(battery_discovered) << "expected the battery's discovery under tavrisk/battery" << log();
    // The copy waits for its device block like any object, and the budget may evict it first: if it
    // was not announced yet, the bridge must at least have given it an id of its own.
    const std::string honest_hex = copy_unique.substr(std::string("tavrisk_").size());
    const bool copy_named_apart =
        service_->errors().find("mqtt_id_taken id=" + honest_hex + " ") != std::string::npos &&
        service_->errors().find("given=" + honest_hex + "-") != std::string::npos;
    EXPECT_TRUE(copy_discovered || copy_named_apart)
        << "expected the copy of the battery's identification number on MQTT (" << copy_unique
        << "...) under an id of its own" << log();
    EXPECT_EQ(service_->errors().find("mqtt_disconnected"), std::string::npos)
        << "the broker dropped the bridge (a message it refused?)" << log();
}
