/*
 * Reads the service's TOML configuration into a service_config and prints a summary of one.
 * load_service_config reads the whole file, parses it and hands the root table to config_reader,
 * which checks keys, types and ranges and throws the first mistake as a config_error with file,
 * line and column. The load catches it and returns the text, so the caller's config changes only
 * when the whole file was accepted. What deserves a hint but no refusal, such as a password that
 * others can read, is collected as warnings in the config.
 */
#include "service/service_config.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <span>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <toml++/toml.h>

namespace {

// The file is read into memory whole, so its size is bounded: 1u << 20 is 1048576 bytes.
constexpr size_t max_file_size = 1u << 20;
constexpr size_t max_password_size = 4096;
constexpr size_t max_name_length = 64;
constexpr uint32_t max_eoj = 0xFFFFFF;
constexpr uint16_t mqtt_port = 1883;
constexpr uint16_t mqtts_port = 8883;

// check_keys refuses a key that is not in these lists, so a new setting needs an entry here as
// well as code that reads it.
constexpr std::string_view root_keys[] = {"poll", "control", "log_changes", "device", "mqtt", "metrics"};
constexpr std::string_view device_keys[] = {"name", "address", "eoj", "poll", "properties"};
constexpr std::string_view mqtt_keys[] = {"url",       "password", "password_file", "ca", "base",
                                          "ha_prefix", "ha",       "remove_after"};
constexpr std::string_view metrics_keys[] = {"listen"};

// The first mistake found; caught where the load began.
struct config_error {
    std::string message;
};

// A value as it may be shown in a one-line message: quoted, control bytes escaped.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable. A newline becomes \x0A,
        // and the quote and the backslash are escaped too, so the end of the quoted text is
        // unmistakable.
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// digits is the least width, filled with zeros: 0x27D01 with 6 gives 0x027D01, and longer codes
// are not cut.
std::string hex_code(uint32_t code, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, static_cast<unsigned long>(code));
    return text;
}

const char* type_name(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
    }
    return "nothing";
}

// Plain ASCII ranges, so the result does not depend on the locale as isalnum would.
bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "0x" and one to eight hex digits.
bool parse_hex_text(std::string_view text, uint32_t* out)
{
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    // The length test above leaves at most eight digits, which fit a uint32_t. from_chars takes no
    // 0x itself and stops at the first character that is no digit, so the end is compared: "0x12G"
    // stops before the G and is refused.
    auto [end, status] = std::from_chars(text.data() + 2, text.data() + text.size(), *out, 16);
    return status == std::errc() && end == text.data() + text.size();
}

// An MQTT topic level path: no wildcards, no empty level.
bool is_topic_prefix(std::string_view text)
{
    // The empty test comes first because front and back need a character. home/echo passes; /home,
    // home/ and home//echo would each have an empty level.
    return !text.empty() && text.find_first_of("+#") == std::string_view::npos && text.front() != '/' &&
           text.back() != '/' && text.find("//") == std::string_view::npos &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool parse_port(std::string_view text, uint16_t* out)
{
    // Parsed into a wider type so that 70000 is seen as too large rather than cut to 16 bits.
    // Trailing characters and port 0 are refused, and *out is written only on success.
    unsigned value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || status != std::errc() || end != text.data() + text.size() || value < 1 || value > 0xFFFF) {
        return false;
    }
    *out = static_cast<uint16_t>(value);
    return true;
}

