// Property type codes and one descriptor per code: how long a value of the
// type is, where its element count comes from, how its fields are ordered on
// the wire, and which layout its printers and its write-text parser use.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// Property type codes. Integer codes come in pairs; bit 0x10 marks the unsigned one.
enum : uint8_t {
    PROP_TYPE_S8 = 0x01,
    PROP_TYPE_U8 = 0x11,
    PROP_TYPE_S16 = 0x02,
    PROP_TYPE_U16 = 0x12,
    PROP_TYPE_S32 = 0x04,
    PROP_TYPE_U32 = 0x14,
    PROP_TYPE_BYTES = 0x91,
    PROP_TYPE_BYTES_S = 0x81,
    PROP_TYPE_UNIT_U32 = 0xF1,
    PROP_TYPE_DAY_U32X48 = 0xF2,
    PROP_TYPE_U32_S16X2 = 0xF3,
    PROP_TYPE_DATE_U32 = 0xF4,
    PROP_TYPE_DATE_U32X24_EX = 0xF5,
    PROP_TYPE_DATE_U32X24 = 0xF6,
    PROP_TYPE_DATE = 0xF7,
    PROP_TYPE_HDR_U32X60 = 0xF8,
    PROP_TYPE_HDR_U16X120 = 0xF9,
    PROP_TYPE_HDR_S32X60 = 0xFA,
    PROP_TYPE_HDR_U32X30X2 = 0xFB,
    PROP_TYPE_HDR3_S16X24 = 0xFC,
    PROP_TYPE_B_S16 = 0xFD,
    PROP_TYPE_B_U16 = 0xFE,
};

// What a value holds, which is what its printers and its parser tell apart.
enum class value_layout : uint8_t {
    integers,        // numbers of one width
    byte_string,     // raw bytes
    unit_records,    // records of a unit code byte and a 32-bit number
    day_numbers,     // a 16-bit day number, 48 numbers
    energy_currents, // an energy, two currents
    dated_number,    // date-time, one number
    hourly_record,   // date-time, 24 numbers, a total, minutes
    dated_pairs,     // date-time whose seventh byte counts the pairs after it
    date_only,       // date-time whose seventh byte is a count
    counted_list,    // a first byte, a count byte, numbers or pairs
    prediction,      // month, day, hour, 16-bit numbers
    byte_and_number, // a byte, a 16-bit number
};

// fixed: exactly the definition's size; variable: at most it.
enum class value_size : uint8_t { fixed, variable };

// Where the element count handed to the value conversion comes from.
enum class count_source : uint8_t {
    row,      // the definition row's count
    received, // a received value's PDC (elements of one byte, or the bytes of
              // a variable layout); a local value's row count
    length,   // the value's own length, received or local
    none,     // one whole layout: any count above 0 converts it
};

// Fields whose byte order the conversion turns; raw bytes keep theirs.
enum class field_kind : uint8_t { raw, u16, u32 };

constexpr int field_kind_width(field_kind kind)
{
    return kind == field_kind::u32 ? 4 : kind == field_kind::u16 ? 2 : 1;
}

// count fields of one kind from offset.
struct field_run {
    uint8_t offset;
    field_kind kind;
    uint8_t count;
};

struct property_type_desc {
    uint8_t code;
    value_layout layout;
    value_size size;
    count_source count_by;
    uint8_t head_size;               // bytes before the first listed element
    uint8_t element_width;           // bytes of one listed number or record; 0: none
    uint8_t group;                   // listed elements that make one item: 2 for pairs
    bool is_signed;                  // the listed numbers are read signed
    uint8_t record_size;             // bytes the conversion walks: one element, or the whole layout
    std::span<const field_run> runs; // the record's fields, in order

    // A record of one element repeats for each element of the count; any
    // other is the whole layout.
    constexpr bool repeats() const { return record_size == element_width; }
};

