/*
 * Builds, parses, prints and hashes the value that says where a node is reached. The factories
 * fill one 16-byte array in network order, an IPv4 address taking the first four bytes and leaving
 * the rest zero, so comparison and hash work on the same fields whatever the family. parse() tries
 * the route-B prefix, then IPv4, then IPv6, and text() writes an address in a form parse() reads
 * back.
 */
#include "net/node_address.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr std::string_view BROUTE_PREFIX = "broute:";
constexpr uint16_t BROUTE_PORT = 3610;

} // namespace

node_address node_address::ipv4(in_addr_t address, uint16_t port)
{
    node_address a;
    a.family = family_t::ipv4;
    a.port = port;
    std::memcpy(a.bytes.data(), &address, sizeof address);
    return a;
}

node_address node_address::from(const sockaddr_in& socket_address)
{
    return ipv4(socket_address.sin_addr.s_addr, ntohs(socket_address.sin_port));
}

node_address node_address::ipv6(const std::array<uint8_t, 16>& address, uint16_t port, uint8_t link)
{
    node_address a;
    a.family = family_t::ipv6;
    a.link = link;
    a.port = port;
    a.bytes = address;
    return a;
}

node_address node_address::broute(const std::array<uint8_t, 16>& address)
{
    // Built as IPv6, then relabelled: the same 16 bytes under ipv6 and under broute compare
    // unequal, since the family takes part in comparison.
    node_address a = ipv6(address, BROUTE_PORT, BROUTE_LINK);
    a.family = family_t::broute;
    return a;
}

std::optional<node_address> node_address::parse(std::string_view text, uint16_t port, uint8_t link)
{
    if (text.starts_with(BROUTE_PREFIX)) {
        std::optional<node_address> meter = parse(text.substr(BROUTE_PREFIX.size()), port);
        if (!meter || meter->family != family_t::ipv6) {
            return std::nullopt;
        }
        return broute(meter->bytes);
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    // inet_pton needs a terminated string and a string_view promises none. The strict bound leaves
    // at least one zero of the cleared buffer after the copied text.
    if (text.empty() || text.size() >= sizeof buffer) {
        return std::nullopt;
    }
    std::memcpy(buffer, text.data(), text.size());
    in_addr v4{};
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        node_address a = ipv4(v4.s_addr, port);
        a.link = link;
        return a;
    }
    std::array<uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, buffer, v6.data()) == 1) {
        return ipv6(v6, port, link);
    }
    return std::nullopt;
}

in_addr_t node_address::ipv4_address() const
{
    in_addr_t address = 0;
    if (family == family_t::ipv4) {
        std::memcpy(&address, bytes.data(), sizeof address);
    }
    return address;
}

sockaddr_in node_address::socket_address() const
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = ipv4_address();
    return s;
}

std::string node_address::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    switch (family) {
    case family_t::ipv4:
        return inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer) != nullptr ? buffer : "";
    case family_t::ipv6:
        return inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) != nullptr ? buffer : "";
    case family_t::broute:
        return inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) != nullptr ? std::string(BROUTE_PREFIX) + buffer : "";
    case family_t::none:
        break;
    }
    return {};
}

// Takes in the fields that operator== compares, the port too, so equal addresses hash alike; key
// by node() to ignore the port.
size_t std::hash<node_address>::operator()(const node_address& a) const noexcept
{
    // FNV-1a over what tells two addresses apart.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    mix(static_cast<uint8_t>(a.family));
    mix(a.link);
    mix(static_cast<uint8_t>(a.port >> 8));
    mix(static_cast<uint8_t>(a.port));
    for (uint8_t b : a.bytes) {
        mix(b);
    }
    return static_cast<size_t>(h);
}
