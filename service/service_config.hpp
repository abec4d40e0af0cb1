// The service's configuration file (TOML): how often to poll, where the control socket lives,
// the devices it knows by name, and the settings of the MQTT bridge and the metrics endpoint.
// Read at start and again on SIGHUP; every mistake is reported at its place in the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* DEFAULT_CONFIG_FILE = "/etc/tavrisk/tavrisk.conf";
constexpr const char* DEFAULT_CONTROL_SOCKET = "/run/tavrisk/tavrisk.sock";
constexpr unsigned DEFAULT_POLL_SECONDS = 60;
constexpr unsigned MAX_POLL_SECONDS = 86400;
constexpr unsigned DEFAULT_REMOVE_AFTER_SECONDS = 86400;
constexpr unsigned MAX_REMOVE_AFTER_SECONDS = 365u * 86400u;
constexpr uint16_t DEFAULT_METRICS_PORT = 9610;

// One [[device]]: an object the service polls and names.
struct configured_device {
    std::string name;                // letters, digits, '-' and '_'; unique in the file
    std::string address;             // the dotted IPv4 address of one host
    uint32_t eoj = 0;                // class group, class and instance (not 0)
    unsigned poll = 0;               // seconds; the file's poll when the device names none
    std::vector<uint8_t> properties; // EPCs to poll in the file's order; empty: every readable one
};

// [mqtt]: kept for the bridge; present only when the file has the table.
struct mqtt_settings {
    bool enabled = false;
    std::string url;  // as written: mqtt://[user@]host[:port] or mqtts://...
    bool tls = false; // mqtts://
    std::string user; // empty: none
    std::string host;
    uint16_t port = 0;         // the URL's, else 1883 (8883 with TLS)
    std::string password;      // empty: none; never printed or logged
    std::string password_file; // where the password was read from; empty when none or inline
    std::string ca;            // CA certificate file; empty: the system's
    std::string base = "tavrisk";
    std::string ha_prefix = "homeassistant";
    bool ha = true;                                       // Home Assistant discovery
    unsigned remove_after = DEFAULT_REMOVE_AFTER_SECONDS; // 0: never
};

// [metrics]: the Prometheus endpoint; present only when the file has the table.
struct metrics_settings {
    bool enabled = false;
    std::string address = "127.0.0.1";
    uint16_t port = DEFAULT_METRICS_PORT;
};

struct service_config {
    std::string file; // the path it was loaded from
    unsigned poll = DEFAULT_POLL_SECONDS;
    std::string control = DEFAULT_CONTROL_SOCKET;
    bool log_changes = false;
    std::vector<configured_device> devices; // in the file's order
    mqtt_settings mqtt;
    metrics_settings metrics;
    // "FILE:LINE:COLUMN: warning: ..." lines about a file that loaded, for the caller to print.
    std::vector<std::string> warnings;
};

// Reads the file at path into *out. Returns 0, or -1 with *error one line
// "FILE:LINE:COLUMN: what is wrong" ("FILE: ..." when the file cannot be read)
// and *out untouched, so that a failed reload keeps the settings in force.
// Absent keys keep the defaults above; an unknown key is an error. A relative
// password_file names a credential in $CREDENTIALS_DIRECTORY when the service
// manager gives one, else a file beside the configuration, as a relative ca does.
[[nodiscard]] int load_service_config(const char* path, service_config* out, std::string* error);

// The device of that name, or null.
const configured_device* find_configured_device(const service_config& config, std::string_view name);

// The settings as "key: value" lines for diagnostics; the MQTT password shows as "(set)".
std::string service_config_summary(const service_config& config);
