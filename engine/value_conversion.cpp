#include "engine/value_conversion.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <iterator>
#include <span>

#include "engine/bytes.hpp"
#include "engine/object_model.hpp"

namespace {

enum class field_kind : uint8_t { raw, u16, u32 };

// A run of fields of one kind; raw runs are copied byte by byte.
struct field_run {
    uint8_t offset;
    field_kind kind;
    uint8_t count;
};

// The fixed layout of a composite type (0xF1 repeats its record instead).
struct composite_layout {
    uint8_t type;
    uint8_t total;
    uint8_t run_count;
    std::array<field_run, 4> runs;
};

constexpr field_kind RAW = field_kind::raw;
constexpr field_kind U16 = field_kind::u16;
constexpr field_kind U32 = field_kind::u32;

// clang-format off
constexpr composite_layout composite_layouts[] = {
    // type                       total runs  offset kind count
    {PROP_TYPE_DAY_U32X48,        194,  2, {{{0,   U16, 1},  {2,   U32, 48}}}},
    {PROP_TYPE_U32_S16X2,         8,    2, {{{0,   U32, 1},  {4,   U16, 2}}}},
    {PROP_TYPE_DATE_U32,          11,   2, {{{0,   RAW, 7},  {7,   U32, 1}}}},
    {PROP_TYPE_DATE_U32X24_EX,    109,  4, {{{0,   RAW, 7},  {7,   U32, 24}, {103, U32, 1}, {107, U16, 1}}}},
    {PROP_TYPE_DATE_U32X24,       103,  2, {{{0,   RAW, 7},  {7,   U32, 24}}}},
    {PROP_TYPE_DATE,              7,    1, {{{0,   RAW, 7}}}},
    {PROP_TYPE_HDR_U32X60,        242,  2, {{{0,   RAW, 2},  {2,   U32, 60}}}},
    {PROP_TYPE_HDR_U16X120,       242,  2, {{{0,   RAW, 2},  {2,   U16, 120}}}},
    {PROP_TYPE_HDR_S32X60,        242,  2, {{{0,   RAW, 2},  {2,   U32, 60}}}},
    {PROP_TYPE_HDR_U32X30X2,      242,  2, {{{0,   RAW, 2},  {2,   U32, 60}}}},
    {PROP_TYPE_HDR3_S16X24,       51,   2, {{{0,   RAW, 3},  {3,   U16, 24}}}},
    {PROP_TYPE_B_S16,             3,    2, {{{0,   RAW, 1},  {1,   U16, 1}}}},
    {PROP_TYPE_B_U16,             3,    2, {{{0,   RAW, 1},  {1,   U16, 1}}}},
};
// clang-format on

constexpr int32_t UNIT_RECORD_SIZE = 5; // 0xF1: unit byte, 32-bit number

const composite_layout* find_layout(uint32_t type)
{
    for (const auto& layout : composite_layouts) {
        if (layout.type == type) {
            return &layout;
        }
    }
    return nullptr;
}

constexpr int32_t kind_width(field_kind kind)
{
    switch (kind) {
    case field_kind::u16: return 2;
    case field_kind::u32: return 4;
    default: return 1;
    }
}

// A layout's runs stand in order, apart from each other, and inside its total.
constexpr bool layout_fits(const composite_layout& layout)
{
    if (layout.run_count > layout.runs.size()) {
        return false;
    }
    int32_t end = 0;
    for (const field_run& run : std::span(layout.runs).first(layout.run_count)) {
        if (run.offset < end) {
            return false;
        }
        end = run.offset + kind_width(run.kind) * run.count;
    }
    return end <= layout.total;
}

static_assert(std::all_of(std::begin(composite_layouts), std::end(composite_layouts), layout_fits),
              "each composite layout fits its total size");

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

// Converts the fields of a run that lie wholly inside the first limit bytes.
void convert_run(const field_run& run, int32_t direction, const uint8_t* source, uint8_t* destination, int32_t limit)
{
    const int32_t width = kind_width(run.kind);
    for (int32_t i = 0; i < run.count; ++i) {
        const int32_t offset = run.offset + i * width;
        if (offset + width > limit) {
            return;
        }
        convert_field(run.kind, direction, source + offset, destination + offset);
    }
}

void convert_layout(const composite_layout& layout, int32_t direction, const uint8_t* source, uint8_t* destination,
                    int32_t limit)
{
    for (const auto& run : std::span(layout.runs).first(layout.run_count)) {
        convert_run(run, direction, source, destination, limit);
    }
}

// Element width of the types whose size follows the count; 0 for the others.
int32_t element_width(uint32_t type)
{
    switch (type) {
    case PROP_TYPE_S8:
    case PROP_TYPE_U8:
    case PROP_TYPE_BYTES:
    case PROP_TYPE_BYTES_S: return 1;
    case PROP_TYPE_S16:
    case PROP_TYPE_U16: return 2;
    case PROP_TYPE_S32:
    case PROP_TYPE_U32: return 4;
    case PROP_TYPE_UNIT_U32: return UNIT_RECORD_SIZE;
    default: return 0;
    }
}

// Converts count elements of a counted type, which fit in a property value.
void convert_counted(uint32_t type, int32_t count, int32_t direction, const uint8_t* source, uint8_t* destination)
{
    assert(element_width(type) != 0 && count > 0 && count <= PROPERTY_VALUE_MAX / element_width(type));
    if (type == PROP_TYPE_UNIT_U32) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t offset = UNIT_RECORD_SIZE * i;
            destination[offset] = source[offset];
            convert_field(U32, direction, source + offset + 1, destination + offset + 1);
        }
        return;
    }
    const int32_t width = element_width(type);
    const field_kind kind = width == 4 ? U32 : width == 2 ? U16 : RAW;
    const field_run run{0, kind, static_cast<uint8_t>(count)};
    convert_run(run, direction, source, destination, width * count);
}

