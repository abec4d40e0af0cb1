#include "service/service_settings.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <type_traits>
#include <unistd.h>

#include "text/utf8_text.hpp"

namespace {

constexpr size_t max_password_size = 4096;
constexpr size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

std::string beside(std::string_view directory, std::string_view path)
{
    return path.front() == '/' ? std::string(path) : std::string(directory) + std::string(path);
}

// A text option's value: present, or refused as empty.
bool nonempty(const setting_input& input, std::string* why)
{
    if (input.text.empty()) {
        *why = "empty; leave the option out for the default";
        return false;
    }
    return true;
}

// ---- the validators ----

// Seconds within the row's range: an integer in the file, decimal digits on the command line.
bool check_seconds(const setting_option& option, const setting_input& input, setting_value* value, std::string* why)
{
    std::string shown;
    uint64_t seconds = 0;
    bool in_range = false;
    if (input.type == setting_type::integer) {
        shown = std::to_string(input.integer);
        in_range = input.integer >= 0 && static_cast<uint64_t>(input.integer) >= option.min &&
                   static_cast<uint64_t>(input.integer) <= option.max;
        seconds = static_cast<uint64_t>(input.integer);
    } else {
        shown = std::string(input.text);
        const char* end = input.text.data() + input.text.size();
        auto [stop, error] = std::from_chars(input.text.data(), end, seconds, 10);
        if (input.text.empty() || stop != end || (error != std::errc{} && error != std::errc::result_out_of_range)) {
            *why = "expected a whole number of seconds, found " + quoted_value(input.text);
            return false;
        }
        in_range = error == std::errc{} && seconds >= option.min && seconds <= option.max;
    }
    if (!in_range) {
        *why = shown + " is out of range (" + std::to_string(option.min) + " to " + std::to_string(option.max) +
               " seconds)";
        return false;
    }
    *value = seconds;
    return true;
}

// Days within the row's range, read as check_seconds reads seconds.
bool check_days(const setting_option& option, const setting_input& input, setting_value* value, std::string* why)
{
    if (check_seconds(option, input, value, why)) {
        return true;
    }
    if (why->ends_with(" seconds)")) {
        why->replace(why->size() - 9, 9, " days)");
    }
    if (why->find("whole number of seconds") != std::string::npos) {
        *why = "expected a whole number of days, found " + quoted_value(input.text);
    }
    return false;
}

bool check_switch(const setting_option&, const setting_input& input, setting_value* value, std::string*)
{
    *value = input.boolean;
    return true;
}

bool check_socket_path(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    if (!nonempty(input, why)) {
        return false;
    }
    if (input.text.size() > max_socket_path) {
        *why = "longer than a socket path may be (" + std::to_string(max_socket_path) + " bytes)";
        return false;
    }
    *value = std::string(input.text);
    return true;
}

bool check_mqtt_url(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    mqtt_endpoint broker;
    if (!parse_mqtt_url(input.text, &broker, why)) {
        return false;
    }
    *value = std::move(broker);
    return true;
}

// Never echoed: a refusal says what is wrong without the value.
bool check_password(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    if (!nonempty(input, why)) {
        return false;
    }
    *value = std::string(input.text);
    return true;
}

// A file: a relative one is beside the configuration (as given on the command line).
bool check_file_path(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    if (!nonempty(input, why)) {
        return false;
    }
    *value = beside(input.directory, input.text);
    return true;
}

// The history's database: "off", or a file beside the configuration.
bool check_history_path(const setting_option& option, const setting_input& input, setting_value* value,
                        std::string* why)
{
    if (input.text == "off") {
        *value = std::string("off");
        return true;
    }
    return check_file_path(option, input, value, why);
}

// A zone's name as TZ takes it: letters, digits and "/_-+:" only.
bool check_zone(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    if (!nonempty(input, why)) {
        return false;
    }
    for (char c : input.text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/_-+:").find(c) == std::string_view::npos) {
            *why = quoted_value(input.text) + " is not a time zone's name (like Europe/Berlin)";
            return false;
        }
    }
    *value = std::string(input.text);
    return true;
}

// A password file: a relative one is a credential of the unit when the service manager gives them.
bool check_credential_path(const setting_option&, const setting_input& input, setting_value* value,
                           std::string* why)
{
    if (!nonempty(input, why)) {
        return false;
    }
    std::string base = input.credentials.empty() ? std::string(input.directory) : std::string(input.credentials) + "/";
    *value = beside(base, input.text);
    return true;
}

