/*
 * Converts object lists between uint32_t codes and a count byte followed by packed entries; both
 * directions handle whole entries only and shorten the list when a span is too small.
 */
#include "engine/instance_list.hpp"

#include <algorithm>

#include "engine/bytes.hpp"

size_t encode_instance_list(uint8_t count, std::span<const uint32_t> eojs, std::span<uint8_t> out)
{
    if (out.empty()) {
        return 0;
    }
    out[0] = count;
    const size_t listed = std::min(eojs.size(), (out.size() - 1) / INSTANCE_ENTRY_SIZE);
    for (size_t k = 0; k < listed; ++k) {
        store_be24(&out[1 + INSTANCE_ENTRY_SIZE * k], eojs[k]);
    }
    return 1 + INSTANCE_ENTRY_SIZE * listed;
}

size_t decode_instance_list(std::span<const uint8_t> value, std::span<uint32_t> eojs)
{
    if (value.empty()) {
        return 0;
    }
    // A 7-byte value claiming 5 entries holds (7 - 1) / 3 = 2, so at most 2 are read.
    const size_t listed = std::min({size_t{value[0]}, (value.size() - 1) / INSTANCE_ENTRY_SIZE, eojs.size()});
    for (size_t k = 0; k < listed; ++k) {
        eojs[k] = load_be24(&value[1 + INSTANCE_ENTRY_SIZE * k]);
    }
    return listed;
}
