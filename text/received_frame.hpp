// The bytes of a received frame that the text printers may read.
#pragma once

#include <cstdint>
#include <span>

#include "engine/frame.hpp"

// The first length bytes of frame, never more than a frame buffer holds; empty
// when fewer than a header's worth were received (nothing can be found then).
inline std::span<const uint8_t> received_frame(const uint8_t* frame, int32_t length)
{
    if (frame == nullptr || length < static_cast<int32_t>(FRAME_HEADER_SIZE)) {
        return {};
    }
    size_t size = static_cast<size_t>(length) < FRAME_BUF_SIZE ? static_cast<size_t>(length) : FRAME_BUF_SIZE;
    return {frame, size};
}