// Levels joined by '/', none empty, no wildcard, no control character, at most 200 bytes.
bool check_topic_prefix(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    std::string_view topic = input.text;
    if (topic.size() > MAX_TOPIC_PREFIX) {
        *why = "longer than a topic prefix may be (" + std::to_string(MAX_TOPIC_PREFIX) + " bytes)";
        return false;
    }
    if (std::any_of(topic.begin(), topic.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        *why = quoted_value(topic) + " holds a control character";
        return false;
    }
    // MQTT takes topics in UTF-8 alone: a broker drops the link of a client that publishes others.
    if (utf8_replaced(topic) != topic) {
        *why = quoted_value(topic) + " is not UTF-8";
        return false;
    }
    if (topic.empty() || topic.find_first_of("+#") != std::string_view::npos || topic.front() == '/' ||
        topic.back() == '/' || topic.find("//") != std::string_view::npos) {
        *why = quoted_value(topic) + " is not a topic prefix (levels joined by '/', no '+' or '#')";
        return false;
    }
    *value = std::string(topic);
    return true;
}

bool check_listen(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    listen_address where;
    if (!parse_listen_address(input.text, &where, why)) {
        return false;
    }
    *value = std::move(where);
    return true;
}

// ---- where a value lands ----

template <typename T> service_settings& owner_of(service_settings& settings, T service_settings::*) { return settings; }
template <typename T> bridge_settings& owner_of(service_settings& settings, T bridge_settings::*)
{
    return settings.bridge;
}

template <typename T> history_config& owner_of(service_settings& settings, T history_config::*)
{
    return settings.history;
}

// Into one field of the record: numbers as the field's type, the rest as they are.
template <auto member> void into(service_settings* settings, setting_value&& value)
{
    auto& field = owner_of(*settings, member).*member;
    using field_type = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_integral_v<field_type> && !std::is_same_v<field_type, bool>) {
        field = static_cast<field_type>(std::get<uint64_t>(value));
    } else {
        field = std::move(std::get<field_type>(value));
    }
}

// A URL names the broker, and so turns the bridge on.
void land_broker(service_settings* settings, setting_value&& value)
{
    settings->bridge.broker = std::move(std::get<mqtt_endpoint>(value));
    settings->bridge.mqtt = true;
}

void land_password(service_settings* settings, setting_value&& value)
{
    settings->bridge.broker.password = std::move(std::get<std::string>(value));
    settings->bridge.broker.has_password = true;
}

void land_metrics(service_settings* settings, setting_value&& value)
{
    settings->bridge.metrics_at = std::move(std::get<listen_address>(value));
    settings->bridge.metrics = true;
}

using st = setting_type;

// clang-format off
constexpr setting_option option_table[] = {
    // command line             file table key              file type    validator              lands in                                        min  max                       switch secret
    { "--poll=",                "",        "poll",          st::integer, check_seconds,         into<&service_settings::poll>,                  1,   MAX_POLL_SECONDS,         false, false },
    { "--control=",             "",        "control",       st::text,    check_socket_path,     into<&service_settings::control>,               0,   0,                        false, false },
    { "--log-changes",          "",        "log_changes",   st::boolean, check_switch,          into<&service_settings::log_changes>,           0,   0,                        true,  false },
    { "--multicast-silence=",   "",        "multicast_silence", st::integer, check_seconds,     into<&service_settings::multicast_silence>,     1,   MAX_REMOVE_AFTER_SECONDS, false, false },
    { "--mqtt=",                "mqtt",    "url",           st::text,    check_mqtt_url,        land_broker,                                    0,   0,                        false, false },
    { "",                       "mqtt",    "password",      st::text,    check_password,        land_password,                                  0,   0,                        false, true  },
    { "--mqtt-password-file=",  "mqtt",    "password_file", st::text,    check_credential_path, into<&bridge_settings::password_file>,          0,   0,                        false, false },
    { "--mqtt-ca=",             "mqtt",    "ca",            st::text,    check_file_path,       into<&bridge_settings::ca_file>,                0,   0,                        false, false },
    { "--mqtt-base=",           "mqtt",    "base",          st::text,    check_topic_prefix,    into<&bridge_settings::base>,                   0,   0,                        false, false },
    { "--ha-prefix=",           "mqtt",    "ha_prefix",     st::text,    check_topic_prefix,    into<&bridge_settings::ha_prefix>,              0,   0,                        false, false },
    { "--no-ha",                "mqtt",    "ha",            st::boolean, check_switch,          into<&bridge_settings::ha>,                     0,   0,                        false, false },
    { "--mqtt-remove-after=",   "mqtt",    "remove_after",  st::integer, check_seconds,         into<&bridge_settings::remove_after_s>,         0,   MAX_REMOVE_AFTER_SECONDS, false, false },
    { "--metrics=",             "metrics", "listen",        st::text,    check_listen,          land_metrics,                                   0,   0,                        false, false },
    { "",                       "history", "path",          st::text,    check_history_path,    into<&history_config::path>,                    0,   0,                        false, false },
    { "",                       "history", "keep_raw_days", st::integer, check_days,            into<&history_config::keep_raw_days>,           1,   3650,                     false, false },
    { "",                       "history", "keep_buckets_days", st::integer, check_days,        into<&history_config::keep_buckets_days>,       1,   36500,                    false, false },
    { "",                       "history", "tz",            st::text,    check_zone,            into<&history_config::tz>,                      0,   0,                        false, false },
    { "",                       "history", "interpolate",   st::boolean, check_switch,          into<&history_config::interpolate>,             0,   0,                        true,  false },
};
// clang-format on

