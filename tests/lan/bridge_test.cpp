// The MQTT bridge and the metrics endpoint on the virtual LAN, against
// Debian's real mosquitto broker (started in the controller's namespace on
// its loopback, stopped by its PID) and Debian's promtool: what Home
// Assistant is told, values and commands both ways, a capture of the LAN
// that shows a refused command sends nothing, a broker that goes away and
// comes back, a broker that refuses the login, a device that goes silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_api.hpp"
#include "lan/lan_capture.hpp"
#include "lan/lan_support.hpp"
#include "lan/mqtt_support.hpp"
#include "lan/virtual_lan.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::LanCapture;
using tavrisk_test::Process;
using tavrisk_test::RunResult;
using tavrisk_test::installed;
using tavrisk_test::MOSQUITTO;
using tavrisk_test::MOSQUITTO_PASSWD;
using tavrisk_test::MOSQUITTO_PUB;
using tavrisk_test::MOSQUITTO_SUB;
using tavrisk_test::PROMTOOL;

namespace {

using json = nlohmann::json;

constexpr int BROKER_PORT = 1883; // the controller's own loopback: nothing else there
constexpr int METRICS_PORT = 9100;

// An MQTT message as mosquitto_sub -v prints it: topic, blank, payload.
struct message {
    std::string topic;
    std::string payload;
};

std::vector<message> messages_of(const std::string& output)
{
    std::vector<message> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t blank = line.find(' ');
        found.push_back({line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1)});
    }
    return found;
}


// The last payload on topic, if any came.
std::optional<std::string> last_on(const std::vector<message>& all, const std::string& topic)
{
    for (size_t i = all.size(); i-- > 0;) {
        if (all[i].topic == topic) {
            return all[i].payload;
        }
    }
    return std::nullopt;
}

bool is_number_text(const std::string& text)
{
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
}

// Every discovery config on the broker, each checked against Home Assistant's rules and
// announced once; by topic, the configs that stand.
std::map<std::string, json> checked_discovery(const std::vector<message>& all)
{
    const std::string prefix = "homeassistant/";
    std::map<std::string, json> configs;
    std::map<std::string, int> announced;
    std::map<std::string, std::set<std::string>> names; // by device
    for (const message& m : all) {
        if (!m.topic.starts_with(prefix) || m.topic == prefix + "status") {
            continue;
        }
        if (m.payload.empty() || m.payload == "(null)") {
            configs.erase(m.topic);
            continue;
        }
        SCOPED_TRACE(m.topic);
        const std::string component = m.topic.substr(prefix.size(), m.topic.find('/', prefix.size()) - prefix.size());
        json config = json::parse(m.payload, nullptr, false);
        auto rules = tavrisk_test::platforms.find(component);
        EXPECT_TRUE(config.is_object()) << m.payload;
        EXPECT_NE(rules, tavrisk_test::platforms.end()) << component;
        if (!config.is_object() || rules == tavrisk_test::platforms.end()) {
            continue;
        }
        for (const std::string& key : rules->second.required) {
            EXPECT_TRUE(config.contains(key)) << key << " in " << m.payload;
        }
        for (const auto& [key, value] : config.items()) {
            EXPECT_TRUE(tavrisk_test::entity_keys.contains(key) || rules->second.allowed.contains(key)) << key << " in " << m.payload;
        }
        EXPECT_EQ(m.topic, prefix + component + "/" + config.value("unique_id", "") + "/config");
        EXPECT_FALSE(config["device"]["identifiers"].empty());
        EXPECT_GE(config["availability"].size(), 2u);
        if (config.contains("entity_category")) {
            const std::string category = config["entity_category"];
            EXPECT_TRUE(category == "diagnostic" || (category == "config" && !tavrisk_test::read_only_platforms.contains(component)))
                << m.payload;
        }
        if (config.contains("options")) {
            std::set<std::string> options;
            for (const json& option : config["options"]) {
                EXPECT_TRUE(options.insert(option.get<std::string>()).second) << option << " twice in " << m.payload;
            }
        }
        const std::string name = config.value("name", "");
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), 40u) << name;
        if (++announced[m.topic] == 1) {
            EXPECT_TRUE(names[config["device"]["identifiers"][0].get<std::string>()].insert(name).second)
                << "a second entity named " << name;
        }
        configs[m.topic] = std::move(config);
    }
    for (const auto& [topic, count] : announced) {
        EXPECT_EQ(count, 1) << topic << " announced " << count << " times";
    }
    return configs;
}

// Whether the entity has a state that it can show: one of its options or payloads, a number.
void expect_state_fits(const std::string& topic, const json& config, const std::vector<message>& all)
{
    SCOPED_TRACE(topic);
    const std::string component = topic.substr(14, topic.find('/', 14) - 14);
    auto state_of = [&](const char* key) -> std::optional<std::string> {
        if (!config.contains(key)) {
            return std::nullopt;
        }
        std::optional<std::string> state = last_on(all, config[key].get<std::string>());
        EXPECT_TRUE(state.has_value()) << "nothing on " << config[key];
        return state;
    };
    auto one_of = [&](const std::string& state, std::initializer_list<const char*> keys) {
        std::vector<std::string> allowed;
        for (const char* key : keys) {
            if (config.contains(key) && config[key].is_string()) {
                allowed.push_back(config[key]);
            }
        }
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), state), allowed.end()) << state;
    };
    auto in_list = [&](const std::string& state, const char* list) {
        const json& options = config[list];
        EXPECT_NE(std::find(options.begin(), options.end(), state), options.end()) << state << " not in " << options;
    };
    if (component == "climate") {
        if (auto t = state_of("temperature_state_topic")) {
            EXPECT_TRUE(is_number_text(*t)) << *t;
        }
        if (auto fan = state_of("fan_mode_state_topic")) {
            in_list(*fan, "fan_modes");
        }
        if (auto swing = state_of("swing_mode_state_topic")) {
            in_list(*swing, "swing_modes");
        }
        return;
    }
    if (component == "water_heater") {
        if (auto t = state_of("current_temperature_topic")) {
            EXPECT_TRUE(is_number_text(*t)) << *t;
        }
        return;
    }
    std::optional<std::string> state = state_of("state_topic");
    if (!state) {
        EXPECT_TRUE(component == "button" || component == "cover") << "no state topic";
        return;
    }
    // "None" is Home Assistant's unknown: what a device reports that is no value of the property
    // (the simulator's class-table objects start with such bytes).
    if (*state == "None") {
        return;
    }
    if (config.contains("options")) {
        in_list(*state, "options");
    } else if (component == "sensor" || component == "number") {
        EXPECT_TRUE(is_number_text(*state)) << *state;
    } else if (component == "switch") {
        one_of(*state, {"state_on", "state_off"});
    } else if (component == "lock") {
        one_of(*state, {"state_locked", "state_unlocked"});
    } else if (component == "cover") {
        one_of(*state, {"state_open", "state_closed", "state_opening", "state_closing", "state_stopped"});
    } else {
        one_of(*state, {"payload_on", "payload_off"});
    }
}

