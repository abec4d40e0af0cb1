// The walk of the all-device search: every object of every node found is asked
// for its version and Get property map, then read whole.
#pragma once

#include <cstdint>
#include <span>

#include "app/remote_objects.hpp"
#include "engine/frame.hpp"
#include "engine/received_frame.hpp"
#include "net/ether.hpp"
#include "net/link.hpp"

// Instances that fit the 0xD6 value (1 count byte + 84 x 3 bytes).
constexpr int INSTANCE_LIST_S_MAX = 84;
// Capacity of the EOJ list asked for separately when a node has more.
constexpr uint32_t EOJ_LIST_CAPACITY = 254;

// The EPCs of a received Get property map value (pdc as received; map holds the
// bytes received of it): a list below 17 bytes, a bitmap from 17 up, giving
// ascending EPCs. A count byte that claims more EPCs than a list holds lists those held.
void parse_property_map(std::span<const uint8_t> map, uint8_t pdc, uint8_t* epc_list, uint8_t* epc_count);

// Walks every registered node. Always 0.
int32_t hostApp_allsearch();
// Walks one node over a socket of its own.
int32_t hostApp_allsearch_run(remote_object_t* record);
// Asks eoj for its version (0x82) and Get property map (0x9F); fills epc_list/epc_count.
// 0, -1 (missing argument, send or socket failure) or -2 (no answer).
// The Get property map (0x9F) of eoj at destination, read over a socket of
// its own like udp's, as the EPCs it lists (256 entries). 0, -1 or -2 (no answer).
int32_t read_get_map(const ether_ctx_t* udp, const char* destination, uint16_t port, uint32_t eoj, uint8_t* epc_list,
                     uint8_t* epc_count);
int32_t get_version(frame_link* link, remote_object_t* record, uint32_t eoj, uint8_t* epc_list, uint8_t* epc_count);
// Asks the node profile for its instance list (INF_REQ 0xD5); count: capacity in, EOJs stored out.
int32_t get_eoj_list(frame_link* link, remote_object_t* record, uint32_t* eoj_list, uint32_t* count);
// The same request; the node profile's answer, with every page of the list, goes
// into buffer, its sender into *from when given. Its length, -1 (missing
// argument, send or link failure) or -2.
int32_t receive_instance_pages(frame_link* link, const remote_object_t* record, uint8_t (&buffer)[FRAME_BUF_SIZE],
                               node_address* from = nullptr);

// True for a node profile's search answer whose self-node list (0xD6) holds
// fewer objects than the node has: only its instance list pages list them all.
bool lacks_instance_pages(const frame_view& answer);
// Keeps such an answer (port: where the node is asked) until show_held_nodes.
void hold_node_answer(const received_frame& answer, uint16_t port);
// Asks the node of every answer kept for its instance list pages and hands
// both to the chosen output, then forgets them; for an output that lists every
// object (frame_output::lists_every_instance), once the answers have stopped.
void show_held_nodes();

// The parsing halves of the two waits above, over the bytes of one received
// frame. False when the frame is not the awaited answer (another SEOJ, or none).
bool read_version_answer(std::span<const uint8_t> received, uint32_t eoj, remote_object_t* record, uint8_t* epc_list,
                         uint8_t* epc_count);
bool read_eoj_list_answer(std::span<const uint8_t> received, uint32_t* eoj_list, uint32_t capacity, uint32_t* count);
