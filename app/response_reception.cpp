#include "app/response_reception.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/select.h>

#include "app/command_line.hpp"
#include "app/remote_objects.hpp"
#include "app/request_exchange.hpp"
#include "engine/frame.hpp"
#include "engine/status.hpp"
#include "text/json_result.hpp"
#include "text/read_result.hpp"
#include "text/write_result.hpp"

bool answer_refused = false;

answer_kind classify_answer(uint8_t esv)
{
    switch (esv) {
    case ESV_SetI_SNA:
    case ESV_SetC_SNA:
    case ESV_Set_Res:
    case ESV_INFC_Res: return answer_kind::write;
    case ESV_Get_SNA:
    case ESV_INF_SNA:
    case ESV_Get_Res:
    case ESV_INF: return answer_kind::read;
    case ESV_SetGet_SNA:
    case ESV_SetGet_Res: return answer_kind::write_then_read;
    default: return answer_kind::none;
    }
}

timeval update_interval_timeout()
{
    timeval timeout{};
    timeout.tv_sec = update_interval / 1000;
    timeout.tv_usec = (update_interval % 1000) * 1000;
    return timeout;
}

namespace {

// 1 when ctx's socket is readable within update_interval, 0 on a time-out, -1 on an error.
int32_t wait_readable(const ether_ctx_t* ctx)
{
    fd_set readable;
    FD_ZERO(&readable);
    if (ctx->sock < 0 || ctx->sock >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    FD_SET(ctx->sock, &readable);
    timeval timeout = update_interval_timeout();
    int ready = select(ctx->sock + 1, &readable, nullptr, nullptr, &timeout);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

void print_recv_failed(int error) { std::printf("tavrisk_recv: ether_recv() error.(%d)\n", error); }

constexpr receive_messages recv_messages = {
    print_recv_failed,
    print_recv_failed, // a failed select is reported as a failed receive
};

} // namespace

int32_t receive_answer(ether_ctx_t* ctx, uint8_t (&buffer)[FRAME_BUF_SIZE], const receive_messages& messages)
{
    for (;;) {
        int32_t ready = wait_readable(ctx);
        if (ready < 0) {
            messages.select_failed(errno);
            return -1;
        }
        if (ready == 0) {
            return RECV_TIMEOUT;
        }
        // Not cleared first: every reader of an answer stops at the length received.
        int32_t length = ether_recv(ctx, buffer, sizeof buffer);
        if (length < 0) {
            messages.recv_failed(errno);
            return -1;
        }
        // Anything else (our own looped-back multicast included) restarts the wait.
        if (MidCheckResponse(length, buffer, frame_buf) == 0) {
            return length;
        }
    }
}

int32_t tavrisk_recv(ether_ctx_t* ctx, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                     const uint8_t* write_epc, uint8_t flags, uint16_t port)
{
    if (ctx == nullptr) {
        return -1;
    }
    uint8_t buffer[FRAME_BUF_SIZE];
    for (;;) {
        int32_t length = receive_answer(ctx, buffer, recv_messages);
        if (length < 0) {
            return length;
        }
        if (tracing()) {
            print_src_addr(ctx);
        }
        if (json_mode) {
            (void)print_json_frame(buffer, length, frame_source_of(ctx));
        }
        if ((flags & RUN_FLAG_REGISTER) != 0 && is_node_profile_class(MidGetFrameSeoj(buffer))) {
            remote_object_t* record = nullptr;
            if (remote_object_alloc(&record) != 0) {
                std::printf("remote object alloc error!\n");
                continue;
            }
            if (tavrisk_set_remote_object(ctx, buffer, read_count, read_list, port, record, length) == 0) {
                return 0;
            }
            std::printf("remote object set error!\n");
            continue;
        }
        if (is_refusal_esv(buffer[FRAME_OFF_ESV])) {
            answer_refused = true;
        }
        if (tavrisk_responce(buffer, read_count, read_list, write_count, write_epc, length) == 0) {
            return 0;
        }
        std::printf("Recv Search Data Error!-2 \n");
    }
}

int32_t tavrisk_responce(const uint8_t* frame, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                         const uint8_t* write_epc, int32_t length)
{
    tavrisk_print_recv_header(frame, length, RECV_KIND_RESULT);
    if (json_mode) {
        return 0; // tavrisk_recv wrote the answer as a JSON line
    }
    uint8_t esv = frame[FRAME_OFF_ESV];
    int32_t r = 0;
    switch (classify_answer(esv)) {
    case answer_kind::write:
        r = tavrisk_write_result(frame, write_count, write_epc, 0, length);
        if (r != 0) {
            std::printf("<tavrisk_responce>: hostAppWriteResult() Error [ret=%d]\n", static_cast<int>(r));
        }
        return r;
    case answer_kind::read:
        r = tavrisk_read_result(frame, read_count, read_list, 0, length);
        if (r != 0) {
            std::printf("<tavrisk_responce>: hostAppReadResult() Error [ret=%d]\n", static_cast<int>(r));
        }
        return r;
    case answer_kind::write_then_read:
        r = tavrisk_write_result(frame, write_count, write_epc, 0, length);
        if (r != 0) {
            std::printf("<tavrisk_responce>: hostAppWriteResult() Error-2 [ret=%d]\n", static_cast<int>(r));
            return r;
        }
        r = tavrisk_read_result(frame, read_count, read_list, 0, length);
        if (r != 0) {
            std::printf("<tavrisk_responce>: hostAppReadResult() Error-2 [ret=%d]\n", static_cast<int>(r));
        }
        return r;
    case answer_kind::none: break;
    }
    std::printf("<tavrisk_responce>: invalid recv ESV code [0x%02X]\n", esv);
    return 4;
}
