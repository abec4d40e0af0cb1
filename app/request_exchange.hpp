// The request modes: one request over TCP or UDP and the answers to it.
#pragma once

#include <cstdint>

#include "app/request_send.hpp"
#include "app/run_state.hpp"
#include "net/ether.hpp"

// A node's own initial values, stored over the defaults; null for tavrisk. 0 or -1.
using initial_values_fn = int32_t (*)();
extern initial_values_fn hostApp_initial_values;

// Fills the local objects with their defaults (node profile first), then the
// initial values of hostApp_initial_values. 0 or -1.
int32_t hostApp_fill_defaults();

// The destination of the last single-answer request that got no answer
// within update_interval; null when none.
extern const char* unanswered_destination;

// Fills the local objects, runs the exchange (TCP first when tcp is given, then
// UDP) and, for the all-device search, visits every node found. 0 or -1.
int32_t hostApp_main(ether_ctx_t* udp, ether_ctx_t* tcp, const char* destination, uint16_t remote_port, uint32_t eoj,
                     uint8_t esv, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                     const uint8_t* write_epc, const uint8_t* write_len, write_slots write_data, uint8_t allsearch);

// One request and its answers over one context, which is opened and closed
// here: a UDP context through the service of request_route when it holds
// port 3610. 0 or -1.
int32_t hostApp_run(ether_ctx_t* ctx, const char* destination, uint16_t remote_port, uint32_t eoj, uint8_t esv,
                    uint8_t read_count, const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                    const uint8_t* write_len, write_slots write_data, uint8_t flags);
