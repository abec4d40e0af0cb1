// The ECHONET Lite frame (format 1): layout, frame kinds and the
// small accessors that read a header. Accessors never look past offset 11.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/esv.hpp"

// Every frame buffer in the system holds this many bytes.
constexpr size_t FRAME_BUF_SIZE = 2048;
// Header with OPC; the shortest frame.
constexpr size_t FRAME_HEADER_SIZE = 12;
// OPC and OPCGet are one byte each: a section holds at most this many blocks.
constexpr int FRAME_BLOCKS_MAX = 255;

enum : size_t {
    FRAME_OFF_EHD1 = 0,
    FRAME_OFF_EHD2 = 1,
    FRAME_OFF_TID = 2,
    FRAME_OFF_SEOJ = 4,
    FRAME_OFF_DEOJ = 7,
    FRAME_OFF_ESV = 10,
    FRAME_OFF_OPC = 11,
    FRAME_OFF_BLOCKS = 12,
};

constexpr uint8_t FRAME_EHD1 = 0x10;
constexpr uint8_t FRAME_EHD2 = 0x81;

enum : uint8_t {
    FRAME_KIND_REQUEST = 1,
    FRAME_KIND_RESPONSE = 2,
    FRAME_KIND_ERROR = 3,
    FRAME_KIND_INVALID = 255,
};

// Well-known objects: EOJ codes hold 0x00GGCCII.
constexpr uint32_t EOJ_MASK = 0xFFFFFF;
constexpr uint32_t EOJ_CLASS_MASK = 0xFFFF00;
constexpr uint32_t CLASS_NODE_PROFILE = 0x0EF000;
constexpr uint32_t EOJ_NODE_PROFILE = 0x0EF001;
constexpr uint32_t CLASS_CONTROLLER = 0x05FF00;
constexpr uint32_t EOJ_CONTROLLER = 0x05FF01;

// Well-known properties.
constexpr uint8_t EPC_OPERATION_STATUS = 0x80;  // every object: on or off
constexpr uint8_t EPC_VERSION = 0x82;           // every object: the standard's version it follows
constexpr uint8_t EPC_IDENTIFICATION = 0x83;    // every object: identification number
constexpr uint8_t EPC_MANUFACTURER = 0x8A;      // every object: maker code
constexpr uint8_t EPC_PRODUCT_CODE = 0x8C;      // every object: product code
constexpr uint8_t EPC_ANNO_MAP = 0x9D;          // every object: status change announcement property map
constexpr uint8_t EPC_SET_MAP = 0x9E;           // every object: Set property map
constexpr uint8_t EPC_GET_MAP = 0x9F;           // every object: Get property map
constexpr uint8_t EPC_INSTANCE_COUNT = 0xD3;    // node profile: number of self-node instances
constexpr uint8_t EPC_INSTANCE_LIST = 0xD5;   // node profile: instance list notification
constexpr uint8_t EPC_INSTANCE_LIST_S = 0xD6; // node profile: self-node instance list S
constexpr uint8_t EPC_CLASS_LIST_S = 0xD7;    // node profile: self-node class list S
constexpr uint8_t EPC_USER_FIRST = 0xF0;      // 0xF0..0xFF are user-defined: no definition to check against

inline uint32_t eoj_class(uint32_t eoj) { return eoj & EOJ_CLASS_MASK; }
inline bool is_node_profile_class(uint32_t eoj) { return eoj_class(eoj) == CLASS_NODE_PROFILE; }

// SetGet, SetGet_Res and SetGet_SNA carry a set section, OPCGet and a get section.
constexpr bool is_setget_esv(uint8_t esv) { return esv == ESV_SetGet || esv_request_of(esv) == ESV_SetGet; }
// The answers among them, as the result printers tell them.
constexpr bool is_setget_answer_esv(uint8_t esv) { return esv_request_of(esv) == ESV_SetGet; }
// The answers that refuse at least one of the properties asked for (SNA).
constexpr bool is_refusal_esv(uint8_t esv) { return esv_class_of(esv) == esv_class::refusal; }

void MidSetEojCode(uint32_t code, uint8_t* dest);
uint32_t MidGetEojCode(const uint8_t* src);
uint8_t MidGetFrameKind(const uint8_t* frame);
// The kind an ESV makes a frame: request, response, error (SNA) or invalid.
uint8_t frame_kind_of_esv(uint8_t esv);
uint8_t MidGetFrameEsv(const uint8_t* frame);
uint8_t MidGetFrameDeojInstance(const uint8_t* frame);
uint32_t MidGetFrameSeoj(const uint8_t* frame);
int32_t MidSetFrameDeoj(uint8_t* frame, uint32_t code);
// 0 when response answers request (same TID, paired ESV), else 4.
int32_t MidCheckResponse(int32_t length, const uint8_t* response, const uint8_t* request);
// Hex dump under the DUMP bit of echonet_debug.
void MidDumpData(const char* label, const uint8_t* data, int32_t length);
