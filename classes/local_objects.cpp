/*
 * Holds the records of the shipped local objects, gives local objects their default values and
 * carries out remote writes. Defaults come from constant tables and from values computed at run
 * time, such as property maps and counts, and both kinds are stored through MidSetPropertyLocal. A
 * fixed default that is refused is logged and passed over, while a computed one that fails ends
 * the procedure with a status. The write callback merges the protected bit, then checks the range,
 * then stores, so that the check sees the merged value.
 */
#include "classes/local_objects.hpp"

#include <array>
#include <cstdio>
#include <span>

#include "engine/bytes.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"

node_profile_record_t local_node_profile_storage{};
controller_record_t local_controller_storage{};

namespace {

// clang-format off
local_object_t shipped_rows[] = {
    // eoj               storage                      callback               enabled  change_count  change_map
    { EOJ_NODE_PROFILE,  &local_node_profile_storage, hostAppObjectCallback, 1,       0,            {} },
    { EOJ_CONTROLLER,    &local_controller_storage,   hostAppObjectCallback, 1,       0,            {} },
};
// clang-format on

constexpr uint8_t EPC_UNIQUE_IDENTIFIER = 0xBF;
// Bit 15 of the unique identifier is the node's own; a remote write cannot change it.
constexpr uint16_t UNIQUE_IDENTIFIER_OWN_BIT = 0x8000;
// The longest default, 0x83, takes 17 bytes. A longer one needs this raised, and it must not
// exceed PROPERTY_VALUE_MAX, the size of the buffer the value is copied into.
constexpr size_t FIXED_VALUE_MAX = 17;

// Bytes not listed in a row are zero, and size alone says how many are stored: { 0x83, 17, { 0xFE
// } } gives 0xFE followed by sixteen zeros.
struct fixed_default {
    uint8_t epc;
    uint8_t size;
    std::array<uint8_t, FIXED_VALUE_MAX> value; // host form
};

// clang-format off
constexpr fixed_default node_profile_defaults[] = {
    // epc   size  value
    { 0x80,  1,    { 0x30 } },
    { 0x82,  4,    { 0x01, 0x0C, 0x01, 0x00 } },
    { 0x83,  17,   { 0xFE } },
    { 0x88,  1,    { 0x42 } },
    { 0x89,  2,    {} },
    { 0x8A,  3,    {} },
    { 0x8B,  3,    {} },
    { 0x8C,  12,   {} },
    { 0x8D,  12,   {} },
    { 0x8E,  4,    { 0x07, 0xD0, 0x01, 0x01 } }, // 1 January 2000
};

// Stored after the property maps.
constexpr fixed_default node_profile_unique_identifier = { 0xBF, 2, {} };

constexpr fixed_default device_object_defaults[] = {
    // epc   size  value
    { 0x80,  1,    { 0x30 } },
    { 0x81,  1,    { 0x00 } },
    { 0x82,  4,    { 0x00, 0x00, 0x4A, 0x00 } },
    { 0x83,  17,   {} },
    { 0x84,  2,    {} },
    { 0x85,  4,    {} },
    { 0x86,  4,    {} },
    { 0x87,  1,    { 0x00 } },
    { 0x88,  1,    { 0x42 } },
    { 0x89,  2,    {} },
    { 0x8A,  3,    {} },
    { 0x8B,  3,    {} },
    { 0x8C,  12,   {} },
    { 0x8D,  12,   {} },
    { 0x8E,  4,    { 0x07, 0xD0, 0x01, 0x01 } },
    { 0x8F,  1,    { 0x42 } },
    { 0x93,  1,    { 0x41 } },
    { 0x97,  2,    { 0x00, 0x00 } },
    { 0x98,  4,    { 0x07, 0xD0, 0x01, 0x01 } },
    { 0x99,  2,    {} },
    { 0x9A,  5,    { 0x41 } },
};

// A message about a computed value, given the EPC and the size. A function
// per message keeps each format a literal that the compiler checks.
using value_message = void (*)(unsigned epc, int size);

// A value computed from the tables.
struct computed_value {
    uint8_t epc;
    uint8_t access_mask;         // property maps: the rows listed
    // Null in the count and list rows below, so only store_property_maps may call it; store_error
    // is set in every row because store_computed calls it without a test.
    value_message compute_error; // property maps only
    value_message store_error;
};

// Stored in this order, and the first failure ends the run, so a failing 0x9D leaves 0x9E and 0x9F
// as they were. The numbers -1 to -8 in the messages, here and below, tell which value failed.
constexpr computed_value property_maps[] = {
    { 0x9D, ACCESS_ANNO,
      [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] GetPropertyMap Error!-1 [size=%d]\n", epc, size); },
      [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-1 [size=%d]\n", epc, size); } },
    { 0x9E, ACCESS_SET,
      [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] GetPropertyMap Error!-2 [size=%d]\n", epc, size); },
      [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-2 [size=%d]\n", epc, size); } },
    { 0x9F, ACCESS_GET,
      [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] GetPropertyMap Error!-3 [size=%d]\n", epc, size); },
      [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-3 [size=%d]\n", epc, size); } },
};

constexpr computed_value instance_count = { 0xD3, 0, nullptr,
    [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-4 [size=%d]\n", epc, size); } };
constexpr computed_value class_count = { 0xD4, 0, nullptr,
    [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-5 [size=%d]\n", epc, size); } };
constexpr computed_value instance_list = { 0xD5, 0, nullptr,
    [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-6 [size=%d]\n", epc, size); } };
constexpr computed_value instance_list_s = { 0xD6, 0, nullptr,
    [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-7 [size=%d]\n", epc, size); } };
constexpr computed_value class_list_s = { 0xD7, 0, nullptr,
    [](unsigned epc, int size) { debug_log(DEBUG_ERROR, "EPC[0x%02X] Set Property Error!-8 [size=%d]\n", epc, size); } };
// clang-format on

// A refused default is reported and skipped: the others still go in.
void store_fixed_defaults(uint32_t eoj, std::span<const fixed_default> defaults)
{
    for (const fixed_default& fixed : defaults) {
        std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
        std::copy(fixed.value.begin(), fixed.value.end(), value.begin());
        if (MidSetPropertyLocal(eoj, fixed.epc, fixed.size, value.data(), 0) != MID_OK) {
            debug_log(DEBUG_ERROR, "EPC[0x%02X] Warning: Set Property Error! [size=%d]\n",
                      static_cast<unsigned>(fixed.epc), static_cast<int>(fixed.size));
        }
    }
}

// A computed value of size 0 has nothing to store.
int32_t store_computed(uint32_t eoj, const computed_value& computed, uint8_t* value, uint8_t size)
{
    if (size == 0) {
        return MID_OK;
    }
    if (MidSetPropertyLocal(eoj, computed.epc, size, value, 0) != MID_OK) {
        computed.store_error(computed.epc, size);
        return MID_ERR_REFUSED;
    }
    return MID_OK;
}

int32_t store_property_maps(uint32_t eoj)
{
    for (const computed_value& map : property_maps) {
        std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
        uint8_t size = 0;
        // size starts at 0 and the map call fills it in; if it stays 0, store_computed skips the
        // map and the loop goes on.
        if (MidGetPropertyMap(eoj, value.data(), &size, map.access_mask) != MID_OK) {
            map.compute_error(map.epc, size);
            return MID_ERR_PARAM;
        }
        int32_t status = store_computed(eoj, map, value.data(), size);
        if (status != MID_OK) {
            return status;
        }
    }
    return MID_OK;
}

// The node profile's lists, in the order they are announced.
int32_t store_node_lists(uint32_t eoj)
{
    // One buffer serves all the values in turn, and it is cleared before each reuse so that no
    // bytes of the previous value remain behind a shorter one.
    std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
    uint8_t size = 0;
    if (MidGetInstanceCount(value.data(), &size) != MID_OK) {
        return MID_ERR_PARAM;
    }
    int32_t status = store_computed(eoj, instance_count, value.data(), size);
    if (status != MID_OK) {
        return status;
    }

    value.fill(0);
    // With null pointers passed, only the returned number is used; its low 16 bits are stored as a
    // value of 2 bytes.
    int32_t classes = MidGetClassList(nullptr, nullptr, 0, 1);
    store_be16(value.data(), static_cast<uint16_t>(classes));
    status = store_computed(eoj, class_count, value.data(), 2);
    if (status != MID_OK) {
        return status;
    }

    for (const computed_value* list : {&instance_list, &instance_list_s}) {
        value.fill(0);
        // Here size goes in as the buffer's length, not as 0 like in the other calls, and it is
        // set again each round because the first list may have changed it. The EPC passed last,
        // 0xD5 or 0xD6, selects the list.
        size = PROPERTY_VALUE_MAX;
        if (MidGetInstanceList(value.data(), &size, nullptr, nullptr, list->epc) != MID_OK) {
            return MID_ERR_PARAM;
        }
        status = store_computed(eoj, *list, value.data(), size);
        if (status != MID_OK) {
            return status;
        }
    }

    value.fill(0);
    size = 0;
    if (MidGetClassListS(value.data(), &size) != MID_OK) {
        return MID_ERR_PARAM;
    }
    return store_computed(eoj, class_list_s, value.data(), size);
}

// The first node profile row, enabled or not.
const local_object_t* find_node_profile_row()
{
    local_object_walk walk;
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        if (is_node_profile_class(echonet_local_object[i].eoj)) {
            return &echonet_local_object[i];
        }
    }
    return nullptr;
}

} // namespace

int32_t hostAppObjectCallback(uint32_t eoj, uint8_t epc, uint8_t* data, uint8_t* size, uint8_t mode)
{
    uint32_t object_eoj = eoj & EOJ_MASK;
    // Returns before data and size are looked at, so a read may pass null for them.
    if (mode == CB_MODE_READ) {
        return MID_OK;
    }
    if (mode != CB_MODE_WRITE) {
        return MID_ERR_REFUSED;
    }
    if (data == nullptr || size == nullptr) {
        return MID_ERR_PARAM;
    }
    if (epc == EPC_UNIQUE_IDENTIFIER && is_node_profile_class(object_eoj)) {
        // Two bytes are read from data below, so a shorter value has to be refused first.
        if (*size < sizeof(uint16_t)) {
            return MID_ERR_SIZE;
        }
        uint8_t current[PROPERTY_VALUE_MAX] = {};
        uint8_t current_size = 0;
        if (MidGetPropertyLocal(object_eoj, epc, &current_size, current, 0) != MID_OK) {
            return MID_ERR_PARAM;
        }
        // Bits 0 to 14 come from the write and bit 15 from the stored value: writing 0x1234 over
        // 0x8001 gives 0x9234, and writing 0xFFFF over 0x0005 gives 0x7FFF. The result replaces
        // the caller's data, so the check and the store below both work on it.
        auto written = static_cast<uint16_t>(load_host16(data) & ~UNIQUE_IDENTIFIER_OWN_BIT);
        auto kept = static_cast<uint16_t>(load_host16(current) & UNIQUE_IDENTIFIER_OWN_BIT);
        store_host16(data, static_cast<uint16_t>(written | kept));
    }
    int32_t status = MidRangeCheck(eoj, epc, *size, data);
    if (status != MID_OK) {
        return status; // overflow and underflow codes refuse a remote write too
    }
    if (MidSetPropertyLocal(object_eoj, epc, *size, data, 0) != MID_OK) {
        console_printf("[OPT_SET]Set Property Error! eoj[0x%06lX] epc[0x%02X] len[%d]\n",
                       static_cast<unsigned long>(object_eoj), static_cast<unsigned>(epc), static_cast<int>(*size));
        return MID_ERR_REFUSED;
    }
    return MID_OK;
}

std::span<local_object_t> shipped_local_objects() { return shipped_rows; }

int32_t MidSetDefaultNodeProfile()
{
    const local_object_t* row = find_node_profile_row();
    if (row == nullptr) {
        debug_log(DEBUG_ERROR, "Node profile not found\n");
        return MID_ERR_NO_NODE_PROFILE;
    }
    uint32_t eoj = row->eoj;
    store_fixed_defaults(eoj, node_profile_defaults);
    // An error here leaves 0xBF and the node lists unset, though the fixed defaults before it have
    // already been stored; nothing is rolled back.
    int32_t status = store_property_maps(eoj);
    if (status != MID_OK) {
        return status;
    }
    // A span of one row sends 0xBF through the same path as the table, so its refusal too is
    // logged without ending the procedure.
    store_fixed_defaults(eoj, {&node_profile_unique_identifier, 1});
    return store_node_lists(eoj);
}

int32_t MidSetDefaultDeviceObject(uint32_t filter)
{
    local_object_walk walk;
    // 0 selects all enabled device objects; a filter of 0x0105FF01 is cut to 0x05FF01 and selects
    // the row with that EOJ.
    uint32_t selected = filter & EOJ_MASK;
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        const local_object_t& row = echonet_local_object[i];
        // Skipped rows are not errors: a filter that matches no row, or names a node profile, ends
        // in MID_OK with nothing stored.
        if (row.enabled == 0 || (selected != 0 && row.eoj != selected) || is_node_profile_class(row.eoj)) {
            continue;
        }
        store_fixed_defaults(row.eoj, device_object_defaults);
        // A failed map ends the whole run, so objects later in the table get no defaults, while
        // those before keep theirs.
        int32_t status = store_property_maps(row.eoj);
        if (status != MID_OK) {
            return status;
        }
    }
    return MID_OK;
}
