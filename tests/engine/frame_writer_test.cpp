/*
 * Checks the writer that builds a frame inside a buffer of fixed capacity. The header goes in
 * first, blocks are appended while they fit, an optional get section may be opened, and finishing
 * fills in the ESV and the block counts and returns the length. Capacities are chosen to the byte,
 * and the 0xEE filling shows whether a refused block left anything behind. The last test has the
 * writer page the instance list of the local object table into D5 blocks.
 */
#include "engine/frame_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::LocalObjectTable;

namespace {

// A buffer of exactly the capacity, filled with 0xEE to show what was never written.
std::vector<uint8_t> buffer_of(size_t capacity) { return std::vector<uint8_t>(capacity, 0xEE); }

// Appends each block ("EPC EDT..."); returns 'y' or 'n' per block for accepted or refused.
std::string append_all(frame_writer& writer, const std::vector<const char*>& blocks)
{
    std::string accepted;
    for (const char* block : blocks) {
        std::vector<uint8_t> bytes = frame(block);
        // The block text has no PDC: its first byte is the EPC and the rest is EDT, and append
        // writes the length itself. "80 30" therefore takes 3 bytes in the frame (80 01 30) and
        // "D6" takes 2.
        std::span<const uint8_t> edt(bytes.data() + 1, bytes.size() - 1);
        accepted += writer.append(bytes[0], edt) ? 'y' : 'n';
    }
    return accepted;
}

} // namespace

TEST(FrameWriter, BlocksGoInOnlyWhileTheyFit)
{
    struct {
        const char* what;
        // Header 12 + 3 + 2 = 17 lets both blocks in. With 16, a block of 80 and three data bytes
        // would end at 17 and is refused, but D6 00 still fits and ends at 14, leaving two bytes
        // of 0xEE.
        size_t capacity;
        std::vector<const char*> blocks;
        const char* accepted;
        size_t length;
        const char* buffer;
    } cases[] = {
        {"blocks fill the buffer exactly",
         17,
         {"80 30", "D6"},
         "yy",
         17,
         "10 81 12 34 0E F0 01 05 FF 01 72 02 80 01 30 D6 00"},
        {"no room for the second block",
         16,
         {"80 30 31", "D6"},
         "yn",
         16,
         "10 81 12 34 0E F0 01 05 FF 01 72 01 80 02 30 31"},
        {"a refused block writes nothing; a smaller one still fits",
         16,
         {"80 30 31 32", "D6"},
         "ny",
         14,
         "10 81 12 34 0E F0 01 05 FF 01 72 01 D6 00 EE EE"},
        {"room for the header only", 12, {"80"}, "n", 12, "10 81 12 34 0E F0 01 05 FF 01 72 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer = buffer_of(c.capacity);
        frame_writer writer(buffer);
        // The source object code is passed with a high byte of 0xFF, which must not reach the
        // frame: three bytes, 0E F0 01, are expected.
        writer.write_header(0x1234, 0xFF0EF001, EOJ_CONTROLLER);
        EXPECT_EQ(append_all(writer, c.blocks), c.accepted);
        // The ESV is given here, after the blocks, and OPC counts the accepted ones.
        EXPECT_EQ(writer.finish(ESV_Get_Res), c.length);
        EXPECT_EQ(hex(buffer), c.buffer);
    }
}

TEST(FrameWriter, ASectionHoldsAt255Blocks)
{
    // Large enough that the block count, not the space, is the limit: OPC is one byte and cannot
    // go beyond 255.
    std::vector<uint8_t> buffer = buffer_of(FRAME_BUF_SIZE);
    frame_writer writer(buffer);
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(writer.append(0x80, {}));
    }
    EXPECT_TRUE(writer.section_full());
    EXPECT_FALSE(writer.append(0x80, {}));
    EXPECT_EQ(writer.position(), 12u + 2 * 255);
    // The limit holds per section, so a block is accepted again once the get section is open.
    ASSERT_TRUE(writer.begin_get_section());
    EXPECT_TRUE(writer.append(0x9F, {}));
    writer.write_counts();
    EXPECT_EQ(hex(buffer.data() + 11, 1), "FF");
    // 12 + 2 * 255 = 522 is where OPCGet sits, followed by its one block.
    EXPECT_EQ(hex(buffer.data() + 522, 3), "01 9F 00");
}

