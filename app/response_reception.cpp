/*
 * Waits for the frames that answer the request in frame_buf and passes them to the output chosen
 * for the run. tavrisk_recv drives the path: receive_answer waits and drops what does not match,
 * receive_frame adds the source, the time and the kind, and the frame is then held back,
 * registered as a remote object or presented by tavrisk_responce. Frames that arrive through the
 * node's sinks reach the same output by way of chosen_output_sink. choose_output switches the
 * shared output pointer and the message streams together.
 */
#include "app/response_reception.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/select.h>

#include "app/run_state.hpp"
#include "app/device_search.hpp"
#include "app/remote_objects.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/status.hpp"
#include "text/brief_output.hpp"
#include "text/text_output.hpp"
#include "text/json_result.hpp"

bool answer_refused = false;

namespace {

text_frame_output text_output(false);
json_lines_output json_output;
brief_output brief_lines_output;
// Points at one of the three objects above, so it is never null; it is the text output until
// choose_output picks another.
frame_output* output = &text_output;
bool unknown_classes_quiet_now = false;

} // namespace

void set_unknown_classes_quiet(bool quiet)
{
    // The setting is kept twice, here for unknown_classes_quiet() and inside the text output, so
    // both must change together.
    unknown_classes_quiet_now = quiet;
    text_output.set_unknown_class_quiet(quiet);
}

bool unknown_classes_quiet() { return unknown_classes_quiet_now; }

void choose_output(output_format format)
{
    if (format != output_format::text) {
        set_console_stream(stderr);
        ether_set_message_stream(stderr);
        output = format == output_format::json ? static_cast<frame_output*>(&json_output) : &brief_lines_output;
        return;
    }
    set_console_stream(nullptr);
    ether_set_message_stream(nullptr);
    text_output.set_trace(tracing());
    output = &text_output;
}

frame_output& chosen_output() { return *output; }

namespace {

class chosen_output_sink final : public frame_sink {
public:
    sink_verdict received(node_frame& frame) override
    {
        if (frame.kind == FRAME_KIND_REQUEST || frame.claimed) {
            return sink_verdict::passed;
        }
        if (!output->shows_own_frames() && frame.own()) {
            return sink_verdict::passed;
        }
        return output->notification(receive_frame(frame.view, frame.ctx)) == 0 ? sink_verdict::passed
                                                                                 : sink_verdict::failed;
    }
};

} // namespace

frame_sink& output_sink()
{
    // Built at the first call and kept from then on, so every caller gets a reference to the same
    // sink.
    static chosen_output_sink sink;
    return sink;
}

frame_source frame_source_of(const ether_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return {};
    }
    return frame_source_from(node_address::from(ctx->peer_addr), ctx->sock_type == ETHER_SOCK_STREAM);
}

received_frame receive_frame(const frame_view& view, const ether_ctx_t* ctx)
{
    return receive_frame(view, frame_source_of(ctx));
}

received_frame receive_frame(const frame_view& view, const frame_source& source)
{
    // A frame whose ESV cannot be read is classified as ESV 0 instead of being turned away.
    return {view, source, std::chrono::system_clock::now(), classify_answer(view.esv().value_or(0))};
}

timeval update_interval_timeout()
{
    timeval timeout{};
    // The microseconds must stay below one million, so whole seconds are split off first: 2500 ms
    // becomes 2 s and 500000 us.
    timeout.tv_sec = update_interval / 1000;
    timeout.tv_usec = (update_interval % 1000) * 1000;
    return timeout;
}

