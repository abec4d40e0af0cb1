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
#include <unistd.h>

#include <toml++/toml.h>

namespace {

constexpr size_t max_file_size = 1u << 20;
constexpr size_t max_name_length = 64;
constexpr uint32_t max_eoj = 0xFFFFFF;

// The tables of the top level, after the options' keys.
constexpr std::string_view root_tables[] = {"device", "mqtt", "metrics", "model"};
constexpr std::string_view device_keys[] = {"name", "address", "eoj", "poll", "properties"};

// The first mistake found; caught where the load began.
struct config_error {
    std::string message;
};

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

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The keys of one table of the file: its options', then what else it holds.
std::vector<std::string_view> keys_of(std::string_view section, std::span<const std::string_view> more)
{
    std::vector<std::string_view> keys;
    for (const setting_option& option : setting_options()) {
        if (option.section == section) {
            keys.push_back(option.key);
        }
    }
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

class config_reader {
public:
    // shared: the file itself can be read by group or others.
    config_reader(std::string file, bool shared, service_settings* config)
        : file_(std::move(file)), shared_(shared), config_(config)
    {
    }

    void read(const toml::table& root);

private:
    std::string file_;
    bool shared_;
    service_settings* config_;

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
    bool boolean_at(const toml::node& node, std::string_view key) const;
    uint32_t code_at(const toml::node& node, const std::string& key, const char* example) const;

    configured_device read_device(const toml::table& table, std::map<std::string, uint32_t>* names) const;
    void read_options(const toml::table& table, std::string_view section);
    void read_mqtt(const toml::table& table);
    void read_password_file(const toml::node& node);
};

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
        fail(key.source(), "unknown key " + quoted_value(key.str()) + where + " (known: " + names + ")");
    }
}

