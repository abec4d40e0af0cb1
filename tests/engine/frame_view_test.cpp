/*
 * Checks the bounds-aware reading of a received frame. A view is laid over a buffer holding just
 * the bytes that arrived; header fields come back as optionals, and property blocks are walked
 * section by section. Frames are cut at many places to show that a missing byte yields an empty
 * value or a clipped block, not a read past the end. The second section of a SetGet frame can be
 * located only once the first has a known end, so its cases build on those of the first section.
 */
#include "engine/frame_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tests/text/text_fixtures.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::received_buffer;

namespace {

// The first length bytes of hex, at the end of a heap block of exactly that
// size: a read past them trips ASan.
received_buffer first_bytes(std::string_view hex_text, size_t length)
{
    // The resize is meant to shorten. A length beyond the decoded text would append zeros that
    // look like received bytes, so callers stay within it; the longest use is 15 of 15.
    std::vector<uint8_t> bytes = frame(hex_text);
    bytes.resize(length);
    return received_buffer(bytes);
}

// The span owns nothing, so the received_buffer has to outlive the view and any section taken from
// it.
frame_view view_of(const received_buffer& received)
{
    return frame_view(std::span<const uint8_t>(received.data(), static_cast<size_t>(received.length())));
}

// "EPC(PDC) EDT" for each block yielded, "cut" after a clipped one.
std::string blocks_of(const block_section& section)
{
    // The number in brackets is the PDC as claimed, while the hex after it is what arrived: A0 04
    // 00 01 at the end of a frame becomes "A0(4) 00 01 cut; ".
    std::string out;
    for (const property_block& block : section) {
        out += hex(&block.epc, 1) + "(" + std::to_string(block.pdc) + ")";
        if (!block.edt.empty()) {
            out += " " + hex(block.edt.data(), block.edt.size());
        }
        out += block.truncated() ? " cut; " : "; ";
    }
    return out;
}

} // namespace

TEST(FrameView, EachHeaderFieldNeedsAllItsBytes)
{
    const char* answer = "10 81 12 34 0E F0 01 05 FF 01 72 01 80 01 30";
    struct field {
        const char* name;
        size_t end; // offset just past the field
        // One signature for fields of different widths, so a single loop can read them; an absent
        // value stays absent in the wider optional.
        std::function<std::optional<uint32_t>(const frame_view&)> read;
        uint32_t value;
    };
    const field fields[] = {
        {"EHD1", 1, [](const frame_view& v) { return v.ehd1(); }, 0x10},
        {"EHD2", 2, [](const frame_view& v) { return v.ehd2(); }, 0x81},
        {"TID", 4, [](const frame_view& v) { return v.tid(); }, 0x1234},
        {"SEOJ", 7, [](const frame_view& v) { return v.seoj(); }, 0x0EF001},
        {"DEOJ", 10, [](const frame_view& v) { return v.deoj(); }, 0x05FF01},
        {"ESV", 11, [](const frame_view& v) { return v.esv(); }, 0x72},
        {"OPC", 12, [](const frame_view& v) { return v.opc(); }, 0x01},
    };
    // Each prefix length is tried, from nothing to the whole frame. At length 9, for example, SEOJ
    // (end 7) is readable but DEOJ (end 10) is not, although two of its three bytes are there.
    for (size_t length = 0; length <= 15; ++length) {
        SCOPED_TRACE(length);
        received_buffer received = first_bytes(answer, length);
        frame_view view = view_of(received);
        for (const field& f : fields) {
            SCOPED_TRACE(f.name);
            std::optional<uint32_t> read = f.read(view);
            EXPECT_EQ(read.has_value(), length >= f.end);
            if (read) {
                EXPECT_EQ(*read, f.value);
            }
        }
        // Both answers turn true together at 12. From 2 bytes on the 10 81 is already visible, yet
        // is_echonet still waits for the whole header.
        EXPECT_EQ(view.has_header(), length >= 12);
        EXPECT_EQ(view.is_echonet(), length >= 12);
    }

    // Bytes that did not arrive read as zero in the header copy.
    received_buffer cut = first_bytes(answer, 7);
    auto header = view_of(cut).header_bytes();
    EXPECT_EQ(hex(header.data(), header.size()), "10 81 12 34 0E F0 01 00 00 00 00 00");

    // has_header depends on the length alone, so a full-length frame with 82 as its second byte
    // has a header but is not accepted as ECHONET.
    received_buffer foreign("10 82 12 34 0E F0 01 05 FF 01 72 00");
    EXPECT_TRUE(view_of(foreign).has_header());
    EXPECT_FALSE(view_of(foreign).is_echonet());
}

