// Lays out a frame in which one local object announces the current values of
// some of its properties. Sends nothing.
#pragma once

#include <cstdint>

// eoj is the announcing local object (its low 24 bits become the SEOJ), deoj
// the destination. *size is the capacity of frame on entry and the frame
// length on return. Properties that cannot be read are left out; an ordinary
// value that no longer fits ends the list. Returns 0 when a frame was built
// (possibly with OPC 0), 4 for an invalid argument (a capacity below 12
// included), 51 when eoj is no enabled local object or its class is unknown.
[[nodiscard]] int32_t MidCreateNotification(uint32_t eoj, uint32_t deoj, uint8_t esv, const uint8_t* epc_list,
                                            uint8_t count, uint16_t tid, uint8_t* frame, int16_t* size);
