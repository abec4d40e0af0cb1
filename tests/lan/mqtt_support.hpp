// What the tests of the MQTT bridge and the metrics endpoint share: the
// broker's and promtool's programs, the keys Home Assistant requires of a
// discovery message, and plain TCP to a port on a host's loopback.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/virtual_lan.hpp"

namespace tavrisk_test {

// Absolute paths, so no PATH search takes place; each can be handed to installed() before a test
// relies on the program. PROMTOOL is also pasted into a shell command below, so it must hold no
// spaces or shell characters.
constexpr const char* MOSQUITTO = "/usr/sbin/mosquitto";
constexpr const char* MOSQUITTO_SUB = "/usr/bin/mosquitto_sub";
constexpr const char* MOSQUITTO_PUB = "/usr/bin/mosquitto_pub";
constexpr const char* MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd";
constexpr const char* PROMTOOL = "/usr/bin/promtool";

// access() returns 0 only when the path exists and the real user may execute it, so a missing
// program and one without execute permission both give false.
inline bool installed(const char* path) { return access(path, X_OK) == 0; }

// Home Assistant's MQTT discovery rules per platform, as its documentation gives them: the
// keys a config must hold and every key it may hold (beside those every entity may).
struct platform_rules {
    // May be empty, as for water_heater and cover: then no platform key is demanded.
    std::set<std::string> required;
    // Must repeat the required keys: discovery_problem checks each key against this set without
    // looking at required, so a key listed only there would be demanded and then refused.
    std::set<std::string> allowed;
};
// Accepted on every platform, so the table below leaves them out. Only full names are listed; a
// short form such as "uniq_id" counts as unknown.
inline const std::set<std::string> entity_keys = {"name", "unique_id", "availability", "availability_mode", "device",
                                           "entity_category", "enabled_by_default", "icon", "object_id", "qos",
                                           "encoding", "json_attributes_topic", "json_attributes_template"};
// Looked up by the component exactly as the topic spells it; each entry gives the required keys
// first, then the allowed ones. A component without an entry is reported as a problem.
inline const std::map<std::string, platform_rules> platforms = {
    {"sensor", {{"state_topic"}, {"state_topic", "unit_of_measurement", "device_class", "state_class", "options",
                                  "value_template", "suggested_display_precision", "expire_after", "force_update"}}},
    {"binary_sensor", {{"state_topic", "payload_on", "payload_off"},
                       {"state_topic", "payload_on", "payload_off", "device_class", "value_template",
                        "expire_after", "off_delay", "force_update"}}},
    {"switch", {{"command_topic"}, {"command_topic", "state_topic", "payload_on", "payload_off", "state_on",
                                    "state_off", "device_class", "value_template", "command_template",
                                    "optimistic", "retain"}}},
    {"select", {{"command_topic", "options"}, {"command_topic", "state_topic", "options", "value_template",
                                               "command_template", "optimistic", "retain"}}},
    {"number", {{"command_topic"}, {"command_topic", "state_topic", "min", "max", "step", "mode",
                                    "unit_of_measurement", "device_class", "value_template", "command_template",
                                    "payload_reset", "optimistic", "retain"}}},
    {"button", {{"command_topic"}, {"command_topic", "payload_press", "device_class", "command_template", "retain"}}},
    {"climate", {{"mode_command_topic", "modes"},
                 {"modes", "mode_command_topic", "mode_command_template", "mode_state_topic", "mode_state_template",
                  "temperature_command_topic", "temperature_command_template", "temperature_state_topic",
                  "temperature_state_template", "current_temperature_topic", "current_temperature_template",
                  "min_temp", "max_temp", "temp_step", "precision", "temperature_unit", "fan_modes",
                  "fan_mode_command_topic", "fan_mode_command_template", "fan_mode_state_topic",
                  "fan_mode_state_template", "swing_modes", "swing_mode_command_topic",
                  "swing_mode_command_template", "swing_mode_state_topic", "swing_mode_state_template",
                  "target_humidity_command_topic", "target_humidity_command_template",
                  "target_humidity_state_topic", "target_humidity_state_template", "min_humidity", "max_humidity",
                  "current_humidity_topic", "current_humidity_template", "preset_modes",
                  "preset_mode_command_topic", "preset_mode_command_template", "preset_mode_state_topic",
                  "preset_mode_value_template", "power_command_topic", "power_command_template", "payload_on",
                  "payload_off", "action_topic", "action_template", "optimistic", "retain"}}},
    {"water_heater", {{}, {"modes", "mode_command_topic", "mode_command_template", "mode_state_topic",
                           "mode_state_template", "temperature_command_topic", "temperature_command_template",
                           "temperature_state_topic", "temperature_state_template", "current_temperature_topic",
                           "current_temperature_template", "min_temp", "max_temp", "precision",
                           "temperature_unit", "power_command_topic", "power_command_template", "payload_on",
                           "payload_off", "optimistic", "retain"}}},
    {"light", {{"command_topic"},
               {"command_topic", "state_topic", "state_value_template", "payload_on", "payload_off",
                "brightness_command_topic", "brightness_command_template", "brightness_state_topic",
                "brightness_value_template", "brightness_scale", "color_temp_command_topic",
                "color_temp_command_template", "color_temp_state_topic", "color_temp_value_template", "min_mireds",
                "max_mireds", "rgb_command_topic", "rgb_command_template", "rgb_state_topic", "rgb_value_template",
                "on_command_type", "optimistic", "retain", "schema"}}},
    {"cover", {{}, {"command_topic", "state_topic", "payload_open", "payload_close", "payload_stop", "state_open",
                    "state_closed", "state_opening", "state_closing", "state_stopped", "position_topic",
                    "set_position_topic", "position_open", "position_closed", "position_template",
                    "set_position_template", "device_class", "value_template", "optimistic", "retain"}}},
    {"lock", {{"command_topic"}, {"command_topic", "state_topic", "payload_lock", "payload_unlock", "payload_open",
                                  "state_locked", "state_unlocked", "state_locking", "state_unlocking",
                                  "state_jammed", "value_template", "command_template", "optimistic", "retain"}}},
    {"fan", {{"command_topic"}, {"command_topic", "state_topic", "state_value_template", "payload_on", "payload_off",
                                 "percentage_command_topic", "percentage_command_template", "percentage_state_topic",
                                 "percentage_value_template", "speed_range_min", "speed_range_max", "preset_modes",
                                 "preset_mode_command_topic", "preset_mode_command_template",
                                 "preset_mode_state_topic", "preset_mode_value_template", "optimistic", "retain"}}},
};
// Platforms that only show: Home Assistant takes no configuration entity among them.
inline const std::set<std::string> read_only_platforms = {"sensor", "binary_sensor"};

// Why a discovery message under prefix breaks Home Assistant's rules, or "" when
// it keeps them; an empty payload (an entity taken out) keeps them. component
// receives the component the topic names.
inline std::string discovery_problem(const std::string& prefix, const std::string& topic, const std::string& payload,
                                     std::string* component = nullptr)
{
    // Skips the prefix and its slash without comparing them; the full topic comparison further
    // down does that. The topic must be at least this long, or substr throws.
    const size_t start = prefix.size() + 1;
    // With prefix "homeassistant" (13 characters) and topic "homeassistant/sensor/x/config", start
    // is 14 and the next slash is at 20, which gives "sensor". Without a further slash the rest of
    // the topic is taken.
    const std::string named = topic.substr(start, topic.find('/', start) - start);
    // Set ahead of every check, so the caller learns the component even when a problem is returned
    // or the payload is empty.
    if (component != nullptr) {
        *component = named;
    }
    // Has to come before parsing, since empty text is not valid JSON. The component is not looked
    // up either, so a removal under an unknown one passes.
    if (payload.empty()) {
        return "";
    }
    // The false turns parse exceptions off: malformed text yields a discarded value, which is no
    // object and so gets the same answer as an array or a bare number.
    const nlohmann::json config = nlohmann::json::parse(payload, nullptr, false);
    if (!config.is_object()) {
        return "the payload is no JSON object";
    }
    const auto rules = platforms.find(named);
    if (rules == platforms.end()) {
        return "no such component: " + named;
    }
    // Only presence counts, not the value. The set is sorted, so a binary_sensor lacking both
    // payloads is reported as "no payload_off".
    for (const std::string& key : rules->second.required) {
        if (!config.contains(key)) {
            return "no " + key;
        }
    }
    // Top-level keys only; what is nested inside "device" or "availability" is not matched here.
    // "options", for example, passes on a sensor and is refused on a switch.
    for (const auto& [key, value] : config.items()) {
        if (!entity_keys.contains(key) && !rules->second.allowed.contains(key)) {
            return "a key " + named + " does not take: " + key;
        }
    }
    // The order of the tests matters: config is const, so indexing a missing key is undefined, and
    // get throws on a value that is no string. Rebuilding the whole topic also verifies the prefix
    // and the ending, and leaves no room for an extra level between component and unique_id.
    if (!config.contains("unique_id") || !config["unique_id"].is_string() ||
        topic != prefix + "/" + named + "/" + config["unique_id"].get<std::string>() + "/config") {
        return "the topic is not <prefix>/<component>/<unique_id>/config";
    }
    // empty() is true for null, [] and {}, but not for a string, so a single identifier given as
    // plain text is accepted as well as a list.
    if (!config.contains("device") || !config["device"].is_object() || !config["device"].contains("identifiers") ||
        config["device"]["identifiers"].empty()) {
        return "no device identifiers";
    }
    // The bridge's and the device's availability, and a value's own where it waits for its scale.
    if (!config.contains("availability") || !config["availability"].is_array() || config["availability"].size() < 2) {
        // Entries are counted, not read: a single one ends here, while two or three pass whatever
        // topics they name.
        return "not the bridge's and the device's availability";
    }
    if (config.contains("entity_category")) {
        const auto category = config["entity_category"];
        // "diagnostic" passes on every platform and "config" only outside the read-only ones: fine
        // on a switch, refused on a sensor. Any other value, null included, is refused.
        if (category != "diagnostic" && (category != "config" || read_only_platforms.contains(named))) {
            return "an entity category Home Assistant refuses here";
        }
    }
    return "";
}

// True once a TCP port on the host's loopback accepts connections (some 2.5 s at most).
inline bool wait_for_port(const VirtualLan& lan, const Host& host, int port)
{
    // Held for the whole function: a socket belongs to the network namespace it is created in, so
    // the loopback reached below is the host's own.
    auto inside = lan.enter(host);
    // 50 tries with 50 ms of sleep after each failure make the 2.5 s; a refused loopback connect
    // returns at once and adds little.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A fresh socket for each try, because POSIX leaves a socket's state unspecified after a
        // failed connect.
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The port must lie within 0 to 65535; the cast wraps anything larger, so 65537 would
        // become 1.
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Success means the kernel completed the handshake with a listening socket; the server
        // need not have called accept yet. It will see this probe as a connection closed without
        // data.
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
    // Stays empty when connecting or sending fails, so the caller sees "" rather than an error.
    std::string answer;
    // Applies to each read separately, so an answer arriving in pieces may take longer in total.
    // Without it, a server that keeps the connection open would block the test forever.
    timeval wait{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The request goes out exactly as given, so it must bring its own headers and closing blank
    // line. A partial write counts as failure and nothing is read.
    if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        write(sock, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Ends on 0, when the server closes, and on -1, for a timeout or error; what arrived
        // before is kept. The status line and headers are part of the answer. A connection kept
        // alive costs the full 5 s, which a request asking for "Connection: close" avoids.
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
    // The name is fixed, so checks running at the same time need different directories.
    const std::string file = dir + "/metrics.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(file) << body;
    // promtool reads the metrics from standard input, hence a shell for the redirection. The path
    // is not quoted, so dir must hold no spaces or shell characters.
    RunResult check = lan.run(host, {"/bin/sh", "-c", std::string(PROMTOOL) + " check metrics < " + file},
                              std::chrono::milliseconds(10000));
    // Only after run has returned, since promtool reads the file while it runs; the verdict is
    // already in check.
    unlink(file.c_str());
    return check;
}

} // namespace tavrisk_test
