// The state of one run that the request modes and the node share: the
// settings the command line made, the mode switches, and the last frame built.
// Owned here so that the units that read them need not include each other.
#pragma once

#include <cstdint>

#include "engine/frame.hpp"
#include "net/ether.hpp"
#include "net/relay_link.hpp"

extern uint16_t update_interval; // every receive wait, in milliseconds
extern ether_ctx_t* ether_t;     // the UDP transport context
// Where a request's link goes when a service on this host holds port 3610
// (empty path: never), set by the command line before the request.
extern relay_route request_route;

// The run's mode switches, set by the command line.
extern bool debug_mode;     // a -d= option is present
extern bool search_mode;    // --search
extern bool allsearch_mode; // --allsearch, or no argument at all

// The received-frame trace and the source line are shown under -d= and in the search modes.
inline bool tracing() { return debug_mode || search_mode || allsearch_mode; }

// The TID of the next frame built; advances by one per frame, wrapping.
extern uint16_t send_tid;
// The last frame built: answers are matched against it.
extern uint8_t frame_buf[FRAME_BUF_SIZE];

// Bit 0 of hostApp_run's flags: register answering node profiles as remote objects.
constexpr uint8_t RUN_FLAG_REGISTER = 0x01;