TEST(FrameWriter, OpcGetIsReservedThenFilledWithTheGetSectionCount)
{
    struct {
        const char* what;
        size_t capacity;
        // Whether a byte is set aside for OPCGet. With capacity 15, the set block 80 01 30 ends
        // exactly at 15 and OPCGet finds no room; with the byte kept, the usable end is 14, the
        // set block is refused, and OPCGet plus 80 00 fill bytes 12 to 14.
        bool keep_room;
        std::vector<const char*> set;
        const char* set_accepted;
        bool opcget;
        std::vector<const char*> get;
        const char* get_accepted;
        const char* frame;
    } cases[] = {
        {"room for both sections",
         20,
         false,
         {"80 30"},
         "y",
         true,
         {"80", "9F"},
         "yy",
         "10 81 00 07 0E F0 01 05 FF 01 6E 01 80 01 30 02 80 00 9F 00"},
        {"set section fills the buffer: no OPCGet",
         15,
         false,
         {"80 30"},
         "y",
         false,
         {"80"},
         "n",
         "10 81 00 07 0E F0 01 05 FF 01 6E 01 80 01 30"},
        {"a byte kept for OPCGet refuses the set block that would take it",
         15,
         true,
         {"80 30"},
         "n",
         true,
         {"80"},
         "y",
         "10 81 00 07 0E F0 01 05 FF 01 6E 00 01 80 00"},
        {"OPCGet 0 when no get block fits",
         13,
         true,
         {"80"},
         "n",
         true,
         {"80"},
         "n",
         "10 81 00 07 0E F0 01 05 FF 01 6E 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer = buffer_of(c.capacity);
        frame_writer writer(buffer);
        writer.write_header(7, EOJ_NODE_PROFILE, EOJ_CONTROLLER);
        // Asked for before the set blocks go in, as they might otherwise take the last byte.
        if (c.keep_room) {
            writer.keep_room_for_opcget();
        }
        EXPECT_EQ(append_all(writer, c.set), c.set_accepted);
        EXPECT_EQ(writer.begin_get_section(), c.opcget);
        // Appending is tried even when the get section could not be opened; such blocks must be
        // refused, not counted as set blocks.
        EXPECT_EQ(append_all(writer, c.get), c.get_accepted);
        size_t length = writer.finish(ESV_SetGet);
        EXPECT_EQ(hex(buffer.data(), length), c.frame);
    }
}

TEST(FrameWriter, InstanceListPagesTakeTheRoomLeft)
{
    tavrisk_test::DebugMask quiet(0);
    struct {
        const char* what;
        // The shipped table lists one device, so its page is 6 bytes and ends at 12 + 6 = 18.
        // Keeping one byte back leaves 17, which is too little.
        size_t capacity;
        bool keep_room;
        bool complete;
        const char* blocks;
    } shipped[] = {
        {"one page", 18, false, true, "D5 04 01 05 FF 01"},
        {"a byte kept for OPCGet leaves no room for the page", 18, true, false, ""},
        {"room for no instance", 17, false, false, ""},
    };
    for (const auto& c : shipped) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer = buffer_of(c.capacity);
        frame_writer writer(buffer);
        if (c.keep_room) {
            writer.keep_room_for_opcget();
        }
        EXPECT_EQ(writer.append_instance_list(), c.complete);
        EXPECT_EQ(hex(buffer.data() + 12, writer.position() - 12), c.blocks);
        EXPECT_EQ(writer.section_blocks(), c.complete ? 1 : 0);
    }

    // 85 device objects: a full page of 84, then a page of one.
    tavrisk_test::node_with_devices node(85);
    // append_instance_list takes no table argument, so the 85 devices reach it through the table
    // put in place here.
    LocalObjectTable table(node.rows);
    std::vector<uint8_t> buffer = buffer_of(FRAME_BUF_SIZE);
    frame_writer whole(buffer);
    EXPECT_TRUE(whole.append_instance_list());
    EXPECT_EQ(whole.section_blocks(), 2);
    // FD is 253: a count byte and 84 entries of 3 bytes. The 85th object, 0x013155, is left for a
    // second page with a count of 1.
    EXPECT_EQ(hex(buffer.data() + 12, whole.position() - 12),
              "D5 FD " + hex(node.instance_page(84)) + " D5 04 01 01 31 55");

    // Room for the first page only: it stays, the second is not written.
    std::vector<uint8_t> short_buffer = buffer_of(12 + 255 + 5);
    frame_writer cut(short_buffer);
    // The first page ends at 267 of 272. The second needs 6 bytes and finds 5, so the result is
    // false although a page was written; callers cannot read false as "nothing added".
    EXPECT_FALSE(cut.append_instance_list());
    EXPECT_EQ(cut.position(), 12u + 255);
    EXPECT_EQ(hex(short_buffer.data() + 267, 5), "EE EE EE EE EE");
}