const toml::node& config_reader::required(const toml::table& table, std::string_view key, const char* where) const
{
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        fail(table.source(), std::string(where) + ": missing " + quoted_value(key));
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

bool config_reader::boolean_at(const toml::node& node, std::string_view key) const
{
    return typed(node, key, toml::node_type::boolean, "true or false").as_boolean()->get();
}

// A code written as a hex string ("0x027D01") or as an integer; the caller checks its range.
uint32_t config_reader::code_at(const toml::node& node, const std::string& key, const char* example) const
{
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
    std::string found = node.is_string() ? quoted_value(node.as_string()->get()) : type_name(node);
    fail(node.source(), key + ": expected a hex string like " + example + " or an integer, found " + found);
}

void config_reader::read(const toml::table& root)
{
    check_keys(root, keys_of("", root_tables), "");
    read_options(root, "");
    if (const toml::node* node = root.get("device")) {
        const toml::array* devices = node->as_array();
        if (devices == nullptr) {
            fail(node->source(), std::string("device: expected [[device]] tables, found ") + type_name(*node));
        }
        std::map<std::string, uint32_t> names; // name -> line
        for (const toml::node& entry : *devices) {
            if (!entry.is_table()) {
                fail(entry.source(), std::string("device: expected [[device]] tables, found ") + type_name(entry));
            }
            config_->devices.push_back(read_device(*entry.as_table(), &names));
        }
    }
    if (const toml::node* node = root.get("mqtt")) {
        read_mqtt(*typed(*node, "mqtt", toml::node_type::table, "a table [mqtt]").as_table());
    }
    if (const toml::node* node = root.get("metrics")) {
        const toml::table& metrics = *typed(*node, "metrics", toml::node_type::table, "a table [metrics]").as_table();
        check_keys(metrics, keys_of("metrics", {}), " in [metrics]");
        config_->bridge.metrics = true; // the table alone turns the endpoint on, at its default address
        read_options(metrics, "metrics");
    }
    if (const toml::node* node = root.get("model")) {
        const toml::table& model = *typed(*node, "model", toml::node_type::table, "a table [model]").as_table();
        check_keys(model, keys_of("model", {}), " in [model]");
        read_options(model, "model");
    }
    std::string why;
    if (const setting_option* option = settings_conflict(*config_, &why)) {
        const toml::table& table = *root.get(option->section)->as_table();
        fail(table.get(option->key)->source(), std::string(option->key) + ": " + why);
    }
}

// Every option of one table, each through its validator into the record.
void config_reader::read_options(const toml::table& table, std::string_view section)
{
    const std::string directory = directory_of(file_);
    for (const setting_option& option : setting_options()) {
        const toml::node* node = option.section == section ? table.get(option.key) : nullptr;
        if (node == nullptr) {
            continue;
        }
        setting_input input;
        input.type = option.type;
        std::string text;
        switch (option.type) {
        case setting_type::integer:
            input.integer = typed(*node, option.key, toml::node_type::integer, "an integer").as_integer()->get();
            break;
        case setting_type::boolean: input.boolean = boolean_at(*node, option.key); break;
        case setting_type::text:
            text = text_at(*node, option.key);
            input.text = text;
            break;
        }
        input.directory = directory;
        const char* manager = std::getenv("CREDENTIALS_DIRECTORY");
        input.credentials = manager != nullptr ? manager : "";
        setting_value value;
        std::string why;
        if (!option.check(option, input, &value, &why)) {
            fail(node->source(), std::string(option.key) + ": " + why);
        }
        option.land(config_, std::move(value));
    }
}

configured_device config_reader::read_device(const toml::table& table, std::map<std::string, uint32_t>* names) const
{
    check_keys(table, device_keys, " in [[device]]");
    configured_device device;

    const toml::node& name = required(table, "name", "[[device]]");
    device.name = text_at(name, "name");
    if (device.name.size() > max_name_length ||
        !std::all_of(device.name.begin(), device.name.end(), is_name_character)) {
        fail(name.source(), "name: " + quoted_value(device.name) + " is not a name of up to " +
                                std::to_string(max_name_length) + " letters, digits, '-' and '_'");
    }
    if (auto [first, added] = names->emplace(device.name, name.source().begin.line); !added) {
        fail(name.source(), "name: " + quoted_value(device.name) + " is already the name of the device at line " +
                                std::to_string(first->second));
    }

    const toml::node& address = required(table, "address", "[[device]]");
    device.address = text_at(address, "address");
    in_addr parsed{};
    if (inet_pton(AF_INET, device.address.c_str(), &parsed) != 1) {
        fail(address.source(), "address: " + quoted_value(device.address) + " is not an IPv4 address like 192.168.1.20");
    }
    uint32_t host = ntohl(parsed.s_addr);
    if (host == 0 || host == 0xFFFFFFFF || (host >> 28) == 0xE) {
        fail(address.source(), "address: " + device.address + " is not the address of one host");
    }

    const toml::node& eoj = required(table, "eoj", "[[device]]");
    device.eoj = code_at(eoj, "eoj", "0x027D01");
    if (device.eoj > max_eoj) {
        fail(eoj.source(), "eoj: " + hex_code(device.eoj, 6) + " is out of range (0x000001 to 0xFFFFFF)");
    }
    if ((device.eoj & 0xFF) == 0) {
        fail(eoj.source(), "eoj: " + hex_code(device.eoj, 6) + " has instance 0, which means every instance");
    }

    device.poll = config_->poll;
    if (const toml::node* poll = table.get("poll")) {
        // The same rule as the file's own poll.
        const setting_option& rule = *find_file_option("", "poll");
        setting_input input;
        input.type = setting_type::integer;
        input.integer = typed(*poll, "poll", toml::node_type::integer, "an integer").as_integer()->get();
        setting_value value;
        std::string why;
        if (!rule.check(rule, input, &value, &why)) {
            fail(poll->source(), "poll: " + why);
        }
        device.poll = static_cast<unsigned>(std::get<uint64_t>(value));
    }

    if (const toml::node* node = table.get("properties")) {
        const toml::array& list = *typed(*node, "properties", toml::node_type::array, "an array of EPCs").as_array();
        if (list.empty()) {
            fail(node->source(), "properties: empty; leave the key out to poll every readable property");
        }
        for (size_t i = 0; i < list.size(); i++) {
            std::string key = "properties[" + std::to_string(i) + "]";
            uint32_t epc = code_at(list[i], key, "0xE4");
            if (epc < 0x80 || epc > 0xFF) {
                fail(list[i].source(), key + ": " + hex_code(epc, 2) + " is not a property code (0x80 to 0xFF)");
            }
            if (std::find(device.properties.begin(), device.properties.end(), epc) != device.properties.end()) {
                fail(list[i].source(), key + ": " + hex_code(epc, 2) + " is listed twice");
            }
            device.properties.push_back(static_cast<uint8_t>(epc));
        }
    }

    for (const configured_device& other : config_->devices) {
        if (other.address == device.address && other.eoj == device.eoj) {
            fail(eoj.source(), "eoj: " + hex_code(device.eoj, 6) + " at " + device.address +
                                   " is already the device " + quoted_value(other.name));
        }
    }
    return device;
}

void config_reader::read_password_file(const toml::node& node)
{
    std::string why;
    std::string warning;
    bridge_settings& bridge = config_->bridge;
    if (!::read_password_file(bridge.password_file, &bridge.broker.password, &why, &warning)) {
        fail(node.source(), "password_file: " + why);
    }
    bridge.broker.has_password = true;
    if (!warning.empty()) {
        warn(node.source(), warning);
    }
}

void config_reader::read_mqtt(const toml::table& table)
{
    check_keys(table, keys_of("mqtt", {}), " in [mqtt]");
    const toml::node& url = required(table, "url", "[mqtt]");
    // One password, from one place.
    const toml::node* password = table.get("password");
    const toml::node* password_file = table.get("password_file");
    if (password != nullptr && password_file != nullptr) {
        fail(password_file->source(), "password_file: password is given too; keep one of them");
    }
    read_options(table, "mqtt");
    size_t begin = 0;
    size_t end = 0;
    const bool url_password = url_password_span(url.value_or(std::string_view{}), &begin, &end);
    if (url_password && (password != nullptr || password_file != nullptr)) {
        const toml::node& second = password != nullptr ? *password : *password_file;
        fail(second.source(), std::string(password != nullptr ? "password" : "password_file") +
                                  ": the url holds a password too; keep one of them");
    }
    if (password_file != nullptr) {
        read_password_file(*password_file);
    }
    if (shared_ && (password != nullptr || url_password)) {
        warn((password != nullptr ? *password : url).source(),
             "password in " + file_ + ", which group or others can read (chmod 600 it, or use password_file)");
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

int load_service_config(const char* path, service_settings* out, std::string* error)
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
    if (!parsed) {
        const toml::parse_error& failure = parsed.error();
        *error = std::string(path) + ":" + std::to_string(failure.source().begin.line) + ":" +
                 std::to_string(failure.source().begin.column) + ": " + std::string(failure.description());
        return -1;
    }
    service_settings config;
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

const configured_device* find_configured_device(const service_settings& config, std::string_view name)
{
    for (const configured_device& device : config.devices) {
        if (device.name == name) {
            return &device;
        }
    }
    return nullptr;
}
