// What every fuzz target shares: printers write to /dev/null, and a received
// frame sits in a zeroed receive buffer the way the receive paths hand it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/frame.hpp"

namespace tavrisk_fuzz {

// Printing is most of the work of the printers under test; its text is of no use here.
inline void silence_stdout() { (void)std::freopen("/dev/null", "w", stdout); }

// The first size bytes of data (at most FRAME_BUF_SIZE) in a zeroed receive
// buffer, as ether_recv leaves them; the stored length.
inline int32_t fill_receive_buffer(uint8_t (&buffer)[FRAME_BUF_SIZE], const uint8_t* data, size_t size)
{
    std::memset(buffer, 0, sizeof buffer);
    size_t length = size < FRAME_BUF_SIZE ? size : FRAME_BUF_SIZE;
    if (length != 0) {
        std::memcpy(buffer, data, length);
    }
    return static_cast<int32_t>(length);
}

// A byte-by-byte reader of the fuzz input: the leading bytes choose options,
// the rest is the frame.
struct input_reader {
    const uint8_t* data;
    size_t size;

    uint8_t take(uint8_t fallback = 0)
    {
        if (size == 0) {
            return fallback;
        }
        --size;
        return *data++;
    }
    // The rest as a vector of exactly its size, so a read past it is caught.
    std::vector<uint8_t> rest() const { return std::vector<uint8_t>(data, data + size); }
};

} // namespace tavrisk_fuzz
