/*
 * Checks how node_address reads and writes IPv4 and IPv6 text, and which parts of an address make
 * two of them the same node. Full equality includes the port, while same_node() and node() leave
 * the port out but keep the link.
 */
#include "net/node_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unordered_set>

TEST(NodeAddress, ParsesAndWritesBothFamiliesAndRefusesTheRest)
{
    struct row {
        const char* text;
        bool parses;
        const char* written;
    };
    // The last row, 61 digits long, is longer than any written IPv6 address.
    const row rows[] = {
        {"192.168.1.5", true, "192.168.1.5"},
        {"fe80::21d:1290:1234:5678", true, "fe80::21d:1290:1234:5678"},
        {"FE80:0::1", true, "fe80::1"},
        {"192.168.1", false, ""},
        {"", false, ""},
        {"host.example", false, ""},
        {"1.2.3.4 ", false, ""},
        {"0123456789012345678901234567890123456789012345678901234567890", false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        auto a = node_address::parse(r.text, 3610);
        ASSERT_EQ(a.has_value(), r.parses);
        if (a) {
            EXPECT_EQ(a->text(), r.written);
            EXPECT_EQ(a->port, 3610);
        }
    }
}

TEST(NodeAddress, TheSameNodeWhateverPortItSpokeFromButNotOnAnotherLink)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(40000);
    s.sin_addr.s_addr = inet_addr("10.0.0.7");
    const node_address from = node_address::from(s);
    const node_address listed = *node_address::parse("10.0.0.7", 3610);
    EXPECT_NE(from, listed);
    EXPECT_TRUE(from.same_node(listed));
    EXPECT_EQ(from.node(), listed.node());
    EXPECT_EQ(from.ipv4_address(), s.sin_addr.s_addr);
    EXPECT_EQ(from.socket_address().sin_port, s.sin_port);

    node_address elsewhere = listed;
    elsewhere.link = 1;
    EXPECT_FALSE(elsewhere.same_node(listed));
    // An IPv6 address has no IPv4 form and gives 0.
    EXPECT_EQ(node_address::parse("fe80::1", 3610)->ipv4_address(), 0u);

    // Three go in and two remain: without the ports 40000 and 3610 the first two are equal, and
    // link 1 keeps the third apart.
    std::unordered_set<node_address> seen{from.node(), listed.node(), elsewhere.node()};
    EXPECT_EQ(seen.size(), 2u);
}
