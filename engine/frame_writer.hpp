// The one way to write a frame: the header at its fixed offsets, then the
// property blocks of one section (or of a SetGet's set and get sections)
// appended within the buffer's capacity. An append that would run past the end,
// or past FRAME_BLOCKS_MAX blocks in a section, writes nothing and says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/frame.hpp"

class frame_writer {
public:
    // buffer holds at least a header; blocks start right after it.
    explicit frame_writer(std::span<uint8_t> buffer);

    // EHD1, EHD2 and the TID.
    void write_start(uint16_t tid);
    // SEOJ and DEOJ, the low 24 bits of each.
    void write_objects(uint32_t seoj, uint32_t deoj);
    void write_header(uint16_t tid, uint32_t seoj, uint32_t deoj)
    {
        write_start(tid);
        write_objects(seoj, deoj);
    }

    // Offset of the next block: the frame length so far.
    size_t position() const { return position_; }
    // Where appends must stop: the capacity, less a byte kept for OPCGet.
    size_t limit() const { return limit_; }
    // Blocks appended to the current section, and whether it can take another.
    int section_blocks() const { return opcget_at_ ? get_blocks_ : first_blocks_; }
    bool section_full() const { return section_blocks() >= FRAME_BLOCKS_MAX; }

    // Whether a block with pdc data bytes fits before the limit.
    bool fits(size_t pdc) const { return position_ + 2 + pdc <= limit_; }
    // Room for the data of the next block: what is left after its EPC and PDC, one PDC's worth at most.
    uint8_t block_room() const;

    // Appends EPC, PDC (the EDT's size) and the EDT. False: no room, or the section is full.
    [[nodiscard]] bool append(uint8_t epc, std::span<const uint8_t> edt);
    // The node's instance list, one 0xD5 block per page, each page as long as
    // the room allows. False when a page could not be built or placed; the
    // pages appended before it stay.
    [[nodiscard]] bool append_instance_list();

    // Keeps one byte out of the set section's reach, so that an answer's
    // OPCGet always finds room after it.
    void keep_room_for_opcget();
    // Reserves the OPCGet byte at the current position (filled by write_counts)
    // and starts the get section. False: no room.
    [[nodiscard]] bool begin_get_section();

    // Writes the block counts so far: OPC, and OPCGet once reserved.
    void write_counts();
    // Writes the ESV and the counts; returns the frame length.
    size_t finish(uint8_t esv);

private:
    std::span<uint8_t> buffer_;
    size_t position_;
    size_t limit_;
    int first_blocks_ = 0;
    int get_blocks_ = 0;
    std::optional<size_t> opcget_at_;
};