class BridgeLan : public tavrisk_test::ControllerLan {
protected:
    void SetUp() override
    {
        ControllerLan::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char* program : {MOSQUITTO, MOSQUITTO_SUB, MOSQUITTO_PUB}) {
            if (!installed(program)) {
                GTEST_SKIP() << program << " is missing (Debian: mosquitto, mosquitto-clients)";
            }
        }
        char pattern[] = "/tmp/tavrisk-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(pattern, 0755); // the broker reads its files as the user it becomes
        home_ = &simulated_node("home", {"--object=0x013001", "--object=0x027D01"});
        AIRCON = "tavrisk/" + device_id(*home_, "013001") + "/";
        CLIMATE = "homeassistant/climate/tavrisk_" + device_id(*home_, "013001") + "_climate/config";
    }

    // The id of an object without an identification number: its address and EOJ.
    static std::string device_id(const Host& host, const std::string& eoj)
    {
        std::string id = host.addr;
        std::replace(id.begin(), id.end(), '.', '_');
        return id + "_" + eoj;
    }
    void TearDown() override
    {
        lan_.reset(); // every process first, then their files
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // The broker on the controller's loopback, serving once its port answers.
    Process& start_broker(const std::string& extra_config = "allow_anonymous true\n")
    {
        const std::string config = dir_ + "/broker.conf";
        std::ofstream(config) << "listener " << BROKER_PORT << " 127.0.0.1\npersistence false\n" << extra_config;
        chmod(config.c_str(), 0644);
        Process& broker = lan_->spawn(*controller_, {MOSQUITTO, "-c", config});
        EXPECT_TRUE(wait_for_port(BROKER_PORT)) << broker.errors();
        return broker;
    }

    bool wait_for_port(int port) { return tavrisk_test::wait_for_port(*lan_, *controller_, port); }

    // A subscriber to everything, ready once its subscription is in place.
    Process& subscribe()
    {
        Process& sub = lan_->spawn(*controller_, {MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", std::to_string(BROKER_PORT),
                                                  "-v", "-t", "#"});
        std::this_thread::sleep_for(200ms);
        return sub;
    }

    // The service, keeping its state in state when given (else in a directory of its own).
    Process& start_service(const std::vector<std::string>& options, const std::string& state = "")
    {
        std::vector<std::string> argv{TAVRISK_BINARY, "-D", "-q", "--poll=1", "--time=100",
                                      "--control=" + dir_ + "/tavrisk.sock"};
        argv.insert(argv.end(), options.begin(), options.end());
        return lan_->spawn(*controller_, argv, state);
    }

    RunResult publish(const std::string& topic, const std::string& payload)
    {
        return lan_->run(*controller_, {MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", std::to_string(BROKER_PORT), "-t",
                                        topic, "-m", payload},
                         5000ms);
    }

    // True once the service's standard error holds text; false at the (scaled) limit.
    static bool wait_for_error(const Process& service, std::string_view text, std::chrono::milliseconds limit = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + tavrisk_test::scaled(limit);
        while (service.errors().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // The last message on topic that passes check, once one arrived (after the
    // first `from` messages the subscriber got).
    template <typename Check>
    std::optional<std::string> wait_for(const Process& sub, const std::string& topic, Check check,
                                        std::chrono::milliseconds limit = 10000ms, size_t from = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + tavrisk_test::scaled(limit);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<message> all = messages_of(sub.output());
            for (size_t i = all.size(); i > from; --i) {
                if (all[i - 1].topic == topic && check(all[i - 1].payload)) {
                    return all[i - 1].payload;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    std::optional<std::string> wait_for(const Process& sub, const std::string& topic,
                                        std::chrono::milliseconds limit = 10000ms)
    {
        return wait_for(sub, topic, [](const std::string&) { return true; }, limit);
    }

    // The result of a command: published, then its JSON once it came.
    json command(const Process& sub, const std::string& topic, const std::string& payload)
    {
        const size_t before = messages_of(sub.output()).size();
        EXPECT_EQ(publish(topic, payload).status, 0);
        auto deadline = std::chrono::steady_clock::now() + tavrisk_test::scaled(8000ms);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<message> all = messages_of(sub.output());
            for (size_t i = before; i < all.size(); ++i) {
                if (all[i].topic.ends_with("/result")) {
                    json result = json::parse(all[i].payload, nullptr, false);
                    if (result.is_object() && result["request"]["topic"] == topic) {
                        return result;
                    }
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return json();
    }

    // Gets to the service's node from another host, each answered in time.
    void expect_node_answers()
    {
        const Host& lone = lan_->add_host("lone");
        for (int round = 0; round < 3; ++round) {
            auto started = std::chrono::steady_clock::now();
            RunResult r = lan_->run(lone, {TAVRISK_BINARY, "-q", "--addr=" + controller_->addr, "--eoj=0x05FF01",
                                           "-r=0x80", "--time=500"},
                                    5000ms);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
        }
    }

    // A TCP listener on the controller's loopback that is never accepted from, or -1.
    int listen_on_loopback(int port, int backlog)
    {
        auto inside = lan_->enter(*controller_);
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = loopback(port);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(listener, backlog) != 0) {
            ADD_FAILURE() << "cannot listen on port " << port << ": " << std::strerror(errno);
            close(listener);
            return -1;
        }
        return listener;
    }
    static sockaddr_in loopback(int port)
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return at;
    }

    std::string http_get(const std::string& request, int port = METRICS_PORT)
    {
        return tavrisk_test::http_get(*lan_, *controller_, port, request);
    }

    std::string dir_;
    const Host* home_ = nullptr;
    std::string AIRCON;  // topics of the simulated air conditioner
    std::string CLIMATE; // its climate entity's discovery topic
};


} // namespace

TEST_F(BridgeLan, DiscoveryCarriesWhatHomeAssistantRequiresAndValuesReachTheirTopics)
{
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT)});
    ASSERT_TRUE(wait_for(sub, "tavrisk/bridge/state", [](const std::string& p) { return p == "online"; }))
        << service.errors() << sub.errors();
    ASSERT_TRUE(wait_for(sub, AIRCON + "state")) << sub.output() << service.errors();
    ASSERT_TRUE(wait_for(sub, CLIMATE));

    std::map<std::string, int> components;
    for (const auto& [topic, config] : checked_discovery(messages_of(sub.output()))) {
        ++components[topic.substr(14, topic.find('/', 14) - 14)];
    }
    for (const char* component : {"climate", "switch", "select", "number", "sensor", "binary_sensor"}) {
        EXPECT_GT(components[component], 0) << component;
    }

    // The retained state holds every property's decoded value with its time.
    json state = json::parse(*wait_for(sub, AIRCON + "state"), nullptr, false);
    EXPECT_EQ(state["operationStatus"]["value"], "true");
    EXPECT_TRUE(state["targetTemperature"].contains("at"));

    // A value changed on the device (a write from another host) reaches its topic by the next poll.
    const Host& lone = lan_->add_host("lone");
    RunResult write = lan_->run(lone, {TAVRISK_BINARY, "-q", "--addr=" + home_->addr, "--any-class", "--eoj=0x013001",
                                       "--esv=0x61", "-w=0xB3", "21"},
                                5000ms);
    ASSERT_EQ(write.status, 0) << write.out << write.err;
    EXPECT_TRUE(wait_for(sub, AIRCON + "targetTemperature", [](const std::string& p) { return p == "21"; }))
        << sub.output();
    EXPECT_TRUE(wait_for(sub, AIRCON + "state", [](const std::string& p) {
        return json::parse(p, nullptr, false)["targetTemperature"]["value"] == 21;
    }));
}

TEST_F(BridgeLan, CommandsChangeTheDeviceAndRefusalsSendNothing)
{
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT)});
    ASSERT_TRUE(wait_for(sub, AIRCON + "state")) << service.errors();
    LanCapture capture(*lan_);
    ASSERT_TRUE(capture.open());

    // Bad payloads and unknown properties: a reason each, and not one write on the LAN.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {AIRCON + "targetTemperature/set", "99"},
        {AIRCON + "targetTemperature/set", "warm"},
        {AIRCON + "operationMode/set", "turbo"},
        {AIRCON + "roomTemperature/set", "20"},
        {AIRCON + "noSuchProperty/set", "1"},
        {AIRCON + "set", "{\"operationMode\":\"cooling\",\"targetTemperature\":99}"},
        {AIRCON + "set", "not json"},
        {"tavrisk/nobody/set", "{}"},
    };
    for (const auto& [topic, payload] : refused) {
        SCOPED_TRACE(topic + " " + payload);
        json result = command(sub, topic, payload);
        ASSERT_TRUE(result.is_object()) << sub.output();
        EXPECT_FALSE(result.value("ok", true));
        EXPECT_TRUE(result.contains("error") || !result["properties"].empty()) << result.dump();
        for (const json& property : result.value("properties", json::array())) {
            EXPECT_FALSE(property.value("accepted", true));
            EXPECT_FALSE(property.value("reason", "").empty());
        }
    }
    EXPECT_EQ(capture.writes_from(controller_->addr, 1000ms), 0);

    // One property, then several in one write: the device's read-back in the result and on the topics.
    json one = command(sub, AIRCON + "targetTemperature/set", "26");
    EXPECT_TRUE(one.value("ok", false)) << one.dump();
    EXPECT_EQ(one["properties"][0]["read_back"], 26);
    EXPECT_TRUE(one["properties"][0].value("confirmed", false));
    json two = command(sub, AIRCON + "set", R"({"operationMode":"heating","operationStatus":"false"})");
    EXPECT_TRUE(two.value("ok", false)) << two.dump();
    EXPECT_EQ(two["properties"].size(), 2u);
    EXPECT_EQ(capture.writes_from(controller_->addr, 500ms), 2); // the capture sees writes when there are some
    EXPECT_TRUE(wait_for(sub, AIRCON + "operationMode", [](const std::string& p) { return p == "heating"; }));
    EXPECT_TRUE(wait_for(sub, AIRCON + "operationStatus", [](const std::string& p) { return p == "false"; }));

    // A get reads at once; the device is asked, and says the same.
    json get = command(sub, AIRCON + "get", "");
    EXPECT_TRUE(get.value("ok", false)) << get.dump();
    RunResult read = run_tavrisk({}, {"-q", "--via=" + dir_ + "/tavrisk.sock", "--addr=" + home_->addr, "--any-class",
                                      "--eoj=0x013001", "-r=0xB3", "--json"});
    EXPECT_NE(read.out.find("\"value\":26"), std::string::npos) << read.out << read.err;
}

