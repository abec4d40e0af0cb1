// The request modes: one request over TCP or UDP and the answers to it.
#pragma once

#include <cstdint>

#include "engine/frame.hpp"
#include "engine/object_model.hpp"
#include "net/ether.hpp"

// The TID of the next frame built; advances by one per frame, wrapping.
extern uint16_t send_tid;
// The last frame built: answers are matched against it.
extern uint8_t frame_buf[FRAME_BUF_SIZE];

using write_slots = const uint8_t (*)[PROPERTY_VALUE_MAX];

// Bit 0 of hostApp_run's flags: register answering node profiles as remote objects.
constexpr uint8_t RUN_FLAG_REGISTER = 0x01;

// A node's own initial values, stored over the defaults; null for tavrisk. 0 or -1.
using initial_values_fn = int32_t (*)();
extern initial_values_fn hostApp_initial_values;

// Fills the local objects with their defaults (node profile first), then the
// initial values of hostApp_initial_values. 0 or -1.
int32_t hostApp_fill_defaults();

// Fills the local objects, runs the exchange (TCP first when tcp is given, then
// UDP) and, for the all-device search, visits every node found. 0 or -1.
// The destination of the last single-answer request that got no answer
// within update_interval; null when none.
extern const char* unanswered_destination;

// One answer is due to the request just built in frame_buf: a unicast
// request to a single instance; any number otherwise. A SetI is answered only
// when a write fails, so its silence is success.
bool expects_single_answer(const ether_ctx_t* ctx, const char* destination, uint8_t esv);

int32_t hostApp_main(ether_ctx_t* udp, ether_ctx_t* tcp, const char* destination, uint16_t remote_port, uint32_t eoj,
                     uint8_t esv, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                     const uint8_t* write_epc, const uint8_t* write_len, write_slots write_data, uint8_t allsearch);

// One request and its answers over one context, which is opened and closed here. 0 or -1.
int32_t hostApp_run(ether_ctx_t* ctx, const char* destination, uint16_t remote_port, uint32_t eoj, uint8_t esv,
                    uint8_t read_count, const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                    const uint8_t* write_len, write_slots write_data, uint8_t flags);

// Builds the request in frame_buf (source: the node profile 0x0EF001) and sends it. 0 or -1.
int32_t tavrisk_send(ether_ctx_t* ctx, const char* destination, uint16_t port, uint32_t eoj, uint8_t esv,
                     uint8_t read_count, const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                     const uint8_t* write_len, write_slots write_data);
