// Received properties decoded by their definition and printed with name,
// value laid out by type code, and unit.
#pragma once

#include <cstdint>
#include <span>

#include "engine/frame_view.hpp"
#include "engine/object_model.hpp"
#include "engine/property_blocks.hpp"
#include "describe/name_tables.hpp"

// Finds epc among the properties of a received frame (length bytes received)
// and decodes its value into value_out (255 bytes) in host form. With
// offset_inout, only a property whose EDT lies past the stored position is
// taken, and its position is stored: repeated calls walk repeated occurrences.
// 0; 4 (null argument, absent, PDC 0, undecodable); 51 or 52 from the lookups.
int32_t MidRecvDevicePropGet(const uint8_t* frame, uint32_t epc, uint8_t* type_out, uint8_t* size_out,
                             uint8_t* value_out, uint16_t* offset_inout, int32_t length);

// The same over a received frame's view.
int32_t recv_device_prop_get(const frame_view& view, uint32_t epc, uint8_t* type_out, uint8_t* size_out,
                             uint8_t* value_out, uint16_t* offset_inout);

// Decodes one received block by its definition into value_out (255 bytes,
// cleared by the caller) in host form, from a cleared copy of the EDT, so
// bytes that did not arrive read as zero. The decoded length, 1 to 255, or 0
// when the value cannot be decoded.
int32_t decode_property_block(const anlz_entry_t& def, const property_block& block, uint8_t* value_out);

// Prints each EPC of epc_list that the frame's SEOJ class defines and names.
// quiet drops the error line of properties that cannot be decoded.
// 0; -1 (null argument, or fewer than 12 bytes received); 51 (unknown class).
int32_t tavrisk_read_result(const uint8_t* frame, int32_t epc_count, const uint8_t* epc_list, int32_t quiet,
                            int32_t length);
int32_t tavrisk_read_result(const frame_view& view, int32_t epc_count, const uint8_t* epc_list, int32_t quiet);

// One decoded property as tavrisk_read_result prints it: the header line, the
// value laid out by type (units from name, if any) and the line end.
void print_decoded_property(uint32_t epc, uint8_t type, uint8_t length,
                            std::span<const uint8_t, PROPERTY_VALUE_MAX> value, const name_entry_t* name);
