// Lays out one outgoing request frame from the command line's lists.
#pragma once

#include <cstdint>
#include <span>

#include "engine/object_model.hpp"

// Builds the frame into frame (FRAME_BUF_SIZE bytes) and its length into size.
// Properties that fail their checks are reported and left out. 0 when a frame
// was built, 4 for a bad argument, an ESV it cannot build or a request that
// would not fit the frame buffer, 51 when deoj's class is unknown.
// True for the ESVs MidCreateRequest builds a frame for.
bool request_esv_buildable(uint8_t esv);

int32_t MidCreateRequest(uint16_t tid, uint32_t seoj, uint32_t deoj, uint8_t esv, uint8_t read_count,
                         const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                         const uint8_t* write_pdc, const uint8_t (*write_data)[PROPERTY_VALUE_MAX], uint8_t* frame,
                         uint16_t* size);

// EPCs beyond the class table that the caller has checked against the description of one
// class (group and class byte; a controller reading and writing what the descriptions add):
// the builder takes them like the table's own in requests to that class. An empty span
// removes them.
void set_request_extra_epcs(uint16_t class_code, std::span<const uint8_t> epcs);
// Whether epc is one of those extra EPCs of class_code's class.
bool request_extra_epc(uint16_t class_code, uint8_t epc);
