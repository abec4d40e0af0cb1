/*
 * Turns options from the command line or the configuration into checked fields of
 * service_settings. A single table drives it: a row ties a command-line spelling and a file
 * section and key to a validator, which parses the text into a setting_value, and to a landing
 * function, which stores that value in the right record. Callers look up a row, run its validator
 * to get a given_setting, pass the collected settings to apply_given_settings, and then call
 * settle_given_settings, which reads the password files and checks combinations that no single row
 * can judge. Refusals travel back as false or as the option to blame, with the reason in *why. The
 * rest works out default paths for the control socket and the history, and renders values and
 * settings as readable text.
 */
#include "service/service_settings.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cctype>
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

// Both the size of the read buffer in read_password_file and the limit on a password's first line,
// so the two cannot drift apart.
constexpr size_t max_password_size = 4096;
// One byte of sun_path is kept for the terminating NUL. On Linux, where the array has 108 bytes,
// this leaves 107 for the path.
constexpr size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

// Joins without adding a separator, so a directory that is not empty must bring its own trailing
// slash: "/etc/x/" and "ca.pem" give "/etc/x/ca.pem", and an empty directory leaves the path
// relative. An absolute path ignores the directory. The path must not be empty, because front() is
// read first; the validators call nonempty before coming here.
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

// A whole number within the row's range: an integer in the file, decimal digits on the
// command line; unit names what it counts in the messages ("" for a plain count).
bool check_whole(const setting_option& option, const setting_input& input, setting_value* value, std::string* why,
                 std::string_view unit)
{
    // Carries its own leading space, so a plain count leaves no gap in a message: "(1 to 50
    // seconds)" with a unit, "(1 to 50)" without.
    const std::string counted = unit.empty() ? std::string() : " " + std::string(unit);
    std::string shown;
    uint64_t number = 0;
    bool in_range = false;
    // Both branches only fill shown, number and in_range, so a range refusal reads the same
    // whichever form the value came in.
    if (input.type == setting_type::integer) {
        shown = std::to_string(input.integer);
        // The sign is tested before the casts. Cast to uint64_t first, -1 would become the largest
        // 64-bit value and be compared as a huge number instead of a negative one.
        in_range = input.integer >= 0 && static_cast<uint64_t>(input.integer) >= option.min &&
                   static_cast<uint64_t>(input.integer) <= option.max;
        number = static_cast<uint64_t>(input.integer);
    } else {
        shown = std::string(input.text);
        const char* end = input.text.data() + input.text.size();
        auto [stop, error] = std::from_chars(input.text.data(), end, number, 10);
        // Overflow is let through here on purpose: twenty-five digits are still a whole number, so
        // they get the range message below rather than "expected a whole number". Requiring stop
        // to reach the end refuses "30s", and a leading minus fails too because from_chars takes
        // no sign for an unsigned type.
        if (input.text.empty() || stop != end || (error != std::errc{} && error != std::errc::result_out_of_range)) {
            *why = "expected a whole number" + (unit.empty() ? std::string() : " of" + counted) + ", found " +
                   quoted_value(input.text);
            return false;
        }
        // On overflow from_chars leaves number unchanged at 0, so the error has to be tested as
        // well; with a minimum of 0 the value would otherwise pass as 0.
        in_range = error == std::errc{} && number >= option.min && number <= option.max;
    }
    if (!in_range) {
        *why = shown + " is out of range (" + std::to_string(option.min) + " to " + std::to_string(option.max) +
               counted + ")";
        return false;
    }
    *value = number;
    return true;
}

// The word "seconds" reaches only the messages, never the value. check_days searches those
// messages for it, so a change to the word or to the wording in check_whole has to be made there
// too.
bool check_seconds(const setting_option& option, const setting_input& input, setting_value* value, std::string* why)
{
    return check_whole(option, input, value, why, "seconds");
}

bool check_count(const setting_option& option, const setting_input& input, setting_value* value, std::string* why)
{
    return check_whole(option, input, value, why, "");
}

bool check_bytes(const setting_option& option, const setting_input& input, setting_value* value, std::string* why)
{
    return check_whole(option, input, value, why, "bytes");
}

// Days within the row's range, read as check_seconds reads seconds.
bool check_days(const setting_option& option, const setting_input& input, setting_value* value, std::string* why)
{
    // The number itself needs no conversion: the row's min and max are already in days and the
    // value is stored as given. Only the refusal's wording is corrected below.
    if (check_seconds(option, input, value, why)) {
        return true;
    }
    // The suffix " seconds)" is nine characters long, the length cut off here. "4000 is out of
    // range (1 to 3650 seconds)" becomes "4000 is out of range (1 to 3650 days)".
    if (why->ends_with(" seconds)")) {
        why->replace(why->size() - 9, 9, " days)");
    }
    // This message ends with the quoted input, so the suffix test above does not match it and the
    // text is written anew.
    if (why->find("whole number of seconds") != std::string::npos) {
        *why = "expected a whole number of days, found " + quoted_value(input.text);
    }
    return false;
}

