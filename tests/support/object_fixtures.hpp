// Test helpers around local objects and their class operations: a table of
// one's own, objects with records to drive the operations directly or through
// the local property access, byte snapshots of records and host-form numbers,
// and table-driven checks of a class's fields, values, change records and
// property maps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "support/test_support.hpp"

namespace tavrisk_test {

// Points the local object table at rows for the lifetime of the object.
class LocalObjectTable {
public:
    explicit LocalObjectTable(std::span<local_object_t> rows)
        : saved_(echonet_local_object), saved_num_(echonet_local_object_num)
    {
        echonet_local_object = rows.data();
        echonet_local_object_num = static_cast<int32_t>(rows.size());
    }
    ~LocalObjectTable()
    {
        echonet_local_object = saved_;
        echonet_local_object_num = saved_num_;
    }
    LocalObjectTable(const LocalObjectTable&) = delete;
    LocalObjectTable& operator=(const LocalObjectTable&) = delete;

private:
    local_object_t* saved_;
    int32_t saved_num_;
};

// The shipped node profile followed by count device objects 0x013101,
// 0x013102, ... without storage (enough for instance lists, not for reads).
struct node_with_devices {
    explicit node_with_devices(int count)
    {
        rows.push_back({EOJ_NODE_PROFILE, &local_node_profile_storage, hostAppObjectCallback, 1, 0, {}});
        for (int instance = 1; instance <= count; ++instance) {
            rows.push_back({0x013100u | static_cast<uint32_t>(instance), nullptr, nullptr, 1, 0, {}});
        }
    }

    // The 0xD5 value of the first count devices: the count, then their EOJs.
    std::vector<uint8_t> instance_page(int count) const
    {
        std::vector<uint8_t> page = {static_cast<uint8_t>(count)};
        for (int instance = 1; instance <= count; ++instance) {
            page.insert(page.end(), {0x01, 0x31, static_cast<uint8_t>(instance)});
        }
        return page;
    }

