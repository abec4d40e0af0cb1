#include "engine/frame.hpp"

#include <cstdio>

#include "engine/bytes.hpp"
#include "engine/console.hpp"
#include "engine/status.hpp"

namespace {

bool has_frame_header(const uint8_t* frame)
{
    return frame != nullptr && frame[FRAME_OFF_EHD1] == FRAME_EHD1 && frame[FRAME_OFF_EHD2] == FRAME_EHD2;
}

// Has bits above 23 set, so it cannot equal a code read from three bytes.
constexpr uint32_t NO_EOJ = 0xFFFFFFFF;
constexpr uint8_t NO_BYTE = 255;

constexpr int32_t DUMP_LIMIT = 1024;

} // namespace

void MidSetEojCode(uint32_t code, uint8_t* dest)
{
    if (dest == nullptr) {
        return;
    }
    store_be24(dest, code);
}

uint32_t MidGetEojCode(const uint8_t* src)
{
    if (src == nullptr) {
        return 0;
    }
    return load_be24(src);
}

uint8_t MidGetFrameKind(const uint8_t* frame)
{
    if (!has_frame_header(frame)) {
        return FRAME_KIND_INVALID;
    }
    return frame_kind_of_esv(frame[FRAME_OFF_ESV]);
}

uint8_t frame_kind_of_esv(uint8_t esv)
{
    if (esv_in_request_range(esv)) {
        return FRAME_KIND_REQUEST;
    }
    if (esv_in_answer_range(esv)) {
        return FRAME_KIND_RESPONSE;
    }
    return esv_in_refusal_range(esv) ? FRAME_KIND_ERROR : FRAME_KIND_INVALID;
}

uint8_t MidGetFrameEsv(const uint8_t* frame) { return has_frame_header(frame) ? frame[FRAME_OFF_ESV] : NO_BYTE; }

uint8_t MidGetFrameDeojInstance(const uint8_t* frame)
{
    return has_frame_header(frame) ? frame[FRAME_OFF_DEOJ + 2] : NO_BYTE;
}

uint32_t MidGetFrameSeoj(const uint8_t* frame)
{
    return has_frame_header(frame) ? MidGetEojCode(frame + FRAME_OFF_SEOJ) : NO_EOJ;
}

// Does not look at the header, so it also works on a frame whose first bytes are not written yet.
int32_t MidSetFrameDeoj(uint8_t* frame, uint32_t code)
{
    if (frame == nullptr) {
        return MID_ERR_PARAM;
    }
    MidSetEojCode(code, frame + FRAME_OFF_DEOJ);
    return MID_OK;
}

int32_t MidCheckResponse(int32_t length, const uint8_t* response, const uint8_t* request)
{
    if (response == nullptr || length < static_cast<int32_t>(FRAME_HEADER_SIZE) || !has_frame_header(response)) {
        return MID_ERR_PARAM;
    }
    if (request == nullptr) {
        return MID_OK;
    }
    if (response[FRAME_OFF_TID] != request[FRAME_OFF_TID] ||
        response[FRAME_OFF_TID + 1] != request[FRAME_OFF_TID + 1]) {
        return MID_ERR_PARAM;
    }
    return esv_answers(response[FRAME_OFF_ESV], request[FRAME_OFF_ESV]) ? MID_OK : MID_ERR_PARAM;
}

void MidDumpData(const char* label, const uint8_t* data, int32_t length)
{
    if (data == nullptr || !debug_on(DEBUG_DUMP)) {
        return;
    }
    console_printf("--- %s%d bytes ---\n", label, length);
    int16_t limit = static_cast<int16_t>(length < DUMP_LIMIT ? length : DUMP_LIMIT);
    for (int16_t i = 0; i < limit; ++i) {
        // Asked again for each byte, so a dump under way stops once the bit is cleared.
        if (!debug_on(DEBUG_DUMP)) {
            return;
        }
        console_printf("%02x ", data[i]);
        if (i % 16 == 15) {
            console_printf("\n");
        }
    }
    if (!debug_on(DEBUG_DUMP)) {
        return;
    }
    console_printf("\n-------------------------\n");
    if (length > DUMP_LIMIT) {
        console_printf("omitted more than %d bytes...\n", DUMP_LIMIT);
    }
}
