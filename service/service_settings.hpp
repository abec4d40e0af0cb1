// The service's settings: one record that the command line and the
// configuration file fill through one table of options. Each option is one
// row: its name on the command line, its key in the file, the validator both
// go through and where it lands in the record. Defaults are the record's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/history_budget.hpp"
#include "service/model_budget.hpp"
#include "service/maker_codes.hpp"
#include "service/mqtt_url.hpp"

constexpr const char* DEFAULT_CONFIG_FILE = "/etc/tavrisk/tavrisk.conf";
constexpr const char* DEFAULT_CONTROL_SOCKET = "/run/tavrisk/tavrisk.sock";
constexpr unsigned DEFAULT_POLL_SECONDS = 60;
constexpr unsigned MAX_POLL_SECONDS = 86400;
constexpr unsigned DEFAULT_REMOVE_AFTER_SECONDS = 86400;
constexpr unsigned MAX_REMOVE_AFTER_SECONDS = 365u * 86400u;
constexpr size_t MAX_TOPIC_PREFIX = 200;
constexpr size_t DEFAULT_QUEUE_LIMIT = 4096;
constexpr unsigned DEFAULT_MULTICAST_SILENCE_SECONDS = 86400;
constexpr size_t MAX_INTERFACES = 16;
constexpr uint16_t DEFAULT_WEB_PORT = 9611;

// One [[device]]: an object the service polls and names.
struct configured_device {
    std::string name;                // letters, digits, '-' and '_'; unique in the file
    std::string address;             // the dotted IPv4 address of one host
    uint32_t eoj = 0;                // class group, class and instance (not 0)
    unsigned poll = 0;               // seconds; the file's poll when the device names none
    std::vector<uint8_t> properties; // EPCs to poll in the file's order; empty: every readable one
    std::vector<uint8_t> hide;       // EPCs without a Home Assistant entity
    std::vector<std::pair<uint8_t, unsigned>> intervals; // EPC -> its own seconds (0: once), in the file's order
    bool operator==(const configured_device&) const = default;
};

// What the MQTT bridge, the metrics endpoint and the home page are told at start.
struct bridge_settings {
    bool mqtt = false;             // a broker is named
    mqtt_endpoint broker;          // from the URL; the password also from a password key or file
    std::string password_file;     // where the password was read from; empty when none or inline
    std::string ca_file;           // mqtts: the broker's CA; empty: the system's
    std::string base = "tavrisk";  // topics under <base>/
    std::string ha_prefix = "homeassistant";
    std::string client_id;         // the MQTT client id; empty: one the library makes up
    std::string protocol = "5";    // the MQTT version asked for: "5", or "3.1.1"
    bool ha = true;                // Home Assistant discovery
    bool ha_named_only = false;    // entities only for the devices the file names
    // The file's devices: each one's entities are of the properties it polls, less those it hides.
    std::vector<configured_device> devices;
    uint64_t remove_after_s = DEFAULT_REMOVE_AFTER_SECONDS; // an object unavailable this long loses its entities; 0: never
    size_t queue_limit = DEFAULT_QUEUE_LIMIT; // messages waiting for the broker
    bool metrics = false;
    listen_address metrics_at;
    // The home page and its API; on another address than the loopback only
    // with a password or read-only.
    bool web = false;
    listen_address web_at{"127.0.0.1", DEFAULT_WEB_PORT};
    bool web_read_only = false;
    std::string web_password_file; // its first line is the page's password; empty: none
    std::string web_cert;          // PEM files: HTTPS
    std::string web_key;
    maker_rows makers;             // the user's maker names, over the published ones
    bool operator==(const bridge_settings&) const = default;
};

// Where the history is kept and for how long.
struct history_config {
    std::string path;            // empty: default_history_path(); "off": no history
    uint64_t keep_raw_days = 7;  // changes as they came; then 5-minute buckets, then hourly ones
    uint64_t keep_buckets_days = 90;
    std::string tz;              // the zone of days and hours; empty: the system's (TZ)
    bool interpolate = false;    // a counter's energy across a gap shared out over it
    uint64_t series = HISTORY_SERIES_DEFAULT; // series the database holds
};

// The smart meter over route B: a Wi-SUN module on a serial port.
constexpr unsigned DEFAULT_BROUTE_POLL_SECONDS = 60;
constexpr size_t BROUTE_ID_SIZE = 32;
constexpr size_t BROUTE_PASSWORD_SIZE = 12;
struct broute_settings {
    bool enabled = false;      // a device is named
    std::string device;        // "/dev/ttyUSB0"
    std::string id;            // the route-B ID: 32 characters
    std::string password_file; // its first line is the password (a systemd credential when relative)
    std::string password;      // read from it; never shown
    std::string dialect = "detect"; // "detect", "single-hop" (no SIDE argument) or "dual"
    std::string output = "hex";     // how the module writes datagrams: "hex" or "binary"
    unsigned poll = DEFAULT_BROUTE_POLL_SECONDS; // instantaneous power and currents
    bool republish = false;    // the meter as an object of the service's own node on the LAN
    std::string cache;         // the PAN found, so a restart skips the scan; empty: the state directory's
};

// A route-B password as issued: 12 letters and digits. False with why, which never quotes it.
bool check_broute_password(const std::string& password, std::string* why);

