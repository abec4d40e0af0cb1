/*
 * Tests device classes that are built at run time from the property descriptions instead of coming
 * from the class table. A class code without its instance byte goes into build(), which gives an
 * object holding the rows and the rules for accepting values; make_record() then gives the storage
 * that a local object points to. The get and set functions work on that local object, and the
 * tests compare the results with the descriptions themselves.
 */
#include "classes/described_class.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "classes/class_table.hpp"
#include "describe/value_codec.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::change_map_hex;
using tavrisk_test::change_map_of;
using tavrisk_test::hex;

namespace {

// Folds the three access rules of a description into the bit mask a table row uses. A missing
// property and one with all three rules not applicable both give 0, which the tests read as "has
// no row".
uint8_t described_access(const desc_property* property)
{
    if (property == nullptr) {
        return 0;
    }
    return static_cast<uint8_t>((property->get != desc_access::not_applicable ? ACCESS_GET : 0) |
                                (property->set != desc_access::not_applicable ? ACCESS_SET : 0) |
                                (property->inf != desc_access::not_applicable ? ACCESS_ANNO : 0));
}

} // namespace

TEST(DescribedClass, OnlyDescribedDeviceClassesOutsideTheClassTable)
{
    const struct {
        uint32_t eoj;
        bool described_only;
    } cases[] = {
        {0x013001, true},  {0x027E01, true},  {0x029101, true},  {0x027D01, false}, // the table's own
        {0x05FF01, false}, {0x0EF001, false}, {0x000001, false}, {0x013901, false}, // not described
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj);
        EXPECT_EQ(is_described_only_class(c.eoj), c.described_only);
    }
    // build() takes the class code alone, 0x0EF0 for the object 0x0EF001, and gives null for a
    // class it does not serve.
    EXPECT_EQ(described_class::build(0x0EF0), nullptr);
    EXPECT_EQ(described_class::build(0x0139), nullptr);
}

TEST(DescribedClass, RowsAreRawBytesOfTheDescribedSizeAndAccess)
{
    for (uint16_t code : {0x0130, 0x027E, 0x0290}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        std::unique_ptr<described_class> cls = described_class::build(code);
        ASSERT_NE(cls, nullptr);
        EXPECT_EQ(cls->entry().class_code, static_cast<uint32_t>(code) << 8);
        int rows = 0;
        for (const anlz_entry_t* row = cls->entry().anlz_tbl; row->epc != 0; ++row, ++rows) {
            const desc_property* property = describe_find_property(code, row->epc);
            ASSERT_NE(property, nullptr) << std::hex << int{row->epc};
            // A row cannot be larger than the value buffer, so a description with a greater
            // maximum is cut to PROPERTY_VALUE_MAX.
            EXPECT_EQ(row->size, std::min<int>(property->data->max_size, PROPERTY_VALUE_MAX));
            EXPECT_EQ(row->type, PROP_TYPE_BYTES);
            EXPECT_EQ(row->access, described_access(property));
            EXPECT_EQ(cls->find(row->epc)->row, row);
        }
        int described = 0;
        // Now from the descriptions to the rows: an EPC is found exactly when its description
        // grants some access. The counter is an int because a uint8_t would wrap from 0xFF to 0
        // and the loop would not end.
        for (int epc = 0x80; epc <= 0xFF; ++epc) {
            bool presented = described_access(describe_find_property(code, static_cast<uint8_t>(epc))) != 0;
            described += presented ? 1 : 0;
            EXPECT_EQ(cls->find(static_cast<uint32_t>(epc)) != nullptr, presented) << std::hex << epc;
        }
        EXPECT_EQ(rows, described);
    }
}

TEST(DescribedClass, SetStoresAcceptedValuesAndRecordsAnnouncedChanges)
{
    std::unique_ptr<described_class> cls = described_class::build(0x0130);
    ASSERT_NE(cls, nullptr);
    std::unique_ptr<described_record_t> record = cls->make_record();
    // The object holds a plain pointer to the record, so the unique_ptr above must outlive its
    // use.
    local_object_t object{0x013001, record.get(), describedObjectCallback, 1, 0, {}};

    // The steps build on each other: the changes column is the whole change map so far, not what
    // the step added. The first 0xB3 value that is stored, 0x1A (26 degrees), adds its bit; the
    // two refused before it do not.
    const struct {
        uint8_t epc;
        std::vector<uint8_t> value;
        int32_t status;
        std::string changes; // the change records after the set
    } steps[] = {
        {0xB0, {0x42}, MID_OK, change_map_of({0xB0})},              // announced
        {0xB0, {0x42}, MID_OK, change_map_of({0xB0})},              // the same value: no new change
        {0xD0, {0x41}, MID_OK, change_map_of({0xB0})},              // the buzzer is not announced
        {0xB3, {0x33}, MID_ERR_PARAM, change_map_of({0xB0})},       // 51 degrees
        {0xB3, {0x1A, 0x00}, MID_ERR_PARAM, change_map_of({0xB0})}, // too long
        {0xB3, {0x1A}, MID_OK, change_map_of({0xB0, 0xB3})},
        {0xA2, {0x41}, MID_ERR_PARAM, change_map_of({0xB0, 0xB3})}, // not a property of the class
    };
    uint8_t value[PROPERTY_VALUE_MAX] = {};
    uint8_t size = 0;
    // Gives "none" when the get is refused, so for 0xA2, which the class lacks, the comparison
    // before and after the set still works.
    auto stored = [&](uint8_t epc) {
        return DescribedGetProperty(&object, epc, &size, value, 0) == MID_OK ? hex(value, size) : "none";
    };
    // Every property starts at its description's default.
    uint8_t expected[PROPERTY_VALUE_MAX] = {};
    int length = describe_default(*describe_find_property(0x0130, 0xB3)->data, expected);
    EXPECT_EQ(stored(0xB3), hex(expected, static_cast<size_t>(length)));

    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << int{step.epc} << " " << hex(step.value));
        std::string before = stored(step.epc);
        EXPECT_EQ(DescribedSetProperty(&object, step.epc, static_cast<uint8_t>(step.value.size()), step.value.data(),
                                       0),
                  step.status);
        // An accepted set must read back as exactly the bytes given, a refused one as whatever was
        // there before.
        EXPECT_EQ(stored(step.epc), step.status == MID_OK ? hex(step.value) : before);
        EXPECT_EQ(change_map_hex(object), step.changes);
    }
    EXPECT_EQ(DescribedGetProperty(&object, 0xA2, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(DescribedGetProperty(nullptr, 0xB0, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(DescribedSetProperty(&object, 0xB0, 1, nullptr, 0), MID_ERR_PARAM);
}

TEST(DescribedClass, AWriteFromTheNetworkMayNotSetACodeOnlyEverReported)
{
    std::unique_ptr<described_class> cls = described_class::build(0x0130);
    ASSERT_NE(cls, nullptr);
    const uint8_t underflow[] = {0xFF, 0xFE}; // of the power limit setting 0x99
    const uint8_t limit[] = {0x01, 0x2C};
    // The last argument marks a write from the network. The same FF FE passes as a local value and
    // fails as a remote one, while the limit 0x012C (300) passes remotely too.
    EXPECT_TRUE(cls->accepts(0x99, underflow, 2, false));
    EXPECT_FALSE(cls->accepts(0x99, underflow, 2, true));
    EXPECT_TRUE(cls->accepts(0x99, limit, 2, true));
    // One byte for this two-byte property is refused even for a local value.
    EXPECT_FALSE(cls->accepts(0x99, limit, 1, false));
}
