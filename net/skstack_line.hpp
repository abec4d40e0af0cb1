// The text a Wi-SUN module of the SKSTACK IP command set writes on its serial
// port, cut into lines and read. Lines end in CR LF, or in CR alone (the
// product-setting commands); an ERXUDP in binary form carries its payload as
// raw bytes, counted rather than split at line ends. Everything here is
// bounded: a line longer than the buffer is dropped whole, and no field is
// read past the line it came in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Longer than any line a module writes: an ERXUDP of the largest payload
// (1232 bytes) in hex with its fields.
constexpr size_t SKSTACK_LINE_MAX = 2800;
constexpr size_t SKSTACK_PAYLOAD_MAX = 1232;

enum class skstack_kind : uint8_t {
    ok,        // "OK", "OK 01": value holds what follows
    fail,      // "FAIL ER05": code 5
    event,     // "EVENT 21 <addr> [<side>] [<param>]"
    erxudp,    // a datagram
    epandesc,  // the start of a PAN descriptor block
    pan_field, // "  Channel:3B" inside it: name and value
    ever,      // "EVER 1.2.10": value
    eappver,   // "EAPPVER rev26e": value
    einfo,     // "EINFO <ip> <mac> <channel> <pan> <addr16-or-side>"
    esreg,     // "ESREG 1": value
    address,   // a bare IPv6 address (the answer to SKLL64)
    other,     // an echoed command or a line this reader does not know
};

// An IPv6 address as the module writes it (8 groups of 4 hex digits).
using skstack_address = std::array<uint8_t, 16>;

struct skstack_line {
    skstack_kind kind = skstack_kind::other;
    std::string_view text;   // the whole line, without its end
    std::string_view name;   // pan_field: the field's name
    std::string_view value;  // ok, ever, eappver, esreg, pan_field: the value
    uint8_t code = 0;        // fail: the ERnn number; event: its number
    std::optional<uint8_t> param; // event 21: 00, 01 or 02
    std::optional<uint8_t> side;  // C dialect: the side field of EVENT, ERXUDP
    skstack_address sender{};     // event, erxudp, address, einfo (own address)
    bool has_sender = false;
    uint16_t remote_port = 0;     // erxudp
    uint16_t local_port = 0;
    bool secured = false;
    std::vector<std::string_view> tokens; // einfo: every token after the name
    std::span<const uint8_t> payload;     // erxudp: the datagram's bytes
};

// A hex number of 1 to digits digits (either case) and nothing else.
bool parse_skstack_number(std::string_view text, size_t digits, uint64_t* out);
// "FE80:0000:0000:0000:021C:6400:ABCD:EF01" into 16 bytes: false unless the
// text is exactly that form.
bool parse_skstack_address(std::string_view text, skstack_address* out);
// The same address as the module writes it.
std::string skstack_address_text(const skstack_address& address);

// Reads one line (without its end). Binary payloads come through
// skstack_reader, which hands them over as payload; a hex line decodes into
// scratch, which must outlive the result.
skstack_line parse_skstack_line(std::string_view text, std::vector<uint8_t>* scratch);

// Cuts the bytes of the port into lines and reads each.
class skstack_reader {
public:
    // Binary ERXUDP: the payload follows the field before it as raw bytes.
    // fields: how many space-separated fields come before the data, counting
    // "ERXUDP" (8 for the single-hop modules, 9 for the dual ones without RSSI).
    void set_binary(bool binary, size_t fields)
    {
        binary_ = binary;
        binary_fields_ = fields;
    }
    bool binary() const { return binary_; }

    // Takes bytes; every whole line is passed to each_line, in order.
    template <typename Fn> void feed(std::span<const uint8_t> bytes, Fn&& each_line)
    {
        for (uint8_t byte : bytes) {
            if (take(byte)) {
                each_line(current());
            }
        }
    }
    // Lines that were too long and dropped.
    uint64_t dropped() const { return dropped_; }
    void reset();

private:
    bool take(uint8_t byte);
    skstack_line current();
    // In binary mode: the line so far is an ERXUDP header up to its DATALEN and the space after it.
    bool binary_header_complete();

    std::string line_;
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> scratch_;
    size_t payload_wanted_ = 0;
    bool in_payload_ = false;
    bool overlong_ = false;
    bool binary_ = false;
    size_t binary_fields_ = 8;
    bool whole_binary_ = false; // the line just ended carried a counted payload
    bool emitted_ = false;      // the line was handed over: cleared at the next byte
    uint64_t dropped_ = 0;
};
