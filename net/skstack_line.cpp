/*
 * Turns the bytes of a module's serial port into lines, and each line into a skstack_line. take()
 * gathers one byte at a time and returns true when a line is whole; current() then reads it,
 * through parse_skstack_line() for text or read_erxudp() for a counted binary payload. The results
 * hold views into the reader's own buffers, so they last only until the next byte is taken. A line
 * that fails its checks keeps the kind other, though some fields may already be filled.
 */
#include "net/skstack_line.hpp"

#include <charconv>
#include <cstdio>

#include "net/control_protocol.hpp"

namespace {

constexpr size_t ADDRESS_TEXT_SIZE = 39; // 8 groups of 4, 7 colons
constexpr size_t TOKENS_MAX = 16;        // more than any line of the command set has

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Space-separated tokens, at most TOKENS_MAX + 1 (one more tells "too many").
std::vector<std::string_view> split_tokens(std::string_view text)
{
    std::vector<std::string_view> tokens;
    size_t at = 0;
    // The bound lets a 17th token in and then stops, so a caller can tell 16 tokens from too many
    // without splitting the rest.
    while (at < text.size() && tokens.size() <= TOKENS_MAX) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        tokens.push_back(text.substr(at, end - at));
        at = end;
    }
    return tokens;
}

// A hex number of 1 to digits digits, nothing else.
template <typename T> bool hex_number(std::string_view text, size_t digits, T* out)
{
    // Parsed into a local first, so *out changes only on success. The cast loses nothing while
    // digits fits T: at most 4 for 16 bits, 2 for 8.
    uint64_t value = 0;
    return parse_skstack_number(text, digits, &value) && (*out = static_cast<T>(value), true);
}

// The number is hex, so "21" gives 0x21. If "0 01" follows the address of an event 21, there are
// five tokens: the last is param 1 and the fourth is side 0. If only "01" follows, it is the param
// and side stays empty.
void read_event(skstack_line* line, const std::vector<std::string_view>& tokens)
{
    if (tokens.size() < 2 || !hex_number(tokens[1], 2, &line->code)) {
        return;
    }
    line->kind = skstack_kind::event;
    if (tokens.size() >= 3) {
        line->has_sender = parse_skstack_address(tokens[2], &line->sender);
    }
    uint8_t number = 0;
    if (line->code == 0x21) {
        // EVENT 21 <addr> [<side>] <param>
        if (tokens.size() >= 4 && hex_number(tokens.back(), 2, &number)) {
            line->param = number;
        }
        if (tokens.size() >= 5 && hex_number(tokens[3], 1, &number)) {
            line->side = number;
        }
    } else if (tokens.size() >= 4 && hex_number(tokens[3], 1, &number)) {
        line->side = number;
    }
}

// The fields of an ERXUDP whose data is the last token (hex) or given apart
// (binary: fields then holds every token before it). Read from both ends:
// DATALEN is the field before the data, and the few variants differ only in
// the middle.
void read_erxudp(skstack_line* line, const std::vector<std::string_view>& fields, std::span<const uint8_t> data)
{
    const size_t n = fields.size() + 1; // with the data: 9 single-hop, 10 dual, 11 dual with RSSI
    if (n < 8 || n > 11) {
        return;
    }
    uint16_t length = 0;
    // DATALEN must agree with the bytes in hand: "0004" passes only with 4 of them, so a cut
    // datagram is not taken.
    if (!hex_number(fields[n - 2], 4, &length) || length != data.size() || data.size() > SKSTACK_PAYLOAD_MAX) {
        return;
    }
    if (!parse_skstack_address(fields[1], &line->sender) || !hex_number(fields[3], 4, &line->remote_port) ||
        !hex_number(fields[4], 4, &line->local_port)) {
        return;
    }
    line->has_sender = true;
    uint8_t side = 0;
    // Counted from the end: with n = 10 the side is fields[7] and the secured flag fields[6]; with
    // n = 11 an extra middle field moves both up by one, and n - 3 and n - 4 still find them.
    if (n >= 10) {
        if (!hex_number(fields[n - 3], 1, &side)) {
            return;
        }
        line->side = side;
        line->secured = fields[n - 4] == "1";
    } else if (n == 9) {
        line->secured = fields[n - 3] == "1";
    } else {
        line->secured = true; // a short variant without the field
    }
    line->payload = data;
    // Set last, so a datagram that failed a check above is not reported as one.
    line->kind = skstack_kind::erxudp;
}

} // namespace

