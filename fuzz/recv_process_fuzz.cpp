// MidRecvProcess on any received bytes, under the daemon's access flags and
// with none. Built twice: on the shipped objects and on a tavrisk-sim table of
// a storage battery, a solar power unit, a water heater and a smart meter.
#include <cstdint>
#include <vector>

#include "app/request_exchange.hpp"
#include "engine/receive_processing.hpp"
#include "fuzz/fuzz_support.hpp"

#ifdef TAVRISK_FUZZ_SIM_TABLE
#include "app/simulator.hpp"
#else
#include "classes/local_objects.hpp"
#include "engine/object_registry.hpp"
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavrisk_fuzz::silence_stdout();
#ifdef TAVRISK_FUZZ_SIM_TABLE
    static char program[] = "tavrisk-sim";
    static char battery[] = "--object=0x027D01";
    static char solar[] = "--object=0x027901";
    static char heater[] = "--object=0x026B01";
    static char meter[] = "--object=0x028801";
    static char* argv[] = {program, battery, solar, heater, meter, nullptr};
    static sim_settings settings;
    if (sim_prepare(5, argv, &settings)) {
        __builtin_trap(); // the table could not be built: nothing to fuzz
    }
#else
    set_local_object_table(shipped_local_objects());
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input starts from the defaults, so a crash replays from its input alone.
    if (hostApp_fill_defaults() != 0) {
        __builtin_trap();
    }
    std::vector<uint8_t> frame(data, data + size);
    for (uint8_t flags : {uint8_t{0x07}, uint8_t{0x00}}) {
        uint8_t response[FRAME_BUF_SIZE];
        int16_t response_size = FRAME_BUF_SIZE;
        (void)MidRecvProcess(frame.data(), static_cast<int32_t>(frame.size()), response, &response_size, flags);
    }
    return 0;
}
