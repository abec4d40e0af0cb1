// The all-device search's reading of answers: the version and Get property
// map answer, the instance-list answer, and the node profile record filled
// from an answer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/device_search.hpp"
#include "app/remote_objects.hpp"
#include "classes/local_objects.hpp"
#include "engine/object_registry.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavrisk_fuzz::silence_stdout();
    set_local_object_table(shipped_local_objects());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> frame(data, data + size);
    std::span<const uint8_t> received(frame.data(), frame.size());

    // Asked of the object that sent it, so the answer is read, not skipped.
    uint32_t eoj = size >= FRAME_OFF_SEOJ + 3 ? MidGetEojCode(data + FRAME_OFF_SEOJ) : 0;
    remote_object_t record{};
    uint8_t epc_list[256];
    uint8_t epc_count = 0;
    (void)read_version_answer(received, eoj, &record, epc_list, &epc_count);

    uint32_t eojs[EOJ_LIST_CAPACITY];
    uint32_t count = 0;
    (void)read_eoj_list_answer(received, eojs, EOJ_LIST_CAPACITY, &count);
    if (count > EOJ_LIST_CAPACITY) {
        __builtin_trap();
    }

    ether_ctx_t ctx{};
    ctx.sock = -1;
    ctx.peer_addr.sin_family = AF_INET;
    uint8_t requested[128];
    for (int i = 0; i < 128; ++i) {
        requested[i] = static_cast<uint8_t>(0x80 + i);
    }
    remote_object_t node{};
    (void)tavrisk_set_remote_object(&ctx, frame.data(), 128, requested, ECHONET_PORT, &node,
                                    static_cast<int32_t>(frame.size()));
    return 0;
}
