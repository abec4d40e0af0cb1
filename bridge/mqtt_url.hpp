// The broker's URL, mqtt://[user[:password]@]host[:port] or mqtts://..., and
// the metrics endpoint's ADDR:PORT, read strictly: anything else is refused
// with the reason, never guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct mqtt_endpoint {
    bool tls = false;
    std::string host;
    uint16_t port = 1883;
    std::string user;     // empty: no login
    std::string password; // never printed or logged
    bool has_password = false;
};

// True with the parts in *out; false with the reason in *error (which never holds the password).
bool parse_mqtt_url(std::string_view url, mqtt_endpoint* out, std::string* error);

struct listen_address {
    std::string address = "127.0.0.1"; // dotted IPv4
    uint16_t port = 0;
};

// "ADDR:PORT" with a dotted IPv4 address, or "PORT" alone for 127.0.0.1.
bool parse_listen_address(std::string_view text, listen_address* out, std::string* error);

// The user's password from a file: its first line, without the line end.
bool read_password_file(const std::string& path, std::string* password, std::string* error);
