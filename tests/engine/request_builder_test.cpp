#include "engine/request_builder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/frame.hpp"
#include "engine/status.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::hex;

namespace {

// Entry i is spread over epc[i], pdc[i] and data[i], so the three vectors must keep the same
// length; add is the one place that extends them. Data slots have a fixed size and are zero behind
// the value.
struct write_list {
    std::vector<uint8_t> epc;
    std::vector<uint8_t> pdc;
    std::vector<std::array<uint8_t, PROPERTY_VALUE_MAX>> data;

    // The value must fit into a slot of PROPERTY_VALUE_MAX bytes, since the copy has no check. A
    // pdc_override of 0 or more replaces the length; -1 takes it from the value.
    void add(uint8_t e, std::vector<uint8_t> value, int pdc_override = -1)
    {
        epc.push_back(e);
        pdc.push_back(static_cast<uint8_t>(pdc_override >= 0 ? pdc_override : static_cast<int>(value.size())));
        std::array<uint8_t, PROPERTY_VALUE_MAX> slot{};
        std::copy(value.begin(), value.end(), slot.begin());
        data.push_back(slot);
    }
    const uint8_t (*slots() const)[PROPERTY_VALUE_MAX]
    {
        // The std::array elements lie one after another, which gives the row layout the function
        // expects. The pointer goes stale when a later add makes the vector grow.
        return reinterpret_cast<const uint8_t(*)[PROPERTY_VALUE_MAX]>(data.data());
    }
};

struct built {
    int32_t status;
    std::string frame;
    uint16_t size;
    std::string output;
};

built build(uint32_t deoj, uint8_t esv, std::vector<uint8_t> reads, const write_list& writes = {},
            uint16_t tid = 0x0001)
{
    std::vector<uint8_t> frame(FRAME_BUF_SIZE, 0xEE);
    built result{};
    // A recognisable start value shows whether the call set the size.
    result.size = 0xBEEF;
    result.output = capture_stdout([&] {
        result.status = MidCreateRequest(tid, EOJ_NODE_PROFILE, deoj, esv, static_cast<uint8_t>(reads.size()),
                                         reads.data(), static_cast<uint8_t>(writes.epc.size()), writes.epc.data(),
                                         writes.pdc.data(), writes.slots(), frame.data(), &result.size);
    });
    // The frame text is filled in only on success, so comparing it with an expected frame also
    // checks the status.
    if (result.status == MID_OK) {
        result.frame = hex(frame.data(), result.size);
    }
    return result;
}

} // namespace

TEST(RequestBuilder, ReadListFramesCarryPdcZero)
{
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    built get = build(0x027D01, ESV_Get, {0xE2}, {}, 0x0000);
    EXPECT_EQ(get.status, MID_OK);
    EXPECT_EQ(get.frame, "10 81 00 00 0E F0 01 02 7D 01 62 01 E2 00");
    EXPECT_EQ(get.size, 14);

    built user = build(0x013101, ESV_Get, {0x80, 0xF5});
    EXPECT_EQ(user.frame, "10 81 00 01 0E F0 01 01 31 01 62 02 80 00 F5 00");

    // 0xB0 is not accepted for this class, so it is reported and left out, and OPC counts the one
    // entry that remains. 0xF5 above passed without a message.
    built skipped = build(0x013101, ESV_INF_REQ, {0xB0, 0x9F});
    EXPECT_EQ(skipped.frame, "10 81 00 01 0E F0 01 01 31 01 63 01 9F 00");
    EXPECT_EQ(skipped.output, "<MidCreateRequest>: invalid EPC code-2.eoj[0x013101] epc[0xB0]\n");

    tavrisk_test::DebugMask quiet(0);
    EXPECT_EQ(build(0x013101, ESV_Get, {0xB0}).output, "");
    // With its only entry refused the frame is still built, ending in OPC 00, and the caller gets
    // MID_OK. The mask silences the message but does not change the result.
    EXPECT_EQ(build(0x013101, ESV_Get, {0xB0}).frame, "10 81 00 01 0E F0 01 01 31 01 62 00");
}