// A regular file that group or others may read: no place for a secret.
bool readable_by_others(int fd)
{
    // Asks the open descriptor, not the path, so the answer is about the very file being read.
    // Mode 0640 gives true and 0600 false; a failing fstat gives false as well.
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string beside(const std::string& base_directory, const std::string& path)
{
    // path must not be empty, as front is read; the callers pass what text_at has checked.
    return path.front() == '/' ? path : base_directory + path;
}

// Walks the parsed table once and fills the config it points to, which it does not own. The
// helpers either return a checked value or throw through fail, so the read functions need no error
// paths of their own.
class config_reader {
public:
    // shared: the file itself can be read by group or others.
    config_reader(std::string file, bool shared, service_config* config)
        : file_(std::move(file)), shared_(shared), config_(config)
    {
    }

    void read(const toml::table& root);

private:
    std::string file_;
    bool shared_;
    service_config* config_;

    std::string place(const toml::source_region& where) const
    {
        return file_ + ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column) + ": ";
    }
    // noreturn lets a function such as code_at end in fail without a return value.
    [[noreturn]] void fail(const toml::source_region& where, const std::string& what) const
    {
        throw config_error{place(where) + what};
    }
    void warn(const toml::source_region& where, const std::string& what)
    {
        config_->warnings.push_back(place(where) + "warning: " + what);
    }

    void check_keys(const toml::table& table, std::span<const std::string_view> known, const char* where) const;
    const toml::node& required(const toml::table& table, std::string_view key, const char* where) const;
    const toml::node& typed(const toml::node& node, std::string_view key, toml::node_type type,
                            const char* expected) const;
    std::string text_at(const toml::node& node, std::string_view key) const;
    int64_t integer_at(const toml::node& node, std::string_view key, int64_t min, int64_t max,
                       const char* unit) const;
    bool boolean_at(const toml::node& node, std::string_view key) const;
    uint32_t code_at(const toml::node& node, const std::string& key, const char* example) const;

    configured_device read_device(const toml::table& table, std::map<std::string, uint32_t>* names) const;
    void read_mqtt(const toml::table& table, mqtt_settings* mqtt);
    void read_mqtt_url(const toml::node& node, mqtt_settings* mqtt) const;
    std::string read_password_file(const toml::node& node, const std::string& path);
    void read_metrics(const toml::table& table, metrics_settings* metrics) const;
};

// A misspelt key would otherwise be ignored and its default used unnoticed. where is put straight
// after the key in the message, so it begins with a space or is empty.
void config_reader::check_keys(const toml::table& table, std::span<const std::string_view> known,
                               const char* where) const
{
    for (auto&& [key, node] : table) {
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) {
            continue;
        }
        std::string names;
        for (std::string_view name : known) {
            names += (names.empty() ? "" : ", ") + std::string(name);
        }
        fail(key.source(), "unknown key " + quoted(key.str()) + where + " (known: " + names + ")");
    }
}

const toml::node& config_reader::required(const toml::table& table, std::string_view key, const char* where) const
{
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        fail(table.source(), std::string(where) + ": missing " + quoted(key));
    }
    return *node;
}

// No conversion is made: poll = 60.0 is refused as a floating-point number. Callers rely on this
// check when they dereference as_string, as_integer and the like, which give null for another
// type.
const toml::node& config_reader::typed(const toml::node& node, std::string_view key, toml::node_type type,
                                       const char* expected) const
{
    if (node.type() != type) {
        fail(node.source(), std::string(key) + ": expected " + expected + ", found " + type_name(node));
    }
    return node;
}

std::string config_reader::text_at(const toml::node& node, std::string_view key) const
{
    std::string text = typed(node, key, toml::node_type::string, "a string").as_string()->get();
    if (text.empty()) {
        fail(node.source(), std::string(key) + ": empty; leave the key out for the default");
    }
    return text;
}

int64_t config_reader::integer_at(const toml::node& node, std::string_view key, int64_t min, int64_t max,
                                  const char* unit) const
{
    int64_t value = typed(node, key, toml::node_type::integer, "an integer").as_integer()->get();
    // Checked as int64_t before the callers narrow the value to unsigned, so a negative or huge
    // number cannot wrap into the range.
    if (value < min || value > max) {
        fail(node.source(), std::string(key) + ": " + std::to_string(value) + " is out of range (" +
                                std::to_string(min) + " to " + std::to_string(max) + unit + ")");
    }
    return value;
}

bool config_reader::boolean_at(const toml::node& node, std::string_view key) const
{
    return typed(node, key, toml::node_type::boolean, "true or false").as_boolean()->get();
}

// A code written as a hex string ("0x027D01") or as an integer; the caller checks its range.
uint32_t config_reader::code_at(const toml::node& node, const std::string& key, const char* example) const
{
    // Both spellings come out alike: eoj = 0x027D01 is a TOML integer and eoj = "0x027D01" a
    // string, and each gives 163073. A decimal number in quotes is refused.
    if (const auto* integer = node.as_integer()) {
        if (integer->get() < 0 || integer->get() > UINT32_MAX) {
            fail(node.source(), key + ": " + std::to_string(integer->get()) + " is out of range");
        }
        return static_cast<uint32_t>(integer->get());
    }
    uint32_t value = 0;
    if (const auto* text = node.as_string(); text != nullptr && parse_hex_text(text->get(), &value)) {
        return value;
    }
    std::string found = node.is_string() ? quoted(node.as_string()->get()) : type_name(node);
    fail(node.source(), key + ": expected a hex string like " + example + " or an integer, found " + found);
}

