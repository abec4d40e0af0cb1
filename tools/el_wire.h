/* The few ECHONET Lite frame facts the C measurement programs need. They stay
 * free of the product's code, so that they measure the socket alone. */
#ifndef TAVRISK_TOOLS_EL_WIRE_H
#define TAVRISK_TOOLS_EL_WIRE_H

#include <stddef.h>
#include <stdint.h>

enum {
    EL_OFF_EHD1 = 0,
    EL_OFF_EHD2 = 1,
    EL_OFF_TID = 2,
    EL_OFF_SEOJ = 4,
    EL_OFF_DEOJ = 7,
    EL_OFF_ESV = 10,
    EL_OFF_OPC = 11,
    EL_OFF_EPC = 12, /* first property block: EPC, PDC, EDT */
    EL_OFF_PDC = 13,
    EL_OFF_EDT = 14,
    EL_HEADER_SIZE = 12,
    EL_GET_SIZE = 14, /* a Get of one EPC */
    EL_PORT = 3610,
};

enum {
    EL_EHD1 = 0x10,
    EL_EHD2 = 0x81,
    EL_ESV_GET = 0x62,
    EL_ESV_GET_RES = 0x72,
    EL_ESV_GET_SNA = 0x52,
};

/* A format-1 header of length bytes, or not. */
static inline int el_is_frame(const uint8_t* frame, size_t length)
{
    return length >= EL_HEADER_SIZE && frame[EL_OFF_EHD1] == EL_EHD1 && frame[EL_OFF_EHD2] == EL_EHD2;
}

static inline uint16_t el_tid(const uint8_t* frame)
{
    return (uint16_t)(frame[EL_OFF_TID] << 8 | frame[EL_OFF_TID + 1]);
}

#endif