TEST(RequestBuilder, WriteEntriesAreCheckedInOrderAndKeepTheirSlots)
{
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    write_list writes;
    writes.add(0x80, {0x30});
    writes.add(0xB0, {0x41}); // not defined for a storage battery
    writes.add(0xE0, {0x00, 0x00, 0x01, 0xF4});
    writes.add(0xA6, {0x01, 0x02});       // two bytes for a one-byte property
    writes.add(0x80, {}, 0);              // PDC 0
    writes.add(0xF5, {0x01, 0x02, 0x03}); // user range: no lookup, no PDC test
    built setc = build(0x027D01, ESV_SetC, {}, writes);
    EXPECT_EQ(setc.status, MID_OK);
    // Three of six entries remain. E0 must carry its own four bytes although B0 before it was
    // dropped: values are taken by the entry's place in the input, not by the number of entries
    // accepted so far.
    EXPECT_EQ(setc.frame, "10 81 00 01 0E F0 01 02 7D 01 61 03 80 01 30 E0 04 00 00 01 F4 F5 03 01 02 03");
    EXPECT_EQ(setc.output, "<MidCreateRequest>: invalid EPC code-1.eoj[0x027D01] epc[0xB0]\n"
                           "<MidCreateRequest>: PDC code overflow-1. EPC[0xA6] PDC[0x02] max[0x01]\n"
                           "<MidCreateRequest>: PDC code underflow-1. EPC[0x80] PDC[0x00] min[0x00]\n");

    write_list empty_only;
    empty_only.add(0x80, {}, 0);
    built empty = build(0x027D01, ESV_SetC, {}, empty_only);
    // Refusing the last remaining entry is not an error: the result is a frame with OPC 00.
    EXPECT_EQ(empty.status, MID_OK);
    EXPECT_EQ(empty.frame, "10 81 00 01 0E F0 01 02 7D 01 61 00");
}

TEST(RequestBuilder, SetGetHasSetSectionOpcGetAndGetSection)
{
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    write_list writes;
    writes.add(0x80, {}, 0); // PDC 0 is accepted in the set section
    writes.add(0xB0, {0x41});
    writes.add(0x81, std::vector<uint8_t>(18, 0x01)); // one byte over the size
    built setget = build(0x013101, ESV_SetGet, {0x80, 0xB1, 0x9D}, writes);
    EXPECT_EQ(setget.status, MID_OK);
    // PDC 0 is refused in the SetC test above but stays in the set section here. The 18-byte value
    // is over the limit of 0x11 = 17 and is dropped, leaving a set count of 01. The get section
    // then has its own count, 02, after B1 is skipped.
    EXPECT_EQ(setget.frame, "10 81 00 01 0E F0 01 01 31 01 6E 01 80 00 02 80 00 9D 00");
    EXPECT_EQ(setget.output, "<MidCreateRequest>: invalid EPC code-3. [0xB0]\n"
                             "<MidCreateRequest>: PDC code overflow-2. PDC[0x12] max[0x11]\n"
                             "<MidCreateRequest>: invalid EPC code-4. [0xB1]\n");

    built nothing = build(0x013101, ESV_SetGet, {});
    // Both counts are written even when both lists are empty, so the frame ends in two zero bytes.
    EXPECT_EQ(nothing.frame, "10 81 00 01 0E F0 01 01 31 01 6E 00 00");
}