struct service_settings {
    std::string file; // the configuration file it was loaded from; empty: none
    unsigned poll = DEFAULT_POLL_SECONDS;
    std::string control; // empty: the default place (control_socket_of)
    bool log_changes = false;
    // Seconds a node may answer without an announcement arriving before multicast is
    // reported blocked (shortened by tests).
    unsigned multicast_silence = DEFAULT_MULTICAST_SILENCE_SECONDS;
    std::vector<uint32_t> interfaces; // multicast interfaces, network order; empty: the system's choice
    std::vector<configured_device> devices; // in the file's order
    bridge_settings bridge;
    model_budget model; // [model]
    broute_settings broute;
    history_config history;
    // "FILE:LINE:COLUMN: warning: ..." lines about what loaded, for the caller to print.
    std::vector<std::string> warnings;
};

// How a source gives a value: the command line always as text, the file as
// its TOML type.
// A version is text or an integer in the file (5, "3.1.1"), and reaches the
// validator as the one it was.
enum class setting_type : uint8_t { integer, boolean, text, version };

struct setting_input {
    setting_type type = setting_type::text;
    std::string_view text;
    int64_t integer = 0;
    bool boolean = false;
    std::string_view directory;   // a relative path is beside this; empty: as given
    std::string_view credentials; // a relative password file is a credential here; empty: none
};

using setting_value = std::variant<uint64_t, bool, std::string, mqtt_endpoint, listen_address, maker_rows>;

struct setting_option;
// A validator: true with the value to land in *value, or false with why (one
// sentence that never holds a password).
using setting_check = bool (*)(const setting_option& option, const setting_input& input, setting_value* value,
                               std::string* why);
using setting_land = void (*)(service_settings* settings, setting_value&& value);

struct setting_option {
    std::string_view command; // "--poll=" takes a value, "--no-ha" is a switch; empty: the file only
    std::string_view section; // the file's table: "" the top level, "mqtt", "metrics", "model"
    std::string_view key;     // its key there
    setting_type type;        // what the file holds
    setting_check check;
    setting_land land;
    uint64_t min = 0; // numbers
    uint64_t max = 0;
    bool switch_value = false; // what the switch sets
    bool secret = false;       // its value is never shown, nor the line it is on
};

// Whether a message may never show this value of option: a secret option's, or
// a URL that holds a password.
bool is_secret_value(const setting_option& option, std::string_view text);

// Every option, in the order the file's messages list the keys.
std::span<const setting_option> setting_options();
// The option an argument names, or null.
const setting_option* find_command_option(std::string_view arg);
// The option of that key in that table of the file, or null.
const setting_option* find_file_option(std::string_view section, std::string_view key);

// A validated value of the command line, landed once the file has been read.
struct given_setting {
    const setting_option* option = nullptr;
    setting_value value;
};

// Reads an argument find_command_option matched: true with *given, else false with why.
bool read_command_option(const setting_option& option, std::string_view arg, given_setting* given, std::string* why);
// Lands the command line's values over the record, in order: the command line
// wins. A broker named on the command line brings its own password and CA:
// the file's are set aside with the file's URL.
void apply_given_settings(std::span<const given_setting> given, service_settings* settings);

// Settings that do not fit together (a CA for a broker without TLS, a password
// without a user): the option to name, with why; null when they fit.
const setting_option* settings_conflict(const service_settings& settings, std::string* why);

// After apply_given_settings, what the command line gave that does not fit:
// two passwords, a password file that cannot be read (read now, a warning in
// *warning when others may read it), settings_conflict. The option to name
// with why, else null.
const setting_option* settle_given_settings(std::span<const given_setting> given, service_settings* settings,
                                            std::string* why, std::string* warning);

// The password from a file: its first line, without the line end; false with
// why. A file that group or others can read sets *warning.
bool read_password_file(const std::string& path, std::string* password, std::string* why, std::string* warning);

// A regular file that group or others may read: no place for a secret.
bool readable_by_others(int fd);

// The control socket: the one named, else /run/tavrisk/tavrisk.sock with a
// configuration file, else default_control_path().
std::string control_socket_of(const service_settings& settings);
// /run/tavrisk/tavrisk.sock for root, $XDG_RUNTIME_DIR/tavrisk.sock otherwise.
std::string default_control_path();

// A value as a one-line message may show it: control bytes, backslashes and
// bytes that are not UTF-8 as \xNN; quoted_value puts it in double quotes (a
// double quote inside as \x22).
std::string escaped_value(std::string_view text);
std::string quoted_value(std::string_view text);

// The service's state directory: $STATE_DIRECTORY (its first) when systemd gives it, else
// /var/lib/tavrisk for root, $XDG_STATE_HOME/tavrisk (else ~/.local/state/tavrisk) otherwise;
// empty when there is none (no home either).
std::string state_directory();
// history.db in the state directory (under /tmp/.local/state/tavrisk when there is none).
std::string default_history_path();
// The directories above path that are missing, made as a state directory is (0750).
void make_parent_directories(const std::string& path);

// The settings as "key: value" lines for diagnostics; the MQTT password shows as "(set)".
std::string service_settings_summary(const service_settings& settings);
