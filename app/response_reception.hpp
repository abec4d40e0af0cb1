// Waiting for the answers to the request in frame_buf and printing them.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "net/ether.hpp"

// Result of tavrisk_recv when a whole update_interval passed without an answer.
constexpr int32_t RECV_TIMEOUT = -2;

// Waits for the next frame that answers frame_buf and handles it: 0 one answer
// handled, -2 no answer within update_interval, -1 socket error or null ctx.
int32_t tavrisk_recv(ether_ctx_t* ctx, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                     const uint8_t* write_epc, uint8_t flags, uint16_t port);

// Prints one answer by its ESV: 0, the failing printer's code, or 4.
int32_t tavrisk_responce(const uint8_t* frame, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                         const uint8_t* write_epc, int32_t length);

// One update_interval as a select time-out, computed afresh for every wait.
timeval update_interval_timeout();

// Waits until ctx's socket is readable for at most update_interval: 1 ready,
// 0 time-out, -1 error (errno set).
int32_t wait_readable(const ether_ctx_t* ctx);