    std::vector<local_object_t> rows;
};

// The bytes of a record, to prove that a refused operation changed nothing.
template <typename Record> std::vector<uint8_t> snapshot(const Record& record)
{
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// The bytes of a record never written to: all zero, its padding too, which a
// value-initialised temporary (Record{}) need not have.
template <typename Record> std::vector<uint8_t> zero_snapshot() { return std::vector<uint8_t>(sizeof(Record), 0); }

// Host-form numbers one after another, as multi-number fields hold them.
template <typename Number> std::vector<uint8_t> host_numbers(std::initializer_list<Number> numbers)
{
    std::vector<uint8_t> bytes(sizeof(Number) * numbers.size());
    size_t at = 0;
    for (Number n : numbers) {
        std::memcpy(bytes.data() + at, &n, sizeof n);
        at += sizeof n;
    }
    return bytes;
}

inline std::vector<uint8_t> host16s(std::initializer_list<uint16_t> numbers) { return host_numbers(numbers); }
inline std::vector<uint8_t> host32s(std::initializer_list<uint32_t> numbers) { return host_numbers(numbers); }
inline std::vector<uint8_t> host16(uint16_t v) { return host16s({v}); }
inline std::vector<uint8_t> host32(uint32_t v) { return host32s({v}); }

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// Gives the shipped local objects their defaults, quietly; true when both procedures succeed.
inline bool fill_shipped_defaults()
{
    DebugMask quiet(0);
    return MidSetDefaultNodeProfile() == MID_OK && MidSetDefaultDeviceObject(0) == MID_OK;
}

inline void clear_changes(local_object_t& object)
{
    object.change_count = 0;
    std::memset(object.change_map, 0, sizeof object.change_map);
}

inline std::string change_map_hex(const local_object_t& object)
{
    return hex(object.change_map, sizeof object.change_map);
}

// A change map (object.change_map) holding exactly epcs.
inline std::string change_map_of(std::initializer_list<uint8_t> epcs)
{
    uint8_t map[16] = {};
    for (uint8_t epc : epcs) {
        map[epc & 0x0F] |= static_cast<uint8_t>(1u << ((epc >> 4) & 7));
    }
    return hex(map, sizeof map);
}

// Stores a copy of value through the local property access: the caller's bytes
// stay as written even when a code replaces them.
inline int32_t set_local(uint32_t eoj, uint8_t epc, std::vector<uint8_t> value, uint8_t skip_check = 0)
{
    return MidSetPropertyLocal(eoj, epc, static_cast<uint8_t>(value.size()), value.data(), skip_check);
}

// A local object's value read through the local property access, as hex, or "status N".
inline std::string get_local(uint32_t eoj, uint8_t epc, uint8_t skip_check = 0)
{
    uint8_t data[255] = {};
    uint8_t size = 0;
    int32_t status = MidGetPropertyLocal(eoj, epc, &size, data, skip_check);
    return status == MID_OK ? hex(data, size) : "status " + std::to_string(status);
}

inline bool read_failed(const std::string& read) { return read.rfind("status ", 0) == 0; }

inline int32_t check_local(uint32_t eoj, uint8_t epc, const std::vector<uint8_t>& value)
{
    return MidRangeCheck(eoj, epc, static_cast<uint8_t>(value.size()), value.data());
}

// The published form of a property map listing epcs (0x80 to 0xFF): the
// count, then the EPCs in ascending order below 16 of them, else a 16-byte bitmap.
inline std::string property_map_hex(std::vector<uint8_t> epcs)
{
    std::sort(epcs.begin(), epcs.end());
    std::vector<uint8_t> map{static_cast<uint8_t>(epcs.size())};
    if (epcs.size() < 16) {
        map.insert(map.end(), epcs.begin(), epcs.end());
    } else {
        map.resize(17, 0);
        for (uint8_t epc : epcs) {
            map[1 + (epc & 0x0F)] |= static_cast<uint8_t>(1u << ((epc >> 4) - 8));
        }
    }
    return hex(map);
}

// The EPCs a published property map lists, in ascending order.
inline std::vector<uint8_t> property_map_epcs(const std::vector<uint8_t>& map)
{
    if (map.size() < 17) {
        return map.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>(map.begin() + 1, map.end());
    }
    std::vector<uint8_t> epcs;
    for (int epc = 0x80; epc <= 0xFF; ++epc) {
        if ((map[1 + (epc & 0x0F)] >> ((epc >> 4) - 8) & 1) != 0) {
            epcs.push_back(static_cast<uint8_t>(epc));
        }
    }
    return epcs;
}

// What the super class gives every device object's property maps.
inline const std::vector<uint8_t> super_get_epcs = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
                                                    0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
                                                    0x93, 0x97, 0x98, 0x99, 0x9A, 0x9D, 0x9E, 0x9F};
inline const std::vector<uint8_t> super_set_epcs = {0x80, 0x81, 0x87, 0x8F, 0x93, 0x97, 0x98, 0x99};
inline const std::vector<uint8_t> super_anno_epcs = {0x80, 0x81, 0x88};

// The property maps a device object publishes after its defaults, given its
// class's own EPCs of each kind: each lists the class's and the super class's.
inline void expect_device_maps(uint32_t eoj, const std::vector<uint8_t>& anno, const std::vector<uint8_t>& set,
                               const std::vector<uint8_t>& get)
{
    EXPECT_EQ(get_local(eoj, 0x9D), property_map_hex(joined({super_anno_epcs, anno})));
    EXPECT_EQ(get_local(eoj, 0x9E), property_map_hex(joined({super_set_epcs, set})));
    EXPECT_EQ(get_local(eoj, 0x9F), property_map_hex(joined({super_get_epcs, get})));
}

// Every EPC that the object's Get map lists can be read as a remote Get reads
// it (class check skipped); with the class check on, exactly the EPCs of
// refused_by_check fail, with 4: their stored value is not a valid one.
inline void expect_get_map_readable(uint32_t eoj, const std::vector<uint8_t>& refused_by_check)
{
    std::string map = get_local(eoj, 0x9F, 1);
    ASSERT_FALSE(read_failed(map)) << map;
    std::vector<uint8_t> epcs = property_map_epcs(frame(map));
    ASSERT_FALSE(epcs.empty());
    std::vector<uint8_t> refused_epcs;
    for (uint8_t epc : epcs) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(epc));
        std::string raw = get_local(eoj, epc, 1);
        EXPECT_FALSE(read_failed(raw)) << raw;
        std::string checked = get_local(eoj, epc, 0);
        if (read_failed(checked)) {
            EXPECT_EQ(checked, "status 4");
            refused_epcs.push_back(epc);
        }
    }
    EXPECT_EQ(hex(refused_epcs), hex(refused_by_check));
}

// What one device object holds after MidSetDefaultDeviceObject for it alone.
struct device_defaults {
    const char* status_change_map; // 0x9D
    const char* set_map;           // 0x9E
    const char* get_map;           // 0x9F
    // Get map EPCs whose value, still zero, the class check refuses.
    const char* refused_by_check;
};