// Size of count elements of a counted type, 0 when nothing can be converted.
int32_t counted_size(int32_t width, int32_t count)
{
    if (count <= 0 || count > PROPERTY_VALUE_MAX / width) {
        return 0;
    }
    return width * count;
}

} // namespace

int32_t MidEndianConvert(uint32_t type, int32_t count, int32_t direction, const uint8_t* source, uint8_t* destination)
{
    if ((direction != CONV_TO_WIRE && direction != CONV_TO_HOST) || source == nullptr || destination == nullptr) {
        return 0;
    }
    if (const int32_t width = element_width(type); width != 0) {
        const int32_t size = counted_size(width, count);
        if (size != 0) {
            convert_counted(type, count, direction, source, destination);
        }
        return size;
    }
    const composite_layout* layout = find_layout(type);
    if (layout == nullptr || count <= 0) {
        return 0;
    }
    convert_layout(*layout, direction, source, destination, layout->total);
    return layout->total;
}

int32_t MidDecodeRecvValue(uint8_t* destination, const uint8_t* source, uint32_t type, int32_t count)
{
    if (destination == nullptr || source == nullptr) {
        return -1;
    }
    if (const int32_t width = element_width(type); width != 0) {
        if (count == 0) {
            return 0; // an empty value: nothing decoded, which the callers refuse
        }
        const int32_t size = counted_size(width, count);
        if (size == 0) {
            return -1;
        }
        convert_counted(type, count, CONV_TO_HOST, source, destination);
        return size;
    }
    const composite_layout* layout = find_layout(type);
    if (layout == nullptr) {
        return -1;
    }
    if (!is_variable_length_type(static_cast<uint8_t>(type))) {
        convert_layout(*layout, CONV_TO_HOST, source, destination, layout->total);
        return layout->total;
    }
    // Only the bytes received are read; a longer count than the layout has
    // no fields to decode.
    if (count < 0) {
        return -1;
    }
    const int32_t received = count < layout->total ? count : layout->total;
    convert_layout(*layout, CONV_TO_HOST, source, destination, received);
    return received;
}