TEST_F(BridgeLan, AFloodOfCommandsIsAnsweredWithinBoundsWhileTheNodeServesOn)
{
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT)});
    ASSERT_TRUE(wait_for(sub, AIRCON + "state")) << service.errors();

    // 400 writes at once, then as many malformed ones, one message per line.
    const std::string commands = dir_ + "/commands";
    {
        std::ofstream lines(commands);
        for (int i = 0; i < 400; ++i) {
            lines << (16 + i % 15) << "\n";
        }
    }
    const std::string garbage = dir_ + "/garbage";
    {
        std::ofstream lines(garbage);
        for (int i = 0; i < 400; ++i) {
            lines << std::string(static_cast<size_t>(i % 7) * 100, '\x7f') << "x" << i << "\n";
        }
    }
    const std::string pub = std::string(MOSQUITTO_PUB) + " -h 127.0.0.1 -p " + std::to_string(BROKER_PORT) + " -l -t ";
    RunResult flood = lan_->run(*controller_, {"/bin/sh", "-c",
                                               pub + AIRCON + "targetTemperature/set < " + commands + " && " + pub +
                                                   AIRCON + "set < " + garbage},
                                10000ms);
    unlink(commands.c_str());
    unlink(garbage.c_str());
    ASSERT_EQ(flood.status, 0) << flood.err;

    // The node answers others at once meanwhile.
    const Host& lone = lan_->add_host("lone");
    auto started = std::chrono::steady_clock::now();
    RunResult r = lan_->run(lone, {TAVRISK_BINARY, "-q", "--addr=" + controller_->addr, "--eoj=0x05FF01", "-r=0x80",
                                   "--time=500"},
                            5000ms);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);

    // Every command gets its result: carried out, or refused for a full queue or a bad payload.
    size_t results = 0;
    size_t busy = 0;
    auto deadline = std::chrono::steady_clock::now() + tavrisk_test::scaled(30000ms);
    while (std::chrono::steady_clock::now() < deadline) {
        results = 0;
        busy = 0;
        for (const message& m : messages_of(sub.output())) {
            if (m.topic == AIRCON + "result") {
                ++results;
                busy += m.payload.find("too many requests waiting") != std::string::npos ? 1u : 0u;
            }
        }
        if (results >= 800) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(results, 800u);
    EXPECT_GT(busy, 0u); // the queue of the device is bounded: the flood overran it
    EXPECT_TRUE(service.running());
}

TEST_F(BridgeLan, ABrokerThatGoesAwayIsFoundAgainAndTheBridgeRepublishes)
{
    Process* broker = &start_broker();
    Process* sub = &subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT)});
    ASSERT_TRUE(wait_for(*sub, AIRCON + "state")) << service.errors();

    broker->stop();
    sub->stop();
    // Meanwhile the node serves without a pause.
    expect_node_answers();
    EXPECT_NE(service.errors().find("mqtt_disconnected broker=127.0.0.1:1883"), std::string::npos) << service.errors();

    // A new broker knows nothing: whatever it holds, the bridge sent again.
    broker = &start_broker();
    sub = &subscribe();
    EXPECT_TRUE(wait_for(*sub, "tavrisk/bridge/state", [](const std::string& p) { return p == "online"; }, 15000ms))
        << service.errors();
    EXPECT_TRUE(wait_for(*sub, AIRCON + "state", 15000ms));
    EXPECT_TRUE(wait_for(*sub, CLIMATE, 15000ms));

    // Home Assistant coming back online asks for everything again.
    const size_t before = messages_of(sub->output()).size();
    ASSERT_EQ(publish("homeassistant/status", "online").status, 0);
    EXPECT_TRUE(wait_for(*sub, CLIMATE, [](const std::string&) { return true; }, 10000ms, before));

    // A clean end says offline in place of the will.
    service.stop();
    EXPECT_TRUE(wait_for(*sub, "tavrisk/bridge/state", [](const std::string& p) { return p == "offline"; }));
}

TEST_F(BridgeLan, ABrokerThatRefusesTheLoginIsSaidAndTheRightPasswordGetsIn)
{
    if (!installed(MOSQUITTO_PASSWD)) {
        GTEST_SKIP() << MOSQUITTO_PASSWD << " is missing";
    }
    const std::string passwords = dir_ + "/passwords";
    ASSERT_EQ(lan_->run(*controller_, {MOSQUITTO_PASSWD, "-b", "-c", passwords, "home", "s3cret:pw"}, 5000ms).status, 0);
    chmod(passwords.c_str(), 0644);
    start_broker("allow_anonymous false\npassword_file " + passwords + "\n");

    Process& refused = start_service({"--mqtt=mqtt://home:wrong@127.0.0.1:" + std::to_string(BROKER_PORT)});
    EXPECT_TRUE(wait_for_error(refused, "mqtt_unreachable broker=127.0.0.1:1883 reason=the broker refused the connection"))
        << refused.errors();
    EXPECT_EQ(refused.errors().find("wrong"), std::string::npos) << refused.errors();
    EXPECT_TRUE(tavrisk_test::wait_until_serving(*lan_, lan_->add_host("lone"), *controller_));
    refused.stop();

    const std::string password_file = dir_ + "/password";
    std::ofstream(password_file) << "s3cret:pw\n";
    Process& admitted = start_service({"--mqtt=mqtt://home@127.0.0.1:" + std::to_string(BROKER_PORT),
                                       "--mqtt-password-file=" + password_file});
    EXPECT_TRUE(wait_for_error(admitted, "mqtt_connected broker=127.0.0.1:1883")) << admitted.errors();
    EXPECT_EQ(admitted.errors().find("s3cret"), std::string::npos);
}

TEST_F(BridgeLan, ABrokerOverTlsIsReachedWithItsCaAndRefusedWithAnother)
{
    if (!installed("/usr/bin/openssl")) {
        GTEST_SKIP() << "openssl is missing";
    }
    // A CA of the test's own, the broker's certificate for 127.0.0.1 signed by it, and a stranger CA.
    const std::string script =
        "set -e; cd " + dir_ + "; k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
        " openssl req -x509 $k -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca 2>/dev/null;"
        " openssl req -x509 $k -keyout other.key -out other.pem -days 1 -subj /CN=other-ca 2>/dev/null;"
        " openssl req $k -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null;"
        " printf 'subjectAltName=IP:127.0.0.1' > san;"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1"
        " -extfile san 2>/dev/null; chmod 644 *";
    RunResult made = lan_->run(*controller_, {"/bin/sh", "-c", script}, 20000ms);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    start_broker("allow_anonymous true\nlistener 8883 127.0.0.1\ncafile " + dir_ + "/ca.pem\ncertfile " + dir_ +
                 "/server.pem\nkeyfile " + dir_ + "/server.key\n");
    ASSERT_TRUE(wait_for_port(8883));

    Process& stranger = start_service({"--mqtt=mqtts://127.0.0.1:8883", "--mqtt-ca=" + dir_ + "/other.pem"});
    EXPECT_TRUE(wait_for_error(stranger, "mqtt_unreachable broker=127.0.0.1:8883")) << stranger.errors();
    EXPECT_EQ(stranger.errors().find("mqtt_connected"), std::string::npos) << stranger.errors();
    stranger.stop();

    Process& trusted = start_service({"--mqtt=mqtts://127.0.0.1:8883", "--mqtt-ca=" + dir_ + "/ca.pem"});
    RunResult state = lan_->run(*controller_, {MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", "8883", "--cafile", dir_ + "/ca.pem",
                                               "-t", AIRCON + "state", "-C", "1", "-W", "10"},
                                15000ms);
    EXPECT_EQ(state.status, 0) << state.err << trusted.errors();
    EXPECT_TRUE(json::parse(state.out, nullptr, false).contains("operationStatus")) << state.out;
    for (const char* file : {"ca.key", "ca.pem", "ca.srl", "other.key", "other.pem", "server.key", "server.csr", "server.pem", "san"}) {
        unlink((dir_ + "/" + file).c_str());
    }
}

