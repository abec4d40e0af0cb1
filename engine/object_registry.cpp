#include "engine/object_registry.hpp"

#include <array>
#include <cstring>
#include <span>

#include "engine/bytes.hpp"
#include "engine/class_catalogue.hpp"
#include "engine/frame.hpp"
#include "engine/instance_list.hpp"
#include "engine/property_map.hpp"
#include "engine/status.hpp"

namespace {

constexpr int EPC_FIRST_MAPPED = 0x80;
constexpr int EPC_LAST_MAPPED = 0xFF;
constexpr uint32_t CLASS_LIST_S_MAX = 8;

// Mask 0 asks for no access bit; otherwise one shared bit is enough. With mask 0x05 a row of
// access 0x04 is visible, one of 0x02 is not.
bool row_visible(const anlz_entry_t& row, uint32_t epc, uint8_t access_mask)
{
    return row.epc == epc && row.disabled == 0 && (access_mask == 0 || (row.access & access_mask) != 0);
}

// The last visible row for epc: a later row overrides an earlier one.
const anlz_entry_t* find_last_row(const anlz_entry_t* table, uint32_t epc, uint8_t access_mask)
{
    const anlz_entry_t* found = nullptr;
    // Visibility is tested before the override, so a later row that is disabled or lacks the
    // wanted access does not hide an earlier one. A null table gives null.
    for (const anlz_entry_t* row = table; row != nullptr && row->epc != 0; ++row) {
        if (row_visible(*row, epc, access_mask)) {
            found = row;
        }
    }
    return found;
}

bool table_has(const anlz_entry_t* table, uint32_t epc, uint8_t access_mask)
{
    return find_last_row(table, epc, access_mask) != nullptr;
}

// Enabled objects that count as instances (the node profile does not).
bool is_device_instance(const local_object_t& row) { return row.enabled != 0 && !is_node_profile_class(row.eoj); }

const device_class_t* fallback_class = nullptr;
std::span<const device_class_t* const> extra_classes;

} // namespace

local_object_t* echonet_local_object = nullptr;
int32_t echonet_local_object_num = 0;

void set_fallback_class(const device_class_t* cls) { fallback_class = cls; }

void set_extra_classes(std::span<const device_class_t* const> classes) { extra_classes = classes; }

void set_local_object_table(std::span<local_object_t> rows)
{
    echonet_local_object = rows.data();
    echonet_local_object_num = static_cast<int32_t>(rows.size());
}

table_hook_fn echonet_local_object_enter = nullptr;
table_hook_fn echonet_local_object_leave = nullptr;

// Tying the hooks to a scope makes the early returns inside a walk call the leave hook too.
local_object_walk::local_object_walk()
{
    if (echonet_local_object_enter != nullptr) {
        echonet_local_object_enter();
    }
}

local_object_walk::~local_object_walk()
{
    if (echonet_local_object_leave != nullptr) {
        echonet_local_object_leave();
    }
}

int32_t MidFindLocalObject(uint32_t eoj, local_object_t** out)
{
    if (out == nullptr) {
        return MID_ERR_PARAM;
    }
    local_object_walk walk;
    // Instance 0 matches any instance: 0x013000 finds the first enabled row of that class, such as
    // 0x013001. Bits above the low 24 are not cleared here, so the caller must do it.
    bool any_instance = (eoj & 0xFF) == 0;
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        local_object_t& row = echonet_local_object[i];
        if (row.enabled == 0) {
            continue;
        }
        if (row.eoj == eoj || (any_instance && (row.eoj & ~0xFFu) == eoj)) {
            *out = &row;
            return MID_OK;
        }
    }
    return MID_ERR_NOT_FOUND;
}

int32_t MidFindDeviceClass(uint32_t eoj, const device_class_t** out)
{
    if (out == nullptr) {
        return MID_ERR_PARAM;
    }
    uint32_t key = eoj & EOJ_CLASS_MASK;
    for (const device_class_t* entry : extra_classes) {
        if ((entry->class_code & EOJ_MASK) == key) {
            *out = entry;
            return MID_OK;
        }
    }
    for (const device_class_t* const* entry = catalogue_device_classes(); *entry != nullptr; ++entry) {
        if (((*entry)->class_code & EOJ_MASK) == key) {
            *out = *entry;
            return MID_OK;
        }
    }
    if (fallback_class != nullptr) {
        *out = fallback_class;
        return MID_OK;
    }
    return MID_ERR_NOT_FOUND;
}

bool served_by_any_class(uint32_t eoj)
{
    const device_class_t* cls = nullptr;
    return fallback_class != nullptr && MidFindDeviceClass(eoj, &cls) == MID_OK && cls == fallback_class;
}

int32_t MidGetAnlzTable(uint32_t eoj, const anlz_entry_t** out)
{
    if (out == nullptr) {
        return MID_ERR_PARAM;
    }
    const device_class_t* cls = nullptr;
    int32_t status = MidFindDeviceClass(eoj, &cls);
    if (status != MID_OK) {
        return status;
    }
    *out = cls->anlz_tbl;
    return MID_OK;
}

