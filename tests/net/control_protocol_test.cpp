// The control socket's frame lines: what each end writes for an address and
// reads back, byte for byte the same for IPv4 as before there was IPv6.
#include "net/control_protocol.hpp"

#include <gtest/gtest.h>

// Each row goes full circle: word and port to an address, to a line, and back to an equal address
// and the same bytes.
TEST(ControlProtocol, AFrameLineNamesItsAddressAndPortAndReadsBackTheSame)
{
    const std::vector<uint8_t> bytes = {0x10, 0x81, 0x00, 0x01};
    struct row {
        const char* word;
        uint16_t port;
        const char* line;
    };
    const row rows[] = {
        {"192.168.1.5", 3610, "frame 192.168.1.5 3610 10810001\n"},
        {"fe80::21d:1290:1234:5678", 40000, "frame fe80::21d:1290:1234:5678 40000 10810001\n"},
        {"group", 3610, "frame group 3610 10810001\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        std::optional<node_address> address = parse_control_address(r.word, r.port);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->port, r.port);
        const std::string line = format_frame_line("frame", *address, bytes);
        EXPECT_EQ(line, r.line);
        control_frame_line parsed;
        // The parser takes a line without its line end, so the last character is cut off first.
        ASSERT_TRUE(parse_frame_line(std::string_view(line).substr(0, line.size() - 1), &parsed, 16));
        EXPECT_EQ(parsed.address, r.word);
        EXPECT_EQ(parse_control_address(parsed.address, parsed.port), address);
        EXPECT_EQ(parsed.bytes, bytes);
    }
    // Near misses: only the exact word group stands for the group, a host name is refused, and so
    // are an address that is cut short and one with a wrong digit.
    for (const char* word : {"groups", "host.example", "192.168.1", "", "::g"}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(parse_control_address(word, 3610).has_value());
    }
}
