// The lines both ends of the control socket write and read: frames in hex with
// their address and port. Shared by the service and by a command that sends
// through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "net/node_address.hpp"

// Hex digits, two per byte, into bytes. False for an odd count or a non-hex
// character, or more than limit bytes.
bool parse_hex(std::string_view text, std::vector<uint8_t>* bytes, size_t limit);

// "frame ADDRESS PORT HEX" or "send ADDRESS PORT HEX" (ADDRESS may be "group").
struct control_frame_line {
    std::string verb;
    std::string address; // the word as written: see parse_control_address
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
};
// The line for a frame to or from address, at its port; the empty address
// is written "group".
std::string format_frame_line(std::string_view verb, const node_address& address, std::span<const uint8_t> bytes);
// False when line is not "VERB ADDRESS PORT HEX" with a port that fits and at most limit bytes.
bool parse_frame_line(std::string_view line, control_frame_line* out, size_t limit);
// An ADDRESS word at port: an IPv4 or IPv6 address, or "group" (the empty
// address). Nothing for any other word.
std::optional<node_address> parse_control_address(std::string_view word, uint16_t port);
