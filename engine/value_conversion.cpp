/*
 * Converts property values between host and wire byte order, guided by the field runs of each
 * type's descriptor. Both entry points look up the descriptor and then convert either a series of
 * equal records or a single one, field by field. MidEndianConvert works on full layouts, while
 * MidDecodeRecvValue can stop at the number of bytes received.
 */
#include "engine/value_conversion.hpp"

#include <cassert>

#include "engine/bytes.hpp"
#include "engine/object_model.hpp"
#include "engine/property_type.hpp"

namespace {

void convert_field(field_kind kind, int32_t direction, const uint8_t* source, uint8_t* destination)
{
    switch (kind) {
    case field_kind::u16:
        if (direction == CONV_TO_WIRE) {
            store_be16(destination, load_host16(source));
        } else {
            store_host16(destination, load_be16(source));
        }
        break;
    case field_kind::u32:
        if (direction == CONV_TO_WIRE) {
            store_be32(destination, load_host32(source));
        } else {
            store_host32(destination, load_be32(source));
        }
        break;
    case field_kind::raw: *destination = *source; break;
    }
}

// Converts the fields of a record's runs that lie wholly inside its first limit bytes.
void convert_record(const property_type_desc& type, int32_t direction, const uint8_t* source, uint8_t* destination,
                    int32_t limit)
{
    for (const field_run& run : type.runs) {
        const int32_t width = field_kind_width(run.kind);
        for (int32_t i = 0; i < run.count; ++i) {
            const int32_t offset = run.offset + i * width;
            // A field cut off by the limit ends the whole conversion, so runs must be listed by
            // rising offset. With a limit of 5, a u32 at offset 0 is converted and a u16 at offset
            // 4 is not, as it would end at 6.
            if (offset + width > limit) {
                return;
            }
            convert_field(run.kind, direction, source + offset, destination + offset);
        }
    }
}

// Size of count records of a repeating type, 0 when nothing can be converted.
int32_t repeated_size(const property_type_desc& type, int32_t count)
{
    // Dividing avoids overflow in the product for a huge count. With 4-byte records and a 255-byte
    // maximum, 63 records give 252 bytes and 64 are refused.
    if (count <= 0 || count > PROPERTY_VALUE_MAX / type.record_size) {
        return 0;
    }
    return type.record_size * count;
}

// Converts count records of a repeating type, which fit in a property value.
void convert_repeated(const property_type_desc& type, int32_t count, int32_t direction, const uint8_t* source,
                      uint8_t* destination)
{
    assert(type.repeats() && repeated_size(type, count) != 0);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t offset = type.record_size * i;
        convert_record(type, direction, source + offset, destination + offset, type.record_size);
    }
}

} // namespace

int32_t MidEndianConvert(uint32_t type, int32_t count, int32_t direction, const uint8_t* source, uint8_t* destination)
{
    if ((direction != CONV_TO_WIRE && direction != CONV_TO_HOST) || source == nullptr || destination == nullptr) {
        return 0;
    }
    const property_type_desc* t = property_type_of(type);
    if (t == nullptr) {
        return 0;
    }
    if (t->repeats()) {
        const int32_t size = repeated_size(*t, count);
        if (size != 0) {
            convert_repeated(*t, count, direction, source, destination);
        }
        return size;
    }
    // For a type that does not repeat, count only has to be positive; it does not scale the size.
    if (count <= 0) {
        return 0;
    }
    convert_record(*t, direction, source, destination, t->record_size);
    return t->record_size;
}

int32_t MidDecodeRecvValue(uint8_t* destination, const uint8_t* source, uint32_t type, int32_t count)
{
    if (destination == nullptr || source == nullptr) {
        return -1;
    }
    const property_type_desc* t = property_type_of(type);
    if (t == nullptr) {
        return -1;
    }
    if (t->repeats()) {
        // Tested before repeated_size, whose 0 would otherwise turn an empty value into the error
        // -1.
        if (count == 0) {
            return 0; // an empty value: nothing decoded, which the callers refuse
        }
        const int32_t size = repeated_size(*t, count);
        if (size == 0) {
            return -1;
        }
        convert_repeated(*t, count, CONV_TO_HOST, source, destination);
        return size;
    }
    // count is not consulted here, so source must hold the full record even if fewer bytes
    // arrived.
    if (t->size == value_size::fixed) {
        convert_record(*t, CONV_TO_HOST, source, destination, t->record_size);
        return t->record_size;
    }
    // Only the bytes received are read; a longer count than the layout has
    // no fields to decode.
    if (count < 0) {
        return -1;
    }
    // With a 10-byte layout, a count of 7 decodes within 7 bytes and returns 7, while a count of
    // 12 is cut to 10.
    const int32_t received = count < t->record_size ? count : t->record_size;
    convert_record(*t, CONV_TO_HOST, source, destination, received);
    return received;
}
