// What the user sees of an answer besides its values: the received-frame
// trace and the report of which written properties were accepted.
#pragma once

#include <cstdint>

#include "engine/frame_view.hpp"

// Trace kinds.
enum : int32_t {
    RECV_KIND_RESULT = 1,   // an answer to this program's own request
    RECV_KIND_ANNOUNCE = 2, // a frame handled by the daemon
};

// Banner, dump and header fields of a received frame (size bytes received).
// The caller prints it only while tracing (debug, search or all-device search).
void tavrisk_print_recv_header(const uint8_t* frame, int32_t size, int32_t kind);
void tavrisk_print_recv_header(const frame_view& view, int32_t kind);

// 0 when the first property of the frame's first section with this EPC has
// PDC 0 (accepted); -1 otherwise, or when nothing can be read.
int32_t MidCheckSetResponse(const uint8_t* frame, uint32_t epc, int32_t length);
int32_t check_set_response(const frame_view& view, uint32_t epc);

// One line per EPC of epc_list that the object's class defines and names: OK,
// or (unless quiet) Error. 0; -1 (null argument, or fewer than 12 bytes
// received); 51 (unknown class).
int32_t tavrisk_write_result(const uint8_t* frame, int32_t epc_count, const uint8_t* epc_list, int32_t quiet,
                             int32_t length);
int32_t tavrisk_write_result(const frame_view& view, int32_t epc_count, const uint8_t* epc_list, int32_t quiet);
