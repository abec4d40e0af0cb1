// The English names and units of the properties of six classes and of the
// device super class, and the two lookups the result printers use.
#pragma once

#include <cstdint>

// One row of a name table. A row whose EPC byte is 0 ends the table.
struct name_entry_t {
    uint32_t epc;     // EPC in the low byte
    const char* name; // never null in a listed row
    const char* unit; // null where the value has no unit
};

struct class_name_t {
    uint32_t class_code; // 0xGGCC00; 0 for the device super class
    const name_entry_t* names;
};

// The classes with tables of their own, null-terminated.
constexpr int NAME_TABLE_CLASS_COUNT = 6;
extern const class_name_t* const echonet_name_table[NAME_TABLE_CLASS_COUNT + 1];

// The device super class: serves classes without a table of their own and EPCs
// a class table lacks. Null turns both fallbacks off.
extern const class_name_t* echonet_super_name_table;

// The table serving eoj's class (instance byte ignored): 0, 4 (null out) or 51.
int32_t MidGetNameTable(uint32_t eoj, const name_entry_t** names_out);
// The row for epc in names, else in the super class table: 0, 4 (null argument) or 52.
int32_t MidGetNameEntry(uint32_t epc, const name_entry_t* names, const name_entry_t** entry_out);

// The English name of eoj's class (instance byte ignored), or null for a class
// the program cannot name.
const char* class_name_of(uint32_t eoj);
