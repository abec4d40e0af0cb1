/*
 * Exercises the process-wide table of remote objects: growing and emptying it, filling a record
 * from a node's answer, and finding the field that holds a property. A record comes from
 * remote_object_alloc zeroed, tavrisk_set_remote_object then fills it from the frame and the
 * sender's address, and remote_object_field maps an EPC to its place in the profile. The zeroed
 * start matters, because the tests compare whole structs to show that nothing else was written.
 */
#include "app/remote_objects.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

#include "engine/status.hpp"
#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

class RemoteObjects : public testing::Test {
protected:
    // The table is global, so records left by one test would shift the indexes and counts the next
    // one expects.
    void TearDown() override { remote_object_free(); }

    ether_ctx_t context_from(const char* address)
    {
        ether_ctx_t ctx{};
        // There is no descriptor behind this context; only the peer address is filled in.
        ctx.sock = -1;
        ctx.peer_addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &ctx.peer_addr.sin_addr);
        return ctx;
    }
};

} // namespace

TEST_F(RemoteObjects, AppendsZeroedRecordsAndKeepsEarlierOnes)
{
    EXPECT_EQ(remote_object_free(), 0); // empty: nothing changes
    EXPECT_EQ(echonet_remote_object, nullptr);
    for (int i = 0; i < 5; ++i) {
        remote_object_t* record = nullptr;
        ASSERT_EQ(remote_object_alloc(&record), 0);
        // The new record must be the table's last entry at this moment. The loop below reads the
        // earlier records through the table again, not through pointers kept from before it grew.
        EXPECT_EQ(record, &echonet_remote_object[i]);
        EXPECT_EQ(record->eoj, 0u);
        EXPECT_EQ(record->profile.mynode_inst_list_s[0], 0);
        record->eoj = 0x0EF001u + static_cast<uint32_t>(i);
    }
    ASSERT_EQ(echonet_remote_object_num, 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(echonet_remote_object[i].eoj, 0x0EF001u + static_cast<uint32_t>(i));
    }
    EXPECT_EQ(remote_object_alloc(nullptr), -1);
    EXPECT_EQ(remote_object_free(), 0);
    EXPECT_EQ(echonet_remote_object_num, 0);
    EXPECT_EQ(echonet_remote_object, nullptr);
}

TEST_F(RemoteObjects, RegistersTheInstanceListOfANodeProfileAnswer)
{
    ether_ctx_t ctx = context_from("10.1.2.3");
    remote_object_t* record = nullptr;
    ASSERT_EQ(remote_object_alloc(&record), 0);
    // Get_Res of 0xD6 with two objects; 0x80 asked but not carried, 0xD3 carried without data.
    auto answer = frame("10 81 00 00 0E F0 01 0E F0 01 72 02 D6 07 02 02 7D 01 05 FF 01 D3 00");
    const uint8_t asked[] = {0xD6, 0x80, 0xD3};
    ASSERT_EQ(tavrisk_set_remote_object(&ctx, answer.data(), 3, asked, 3610, record,
                                        static_cast<int32_t>(answer.size())),
              0);
    EXPECT_STREQ(record->addr, "10.1.2.3");
    EXPECT_EQ(record->port, 3610);
    EXPECT_EQ(record->eoj, 0x0EF001u);
    // The count 2 and two three-byte EOJs take seven bytes; the eighth is still the zero from the
    // allocation.
    EXPECT_EQ(hex(record->profile.mynode_inst_list_s, 8), "02 02 7D 01 05 FF 01 00");

    // Nothing else of the profile was touched.
    remote_object_t expected{};
    // Copying just those seven bytes into a zeroed record lets one memcmp cover the rest of the
    // profile.
    std::memcpy(expected.profile.mynode_inst_list_s, record->profile.mynode_inst_list_s, 7);
    EXPECT_EQ(std::memcmp(&expected.profile, &record->profile, sizeof expected.profile), 0);
}

TEST_F(RemoteObjects, UnknownSenderClassLeavesTheRecordEmpty)
{
    ether_ctx_t ctx = context_from("10.1.2.3");
    remote_object_t* record = nullptr;
    ASSERT_EQ(remote_object_alloc(&record), 0);
    auto answer = frame("10 81 00 00 01 30 01 0E F0 01 72 01 D6 04 01 01 30 01");
    const uint8_t asked[] = {0xD6};
    std::string output = tavrisk_test::capture_stdout([&] {
        EXPECT_EQ(tavrisk_set_remote_object(&ctx, answer.data(), 1, asked, 3610, record,
                                            static_cast<int32_t>(answer.size())),
                  MID_ERR_NOT_FOUND);
    });
    EXPECT_EQ(output, "<tavrisk_set_remote_object>:invalid recv SEOJ code [0x013001]\n");
    remote_object_t empty{};
    // The whole record is compared, so a refused sender leaves no address, port or EOJ behind
    // either.
    EXPECT_EQ(std::memcmp(&empty, record, sizeof empty), 0);
    EXPECT_EQ(tavrisk_set_remote_object(nullptr, answer.data(), 1, asked, 3610, record, 18), -1);
}

TEST_F(RemoteObjects, FieldsOfTheNineteenNodeProfileProperties)
{
    node_profile_record_t profile{};
    size_t capacity = 0;
    struct {
        uint8_t epc;
        size_t size;
    } fields[] = {{0x80, 1},  {0x82, 4},  {0x83, 17},  {0x88, 1},   {0x89, 2},  {0x8A, 3},  {0x8B, 3},
                  {0x8C, 12}, {0x8D, 12}, {0x8E, 4},   {0x9D, 17},  {0x9E, 17}, {0x9F, 17}, {0xBF, 2},
                  {0xD3, 3},  {0xD4, 2},  {0xD5, 253}, {0xD6, 253}, {0xD7, 17}};
    // The 253-byte fields hold a count and 84 EOJs: 1 + 84 * 3.
    for (const auto& f : fields) {
        SCOPED_TRACE(int(f.epc));
        EXPECT_NE(remote_object_field(f.epc, &profile, &capacity), nullptr);
        EXPECT_EQ(capacity, f.size);
    }
    EXPECT_EQ(remote_object_field(0x81, &profile), nullptr);
    EXPECT_EQ(remote_object_field(0xD6, nullptr), nullptr);
    EXPECT_EQ(remote_object_field(0xD6, &profile), profile.mynode_inst_list_s);
}
