// Waiting for the answers to the request in frame_buf and printing them.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "engine/frame.hpp"
#include "service/frame_sink.hpp"
#include "engine/received_frame.hpp"
#include "net/ether.hpp"
#include "net/link.hpp"

// Result of tavrisk_recv when a whole update_interval passed without an answer.
constexpr int32_t RECV_TIMEOUT = -2;

// Set when an answer that tavrisk_recv handled refused at least one property
// (an SNA); the front end clears it before a request and reads it after.
extern bool answer_refused;

// Waits for the next frame on link that answers frame_buf and handles it: 0
// one answer handled, -2 no answer within update_interval, -1 link error or null link.
int32_t tavrisk_recv(frame_link* link, uint8_t read_count, const uint8_t* read_list, uint8_t write_count,
                     const uint8_t* write_epc, uint8_t flags, uint16_t port);

// How received frames are shown: the text output; JSON lines, or one brief
// line per property, on standard output with every other text on standard error.
enum class output_format { text, json, brief };

// Chooses the output and the stream of human text; the text output's trace
// follows the mode switches as they are now.
void choose_output(output_format format);
// quiet: the node says what a frame of a class outside the class table makes
// it say only under DEBUG_INFO (the service, which hears such frames all day);
// otherwise on the console, as the node always has.
void set_unknown_classes_quiet(bool quiet);
bool unknown_classes_quiet();
// The output every received frame goes to.
frame_output& chosen_output();
// The chosen output as a sink of the node: it shows a response or
// notification from another node that no sink before claimed (the node's own
// multicast only when the output shows it).
frame_sink& output_sink();

// The sender of the frame last received on ctx.
frame_source frame_source_of(const ether_ctx_t* ctx);
// A frame received on ctx, viewed once, with its source, the time and its kind.
received_frame receive_frame(const frame_view& view, const ether_ctx_t* ctx);
// The same for a frame from source.
received_frame receive_frame(const frame_view& view, const frame_source& source);

// Presents one answer through the chosen output: 0, or the output's code.
int32_t tavrisk_responce(const received_frame& frame, const asked_properties& asked);

// One update_interval as a select time-out, computed afresh for every wait.
timeval update_interval_timeout();

// What a caller prints when a wait fails; each takes errno. A function per
// message keeps each format a literal that the compiler checks.
struct receive_messages {
    void (*select_failed)(int error);
    void (*recv_failed)(int error);
};

// Receives from link into buffer the next frame that answers the request in
// frame_buf, dropping every other frame: its length (its sender in *from when
// from is given), -1 on a link error (after the message), -2 when a whole
// update_interval passed without one.
int32_t receive_answer(frame_link* link, uint8_t (&buffer)[FRAME_BUF_SIZE], const receive_messages& messages,
                       node_address* from = nullptr);