TEST_F(BridgeLan, ADeviceThatStopsAnsweringTurnsOfflineLosesItsEntitiesAndGetsThemBack)
{
    start_broker();
    Process& sub = subscribe();
    start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT), "--mqtt-remove-after=1"});
    const Host& flaky = lan_->add_host("flaky");
    Process& device = lan_->spawn(flaky, {TAVRISK_SIM_BINARY, "--time=100", "--object=0x026B01"});
    const std::string id = device_id(flaky, "026b01");
    const std::string availability = "tavrisk/" + id + "/availability";
    const std::string heater = "homeassistant/water_heater/tavrisk_" + id + "_water_heater/config";
    auto present = [](const std::string& p) { return !p.empty() && p != "(null)"; };
    auto removed = [](const std::string& p) { return p.empty() || p == "(null)"; };
    ASSERT_TRUE(wait_for(sub, availability, [](const std::string& p) { return p == "online"; })) << sub.output();
    ASSERT_TRUE(wait_for(sub, heater, present));
    device.stop();
    EXPECT_TRUE(wait_for(sub, availability, [](const std::string& p) { return p == "offline"; }, 15000ms));
    // Gone for longer than --mqtt-remove-after=: an empty retained config takes the entity out.
    EXPECT_TRUE(wait_for(sub, heater, removed, 15000ms)) << sub.output();

    const size_t gone = messages_of(sub.output()).size();
    Process& back = lan_->spawn(flaky, {TAVRISK_SIM_BINARY, "--time=100", "--object=0x026B01"});
    EXPECT_TRUE(wait_for(sub, availability, [](const std::string& p) { return p == "online"; }, 15000ms, gone))
        << back.errors();
    EXPECT_TRUE(wait_for(sub, heater, present, 5000ms, gone));
}

TEST_F(BridgeLan, MetricsPassPromtoolAndMatchTheModel)
{
    if (!installed(PROMTOOL)) {
        GTEST_SKIP() << PROMTOOL << " is missing (Debian: prometheus)";
    }
    Process& service = start_service({"--metrics=127.0.0.1:" + std::to_string(METRICS_PORT)});
    ASSERT_TRUE(wait_for_port(METRICS_PORT)) << service.errors();
    std::string page;
    auto deadline = std::chrono::steady_clock::now() + tavrisk_test::scaled(8000ms);
    while (page.find("property=\"roomTemperature\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        page = http_get("GET /metrics HTTP/1.0\r\n\r\n");
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;

    // Each value as the model holds it, in the metric of its quantity and labelled with the
    // object's name: a state as its series, degrees Celsius and watts as they are, a percentage
    // as a ratio.
    RunResult state = run_tavrisk({}, {"--state", "--json", "--control=" + dir_ + "/tavrisk.sock"});
    json model = json::parse(state.out, nullptr, false);
    ASSERT_TRUE(model.is_object()) << state.out;
    const std::map<std::string, std::pair<std::string, double>> metric_of_unit = {
        {"\u00b0C", {"tavrisk_temperature_celsius", 1}},
        {"W", {"tavrisk_power_watts", 1}},
        {"%", {"tavrisk_ratio", 0.01}},
    };
    struct expected_line {
        std::string metric;
        std::string head; // the line up to its value
        std::optional<double> value; // none for a state, whose line ends in 1
    };
    std::vector<expected_line> expected;
    for (const json& node : model["nodes"]) {
        for (const json& object : node["objects"]) {
            const std::string eoj = object.value("eoj", "");
            if (eoj != "0x013001" && eoj != "0x027D01") {
                continue;
            }
            const std::string labels = "{node=\"" + home_->addr + "\",eoj=\"" + eoj + "\",class=\"" +
                                       object.value("class", "") + "\",name=\"" +
                                       device_id(*home_, eoj == "0x013001" ? "013001" : "027d01") + "\"";
            for (const json& property : object["properties"]) {
                const std::string where = labels + ",epc=\"" + property.value("epc", "") + "\",property=\"" +
                                          property.value("name", "") + "\"";
                if (property.contains("state") && property["state"].is_string()) {
                    expected.push_back({"tavrisk_state",
                                        "\ntavrisk_state" + where + ",state=\"" + property["state"].get<std::string>() +
                                            "\"} 1\n",
                                        std::nullopt});
                    continue;
                }
                auto metric = metric_of_unit.find(property.value("unit", ""));
                if (metric != metric_of_unit.end() && property["value"].is_number()) {
                    expected.push_back({metric->second.first, "\n" + metric->second.first + where + "} ",
                                        property["value"].get<double>() * metric->second.second});
                }
            }
        }
    }
    // The page is rendered when scraped: one taken before a value reached the model
    // lacks it, so it is taken again until it shows every line the model gave.
    auto shows_all = [&expected](const std::string& text) {
        return std::all_of(expected.begin(), expected.end(),
                           [&text](const expected_line& line) { return text.find(line.head) != std::string::npos; });
    };
    while (!shows_all(page) && std::chrono::steady_clock::now() < deadline + tavrisk_test::scaled(2000ms)) {
        std::this_thread::sleep_for(100ms);
        page = http_get("GET /metrics HTTP/1.0\r\n\r\n");
    }
    const std::string body = page.substr(page.find("\r\n\r\n") + 4);

    RunResult check = tavrisk_test::promtool_check(*lan_, *controller_, dir_, body);
    EXPECT_EQ(check.status, 0) << check.out << check.err << body;

    std::map<std::string, int> compared;
    for (const expected_line& line : expected) {
        size_t at = body.find(line.head);
        ASSERT_NE(at, std::string::npos) << line.head;
        if (line.value) {
            at += line.head.size();
            const double shown = std::strtod(body.substr(at, body.find('\n', at) - at).c_str(), nullptr);
            EXPECT_NEAR(shown, *line.value, 1e-9) << line.head;
        }
        ++compared[line.metric];
    }
    for (const char* metric : {"tavrisk_state", "tavrisk_temperature_celsius", "tavrisk_power_watts", "tavrisk_ratio"}) {
        EXPECT_GE(compared[metric], 1) << metric;
    }
    EXPECT_NE(body.find("tavrisk_object_available{node=\"" + home_->addr + "\",eoj=\"0x013001\""), std::string::npos);
    EXPECT_NE(body.find("\ntavrisk_last_seen_timestamp_seconds{node=\"" + home_->addr + "\",eoj=\"0x013001\""),
              std::string::npos);
    // One unit to a metric: none carries it as a label.
    EXPECT_EQ(body.find("unit=\""), std::string::npos) << body;

    // Anything but a GET of /metrics: a clear answer, and the page is still served.
    EXPECT_NE(http_get("POST /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").find("405"), std::string::npos);
    EXPECT_NE(http_get("GET /other HTTP/1.0\r\n\r\n").find("404"), std::string::npos);
    {
        // Clients that never finish their request take no more than their slots.
        std::vector<int> idle;
        auto inside = lan_->enter(*controller_);
        for (int i = 0; i < 12; ++i) {
            int sock = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(METRICS_PORT);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                (void)write(sock, "GET /met", 8);
            }
            idle.push_back(sock);
        }
        EXPECT_TRUE(tavrisk_test::wait_until_serving(*lan_, lan_->add_host("lone"), *controller_));
        for (int sock : idle) {
            close(sock);
        }
    }
    // Their slots free again as they go: the page is served once more.
    bool served = false;
    for (int attempt = 0; attempt < 30 && !served; ++attempt) {
        served = http_get("GET /metrics HTTP/1.0\r\n\r\n").find("HTTP/1.1 200") != std::string::npos;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

namespace {

// Every retained message under filter the broker holds now, as a new subscriber gets them.
std::map<std::string, std::string> retained_now(tavrisk_test::VirtualLan& lan, const Host& host, const std::string& filter)
{
    RunResult got = lan.run(host, {MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", std::to_string(BROKER_PORT), "-v",
                                   "--retained-only", "-W", "2", "-t", filter},
                            5000ms);
    std::map<std::string, std::string> held;
    for (const message& m : messages_of(got.out)) {
        if (!m.topic.empty()) {
            held[m.topic] = m.payload;
        }
    }
    return held;
}

// A house beside the home: a meter, solar, a battery's neighbour EV, lighting, a blind, a
// shutter, a lock, a water heater and an air cleaner, each as its class describes it.
const std::vector<std::string> HOUSE = {
    "--object=0x028801", "--object=0x027901", "--object=0x027E01", "--object=0x029001", "--object=0x026001",
    "--object=0x026301", "--object=0x026F01", "--object=0x026B01", "--object=0x013501",
    "--set=0x028801:0xE0=0x00002F84", "--set=0x028801:0xE1=0x01", // 12164 counts of 0.1 kWh
};

// The configs of one object (its unique ids start with its stable id), by topic.
std::map<std::string, json> configs_of(const std::map<std::string, json>& all, const std::string& stable)
{
    std::map<std::string, json> out;
    for (const auto& [topic, config] : all) {
        if (config.value("unique_id", "").starts_with("tavrisk_" + stable + "_")) {
            out.emplace(topic, config);
        }
    }
    return out;
}

} // namespace

TEST_F(BridgeLan, AReloadRenamesOnMqttClearsTheOldTopicsAndMovesANamedDeviceWithItsEntities)
{
    start_broker();
    const Host& other = simulated_node("other", {"--object=0x013001"});
    const std::string config = dir_ + "/tavrisk.conf";
    auto write_config = [&](const std::string& name, const Host& at) {
        std::ofstream(config) << "[[device]]\nname = \"" << name << "\"\naddress = \"" << at.addr
                              << "\"\neoj = \"0x013001\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:" << BROKER_PORT << "\"\n";
    };
    write_config("living", *home_);
    Process& sub = subscribe();
    Process& service = start_service({"--config=" + config});
    const std::string living_climate = "homeassistant/climate/tavrisk_living_climate/config";
    auto online = [](const std::string& p) { return p == "online"; };
    ASSERT_TRUE(wait_for(sub, "tavrisk/living/availability", online)) << service.errors() << sub.output();
    ASSERT_TRUE(wait_for(sub, living_climate));
    EXPECT_EQ(json::parse(*wait_for(sub, living_climate), nullptr, false)["device"]["name"], "living");

    // Renamed in the file: the old topics are emptied, the device is published under its new name.
    write_config("den", *home_);
    service.signal(SIGHUP);
    ASSERT_TRUE(wait_for(sub, "tavrisk/den/availability", online)) << service.errors() << sub.output();
    // The line comes once the reload is applied, which a loaded machine may write after the topics.
    EXPECT_TRUE(wait_for_error(service, "reload result=ok")) << service.errors();
    ASSERT_TRUE(wait_for(sub, "homeassistant/climate/tavrisk_den_climate/config"));
    EXPECT_TRUE(retained_now(*lan_, *controller_, "tavrisk/living/#").empty());
    EXPECT_FALSE(retained_now(*lan_, *controller_, "homeassistant/+/+/config").contains(living_climate));
    EXPECT_TRUE(wait_for(sub, "tavrisk/bridge/devices", [](const std::string& p) {
        return p.find(R"("id":"den")") != std::string::npos && p.find(R"("id":"living")") == std::string::npos;
    }));

    // The same name at another address: its entities stay and follow it there.
    const size_t moved = messages_of(sub.output()).size();
    write_config("den", other);
    service.signal(SIGHUP);
    EXPECT_TRUE(wait_for(
        sub, "homeassistant/climate/tavrisk_den_climate/config",
        [&](const std::string& p) { return !p.empty() && p != "(null)"; },
        10000ms, moved));
    EXPECT_TRUE(wait_for(sub, "tavrisk/den/availability", online, 10000ms, moved));
    const std::map<std::string, std::string> held = retained_now(*lan_, *controller_, "homeassistant/+/+/config");
    ASSERT_TRUE(held.contains("homeassistant/climate/tavrisk_den_climate/config"));
    // The inventory published after the move: one from before it may still be the last for a while.
    const std::optional<std::string> devices = wait_for(
        sub, "tavrisk/bridge/devices",
        [&](const std::string& p) {
            return p.find(R"("id":"den")") != std::string::npos && p.find("\"" + other.addr + "\"") != std::string::npos;
        },
        10000ms, moved);
    ASSERT_TRUE(devices.has_value()) << sub.output().substr(0, 4000);
    json inventory = json::parse(*devices, nullptr, false);
    ASSERT_TRUE(inventory.is_array()) << *devices;
    for (const json& device : inventory) {
        if (device["id"] == "den") {
            EXPECT_EQ(device["address"], other.addr);
        }
    }
    // A name that is the bridge's own topic is refused, and the names in force stay.
    std::ofstream(config) << "[[device]]\nname = \"bridge\"\naddress = \"" << other.addr << "\"\neoj = \"0x013001\"\n";
    service.signal(SIGHUP);
    const auto refused_by = std::chrono::steady_clock::now() + tavrisk_test::scaled(5000ms);
    while (service.errors().find("is a topic level of the bridge itself") == std::string::npos &&
           std::chrono::steady_clock::now() < refused_by) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(service.errors().find("reload kept the settings in force"), std::string::npos) << service.errors();
    EXPECT_TRUE(retained_now(*lan_, *controller_, "tavrisk/bridge/devices").at("tavrisk/bridge/devices").find(R"("id":"den")") !=
                std::string::npos);
}

TEST_F(BridgeLan, BridgeRequestsAreAnsweredWithTheirTransactionIds)
{
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT), "--mqtt-client-id=tavrisk-lan"});
    ASSERT_TRUE(wait_for(sub, AIRCON + "availability", [](const std::string& p) { return p == "online"; }))
        << service.errors() << sub.output();
    const std::string id = device_id(*home_, "013001");
    json info = json::parse(*wait_for(sub, "tavrisk/bridge/info"), nullptr, false);
    EXPECT_EQ(info["config"]["mqtt"]["client_id"], "tavrisk-lan");
    const struct {
        const char* name;
        std::string payload;
        const char* status;
    } cases[] = {
        {"poll", R"({"transaction":"p-1","id":")" + id + R"("})", "ok"},
        {"rename", R"({"transaction":2,"id":")" + id + R"(","to":"cool"})", "ok"},
        {"rename", R"({"transaction":3,"id":"cool","to":"bridge"})", "error"},
        {"options", R"({"transaction":"o","options":{"remove_after":120}})", "ok"},
        {"unknown", R"({"transaction":"u"})", "error"},
        {"remove", R"({"transaction":"r","id":"cool"})", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload);
        const size_t before = messages_of(sub.output()).size();
        ASSERT_EQ(publish(std::string("tavrisk/bridge/request/") + c.name, c.payload).status, 0);
        const json sent = json::parse(c.payload);
        auto answer = wait_for(
            sub, std::string("tavrisk/bridge/response/") + c.name,
            [&](const std::string& p) { return json::parse(p, nullptr, false).value("transaction", json()) == sent["transaction"]; },
            8000ms, before);
        ASSERT_TRUE(answer) << sub.output();
        EXPECT_EQ(json::parse(*answer)["status"], c.status) << *answer;
    }
    // The rename moved the device's topics; the removal cleared them.
    EXPECT_TRUE(retained_now(*lan_, *controller_, "tavrisk/" + id + "/#").empty());
    EXPECT_TRUE(retained_now(*lan_, *controller_, "tavrisk/cool/#").empty());
    EXPECT_TRUE(wait_for(sub, "tavrisk/bridge/event", [](const std::string& p) {
        return p.find(R"("type":"removed")") != std::string::npos;
    }));
}