// The table, with short names for its columns' values.
namespace property_type_table {
using enum value_layout;
using enum value_size;
using enum count_source;
using enum field_kind;

inline constexpr field_run byte_runs[] = {{0, raw, 1}};
inline constexpr field_run number16_runs[] = {{0, u16, 1}};
inline constexpr field_run number32_runs[] = {{0, u32, 1}};
inline constexpr field_run unit_runs[] = {{0, raw, 1}, {1, u32, 1}};
inline constexpr field_run day_runs[] = {{0, u16, 1}, {2, u32, 48}};
inline constexpr field_run energy_runs[] = {{0, u32, 1}, {4, u16, 2}};
inline constexpr field_run dated_runs[] = {{0, raw, 7}, {7, u32, 1}};
inline constexpr field_run hourly_runs[] = {{0, raw, 7}, {7, u32, 24}, {103, u32, 1}, {107, u16, 1}};
inline constexpr field_run dated24_runs[] = {{0, raw, 7}, {7, u32, 24}};
inline constexpr field_run date_runs[] = {{0, raw, 7}};
inline constexpr field_run counted32_runs[] = {{0, raw, 2}, {2, u32, 60}};
inline constexpr field_run counted16_runs[] = {{0, raw, 2}, {2, u16, 120}};
inline constexpr field_run prediction_runs[] = {{0, raw, 3}, {3, u16, 24}};
inline constexpr field_run byte16_runs[] = {{0, raw, 1}, {1, u16, 1}};

// clang-format off
inline constexpr property_type_desc rows[] = {
    // code                    layout           size      count     head width group signed record runs
    {PROP_TYPE_S8,             integers,        fixed,    received, 0,   1,    1,    true,  1,     byte_runs},
    {PROP_TYPE_U8,             integers,        fixed,    received, 0,   1,    1,    false, 1,     byte_runs},
    {PROP_TYPE_S16,            integers,        fixed,    row,      0,   2,    1,    true,  2,     number16_runs},
    {PROP_TYPE_U16,            integers,        fixed,    row,      0,   2,    1,    false, 2,     number16_runs},
    {PROP_TYPE_S32,            integers,        fixed,    row,      0,   4,    1,    true,  4,     number32_runs},
    {PROP_TYPE_U32,            integers,        fixed,    row,      0,   4,    1,    false, 4,     number32_runs},
    {PROP_TYPE_BYTES,          byte_string,     variable, length,   0,   1,    1,    false, 1,     byte_runs},
    {PROP_TYPE_BYTES_S,        byte_string,     variable, length,   0,   1,    1,    false, 1,     byte_runs},
    {PROP_TYPE_UNIT_U32,       unit_records,    fixed,    row,      0,   5,    1,    false, 5,     unit_runs},
    {PROP_TYPE_DAY_U32X48,     day_numbers,     fixed,    none,     2,   4,    1,    false, 194,   day_runs},
    {PROP_TYPE_U32_S16X2,      energy_currents, fixed,    none,     4,   2,    1,    true,  8,     energy_runs},
    {PROP_TYPE_DATE_U32,       dated_number,    fixed,    none,     7,   4,    1,    false, 11,    dated_runs},
    {PROP_TYPE_DATE_U32X24_EX, hourly_record,   fixed,    none,     7,   4,    1,    false, 109,   hourly_runs},
    {PROP_TYPE_DATE_U32X24,    dated_pairs,     variable, received, 7,   4,    2,    false, 103,   dated24_runs},
    {PROP_TYPE_DATE,           date_only,       fixed,    none,     7,   0,    1,    false, 7,     date_runs},
    {PROP_TYPE_HDR_U32X60,     counted_list,    variable, received, 2,   4,    1,    false, 242,   counted32_runs},
    // 0xF9's pairs are read signed, as they are shown.
    {PROP_TYPE_HDR_U16X120,    counted_list,    variable, received, 2,   2,    2,    true,  242,   counted16_runs},
    {PROP_TYPE_HDR_S32X60,     counted_list,    variable, received, 2,   4,    1,    true,  242,   counted32_runs},
    {PROP_TYPE_HDR_U32X30X2,   counted_list,    variable, received, 2,   4,    2,    false, 242,   counted32_runs},
    {PROP_TYPE_HDR3_S16X24,    prediction,      fixed,    none,     3,   2,    1,    true,  51,    prediction_runs},
    {PROP_TYPE_B_S16,          byte_and_number, fixed,    none,     1,   2,    1,    true,  3,     byte16_runs},
    {PROP_TYPE_B_U16,          byte_and_number, fixed,    none,     1,   2,    1,    false, 3,     byte16_runs},
};
// clang-format on
} // namespace property_type_table

inline constexpr std::span<const property_type_desc> property_types = property_type_table::rows;

// Index of each code's descriptor in property_types; NO_PROPERTY_TYPE for codes without one.
inline constexpr uint8_t NO_PROPERTY_TYPE = 0xFF;
inline constexpr auto property_type_index = [] {
    std::array<uint8_t, 256> index{};
    index.fill(NO_PROPERTY_TYPE);
    for (size_t i = 0; i < property_types.size(); ++i) {
        index[property_types[i].code] = static_cast<uint8_t>(i);
    }
    return index;
}();

