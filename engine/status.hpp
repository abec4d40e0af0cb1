// Status codes of the protocol engine and the class operations, and the
// diagnostic mask that selects what the engine prints.
#pragma once

#include <cstdint>

enum : int32_t {
    MID_OK = 0,
    MID_ERR_PARAM = 4,           // bad argument, or refused
    MID_ERR_NO_NODE_PROFILE = 5, // no node profile object
    MID_ERR_SIZE = 11,           // size error
    MID_ERR_FRAME = 16,          // not an ECHONET Lite frame, or an ESV not processed
    MID_ERR_CONVERT = 20,        // value conversion failed
    MID_RANGE_OVERFLOW = 30,
    MID_RANGE_UNDERFLOW = 31,
    MID_ERR_NOT_FOUND = 51,   // object or class not found
    MID_ERR_NO_PROPERTY = 52, // property not defined for the class
    MID_ERR_REFUSED = 100,    // refused by the application callback, or a store failed
};

// Bits of echonet_debug.
enum : uint16_t {
    DEBUG_ERROR = 0x0001,
    DEBUG_INFO = 0x0002,
    DEBUG_FUNC = 0x0400,
    DEBUG_DUMP = 0x8000,
};

// The diagnostic mask, 1 (ERROR) at start; set by the -d= option.
extern uint16_t echonet_debug;

inline bool debug_on(uint16_t bit) { return (echonet_debug & bit) != 0; }

// Prints a diagnostic when the given bit of echonet_debug is set.
[[gnu::format(printf, 2, 3)]] void debug_log(uint16_t bit, const char* format, ...);