TEST_F(BridgeLan, ARenameLastsAcrossARestartAndAReloadAndAConfiguredNameIsChangedInItsFile)
{
    start_broker();
    const Host& other = simulated_node("other", {"--object=0x013001"});
    const std::string config = dir_ + "/tavrisk.conf";
    std::ofstream(config) << "[[device]]\nname = \"living\"\naddress = \"" << other.addr
                          << "\"\neoj = \"0x013001\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:" << BROKER_PORT << "\"\n";
    const std::string state = dir_ + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    Process& sub = subscribe();
    Process* service = &start_service({"--config=" + config}, state);
    auto online = [](const std::string& p) { return p == "online"; };
    ASSERT_TRUE(wait_for(sub, AIRCON + "availability", online)) << service->errors() << sub.output();
    ASSERT_TRUE(wait_for(sub, "tavrisk/living/availability", online)) << service->errors();
    const std::string id = device_id(*home_, "013001");
    auto request = [&](const std::string& payload) {
        const size_t before = messages_of(sub.output()).size();
        EXPECT_EQ(publish("tavrisk/bridge/request/rename", payload).status, 0);
        const json sent = json::parse(payload);
        auto answer = wait_for(
            sub, "tavrisk/bridge/response/rename",
            [&](const std::string& p) { return json::parse(p, nullptr, false).value("transaction", json()) == sent["transaction"]; },
            8000ms, before);
        return answer ? json::parse(*answer, nullptr, false) : json();
    };
    const json renamed = request(R"({"transaction":1,"id":")" + id + R"(","to":"cool"})");
    EXPECT_EQ(renamed["status"], "ok") << renamed;
    EXPECT_EQ(renamed["data"]["saved"], true) << renamed;
    // A configured device is renamed in its file: a second name here would disagree after a reload.
    const json refused = request(R"({"transaction":2,"id":"living","to":"den"})");
    EXPECT_EQ(refused["status"], "error") << refused;
    EXPECT_EQ(refused["error"], "the name living comes from " + config + ": change it there") << refused;

    // Started again over the same state, the device comes back under its new id.
    service->stop();
    const size_t restarted = messages_of(sub.output()).size();
    service = &start_service({"--config=" + config}, state);
    EXPECT_TRUE(wait_for(sub, "tavrisk/cool/availability", online, 10000ms, restarted)) << service->errors();
    EXPECT_TRUE(wait_for(sub, "tavrisk/cool/state", [](const std::string& p) { return p.find("targetTemperature") != std::string::npos; },
                         10000ms, restarted));
    const auto climate = wait_for(
        sub, CLIMATE, [](const std::string& p) { return p.find("tavrisk/cool/") != std::string::npos; }, 10000ms, restarted);
    ASSERT_TRUE(climate.has_value()) << sub.output().substr(0, 4000);
    EXPECT_EQ(json::parse(*climate, nullptr, false)["device"]["name"], "cool");
    EXPECT_TRUE(wait_for(sub, "tavrisk/living/availability", online, 10000ms, restarted));
    EXPECT_TRUE(retained_now(*lan_, *controller_, "tavrisk/" + id + "/#").empty());
    // A reload reads the kept renames again: the id stays.
    service->signal(SIGHUP);
    EXPECT_TRUE(wait_for_error(*service, "reload result=ok")) << service->errors();
    const std::map<std::string, std::string> held = retained_now(*lan_, *controller_, "tavrisk/#");
    EXPECT_EQ(held.count("tavrisk/cool/availability"), 1u);
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [&](const auto& kept) { return kept.first.starts_with("tavrisk/" + id + "/"); }),
              0);
    EXPECT_EQ(service->errors().find("mqtt_renamed"), std::string::npos) << service->errors();
}

