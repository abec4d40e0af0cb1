/*
 * Moves property values between byte buffers and class records as each field's row directs. A read
 * finds the row, works out the length to report and copies that many bytes; a write checks the
 * size, stores the bytes and reports whether the row's change rule fired. The value tests at the
 * end stand apart and use no record.
 */
#include "classes/record_fields.hpp"

#include <algorithm>
#include <cstring>

#include "engine/bytes.hpp"

namespace {

uint8_t reported_length(const uint8_t* record, const record_field& field)
{
    switch (field.read) {
    case READ_MARKED: return record[field.offset] == field.marker ? field.width : field.short_width;
    // The length byte is capped at the width, so 200 stored for a 17-byte field reports 17 and the
    // copy stays inside the field.
    case READ_STORED_LENGTH: return std::min(record[field.length_offset], field.width);
    case READ_WHOLE: break;
    }
    return field.width;
}

} // namespace

const record_field* find_record_field(std::span<const record_field> fields, uint32_t epc)
{
    auto found = std::find_if(fields.begin(), fields.end(), [epc](const record_field& f) { return f.epc == epc; });
    // The pointer leads into the caller's table, so it lives as long as that table does.
    return found == fields.end() ? nullptr : &*found;
}

void read_record_field(const uint8_t* record, const record_field& field, uint8_t* size, uint8_t* value)
{
    uint8_t length = reported_length(record, field);
    std::memcpy(value, record + field.offset, length);
    *size = length;
}

bool write_record_field(uint8_t* record, const record_field& field, uint8_t size, const uint8_t* value, bool* changed)
{
    *changed = false;
    if (size > field.width) {
        return false;
    }
    uint8_t* target = record + field.offset;
    // Must run before the store, after which the two would be equal. A size of 0 compares nothing
    // and counts as no change.
    if (field.change == CHANGE_PREFIX) {
        *changed = std::memcmp(target, value, size) != 0;
    }
    // Takes the full field width, so PROPERTY_VALUE_MAX must be no smaller than the widest field.
    uint8_t before[PROPERTY_VALUE_MAX];
    std::memcpy(before, target, field.width);
    if (field.write == WRITE_CLEARED) {
        // Storing AA BB in a 4-byte field leaves AA BB 00 00; the cleared tail also counts in the
        // CHANGE_FIELD comparison below.
        std::memset(target, 0, field.width);
    }
    std::memcpy(target, value, size);
    if (field.read == READ_STORED_LENGTH) {
        // Keeps the next get in step with this set: after 7 bytes are stored, 7 are reported.
        record[field.length_offset] = size;
    }
    if (field.change == CHANGE_FIELD) {
        *changed = std::memcmp(before, target, field.width) != 0;
    }
    return true;
}

int32_t read_record_property(const local_object_t* object, std::span<const record_field> fields, uint32_t epc,
                             uint8_t* size, uint8_t* value)
{
    const record_field* field = find_record_field(fields, epc);
    if (field == nullptr) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    // The storage pointer is used untested, so callers must rule out null first, as
    // NodeProfileGetProperty does.
    read_record_field(static_cast<const uint8_t*>(object->storage), *field, size, value);
    return MID_OK;
}

int32_t check_byte_one_of(uint8_t byte, std::initializer_list<uint8_t> allowed)
{
    return std::find(allowed.begin(), allowed.end(), byte) != allowed.end() ? MID_OK : MID_ERR_PARAM;
}

int32_t check_byte_outside(uint8_t byte, uint8_t low, uint8_t high)
{
    // Both bounds belong to the refused range: with 0x10 and 0x20, 0x0F and 0x21 pass while 0x10
    // and 0x20 do not.
    return byte < low || byte > high ? MID_OK : MID_ERR_PARAM;
}

int32_t check_date(const uint8_t* value, uint16_t min_year)
{
    // Big-endian, so 07 E8 gives 2024.
    uint16_t year = load_be16(value);
    uint8_t month = value[2];
    uint8_t day = value[3];
    bool valid = year >= min_year && year <= DATE_YEAR_MAX && month >= 1 && month <= 12 && day >= 1 && day <= 31;
    return valid ? MID_OK : MID_ERR_PARAM;
}
