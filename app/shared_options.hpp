// The options tavrisk and tavrisk-sim share, read through one table so that
// the same value gets the same verdict in both programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/ether.hpp"

constexpr uint16_t DEFAULT_UPDATE_INTERVAL = 500;

struct shared_options {
    uint16_t local_port = ECHONET_PORT;
    uint16_t remote_port = ECHONET_PORT;
    std::string mp_addr;     // empty: 224.0.23.0
    uint32_t mp_if_addr = 0; // network order; 0 = any
    std::vector<uint32_t> mp_if_addrs; // every --mp_if_addr= in order (the service joins each); mp_if_addr is the last
    bool tcp = false;
    uint16_t update_interval = DEFAULT_UPDATE_INTERVAL;
    bool debug = false; // a -d= option is present
    uint16_t debug_mask = 0x0001;
    bool help = false;
    bool version = false;
};

enum class option_verdict {
    not_shared, // not one of these options: the program's own parser decides
    taken,      // stored in the settings
    refused,    // one of these options with a value that does not fit; why says what fits
};

// Reads arg when it is a shared option. tcp_prefix: "--tcp" matches every
// argument that begins with it (tavrisk's rule), not only the whole word.
option_verdict parse_shared_option(const char* arg, bool tcp_prefix, shared_options* settings, const char** why);