// The descriptor of a type code, or null for a code without one.
constexpr const property_type_desc* property_type_of(uint32_t type)
{
    if (type > 0xFF || property_type_index[type] == NO_PROPERTY_TYPE) {
        return nullptr;
    }
    return &property_types[property_type_index[type]];
}

// ---- invariants -------------------------------------------------------------

namespace property_type_checks {

// The runs stand in order, apart from each other, and fill no more than the record.
constexpr bool runs_fit(const property_type_desc& t)
{
    int end = 0;
    for (const field_run& run : t.runs) {
        if (run.offset < end || run.count == 0) {
            return false;
        }
        end = run.offset + field_kind_width(run.kind) * run.count;
    }
    return !t.runs.empty() && end <= t.record_size;
}

// A repeated record is one element with nothing before it; byte strings take
// their length as the count. An integer's code carries its width in the low
// nibble and its signedness in bit 0x10.
constexpr bool repeats_one_element(const property_type_desc& t)
{
    if (!t.repeats()) {
        return t.count_by == count_source::none || t.count_by == count_source::received;
    }
    bool integer_code = t.layout != value_layout::integers ||
                        ((t.code & 0x0F) == t.element_width && t.is_signed == ((t.code & 0x10) == 0));
    return t.head_size == 0 && t.count_by != count_source::none && integer_code;
}

// A count taken from a received PDC is a count of elements only where they are
// one byte wide; a variable layout takes it as the bytes received, and only
// those read the PDC.
constexpr bool count_matches_size(const property_type_desc& t)
{
    switch (t.count_by) {
    case count_source::received: return t.repeats() ? t.element_width == 1 : t.size == value_size::variable;
    case count_source::length: return t.repeats() && t.element_width == 1 && t.size == value_size::variable;
    case count_source::row:
    case count_source::none: return t.size == value_size::fixed;
    }
    return false;
}

// A layout's head and one item of its elements lie inside its record.
constexpr bool head_fits(const property_type_desc& t)
{
    return t.group >= 1 && t.head_size + t.element_width * t.group <= t.record_size;
}

// A counted list lists 32-bit numbers one by one, or pairs: what its printers show.
constexpr bool counted_list_items(const property_type_desc& t)
{
    return t.layout != value_layout::counted_list || (t.group == 1 && t.element_width == 4) || t.group == 2;
}

constexpr bool all(bool (*check)(const property_type_desc&))
{
    for (const property_type_desc& t : property_types) {
        if (!check(t)) {
            return false;
        }
    }
    return true;
}

constexpr bool codes_unique()
{
    for (size_t i = 0; i < property_types.size(); ++i) {
        if (property_type_of(property_types[i].code) != &property_types[i]) {
            return false;
        }
    }
    return true;
}

} // namespace property_type_checks

static_assert(property_type_checks::codes_unique(), "each type code has one descriptor");
static_assert(property_type_checks::all(property_type_checks::runs_fit), "each record's runs fit its size");
static_assert(property_type_checks::all(property_type_checks::repeats_one_element),
              "a repeated record is one element; an integer code says its width and sign");
static_assert(property_type_checks::all(property_type_checks::count_matches_size),
              "the element count comes from where the value's size allows");
static_assert(property_type_checks::all(property_type_checks::head_fits), "a head and one item fit the record");
static_assert(property_type_checks::all(property_type_checks::counted_list_items),
              "a counted list lists 32-bit numbers or pairs");

// Byte strings: their length is their element count.
constexpr bool is_byte_string_type(uint8_t type)
{
    const property_type_desc* t = property_type_of(type);
    return t != nullptr && t->count_by == count_source::length;
}

// Types whose value may be shorter than the defined size.
constexpr bool is_variable_length_type(uint8_t type)
{
    const property_type_desc* t = property_type_of(type);
    return t != nullptr && t->size == value_size::variable;
}

// The element count the value conversion takes for a value of length bytes
// whose length its definition allows (row_count: the definition's count).
constexpr int32_t conversion_count(uint8_t type, int32_t row_count, int32_t length)
{
    return is_byte_string_type(type) ? length : row_count;
}

// The same for a received value of pdc bytes, whatever its definition allows:
// elements of one byte and variable layouts take what was received. A code
// without a descriptor takes row_count.
constexpr int32_t received_element_count(uint8_t type, int32_t row_count, int32_t pdc)
{
    const property_type_desc* t = property_type_of(type);
    bool by_pdc = t != nullptr && (t->count_by == count_source::received || t->count_by == count_source::length);
    return by_pdc ? pdc : row_count;
}
