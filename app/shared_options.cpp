/*
 * Matches one command-line argument against a constant table and writes what it says into the
 * caller's shared_options. The table row found decides the rest: its kind selects the parser and
 * the field, and its text is the reason handed back when the value does not fit. Nothing is kept
 * between calls, so a repeated option overwrites the earlier value, except that interface
 * addresses also collect in a list.
 */
#include "app/shared_options.hpp"

#include <arpa/inet.h>
#include <string>

#include "app/option_number.hpp"

namespace {

enum class value_kind { help, version, tcp, port, address, interface_address, interval, debug_mask };

// clang-format off
struct shared_option {
    // A trailing '=' marks an option that takes a value and is matched by prefix; without it the
    // whole argument must match.
    std::string_view name;
    value_kind kind;
    uint16_t shared_options::*number; // for the numbers: where they go
    const char* why;                  // the verdict on a value that does not fit
};

// Rows of kind port, interval and debug_mask need a member pointer, because parse_number writes
// through it unchecked. A row that can be refused needs its why text.
constexpr shared_option shared_option_table[] = {
    // name               kind                          number                            why
    { "--help",           value_kind::help,             nullptr,                          nullptr },
    { "-h",               value_kind::help,             nullptr,                          nullptr },
    { "--version",        value_kind::version,          nullptr,                          nullptr },
    { "--tcp",            value_kind::tcp,              nullptr,                          nullptr },
    { "--port=",          value_kind::port,             &shared_options::local_port,      "a port is a decimal number from 1 to 65535" },
    { "--local_port=",    value_kind::port,             &shared_options::local_port,      "a port is a decimal number from 1 to 65535" },
    { "--remote_port=",   value_kind::port,             &shared_options::remote_port,     "a port is a decimal number from 1 to 65535" },
    { "--mp_addr=",       value_kind::address,          nullptr,                          "not an IPv4 address" },
    { "--mp_if_addr=",    value_kind::interface_address, nullptr,                         "not an IPv4 address" },
    { "--time=",          value_kind::interval,         &shared_options::update_interval, "the interval is a number of milliseconds from 1 to 65535" },
    { "-d=",              value_kind::debug_mask,       &shared_options::debug_mask,      "the debug mask is a number up to 0xFFFF" },
};
// clang-format on

bool takes_value(std::string_view name) { return name.back() == '='; }

const shared_option* find_shared_option(std::string_view arg, bool tcp_prefix)
{
    for (const shared_option& option : shared_option_table) {
        bool prefix = takes_value(option.name) || (tcp_prefix && option.kind == value_kind::tcp);
        // An argument shorter than the name is simply unequal, since substr stops at its end:
        // "--port" without '=' matches no row.
        if (prefix ? arg.substr(0, option.name.size()) == option.name : arg == option.name) {
            return &option;
        }
    }
    return nullptr;
}

bool parse_ipv4(std::string_view text, uint32_t* out)
{
    in_addr parsed{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    // The result stays in network order.
    if (inet_pton(AF_INET, std::string(text).c_str(), &parsed) != 1) {
        return false;
    }
    *out = parsed.s_addr;
    return true;
}

// 0: base and range of each number; ports are decimal, the others take 0x too.
bool parse_number(const shared_option& option, std::string_view text, shared_options* settings)
{
    int base = option.kind == value_kind::port ? 10 : 0;
    // Zero is a valid mask but not a valid port or interval.
    unsigned long min = option.kind == value_kind::debug_mask ? 0 : 1;
    unsigned long value = 0;
    if (!parse_whole_number(text, base, min, 0xFFFF, &value)) {
        return false;
    }
    // The upper limit 0xFFFF above keeps this cast from losing bits.
    settings->*option.number = static_cast<uint16_t>(value);
    return true;
}

bool store(const shared_option& option, std::string_view text, shared_options* settings)
{
    uint32_t address = 0;
    switch (option.kind) {
    case value_kind::help: settings->help = true; return true;
    case value_kind::version: settings->version = true; return true;
    case value_kind::tcp: settings->tcp = true; return true;
    case value_kind::address:
        if (!parse_ipv4(text, &address)) {
            return false;
        }
        // The address is parsed only as a check; the text itself is kept.
        settings->mp_addr = text;
        return true;
    case value_kind::interface_address:
        if (!parse_ipv4(text, &address)) {
            return false;
        }
        settings->mp_if_addr = address;
        // Repeats are kept too, while mp_if_addr holds just the latest.
        settings->mp_if_addrs.push_back(address);
        return true;
    case value_kind::debug_mask: settings->debug = true; return parse_number(option, text, settings);
    case value_kind::port:
    case value_kind::interval: return parse_number(option, text, settings);
    }
    return false;
}

} // namespace

// The caller's why is written only with refused. arg must not be null.
option_verdict parse_shared_option(const char* arg, bool tcp_prefix, shared_options* settings, const char** why)
{
    std::string_view whole(arg);
    const shared_option* option = find_shared_option(whole, tcp_prefix);
    if (option == nullptr) {
        return option_verdict::not_shared;
    }
    // For "--port=3610" the name has 7 characters, leaving "3610". An option without a value gets
    // empty text, so whatever follows a prefix-matched "--tcp" is ignored.
    std::string_view text = takes_value(option->name) ? whole.substr(option->name.size()) : std::string_view{};
    if (!store(*option, text, settings)) {
        *why = option->why;
        return option_verdict::refused;
    }
    return option_verdict::taken;
}
