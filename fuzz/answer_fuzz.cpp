// The answer path of a single request and the daemon's notification path:
// the text output over the receive buffer's view, then the printers and lookups it uses over exactly the bytes received.
#include <cstdint>
#include <vector>

#include "app/response_reception.hpp"
#include "classes/local_objects.hpp"
#include "engine/frame_view.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "fuzz/fuzz_support.hpp"
#include "text/text_output.hpp"
#include "text/read_result.hpp"
#include "text/write_result.hpp"

namespace {

// Every EPC a request could name.
struct all_epcs {
    uint8_t list[128];
    all_epcs()
    {
        for (int i = 0; i < 128; ++i) {
            list[i] = static_cast<uint8_t>(0x80 + i);
        }
    }
};

// Walks the repeated occurrences of epc; a walk that does not end is a fault.
void walk_property(const std::vector<uint8_t>& frame, uint8_t epc)
{
    int32_t length = static_cast<int32_t>(frame.size());
    uint16_t offset = 0;
    for (int step = 0;; ++step) {
        if (step > 1024) {
            __builtin_trap();
        }
        uint8_t type = 0;
        uint8_t value_size = 0;
        uint8_t value[PROPERTY_VALUE_MAX] = {};
        if (MidRecvDevicePropGet(frame.data(), epc, &type, &value_size, value, &offset, length) != 0) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavrisk_fuzz::silence_stdout();
    set_local_object_table(shipped_local_objects());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const all_epcs epcs;
    for (bool trace : {false, true}) {
        echonet_debug = trace ? 0xFFFF : DEBUG_ERROR;
        text_frame_output output(trace);
        uint8_t buffer[FRAME_BUF_SIZE];
        int32_t length = tavrisk_fuzz::fill_receive_buffer(buffer, data, size);
        frame_view view = frame_view::received(buffer, length);
        if (view.has_header()) {
            const received_frame frame{view, {}, {}, classify_answer(*view.esv())};
            (void)output.answer(frame, {128, epcs.list, 128, epcs.list});
            (void)output.notification(frame);
        }
    }
    echonet_debug = DEBUG_ERROR;

    std::vector<uint8_t> frame(data, data + size);
    int32_t length = static_cast<int32_t>(frame.size());
    for (int32_t quiet : {0, 1}) {
        (void)tavrisk_read_result(frame.data(), 128, epcs.list, quiet, length);
        (void)tavrisk_write_result(frame.data(), 128, epcs.list, quiet, length);
    }
    // The EPCs the frame carries, each looked up both ways.
    frame_view view(std::span<const uint8_t>(frame.data(), frame.size()));
    int blocks = 0;
    for (const property_block& block : view.first_section()) {
        if (++blocks > 16) {
            break;
        }
        (void)MidCheckSetResponse(frame.data(), block.epc, length);
        walk_property(frame, block.epc);
    }
    return 0;
}