// Cannot fail, and so leaves the reason parameter unnamed. For a command-line switch the boolean
// is the row's switch_value, not a fixed true: "--no-ha" carries false and so stores false in the
// ha field.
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
    // Refused at this point because a longer path could not be copied whole into sockaddr_un with
    // its terminating NUL.
    if (input.text.size() > max_socket_path) {
        *why = "longer than a socket path may be (" + std::to_string(max_socket_path) + " bytes)";
        return false;
    }
    *value = std::string(input.text);
    return true;
}

// The parsed endpoint, not the text, becomes the value, so landing it needs no second parse. The
// parser receives why directly and its wording reaches the user unchanged.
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
    // Compared before the path is resolved, since check_file_path would turn the word into a file
    // of that name beside the configuration. A file really called off can still be named as
    // "./off".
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
    // The cast to unsigned char is required: isalnum has undefined behaviour for a negative char,
    // which is what a byte above 0x7F is where char is signed.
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
    // The credentials directory gets the slash that beside does not add, while the configuration's
    // directory is used as it stands. An absolute path is unaffected by either.
    std::string base = input.credentials.empty() ? std::string(input.directory) : std::string(input.credentials) + "/";
    *value = beside(base, input.text);
    return true;
}

// Levels joined by '/', none empty, no wildcard, no control character, at most 200 bytes.
bool check_topic_prefix(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    std::string_view topic = input.text;
    // Size, control characters, encoding and shape are tested in that order, and the first failure
    // decides the message. An over-long prefix is refused without being quoted, so the message
    // stays short.
    if (topic.size() > MAX_TOPIC_PREFIX) {
        *why = "longer than a topic prefix may be (" + std::to_string(MAX_TOPIC_PREFIX) + " bytes)";
        return false;
    }
    // Bytes are compared as unsigned; as signed chars, the bytes of a multi-byte UTF-8 character
    // would be negative, fall below 0x20 and be refused as control characters.
    if (std::any_of(topic.begin(), topic.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        *why = quoted_value(topic) + " holds a control character";
        return false;
    }
    // MQTT takes topics in UTF-8 alone: a broker drops the link of a client that publishes others.
    if (utf8_replaced(topic) != topic) {
        *why = quoted_value(topic) + " is not UTF-8";
        return false;
    }
    // An empty level shows up as a slash at either end or as two in a row, so "home/energy" passes
    // while "/home", "home/" and "home//energy" do not. The empty test comes before front() and
    // back(), which need at least one character.
    if (topic.empty() || topic.find_first_of("+#") != std::string_view::npos || topic.front() == '/' ||
        topic.back() == '/' || topic.find("//") != std::string_view::npos) {
        *why = quoted_value(topic) + " is not a topic prefix (levels joined by '/', no '+' or '#')";
        return false;
    }
    *value = std::string(topic);
    return true;
}

// Counted in bytes, which equals characters here because check_client_id refuses anything but
// single-byte characters.
constexpr size_t max_client_id = 64;

// Letters, digits and "-_.:", which every broker takes in a client id.
bool check_client_id(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    if (!nonempty(input, why)) {
        return false;
    }
    // Worked out before the length is looked at so that both failures share one message, which
    // names the limit and the allowed characters together.
    const bool fits = std::all_of(input.text.begin(), input.text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ':';
    });
    if (input.text.size() > max_client_id || !fits) {
        *why = quoted_value(input.text) + " is not a client id of up to " + std::to_string(max_client_id) +
               " letters, digits, '-', '_', '.' and ':'";
        return false;
    }
    *value = std::string(input.text);
    return true;
}

// The MQTT versions the bridge speaks; 5 asks the broker to hold back what the bridge would refuse.
bool check_mqtt_protocol(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    // The file may hold 5 as an integer or either version as text. Both are brought to text here,
    // so the integer 5 and the string "5" store the same value and the field is always one of the
    // two strings compared below.
    const std::string given = input.type == setting_type::integer ? std::to_string(input.integer) : std::string(input.text);
    if (given != "5" && given != "3.1.1") {
        *why = "expected 5 or \"3.1.1\", found " + quoted_value(given);
        return false;
    }
    *value = given;
    return true;
}