int32_t MidFindPropertyDef(uint32_t eoj, uint32_t epc, uint8_t access_mask, const anlz_entry_t* table,
                           const anlz_entry_t** out)
{
    if (table == nullptr || out == nullptr) {
        return MID_ERR_PARAM;
    }
    // The mask applies to each table on its own: a class row without the wanted access counts as
    // missing, and a super class row that has it is returned instead.
    const anlz_entry_t* row = find_last_row(table, epc, access_mask);
    if (row == nullptr && !is_node_profile_class(eoj)) {
        row = find_last_row(catalogue_super_class().anlz_tbl, epc, access_mask);
    }
    if (row == nullptr) {
        return MID_ERR_NO_PROPERTY;
    }
    *out = row;
    return MID_OK;
}

int32_t MidFindPropertyDefByTable(uint32_t epc, uint8_t access_mask, const anlz_entry_t* table,
                                  const anlz_entry_t** out)
{
    if (table == nullptr || out == nullptr) {
        return MID_ERR_PARAM;
    }
    const anlz_entry_t* row = find_last_row(table, epc, access_mask);
    if (row == nullptr) {
        row = find_last_row(catalogue_super_class().anlz_tbl, epc, access_mask);
    }
    if (row == nullptr) {
        return MID_ERR_NO_PROPERTY;
    }
    *out = row;
    return MID_OK;
}

int32_t MidGetPropertyMap(uint32_t eoj, uint8_t* out, uint8_t* size, uint8_t access_mask)
{
    if (out == nullptr || size == nullptr) {
        return MID_ERR_PARAM;
    }
    // Cleared before the class lookup, so an unknown class leaves an all-zero map, with size not
    // written.
    std::memset(out, 0, PROPERTY_MAP_SIZE);
    const device_class_t* cls = nullptr;
    if (MidFindDeviceClass(eoj, &cls) != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidGetPropertyMap]:analyze table not find [veoj=0x%lX]\n",
                  static_cast<unsigned long>(eoj));
        return MID_ERR_NOT_FOUND;
    }
    bool with_super = !is_node_profile_class(eoj);
    uint8_t epcs[EPC_LAST_MAPPED - EPC_FIRST_MAPPED + 1];
    int n = 0;
    // One test per EPC lists a code once even if both tables have it, so the 128 entries of epcs
    // are enough.
    for (int epc = EPC_FIRST_MAPPED; epc <= EPC_LAST_MAPPED; ++epc) {
        auto code = static_cast<uint32_t>(epc);
        if (table_has(cls->anlz_tbl, code, access_mask) ||
            (with_super && table_has(catalogue_super_class().anlz_tbl, code, access_mask))) {
            epcs[n++] = static_cast<uint8_t>(epc);
        }
    }
    *size = static_cast<uint8_t>(encode_property_map(std::span<const uint8_t>(epcs, static_cast<size_t>(n)),
                                                     std::span<uint8_t, PROPERTY_MAP_SIZE>(out, PROPERTY_MAP_SIZE)));
    return MID_OK;
}

int32_t MidGetInstanceCount(uint8_t* out, uint8_t* size)
{
    if (out == nullptr || size == nullptr) {
        return MID_ERR_PARAM;
    }
    local_object_walk walk;
    uint32_t count = 0;
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        if (is_device_instance(echonet_local_object[i])) {
            ++count;
        }
    }
    MidSetEojCode(count, out);
    *size = INSTANCE_ENTRY_SIZE;
    return MID_OK;
}

int32_t MidGetInstanceList(uint8_t* out, uint8_t* size, uint32_t* cursor, uint8_t* more, uint8_t epc)
{
    // The page function treats every code but EPC_INSTANCE_LIST as the S list, so other codes are
    // stopped here.
    if (out == nullptr || size == nullptr || (epc != EPC_INSTANCE_LIST && epc != EPC_INSTANCE_LIST_S)) {
        return MID_ERR_PARAM;
    }
    return MidGetInstanceListPage(out, size, cursor, more, epc);
}

