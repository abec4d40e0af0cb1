// Test helpers around local objects and their class operations: a table of
// one's own, an object with a record to drive the operations directly, byte
// snapshots of records and host-form numbers, and table-driven checks of a
// class's fields, value ranges, change records and property maps.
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

// Instances 1 and 2 of one class, each with its own record, as the whole local
// object table for the lifetime of the object; diagnostics silenced.
template <typename Record>
class LocalObjectPair {
public:
    explicit LocalObjectPair(uint32_t class_code)
        : rows{{{class_code | 0x01, &first, hostAppObjectCallback, 1, 0, {}},
                {class_code | 0x02, &second, hostAppObjectCallback, 1, 0, {}}}}
    {
    }

    Record first{};
    Record second{};
    std::array<local_object_t, 2> rows;

private:
    LocalObjectTable table_{rows};
    DebugMask quiet_{0};
};

// The bytes of a record, to prove that a refused operation changed nothing.
template <typename Record>
std::vector<uint8_t> snapshot(const Record& record)
{
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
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

inline std::vector<uint8_t> host16(uint16_t v)
{
    std::vector<uint8_t> bytes(2);
    store_host16(bytes.data(), v);
    return bytes;
}

inline std::vector<uint8_t> host32(uint32_t v)
{
    std::vector<uint8_t> bytes(4);
    store_host32(bytes.data(), v);
    return bytes;
}

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// A local object's value read through the local property access, as hex, or "status N".
inline std::string read_local(uint32_t eoj, uint8_t epc, uint8_t skip_check)
{
    uint8_t data[255] = {};
    uint8_t size = 0;
    int32_t status = MidGetPropertyLocal(eoj, epc, &size, data, skip_check);
    return status == MID_OK ? hex(data, size) : "status " + std::to_string(status);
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

// The EPCs a published property map lists.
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

// A change map (object.change_map) holding exactly epcs.
inline std::string change_map_of(std::initializer_list<uint8_t> epcs)
{
    uint8_t map[16] = {};
    for (uint8_t epc : epcs) {
        map[epc & 0x0F] |= static_cast<uint8_t>(1u << ((epc >> 4) & 7));
    }
    return hex(map, sizeof map);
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
    EXPECT_EQ(read_local(eoj, 0x9D, 0), property_map_hex(joined({super_anno_epcs, anno})));
    EXPECT_EQ(read_local(eoj, 0x9E, 0), property_map_hex(joined({super_set_epcs, set})));
    EXPECT_EQ(read_local(eoj, 0x9F, 0), property_map_hex(joined({super_get_epcs, get})));
}

// Every EPC that the object's Get map lists can be read as a remote Get reads
// it (class check skipped); with the class check on, exactly the EPCs of
// refused_by_check fail, with 4: their stored value is not a valid one.
inline void expect_get_map_readable(uint32_t eoj, const std::vector<uint8_t>& refused_by_check)
{
    std::vector<uint8_t> map = frame(read_local(eoj, 0x9F, 1));
    std::vector<uint8_t> refused;
    for (uint8_t epc : property_map_epcs(map)) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(epc));
        EXPECT_EQ(read_local(eoj, epc, 1).rfind("status", 0), std::string::npos) << read_local(eoj, epc, 1);
        std::string checked = read_local(eoj, epc, 0);
        if (checked.rfind("status", 0) == 0) {
            EXPECT_EQ(checked, "status 4");
            refused.push_back(epc);
        }
    }
    EXPECT_EQ(hex(refused), hex(refused_by_check));
}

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
        std::vector<uint8_t> value = field_pattern(field);
        ASSERT_EQ(MidSetPropertyLocal(eoj, field.epc, field.width, value.data(), 1), MID_OK) << std::hex << field.epc;
    }
    for (const auto& field : fields) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(field.epc));
        EXPECT_EQ(read_local(eoj, field.epc, 1), hex(field_pattern(field)));
    }
}

// Every field reads back as zeros: nothing gave it a value.
inline void expect_fields_zero(uint32_t eoj, std::span<const field_width> fields)
{
    for (const auto& field : fields) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(field.epc));
        EXPECT_EQ(read_local(eoj, field.epc, 1), hex(std::vector<uint8_t>(field.width, 0)));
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
            std::vector<uint8_t> value = field_pattern(field);
            ASSERT_EQ(MidSetPropertyLocal(eoj, field.epc, field.width, value.data(), 1), MID_OK);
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

template <typename Record>
void expect_range_cases(uint32_t eoj, Record& record, std::span<const range_case> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "epc " << static_cast<int>(c.epc) << " value " << hex(c.value));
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
            EXPECT_EQ(read_local(eoj, c.epc, 1), hex(c.stored));
        }
    }
}

// An object of one class with its own record, driven through the class's
// operations (or others given per call).
template <typename Record>
class ClassObject {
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