TEST_F(BridgeLan, AReloadMovesTheMetricsEndpointAndNamesWhatOnlyARestartChanges)
{
    start_broker();
    const std::string config = dir_ + "/tavrisk.conf";
    auto write_config = [&](const std::string& base, int port) {
        std::ofstream(config) << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << BROKER_PORT << "\"\nbase = \"" << base
                              << "\"\nremove_after = 600\n[metrics]\nlisten = \"127.0.0.1:" << port << "\"\n";
    };
    write_config("tavrisk", METRICS_PORT);
    Process& sub = subscribe();
    Process& service = start_service({"--config=" + config});
    ASSERT_TRUE(wait_for(sub, "tavrisk/bridge/info")) << service.errors();
    ASSERT_TRUE(wait_for_port(METRICS_PORT)) << service.errors();
    const size_t before = messages_of(sub.output()).size();
    write_config("elsewhere", METRICS_PORT + 1);
    service.signal(SIGHUP);
    ASSERT_TRUE(wait_for_port(METRICS_PORT + 1)) << service.errors();
    EXPECT_NE(http_get("GET /metrics HTTP/1.0\r\n\r\n", METRICS_PORT + 1).find("tavrisk_"), std::string::npos);
    EXPECT_EQ(http_get("GET /metrics HTTP/1.0\r\n\r\n", METRICS_PORT), "");
    const auto said_by = std::chrono::steady_clock::now() + tavrisk_test::scaled(5000ms);
    while (service.errors().find("restart_needed") == std::string::npos && std::chrono::steady_clock::now() < said_by) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(service.errors().find("reload result=ok file=" + config + " restart_needed=mqtt.base"), std::string::npos)
        << service.errors();
    // The bridge stays under the base it started with.
    EXPECT_TRUE(wait_for(sub, "tavrisk/bridge/info", [](const std::string&) { return true; }, 5000ms, before));
    EXPECT_TRUE(retained_now(*lan_, *controller_, "elsewhere/#").empty());
}

TEST_F(BridgeLan, EveryEntityOfTheVirtualHomeIsValidUniqueAndHasAStateItCanShow)
{
    const Host& house = simulated_node("house", HOUSE);
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT)});
    // Each native entity of the house and the home, then a few polls for the rest.
    for (const auto& [component, eoj] : std::vector<std::pair<std::string, std::string>>{
             {"light", "029001"}, {"cover", "026001"}, {"cover", "026301"}, {"lock", "026f01"},
             {"water_heater", "026b01"}, {"fan", "013501"}}) {
        EXPECT_TRUE(wait_for(sub, "homeassistant/" + component + "/tavrisk_" + device_id(house, eoj) + "_" +
                                      component + "/config",
                             20000ms))
            << component << " of " << eoj << "\n" << service.errors();
    }
    ASSERT_TRUE(wait_for(sub, CLIMATE));
    std::this_thread::sleep_for(tavrisk_test::scaled(3000ms));

    const std::vector<message> all = messages_of(sub.output());
    const std::map<std::string, json> configs = checked_discovery(all);
    size_t on_by_default = 0;
    for (const auto& [topic, config] : configs) {
        expect_state_fits(topic, config, all);
        on_by_default += config.value("enabled_by_default", true) ? 1u : 0u;
    }
    // A few entities a device is for, the rest there to turn on.
    EXPECT_GT(on_by_default, 10u);
    EXPECT_LT(on_by_default * 3, configs.size()) << on_by_default << " of " << configs.size();

    // The energy dashboard's: the meter's import and export, solar generation, in kWh and growing.
    for (const std::string& eoj : {std::string("028801"), std::string("027901")}) {
        size_t energies = 0;
        for (const auto& [topic, config] : configs_of(configs, device_id(house, eoj))) {
            if (config.value("device_class", "") == "energy") {
                EXPECT_TRUE(config["unit_of_measurement"] == "kWh" || config["unit_of_measurement"] == "Wh") << topic;
                EXPECT_EQ(config["state_class"], "total_increasing") << topic;
                energies += config.value("enabled_by_default", true) ? 1u : 0u;
            }
        }
        EXPECT_GE(energies, 1u) << eoj << ": no energy entity on by default";
    }
    // Every state of charge is a battery's.
    for (const auto& [topic, config] : configs_of(configs, device_id(*home_, "027d01"))) {
        if (config.value("unit_of_measurement", "") == "%" && topic.find("remainingCapacity3") != std::string::npos) {
            EXPECT_EQ(config["device_class"], "battery");
        }
    }
}