// The order of these lookups counts, not the order in the file: poll is read before the devices
// because read_device takes it as their default.
void config_reader::read(const toml::table& root)
{
    check_keys(root, root_keys, "");
    if (const toml::node* node = root.get("poll")) {
        config_->poll = static_cast<unsigned>(integer_at(*node, "poll", 1, MAX_POLL_SECONDS, " seconds"));
    }
    if (const toml::node* node = root.get("control")) {
        config_->control = text_at(*node, "control");
        // The path needs room for its ending NUL inside sun_path; with the 108 bytes of Linux, 107
        // are left for the text.
        if (config_->control.size() >= sizeof(sockaddr_un::sun_path)) {
            fail(node->source(), "control: longer than a socket path may be (" +
                                     std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)");
        }
    }
    if (const toml::node* node = root.get("log_changes")) {
        config_->log_changes = boolean_at(*node, "log_changes");
    }
    if (const toml::node* node = root.get("device")) {
        const toml::array* devices = node->as_array();
        if (devices == nullptr) {
            fail(node->source(), std::string("device: expected [[device]] tables, found ") + type_name(*node));
        }
        // Shared by the reads of all devices, so that a repeated name can point to the line of the
        // first.
        std::map<std::string, uint32_t> names; // name -> line
        for (const toml::node& entry : *devices) {
            if (!entry.is_table()) {
                fail(entry.source(), std::string("device: expected [[device]] tables, found ") + type_name(entry));
            }
            config_->devices.push_back(read_device(*entry.as_table(), &names));
        }
    }
    if (const toml::node* node = root.get("mqtt")) {
        read_mqtt(*typed(*node, "mqtt", toml::node_type::table, "a table [mqtt]").as_table(), &config_->mqtt);
    }
    if (const toml::node* node = root.get("metrics")) {
        read_metrics(*typed(*node, "metrics", toml::node_type::table, "a table [metrics]").as_table(),
                     &config_->metrics);
    }
}

// Checks one [[device]] table and returns it. The caller appends the result afterwards, so the
// comparison with config_->devices at the end meets only earlier devices and never this one.
configured_device config_reader::read_device(const toml::table& table, std::map<std::string, uint32_t>* names) const
{
    check_keys(table, device_keys, " in [[device]]");
    configured_device device;

    const toml::node& name = required(table, "name", "[[device]]");
    device.name = text_at(name, "name");
    if (device.name.size() > max_name_length ||
        !std::all_of(device.name.begin(), device.name.end(), is_name_character)) {
        fail(name.source(), "name: " + quoted(device.name) + " is not a name of up to " +
                                std::to_string(max_name_length) + " letters, digits, '-' and '_'");
    }
    // emplace leaves an existing entry alone, so on a repeat first holds the line of the earlier
    // device.
    if (auto [first, added] = names->emplace(device.name, name.source().begin.line); !added) {
        fail(name.source(), "name: " + quoted(device.name) + " is already the name of the device at line " +
                                std::to_string(first->second));
    }

    const toml::node& address = required(table, "address", "[[device]]");
    device.address = text_at(address, "address");
    in_addr parsed{};
    if (inet_pton(AF_INET, device.address.c_str(), &parsed) != 1) {
        fail(address.source(), "address: " + quoted(device.address) + " is not an IPv4 address like 192.168.1.20");
    }
    // In host order the top four bits tell multicast: a first byte of 224 to 239 is 0xE0 to 0xEF,
    // so the shift by 28 gives 0xE. The all-zero and all-ones addresses name no single host
    // either.
    uint32_t host = ntohl(parsed.s_addr);
    if (host == 0 || host == 0xFFFFFFFF || (host >> 28) == 0xE) {
        fail(address.source(), "address: " + device.address + " is not the address of one host");
    }

    const toml::node& eoj = required(table, "eoj", "[[device]]");
    device.eoj = code_at(eoj, "eoj", "0x027D01");
    if (device.eoj > max_eoj) {
        fail(eoj.source(), "eoj: " + hex_code(device.eoj, 6) + " is out of range (0x000001 to 0xFFFFFF)");
    }
    // The lowest byte is the instance, so 0x027D00 is refused here. This also catches an eoj of 0,
    // which the range test above lets by.
    if ((device.eoj & 0xFF) == 0) {
        fail(eoj.source(), "eoj: " + hex_code(device.eoj, 6) + " has instance 0, which means every instance");
    }

    device.poll = config_->poll;
    if (const toml::node* poll = table.get("poll")) {
        device.poll = static_cast<unsigned>(integer_at(*poll, "poll", 1, MAX_POLL_SECONDS, " seconds"));
    }

    if (const toml::node* node = table.get("properties")) {
        const toml::array& list = *typed(*node, "properties", toml::node_type::array, "an array of EPCs").as_array();
        if (list.empty()) {
            fail(node->source(), "properties: empty; leave the key out to poll every readable property");
        }
        for (size_t i = 0; i < list.size(); i++) {
            std::string key = "properties[" + std::to_string(i) + "]";
            uint32_t epc = code_at(list[i], key, "0xE4");
            // Tested before the cast to uint8_t below, which would turn 0x180 into 0x80.
            if (epc < 0x80 || epc > 0xFF) {
                fail(list[i].source(), key + ": " + hex_code(epc, 2) + " is not a property code (0x80 to 0xFF)");
            }
            // Refusing repeats also bounds the list at 128 entries, so a plain search will do.
            if (std::find(device.properties.begin(), device.properties.end(), epc) != device.properties.end()) {
                fail(list[i].source(), key + ": " + hex_code(epc, 2) + " is listed twice");
            }
            device.properties.push_back(static_cast<uint8_t>(epc));
        }
    }

    // Only the pair has to be unique: devices may share an address or an eoj, but not both.
    for (const configured_device& other : config_->devices) {
        if (other.address == device.address && other.eoj == device.eoj) {
            fail(eoj.source(), "eoj: " + hex_code(device.eoj, 6) + " at " + device.address +
                                   " is already the device " + quoted(other.name));
        }
    }
    return device;
}

