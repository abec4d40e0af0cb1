/*
 * Defines the run's shared settings, switches and frame buffer with their starting values.
 */
#include "app/run_state.hpp"

#include "app/shared_options.hpp"

uint16_t update_interval = DEFAULT_UPDATE_INTERVAL;
ether_ctx_t* ether_t = nullptr;
relay_route request_route;
bool debug_mode = false;
bool search_mode = false;
bool allsearch_mode = false;
uint16_t send_tid = 0;
uint8_t frame_buf[FRAME_BUF_SIZE];
