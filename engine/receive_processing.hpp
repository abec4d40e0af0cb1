// Processing of one received request for one local object: validation of the
// whole frame, dispatch by ESV, the read or write of every property block, and
// the response (or SNA response) laid out in the caller's buffer. Sends nothing.
#pragma once

#include <cstdint>

#include "engine/property_access.hpp"

// What a request asks for, derived from its ESV. REQ_KIND_NOTIFY (INF_REQ and
// INFC) comes from the property access unit, which also tests it.
constexpr uint8_t REQ_KIND_READ = 0x01;    // the blocks are read
constexpr uint8_t REQ_KIND_WRITE = 0x02;   // the blocks are written
constexpr uint8_t REQ_KIND_RESPOND = 0x04; // a response frame is built

// frame holds length received bytes. *size is the capacity of response on
// entry and the response length on return (0: nothing to send). flags are the
// access-check flags handed to every read and write. Returns 0 when the frame
// was processed; 4 null argument or length 0; 11 a frame too short or
// inconsistent, or a capacity below 12; 16 not an ECHONET Lite frame or an ESV
// not processed; 51 the DEOJ is no enabled local object, or its class unknown.
[[nodiscard]] int32_t MidRecvProcess(const uint8_t* frame, int32_t length, uint8_t* response, int16_t* size,
                                     uint8_t flags);
// The same; version is only shown in the call trace.
[[nodiscard]] int32_t MidRecvProcessVer(const uint8_t* frame, int32_t length, uint8_t* response, int16_t* size,
                                        uint8_t flags, uint8_t version);
