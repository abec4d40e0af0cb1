#include "engine/object_registry.hpp"

#include <gtest/gtest.h>

#include "classes/class_table.hpp"
#include "classes/super_class.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::hex;

namespace {

// Record and callback stay null: the row can be found and listed, which is what these tests need,
// but has no storage behind it for property values.
local_object_t object(uint32_t eoj, int16_t enabled = 1)
{
    return local_object_t{eoj, nullptr, nullptr, enabled, 0, {}};
}

// Returns the map as hex text, count byte first, such as "02 80 D5". The check is EXPECT because
// ASSERT cannot be used in a function that returns a value; size starts at 0, so a failed call
// that leaves it alone gives an empty string.
std::string map_of(uint32_t eoj, uint8_t mask)
{
    uint8_t out[PROPERTY_MAP_SIZE];
    uint8_t size = 0;
    EXPECT_EQ(MidGetPropertyMap(eoj, out, &size, mask), MID_OK);
    return hex(out, size);
}

} // namespace

// An EOJ whose last byte is 0 stands for its class and yields the first enabled instance: 0x05FF00
// finds 0x05FF01. Any other last byte needs an exact match, so 0x05FF02 is not found although its
// class has an object.
TEST(ObjectRegistry, FindsLocalObjectsByEojOrFirstOfClass)
{
    local_object_t* found = nullptr;
    EXPECT_EQ(MidFindLocalObject(0x05FF00, &found), MID_OK);
    EXPECT_EQ(found->eoj, 0x05FF01u);
    EXPECT_EQ(MidFindLocalObject(0x0EF001, &found), MID_OK);
    EXPECT_EQ(found->eoj, 0x0EF001u);
    EXPECT_EQ(MidFindLocalObject(0x05FF02, &found), MID_ERR_NOT_FOUND);
    EXPECT_EQ(MidFindLocalObject(0x05FF01, nullptr), MID_ERR_PARAM);

    std::vector<local_object_t> rows{object(0x027D01, 0), object(0x027D02), object(0x027D03)};
    tavrisk_test::LocalObjectTable table(rows);
    EXPECT_EQ(MidFindLocalObject(0x027D01, &found), MID_ERR_NOT_FOUND); // disabled, even by exact EOJ
    EXPECT_EQ(MidFindLocalObject(0x027D00, &found), MID_OK);
    EXPECT_EQ(found->eoj, 0x027D02u); // first enabled object of the class
    EXPECT_EQ(MidFindLocalObject(0x0EF001, &found), MID_ERR_NOT_FOUND);
}

// The middle two bytes of the EOJ decide the class: 0xAB028802 & 0xFFFF00 is 0x028800. A class
// that the table lacks, such as that of 0x013001, is an error.
TEST(ObjectRegistry, FindsClassesIgnoringInstanceAndTopByte)
{
    const device_class_t* cls = nullptr;
    struct {
        uint32_t eoj;
        int32_t status;
        uint32_t class_code;
    } cases[] = {
        {0x028801, MID_OK, 0x028800},     {0xAB028802, MID_OK, 0x028800}, {0x0EF001, MID_OK, 0x0EF000},
        {0x013101, MID_OK, 0x013100},     {0x05FE01, MID_OK, 0x05FE00},   {0x013001, MID_ERR_NOT_FOUND, 0},
        {0x000000, MID_ERR_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eoj);
        cls = nullptr;
        EXPECT_EQ(MidFindDeviceClass(c.eoj, &cls), c.status);
        if (c.status == MID_OK) {
            EXPECT_EQ(cls->class_code, c.class_code);
        }
    }
    const anlz_entry_t* table = nullptr;
    EXPECT_EQ(MidGetAnlzTable(0x027D01, &table), MID_OK);
    EXPECT_EQ(table, storage_battery_anlz_table);
    EXPECT_EQ(MidGetAnlzTable(0x027D01, nullptr), MID_ERR_PARAM);
    EXPECT_EQ(MidFindDeviceClass(0x027D01, nullptr), MID_ERR_PARAM);
}