// The cursor is an index into the object table, not a count of listed objects: start with 0, then
// pass back what the previous page left while more is 1. A null cursor starts at the first row.
int32_t MidGetInstanceListPage(uint8_t* out, uint8_t* size, uint32_t* cursor, uint8_t* more, uint8_t epc)
{
    if (out == nullptr || size == nullptr || *size <= INSTANCE_ENTRY_SIZE) {
        return MID_ERR_PARAM;
    }
    // On entry size is the capacity, so it is read before being cleared: 7 gives (7 - 1) / 3 = 2
    // entries, and the largest, 255, gives 84, exactly what page holds.
    uint32_t page_max = (*size - 1u) / INSTANCE_ENTRY_SIZE;
    *size = 0;
    if (more != nullptr) {
        *more = 0;
    }
    local_object_walk walk;
    int32_t start = cursor != nullptr ? static_cast<int32_t>(*cursor) : 0;
    uint32_t total = 0;
    // Counts the whole table whatever the cursor, because the S list's count byte reports the
    // total, not the page.
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        if (is_device_instance(echonet_local_object[i])) {
            ++total;
        }
    }
    std::array<uint32_t, INSTANCE_LIST_MAX> page{};
    uint32_t n = 0;
    // A cursor that turns negative as int32_t goes to the end and yields an empty page instead of
    // a negative index.
    int32_t index = start < 0 ? echonet_local_object_num : start;
    for (; index < echonet_local_object_num; ++index) {
        const local_object_t& row = echonet_local_object[index];
        if (!is_device_instance(row)) {
            continue;
        }
        // Tested only when another device instance turns up, so more is not set for an empty next
        // page. With instances in rows 0 to 2 and room for two, the first page stops at index 2
        // with more 1; the second lists the last one and ends at 3.
        if (n == page_max) {
            if (more != nullptr) {
                *more = 1; // this row goes on the next page
            }
            break;
        }
        page[n++] = row.eoj;
    }
    uint8_t count = static_cast<uint8_t>(epc == EPC_INSTANCE_LIST ? n : (total < 255 ? total : 255));
    // A count byte is written even for an empty page; the size of 0 set below tells the caller
    // there is no value.
    size_t written = encode_instance_list(count, std::span<const uint32_t>(page.data(), n),
                                          std::span<uint8_t>(out, INSTANCE_ENTRY_SIZE * page_max + 1));
    *size = n == 0 ? 0 : static_cast<uint8_t>(written);
    if (cursor != nullptr) {
        *cursor = static_cast<uint32_t>(index);
    }
    return MID_OK;
}

// Returns the number of distinct classes even when list is null or full. Entries are appended at
// *count, which is not reset, so the caller must initialise it.
int32_t MidGetClassList(uint32_t* list, uint32_t* count, uint32_t max, uint8_t include_node_profile)
{
    local_object_walk walk;
    int32_t classes = 0;
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        const local_object_t& row = echonet_local_object[i];
        if (row.enabled == 0 || (!include_node_profile && is_node_profile_class(row.eoj))) {
            continue;
        }
        bool seen = false;
        // A class is counted at its first enabled row. Disabled earlier rows must not count as
        // seen, or the class would be lost.
        for (int32_t k = 0; k < i && !seen; ++k) {
            const local_object_t& earlier = echonet_local_object[k];
            seen = earlier.enabled != 0 && eoj_class(earlier.eoj) == eoj_class(row.eoj);
        }
        if (seen) {
            continue;
        }
        ++classes;
        if (list != nullptr && count != nullptr && *count < max) {
            list[(*count)++] = (row.eoj >> 8) & 0xFFFF;
        }
    }
    return classes;
}

int32_t MidGetClassListS(uint8_t* out, uint8_t* size)
{
    if (out == nullptr || size == nullptr) {
        return MID_ERR_PARAM;
    }
    uint32_t classes[CLASS_LIST_S_MAX];
    uint32_t listed = 0;
    int32_t total = MidGetClassList(classes, &listed, CLASS_LIST_S_MAX, 0);
    // The count byte covers all classes, the entries at most 8: ten classes give count 10, 8
    // entries and size 2 * 8 + 1 = 17, so out needs 17 bytes.
    out[0] = static_cast<uint8_t>(total < 255 ? total : 255);
    for (uint32_t i = 0; i < listed; ++i) {
        store_be16(out + 1 + 2 * i, static_cast<uint16_t>(classes[i]));
    }
    *size = static_cast<uint8_t>(2 * listed + 1);
    return MID_OK;
}

int32_t get_epc_list(uint32_t eoj, uint8_t* list, uint8_t* count)
{
    if (list == nullptr || count == nullptr) {
        return -1;
    }
    *count = 0;
    const anlz_entry_t* table = nullptr;
    if (MidGetAnlzTable(eoj & EOJ_MASK, &table) != MID_OK) {
        debug_log(DEBUG_ERROR, "[get_epc_list]:analyze table not find [eoj_code=0x%lX]\n",
                  static_cast<unsigned long>(eoj));
        return MID_ERR_NOT_FOUND;
    }
    // Listed without a table lookup. Other super class properties do not appear, since the loop
    // below searches the class's own table alone.
    if (!is_node_profile_class(eoj)) {
        list[(*count)++] = 0x80;
    }
    for (int epc = 0x80; epc <= 0xFF; ++epc) {
        for (const anlz_entry_t* row = table; row->epc != 0; ++row) {
            // EPCs come in ascending order, so comparing with the last entry is enough to drop
            // repeated rows and a 0x80 already listed.
            if (row->epc == epc && row->disabled == 0 && (row->access & ACCESS_GET) != 0 &&
                (*count == 0 || list[*count - 1] != epc)) {
                list[(*count)++] = static_cast<uint8_t>(epc);
            }
        }
    }
    return MID_OK;
}
