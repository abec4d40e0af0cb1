// The records every layer shares: property definition rows, device class
// entries, local objects, and the type codes and access bits they carry.
#pragma once

#include <cstdint>

#include "engine/property_type.hpp"

// Access bits of a definition row.
enum : uint8_t {
    ACCESS_GET = 0x01,
    ACCESS_SET = 0x02,
    ACCESS_ANNO = 0x04,
};

// A property value never exceeds this many bytes.
constexpr int PROPERTY_VALUE_MAX = 255;

// One property definition row. A row with epc 0 ends a table.
struct anlz_entry_t {
    uint32_t disabled; // nonzero: the row is invisible
    uint8_t epc;
    uint8_t size; // exact PDC for fixed types, largest PDC for variable ones
    uint8_t type;
    uint8_t count; // element count handed to the value conversion
    uint8_t access;
};

// The definition a property gets when nothing better is known of it (the
// user-defined EPCs 0xF0 to 0xFF, and every EPC of an object reached through
// the fallback class): a byte string of up to 253 bytes, in no property map.
constexpr uint8_t RAW_PROPERTY_SIZE = 253;
constexpr anlz_entry_t raw_property_row(uint8_t epc)
{
    return {0, epc, RAW_PROPERTY_SIZE, PROP_TYPE_BYTES, RAW_PROPERTY_SIZE, 0};
}

// A row that carries bytes only because nothing better was known of its
// property: where a description knows more, it says more.
constexpr bool is_raw_property_row(const anlz_entry_t& row)
{
    const anlz_entry_t raw = raw_property_row(row.epc);
    return row.type == raw.type && row.size == raw.size && row.access == raw.access;
}

struct local_object_t;

// Class operations (see the class operation contract in classes/super_class.hpp).
using class_get_fn = int32_t (*)(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value,
                                 uint8_t reserved);
using class_set_fn = int32_t (*)(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                                 uint8_t reserved);
using class_check_fn = int32_t (*)(uint32_t epc, uint8_t* value, uint32_t reserved);

struct device_class_t {
    uint32_t class_code; // 0x00GGCC00; 0 for the super class
    class_get_fn get_cb;
    class_set_fn set_cb;
    class_check_fn check_cb;
    const anlz_entry_t* anlz_tbl;
};

// Application callback modes.
enum : uint8_t {
    CB_MODE_READ = 1,
    CB_MODE_WRITE = 2,
};

using object_callback_fn = int32_t (*)(uint32_t eoj, uint8_t epc, uint8_t* data, uint8_t* size, uint8_t mode);

// One object this node presents.
struct local_object_t {
    uint32_t eoj;
    void* storage;               // the class's storage record
    object_callback_fn callback; // or null
    int16_t enabled;             // zero: skipped by every lookup and list
    uint8_t change_count;        // changes recorded since the last reset, stops at 255
    uint8_t change_map[16];      // changed EPCs, property-map bitmap form
};
