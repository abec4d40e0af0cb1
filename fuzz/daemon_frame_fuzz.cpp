// The daemon's handling of one received frame: requests answered for the
// shipped objects (the answers go to a closed socket), answers and
// notifications printed, with tracing off and on.
#include <cstdint>

#include "app/command_line.hpp"
#include "app/daemon.hpp"
#include "app/response_reception.hpp"
#include "app/request_exchange.hpp"
#include "classes/local_objects.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavrisk_fuzz::silence_stdout();
    set_local_object_table(shipped_local_objects());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (hostApp_fill_defaults() != 0) {
        __builtin_trap();
    }
    ether_ctx_t ctx{};
    ctx.sock = -1;
    ctx.sock_type = ETHER_SOCK_DGRAM;
    for (bool trace : {false, true}) {
        debug_mode = trace;
        choose_output(output_format::text);
        echonet_debug = trace ? 0xFFFF : DEBUG_ERROR;
        uint8_t buffer[FRAME_BUF_SIZE];
        int32_t length = tavrisk_fuzz::fill_receive_buffer(buffer, data, size);
        (void)daemon_handle_frame(&ctx, buffer, length, ECHONET_PORT);
    }
    return 0;
}
