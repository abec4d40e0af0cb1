// One property of one local object through a read or a write: the steps of a
// received request (wire form), the local access in host form that calls the
// class operations, and the range check of a value.
#pragma once

#include <cstdint>

#include "engine/object_model.hpp"

// Access-check flags, handed down unchanged from the caller of the receive
// processing. 0 enforces nothing: every defined property can be read and written.
enum : uint8_t {
    ACCESS_CHECK_GET = 0x01,  // reads need ACCESS_GET
    ACCESS_CHECK_SET = 0x02,  // writes need ACCESS_SET
    ACCESS_CHECK_ANNO = 0x04, // reads of the notification kind may use ACCESS_ANNO instead
};

// Request kind bit of INF_REQ and INFC.
enum : uint8_t {
    REQ_KIND_NOTIFY = 0x08,
};

// Serves one EPC of a Get, INF_REQ or SetGet into destination (wire form).
// size: on entry the room at destination, on return the value's length.
[[nodiscard]] int32_t MidParseEdataRead(local_object_t* object, const device_class_t* cls, uint32_t eoj, uint8_t epc,
                                        uint8_t* destination, uint8_t* size, uint8_t flags, uint8_t kind);

// Applies one received block (EDT of pdc bytes, wire form) through the
// object's callback; never reads past the pdc bytes of edt.
[[nodiscard]] int32_t MidParseEdataWrite(local_object_t* object, const device_class_t* cls, uint32_t eoj, uint8_t epc,
                                         uint8_t pdc, const uint8_t* edt, uint8_t flags);

// Reads a host-form value (data has room for 255 bytes) and its length.
// skip_check 0 also runs the class check on the value read.
int32_t MidGetPropertyLocal(uint32_t eoj, uint8_t epc, uint8_t* size, uint8_t* data, uint8_t skip_check);

// Stores a host-form value of size bytes. Returns 0, or 30/31 when the class
// check replaced the value by the overflow/underflow code, which is stored
// (and left in data).
int32_t MidSetPropertyLocal(uint32_t eoj, uint8_t epc, uint8_t size, uint8_t* data, uint8_t skip_check);

// The class check on a copy of the value; data is never modified.
int32_t MidRangeCheck(uint32_t eoj, uint8_t epc, uint8_t size, const uint8_t* data);