// mqtt[s]://[user@]host[:port][/]; a password in the URL would be printed with it, so it is refused.
void config_reader::read_mqtt_url(const toml::node& node, mqtt_settings* mqtt) const
{
    mqtt->url = text_at(node, "url");
    std::string_view rest = mqtt->url;
    const std::string expected = "url: expected mqtt://[user@]host[:port] or mqtts://..., found ";
    if (rest.starts_with("mqtts://")) {
        mqtt->tls = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    } else {
        fail(node.source(), expected + quoted(mqtt->url));
    }
    if (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    // The last '@' separates the user from the host, so a user name may hold one itself.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view user = rest.substr(0, at);
        if (user.find(':') != std::string_view::npos) {
            fail(node.source(), "url: holds a password; give it as password_file or password instead");
        }
        mqtt->user = user;
        rest.remove_prefix(at + 1);
    }
    // The default goes in first and stays unless the URL names a port: 1883 for mqtt, 8883 for
    // mqtts.
    mqtt->port = mqtt->tls ? mqtts_port : mqtt_port;
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
        if (!parse_port(rest.substr(colon + 1), &mqtt->port)) {
            fail(node.source(), expected + quoted(mqtt->url));
        }
        rest = rest.substr(0, colon);
    }
    mqtt->host = rest;
    // Only name characters and dots are let through, so a path after the host is refused, and so
    // is an IPv6 address in brackets.
    bool host_ok = !rest.empty() &&
                   std::all_of(rest.begin(), rest.end(), [](char c) { return is_name_character(c) || c == '.'; });
    if (!host_ok || mqtt->user.find_first_of("/ ") != std::string::npos) {
        fail(node.source(), expected + quoted(mqtt->url));
    }
}

// The first line of the file, without its line end. Readable by others is worth a warning, not a refusal.
std::string config_reader::read_password_file(const toml::node& node, const std::string& path)
{
    // Non-blocking: a FIFO without a writer must not hold up a reload.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(node.source(), "password_file: cannot read " + path + ": " + std::strerror(errno));
    }
    if (readable_by_others(fd)) {
        warn(node.source(), "password_file " + path + " can be read by group or others (chmod 600 it)");
    }
    std::string text(max_password_size, '\0');
    size_t length = 0;
    // read may return less than asked, so it is repeated until the end of the file or a full
    // buffer. On a FIFO with no writer it reports the end at once, and the password is then
    // refused as empty.
    while (length < text.size()) {
        ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // close may change errno, so it is saved for the message.
            int saved = errno;
            close(fd);
            fail(node.source(), "password_file: cannot read " + path + ": " + std::strerror(saved));
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(length);
    size_t end = text.find('\n');
    // A full buffer without a line end means that the line may go on in the part not read; cutting
    // it there would give a wrong password without a word.
    if (end == std::string::npos && length == max_password_size) {
        fail(node.source(), "password_file: the first line of " + path + " is longer than " +
                                std::to_string(max_password_size) + " bytes");
    }
    // end is npos when the file has no line end, and min then keeps all that was read. The '\r' of
    // a CRLF line end is dropped next.
    text.resize(std::min(end, text.size()));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty()) {
        fail(node.source(), "password_file: the first line of " + path + " is empty");
    }
    return text;
}