TEST_F(BridgeLan, EnergyEntitiesAppearOnlyScaledAndACoefficientOfZeroIsSaid)
{
    const Host& house = simulated_node("house", HOUSE);
    const Host& zero = simulated_node("zero", {"--object=0x028801", "--set=0x028801:0xD3=0",
                                               "--set=0x028801:0xE0=0x00002F84", "--set=0x028801:0xE1=0x01"});
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT)});
    const std::string meter = "tavrisk_" + device_id(house, "028801") + "_";
    auto energy_config = [&](const std::string& stable) -> std::optional<json> {
        for (const auto& [topic, config] : checked_discovery(messages_of(sub.output()))) {
            if (config.value("unique_id", "").starts_with(stable) && config.value("device_class", "") == "energy" &&
                config.value("state_topic", "").find("normalDirection") != std::string::npos) {
                return config;
            }
        }
        return std::nullopt;
    };
    std::optional<json> scaled;
    auto deadline = std::chrono::steady_clock::now() + tavrisk_test::scaled(20000ms);
    while (!(scaled = energy_config(meter)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(scaled) << sub.output() << service.errors();
    EXPECT_EQ((*scaled)["unit_of_measurement"], "kWh");
    // Its state is the amount, never the count: 12164 x 0.1 kWh.
    const std::string state_topic = (*scaled)["state_topic"];
    EXPECT_TRUE(wait_for(sub, state_topic, [](const std::string& p) { return p == "1216.4"; })) << sub.output();
    for (const message& m : messages_of(sub.output())) {
        if (m.topic == state_topic) {
            EXPECT_EQ(m.payload, "1216.4");
        }
    }

    // The meter whose coefficient is 0: no energy entity, no amount on its topic, and the log says why.
    std::this_thread::sleep_for(tavrisk_test::scaled(2000ms));
    const std::string zero_id = device_id(zero, "028801");
    EXPECT_FALSE(energy_config("tavrisk_" + zero_id + "_")) << sub.output();
    const std::string leaf = state_topic.substr(state_topic.rfind('/'));
    EXPECT_FALSE(last_on(messages_of(sub.output()), "tavrisk/" + zero_id + leaf)) << sub.output();
    EXPECT_NE(service.errors().find("ha_entities_wait id=" + zero_id), std::string::npos) << service.errors();
    EXPECT_NE(service.errors().find("0xD3 is 0"), std::string::npos) << service.errors();
}

TEST_F(BridgeLan, ClimateLightCoverAndLockCommandsChangeTheSimulatedDevices)
{
    const Host& house = simulated_node("house", HOUSE);
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT)});
    auto config_of = [&](const std::string& component, const Host& host, const std::string& eoj) {
        const std::string topic =
            "homeassistant/" + component + "/tavrisk_" + device_id(host, eoj) + "_" + component + "/config";
        std::optional<std::string> payload = wait_for(sub, topic, 20000ms);
        EXPECT_TRUE(payload) << topic << "\n" << service.errors();
        return payload ? json::parse(*payload, nullptr, false) : json::object();
    };
    // Sent as Home Assistant sends it; the device's own value comes back on the state topic.
    auto expect_change = [&](const json& config, const char* command, const std::string& payload, const char* state,
                             const std::string& shown) {
        SCOPED_TRACE(std::string(command) + " " + payload);
        ASSERT_TRUE(config.contains(command) && config.contains(state)) << config.dump();
        json result = this->command(sub, config[command], payload);
        EXPECT_TRUE(result.value("ok", false)) << result.dump();
        EXPECT_TRUE(wait_for(sub, config[state], [&](const std::string& p) { return p == shown; })) << sub.output();
    };

    const json climate = config_of("climate", *home_, "013001");
    ASSERT_TRUE(climate.contains("fan_modes")) << climate.dump();
    expect_change(climate, "fan_mode_command_topic", "auto", "fan_mode_state_topic", "auto");
    expect_change(climate, "fan_mode_command_topic", "3", "fan_mode_state_topic", "3");
    expect_change(climate, "temperature_command_topic", "22", "temperature_state_topic", "22");

    const json light = config_of("light", house, "029001");
    expect_change(light, "command_topic", light["payload_off"], "state_topic", light["payload_off"]);
    expect_change(light, "command_topic", light["payload_on"], "state_topic", light["payload_on"]);
    expect_change(light, "brightness_command_topic", "40", "brightness_state_topic", "40");
    // Its colour as Home Assistant sends it ("r,g,b"): the device's own value comes back.
    ASSERT_TRUE(light.contains("rgb_command_topic")) << light.dump();
    json colour = this->command(sub, light["rgb_command_topic"], "255,128,7");
    EXPECT_TRUE(colour.value("ok", false)) << colour.dump();
    EXPECT_TRUE(wait_for(sub, light["rgb_state_topic"], [](const std::string& p) {
        const json rgb = json::parse(p, nullptr, false);
        return rgb.is_object() && rgb["red"]["value"] == 255 && rgb["green"]["value"] == 128 && rgb["blue"]["value"] == 7;
    })) << sub.output();
    // Out of range: refused, and the device keeps its colour.
    json refused = this->command(sub, light["rgb_command_topic"], "255,256,0");
    EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
    RunResult read = run_tavrisk({}, {"-q", "--via=" + dir_ + "/tavrisk.sock", "--addr=" + house.addr, "--any-class",
                                      "--eoj=0x029001", "-r=0xC0", "--json"});
    EXPECT_NE(read.out.find("\"edt\":\"FF8007\""), std::string::npos) << read.out << read.err;

    json cover = config_of("cover", house, "026001");
    expect_change(cover, "set_position_topic", "30", "position_topic", "30");
    const std::string motion = cover["command_topic"];
    cover["motion_topic"] = motion.substr(0, motion.size() - 4); // the property's own topic, without "/set"
    expect_change(cover, "command_topic", cover["payload_close"], "motion_topic", cover["payload_close"]);

    const json lock = config_of("lock", house, "026f01");
    expect_change(lock, "command_topic", lock["payload_unlock"], "state_topic", lock["state_unlocked"]);
    expect_change(lock, "command_topic", lock["payload_lock"], "state_topic", lock["state_locked"]);
}

TEST_F(BridgeLan, TheConfigurationGivesEntitiesOnlyToItsDevicesAndTheirListedProperties)
{
    const std::string config = dir_ + "/tavrisk.conf";
    std::ofstream(config) << "[[device]]\nname = \"aircon\"\naddress = \"" << home_->addr
                          << "\"\neoj = \"0x013001\"\n"
                             "properties = [\"0x80\", \"0xB0\", \"0xB3\", \"0xBB\", \"0x88\", \"0x83\", \"0x9E\", \"0x9F\"]\n"
                             "hide = [\"0x88\"]\n"
                             "[mqtt]\nurl = \"mqtt://127.0.0.1:"
                          << BROKER_PORT << "\"\nha_named_only = true\n";
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--config=" + config});
    ASSERT_TRUE(wait_for(sub, "homeassistant/climate/tavrisk_aircon_climate/config")) << service.errors();
    // The battery beside it is published, but has no entities.
    ASSERT_TRUE(wait_for(sub, "tavrisk/" + device_id(*home_, "027d01") + "/state")) << sub.output();
    std::this_thread::sleep_for(tavrisk_test::scaled(2000ms));

    std::set<std::string> entities;
    for (const auto& [topic, entity] : checked_discovery(messages_of(sub.output()))) {
        entities.insert(entity.value("unique_id", ""));
    }
    // Beside them the node's multicast diagnostic, which is no property.
    EXPECT_EQ(entities, (std::set<std::string>{"tavrisk_aircon_climate", "tavrisk_aircon_operationStatus",
                                               "tavrisk_aircon_operationMode", "tavrisk_aircon_targetTemperature",
                                               "tavrisk_aircon_roomTemperature", "tavrisk_aircon_multicastBlocked"}));
    unlink(config.c_str());
}

// With MQTT 5 the broker holds back a payload over the bridge's limit, also once it was
// restarted (the reconnection asks again); with 3.1.1 it comes, and the bridge refuses it.
// A request at the limit itself comes through either way.
TEST_F(BridgeLan, APayloadOverTheLimitNeverReachesAnMqtt5BridgeAndIsRefusedIn311)
{
    const std::string topic = "tavrisk/bridge/request/options";
    const std::string over(2 * BRIDGE_REQUEST_PAYLOAD_MAX, ' ');
    std::string edge = R"({"transaction":"edge"})";
    edge.resize(BRIDGE_REQUEST_PAYLOAD_MAX, ' ');
    for (const std::string protocol : {"5", "3.1.1"}) {
        SCOPED_TRACE(protocol);
        const bool mqtt5 = protocol == "5";
        Process* broker = &start_broker();
        Process* sub = &subscribe();
        Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT), "--mqtt-protocol=" + protocol});
        for (int round = 0; round < (mqtt5 ? 2 : 1); ++round) {
            if (round == 1) {
                broker->stop();
                sub->stop();
                broker = &start_broker();
                sub = &subscribe();
            }
            ASSERT_TRUE(wait_for(
                *sub, "tavrisk/bridge/info",
                [&](const std::string& p) { return json::parse(p, nullptr, false).value("protocol", "") == protocol; },
                15000ms))
                << service.errors();
            // What comes from one publisher on one topic comes in order: the oversized one first.
            const size_t before = messages_of(sub->output()).size();
            ASSERT_EQ(publish(topic, over).status, 0);
            ASSERT_EQ(publish(topic, edge).status, 0);
            auto answer = wait_for(
                *sub, "tavrisk/bridge/response/options",
                [](const std::string& p) { return json::parse(p, nullptr, false).value("transaction", "") == "edge"; },
                8000ms, before);
            ASSERT_TRUE(answer) << service.errors();
            EXPECT_EQ(json::parse(*answer)["status"], "ok") << *answer;
            EXPECT_EQ(service.errors().find("mqtt_message_oversized") != std::string::npos, !mqtt5) << service.errors();
        }
        EXPECT_EQ(service.errors().find("mqtt_message_oversized topic=" + topic + " bytes=" + std::to_string(over.size()) +
                                        " limit=" + std::to_string(BRIDGE_REQUEST_PAYLOAD_MAX)) != std::string::npos,
                  !mqtt5)
            << service.errors();
        EXPECT_EQ(service.stop(), 0) << service.errors();
        sub->stop();
        broker->stop();
    }
}

// A broker whose host never answers (a listener whose queue is full drops every SYN): the
// node answers while the bridge waits, the attempt ends at its deadline, and a stop in the
// middle of the next one is prompt and clean.
TEST_F(BridgeLan, AStopWhileTheBrokerNeverAnswersIsPromptAndTheNodeServesMeanwhile)
{
    constexpr int SILENT_PORT = 1884;
    std::vector<int> sockets{listen_on_loopback(SILENT_PORT, 0)};
    ASSERT_GE(sockets[0], 0);
    {
        auto inside = lan_->enter(*controller_);
        const sockaddr_in at = loopback(SILENT_PORT);
        for (int i = 0; i < 2; ++i) { // never accepted: the queue stays full
            sockets.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            (void)connect(sockets.back(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
        }
    }
    auto close_all = [&] {
        for (int fd : sockets) {
            close(fd);
        }
    };
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(SILENT_PORT)});
    std::this_thread::sleep_for(300ms);
    expect_node_answers();
    EXPECT_TRUE(wait_for_error(service, "mqtt_unreachable broker=127.0.0.1:" + std::to_string(SILENT_PORT) +
                                            " reason=the broker did not answer",
                               15000ms))
        << service.errors();
    std::this_thread::sleep_for(1500ms); // the next attempt is on its way
    const auto asked = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    const std::optional<int> status = service.wait(5000ms);
    const auto took = std::chrono::steady_clock::now() - asked;
    close_all();
    ASSERT_TRUE(status) << service.errors();
    EXPECT_EQ(*status, 0) << service.errors();
    EXPECT_LT(took, tavrisk_test::scaled(1000ms));
    EXPECT_EQ(service.errors().find("mqtt_connected"), std::string::npos) << service.errors();
}

