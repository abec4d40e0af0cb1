/*
 * Reads a broker's URL and a listen address into structs, refusing whatever does not fit.
 * parse_mqtt_url peels the URL from the outside in: scheme, trailing slash, login, then host and
 * port, with the small helpers judging each piece. Both parsers fill a local result and move it to
 * *out only when every check has passed, so a failure leaves *out as it was. url_password_span
 * finds the password by the same separators, and parse_mqtt_url uses it to mask the copy kept for
 * display.
 */
#include "service/mqtt_url.hpp"

#include "service/service_settings.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <charconv>

namespace {

bool is_unreserved(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// strchr also matches the NUL that ends its list, so a NUL character has to be ruled out
// separately.
bool is_sub_delim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// The value 0 to 15, or -1 for any other character; 'F' is lowered to 'f' and gives 15.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A user or password with %XX decoded; false for a character a URL may not hold there.
bool decode_part(std::string_view part, std::string* out, bool colon_allowed)
{
    out->clear();
    for (size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // Both digits must lie inside part: "%4" at its end is refused. For "%40" the digits 4
            // and 0 give 4 * 16 + 0 = 64, the '@'.
            if (i + 2 >= part.size() || hex_digit(part[i + 1]) < 0 || hex_digit(part[i + 2]) < 0) {
                return false;
            }
            int high = hex_digit(part[i + 1]);
            int low = hex_digit(part[i + 2]);
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (is_unreserved(c) || is_sub_delim(c) || (colon_allowed && c == ':')) {
            out->push_back(c);
        } else {
            return false;
        }
    }
    return true;
}

bool parse_port(std::string_view digits, uint16_t* port)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops quietly at the first character that is no digit, so end must be compared to
    // refuse "80x". It reads into an unsigned wider than the port, so 65536 is seen as too large
    // instead of wrapping to 0.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

bool valid_host_name(std::string_view host)
{
    // A dotted IPv4 address passes as a name as well.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') {
        return false;
    }
    for (char c : host) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_mqtt_url(std::string_view url, mqtt_endpoint* out, std::string* error)
{
    mqtt_endpoint parsed;
    std::string_view rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        parsed.tls = true;
        parsed.port = MQTTS_PORT;
    } else {
        *error = "the broker's URL must begin with mqtt:// or mqtts://";
        return false;
    }
    if (rest.ends_with('/')) {
        rest.remove_suffix(1); // a lone slash names no path
    }
    // Checked before the login is split off, so these characters are refused in a password too and
    // must be written there as %2F, %3F and %23.
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        *error = "the broker's URL names a host and a port only, no path";
        return false;
    }
    // The last '@' ends the login; another one left inside it is refused below, so the split is
    // never ambiguous.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view login = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = login.find(':');
        // Without a colon, find gave npos and substr takes the whole login as the user.
        std::string_view user = login.substr(0, colon);
        if (login.find('@') != std::string_view::npos || user.empty() || !decode_part(user, &parsed.user, false)) {
            *error = "the broker's URL has a malformed user (write @ and : inside it as %40 and %3A)";
            return false;
        }
        if (colon != std::string_view::npos) {
            if (!decode_part(login.substr(colon + 1), &parsed.password, true)) {
                *error = "the broker's URL has a malformed password (write @ and : inside it as %40 and %3A)";
                return false;
            }
            // Set apart from the text, so "user:" with an empty password differs from "user" with
            // none.
            parsed.has_password = true;
        }
    }
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            *error = "the broker's URL has an unclosed [ in its host";
            return false;
        }
        // For "[::1]:8883" close is 4, so host is "::1", after is ":8883" and port becomes "8883".
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            *error = "the broker's URL has text after its host";
            return false;
        }
        port = after.empty() ? std::string_view() : after.substr(1);
        in6_addr v6{};
        // Checked before inet_pton, which would stop at a NUL and take what comes before it.
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
            inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
            *error = "the broker's URL has a malformed IPv6 address";
            return false;
        }
        if (!after.empty() && port.empty()) {
            *error = "the broker's URL has an empty port";
            return false;
        }
    } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            *error = "the broker's URL has an empty port";
            return false;
        }
    }
    // A bracketed host was already checked by inet_pton, and its colons would fail as a name.
    if (!rest.starts_with('[') && !valid_host_name(host)) {
        *error = "the broker's URL has no valid host (a name or an address)";
        return false;
    }
    // With no port given, the default set along with the scheme stays.
    if (!port.empty() && !parse_port(port, &parsed.port)) {
        *error = "the broker's port must be a number from 1 to 65535";
        return false;
    }
    parsed.host = std::string(host);
    parsed.shown = std::string(url);
    if (size_t begin = 0, end = 0; url_password_span(url, &begin, &end)) {
        parsed.shown.replace(begin, end - begin, end - begin, '*');
    }
    *out = std::move(parsed);
    return true;
}

bool url_password_span(std::string_view url, size_t* begin, size_t* end)
{
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return false;
    }
    size_t login = scheme + 3;
    size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < login) {
        return false;
    }
    size_t colon = url.find(':', login);
    if (colon == std::string_view::npos || colon > at) {
        return false;
    }
    *begin = colon + 1;
    *end = at;
    return true;
}

bool parse_listen_address(std::string_view text, listen_address* out, std::string* error)
{
    listen_address parsed;
    std::string_view port = text;
    bool valid = true;
    // Without a colon the whole text is the port and the struct's default address stays. ":9610"
    // is refused, since its address is empty.
    if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        parsed.address = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        in_addr v4{};
        valid = inet_pton(AF_INET, parsed.address.c_str(), &v4) == 1;
    }
    if (!valid || !parse_port(port, &parsed.port)) {
        *error = quoted_value(text) + " is not an IPv4 address and port like 127.0.0.1:9610";
        return false;
    }
    *out = std::move(parsed);
    return true;
}