bool parse_skstack_number(std::string_view text, size_t digits, uint64_t* out)
{
    if (text.empty() || text.size() > digits || text.front() == '-' || text.front() == '+') {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
    // On "1G" from_chars stores 1 and stops at the G; comparing end refuses the text, yet *out has
    // already changed.
    return error == std::errc{} && end == text.data() + text.size();
}

bool parse_skstack_address(std::string_view text, skstack_address* out)
{
    if (text.size() != ADDRESS_TEXT_SIZE) {
        return false;
    }
    skstack_address address{};
    for (size_t group = 0; group < 8; ++group) {
        // A group is 4 digits and a colon, so group 3 starts at character 15 and fills bytes 6 and
        // 7.
        const size_t at = group * 5;
        if (group < 7 && text[at + 4] != ':') {
            return false;
        }
        uint16_t value = 0;
        if (!hex_number(text.substr(at, 4), 4, &value) || text.substr(at, 4).size() != 4) {
            return false;
        }
        address[2 * group] = static_cast<uint8_t>(value >> 8);
        address[2 * group + 1] = static_cast<uint8_t>(value);
    }
    *out = address;
    return true;
}

std::string skstack_address_text(const skstack_address& address)
{
    char text[ADDRESS_TEXT_SIZE + 1];
    char* at = text;
    for (size_t group = 0; group < 8; ++group) {
        // Each write ends in a zero that the next one overwrites. The last group starts at 35 and
        // has 4 digits, so its zero lands on index 39, the end of the buffer.
        std::snprintf(at, 6, group < 7 ? "%02X%02X:" : "%02X%02X", static_cast<unsigned>(address[2 * group]),
                      static_cast<unsigned>(address[2 * group + 1]));
        at += 5;
    }
    return std::string(text, ADDRESS_TEXT_SIZE);
}

skstack_line parse_skstack_line(std::string_view text, std::vector<uint8_t>* scratch)
{
    skstack_line line;
    line.text = text;
    // A field of a PAN descriptor: "  Name:value".
    if (text.starts_with("  ")) {
        std::string_view field = trimmed(text.substr(2));
        size_t colon = field.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            line.kind = skstack_kind::pan_field;
            line.name = field.substr(0, colon);
            line.value = field.substr(colon + 1);
        }
        return line;
    }
    std::string_view body = trimmed(text);
    std::vector<std::string_view> tokens = split_tokens(body);
    if (tokens.empty() || tokens.size() > TOKENS_MAX) {
        return line;
    }
    const std::string_view head = tokens[0];
    // Everything from the second token on, inner spaces kept. The pointer difference is valid
    // because the tokens are views into body.
    auto rest = [&] { return tokens.size() >= 2 ? trimmed(body.substr(static_cast<size_t>(tokens[1].data() - body.data()))) : std::string_view{}; };
    if (head == "OK") {
        line.kind = skstack_kind::ok;
        line.value = rest();
    } else if (head == "FAIL") {
        if (tokens.size() == 2 && tokens[1].size() == 4 && tokens[1].starts_with("ER")) {
            unsigned code = 0;
            // Decimal, unlike the numbers read by hex_number(): "ER10" gives code 10, not 16.
            auto [end, error] = std::from_chars(tokens[1].data() + 2, tokens[1].data() + 4, code);
            if (error == std::errc{} && end == tokens[1].data() + 4) {
                line.kind = skstack_kind::fail;
                line.code = static_cast<uint8_t>(code);
            }
        }
    } else if (head == "EVENT") {
        read_event(&line, tokens);
    } else if (head == "ERXUDP") {
        if (scratch != nullptr && tokens.size() >= 8 && ::parse_hex(tokens.back(), scratch, SKSTACK_PAYLOAD_MAX)) {
            // With the hex token gone, read_erxudp() gets the same field list as from a binary
            // line.
            tokens.pop_back();
            read_erxudp(&line, tokens, *scratch);
        }
    } else if (head == "EPANDESC" && tokens.size() == 1) {
        line.kind = skstack_kind::epandesc;
    } else if (head == "EVER" || head == "EAPPVER" || head == "ESREG") {
        line.kind = head == "EVER" ? skstack_kind::ever : head == "EAPPVER" ? skstack_kind::eappver : skstack_kind::esreg;
        line.value = rest();
    } else if (head == "EINFO") {
        if (tokens.size() >= 6) {
            line.kind = skstack_kind::einfo;
            line.has_sender = parse_skstack_address(tokens[1], &line.sender);
            line.tokens.assign(tokens.begin() + 1, tokens.end());
        }
    } else if (tokens.size() == 1 && parse_skstack_address(head, &line.sender)) {
        line.kind = skstack_kind::address;
        line.has_sender = true;
    }
    return line;
}