// A broker of MQTT 3.1.1 alone refuses the version 5 CONNECT with its own CONNACK: the bridge
// says why once, asks again in 3.1.1 at once, and is connected.
TEST_F(BridgeLan, ABrokerThatRefusesMqtt5IsAskedAgainIn311)
{
    constexpr int OLD_PORT = 1885;
    const int listener = listen_on_loopback(OLD_PORT, 4);
    ASSERT_GE(listener, 0);
    // The versions of the CONNECTs that came, in order; version 4 (3.1.1) is let in.
    std::vector<int> versions;
    std::vector<int> kept;
    const auto until = std::chrono::steady_clock::now() + tavrisk_test::scaled(8000ms);
    std::thread broker([&] {
        while (std::chrono::steady_clock::now() < until && (versions.empty() || versions.back() != 4)) {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1) {
                continue;
            }
            const int client = accept(listener, nullptr, nullptr);
            pollfd readable{client, POLLIN, 0};
            uint8_t packet[512];
            const ssize_t got = poll(&readable, 1, 2000) == 1 ? read(client, packet, sizeof packet) : -1;
            size_t at = 1; // the remaining length's bytes, then "\0\4MQTT" and the version
            while (at < static_cast<size_t>(std::max<ssize_t>(got, 0)) && (packet[at] & 0x80) != 0) {
                ++at;
            }
            const size_t version_at = at + 7;
            const int version = got > 0 && packet[0] == 0x10 && version_at < static_cast<size_t>(got) ? packet[version_at] : -1;
            versions.push_back(version);
            const uint8_t connack[] = {0x20, 0x02, 0x00, static_cast<uint8_t>(version == 4 ? 0x00 : 0x01)};
            EXPECT_EQ(write(client, connack, sizeof connack), static_cast<ssize_t>(sizeof connack));
            if (version == 4) {
                kept.push_back(client);
            } else {
                close(client);
            }
        }
    });
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(OLD_PORT)});
    const std::string broker_field = "broker=127.0.0.1:" + std::to_string(OLD_PORT);
    const bool connected = wait_for_error(service, "mqtt_connected " + broker_field + " protocol=3.1.1", 8000ms);
    broker.join();
    for (int fd : kept) {
        close(fd);
    }
    close(listener);
    EXPECT_TRUE(connected) << service.errors();
    EXPECT_EQ(versions, (std::vector<int>{5, 4}));
    const std::string errors = service.errors();
    const size_t fallback = errors.find("mqtt_protocol_fallback " + broker_field + " protocol=3.1.1 reason=");
    EXPECT_NE(fallback, std::string::npos) << errors;
    EXPECT_EQ(errors.find("mqtt_protocol_fallback", fallback + 1), std::string::npos) << errors;
    EXPECT_EQ(errors.find("mqtt_unreachable"), std::string::npos) << errors;
}

TEST_F(BridgeLan, ANamedDeviceWhosePropertiesLeaveOutItsNumberIsDiscoveredAtOnceUnderIt)
{
    const Host& den = simulated_node("den", {"--object=0x013001",
                                             "--set=0x013001:0x83=0xFE0000770102030405060708090A0B0C0D"});
    const std::string config = dir_ + "/tavrisk.conf";
    std::ofstream(config) << "[[device]]\nname = \"den\"\naddress = \"" << den.addr
                          << "\"\neoj = \"0x013001\"\nproperties = [\"0x80\"]\n[mqtt]\nurl = \"mqtt://127.0.0.1:"
                          << BROKER_PORT << "\"\nha_named_only = true\n";
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--config=" + config});
    // Long before the wait for a number that would never come (30 s), and by the number it read.
    const std::string stable = "fe0000770102030405060708090a0b0c0d";
    const std::string power = "homeassistant/switch/tavrisk_" + stable + "_operationStatus/config";
    ASSERT_TRUE(wait_for(sub, power, 8000ms)) << service.errors() << sub.output().substr(0, 4000);
    std::this_thread::sleep_for(tavrisk_test::scaled(1000ms));

    std::set<std::string> entities;
    for (const auto& [topic, entity] : checked_discovery(messages_of(sub.output()))) {
        entities.insert(entity.value("unique_id", ""));
        EXPECT_EQ(entity["device"]["identifiers"], json::array({"tavrisk_" + stable})) << topic;
        EXPECT_EQ(entity["device"]["name"], "den") << topic;
    }
    EXPECT_EQ(entities, (std::set<std::string>{"tavrisk_" + stable + "_operationStatus",
                                               "tavrisk_" + stable + "_multicastBlocked"}));
    EXPECT_TRUE(wait_for(sub, "tavrisk/den/operationStatus"));
    unlink(config.c_str());
}

TEST_F(BridgeLan, ADeviceWhoseAnnouncementsNeverArriveHasItsMulticastProblemShown)
{
    // Two batteries announcing every second; the multicast of one goes out of a link that leads nowhere.
    const std::vector<std::string> battery = {"--object=0x027D01", "--vary=0x027D01:0xAA=1000..3000/60"};
    const Host& honest = simulated_node("honest", battery);
    const Host& blocked = simulated_node("blocked", battery);
    lan_->ip(blocked, {"link", "add", "x0", "type", "veth", "peer", "name", "x1"});
    lan_->ip(blocked, {"link", "set", "x0", "up"});
    lan_->ip(blocked, {"link", "set", "x1", "up"});
    lan_->ip(blocked, {"route", "change", "224.0.0.0/4", "dev", "x0"});
    start_broker();
    Process& sub = subscribe();
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:" + std::to_string(BROKER_PORT), "--multicast-silence=3"});
    const std::string blocked_id = device_id(blocked, "027d01");
    const std::string honest_id = device_id(honest, "027d01");
    auto on = [](const std::string& p) { return p == "ON"; };
    ASSERT_TRUE(wait_for(sub, "tavrisk/" + blocked_id + "/multicastBlocked", on, 15000ms))
        << service.errors() << sub.output().substr(0, 4000);

    const std::map<std::string, json> configs = checked_discovery(messages_of(sub.output()));
    for (const std::string& id : {blocked_id, honest_id}) {
        SCOPED_TRACE(id);
        auto entity = configs.find("homeassistant/binary_sensor/tavrisk_" + id + "_multicastBlocked/config");
        ASSERT_NE(entity, configs.end());
        const json& config = entity->second;
        EXPECT_EQ(config["device_class"], "problem");
        EXPECT_EQ(config["entity_category"], "diagnostic");
        EXPECT_EQ(config["name"], "Multicast blocked");
        EXPECT_EQ(config["state_topic"], "tavrisk/" + id + "/multicastBlocked");
        // What to check, where Home Assistant shows the entity's attributes.
        std::optional<std::string> attributes = wait_for(sub, config["json_attributes_topic"]);
        ASSERT_TRUE(attributes);
        const json said = json::parse(*attributes, nullptr, false);
        EXPECT_EQ(said["group"], "224.0.23.0") << *attributes;
        EXPECT_EQ(said["port"], 3610) << *attributes;
        for (const char* check : {"IGMP snooping", "firewall", "interfaces", "--mp_if_addr="}) {
            EXPECT_NE(said.value("check", "").find(check), std::string::npos) << check << " in " << *attributes;
        }
    }
    // The honest node's announcements arrive: never on.
    std::this_thread::sleep_for(tavrisk_test::scaled(2000ms));
    const std::vector<message> all = messages_of(sub.output());
    EXPECT_EQ(last_on(all, "tavrisk/" + honest_id + "/multicastBlocked"), "OFF");
    for (const message& m : all) {
        EXPECT_FALSE(m.topic == "tavrisk/" + honest_id + "/multicastBlocked" && m.payload == "ON") << sub.output();
    }
    // The inventory says so too.
    std::optional<std::string> devices = wait_for(sub, "tavrisk/bridge/devices", [&](const std::string& p) {
        return p.find(R"("id":")" + blocked_id + R"(")") != std::string::npos;
    });
    ASSERT_TRUE(devices);
    for (const json& device : json::parse(*devices, nullptr, false)) {
        if (device["id"] == blocked_id || device["id"] == honest_id) {
            EXPECT_EQ(device["multicast_blocked"], device["id"] == blocked_id) << device.dump();
        }
    }
}
