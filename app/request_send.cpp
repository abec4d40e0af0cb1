#include "app/request_send.hpp"

#include "app/run_state.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/request_builder.hpp"
#include "engine/status.hpp"

// One answer is due from a unicast request to a single instance; any number
// from a multicast request or one to every instance of a class. A SetI is
// answered only when a write fails, so its silence is success, not a failure.
bool expects_single_answer(const ether_ctx_t* ctx, const char* destination, uint8_t esv)
{
    const char* group = ctx->mp_addr != nullptr ? ctx->mp_addr : ECHONET_MULTICAST_ADDR;
    return esv != ESV_SetI && addr_compare(ctx, destination, group) != 0 && MidGetFrameDeojInstance(frame_buf) != 0;
}

int32_t tavrisk_send(ether_ctx_t* ctx, const char* destination, uint16_t port, uint32_t eoj, uint8_t esv,
                     uint8_t read_count, const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                     const uint8_t* write_len, write_slots write_data)
{
    // Not cleared first: the builder writes every byte of the frame it reports, and nothing is sent when it fails.
    uint16_t length = 0;
    int32_t r = MidCreateRequest(send_tid, EOJ_NODE_PROFILE, eoj, esv, read_count, read_list, write_count, write_epc,
                                 write_len, write_data, frame_buf, &length);
    if (r != 0) {
        console_printf("<tavrisk_send>:MidCreateRequest Error. [ret=%d]\n", static_cast<int>(r));
        return -1;
    }
    ++send_tid;
    if (debug_mode) {
        print_dst_addr(ctx, destination, port);
        MidDumpData("Send ", frame_buf, length);
    }
    r = ether_send(ctx, frame_buf, length, destination, port);
    if (r < 0) {
        console_printf("<tavrisk_send>:ether_send. Error [ret=%d]\n", static_cast<int>(r));
        return -1;
    }
    return 0;
}
