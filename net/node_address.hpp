// Where a node is reached: the link it is heard on and its address there. An
// IPv4 address and port on the LAN today; the same value carries an IPv6
// address (a Wi-SUN meter behind a serial module, IPv6 on the LAN) without a
// change to the model, the poller or the outputs that key by it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>

// The link number of the route-B meter's node.
constexpr uint8_t BROUTE_LINK = 1;

struct node_address {
    // broute: the smart meter behind a Wi-SUN module, by its link-local IPv6 address.
    enum class family_t : uint8_t { none, ipv4, ipv6, broute };

    family_t family = family_t::none;
    uint8_t link = 0;                  // which link it is heard on: 0 is the LAN
    uint16_t port = 0;                 // host order
    std::array<uint8_t, 16> bytes{};   // ipv4: the first 4, network order

    static node_address ipv4(in_addr_t address, uint16_t port); // address in network order
    static node_address from(const sockaddr_in& socket_address);
    static node_address ipv6(const std::array<uint8_t, 16>& address, uint16_t port, uint8_t link = 0);
    static node_address broute(const std::array<uint8_t, 16>& address);
    // "192.168.1.5", "fe80::1" or "broute:fe80::1"; the port given separately. Empty when text is none of them.
    static std::optional<node_address> parse(std::string_view text, uint16_t port, uint8_t link = 0);

    bool empty() const { return family == family_t::none; }
    bool is_ipv4() const { return family == family_t::ipv4; }
    // The IPv4 address in network order; 0 for any other family.
    in_addr_t ipv4_address() const;
    sockaddr_in socket_address() const; // ipv4 only
    // The address alone ("192.168.1.5", "fe80::1", "broute:fe80::1"), as logs, labels and topics write it.
    std::string text() const;
    // The same node: same link, family and address, whatever port it spoke from.
    bool same_node(const node_address& other) const
    {
        return family == other.family && link == other.link && bytes == other.bytes;
    }
    // The node's identity: the port left out, so a node that answers from
    // another port is still the same node.
    node_address node() const
    {
        node_address n = *this;
        n.port = 0;
        return n;
    }

    friend bool operator==(const node_address&, const node_address&) = default;
    friend auto operator<=>(const node_address&, const node_address&) = default;
};

// A JSON library that asks how to write one (nlohmann's to_json, found by
// argument-dependent lookup) gets its text: "192.168.1.5".
template <typename Json>
    requires requires(Json& json, std::string text) { json = text; }
void to_json(Json& json, const node_address& address)
{
    json = address.text();
}

template <>
struct std::hash<node_address> {
    size_t operator()(const node_address& a) const noexcept;
};