// Compares plain ASCII ranges instead of calling isalnum, so the result does not depend on the
// locale and no cast is needed. The route-B ID and password checks share it.
bool is_letter_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Never echoed: the ID is a credential too.
bool check_broute_id(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    // The refusal reports only the length found. A value of the right length with a wrong
    // character gets the same message, with the expected count in both places.
    if (input.text.size() != BROUTE_ID_SIZE || !std::all_of(input.text.begin(), input.text.end(), is_letter_or_digit)) {
        *why = "the route-B ID is the " + std::to_string(BROUTE_ID_SIZE) + " letters and digits the utility issued; found " +
               std::to_string(input.text.size()) + " characters (the value is not shown)";
        return false;
    }
    *value = std::string(input.text);
    return true;
}

// The user's maker names, read now so that a bad row refuses the settings.
bool check_maker_codes(const setting_option&, const setting_input& input, setting_value* value, std::string* why)
{
    if (!nonempty(input, why)) {
        return false;
    }
    // Filled completely before it is moved into the value, so a failed load leaves *value as it
    // was. The loaded rows travel in the setting_value itself, and landing them does not touch the
    // file again.
    maker_rows rows;
    if (!load_maker_rows(beside(input.directory, input.text), &rows, why)) {
        return false;
    }
    *value = std::move(rows);
    return true;
}

// One of the words the row allows.
bool check_broute_word(const setting_option& option, const setting_input& input, setting_value* value, std::string* why)
{
    static constexpr std::string_view dialects[] = {"detect", "single-hop", "dual"};
    static constexpr std::string_view outputs[] = {"hex", "binary"};
    // Only the key "dialect" is singled out; every other row using this validator gets the output
    // words. Another word-valued row needs its own case here, or it would accept "hex" and
    // "binary".
    std::span<const std::string_view> words = option.key == "dialect" ? std::span<const std::string_view>(dialects)
                                                                      : std::span<const std::string_view>(outputs);
    if (std::find(words.begin(), words.end(), input.text) == words.end()) {
        std::string known;
        // The message is built from the same array the test used, so a word added there appears in
        // it at once: expected one of "hex, binary" for the output row.
        for (std::string_view word : words) {
            known += (known.empty() ? "" : ", ") + std::string(word);
        }
        *why = "expected one of " + known + ", found " + quoted_value(input.text);
        return false;
    }
    *value = std::string(input.text);
    return true;
}

// Stores the parsed address, ready for land_metrics or land_web to move into place. As with the
// broker URL, the parser supplies the reason itself.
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
// The owner_of overloads choose a record from the class inside the pointer-to-member type:
// &bridge_settings::base selects settings.bridge, &model_budget::nodes selects settings.model. The
// pointer's value is not used. A new nested record needs its own overload before into can be used
// with its fields.
template <typename T> bridge_settings& owner_of(service_settings& settings, T bridge_settings::*)
{
    return settings.bridge;
}
template <typename T> model_budget& owner_of(service_settings& settings, T model_budget::*)
{
    return settings.model;
}
template <typename T> broute_settings& owner_of(service_settings& settings, T broute_settings::*)
{
    return settings.broute;
}

template <typename T> history_config& owner_of(service_settings& settings, T history_config::*)
{
    return settings.history;
}

// Into one field of the record: numbers as the field's type, the rest as they are.
template <auto member> void into(service_settings* settings, setting_value&& value)
{
    // Binding a reference lets decltype give the exact field type, which decides below which
    // alternative of the variant is read.
    auto& field = owner_of(*settings, member).*member;
    using field_type = std::remove_reference_t<decltype(field)>;
    // bool counts as integral in C++ but is held in the variant as bool, so it must take the other
    // branch; std::get<uint64_t> would throw std::bad_variant_access for a switch.
    if constexpr (std::is_integral_v<field_type> && !std::is_same_v<field_type, bool>) {
        // The cast narrows without a check. The row's max is what keeps a number within the
        // field's type, so raising a max or shrinking a field means looking at the other.
        field = static_cast<field_type>(std::get<uint64_t>(value));
    } else {
        // Validator and field must agree on the type: a row whose validator stores a string for a
        // listen_address field compiles, but throws std::bad_variant_access when it lands.
        field = std::move(std::get<field_type>(value));
    }
}

// A URL names the broker, and so turns the bridge on.
void land_broker(service_settings* settings, setting_value&& value)
{
    // Replaces the whole endpoint, including any password and has_password already there. A
    // separate password therefore has to land after the URL to survive.
    settings->bridge.broker = std::move(std::get<mqtt_endpoint>(value));
    settings->bridge.mqtt = true;
}

// Sets only the password parts of the endpoint and leaves bridge.mqtt alone, so a password by
// itself does not turn the bridge on.
void land_password(service_settings* settings, setting_value&& value)
{
    settings->bridge.broker.password = std::move(std::get<std::string>(value));
    settings->bridge.broker.has_password = true;
}

