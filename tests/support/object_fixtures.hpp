// Test helpers around local objects and their class operations: a table of
// one's own, an object with a record to drive the operations directly, byte
// snapshots of records and host-form numbers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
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