// The section's presence turns MQTT on, and url is its one required key. The others keep the
// defaults of mqtt_settings when left out.
void config_reader::read_mqtt(const toml::table& table, mqtt_settings* mqtt)
{
    check_keys(table, mqtt_keys, " in [mqtt]");
    mqtt->enabled = true;
    read_mqtt_url(required(table, "url", "[mqtt]"), mqtt);

    const toml::node* password = table.get("password");
    const toml::node* password_file = table.get("password_file");
    if (password != nullptr && password_file != nullptr) {
        fail(password_file->source(), "password_file: password is given too; keep one of them");
    }
    if (password != nullptr) {
        // Never echoed: a wrong type says so without the value.
        mqtt->password = text_at(*password, "password");
        if (shared_) {
            warn(password->source(),
                 "password in " + file_ + ", which group or others can read (chmod 600 it, or use password_file)");
        }
    }
    if (password_file != nullptr) {
        std::string path = text_at(*password_file, "password_file");
        // systemd sets CREDENTIALS_DIRECTORY for a service that is given credentials. A relative
        // password_file is then looked up there, otherwise beside the configuration file; an
        // absolute path ignores both. ca does not use the variable.
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        std::string base =
            credentials != nullptr && *credentials != '\0' ? std::string(credentials) + "/" : directory_of(file_);
        mqtt->password_file = beside(base, path);
        mqtt->password = read_password_file(*password_file, mqtt->password_file);
    }
    if (const toml::node* node = table.get("ca")) {
        mqtt->ca = beside(directory_of(file_), text_at(*node, "ca"));
    }
    for (auto [key, value] : {std::pair{"base", &mqtt->base}, std::pair{"ha_prefix", &mqtt->ha_prefix}}) {
        if (const toml::node* node = table.get(key)) {
            *value = text_at(*node, key);
            if (!is_topic_prefix(*value)) {
                fail(node->source(), std::string(key) + ": " + quoted(*value) +
                                         " is not a topic prefix (levels joined by '/', no '+' or '#')");
            }
        }
    }
    if (const toml::node* node = table.get("ha")) {
        mqtt->ha = boolean_at(*node, "ha");
    }
    if (const toml::node* node = table.get("remove_after")) {
        mqtt->remove_after =
            static_cast<unsigned>(integer_at(*node, "remove_after", 0, MAX_REMOVE_AFTER_SECONDS, " seconds"));
    }
}

void config_reader::read_metrics(const toml::table& table, metrics_settings* metrics) const
{
    check_keys(table, metrics_keys, " in [metrics]");
    // An empty [metrics] table is enough to turn metrics on; address and port then keep their
    // defaults.
    metrics->enabled = true;
    if (const toml::node* node = table.get("listen")) {
        std::string listen = text_at(*node, "listen");
        size_t colon = listen.rfind(':');
        in_addr parsed{};
        // The tests run left to right, and a missing colon is settled first because the positions
        // after it are worked out from colon. Both parts have to parse in full.
        if (colon == std::string::npos || inet_pton(AF_INET, listen.substr(0, colon).c_str(), &parsed) != 1 ||
            !parse_port(std::string_view(listen).substr(colon + 1), &metrics->port)) {
            fail(node->source(),
                 "listen: " + quoted(listen) + " is not an IPv4 address and port like 127.0.0.1:9610");
        }
        metrics->address = listen.substr(0, colon);
    }
}

