// The bounded reader of property blocks (EPC, PDC, EDT) under the frame view
// (engine/frame_view.hpp): nothing it yields lies past what was received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct property_block {
    uint8_t epc = 0;
    uint8_t pdc = 0;
    size_t edt_pos = 0;           // offset of the EDT from the start of the bytes
    std::span<const uint8_t> edt; // the EDT bytes actually received (may be fewer than pdc)

    bool truncated() const { return edt.size() < pdc; }
};

class block_reader {
public:
    block_reader(std::span<const uint8_t> bytes, size_t position) : bytes_(bytes), position_(position) {}

    // The next block. False when not even its EPC and PDC were received. A block
    // whose EDT runs past the end is returned clipped (truncated() is true) and
    // ends the walk: later calls return false.
    bool next(property_block& block)
    {
        if (ended_ || position_ + 2 > bytes_.size()) {
            ended_ = true;
            return false;
        }
        block.epc = bytes_[position_];
        block.pdc = bytes_[position_ + 1];
        block.edt_pos = position_ + 2;
        size_t available = bytes_.size() - block.edt_pos;
        size_t taken = block.pdc < available ? block.pdc : available;
        block.edt = bytes_.subspan(block.edt_pos, taken);
        position_ = block.edt_pos + taken;
        if (block.truncated()) {
            ended_ = true;
        }
        return true;
    }

    size_t position() const { return position_; }

private:
    std::span<const uint8_t> bytes_;
    size_t position_;
    bool ended_ = false;
};
