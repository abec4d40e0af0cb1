/*
 * Builds a frame front to back in the caller's buffer, with position_ as the length so far and
 * limit_ as the point where appends stop. Header fields have fixed offsets and can be written at
 * any moment before sending. Set blocks come first; begin_get_section then sets opcget_at_, which
 * directs later appends to the second counter. The counts reach the buffer only through
 * write_counts, which finish calls last.
 */
#include "engine/frame_writer.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "engine/bytes.hpp"
#include "engine/object_model.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"

frame_writer::frame_writer(std::span<uint8_t> buffer)
    : buffer_(buffer), position_(FRAME_OFF_BLOCKS), limit_(buffer.size())
{
    assert(buffer.size() >= FRAME_HEADER_SIZE);
}

void frame_writer::write_start(uint16_t tid)
{
    buffer_[FRAME_OFF_EHD1] = FRAME_EHD1;
    buffer_[FRAME_OFF_EHD2] = FRAME_EHD2;
    store_be16(&buffer_[FRAME_OFF_TID], tid);
}

void frame_writer::write_objects(uint32_t seoj, uint32_t deoj)
{
    store_be24(&buffer_[FRAME_OFF_SEOJ], seoj);
    store_be24(&buffer_[FRAME_OFF_DEOJ], deoj);
}

uint8_t frame_writer::block_room() const
{
    size_t after_header = position_ + 2;
    // Comparing first avoids unsigned wrap-around: at position 2047 of 2048, after_header is 2049
    // and the room is 0.
    size_t room = after_header < limit_ ? limit_ - after_header : 0;
    return static_cast<uint8_t>(std::min<size_t>(room, PROPERTY_VALUE_MAX));
}

bool frame_writer::append(uint8_t epc, std::span<const uint8_t> edt)
{
    assert(edt.size() <= PROPERTY_VALUE_MAX);
    // Both tests come before the first write, so a refused block leaves buffer, position and
    // counts untouched.
    if (section_full() || !fits(edt.size())) {
        return false;
    }
    buffer_[position_] = epc;
    buffer_[position_ + 1] = static_cast<uint8_t>(edt.size());
    std::copy(edt.begin(), edt.end(), buffer_.begin() + static_cast<ptrdiff_t>(position_ + 2));
    position_ += 2 + edt.size();
    ++(opcget_at_ ? get_blocks_ : first_blocks_);
    return true;
}

bool frame_writer::append_instance_list()
{
    uint32_t cursor = 0;
    uint8_t more = 0;
    do {
        if (section_full()) {
            return false;
        }
        std::array<uint8_t, PROPERTY_VALUE_MAX> page{};
        // Goes in as the room left and is then used as the page's size; cursor and more live
        // outside the loop to carry the listing from page to page.
        uint8_t length = block_room();
        if (MidGetInstanceList(page.data(), &length, &cursor, &more, EPC_INSTANCE_LIST) != MID_OK) {
            return false; // no room for even one instance
        }
        if (!append(EPC_INSTANCE_LIST, std::span<const uint8_t>(page.data(), length))) {
            return false;
        }
    } while (more != 0);
    return true;
}

// Must come before begin_get_section. In a 2048-byte buffer, set blocks then stop at 2047, leaving
// the last byte free.
void frame_writer::keep_room_for_opcget()
{
    assert(!opcget_at_);
    limit_ = buffer_.size() - 1;
}

bool frame_writer::begin_get_section()
{
    assert(!opcget_at_);
    // Gives back the byte held by keep_room_for_opcget; otherwise a full set section would leave
    // no place for OPCGet.
    limit_ = buffer_.size();
    if (position_ + 1 > limit_) {
        return false;
    }
    opcget_at_ = position_;
    buffer_[position_++] = 0;
    return true;
}

// Can run before the frame is complete, but appends made afterwards need another call. The casts
// lose nothing, as append stops each section at 255 blocks.
void frame_writer::write_counts()
{
    buffer_[FRAME_OFF_OPC] = static_cast<uint8_t>(first_blocks_);
    if (opcget_at_) {
        buffer_[*opcget_at_] = static_cast<uint8_t>(get_blocks_);
    }
}

size_t frame_writer::finish(uint8_t esv)
{
    buffer_[FRAME_OFF_ESV] = esv;
    write_counts();
    return position_;
}