// The whole file, up to max_file_size, and whether group or others can read it; false
// with *error set when it cannot be read.
bool read_whole_file(const char* path, std::string* text, bool* shared, std::string* error)
{
    // Only a regular file: a FIFO or a terminal named by mistake must not hold the start.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status{};
    if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        *error = std::string(path) + ": cannot read: not a regular file";
        return false;
    }
    // Once fdopen succeeds, file owns the descriptor and fclose closes it; only when it fails is
    // fd closed by hand. If open failed, fdopen is skipped and errno still holds the reason.
    FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        *error = std::string(path) + ": cannot read: " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    *shared = readable_by_others(fileno(file));
    // One byte more than allowed is asked for, so that a file of exactly 1048576 bytes passes and
    // a larger one is noticed without reading it all.
    text->resize(max_file_size + 1);
    size_t length = std::fread(text->data(), 1, text->size(), file);
    bool failed = std::ferror(file) != 0;
    int saved = errno;
    std::fclose(file);
    if (failed) {
        *error = std::string(path) + ": cannot read: " + std::strerror(saved);
        return false;
    }
    if (length > max_file_size) {
        *error = std::string(path) + ": larger than " + std::to_string(max_file_size >> 20) + " MB";
        return false;
    }
    text->resize(length);
    return true;
}

} // namespace

// Returns 0, or -1 with the reason in *error, which may be null if the caller does not want it.
// The config is built in a local and moved to *out as the last step, so after a failure the caller
// still has what *out held before.
int load_service_config(const char* path, service_config* out, std::string* error)
{
    std::string ignored;
    error = error != nullptr ? error : &ignored;
    if (path == nullptr || out == nullptr) {
        *error = "no configuration file";
        return -1;
    }
    std::string text;
    bool shared = false;
    if (!read_whole_file(path, &text, &shared, error)) {
        return -1;
    }
    toml::parse_result parsed = toml::parse(text, std::string_view(path));
    // Syntax errors come back in parsed, while the reader's are thrown as config_error; both reach
    // the caller with file, line and column in front.
    if (!parsed) {
        const toml::parse_error& failure = parsed.error();
        *error = std::string(path) + ":" + std::to_string(failure.source().begin.line) + ":" +
                 std::to_string(failure.source().begin.column) + ": " + std::string(failure.description());
        return -1;
    }
    service_config config;
    config.file = path;
    try {
        config_reader(path, shared, &config).read(parsed.table());
    } catch (const config_error& failure) {
        *error = failure.message;
        return -1;
    }
    *out = std::move(config);
    return 0;
}

// The pointer leads into config.devices and holds only while that vector is neither changed nor
// destroyed. It is null when no device has the name; upper and lower case differ.
const configured_device* find_configured_device(const service_config& config, std::string_view name)
{
    for (const configured_device& device : config.devices) {
        if (device.name == name) {
            return &device;
        }
    }
    return nullptr;
}

std::string service_config_summary(const service_config& config)
{
    auto yes_no = [](bool on) { return on ? "true" : "false"; };
    std::string out = "file: " + config.file + "\n";
    out += "poll: " + std::to_string(config.poll) + "\n";
    out += "control: " + config.control + "\n";
    out += std::string("log_changes: ") + yes_no(config.log_changes) + "\n";
    for (const configured_device& device : config.devices) {
        out += "device: " + device.name + "\n";
        out += "  address: " + device.address + "\n";
        out += "  eoj: " + hex_code(device.eoj, 6) + "\n";
        out += "  poll: " + std::to_string(device.poll) + "\n";
        out += "  properties:";
        for (uint8_t epc : device.properties) {
            out += " " + hex_code(epc, 2);
        }
        // An empty list stands for every readable property, which is why read_device refuses an
        // empty array and asks for the key to be left out.
        out += device.properties.empty() ? " every readable\n" : "\n";
    }
    const mqtt_settings& mqtt = config.mqtt;
    if (!mqtt.enabled) {
        out += "mqtt: off\n";
    } else {
        out += "mqtt: " + mqtt.url + "\n";
        // Says only whether a password is set. The url above holds none if it came through
        // read_mqtt_url, which refuses a ':' in the user part.
        out += std::string("  password: ") + (mqtt.password.empty() ? "(none)" : "(set)") + "\n";
        if (!mqtt.password_file.empty()) {
            out += "  password_file: " + mqtt.password_file + "\n";
        }
        out += "  ca: " + (mqtt.ca.empty() ? std::string("(system)") : mqtt.ca) + "\n";
        out += "  base: " + mqtt.base + "\n";
        out += "  ha_prefix: " + mqtt.ha_prefix + "\n";
        out += std::string("  ha: ") + yes_no(mqtt.ha) + "\n";
        out += "  remove_after: " + std::to_string(mqtt.remove_after) + "\n";
    }
    if (!config.metrics.enabled) {
        out += "metrics: off\n";
    } else {
        out += "metrics: " + config.metrics.address + ":" + std::to_string(config.metrics.port) + "\n";
    }
    return out;
}
