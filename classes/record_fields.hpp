// Table-driven access to the fields of a class storage record: each class
// lists which EPC lives at which offset with which width and how a get reports
// it and a set stores it, so the get and set operations are one walk each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "engine/object_model.hpp"
#include "engine/status.hpp"
#include "engine/status_change.hpp"

// What a get reports.
enum field_read : uint8_t {
    READ_WHOLE,         // the whole field
    READ_MARKED,        // the whole field when its first byte is the marker, else short_width bytes
    READ_STORED_LENGTH, // the field's length byte (at length_offset), at most the width
};

// How a set stores a value of size bytes.
enum field_write : uint8_t {
    WRITE_CLEARED,  // field cleared first: a shorter value leaves zeros behind it
    WRITE_OVERLAID, // copied over the start: the rest of the field keeps its bytes
};

// When a set records a status change on the object.
enum field_change : uint8_t {
    CHANGE_NEVER,
    CHANGE_FIELD,  // the field after the store differs from the field before
    CHANGE_PREFIX, // the value differs from the first size bytes of the stored field
};

struct record_field {
    uint8_t epc;
    uint16_t offset;
    uint8_t width;
    field_read read;
    field_write write;
    field_change change;
    uint16_t length_offset; // READ_STORED_LENGTH: where the length byte lives; a set stores size there
    uint8_t marker;         // READ_MARKED
    uint8_t short_width;    // READ_MARKED
};

// True when each field has exactly the size of its EPC's row in table (the
// row the lookups find: the last visible one), and a marked field's short
// width fits in it: the record takes every value the definition admits and
// never reports more. Checked at compile time against each class's table.
constexpr bool fields_match_rows(std::span<const record_field> fields, const anlz_entry_t* table)
{
    for (const record_field& field : fields) {
        int row_size = -1; // none found
        for (const anlz_entry_t* row = table; row->epc != 0; ++row) {
            if (row->epc == field.epc && row->disabled == 0) {
                row_size = row->size;
            }
        }
        if (row_size != field.width || field.short_width > field.width) {
            return false;
        }
    }
    return true;
}

// The field serving epc, or null.
const record_field* find_record_field(std::span<const record_field> fields, uint32_t epc);

// Copies the field's value into value (room for 255 bytes) and its length into size.
void read_record_field(const uint8_t* record, const record_field& field, uint8_t* size, uint8_t* value);

// Stores size bytes of value into the field of record. A value longer than the
// field is not stored (false). *changed tells whether the field's change rule fired.
bool write_record_field(uint8_t* record, const record_field& field, uint8_t size, const uint8_t* value,
                        bool* changed);

// The set contract of every class: work on a copy of the whole record, write it
// back, then record the change. Returns 0, 4 (EPC not served) or oversize_status
// when the value is longer than the field (nothing stored).
template <typename Record>
int32_t write_record_property(local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                              uint8_t size, const uint8_t* value, int32_t oversize_status)
{
    const record_field* field = find_record_field(fields, epc);
    if (field == nullptr) {
        return MID_ERR_PARAM;
    }
    auto* stored = static_cast<Record*>(object->storage);
    Record copy = *stored;
    bool changed = false;
    if (!write_record_field(reinterpret_cast<uint8_t*>(&copy), *field, size, value, &changed)) {
        return oversize_status;
    }
    *stored = copy;
    if (changed) {
        MidSetStatusChange(object, epc);
    }
    return MID_OK;
}

// The get contract: the field's value and length, or size 0 and 4 for an EPC not served.
int32_t read_record_property(const local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                             uint8_t* size, uint8_t* value);

// Value tests shared by the check operations: 0 valid, 4 refused.
constexpr uint16_t DATE_YEAR_MAX = 9999;
int32_t check_byte_one_of(uint8_t byte, std::initializer_list<uint8_t> allowed);
int32_t check_byte_outside(uint8_t byte, uint8_t low, uint8_t high);
// Year (2 bytes, big-endian) from min_year to 9999, month 1 to 12, day 1 to 31.
int32_t check_date(const uint8_t* value, uint16_t min_year);