// Drops the line in progress but keeps the binary setting and the count of dropped lines.
void skstack_reader::reset()
{
    line_.clear();
    payload_.clear();
    payload_wanted_ = 0;
    in_payload_ = false;
    overlong_ = false;
    whole_binary_ = false;
    emitted_ = false;
}

// take() asks only just after a space, so the last token is a finished DATALEN and not its first
// digits. A length above the maximum is refused, and the line goes on as text.
bool skstack_reader::binary_header_complete()
{
    if (!line_.starts_with("ERXUDP ")) {
        return false;
    }
    std::vector<std::string_view> tokens = split_tokens(line_);
    if (tokens.size() != binary_fields_) {
        return false;
    }
    uint16_t length = 0;
    if (!hex_number(tokens.back(), 4, &length) || length > SKSTACK_PAYLOAD_MAX) {
        return false;
    }
    payload_wanted_ = length;
    return true;
}

bool skstack_reader::take(uint8_t byte)
{
    // Clearing waits for the next byte so that the views handed to each_line stay valid during the
    // call.
    if (emitted_) {
        line_.clear();
        payload_.clear();
        whole_binary_ = false;
        emitted_ = false;
    }
    // Comes before the line-end test, since payload bytes may equal CR or LF.
    if (in_payload_) {
        payload_.push_back(byte);
        if (payload_.size() == payload_wanted_) {
            in_payload_ = false;
            whole_binary_ = true;
        }
        return false;
    }
    if (byte == '\r' || byte == '\n') {
        if (overlong_) {
            overlong_ = false;
            line_.clear();
            return false;
        }
        if (line_.empty() && !whole_binary_) {
            return false; // the LF of a CR LF, or an empty line
        }
        emitted_ = true;
        return true;
    }
    if (overlong_) {
        return false;
    }
    // A line of 2800 characters still fits; one more starts the drop, which lasts to the next CR
    // or LF and counts once.
    if (line_.size() >= SKSTACK_LINE_MAX) {
        ++dropped_;
        overlong_ = true;
        payload_.clear();
        whole_binary_ = false;
        return false;
    }
    line_.push_back(static_cast<char>(byte));
    // An empty payload has no byte to wait for, so it is whole at once. Testing whole_binary_
    // keeps text after a payload from starting a second count.
    if (binary_ && byte == ' ' && !whole_binary_ && binary_header_complete()) {
        payload_.clear();
        in_payload_ = payload_wanted_ > 0;
        whole_binary_ = payload_wanted_ == 0;
    }
    return false;
}

skstack_line skstack_reader::current()
{
    // A binary payload skips parse_skstack_line(), which looks for the data as a hex token in the
    // line.
    if (!whole_binary_) {
        return parse_skstack_line(line_, &scratch_);
    }
    skstack_line line;
    line.text = line_;
    std::vector<std::string_view> tokens = split_tokens(line_);
    read_erxudp(&line, tokens, payload_);
    return line;
}
