// The broker's URL, mqtt://[user[:password]@]host[:port] or mqtts://..., and
// a listen address ADDR:PORT, read strictly: anything else is refused with
// the reason, never guessed at. The one reader of both, for the command line
// and the configuration file alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint16_t MQTT_PORT = 1883;
constexpr uint16_t MQTTS_PORT = 8883;
constexpr uint16_t DEFAULT_METRICS_PORT = 9610;

struct mqtt_endpoint {
    bool tls = false;
    std::string host;
    uint16_t port = MQTT_PORT;
    std::string user;     // empty: no login
    std::string password; // never printed or logged
    bool has_password = false;
    std::string shown;    // the URL as it may be shown: its password masked
    bool operator==(const mqtt_endpoint&) const = default;
};

// True with the parts in *out; false with the reason in *error (which never holds the password).
bool parse_mqtt_url(std::string_view url, mqtt_endpoint* out, std::string* error);

// Where the password of a URL parse_mqtt_url takes stands in its text: true
// with [*begin, *end) when it has one.
bool url_password_span(std::string_view url, size_t* begin, size_t* end);

struct listen_address {
    std::string address = "127.0.0.1"; // dotted IPv4
    uint16_t port = DEFAULT_METRICS_PORT;
    bool operator==(const listen_address&) const = default;
};

// "ADDR:PORT" with a dotted IPv4 address, or "PORT" alone for 127.0.0.1.
bool parse_listen_address(std::string_view text, listen_address* out, std::string* error);