// The class's own table is searched first, then the super class's, except for the node profile,
// where 0x81 is therefore an error. The mask demands an access bit: 0xD5 carries only 0x04, so a
// lookup with ACCESS_GET misses it, while mask 0 takes the row whatever its access.
TEST(ObjectRegistry, PropertyLookupWithSuperClassFallback)
{
    struct {
        uint32_t eoj;
        uint8_t epc;
        uint8_t mask;
        int32_t status;
        // The first field is the disabled flag, the second the EPC. The last is a bit set with
        // 0x01 for Get, 0x02 for Set and 0x04 for announcements, so 0x07 grants all three.
        anlz_entry_t row; // expected size, type, count, access
    } cases[] = {
        {0x026B01, 0xB0, 0, MID_OK, {0, 0xB0, 1, 0x11, 1, 0x07}},
        {0x026B01, 0x80, 0, MID_OK, {0, 0x80, 1, 0x11, 1, 0x07}},
        {0x026B01, 0xAC, 0, MID_ERR_NO_PROPERTY, {}},
        {0x0EF001, 0x81, 0, MID_ERR_NO_PROPERTY, {}}, // no super class for the node profile
        {0x0EF001, 0x80, 0, MID_OK, {0, 0x80, 1, 0x11, 1, 0x07}},
        {0x013101, 0x9A, 0, MID_OK, {0, 0x9A, 5, 0xF1, 1, 0x01}},
        {0x013101, 0xB0, 0, MID_ERR_NO_PROPERTY, {}},
        {0x0EF001, 0xD5, ACCESS_GET, MID_ERR_NO_PROPERTY, {}},
        {0x0EF001, 0xD5, ACCESS_ANNO, MID_OK, {0, 0xD5, 253, 0x91, 253, 0x04}},
        {0x0EF001, 0xD5, 0, MID_OK, {0, 0xD5, 253, 0x91, 253, 0x04}},
        {0x027D01, 0xD7, ACCESS_GET, MID_ERR_NO_PROPERTY, {}},
        {0x027D01, 0xD9, ACCESS_SET, MID_OK, {0, 0xD9, 1, 0x11, 1, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj << " " << int(c.epc));
        const anlz_entry_t* table = nullptr;
        ASSERT_EQ(MidGetAnlzTable(c.eoj, &table), MID_OK);
        const anlz_entry_t* row = nullptr;
        EXPECT_EQ(MidFindPropertyDef(c.eoj, c.epc, c.mask, table, &row), c.status);
        if (c.status == MID_OK) {
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->epc, c.row.epc);
            EXPECT_EQ(row->size, c.row.size);
            EXPECT_EQ(row->type, c.row.type);
            EXPECT_EQ(row->count, c.row.count);
            EXPECT_EQ(row->access, c.row.access);
        }
    }
}

// The mode adds a fallback and replaces nothing: 0x013001 fails with it off and yields any_class_t
// with it on, while 0x027D01 keeps its own entry. served_by_any_class has to agree with the lookup
// in both settings.
TEST(ObjectRegistry, AnyClassModeServesOnlyClassesMissingFromTheTable)
{
    struct {
        uint32_t eoj;
        bool on;
        int32_t status;
        const device_class_t* expected; // null: a class of the table (its own code)
    } cases[] = {
        {0x013001, false, MID_ERR_NOT_FOUND, nullptr},
        {0x013001, true, MID_OK, &any_class_t},
        {0x027E01, true, MID_OK, &any_class_t},
        {0xAB029001, true, MID_OK, &any_class_t},
        {0x027D01, true, MID_OK, nullptr},
        {0x013101, true, MID_OK, nullptr}, // generic stays generic
        {0x0EF001, true, MID_OK, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj << (c.on ? " on" : " off"));
        tavrisk_test::AnyClassMode mode(c.on);
        const device_class_t* cls = nullptr;
        EXPECT_EQ(MidFindDeviceClass(c.eoj, &cls), c.status);
        EXPECT_EQ(served_by_any_class(c.eoj), c.expected != nullptr);
        if (c.status != MID_OK) {
            continue;
        }
        if (c.expected != nullptr) {
            EXPECT_EQ(cls, c.expected);
        } else {
            EXPECT_EQ(cls->class_code, c.eoj & 0xFFFF00);
        }
    }
    tavrisk_test::AnyClassMode on(true);
    const device_class_t* cls = nullptr;
    EXPECT_EQ(MidFindDeviceClass(0x013001, nullptr), MID_ERR_PARAM);
    ASSERT_EQ(MidFindDeviceClass(0x013001, &cls), MID_OK);
    EXPECT_EQ(cls->get_cb, GenericGetProperty);
}

