#include "net/control_protocol.hpp"

#include <charconv>

#include "engine/hex_text.hpp"

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The next space-separated word of rest, which moves past it.
std::string_view next_word(std::string_view* rest)
{
    // Leading spaces are skipped, so a run of them separates words like a single one. An empty
    // result means no word was left.
    size_t start = rest->find_first_not_of(' ');
    if (start == std::string_view::npos) {
        *rest = {};
        return {};
    }
    size_t end = rest->find(' ', start);
    std::string_view word = rest->substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end);
    return word;
}

} // namespace

bool parse_hex(std::string_view text, std::vector<uint8_t>* bytes, size_t limit)
{
    // Checked before clear(), so a refusal here leaves bytes untouched, while a bad digit later
    // leaves those decoded so far.
    if (text.size() % 2 != 0 || text.size() / 2 > limit) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

namespace {

constexpr std::string_view GROUP_WORD = "group";

} // namespace

std::string format_frame_line(std::string_view verb, const node_address& address, std::span<const uint8_t> bytes)
{
    std::string line(verb);
    line += ' ';
    line += address.empty() ? std::string(GROUP_WORD) : address.text();
    line += ' ';
    line += std::to_string(address.port);
    line += ' ';
    line += hex_text(bytes);
    line += '\n';
    return line;
}

bool parse_frame_line(std::string_view line, control_frame_line* out, size_t limit)
{
    std::string_view rest = line;
    std::string_view verb = next_word(&rest);
    std::string_view address = next_word(&rest);
    std::string_view port = next_word(&rest);
    std::string_view hex = next_word(&rest);
    // An absent hex word is allowed and gives an empty frame; a fifth word is refused.
    if (verb.empty() || address.empty() || port.empty() || !next_word(&rest).empty()) {
        return false;
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole word must be digits: "80x" stops early, and 70000 fits unsigned but not a port.
    if (error != std::errc() || end != port.data() + port.size() || value > 0xFFFF) {
        return false;
    }
    // Stored before the hex is decoded, so out may be partly filled when the result is false.
    out->verb = verb;
    out->address = address;
    out->port = static_cast<uint16_t>(value);
    return parse_hex(hex, &out->bytes, limit);
}

std::optional<node_address> parse_control_address(std::string_view word, uint16_t port)
{
    if (word == GROUP_WORD) {
        node_address group;
        group.port = port;
        return group;
    }
    return node_address::parse(word, port);
}
