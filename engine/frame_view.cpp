/*
 * Reads header fields and property blocks of a received frame, bounded by the bytes that arrived.
 * A missing field gives an empty optional rather than a read past the end. Blocks vary in length,
 * so get_section can find OPCGet only by walking the whole first section through end_offset.
 */
#include "engine/frame_view.hpp"

#include <algorithm>

#include "engine/bytes.hpp"

// The constructor calls this too, so begin() already holds the first block. A count of 0 ends the
// walk without asking the reader.
void block_section::iterator::advance()
{
    done_ = remaining_ <= 0 || !reader_.next(block_);
    if (!done_) {
        --remaining_;
    }
}

std::optional<size_t> block_section::end_offset() const
{
    block_reader reader(frame_, start_);
    property_block block;
    for (int i = 0; i < count_; ++i) {
        // The reader also yields a clipped last block, hence the second test: its end is not a
        // real section end.
        if (!reader.next(block) || block.truncated()) {
            return std::nullopt;
        }
    }
    return reader.position();
}

frame_view frame_view::received(const uint8_t* frame, int32_t length)
{
    if (frame == nullptr || length < 1) {
        return frame_view({});
    }
    return frame_view({frame, std::min(static_cast<size_t>(length), FRAME_BUF_SIZE)});
}

std::optional<uint8_t> frame_view::byte_at(size_t offset) const
{
    if (offset >= bytes_.size()) {
        return std::nullopt;
    }
    return bytes_[offset];
}

std::optional<uint32_t> frame_view::eoj_at(size_t offset) const
{
    // A DEOJ at offset 7 needs 10 bytes; with 9 it is empty, not partly read.
    if (offset + 3 > bytes_.size()) {
        return std::nullopt;
    }
    return load_be24(&bytes_[offset]);
}

std::optional<uint16_t> frame_view::tid() const
{
    if (FRAME_OFF_TID + 2 > bytes_.size()) {
        return std::nullopt;
    }
    return load_be16(&bytes_[FRAME_OFF_TID]);
}

bool frame_view::is_echonet() const
{
    return has_header() && bytes_[FRAME_OFF_EHD1] == FRAME_EHD1 && bytes_[FRAME_OFF_EHD2] == FRAME_EHD2;
}

std::array<uint8_t, FRAME_HEADER_SIZE> frame_view::header_bytes() const
{
    std::array<uint8_t, FRAME_HEADER_SIZE> header{};
    std::copy_n(bytes_.begin(), std::min(bytes_.size(), FRAME_HEADER_SIZE), header.begin());
    return header;
}

block_section frame_view::first_section() const
{
    if (!has_header()) {
        return {};
    }
    return block_section(bytes_, FRAME_OFF_BLOCKS, bytes_[FRAME_OFF_OPC]);
}

std::optional<block_section> frame_view::get_section() const
{
    if (!has_header() || !is_setget_esv(bytes_[FRAME_OFF_ESV])) {
        return std::nullopt;
    }
    std::optional<size_t> opcget_at = first_section().end_offset();
    if (!opcget_at || *opcget_at >= bytes_.size()) {
        return std::nullopt;
    }
    // With one set block of one data byte, the first section ends at 12 + 3 = 15: OPCGet is byte
    // 15 and the get blocks start at 16.
    return block_section(bytes_, *opcget_at + 1, bytes_[*opcget_at]);
}