TEST(RequestBuilder, SourceObjectAndRefusedServices)
{
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    write_list writes;
    writes.add(0x80, {0x30});
    // build passes the node profile as source, instance 01, yet for these two services the frame
    // names instance 00. The frames in the tests above keep 01.
    EXPECT_EQ(build(0x013101, ESV_INF, {}, writes).frame, "10 81 00 01 0E F0 00 01 31 01 73 01 80 01 30");
    EXPECT_EQ(build(0x013101, ESV_INFC, {}, writes).frame, "10 81 00 01 0E F0 00 01 31 01 74 01 80 01 30");

    for (uint8_t esv : {uint8_t{0x7A}, uint8_t{0x7E}, uint8_t{0x52}, uint8_t{0x64}}) {
        SCOPED_TRACE(int(esv));
        std::vector<uint8_t> frame(FRAME_BUF_SIZE, 0xEE);
        uint16_t size = 99;
        uint8_t read = 0x80;
        std::string output = capture_stdout([&] {
            EXPECT_EQ(MidCreateRequest(1, EOJ_NODE_PROFILE, 0x013101, esv, 1, &read, 0, nullptr, nullptr, nullptr,
                                       frame.data(), &size),
                      MID_ERR_PARAM);
        });
        EXPECT_EQ(size, 0);
        char line[64];
        std::snprintf(line, sizeof line, "<MidCreateRequest>: invalid ESV code. [0x%02X]\n", esv);
        bool notification = esv == 0x7A;
        // 0x7A is reported once and the other three codes twice, so the output also tells which
        // way a service was refused.
        EXPECT_EQ(output, notification ? std::string(line) : std::string(line) + line);
        if (notification) {
            // Bytes 4 to 9 are the source and destination objects. For 0x7A they are already
            // written when the call fails, so a frame buffer may hold a partial header after an
            // error and only the size of 0 marks it as unusable.
            EXPECT_EQ(hex(frame.data() + 4, 6), "0E F0 00 01 31 01");
        } else {
            EXPECT_EQ(hex(frame.data() + 4, 6), "EE EE EE EE EE EE");
        }
    }
}

TEST(RequestBuilder, BadArgumentsAndUnknownClassWriteNothing)
{
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    std::vector<uint8_t> frame(FRAME_BUF_SIZE, 0xEE);
    uint16_t size = 99;
    uint8_t read = 0x80;
    std::string output = capture_stdout([&] {
        EXPECT_EQ(MidCreateRequest(1, EOJ_NODE_PROFILE, 0x013001, ESV_Get, 1, &read, 0, nullptr, nullptr, nullptr,
                                   frame.data(), &size),
                  MID_ERR_NOT_FOUND);
    });
    EXPECT_EQ(output, "<MidCreateRequest>:invalid EOJ code [0x013001]\n");
    EXPECT_EQ(frame[0], 0xEE);
    // An unknown class leaves the size as it was, whereas a refused service sets it to 0. A caller
    // therefore has to go by the status.
    EXPECT_EQ(size, 99);

    EXPECT_EQ(MidCreateRequest(1, EOJ_NODE_PROFILE, 0x013101, ESV_Get, 1, &read, 0, nullptr, nullptr, nullptr,
                               nullptr, &size),
              MID_ERR_PARAM);
    EXPECT_EQ(MidCreateRequest(1, EOJ_NODE_PROFILE, 0x013101, ESV_Get, 1, &read, 0, nullptr, nullptr, nullptr,
                               frame.data(), nullptr),
              MID_ERR_PARAM);
    // A null list is refused when its count is above 0. Here that is the read list; the next call
    // has one write with an EPC but neither PDC nor data.
    EXPECT_EQ(MidCreateRequest(1, EOJ_NODE_PROFILE, 0x013101, ESV_Get, 1, nullptr, 0, nullptr, nullptr, nullptr,
                               frame.data(), &size),
              MID_ERR_PARAM);
    EXPECT_EQ(MidCreateRequest(1, EOJ_NODE_PROFILE, 0x013101, ESV_SetC, 0, nullptr, 1, &read, nullptr, nullptr,
                               frame.data(), &size),
              MID_ERR_PARAM);
    EXPECT_EQ(size, 99);
}