// A device turns the route-B link on.
void land_broute_device(service_settings* settings, setting_value&& value)
{
    settings->broute.device = std::move(std::get<std::string>(value));
    settings->broute.enabled = true;
}

// Giving an address is what enables the listener; land_web follows the same pattern. Plain into
// would store the address but leave the flag unset.
void land_metrics(service_settings* settings, setting_value&& value)
{
    settings->bridge.metrics_at = std::move(std::get<listen_address>(value));
    settings->bridge.metrics = true;
}

void land_web(service_settings* settings, setting_value&& value)
{
    settings->bridge.web_at = std::move(std::get<listen_address>(value));
    settings->bridge.web = true;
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
    { "--mqtt-client-id=",      "mqtt",    "client_id",     st::text,    check_client_id,       into<&bridge_settings::client_id>,              0,   0,                        false, false },
    { "--mqtt-protocol=",       "mqtt",    "protocol",      st::version, check_mqtt_protocol,   into<&bridge_settings::protocol>,               0,   0,                        false, false },
    { "--mqtt-base=",           "mqtt",    "base",          st::text,    check_topic_prefix,    into<&bridge_settings::base>,                   0,   0,                        false, false },
    { "--ha-prefix=",           "mqtt",    "ha_prefix",     st::text,    check_topic_prefix,    into<&bridge_settings::ha_prefix>,              0,   0,                        false, false },
    { "--no-ha",                "mqtt",    "ha",            st::boolean, check_switch,          into<&bridge_settings::ha>,                     0,   0,                        false, false },
    { "--ha-named-only",        "mqtt",    "ha_named_only", st::boolean, check_switch,          into<&bridge_settings::ha_named_only>,          0,   0,                        true,  false },
    { "--mqtt-remove-after=",   "mqtt",    "remove_after",  st::integer, check_seconds,         into<&bridge_settings::remove_after_s>,         0,   MAX_REMOVE_AFTER_SECONDS, false, false },
    { "--metrics=",             "metrics", "listen",        st::text,    check_listen,          land_metrics,                                   0,   0,                        false, false },
    { "--model-nodes=",         "model",   "nodes",         st::integer, check_count,           into<&model_budget::nodes>,                     1,   MODEL_NODES_MAX,          false, false },
    { "--model-objects-per-node=", "model", "objects_per_node", st::integer, check_count,       into<&model_budget::objects_per_node>,          1,   MODEL_OBJECTS_MAX,        false, false },
    { "--model-value-bytes=",   "model",   "value_bytes_per_object", st::integer, check_bytes,  into<&model_budget::value_bytes_per_object>,    1,   MODEL_VALUE_BYTES_MAX,    false, false },
    { "--model-total-bytes=",   "model",   "total_bytes",   st::integer, check_bytes,           into<&model_budget::total_bytes>,               MODEL_TOTAL_BYTES_MIN, MODEL_TOTAL_BYTES_MAX, false, false },
    { "--maker-codes=",         "",        "maker_codes",   st::text,    check_maker_codes,     into<&bridge_settings::makers>,                 0,   0,                        false, false },
    { "--broute=",              "broute",  "device",        st::text,    check_file_path,       land_broute_device,                             0,   0,                        false, false },
    { "--broute-id=",           "broute",  "id",            st::text,    check_broute_id,       into<&broute_settings::id>,                     0,   0,                        false, true  },
    { "--broute-password-file=", "broute", "password_file", st::text,    check_credential_path, into<&broute_settings::password_file>,          0,   0,                        false, false },
    { "--broute-poll=",         "broute",  "poll",          st::integer, check_seconds,         into<&broute_settings::poll>,                   10,  MAX_POLL_SECONDS,         false, false },
    { "--broute-dialect=",      "broute",  "dialect",       st::text,    check_broute_word,     into<&broute_settings::dialect>,                0,   0,                        false, false },
    { "--broute-output=",       "broute",  "output",        st::text,    check_broute_word,     into<&broute_settings::output>,                 0,   0,                        false, false },
    { "--broute-republish",     "broute",  "republish",     st::boolean, check_switch,          into<&broute_settings::republish>,              0,   0,                        true,  false },
    { "--broute-cache=",        "broute",  "cache",         st::text,    check_file_path,       into<&broute_settings::cache>,                  0,   0,                        false, false },
    { "--web=",                 "web",     "listen",        st::text,    check_listen,          land_web,                                       0,   0,                        false, false },
    { "--web-read-only",        "web",     "read_only",     st::boolean, check_switch,          into<&bridge_settings::web_read_only>,          0,   0,                        true,  false },
    { "--web-password-file=",   "web",     "password_file", st::text,    check_credential_path, into<&bridge_settings::web_password_file>,      0,   0,                        false, false },
    { "--web-cert=",            "web",     "cert",          st::text,    check_file_path,       into<&bridge_settings::web_cert>,               0,   0,                        false, false },
    { "--web-key=",             "web",     "key",           st::text,    check_file_path,       into<&bridge_settings::web_key>,                0,   0,                        false, false },
    { "",                       "history", "path",          st::text,    check_history_path,    into<&history_config::path>,                    0,   0,                        false, false },
    { "",                       "history", "keep_raw_days", st::integer, check_days,            into<&history_config::keep_raw_days>,           1,   3650,                     false, false },
    { "",                       "history", "keep_buckets_days", st::integer, check_days,        into<&history_config::keep_buckets_days>,       1,   36500,                    false, false },
    { "",                       "history", "tz",            st::text,    check_zone,            into<&history_config::tz>,                      0,   0,                        false, false },
    { "",                       "history", "interpolate",   st::boolean, check_switch,          into<&history_config::interpolate>,             0,   0,                        true,  false },
    { "--history-series=",      "history", "series",        st::integer, check_count,           into<&history_config::series>,                  1,   HISTORY_SERIES_MAX,       false, false },
};
// clang-format on