bool takes_value(std::string_view command) { return command.ends_with('='); }

const setting_option& option_of_key(std::string_view key)
{
    return *find_file_option("mqtt", key);
}

} // namespace

std::span<const setting_option> setting_options() { return option_table; }

bool is_secret_value(const setting_option& option, std::string_view text)
{
    size_t begin = 0;
    size_t end = 0;
    return option.secret || (option.land == land_broker && url_password_span(text, &begin, &end));
}

bool readable_by_others(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

const setting_option* find_command_option(std::string_view arg)
{
    for (const setting_option& option : option_table) {
        if (option.command.empty()) {
            continue;
        }
        if (takes_value(option.command) ? arg.starts_with(option.command) : arg == option.command) {
            return &option;
        }
    }
    return nullptr;
}

const setting_option* find_file_option(std::string_view section, std::string_view key)
{
    for (const setting_option& option : option_table) {
        if (option.section == section && option.key == key) {
            return &option;
        }
    }
    return nullptr;
}

bool read_command_option(const setting_option& option, std::string_view arg, given_setting* given, std::string* why)
{
    setting_input input;
    if (takes_value(option.command)) {
        input.text = arg.substr(option.command.size());
    } else {
        input.type = setting_type::boolean;
        input.boolean = option.switch_value;
    }
    given->option = &option;
    return option.check(option, input, &given->value, why);
}

void apply_given_settings(std::span<const given_setting> given, service_settings* settings)
{
    bool names_broker = std::any_of(given.begin(), given.end(), [](const given_setting& g) {
        return g.option->land == land_broker;
    });
    if (names_broker) {
        // The file's password and CA were for the file's broker.
        settings->bridge.broker = mqtt_endpoint{};
        settings->bridge.password_file.clear();
        settings->bridge.ca_file.clear();
    }
    for (const given_setting& setting : given) {
        setting_value value = setting.value;
        setting.option->land(settings, std::move(value));
    }
}

const setting_option* settings_conflict(const service_settings& settings, std::string* why)
{
    const bridge_settings& bridge = settings.bridge;
    if (!bridge.ca_file.empty() && !bridge.broker.tls) {
        *why = "a CA certificate is for an mqtts:// broker";
        return &option_of_key("ca");
    }
    if ((bridge.broker.has_password || !bridge.password_file.empty()) && bridge.broker.user.empty()) {
        *why = "a password needs a user: mqtt://user@host";
        return &option_of_key(bridge.password_file.empty() ? "password" : "password_file");
    }
    return nullptr;
}

const setting_option* settle_given_settings(std::span<const given_setting> given, service_settings* settings,
                                            std::string* why, std::string* warning)
{
    auto given_option = [&](std::string_view key) -> const setting_option* {
        const setting_option* option = find_file_option("mqtt", key);
        return std::any_of(given.begin(), given.end(), [&](const given_setting& g) { return g.option == option; })
                   ? option
                   : nullptr;
    };
    bridge_settings& bridge = settings->bridge;
    if (const setting_option* file = given_option("password_file")) {
        if (given_option("url") != nullptr && bridge.broker.has_password) {
            *why = "the url holds a password too; keep one of them";
            return file;
        }
        if (!read_password_file(bridge.password_file, &bridge.broker.password, why, warning)) {
            return file;
        }
        bridge.broker.has_password = true;
    }
    return settings_conflict(*settings, why);
}

bool read_password_file(const std::string& path, std::string* password, std::string* why, std::string* warning)
{
    // Non-blocking: a FIFO without a writer must not hold up a start or a reload.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (readable_by_others(fd)) {
        *warning = "password_file " + path + " can be read by group or others (chmod 600 it)";
    }
    std::string text(max_password_size, '\0');
    size_t length = 0;
    while (length < text.size()) {
        ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int saved = errno;
            close(fd);
            explicit_bzero(text.data(), text.size());
            *why = "cannot read " + path + ": " + std::strerror(saved);
            return false;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    close(fd);
    size_t end = std::string_view(text.data(), length).find('\n');
    if (end == std::string::npos && length == max_password_size) {
        explicit_bzero(text.data(), text.size());
        *why = "the first line of " + path + " is longer than " + std::to_string(max_password_size) + " bytes";
        return false;
    }
    size_t line = std::min(end, length);
    if (line > 0 && text[line - 1] == '\r') {
        --line;
    }
    if (line == 0) {
        *why = "the first line of " + path + " is empty";
        return false;
    }
    password->assign(text.data(), line);
    // The buffer held the password: nothing of it stays behind.
    explicit_bzero(text.data(), text.size());
    return true;
}

std::string control_socket_of(const service_settings& settings)
{
    if (!settings.control.empty()) {
        return settings.control;
    }
    return settings.file.empty() ? default_control_path() : DEFAULT_CONTROL_SOCKET;
}

std::string default_control_path()
{
    if (geteuid() == 0) {
        return DEFAULT_CONTROL_SOCKET;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/tavrisk.sock";
    }
    return "/run/user/" + std::to_string(geteuid()) + "/tavrisk.sock";
}

namespace {

// Control bytes, bytes that are not UTF-8, backslashes and the extra bytes given as \xNN.
std::string escape_bytes(std::string_view text, std::string_view extra)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0 || byte < 0x20 || byte == 0x7F || byte == '\\' || extra.find(text[i]) != extra.npos) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
            length = 1;
        } else {
            out += text.substr(i, length);
        }
        i += length;
    }
    return out;
}

} // namespace

