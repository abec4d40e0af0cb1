// The property definition tables of the classes, the raw row and the fallback
// class's table: constant data that the classes and the class table share.
#pragma once

#include <array>

#include "engine/object_model.hpp"

// The property definition tables, each ended by an all-zero row. Rows stand in
// the order in which they are stored: lookups take the last visible row for an
// EPC, so the order is part of the data. Defined here so that the classes can
// check their storage records against them at compile time.

// clang-format off

// 24 rows.
inline constexpr anlz_entry_t super_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0x80, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0x81, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0x82, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x83, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x84, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0x85, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0x86, 225,  PROP_TYPE_BYTES,        225,   ACCESS_GET },
    { 0,        0x87, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x88, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0x89, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0x8A, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8B, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8C, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8D, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8E, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x8F, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x93, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x97, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0x98, 4,    PROP_TYPE_U8,           4,     ACCESS_GET | ACCESS_SET },
    { 0,        0x99, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x9A, 5,    PROP_TYPE_UNIT_U32,     1,     ACCESS_GET },
    { 0,        0x9D, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9E, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9F, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    {}, // end of table
};

// 19 rows.
inline constexpr anlz_entry_t node_profile_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0x88, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0x8A, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8B, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8C, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8D, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8E, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x9D, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9E, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9F, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x80, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0x82, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x83, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x89, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xBF, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD3, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0xD4, 2,    PROP_TYPE_U8,           2,     ACCESS_GET },
    { 0,        0xD5, 253,  PROP_TYPE_BYTES,        253,   ACCESS_ANNO },
    { 0,        0xD6, 253,  PROP_TYPE_BYTES,        253,   ACCESS_GET },
    { 0,        0xD7, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    {}, // end of table
};

// 53 rows.
inline constexpr anlz_entry_t storage_battery_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xA0, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA1, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA2, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA4, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA5, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xA7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xA8, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA9, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xAA, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xAB, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xC7, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xC8, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xC9, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xCA, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xCB, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xCC, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCD, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCE, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCF, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xD0, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD1, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xD2, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xD3, 4,    PROP_TYPE_S32,          1,     ACCESS_GET },
    { 0,        0xD4, 2,    PROP_TYPE_S16,          1,     ACCESS_GET },
    { 0,        0xD5, 2,    PROP_TYPE_S16,          1,     ACCESS_GET },
    { 0,        0xD6, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD7, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xD8, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD9, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xDA, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xDB, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xDC, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xDD, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xDE, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xDF, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xE0, 4,    PROP_TYPE_S32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE1, 2,    PROP_TYPE_S16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE2, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE3, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE7, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE8, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE9, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEA, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEB, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEC, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xED, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEE, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEF, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    {}, // end of table
};

// 46 rows.
inline constexpr anlz_entry_t water_heater_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xB0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xB1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB2, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xB3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB5, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xC2, 4,    PROP_TYPE_U8,           4,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xC3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xC4, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC8, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xC9, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xCA, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCB, 16,   PROP_TYPE_U32,          4,     ACCESS_GET },
    { 0,        0xCC, 8,    PROP_TYPE_U16,          4,     ACCESS_GET },
    { 0,        0xCD, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCE, 12,   PROP_TYPE_U32,          3,     ACCESS_GET },
    { 0,        0xCF, 6,    PROP_TYPE_U16,          3,     ACCESS_GET },
    { 0,        0xD1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD8, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xD9, 51,   PROP_TYPE_HDR3_S16X24,  1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE1, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE2, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE8, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE9, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xEA, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xEE, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0x90, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x91, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0xDB, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xDC, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xDD, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    {}, // end of table
};

// 11 rows.
inline constexpr anlz_entry_t solar_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xD0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE0, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE1, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE2, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xE3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE4, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE6, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE7, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE8, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE9, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    {}, // end of table
};

// 17 rows.
inline constexpr anlz_entry_t controller_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xC0, 40,   PROP_TYPE_BYTES,        40,    ACCESS_GET },
    { 0,        0xC1, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xC2, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC3, 40,   PROP_TYPE_BYTES,        40,    ACCESS_GET },
    { 0,        0xC4, 2,    PROP_TYPE_U8,           2,     ACCESS_GET },
    { 0,        0xC5, 64,   PROP_TYPE_BYTES,        64,    ACCESS_GET },
    { 0,        0xC6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xC7, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0xC8, 12,   PROP_TYPE_BYTES,        12,    ACCESS_GET },
    { 0,        0xC9, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0xCA, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0xCB, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xCC, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xCD, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xCE, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0xCF, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0xE0, 255,  PROP_TYPE_BYTES,        255,   ACCESS_GET },
    {}, // end of table
};