namespace {

// 1 when link has a frame within update_interval, 0 on a time-out, -1 on an error.
int32_t wait_readable(const frame_link* link)
{
    fd_set readable;
    FD_ZERO(&readable);
    const int fd = link->descriptor();
    // FD_SET on a descriptor of FD_SETSIZE or above would write outside the set. Such a descriptor
    // is reported like a closed link, through errno, which the caller's message prints.
    if (!link->is_open() || fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    if (link->pending()) {
        return 1; // a frame already read, which the descriptor no longer shows
    }
    FD_SET(fd, &readable);
    timeval timeout = update_interval_timeout();
    int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

void print_recv_failed(int error) { console_printf("tavrisk_recv: ether_recv() error.(%d)\n", error); }

constexpr receive_messages recv_messages = {
    print_recv_failed,
    print_recv_failed, // a failed select is reported as a failed receive
};

} // namespace

int32_t receive_answer(frame_link* link, uint8_t (&buffer)[FRAME_BUF_SIZE], const receive_messages& messages,
                       node_address* from)
{
    if (link == nullptr) {
        return -1;
    }
    for (;;) {
        // The time-out counts from the last frame, not from the request: with an update_interval
        // of 2000 ms, an unrelated frame after 1500 ms moves the earliest time-out to 3500 ms.
        int32_t ready = wait_readable(link);
        if (ready < 0) {
            messages.select_failed(errno);
            return -1;
        }
        if (ready == 0) {
            return RECV_TIMEOUT;
        }
        // Not cleared first: every reader of an answer stops at the length received.
        node_address sender;
        int32_t length = link->receive(buffer, sizeof buffer, &sender);
        if (length < 0) {
            messages.recv_failed(errno);
            return -1;
        }
        // Anything else (our own looped-back multicast included) restarts the wait.
        if (MidCheckResponse(length, buffer, frame_buf) == 0) {
            if (from != nullptr) {
                *from = sender;
            }
            return length;
        }
    }
}

int32_t tavrisk_recv(frame_link* link, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                     const uint8_t* write_epc, uint8_t flags, uint16_t port)
{
    if (link == nullptr) {
        return -1;
    }
    uint8_t buffer[FRAME_BUF_SIZE];
    const asked_properties asked{read_count, read_list, write_count, write_epc};
    for (;;) {
        node_address from;
        int32_t length = receive_answer(link, buffer, recv_messages, &from);
        // Both -1 and RECV_TIMEOUT go to the caller unchanged, because exchange tells silence from
        // a broken link by them.
        if (length < 0) {
            return length;
        }
        if (tracing()) {
            print_source(from);
        }
        // The one view of this frame; everything below reads through it.
        const received_frame frame =
            receive_frame(frame_view::received(buffer, length), frame_source_from(from, link->is_stream()));
        // A node with more objects than its answer lists is shown once its pages are read.
        bool held = (search_mode || (flags & RUN_FLAG_REGISTER) != 0) && chosen_output().lists_every_instance() &&
                    lacks_instance_pages(frame.view);
        // A held answer goes neither to node_found nor to tavrisk_responce below; it is set aside
        // with its port, which is needed to ask the node again.
        if (held) {
            hold_node_answer(frame, port);
        }
        // During registration an answering node profile counts as handled only once its record is
        // stored. When the allocation or the storing fails, the loop goes on to wait for another
        // answer instead of ending the call.
        if ((flags & RUN_FLAG_REGISTER) != 0 && is_node_profile_class(*frame.view.seoj())) {
            if (!held) {
                chosen_output().node_found(frame);
            }
            remote_object_t* record = nullptr;
            if (remote_object_alloc(&record) != 0) {
                console_printf("remote object alloc error!\n");
                continue;
            }
            if (set_remote_object(from, frame.view, read_count, read_list, port, record) == 0) {
                return 0;
            }
            console_printf("remote object set error!\n");
            continue;
        }
        if (held) {
            return 0;
        }
        // This is only ever set here, never cleared, so one refusal among several answers is still
        // seen after the last. Held answers and registered node profiles have left the loop body
        // before this point.
        if (is_refusal_esv(*frame.view.esv())) {
            answer_refused = true;
        }
        if (tavrisk_responce(frame, asked) == 0) {
            return 0;
        }
        console_printf("Recv Search Data Error!-2 \n");
    }
}

int32_t tavrisk_responce(const received_frame& frame, const asked_properties& asked)
{
    return chosen_output().answer(frame, asked);
}