// A test fixture whose whole local object table is instances 1 and 2 of one
// class, each with its own record; diagnostics silenced.
template <typename Record, uint32_t ClassCode> class LocalObjectPair : public ::testing::Test {
protected:
    Record first{};
    Record second{};
    std::array<local_object_t, 2> rows{{{ClassCode | 0x01, &first, hostAppObjectCallback, 1, 0, {}},
                                        {ClassCode | 0x02, &second, hostAppObjectCallback, 1, 0, {}}}};

    // Zero to the last padding byte, as a record in static storage starts: the
    // sanitizer's allocator fills a new fixture with garbage, and {} need not
    // reach the padding.
    LocalObjectPair()
    {
        std::memset(&first, 0, sizeof first);
        std::memset(&second, 0, sizeof second);
    }

    // MidSetDefaultDeviceObject for instance 1 alone: it accepts every default
    // (nothing printed), publishes the expected maps, serves its Get map, and
    // records the changes of 0x80 and 0x88; instance 2 keeps its zero record.
    void expect_defaults_of_first(const device_defaults& expected)
    {
        uint32_t eoj = ClassCode | 0x01;
        int32_t status = -1;
        {
            DebugMask errors(DEBUG_ERROR);
            EXPECT_EQ(capture_stdout([&] { status = MidSetDefaultDeviceObject(eoj); }), "");
        }
        ASSERT_EQ(status, MID_OK);
        EXPECT_EQ(get_local(eoj, 0x9D), expected.status_change_map);
        EXPECT_EQ(get_local(eoj, 0x9E), expected.set_map);
        EXPECT_EQ(get_local(eoj, 0x9F), expected.get_map);
        EXPECT_EQ(get_local(eoj, 0x80), "30");
        EXPECT_EQ(get_local(eoj, 0x82), "00 00 4A 00");
        EXPECT_EQ(get_local(eoj, 0x9A), "41 00 00 00 00");
        expect_get_map_readable(eoj, frame(expected.refused_by_check));
        EXPECT_EQ(rows[0].change_count, 2);
        EXPECT_EQ(change_map_hex(rows[0]), change_map_of({0x80, 0x88}));
        EXPECT_EQ(snapshot(second), zero_snapshot<Record>());
    }

private:
    LocalObjectTable table_{rows};
    DebugMask quiet_{0};
};

// The class entry of eoj carries these operations, and they refuse null
// arguments with 4; a refused get leaves the size as it was.
inline void expect_class_operations(uint32_t eoj, class_get_fn get_fn, class_set_fn set_fn, class_check_fn check_fn,
                                    local_object_t& object, uint32_t epc)
{
    const device_class_t* cls = nullptr;
    ASSERT_EQ(MidFindDeviceClass(eoj, &cls), MID_OK);
    EXPECT_EQ(cls->get_cb, get_fn);
    EXPECT_EQ(cls->set_cb, set_fn);
    EXPECT_EQ(cls->check_cb, check_fn);
    uint8_t value[255] = {};
    uint8_t size = 9;
    EXPECT_EQ(get_fn(nullptr, epc, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(get_fn(&object, epc, nullptr, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(get_fn(&object, epc, &size, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(set_fn(nullptr, epc, 1, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(set_fn(&object, epc, 1, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(check_fn(epc, nullptr, 0), MID_ERR_PARAM);
}

// One field of a class record and its width in bytes.
struct field_width {
    uint8_t epc;
    uint8_t width;
};

// A full-width value unique to the field (no byte is zero).
inline std::vector<uint8_t> field_pattern(const field_width& field)
{
    std::vector<uint8_t> value(field.width);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(field.epc + 1 + i);
    }
    return value;
}

// Every field written (class check skipped) keeps its whole value apart from
// the others, and reads back with its width.
inline void expect_fields_keep_values(uint32_t eoj, std::span<const field_width> fields)
{
    for (const auto& field : fields) {
        ASSERT_EQ(set_local(eoj, field.epc, field_pattern(field), 1), MID_OK) << std::hex << field.epc;
    }
    for (const auto& field : fields) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(field.epc));
        EXPECT_EQ(get_local(eoj, field.epc, 1), hex(field_pattern(field)));
    }
}

// Every field reads back as zeros: nothing gave it a value.
inline void expect_fields_zero(uint32_t eoj, std::span<const field_width> fields)
{
    for (const auto& field : fields) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(field.epc));
        EXPECT_EQ(get_local(eoj, field.epc, 1), hex(std::vector<uint8_t>(field.width, 0)));
    }
}

// Each field written with a new value, then with the same value again: only
// the announced EPCs record a change, and only the first time.
inline void expect_changes_recorded(uint32_t eoj, local_object_t& object, std::span<const field_width> fields,
                                    const std::vector<uint8_t>& announced)
{
    for (const auto& field : fields) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(field.epc));
        clear_changes(object);
        bool records = std::find(announced.begin(), announced.end(), field.epc) != announced.end();
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(set_local(eoj, field.epc, field_pattern(field), 1), MID_OK);
            EXPECT_EQ(object.change_count, records ? 1 : 0);
            EXPECT_EQ(change_map_hex(object), records ? change_map_of({field.epc}) : change_map_of({}));
        }
    }
}

// A value written with the class check on: the status of MidRangeCheck and of
// MidSetPropertyLocal, and what the field holds after (the value, or the code
// that replaced it). A refused value (4) leaves the record as it was.
struct range_case {
    uint8_t epc;
    std::vector<uint8_t> value;
    int32_t status;
    std::vector<uint8_t> stored; // for a refused value: nothing
};

template <typename Record> void expect_range_cases(uint32_t eoj, Record& record, std::span<const range_case> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(c.epc) << " value "
                                        << hex(c.value));
        std::memset(&record, 0x5A, sizeof record); // so that storing anything shows
        auto before = snapshot(record);
        auto size = static_cast<uint8_t>(c.value.size());
        std::vector<uint8_t> value = c.value;
        EXPECT_EQ(MidRangeCheck(eoj, c.epc, size, value.data()), c.status);
        EXPECT_EQ(hex(value), hex(c.value)); // the check ran on a copy
        EXPECT_EQ(MidSetPropertyLocal(eoj, c.epc, size, value.data(), 0), c.status);
        if (c.status == MID_ERR_PARAM) {
            EXPECT_EQ(snapshot(record), before);
        } else {
            EXPECT_EQ(get_local(eoj, c.epc, 1), hex(c.stored));
        }
    }
}