std::string escaped_value(std::string_view text) { return escape_bytes(text, {}); }

std::string quoted_value(std::string_view text) { return "\"" + escape_bytes(text, "\"") + "\""; }

std::string service_settings_summary(const service_settings& settings)
{
    auto yes_no = [](bool on) { return on ? "true" : "false"; };
    auto hex_code = [](uint32_t code, int digits) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%0*lX", digits, static_cast<unsigned long>(code));
        return std::string(text);
    };
    std::string out = "file: " + settings.file + "\n";
    out += "poll: " + std::to_string(settings.poll) + "\n";
    out += "control: " + control_socket_of(settings) + "\n";
    out += std::string("log_changes: ") + yes_no(settings.log_changes) + "\n";
    if (settings.multicast_silence != DEFAULT_MULTICAST_SILENCE_SECONDS) {
        out += "multicast_silence: " + std::to_string(settings.multicast_silence) + "\n";
    }
    if (!settings.interfaces.empty()) {
        out += "interfaces:";
        for (uint32_t address : settings.interfaces) {
            char text[INET_ADDRSTRLEN] = "";
            out += std::string(" ") + inet_ntop(AF_INET, &address, text, sizeof text);
        }
        out += "\n";
    }
    for (const configured_device& device : settings.devices) {
        out += "device: " + device.name + "\n";
        out += "  address: " + device.address + "\n";
        out += "  eoj: " + hex_code(device.eoj, 6) + "\n";
        out += "  poll: " + std::to_string(device.poll) + "\n";
        out += "  properties:";
        for (uint8_t epc : device.properties) {
            out += " " + hex_code(epc, 2);
        }
        out += device.properties.empty() ? " every readable\n" : "\n";
        if (!device.intervals.empty()) {
            out += "  intervals:";
            for (const auto& [epc, seconds] : device.intervals) {
                out += " " + hex_code(epc, 2) + "=" + std::to_string(seconds);
            }
            out += "\n";
        }
    }
    const bridge_settings& bridge = settings.bridge;
    if (!bridge.mqtt) {
        out += "mqtt: off\n";
    } else {
        out += "mqtt: " + bridge.broker.shown + "\n";
        out += std::string("  password: ") + (bridge.broker.has_password ? "(set)" : "(none)") + "\n";
        if (!bridge.password_file.empty()) {
            out += "  password_file: " + bridge.password_file + "\n";
        }
        out += "  ca: " + (bridge.ca_file.empty() ? std::string("(system)") : bridge.ca_file) + "\n";
        out += "  base: " + bridge.base + "\n";
        out += "  ha_prefix: " + bridge.ha_prefix + "\n";
        out += std::string("  ha: ") + yes_no(bridge.ha) + "\n";
        out += "  remove_after: " + std::to_string(bridge.remove_after_s) + "\n";
    }
    if (!bridge.metrics) {
        out += "metrics: off\n";
    } else {
        out += "metrics: " + bridge.metrics_at.address + ":" + std::to_string(bridge.metrics_at.port) + "\n";
    }
    return out;
}

std::string default_history_path()
{
    // The unit's StateDirectory=tavrisk, as systemd hands it on.
    if (const char* given = std::getenv("STATE_DIRECTORY"); given != nullptr && given[0] == '/') {
        std::string first(given);
        return first.substr(0, first.find(':')) + "/history.db";
    }
    if (geteuid() == 0) {
        return "/var/lib/tavrisk/history.db";
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/tavrisk/history.db";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] == '/' ? home : "/tmp") + "/.local/state/tavrisk/history.db";
}
