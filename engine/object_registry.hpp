// The local object table and the lookups every layer starts from: local
// objects, device classes, property definitions, property maps, and the node
// profile's instance and class lists.
#pragma once

#include <cstdint>
#include <span>

#include "engine/object_model.hpp"
#include "engine/property_map.hpp"

// The local object table, empty until the program hands over its rows at
// start-up (tavrisk: the shipped rows of classes/local_objects.hpp). The rows
// live for the whole run.
extern local_object_t* echonet_local_object;
extern int32_t echonet_local_object_num;

// Points the local object table at rows.
void set_local_object_table(std::span<local_object_t> rows);
// The class that serves every class the class table lacks (--any-class), or
// null for none; chosen once at start-up.
void set_fallback_class(const device_class_t* cls);
// Classes built at run time (tavrisk-sim's described classes), searched before
// the class table, so that one built from a description stands in for the
// class table's own, and before the fallback. The entries live until
// the next call replaces them; an empty span removes them.
void set_extra_classes(std::span<const device_class_t* const> classes);

// Optional hooks around every walk of the local object table (a lock would go
// here if the table were ever shared between threads). Never set by tavrisk.
using table_hook_fn = void (*)();
extern table_hook_fn echonet_local_object_enter;
extern table_hook_fn echonet_local_object_leave;

// Calls the enter hook now and the leave hook when the scope ends.
class local_object_walk {
public:
    local_object_walk();
    ~local_object_walk();
    local_object_walk(const local_object_walk&) = delete;
    local_object_walk& operator=(const local_object_walk&) = delete;
};

// Lookups: 0, 4 (null out), 51 (not found) or 52 (property not found).
int32_t MidFindLocalObject(uint32_t eoj, local_object_t** out);
// A class missing from the class table is found among the extra classes, then
// as the fallback class when one is set, instead of 51.
int32_t MidFindDeviceClass(uint32_t eoj, const device_class_t** out);
// True when eoj's class is served by that fallback entry.
bool served_by_any_class(uint32_t eoj);
int32_t MidGetAnlzTable(uint32_t eoj, const anlz_entry_t** out);
// Searches table; the super class table is the fallback unless eoj is a node profile.
int32_t MidFindPropertyDef(uint32_t eoj, uint32_t epc, uint8_t access_mask, const anlz_entry_t* table,
                           const anlz_entry_t** out);
// The same lookup with the super class fallback always on.
int32_t MidFindPropertyDefByTable(uint32_t epc, uint8_t access_mask, const anlz_entry_t* table,
                                  const anlz_entry_t** out);

// Node profile values, in wire order.
int32_t MidGetInstanceCount(uint8_t* out, uint8_t* size);
int32_t MidGetInstanceList(uint8_t* out, uint8_t* size, uint32_t* cursor, uint8_t* more, uint8_t epc);
int32_t MidGetInstanceListPage(uint8_t* out, uint8_t* size, uint32_t* cursor, uint8_t* more, uint8_t epc);
int32_t MidGetClassList(uint32_t* list, uint32_t* count, uint32_t max, uint8_t include_node_profile);
int32_t MidGetClassListS(uint8_t* out, uint8_t* size);

// Property map of eoj's class for the access bits in mask (0: every row); out
// holds PROPERTY_MAP_SIZE (17) bytes.
int32_t MidGetPropertyMap(uint32_t eoj, uint8_t* out, uint8_t* size, uint8_t access_mask);

// 0x80 then the class's Get properties in ascending order (node profile: no 0x80).
// list holds 256 entries. 0, -1 (null argument) or 51 (unknown class).
int32_t get_epc_list(uint32_t eoj, uint8_t* list, uint8_t* count);
