// What the tests of the MQTT bridge and the metrics endpoint share: the
// broker's and promtool's programs, the keys Home Assistant requires of a
// discovery message, and plain TCP to a port on a host's loopback.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/virtual_lan.hpp"

namespace tavrisk_test {

constexpr const char* MOSQUITTO = "/usr/sbin/mosquitto";
constexpr const char* MOSQUITTO_SUB = "/usr/bin/mosquitto_sub";
constexpr const char* MOSQUITTO_PUB = "/usr/bin/mosquitto_pub";
constexpr const char* MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd";
constexpr const char* PROMTOOL = "/usr/bin/promtool";

inline bool installed(const char* path) { return access(path, X_OK) == 0; }

// What Home Assistant's MQTT discovery requires of each component, beside a
// unique id, the device and availability that every entity here carries.
inline const std::map<std::string, std::vector<std::string>> required_keys = {
    {"sensor", {"state_topic"}},   {"binary_sensor", {"state_topic", "payload_on", "payload_off"}},
    {"switch", {"command_topic"}}, {"select", {"command_topic", "options"}},
    {"number", {"command_topic"}}, {"climate", {"mode_command_topic", "modes"}},
    {"water_heater", {}},
};

// Why a discovery message under prefix breaks Home Assistant's rules, or "" when
// it keeps them; an empty payload (an entity taken out) keeps them. component
// receives the component the topic names.
inline std::string discovery_problem(const std::string& prefix, const std::string& topic, const std::string& payload,
                                     std::string* component = nullptr)
{
    const size_t start = prefix.size() + 1;
    const std::string named = topic.substr(start, topic.find('/', start) - start);
    if (component != nullptr) {
        *component = named;
    }
    if (payload.empty()) {
        return "";
    }
    const nlohmann::json config = nlohmann::json::parse(payload, nullptr, false);
    if (!config.is_object()) {
        return "the payload is no JSON object";
    }
    if (!required_keys.contains(named)) {
        return "no such component: " + named;
    }
    for (const std::string& key : required_keys.at(named)) {
        if (!config.contains(key)) {
            return "no " + key;
        }
    }
    if (!config.contains("unique_id") || !config["unique_id"].is_string() ||
        topic != prefix + "/" + named + "/" + config["unique_id"].get<std::string>() + "/config") {
        return "the topic is not <prefix>/<component>/<unique_id>/config";
    }
    if (!config.contains("device") || !config["device"].is_object() || !config["device"].contains("identifiers") ||
        config["device"]["identifiers"].empty()) {
        return "no device identifiers";
    }
    if (!config.contains("availability") || config["availability"].size() != 2) {
        return "not the bridge's and the device's availability";
    }
    return "";
}

// True once a TCP port on the host's loopback accepts connections (some 2.5 s at most).
inline bool wait_for_port(const VirtualLan& lan, const Host& host, int port)
{
    auto inside = lan.enter(host);
    for (int attempt = 0; attempt < 50; ++attempt) {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool open = connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        close(sock);
        if (open) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The whole answer to an HTTP request sent to a port on the host's loopback (5 s at most a read).
inline std::string http_get(const VirtualLan& lan, const Host& host, int port, const std::string& request)
{
    auto inside = lan.enter(host);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    timeval wait{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        write(sock, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = read(sock, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(sock);
    return answer;
}

// promtool's verdict on a page of metrics, kept in a file in dir meanwhile.
inline RunResult promtool_check(VirtualLan& lan, const Host& host, const std::string& dir, const std::string& body)
{
    const std::string file = dir + "/metrics.txt";
    std::ofstream(file) << body;
    RunResult check = lan.run(host, {"/bin/sh", "-c", std::string(PROMTOOL) + " check metrics < " + file},
                              std::chrono::milliseconds(10000));
    unlink(file.c_str());
    return check;
}

} // namespace tavrisk_test
