// The nodes found by the all-device search: a growable table of records, each
// with the node's address and the node profile properties it sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/node_profile.hpp"
#include "engine/frame_view.hpp"
#include "net/ether.hpp"

struct remote_object_t {
    char addr[16];                 // dotted IPv4 text, NUL-terminated
    uint16_t port;                 // where requests for this node go
    uint32_t eoj;                  // the node profile's EOJ, later the object last asked for its version
    uint8_t version[4];            // EPC 0x82 of the last version answer, in frame order
    node_profile_record_t profile; // the node profile properties received
};

// Contiguous records, null while empty. An append may move them: keep indexes, not pointers.
extern remote_object_t* echonet_remote_object;
extern int32_t echonet_remote_object_num;

// Appends a zeroed record. 0, or -1 (the table is unchanged).
int32_t remote_object_alloc(remote_object_t** out);
// Frees the table. Always 0.
int32_t remote_object_free();
// The value field of a node profile EPC in profile, or null; its size goes to capacity when given.
uint8_t* remote_object_field(uint32_t epc, node_profile_record_t* profile, size_t* capacity = nullptr);
// Fills record from a node profile answer (length: bytes received).
// 0, -1, or the class lookup's status (51).
int32_t tavrisk_set_remote_object(const ether_ctx_t* ctx, const uint8_t* frame, uint8_t epc_count,
                                  const uint8_t* epc_list, uint16_t port, remote_object_t* record, int32_t length);
// The same from the frame's view and its sender.
int32_t set_remote_object(const node_address& from, const frame_view& view, uint8_t epc_count,
                          const uint8_t* epc_list, uint16_t port, remote_object_t* record);
