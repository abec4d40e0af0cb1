// Test helpers that drive device objects through the local property access
// (host form), and read their property maps back as lists of EPCs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "classes/local_objects.hpp"
#include "engine/bytes.hpp"
#include "engine/object_model.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

namespace tavrisk_test {

// Two objects of one class in the local object table, each with its own record.
template <typename Record>
class TwoObjectTable {
public:
    TwoObjectTable(uint32_t first, uint32_t second)
        : rows{{{first, &record, nullptr, 1, 0, {}}, {second, &other, nullptr, 1, 0, {}}}}
    {
    }
    TwoObjectTable(const TwoObjectTable&) = delete;
    TwoObjectTable& operator=(const TwoObjectTable&) = delete;

    Record record{};
    Record other{};
    std::array<local_object_t, 2> rows;

private:
    LocalObjectTable table_{rows};
};

// Stores a copy of value: the caller's bytes stay as written even when a code replaces them.
inline int32_t set_local(uint32_t eoj, uint8_t epc, std::vector<uint8_t> value, uint8_t skip_check = 0)
{
    return MidSetPropertyLocal(eoj, epc, static_cast<uint8_t>(value.size()), value.data(), skip_check);
}

inline int32_t read_local(uint32_t eoj, uint8_t epc, std::vector<uint8_t>* value, uint8_t skip_check)
{
    uint8_t data[255] = {};
    uint8_t size = 0;
    int32_t status = MidGetPropertyLocal(eoj, epc, &size, data, skip_check);
    value->assign(data, data + size);
    return status;
}

// The value read as hex, or "status N" after a failure.
inline std::string get_local(uint32_t eoj, uint8_t epc, uint8_t skip_check = 0)
{
    std::vector<uint8_t> value;
    int32_t status = read_local(eoj, epc, &value, skip_check);
    return status == MID_OK ? hex(value) : "status " + std::to_string(status);
}

inline int32_t check_local(uint32_t eoj, uint8_t epc, const std::vector<uint8_t>& value)
{
    return MidRangeCheck(eoj, epc, static_cast<uint8_t>(value.size()), value.data());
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
template <typename Record>
void expect_refused(uint32_t eoj, const Record& record, std::span<const value_case> cases)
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

// The EPCs that the object's Get property map (0x9F) lists and that cannot be
// read: with skip_check 1 as a remote read does it, or 0 with the class check
// on the value read. An empty or unreadable map gives {0x9F}.
inline std::vector<uint8_t> unreadable_get_map_epcs(uint32_t eoj, uint8_t skip_check)
{
    std::vector<uint8_t> map;
    if (read_local(eoj, 0x9F, &map, 1) != MID_OK || map.empty()) {
        return {0x9F};
    }
    std::vector<uint8_t> unreadable;
    for (uint8_t epc : property_map_epcs(map)) {
        std::vector<uint8_t> value;
        if (read_local(eoj, epc, &value, skip_check) != MID_OK) {
            unreadable.push_back(epc);
        }
    }
    return unreadable;
}

// Host-form numbers one after another, as multi-number fields hold them.
template <typename Number>
std::vector<uint8_t> host_numbers(std::initializer_list<Number> numbers)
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

// The class entry of eoj carries these operations, and they refuse null
// arguments, the size left as it was.
inline void expect_class_operations(uint32_t eoj, class_get_fn get, class_set_fn set, class_check_fn check,
                                    local_object_t* object)
{
    const device_class_t* cls = nullptr;
    ASSERT_EQ(MidFindDeviceClass(eoj, &cls), MID_OK);
    EXPECT_EQ(cls->get_cb, get);
    EXPECT_EQ(cls->set_cb, set);
    EXPECT_EQ(cls->check_cb, check);
    uint8_t value[255] = {};
    uint8_t size = 9;
    EXPECT_EQ(get(nullptr, 0x80, &size, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(get(object, 0x80, nullptr, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(get(object, 0x80, &size, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(set(nullptr, 0x80, 1, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(set(object, 0x80, 1, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(check(0x80, nullptr, 0), MID_ERR_PARAM);
}

// What one device object holds after MidSetDefaultDeviceObject for it alone.
struct device_defaults {
    const char* status_change_map; // 0x9D
    const char* set_map;           // 0x9E
    const char* get_map;           // 0x9F
    // Get map EPCs whose value, still zero, the class check refuses.
    const char* refused_by_check;
};

inline void expect_device_defaults(uint32_t eoj, const device_defaults& expected)
{
    int32_t status = -1;
    {
        DebugMask errors(DEBUG_ERROR); // every default is accepted: nothing printed
        EXPECT_EQ(capture_stdout([&] { status = MidSetDefaultDeviceObject(eoj); }), "");
    }
    ASSERT_EQ(status, MID_OK);
    EXPECT_EQ(get_local(eoj, 0x9D), expected.status_change_map);
    EXPECT_EQ(get_local(eoj, 0x9E), expected.set_map);
    EXPECT_EQ(get_local(eoj, 0x9F), expected.get_map);
    EXPECT_EQ(get_local(eoj, 0x80), "30");
    EXPECT_EQ(get_local(eoj, 0x82), "00 00 4A 00");
    EXPECT_EQ(get_local(eoj, 0x9A), "41 00 00 00 00");
    // Every EPC of the Get map is served as a remote read takes it.
    EXPECT_EQ(hex(unreadable_get_map_epcs(eoj, 1)), "");
    EXPECT_EQ(hex(unreadable_get_map_epcs(eoj, 0)), expected.refused_by_check);
}

} // namespace tavrisk_test
