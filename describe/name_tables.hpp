// The English names and units of the properties of six classes and of the
// device super class, and the two lookups the result printers use.
#pragma once

#include <cstdint>

#include "engine/object_model.hpp"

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

// What the result printers (text and JSON alike) show of a received object's
// class. Reached through these lookups, an object of a class that only the
// fallback class serves (--any-class) shows the super class names and its
// other properties without a name, as raw bytes.
struct printed_class {
    uint32_t eoj;
    const anlz_entry_t* table; // the class's definition table
    const name_entry_t* names; // null: no name table serves the class
    bool unnamed_shown;        // a defined EPC without a name row is shown, without a name
};

// 0, or the class lookup's status (51: nothing of the frame is shown). names
// stays null when no name table serves the class; the caller reports that and
// shows the values without names.
int32_t find_printed_class(uint32_t eoj, printed_class* out);
// The name row shown for epc (null: shown without a name): 0, or 52 when epc
// has no name where names are kept, so that it is not shown.
int32_t find_printed_name(const printed_class& cls, uint32_t epc, const name_entry_t** name_out);
// The definition row of a received property (the class table, then the super
// class table unless the class is the node profile) and its name row as
// above: 0, or 52 when the property is not shown.
int32_t find_printed_property(const printed_class& cls, uint32_t epc, const anlz_entry_t** def_out,
                              const name_entry_t** name_out);