TEST(ObjectRegistry, ExtraClassesComeBeforeTheTableAndTheFallback)
{
    const device_class_t extra_013000 = {0x013000, nullptr, nullptr, nullptr, generic_anlz_table};
    const device_class_t extra_027900 = {0x027900, nullptr, nullptr, nullptr, generic_anlz_table};
    const device_class_t* extras[] = {&extra_013000, &extra_027900};
    set_extra_classes(extras);
    tavrisk_test::AnyClassMode on(true);
    const struct {
        uint32_t eoj;
        const device_class_t* expected; // null: the class table's own entry
    } cases[] = {
        {0x013001, &extra_013000},
        {0xAB013002, &extra_013000}, // instance and top byte ignored
        {0x027901, &extra_027900},   // stands in for the class table's own
        {0x027D01, nullptr},         // no extra class: the table's
        {0x027E01, &any_class_t},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eoj);
        const device_class_t* cls = nullptr;
        ASSERT_EQ(MidFindDeviceClass(c.eoj, &cls), MID_OK);
        if (c.expected != nullptr) {
            EXPECT_EQ(cls, c.expected);
        } else {
            EXPECT_EQ(cls->anlz_tbl, storage_battery_anlz_table);
        }
    }
    set_extra_classes({});
    const device_class_t* cls = nullptr;
    ASSERT_EQ(MidFindDeviceClass(0x013001, &cls), MID_OK);
    EXPECT_EQ(cls, &any_class_t);
}

// Besides the super class rows, the other non-zero EPCs tried here yield a raw byte row of size
// 253 without access bits. Such a row is found with mask 0 but not with ACCESS_GET, since access 0
// can match no mask bit; this also keeps it out of the property maps.
TEST(ObjectRegistry, FallbackClassHasSuperRowsAndRawBytesForEveryOtherEpc)
{
    tavrisk_test::AnyClassMode on(true);
    const anlz_entry_t* table = nullptr;
    ASSERT_EQ(MidGetAnlzTable(0x013001, &table), MID_OK);
    const anlz_entry_t raw_access_none = {0, 0, 253, PROP_TYPE_BYTES, 253, 0};
    struct {
        uint8_t epc;
        uint8_t mask;
        int32_t status;
        anlz_entry_t row; // expected size, type, count, access (epc: the one asked)
    } cases[] = {
        {0x80, 0, MID_OK, {0, 0x80, 1, 0x11, 1, 0x07}},
        {0x80, ACCESS_SET, MID_OK, {0, 0x80, 1, 0x11, 1, 0x07}},
        {0x9A, 0, MID_OK, {0, 0x9A, 5, 0xF1, 1, 0x01}},
        {0x9F, ACCESS_GET, MID_OK, {0, 0x9F, 17, 0x91, 17, 0x01}},
        {0x90, 0, MID_OK, raw_access_none}, // not a super class row
        {0xB0, 0, MID_OK, raw_access_none},
        {0xF5, 0, MID_OK, raw_access_none},
        {0xFF, 0, MID_OK, raw_access_none},
        {0x01, 0, MID_OK, raw_access_none},
        {0xB0, ACCESS_GET, MID_ERR_NO_PROPERTY, {}}, // raw rows are in no property map
        {0x00, 0, MID_ERR_NO_PROPERTY, {}},          // 0x00 ends every table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.epc) << " mask " << int(c.mask));
        for (bool by_table : {false, true}) {
            const anlz_entry_t* row = nullptr;
            int32_t status = by_table ? MidFindPropertyDefByTable(c.epc, c.mask, table, &row)
                                      : MidFindPropertyDef(0x013001, c.epc, c.mask, table, &row);
            EXPECT_EQ(status, c.status);
            if (c.status == MID_OK) {
                ASSERT_NE(row, nullptr);
                EXPECT_EQ(row->epc, c.epc);
                EXPECT_EQ(row->size, c.row.size);
                EXPECT_EQ(row->type, c.row.type);
                EXPECT_EQ(row->count, c.row.count);
                EXPECT_EQ(row->access, c.row.access);
            }
        }
    }
    // Its Get, Set and announcement maps are the super class's, as for a generic class.
    for (uint8_t mask : {ACCESS_GET, ACCESS_SET, ACCESS_ANNO}) {
        SCOPED_TRACE(int(mask));
        EXPECT_EQ(map_of(0x013001, mask), map_of(0x013101, mask));
    }
}

