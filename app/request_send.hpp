// Building a request into frame_buf and sending it, and what answers it is due.
#pragma once

#include <cstdint>

#include "engine/object_model.hpp"
#include "net/link.hpp"

using write_slots = const uint8_t (*)[PROPERTY_VALUE_MAX];

// Builds the request in frame_buf (source: the node profile 0x0EF001) and
// sends it over link to destination (dotted text) at port. 0 or -1.
int32_t tavrisk_send(frame_link* link, const char* destination, uint16_t port, uint32_t eoj, uint8_t esv,
                     uint8_t read_count, const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                     const uint8_t* write_len, write_slots write_data);

// One answer is due to the request just built in frame_buf: a unicast
// request to a single instance; any number otherwise. A SetI is answered only
// when a write fails, so its silence is success.
bool expects_single_answer(const frame_link* link, const char* destination, uint8_t esv);