bool takes_value(std::string_view command) { return command.ends_with('='); }

// Dereferences the lookup without a test, so the key must exist in the "mqtt" section of the
// table. settings_conflict passes only "ca", "password" and "password_file", and renaming one of
// those rows means changing it there as well.
const setting_option& option_of_key(std::string_view key)
{
    return *find_file_option("mqtt", key);
}

} // namespace

// The span views a table with static storage, so pointers to its rows stay valid for the whole
// run. given_setting keeps such a pointer, and options are compared by address elsewhere.
std::span<const setting_option> setting_options() { return option_table; }

// A value is secret either because its row says so or because it is a broker URL with a password
// inside. The second case depends on the text, so the row's flag alone is not enough to decide
// whether a value may be shown.
bool is_secret_value(const setting_option& option, std::string_view text)
{
    // url_password_span needs somewhere to report the position; only its yes or no is used here.
    size_t begin = 0;
    size_t end = 0;
    return option.secret || (option.land == land_broker && url_password_span(text, &begin, &end));
}

// Takes a descriptor, so the answer concerns the very file that was opened even if the path is
// replaced meanwhile. Mode 0640 gives true and 0600 false. A failed fstat or anything but a
// regular file also gives false, meaning only that there is nothing to warn about.
bool readable_by_others(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

const setting_option* find_command_option(std::string_view arg)
{
    for (const setting_option& option : option_table) {
        // Rows that exist only in the file have an empty command. Without this skip, an empty
        // argument would equal the first of them and be taken for that option.
        if (option.command.empty()) {
            continue;
        }
        // The '=' is part of the stored prefix, which keeps similar names apart: "--web=" does not
        // match "--web-cert=x", and "--poll" without a value matches nothing. A switch must match
        // exactly.
        if (takes_value(option.command) ? arg.starts_with(option.command) : arg == option.command) {
            return &option;
        }
    }
    return nullptr;
}

// Keys outside a section are found with an empty section name. The pair is needed because keys
// repeat: "poll" exists at the top level and under "broute", and "password_file" under three
// sections.
const setting_option* find_file_option(std::string_view section, std::string_view key)
{
    for (const setting_option& option : option_table) {
        if (option.section == section && option.key == key) {
            return &option;
        }
    }
    return nullptr;
}

// Expects the row that find_command_option returned for this same arg, since the prefix is cut off
// by length without being compared again. Directory and credentials keep their defaults in the
// input, as no configuration file is involved.
bool read_command_option(const setting_option& option, std::string_view arg, given_setting* given, std::string* why)
{
    setting_input input;
    if (takes_value(option.command)) {
        input.text = arg.substr(option.command.size());
    } else {
        input.type = setting_type::boolean;
        input.boolean = option.switch_value;
    }
    // Set before the check, so the caller can tell which option was refused even when this returns
    // false.
    given->option = &option;
    return option.check(option, input, &given->value, why);
}

// Writes already validated values over the settings in the order given, so for a repeated option
// the last one wins. No file is read here; password paths are only stored, and
// settle_given_settings reads them afterwards.
void apply_given_settings(std::span<const given_setting> given, service_settings* settings)
{
    // Looks for the landing function rather than a key, so any row that sets the broker counts.
    bool names_broker = std::any_of(given.begin(), given.end(), [](const given_setting& g) {
        return g.option->land == land_broker;
    });
    // Cleared before the loop and not during it, so a CA or password file given together with the
    // new URL lands afterwards and is kept. The topic prefixes, client id and other bridge fields
    // stay as they were.
    if (names_broker) {
        // The file's password and CA were for the file's broker.
        settings->bridge.broker = mqtt_endpoint{};
        settings->bridge.password_file.clear();
        settings->bridge.ca_file.clear();
    }
    for (const given_setting& setting : given) {
        // Landing functions move out of what they receive. The copy keeps the caller's list
        // intact, so settle_given_settings can be handed the same one.
        setting_value value = setting.value;
        setting.option->land(settings, std::move(value));
    }
}

// Checks only the finished settings, whatever their source, and changes none of them. The returned
// row tells the caller which option to blame; null means there is no conflict.
const setting_option* settings_conflict(const service_settings& settings, std::string* why)
{
    const bridge_settings& bridge = settings.bridge;
    if (!bridge.ca_file.empty() && !bridge.broker.tls) {
        *why = "a CA certificate is for an mqtts:// broker";
        return &option_of_key("ca");
    }
    if ((bridge.broker.has_password || !bridge.password_file.empty()) && bridge.broker.user.empty()) {
        *why = "a password needs a user: mqtt://user@host";
        // Blames the password file if one is set, otherwise the password key. A password inside a
        // URL without a user also ends up under the "password" key.
        return &option_of_key(bridge.password_file.empty() ? "password" : "password_file");
    }
    return nullptr;
}

// Run after apply_given_settings with the same list, because it reads the paths and flags that
// landing has stored. It returns the option at fault or null. The warning about file permissions
// goes into *warning and does not stop anything.
const setting_option* settle_given_settings(std::span<const given_setting> given, service_settings* settings,
                                            std::string* why, std::string* warning)
{
    // Answers with the row itself when that mqtt key is in the given list, else null, so the
    // result serves both as the test and as the option to blame.
    auto given_option = [&](std::string_view key) -> const setting_option* {
        const setting_option* option = find_file_option("mqtt", key);
        return std::any_of(given.begin(), given.end(), [&](const given_setting& g) { return g.option == option; })
                   ? option
                   : nullptr;
    };
    bridge_settings& bridge = settings->bridge;
    if (const setting_option* file = given_option("password_file")) {
        // The clash counts only if the URL is in this list too. Without it, has_password may come
        // from settings applied earlier, and the newly given password file then simply replaces
        // that password.
        if (given_option("url") != nullptr && bridge.broker.has_password) {
            *why = "the url holds a password too; keep one of them";
            return file;
        }
        if (!read_password_file(bridge.password_file, &bridge.broker.password, why, warning)) {
            return file;
        }
        // Set only after a successful read, and before settings_conflict runs at the end, which
        // uses it to insist on a user.
        bridge.broker.has_password = true;
    }
    broute_settings& broute = settings->broute;
    const setting_option* broute_file = find_file_option("broute", "password_file");
    const bool broute_file_given = std::any_of(given.begin(), given.end(), [&](const given_setting& g) { return g.option == broute_file; });
    // Read only when given in this list, so a password already in the settings is kept otherwise.
    // The shape check comes straight after the read, where the message can still refer to the
    // file's first line.
    if (broute_file_given) {
        if (!read_password_file(broute.password_file, &broute.password, why, warning) ||
            !check_broute_password(broute.password, why)) {
            return broute_file;
        }
    }
    // Tested after the password file has been read, so an empty password here means that no source
    // supplied one. With only a device given, the missing ID is reported first and the password on
    // the next try.
    if (broute.enabled && broute.id.empty()) {
        *why = "the route-B link needs the ID the utility issued";
        return find_file_option("broute", "id");
    }
    if (broute.enabled && broute.password.empty()) {
        *why = "the route-B link needs the password the utility issued, in a file";
        return broute_file;
    }
    return settings_conflict(*settings, why);
}

// Gives only the length found, and mentions the character set just when the length is right. A
// password one character short is thus told about its length and not about its letters.
bool check_broute_password(const std::string& password, std::string* why)
{
    if (password.size() != BROUTE_PASSWORD_SIZE || !std::all_of(password.begin(), password.end(), is_letter_or_digit)) {
        *why = "the route-B password is the " + std::to_string(BROUTE_PASSWORD_SIZE) +
               " letters and digits the utility issued; the file's first line has " + std::to_string(password.size()) +
               " characters" + (password.size() == BROUTE_PASSWORD_SIZE ? " that are not all letters and digits" : "") +
               " (the value is not shown)";
        return false;
    }
    return true;
}

// Takes the first line of the file as the password, without its line ending, and ignores whatever
// follows. *password is written only on success; a refusal leaves it unchanged and puts the
// reason, naming the path but not the content, in *why.
bool read_password_file(const std::string& path, std::string* password, std::string* why, std::string* warning)
{
    // Non-blocking: a FIFO without a writer must not hold up a start or a reload.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Only a warning: the password is still read and used.
    if (readable_by_others(fd)) {
        *warning = "password_file " + path + " can be read by group or others (chmod 600 it)";
    }
    // Allocated at full size once, so the string never grows and leaves no copy of the password
    // behind in memory freed by a reallocation.
    std::string text(max_password_size, '\0');
    size_t length = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends. An interrupted call is simply tried again.
    while (length < text.size()) {
        ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved first because close may overwrite it before the message is built.
            int saved = errno;
            close(fd);
            // Earlier rounds of the loop may already have read part of the password.
            // explicit_bzero is used because the compiler may drop a plain memset on memory that
            // is not read again.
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
    // The view is limited to the bytes read, leaving the zero fill behind them out of the search.
    size_t end = std::string_view(text.data(), length).find('\n');
    // A full buffer without a newline means the line may go on, so it is refused rather than cut
    // to a wrong password. Even a file of exactly 4096 bytes with no newline is refused; with a
    // newline, the line can have up to 4095 bytes.
    if (end == std::string::npos && length == max_password_size) {
        explicit_bzero(text.data(), text.size());
        *why = "the first line of " + path + " is longer than " + std::to_string(max_password_size) + " bytes";
        return false;
    }
    // Without a newline, end is npos, the largest size_t, so min picks length and a file with no
    // final newline still works.
    size_t line = std::min(end, length);
    // Accepts files with Windows line endings: "secret\r\n" has its newline at index 7, and
    // dropping the '\r' leaves the 6 bytes of the word.
    if (line > 0 && text[line - 1] == '\r') {
        --line;
    }
    // Tested after the '\r' is removed, so a file that begins with a bare "\r\n" counts as empty
    // too, as does a file with no bytes at all.
    if (line == 0) {
        *why = "the first line of " + path + " is empty";
        return false;
    }
    password->assign(text.data(), line);
    // The buffer held the password: nothing of it stays behind.
    explicit_bzero(text.data(), text.size());
    return true;
}

// An explicit path wins. Settings that came from a file use the fixed default whoever runs the
// process, and only a run without a file gets the per-user choice.
std::string control_socket_of(const service_settings& settings)
{
    if (!settings.control.empty()) {
        return settings.control;
    }
    return settings.file.empty() ? default_control_path() : DEFAULT_CONTROL_SOCKET;
}

// Root gets the fixed path. Other users get one in their own runtime directory, taken from
// XDG_RUNTIME_DIR only if that is absolute. Otherwise the usual location is built from the
// effective user id: 1000 gives "/run/user/1000/tavrisk.sock".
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
        // Measured from the current position, so a valid multi-byte character is copied whole. A
        // length of 0 marks a byte that starts no valid sequence.
        size_t length = utf8_sequence_length(text.substr(i));
        // The backslash is escaped as well, so that input already containing \x41 as four
        // characters comes out as \x5Cx41 and cannot be mistaken for an escaped byte.
        if (length == 0 || byte < 0x20 || byte == 0x7F || byte == '\\' || extra.find(text[i]) != extra.npos) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
            // Moves on by a single byte after an escape, so a valid character right after a broken
            // byte is still recognised.
            length = 1;
        } else {
            out += text.substr(i, length);
        }
        i += length;
    }
    return out;
}

} // namespace