// A value of a property and the status the local property access gives it.
struct value_case {
    uint8_t epc;
    std::vector<uint8_t> value;
    int32_t status;
};

inline std::string describe(const value_case& c)
{
    return (testing::Message() << std::hex << int{c.epc} << " " << hex(c.value)).GetString();
}

// MidRangeCheck gives each value its status.
inline void expect_checks(uint32_t eoj, std::span<const value_case> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c));
        EXPECT_EQ(check_local(eoj, c.epc, c.value), c.status);
    }
}

// MidSetPropertyLocal refuses each value with its status, and the record keeps its bytes.
template <typename Record> void expect_refused(uint32_t eoj, const Record& record, std::span<const value_case> cases)
{
    const auto before = snapshot(record);
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c));
        EXPECT_EQ(set_local(eoj, c.epc, c.value), c.status);
        EXPECT_EQ(snapshot(record), before);
    }
}

// MidSetPropertyLocal stores each overflow or underflow code with its status;
// it reads back as written, and a read with the class check reports it again.
inline void expect_codes_stored(uint32_t eoj, std::span<const value_case> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c));
        EXPECT_EQ(set_local(eoj, c.epc, c.value), c.status);
        EXPECT_EQ(get_local(eoj, c.epc, 1), hex(c.value));
        EXPECT_EQ(get_local(eoj, c.epc, 0), "status " + std::to_string(c.status));
    }
}

// An object of one class with its own record, driven through the class's
// operations (or others given per call).
template <typename Record> class ClassObject {
public:
    ClassObject(uint32_t eoj, class_get_fn get_fn, class_set_fn set_fn) : get_fn_(get_fn), set_fn_(set_fn)
    {
        object.eoj = eoj;
    }
    ClassObject(const ClassObject&) = delete;
    ClassObject& operator=(const ClassObject&) = delete;

    Record record{};
    local_object_t object{0, &record, nullptr, 1, 0, {}};

    int32_t set(uint32_t epc, const std::vector<uint8_t>& value, class_set_fn fn = nullptr)
    {
        return (fn != nullptr ? fn : set_fn_)(&object, epc, static_cast<uint8_t>(value.size()), value.data(), 0);
    }
    int32_t set(uint32_t epc, const std::string& value_hex, class_set_fn fn = nullptr)
    {
        return set(epc, frame(value_hex), fn);
    }
    int32_t set(uint32_t epc, const char* value_hex, class_set_fn fn = nullptr)
    {
        return set(epc, frame(value_hex), fn);
    }
    // The value read as hex, or "size N" after a failure; the status through the pointer.
    std::string get(uint32_t epc, int32_t* status = nullptr, class_get_fn fn = nullptr)
    {
        uint8_t value[255] = {};
        uint8_t size = 0x55;
        int32_t result = (fn != nullptr ? fn : get_fn_)(&object, epc, &size, value, 0);
        if (status != nullptr) {
            *status = result;
        }
        return result == MID_OK ? hex(value, size) : "size " + std::to_string(size);
    }

    // Sets applied in order, with the change records expected after each.
    struct change_step {
        uint32_t epc;
        const char* value;
        int count;
        const char* map;
    };
    void expect_changes(std::span<const change_step> steps)
    {
        for (const auto& s : steps) {
            SCOPED_TRACE(testing::Message() << std::hex << s.epc << " " << s.value);
            ASSERT_EQ(set(s.epc, s.value), MID_OK);
            EXPECT_EQ(object.change_count, s.count);
            EXPECT_EQ(change_map_hex(object), s.map);
        }
    }

private:
    class_get_fn get_fn_;
    class_set_fn set_fn_;
};

} // namespace tavrisk_test