TEST(RequestBuilder, AnyClassModeBuildsForClassesOutsideTheTable)
{
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    write_list writes;
    writes.add(0x80, {0x31});
    writes.add(0xB0, std::vector<uint8_t>(253, 0x41));
    writes.add(0xB1, std::vector<uint8_t>(254, 0x42)); // one byte over the raw size
    writes.add(0x80, {0x30, 0x30});                    // the super class row's size holds
    writes.add(0x93, {0x41});
    // The same write list is used before and after the mode is switched on, so the mode alone
    // accounts for the different result.
    built off = build(0x013001, ESV_SetC, {}, writes);
    EXPECT_EQ(off.status, MID_ERR_NOT_FOUND);
    EXPECT_EQ(off.output, "<MidCreateRequest>:invalid EOJ code [0x013001]\n");

    tavrisk_test::AnyClassMode on(true);
    built get = build(0x013001, ESV_Get, {0x80, 0x90, 0xB0, 0xF5, 0x00});
    EXPECT_EQ(get.status, MID_OK);
    // EPCs from 0x80 up pass without a class row to look them up in, but 0x00 is still refused, so
    // the count is 4 and not 5.
    EXPECT_EQ(get.frame, "10 81 00 01 0E F0 01 01 30 01 62 04 80 00 90 00 B0 00 F5 00");
    EXPECT_EQ(get.output, "<MidCreateRequest>: invalid EPC code-2.eoj[0x013001] epc[0x00]\n");

    built set = build(0x013001, ESV_SetC, {}, writes);
    EXPECT_EQ(set.status, MID_OK);
    // B0 passes with 253 bytes (FD), the most allowed without a known size, and B1 with 254 does
    // not. The second 0x80 has two bytes where one is the limit, so OPC is 03.
    EXPECT_EQ(set.frame, "10 81 00 01 0E F0 01 01 30 01 61 03 80 01 31 B0 FD " +
                             hex(std::vector<uint8_t>(253, 0x41)) + " 93 01 41");
    EXPECT_EQ(set.output, "<MidCreateRequest>: PDC code overflow-1. EPC[0xB1] PDC[0xFE] max[0xFD]\n"
                          "<MidCreateRequest>: PDC code overflow-1. EPC[0x80] PDC[0x02] max[0x01]\n");
}

TEST(RequestBuilder, RequestsLongerThanTheFrameBufferAreRefused)
{
    // 255 user-range writes of 253 bytes would need 65 kB: the frame buffer holds 2048.
    write_list writes;
    for (int i = 0; i < 255; ++i) {
        // 255 entries is the most the one-byte count can express. 0xF0 is used because user-range
        // entries of this length pass the entry checks, leaving the buffer as the limit that is
        // hit.
        writes.add(0xF0, std::vector<uint8_t>(253, 0x5A));
    }
    tavrisk_test::DebugMask mask(0);
    built big = build(0x013101, ESV_SetI, {}, writes);
    EXPECT_EQ(big.status, MID_ERR_PARAM);
    // The size is cleared, so no partial length is left for a caller to send.
    EXPECT_EQ(big.size, 0);

    // A set section that fills the buffer exactly leaves no room for OPCGet.
    write_list exact;
    for (int i = 0; i < 7; ++i) {
        exact.add(0xF0, std::vector<uint8_t>(253, 0x5A)); // 7 x 255 = 1785 bytes
    }
    exact.add(0xF1, std::vector<uint8_t>(249, 0x5A)); // 12 + 1785 + 251 = 2048
    EXPECT_EQ(build(0x013101, ESV_SetI, {}, exact).status, MID_OK);
    EXPECT_EQ(build(0x013101, ESV_SetI, {}, exact).size, 2048);
    // The set section already ends at 2048, so the OPCGet byte would be the 2049th. The call fails
    // as a whole and does not return a frame without its get section.
    EXPECT_EQ(build(0x013101, ESV_SetGet, {0x80}, exact).status, MID_ERR_PARAM);
}

TEST(RequestBuilder, ExtraEpcsAreTakenInRequestsToTheirClassOnly)
{
    tavrisk_test::DebugMask quiet(0);
    const uint8_t extra[] = {0xB0};
    set_request_extra_epcs(0x0131, extra);
    EXPECT_EQ(build(0x013101, ESV_Get, {0xB0}).frame, "10 81 00 01 0E F0 01 01 31 01 62 01 B0 00");
    write_list writes;
    writes.add(0xB0, {0x41, 0x42}); // as checked by the caller, whatever the class table's rows say
    EXPECT_EQ(build(0x013102, ESV_SetC, {}, writes).frame, "10 81 00 01 0E F0 01 01 31 02 61 01 B0 02 41 42");
    // Another class's request keeps to its table.
    EXPECT_EQ(build(0x0EF001, ESV_Get, {0xB0}).frame, "10 81 00 01 0E F0 01 0E F0 01 62 00");
    set_request_extra_epcs(0x0131, {});
    EXPECT_EQ(build(0x013101, ESV_Get, {0xB0}).frame, "10 81 00 01 0E F0 01 01 31 01 62 00");
}
