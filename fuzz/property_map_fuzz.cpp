// The property-map parser: the first byte is the PDC as received, the rest the
// bytes of the value that arrived.
#include <cstdint>
#include <vector>

#include "app/device_search.hpp"
#include "engine/property_map.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavrisk_fuzz::input_reader in{data, size};
    uint8_t pdc = in.take();
    std::vector<uint8_t> map = in.rest();
    uint8_t epc_list[256];
    uint8_t epc_count = 0;
    parse_property_map(std::span<const uint8_t>(map.data(), map.size()), pdc, epc_list, &epc_count);
    for (int i = 0; i < epc_count; ++i) {
        // Every EPC listed from a bitmap lies in 0x80..0xFF, ascending.
        if (pdc > PROPERTY_MAP_BITMAP_BYTES && (epc_list[i] < 0x80 || (i > 0 && epc_list[i] <= epc_list[i - 1]))) {
            __builtin_trap();
        }
    }
    return 0;
}
