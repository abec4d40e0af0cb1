#include "engine/property_map.hpp"

#include <algorithm>

namespace {

constexpr int EPC_FIRST_MAPPED = 0x80;
constexpr int EPC_LAST_MAPPED = 0xFF;

} // namespace

size_t encode_property_map(std::span<const uint8_t> epcs, std::span<uint8_t, PROPERTY_MAP_SIZE> out)
{
    std::fill(out.begin(), out.end(), uint8_t{0});
    out[0] = static_cast<uint8_t>(epcs.size());
    if (epcs.size() <= PROPERTY_MAP_LIST_MAX) {
        std::copy(epcs.begin(), epcs.end(), out.begin() + 1);
        return epcs.size() + 1;
    }
    for (uint8_t epc : epcs) {
        property_map_set(out.subspan(1), epc);
    }
    return PROPERTY_MAP_SIZE;
}

size_t decode_property_map(std::span<const uint8_t> map, uint8_t pdc, std::span<uint8_t> epcs)
{
    if (map.empty()) {
        return 0;
    }
    size_t count = 0;
    if (pdc > PROPERTY_MAP_BITMAP_BYTES) {
        // Walked upwards, the EPCs come out in ascending order.
        for (int epc = EPC_FIRST_MAPPED; epc <= EPC_LAST_MAPPED && count < epcs.size(); ++epc) {
            if (property_map_has(map.subspan(1), static_cast<uint8_t>(epc))) {
                epcs[count++] = static_cast<uint8_t>(epc);
            }
        }
        return count;
    }
    count = std::min({size_t{map[0]}, map.size() - 1, epcs.size()});
    std::copy_n(map.begin() + 1, count, epcs.begin());
    return count;
}