// 14 rows.
inline constexpr anlz_entry_t smart_meter_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xD3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE0, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE2, 194,  PROP_TYPE_DAY_U32X48,   1,     ACCESS_GET },
    { 0,        0xE3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE4, 194,  PROP_TYPE_DAY_U32X48,   1,     ACCESS_GET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE7, 4,    PROP_TYPE_S32,          1,     ACCESS_GET },
    { 0,        0xE8, 4,    PROP_TYPE_S16,          2,     ACCESS_GET },
    { 0,        0xEA, 11,   PROP_TYPE_DATE_U32,     1,     ACCESS_GET },
    { 0,        0xEB, 11,   PROP_TYPE_DATE_U32,     1,     ACCESS_GET },
    { 0,        0xEC, 103,  PROP_TYPE_DATE_U32X24,  1,     ACCESS_GET },
    { 0,        0xED, 7,    PROP_TYPE_DATE,         1,     ACCESS_GET | ACCESS_SET },
    {}, // end of table
};

// The end row has to be present even with nothing before it: walks over these tables stop at EPC
// 0, not at a count, so here they stop on the first row and find nothing. A non-empty field list
// checked against this table by fields_match_rows would fail, since no row size is ever found.
inline constexpr anlz_entry_t generic_anlz_table[] = {
    {}, // end of table: every property resolves to the super class
};

// clang-format on

// The fallback class's table: one row for every EPC from 0x01 to 0xFF (0x00
// ends a table), the super class row where there is one and the raw row
// elsewhere. Its Get rows are the super class's, so the default read list of
// such an object is the super class's readable properties.
constexpr int ANY_CLASS_ROWS = 0xFF;
// Built by a lambda that is called on the spot. Because the variable is constexpr, the whole
// construction runs during compilation: there is no start-up cost and no dependence on
// initialisation order, but raw_property_row must stay usable in constant expressions and
// super_anlz_table must be defined above. A std::array is used since a function cannot return a
// plain array by value; its rows are contiguous, so it can still be walked by pointer like the
// other tables. Of the 255 rows, 24 come from the super class and 231 are raw rows.
inline constexpr std::array<anlz_entry_t, ANY_CLASS_ROWS + 1> any_class_anlz_table = [] {
    // The braces zero all 256 entries. The loop fills indexes 0 to 254, which leaves index 255 as
    // the end row that stops a walk. Dropping the + 1 would leave no end row, and a walk would run
    // off the array.
    std::array<anlz_entry_t, ANY_CLASS_ROWS + 1> rows{}; // the last row stays the end row
    // Starts at 1 because EPC 0 marks the end of a table and would also give index -1 below. The
    // counter is an int on purpose: a uint8_t would wrap from 0xFF to 0x00, never exceed the
    // limit, and the loop would not finish. The limit must agree with ANY_CLASS_ROWS; one step
    // further, to 0x100, would write index 255 and overwrite the end row.
    for (int epc = 1; epc <= 0xFF; ++epc) {
        // The raw row is the default and is replaced below if the super class defines the EPC.
        // 0xF0, for instance, has no super class row and keeps the raw one. The cast loses
        // nothing, as epc stays within 1 to 255. The row must carry a nonzero EPC, or a walk would
        // take it for the end of the table and miss all rows after it.
        anlz_entry_t row = raw_property_row(static_cast<uint8_t>(epc));
        // Relies on the end row of super_anlz_table to stop. If that row were removed, the pointer
        // would run past the array, which constant evaluation rejects, so the mistake would show
        // up as a compile error and not as a bad table.
        for (const anlz_entry_t* super_row = super_anlz_table; super_row->epc != 0; ++super_row) {
            // Matches on the EPC alone and does not look at the disabled flag. All super class
            // rows have that flag at 0 today; a row with it set would be copied here flag and all,
            // in place of the raw row.
            if (super_row->epc == epc) {
                // The whole row is copied, so size, type, count and access come along together:
                // 0x8A ends up as 3 bytes, PROP_TYPE_U8, count 3, get access. An edit to the super
                // class table therefore reaches this table without further work. There is no
                // break, so with a repeated EPC the last row would win, as it does in the lookups;
                // at present each super class EPC occurs once.
                row = *super_row;
            }
        }
        // EPC n goes to index n - 1: 0x01 to 0, 0x80 to 127, 0xFF to 254. The rows thus stand in
        // ascending order with one row for each EPC, so the rule that the last visible row wins
        // has a single candidate here. The subtraction is done on the int before the cast, and epc
        // is at least 1, so the index cannot wrap to a huge value.
        rows[static_cast<size_t>(epc - 1)] = row;
    }
    // Returned by value into the constexpr variable, so the finished rows are fixed data and
    // cannot be changed at run time.
    return rows;
}();