TEST(ObjectRegistry, LastVisibleRowWinsAndDisabledRowsAreInvisible)
{
    // Row order matters: 0xE0 has visible rows at index 0 and 1 and a disabled one after them, so
    // the answer must be index 1, neither the first nor the last. The empty row ends the table.
    const anlz_entry_t table[] = {
        {0, 0xE0, 1, 0x11, 1, ACCESS_GET}, {0, 0xE0, 2, 0x12, 1, ACCESS_GET},
        {1, 0xE0, 4, 0x14, 1, ACCESS_GET}, // disabled: never found
        {0, 0x80, 1, 0x11, 1, ACCESS_GET}, // no Set access: a Set lookup falls back to the super class
        {1, 0xE1, 1, 0x11, 1, ACCESS_GET}, {},
    };
    const anlz_entry_t* row = nullptr;
    ASSERT_EQ(MidFindPropertyDef(0x013101, 0xE0, 0, table, &row), MID_OK);
    EXPECT_EQ(row, &table[1]);
    ASSERT_EQ(MidFindPropertyDef(0x013101, 0x80, ACCESS_SET, table, &row), MID_OK);
    EXPECT_EQ(row->access, 0x07); // the super class row
    ASSERT_EQ(MidFindPropertyDef(0x013101, 0x80, 0, table, &row), MID_OK);
    EXPECT_EQ(row, &table[3]);
    EXPECT_EQ(MidFindPropertyDef(0x0EF001, 0x80, ACCESS_SET, table, &row), MID_ERR_NO_PROPERTY);
    EXPECT_EQ(MidFindPropertyDef(0x013101, 0xE1, 0, table, &row), MID_ERR_NO_PROPERTY);
    // Without an EOJ the super class is always the fallback, the node profile's table included.
    ASSERT_EQ(MidFindPropertyDefByTable(0x81, 0, node_profile_anlz_table, &row), MID_OK);
    // 17 is the size in the super class row; the same EPC is an error when the lookup is given the
    // node profile's EOJ.
    EXPECT_EQ(row->size, 17);
    EXPECT_EQ(MidFindPropertyDefByTable(0x81, 0, nullptr, &row), MID_ERR_PARAM);
    EXPECT_EQ(MidFindPropertyDef(0x013101, 0x81, 0, table, nullptr), MID_ERR_PARAM);
}

