// The one way to read a received frame: its header fields and its sections of
// property blocks, every read bounded by the bytes actually received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "engine/frame.hpp"
#include "engine/property_blocks.hpp"

// The blocks a section announces (count, from OPC or OPCGet), starting at an
// offset of the frame. Iterating yields them in order as far as they arrived: a
// block cut short by the end of the received bytes comes last, clipped (its
// truncated() is true), and nothing past the received bytes is ever read.
class block_section {
public:
    class iterator {
    public:
        using value_type = property_block;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        iterator(const block_reader& reader, int remaining) : reader_(reader), remaining_(remaining) { advance(); }

        const property_block& operator*() const { return block_; }
        const property_block* operator->() const { return &block_; }
        iterator& operator++()
        {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(std::default_sentinel_t) const { return done_; }

    private:
        void advance();

        block_reader reader_{{}, 0};
        property_block block_;
        int remaining_ = 0;
        bool done_ = true;
    };

    block_section() = default;
    block_section(std::span<const uint8_t> frame, size_t start, uint8_t count)
        : frame_(frame), start_(start), count_(count)
    {
    }

    size_t start() const { return start_; }
    uint8_t count() const { return count_; }
    // The offset just past the last block, when all count blocks arrived whole.
    std::optional<size_t> end_offset() const;

    iterator begin() const { return iterator(block_reader(frame_, start_), count_); }
    std::default_sentinel_t end() const { return {}; }

private:
    std::span<const uint8_t> frame_;
    size_t start_ = FRAME_OFF_BLOCKS;
    uint8_t count_ = 0;
};

class frame_view {
public:
    explicit frame_view(std::span<const uint8_t> received) : bytes_(received) {}
    // The first length bytes at frame, never more than a frame buffer holds;
    // nothing for a null frame or a length below 1.
    static frame_view received(const uint8_t* frame, int32_t length);

    std::span<const uint8_t> bytes() const { return bytes_; }

    // Header fields; empty when not all of a field's bytes arrived.
    std::optional<uint8_t> ehd1() const { return byte_at(FRAME_OFF_EHD1); }
    std::optional<uint8_t> ehd2() const { return byte_at(FRAME_OFF_EHD2); }
    std::optional<uint16_t> tid() const;
    std::optional<uint32_t> seoj() const { return eoj_at(FRAME_OFF_SEOJ); }
    std::optional<uint32_t> deoj() const { return eoj_at(FRAME_OFF_DEOJ); }
    std::optional<uint8_t> esv() const { return byte_at(FRAME_OFF_ESV); }
    std::optional<uint8_t> opc() const { return byte_at(FRAME_OFF_OPC); }

    // All twelve header bytes arrived.
    bool has_header() const { return bytes_.size() >= FRAME_HEADER_SIZE; }
    // A whole header that starts with EHD1 0x10 and EHD2 0x81.
    bool is_echonet() const;
    // The header bytes as received, zero where none arrived.
    std::array<uint8_t, FRAME_HEADER_SIZE> header_bytes() const;

    // The blocks OPC counts; none without a whole header.
    block_section first_section() const;
    // For the SetGet family only: the blocks OPCGet counts, OPCGet being the
    // byte after the first section. Empty unless the first section and OPCGet
    // arrived whole.
    std::optional<block_section> get_section() const;

private:
    std::optional<uint8_t> byte_at(size_t offset) const;
    std::optional<uint32_t> eoj_at(size_t offset) const;

    std::span<const uint8_t> bytes_;
};