// Leaves quotation marks as they are, for text that is not placed between quotes; quoted_value
// escapes them too, so a"b becomes "a\x22b" and the closing quote stays unambiguous.
std::string escaped_value(std::string_view text) { return escape_bytes(text, {}); }

std::string quoted_value(std::string_view text) { return "\"" + escape_bytes(text, "\"") + "\""; }

// Builds the text line by line, with details indented by two spaces. Passwords and the route-B ID
// appear only as set or not set, and several fields are printed only when they differ from the
// default, so a plain setup stays short. A new secret field must follow the same rule.
std::string service_settings_summary(const service_settings& settings)
{
    auto yes_no = [](bool on) { return on ? "true" : "false"; };
    // digits is the minimum width, padded with zeros: code 0x130 with 6 digits gives 0x000130, and
    // 0x80 with 2 gives 0x80. The cast matches the %lX conversion whatever uint32_t is on the
    // platform.
    auto hex_code = [](uint32_t code, int digits) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%0*lX", digits, static_cast<unsigned long>(code));
        return std::string(text);
    };
    std::string out = "file: " + settings.file + "\n";
    out += "poll: " + std::to_string(settings.poll) + "\n";
    // Prints the path that will really be used, including a default, and not the possibly empty
    // field.
    out += "control: " + control_socket_of(settings) + "\n";
    out += std::string("log_changes: ") + yes_no(settings.log_changes) + "\n";
    if (settings.multicast_silence != DEFAULT_MULTICAST_SILENCE_SECONDS) {
        out += "multicast_silence: " + std::to_string(settings.multicast_silence) + "\n";
    }
    if (!settings.interfaces.empty()) {
        out += "interfaces:";
        for (uint32_t address : settings.interfaces) {
            char text[INET_ADDRSTRLEN] = "";
            // inet_ntop reads the address in network byte order, so the stored integers have to be
            // in that order already.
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
        // An empty list does not mean no properties; it is shown as "every readable", and the line
        // is closed here in both cases.
        out += device.properties.empty() ? " every readable\n" : "\n";
        if (!device.hide.empty()) {
            out += "  hide:";
            for (uint8_t epc : device.hide) {
                out += " " + hex_code(epc, 2);
            }
            out += "\n";
        }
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
        if (bridge.ha_named_only) {
            out += "  ha_named_only: true\n";
        }
        out += "  remove_after: " + std::to_string(bridge.remove_after_s) + "\n";
        if (!bridge.client_id.empty()) {
            out += "  client_id: " + bridge.client_id + "\n";
        }
        // Compares with a freshly built bridge_settings instead of a literal, so the default is
        // stated in one place only. The model budget below does the same with its defaults object.
        if (bridge.protocol != bridge_settings().protocol) {
            out += "  protocol: " + bridge.protocol + "\n";
        }
    }
    if (!bridge.makers.path.empty()) {
        const size_t rows = bridge.makers.rows.size();
        out += "maker_codes: " + bridge.makers.path + " (" + std::to_string(rows) + (rows == 1 ? " row)\n" : " rows)\n");
    }
    const model_budget& model = settings.model;
    const model_budget defaults;
    // One changed limit is enough to print all four, since the budget is easier to judge as a
    // whole.
    if (model.nodes != defaults.nodes || model.objects_per_node != defaults.objects_per_node ||
        model.value_bytes_per_object != defaults.value_bytes_per_object || model.total_bytes != defaults.total_bytes) {
        out += "model: nodes " + std::to_string(model.nodes) + ", objects_per_node " +
               std::to_string(model.objects_per_node) + ", value_bytes_per_object " + std::to_string(model.value_bytes_per_object) +
               ", total_bytes " + std::to_string(model.total_bytes) + "\n";
    }
    // A disabled route-B link adds no line at all, unlike mqtt and metrics, which print "off".
    if (settings.broute.enabled) {
        const broute_settings& broute = settings.broute;
        out += "broute: " + broute.device + "\n";
        out += std::string("  id: ") + (broute.id.empty() ? "(none)" : "(set)") + "\n";
        out += std::string("  password: ") + (broute.password.empty() ? "(none)" : "(set)") + "\n";
        out += "  dialect: " + broute.dialect + "\n";
        out += "  output: " + broute.output + "\n";
        out += "  poll: " + std::to_string(broute.poll) + "\n";
        out += std::string("  republish: ") + yes_no(broute.republish) + "\n";
    }
    if (!bridge.metrics) {
        out += "metrics: off\n";
    } else {
        out += "metrics: " + bridge.metrics_at.address + ":" + std::to_string(bridge.metrics_at.port) + "\n";
    }
    return out;
}