// Up to 15 properties, the map is a count and the EPCs. Above that it is a count and 16 bytes,
// where the byte position gives the low hex digit of the EPC and the bit number plus 8 the high
// digit. In the node profile's Get map, 0x12 means 18 properties, and the fourth byte after it,
// 0x21, has bits 0 and 5 set for 0x83 and 0xD3.
TEST(ObjectRegistry, PropertyMapsInListAndBitmapForm)
{
    struct {
        uint32_t eoj;
        uint8_t mask;
        const char* expected;
    } cases[] = {
        {0x0EF001, ACCESS_ANNO, "02 80 D5"},
        {0x0EF001, ACCESS_SET, "02 80 BF"},
        {0x0EF001, ACCESS_GET, "12 01 00 01 21 20 00 20 20 01 01 01 01 01 03 03 0A"},
        {0x05FF01, ACCESS_ANNO, "03 80 81 88"},
        {0x05FF01, ACCESS_SET, "09 80 81 87 8F 93 97 98 99 C2"},
        {0x05FF01, ACCESS_GET, "29 51 11 11 13 11 11 11 13 13 13 13 11 11 13 13 13"},
        // Solar: 15 settable properties, the most that still fit the list form.
        {0x027901, ACCESS_SET, "0F 80 81 87 8F 93 97 98 99 E2 E4 E5 E6 E7 E8 E9"},
        {0x027D01, ACCESS_ANNO, "07 80 81 88 AA AB CF DA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(map_of(c.eoj, c.mask), c.expected);
    }
    uint8_t out[PROPERTY_MAP_SIZE];
    uint8_t size = 99;
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    std::string output =
        tavrisk_test::capture_stdout([&] { EXPECT_EQ(MidGetPropertyMap(0x013001, out, &size, 0), 51); });
    EXPECT_EQ(output, "[MidGetPropertyMap]:analyze table not find [veoj=0x13001]\n");
    EXPECT_EQ(size, 99);
}

TEST(ObjectRegistry, NodeProfileValuesOfTheShippedObjects)
{
    uint8_t out[255] = {};
    uint8_t size = 0;
    ASSERT_EQ(MidGetInstanceCount(out, &size), MID_OK);
    EXPECT_EQ(hex(out, size), "00 00 01");
    for (uint8_t epc : {uint8_t{0xD5}, uint8_t{0xD6}}) {
        size = 255;
        ASSERT_EQ(MidGetInstanceList(out, &size, nullptr, nullptr, epc), MID_OK);
        EXPECT_EQ(hex(out, size), "01 05 FF 01");
    }
    size = 255;
    EXPECT_EQ(MidGetInstanceList(out, &size, nullptr, nullptr, 0xD7), MID_ERR_PARAM);
    ASSERT_EQ(MidGetClassListS(out, &size), MID_OK);
    EXPECT_EQ(hex(out, size), "01 05 FF");
    // With 1 as the last argument the node profile's class is counted too, hence 2 against the
    // single class listed above.
    EXPECT_EQ(MidGetClassList(nullptr, nullptr, 0, 1), 2);
}

// A page needs one count byte plus three bytes per instance, so room 3 is refused, room 4 carries
// one instance and room 7 two. The node profile and the disabled 0x013101 are skipped, which
// leaves three. size is room on entry and length on return, so it is set again before each page.
TEST(ObjectRegistry, InstanceListPagesWithCursorAndMoreFlag)
{
    std::vector<local_object_t> rows{object(0x0EF001), object(0x027D01), object(0x013101, 0), object(0x027D02),
                                     object(0x028801)};
    tavrisk_test::LocalObjectTable table(rows);
    uint8_t out[255];
    uint8_t size = 3;
    EXPECT_EQ(MidGetInstanceList(out, &size, nullptr, nullptr, 0xD5), MID_ERR_PARAM);

    struct {
        uint8_t epc;
        const char* page;
        uint8_t more;
    } pages[] = {
        {0xD5, "01 02 7D 01", 1},
        {0xD5, "01 02 7D 02", 1},
        {0xD5, "01 02 88 01", 0},
    };
    uint32_t cursor = 0;
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        uint8_t more = 9;
        size = 4;
        ASSERT_EQ(MidGetInstanceList(out, &size, &cursor, &more, p.epc), MID_OK);
        EXPECT_EQ(hex(out, size), p.page);
        EXPECT_EQ(more, p.more);
    }
    // 0xD6 counts every instance in byte 0 even when the page holds fewer.
    size = 7;
    cursor = 0;
    uint8_t more = 0;
    ASSERT_EQ(MidGetInstanceList(out, &size, &cursor, &more, 0xD6), MID_OK);
    EXPECT_EQ(hex(out, size), "03 02 7D 01 02 7D 02");
    EXPECT_EQ(more, 1);
    // Past the last instance the page is empty.
    size = 255;
    cursor = 5;
    ASSERT_EQ(MidGetInstanceList(out, &size, &cursor, &more, 0xD5), MID_OK);
    EXPECT_EQ(size, 0);

    ASSERT_EQ(MidGetInstanceCount(out, &size), MID_OK);
    EXPECT_EQ(hex(out, size), "00 00 03");
    uint32_t classes[8];
    uint32_t count = 0;
    // The two instances of 0x027D make one class and 0x028801 adds the second. The limit of 1
    // applies to the array and to count, not to the return value.
    EXPECT_EQ(MidGetClassList(classes, &count, 1, 0), 2); // counts all, lists up to max
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(classes[0], 0x027Du);
    // size still holds 3 from the instance count, yet five bytes come back: this call does not
    // take it as the room.
    ASSERT_EQ(MidGetClassListS(out, &size), MID_OK);
    EXPECT_EQ(hex(out, size), "02 02 7D 02 88");
}

// The lambdas capture nothing, so they can serve as plain functions; the counters are static for
// that reason and are reset by hand, as statics keep their values if the test is repeated. walks
// proves that the hooks ran, and depth 0 that they were paired, also for the lookup that finds
// nothing.
TEST(ObjectRegistry, HooksBracketEveryTableWalk)
{
    static int depth;
    static int walks;
    depth = 0;
    walks = 0;
    echonet_local_object_enter = [] {
        ++depth;
        ++walks;
    };
    echonet_local_object_leave = [] { --depth; };
    local_object_t* found = nullptr;
    uint8_t out[255];
    uint8_t size = 255;
    (void)MidFindLocalObject(0x05FF02, &found);
    (void)MidGetInstanceList(out, &size, nullptr, nullptr, 0xD5);
    (void)MidGetClassList(nullptr, nullptr, 0, 1);
    echonet_local_object_enter = nullptr;
    echonet_local_object_leave = nullptr;
    EXPECT_EQ(walks, 3);
    EXPECT_EQ(depth, 0);
}
