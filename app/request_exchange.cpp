/*
 * Runs one request from start to finish: hostApp_main fills the local objects, hostApp_run opens a
 * link on one context, exchange sends the frame and waits for what comes back, and the link is
 * closed again. When a TCP context is given it is tried first, and a -1 from it sends the same
 * request once more over UDP. The send and the waits share frame_buf, which holds the request that
 * answers are matched against, so no other frame may be built until the waits are over.
 */
#include "app/request_exchange.hpp"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "app/run_state.hpp"
#include "app/device_search.hpp"
#include "app/remote_objects.hpp"
#include "app/response_reception.hpp"
#include "classes/local_objects.hpp"
#include "engine/console.hpp"
#include "engine/request_builder.hpp"
#include "engine/status.hpp"

initial_values_fn hostApp_initial_values = nullptr;
const char* unanswered_destination = nullptr;

namespace {

int32_t connect_stream(ether_ctx_t* ctx, const char* destination, uint16_t remote_port)
{
    (void)ether_set_reuse_addr(ctx->sock);
    // A node that drops the handshake must not hold the request for the
    // kernel's SYN retries: after one update_interval it goes over UDP instead.
    if (int error = ether_connect(ctx, destination, remote_port, update_interval); error != 0) {
        console_printf("<hostApp_run>:connect() errno=%d. \n", error);
        return -1;
    }
    return 0;
}

// The request and its answers over link, opened on ctx (a TCP client is connected first).
int32_t exchange(frame_link* link, ether_ctx_t* ctx, const char* destination, uint16_t remote_port, uint32_t eoj,
                 uint8_t esv, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                 const uint8_t* write_epc, const uint8_t* write_len, write_slots write_data, uint8_t flags)
{
    if (ctx->sock_type == ETHER_SOCK_STREAM && connect_stream(ctx, destination, remote_port) != 0) {
        return -1;
    }
    if (tavrisk_send(link, destination, remote_port, eoj, esv, read_count, read_list, write_count, write_epc,
                     write_len, write_data) != 0) {
        console_printf("<hostApp_run>:hostAppSend() error.\n");
        return -1;
    }
    // This has to follow the send: the instance number it tests is read from the frame that
    // tavrisk_send has just built in frame_buf.
    if (expects_single_answer(link, destination, esv)) {
        int32_t r = tavrisk_recv(link, read_count, read_list, write_count, write_epc, flags, remote_port);
        if (r != 0) {
            console_printf("<hostApp_run>:tavrisk_recv() error-2.\n");
            // Only a time-out names the destination; a link error clears the name left by an
            // earlier request. The pointer is stored, not the text, so the caller's string must
            // stay alive as long as this is read.
            unanswered_destination = r == RECV_TIMEOUT ? destination : nullptr;
            return -1;
        }
        return 0;
    }
    int32_t r;
    // Each handled answer begins a new wait. With three answers the call runs four times, giving
    // 0, 0, 0 and then RECV_TIMEOUT, which is the normal end here, even when nobody answered.
    while ((r = tavrisk_recv(link, read_count, read_list, write_count, write_epc, flags, remote_port)) == 0) {
    }
    if (r != RECV_TIMEOUT) {
        console_printf("<hostApp_run>:tavrisk_recv() error-1. \n");
        return -1;
    }
    return 0;
}

} // namespace

int32_t hostApp_fill_defaults()
{
    if (MidSetDefaultNodeProfile() != 0) {
        console_printf("MidSetDefaultNodeProfile call Error!\n");
        return -1;
    }
    if (MidSetDefaultDeviceObject(0) != 0) {
        console_printf("MidSetDefaultDeviceObject call Error!\n");
        return -1;
    }
    if (hostApp_initial_values != nullptr && hostApp_initial_values() != 0) {
        return -1;
    }
    return 0;
}

int32_t hostApp_main(ether_ctx_t* udp, ether_ctx_t* tcp, const char* destination, uint16_t remote_port, uint32_t eoj,
                     uint8_t esv, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                     const uint8_t* write_epc, const uint8_t* write_len, write_slots write_data, uint8_t allsearch)
{
    if (udp == nullptr || hostApp_fill_defaults() != 0) {
        return -1;
    }
    uint8_t flags = (allsearch & 1) != 0 ? RUN_FLAG_REGISTER : 0;
    int32_t r = -1;
    if (tcp != nullptr) {
        r = hostApp_run(&tcp[0], destination, remote_port, eoj, esv, read_count, read_list, write_count, write_epc,
                        write_len, write_data, flags);
        // -1 stands for a failed connection, a failed send and a missing answer alike, so each of
        // them leads to the UDP attempt.
        if (r == -1) {
            console_printf("TCP connection failed, retry by UDP.\n");
        }
    }
    if (r == -1) {
        r = hostApp_run(udp, destination, remote_port, eoj, esv, read_count, read_list, write_count, write_epc,
                        write_len, write_data, flags);
        if (r == -1) {
            return -1;
        }
    }
    show_held_nodes();
    if ((allsearch & 1) != 0) {
        (void)hostApp_allsearch();
        (void)remote_object_free();
    }
    return r;
}

int32_t hostApp_run(ether_ctx_t* ctx, const char* destination, uint16_t remote_port, uint32_t eoj, uint8_t esv,
                    uint8_t read_count, const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                    const uint8_t* write_len, write_slots write_data, uint8_t flags)
{
    if (ctx == nullptr) {
        return -1;
    }
    // A UDP request goes through the service that holds port 3610, where there is one.
    request_link link(ctx, request_route);
    int32_t r = -1;
    if (link.open() != 0) {
        console_printf("<hostApp_run>ether_open() error.\n");
    } else {
        r = exchange(&link, ctx, destination, remote_port, eoj, esv, read_count, read_list, write_count, write_epc,
                     write_len, write_data, flags);
    }
    // The close is tried after a failed open or exchange too. Its own failure is only printed, and
    // the result stays that of the exchange.
    if (link.close() != 0) {
        console_printf("<hostApp>:ether_close() error.\n");
    }
    return r;
}