TEST(FrameView, ReceivedLengthIsClippedToAFrameBuffer)
{
    std::vector<uint8_t> big(FRAME_BUF_SIZE + 10, 0x10);
    EXPECT_EQ(frame_view::received(big.data(), static_cast<int32_t>(big.size())).bytes().size(), FRAME_BUF_SIZE);
    EXPECT_EQ(frame_view::received(big.data(), 12).bytes().size(), 12u);
    // The length is signed: -1 has to become an empty view, since turned straight into a size_t it
    // would be enormous.
    EXPECT_TRUE(frame_view::received(big.data(), -1).bytes().empty());
    EXPECT_TRUE(frame_view::received(nullptr, 12).bytes().empty());
    EXPECT_FALSE(frame_view::received(nullptr, 12).opc().has_value());
}

TEST(FrameView, FirstSectionStopsAtTheReceivedEnd)
{
    struct {
        const char* what;
        const char* hex;
        std::string blocks;
        // Offset just past the last counted block, empty when the walk ran out of bytes. For the
        // first case that is 12 + 3 + 2 = 17; with OPC 1 and a stray 99 behind the block it is 14.
        // The 11-byte frame has no OPC, counts as zero blocks and still gives 12, so an end offset
        // does not prove that a header arrived.
        std::optional<size_t> end;
    } cases[] = {
        {"whole", "10 81 00 01 02 7D 01 05 FF 01 72 02 80 01 30 D6 00", "80(1) 30; D6(0); ", 17},
        {"OPC 0", "10 81 00 01 02 7D 01 05 FF 01 72 00", "", 12},
        {"bytes after the counted blocks", "10 81 00 01 02 7D 01 05 FF 01 72 01 80 00 99", "80(0); ", 14},
        {"OPC claims more blocks than arrived", "10 81 00 01 02 7D 01 05 FF 01 72 03 80 01 30", "80(1) 30; ",
         std::nullopt},
        {"EDT cut short ends the walk", "10 81 00 01 02 7D 01 05 FF 01 72 02 A0 04 00 01", "A0(4) 00 01 cut; ",
         std::nullopt},
        {"EPC without its PDC", "10 81 00 01 02 7D 01 05 FF 01 72 01 80", "", std::nullopt},
        {"no whole header", "10 81 00 01 02 7D 01 05 FF 01 72", "", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received_buffer received(c.hex);
        block_section first = view_of(received).first_section();
        EXPECT_EQ(blocks_of(first), c.blocks);
        EXPECT_EQ(first.end_offset(), c.end);
    }
}

TEST(FrameView, GetSectionOfTheSetGetFamilyFollowsTheFirstSection)
{
    struct {
        const char* what;
        const char* hex;
        std::optional<std::string> blocks; // empty: no get section
        // Counted from the start of the frame, not of the section. SetGet_Res: the set block ends
        // at 14, OPCGet takes byte 14, and two blocks of 3 bytes end at 21.
        std::optional<size_t> end;
    } cases[] = {
        {"SetGet_Res", "10 81 00 01 02 7D 01 05 FF 01 7E 01 80 00 02 80 01 31 88 01 42", "80(1) 31; 88(1) 42; ", 21},
        {"SetGet request", "10 81 00 01 05 FF 01 02 7D 01 6E 01 80 01 30 01 80 00", "80(0); ", 18},
        {"SetGet_SNA", "10 81 00 01 02 7D 01 05 FF 01 5E 01 80 01 30 01 B0 00", "B0(0); ", 18},
        {"OPCGet 0", "10 81 00 01 02 7D 01 05 FF 01 7E 01 80 00 00", "", 15},
        {"get section cut short", "10 81 00 01 02 7D 01 05 FF 01 7E 01 80 00 02 80 01", "80(1) cut; ", std::nullopt},
        {"OPCGet did not arrive", "10 81 00 01 02 7D 01 05 FF 01 7E 01 80 00", std::nullopt, std::nullopt},
        {"set section cut short", "10 81 00 01 02 7D 01 05 FF 01 7E 02 80 00 02 80 00", std::nullopt, std::nullopt},
        {"not a SetGet", "10 81 00 01 02 7D 01 05 FF 01 72 01 80 00 01 80 00", std::nullopt, std::nullopt},
    };
    // In the case of the cut set section, OPC 2 makes the walk read 02 80 00 as a second block
    // claiming 128 bytes. It is clipped, the first section has no end, and so there is no place to
    // look for OPCGet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received_buffer received(c.hex);
        std::optional<block_section> get = view_of(received).get_section();
        // Fatal on a mismatch, because the body below dereferences c.blocks after testing get
        // alone.
        ASSERT_EQ(get.has_value(), c.blocks.has_value());
        if (get) {
            EXPECT_EQ(blocks_of(*get), *c.blocks);
            EXPECT_EQ(get->end_offset(), c.end);
        }
    }
}