// Tries the sources in order and accepts an environment value only if it is an absolute path:
// STATE_DIRECTORY, the system directory for root, XDG_STATE_HOME, then HOME. An empty string means
// none was usable, and the caller has to handle it.
std::string state_directory()
{
    // The unit's StateDirectory=tavrisk, as systemd hands it on.
    if (const char* given = std::getenv("STATE_DIRECTORY"); given != nullptr && given[0] == '/') {
        std::string first(given);
        // systemd separates several state directories with colons, so "/var/lib/a:/var/lib/b"
        // gives "/var/lib/a". Without a colon find returns npos, and substr keeps the whole value.
        return first.substr(0, first.find(':'));
    }
    if (geteuid() == 0) {
        return "/var/lib/tavrisk";
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/tavrisk";
    }
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.local/state/tavrisk" : std::string();
}

// The empty answer of state_directory is replaced before the file name is added; otherwise the
// result would be "/history.db" at the root of the file system. Nothing is created here.
std::string default_history_path()
{
    const std::string directory = state_directory();
    return (directory.empty() ? std::string("/tmp/.local/state/tavrisk") : directory) + "/history.db";
}

// Creates each directory leading to the file but not the last component: "/a/b/c.db" makes "/a"
// and then "/a/b". The search starts at index 1 to skip the root slash. Results of mkdir are
// ignored because existing directories fail as a matter of course, so a real failure only shows
// when the path is used. The umask can narrow mode 0750 further.
void make_parent_directories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        (void)mkdir(path.substr(0, slash).c_str(), 0750);
    }
}
