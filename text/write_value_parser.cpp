#include "text/write_value_parser.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "engine/bytes.hpp"
#include "engine/console.hpp"
#include "engine/property_type.hpp"

namespace {

constexpr size_t HEX_DIGITS_MAX = 510;

// Which fields a type refuses.
enum class field_check : uint8_t {
    none,
    range,     // the number ran past 32 bits
    no_number, // a zero that is not a plain zero
};

struct field_number {
    uint32_t value;
    bool range_error;
    bool unconverted; // characters of the field were left over
    bool whole;       // a number and nothing else but blanks around it
};

// The first number of the value being parsed that did not fit its field, and
// the field last converted (the one a store that follows is for).
write_value_cut first_cut;
const char* last_field = nullptr;

// strtoul with base 0, held to 32 bits: a magnitude above 0xFFFFFFFF gives
// 0xFFFFFFFF and a range error, a negative number wraps modulo 2^32.
field_number convert_number(const char* field)
{
    last_field = field;
    errno = 0;
    char* end = nullptr;
    const unsigned long converted = std::strtoul(field, &end, 0);
    const bool overflow = errno == ERANGE;

    const char* first = field;
    while (std::isspace(static_cast<unsigned char>(*first))) {
        ++first;
    }
    const unsigned long magnitude = *first == '-' ? 0UL - converted : converted;
    const bool range_error = overflow || magnitude > UINT32_MAX;
    // "0x" alone converts its 0 and leaves the x behind.
    const char* rest = end;
    while (std::isspace(static_cast<unsigned char>(*rest))) {
        ++rest;
    }
    const bool whole = end != field && *rest == '\0';
    return {range_error ? UINT32_MAX : static_cast<uint32_t>(converted), range_error, *end != '\0', whole};
}

void report_wrong_value(const char* field) { console_printf("Wrong value \"%s\".\n", field); }

bool field_refused(field_check check, const field_number& number)
{
    switch (check) {
    case field_check::range: return number.range_error && (number.value == 0 || number.value == UINT32_MAX);
    case field_check::no_number: return number.value == 0 && (number.range_error || number.unconverted);
    default: return false;
    }
}

// Converts one field; a refused one is reported and gives false.
bool take_field(const char* field, field_check check, uint32_t& value)
{
    const field_number number = convert_number(field);
    if (field_refused(check, number)) {
        report_wrong_value(field);
        return false;
    }
    value = number.value;
    return true;
}

// A number fits a field of width bytes as itself or as a negative number in
// two's complement.
bool fits_width(uint32_t value, size_t width)
{
    if (width >= 4 || width == 0) {
        return true;
    }
    const uint32_t limit = 1u << (8 * width);
    const auto as_signed = static_cast<int32_t>(value);
    return value < limit || (as_signed < 0 && as_signed >= -static_cast<int32_t>(limit / 2));
}

// Stores value cut to width (1, 2 or 4 bytes; 0 stores nothing), big-endian.
// False when it would pass the end of a property value. A cut is noted.
bool store_field(uint8_t* out, size_t offset, size_t width, uint32_t value)
{
    if (offset + width > PROPERTY_VALUE_MAX) {
        return false;
    }
    if (!first_cut.cut && !fits_width(value, width)) {
        first_cut.cut = true;
        std::snprintf(first_cut.field, sizeof first_cut.field, "%s", last_field != nullptr ? last_field : "");
        first_cut.width = static_cast<uint8_t>(width);
        first_cut.sent = width == 1 ? (value & 0xFFu) : (value & 0xFFFFu);
    }
    switch (width) {
    case 1: out[offset] = static_cast<uint8_t>(value); break;
    case 2: store_be16(out + offset, static_cast<uint16_t>(value)); break;
    case 4: store_be32(out + offset, value); break;
    default: break;
    }
    return true;
}

// Hands out the comma-separated fields of a text, splitting it in place.
// Runs of commas separate like one; leading and trailing ones are ignored.
class field_splitter {
public:
    explicit field_splitter(char* text) : cursor_(text) {}

    char* next()
    {
        while (*cursor_ == ',') {
            ++cursor_;
        }
        if (*cursor_ == '\0') {
            return nullptr;
        }
        char* field = cursor_;
        while (*cursor_ != '\0' && *cursor_ != ',') {
            ++cursor_;
        }
        if (*cursor_ == ',') {
            *cursor_++ = '\0';
        }
        return field;
    }

private:
    char* cursor_;
};

// Byte types: a hex string, one number, or a list of bytes. The byte strings
// (0x81, 0x91) take the length of what was given, the integers their size.
int32_t parse_bytes(char* text, const anlz_entry_t& def, const property_type_desc& t, uint8_t& length, uint8_t* out)
{
    const bool is_string = t.layout == value_layout::byte_string;
    if (std::strchr(text, ',') == nullptr) {
        int32_t written = 1;
        if (text[0] == '0' && text[1] == 'x') {
            written = tavrisk_hex_to_bytes(text + 2, out, def.size);
        } else {
            (void)store_field(out, 0, 1, convert_number(text).value);
        }
        length = is_string ? static_cast<uint8_t>(written) : def.size;
        return 0;
    }
    field_splitter fields(text);
    size_t stored = 0;
    for (int i = 0; i < def.count; ++i) {
        const char* field = fields.next();
        if (field == nullptr) {
            break;
        }
        if (*field == '\n' || *field == '\r') {
            continue; // a line break left in the text still uses up a place
        }
        if (!store_field(out, stored, 1, convert_number(field).value)) {
            break;
        }
        ++stored;
    }
    length = is_string ? static_cast<uint8_t>(stored) : def.size;
    return 0;
}

// Integer lists: count numbers of one width, length the defined size.
int32_t parse_numbers(char* text, const anlz_entry_t& def, size_t width, uint8_t& length, uint8_t* out)
{
    field_splitter fields(text);
    for (size_t i = 0; i < def.count; ++i) {
        const char* field = fields.next();
        if (field == nullptr || !store_field(out, i * width, width, convert_number(field).value)) {
            break;
        }
    }
    length = def.size;
    return 0;
}

// A run of n fields of one width from offset; width 0 fields are checked
// but not stored.
struct field_run {
    uint8_t offset;
    uint8_t width;
    uint8_t n;
};

struct fixed_layout {
    value_layout layout;
    field_check check;
    uint8_t run_count;
    field_run runs[5];
};

constexpr field_check NONE = field_check::none;
constexpr field_check CHECK_A = field_check::range;

// Fixed field sequences; fields beyond the runs are ignored.
// clang-format off
constexpr fixed_layout fixed_layouts[] = {
    // layout                          check    runs {offset, width, n}
    {value_layout::unit_records,       NONE,    2, {{0, 1, 1}, {1, 4, 1}}},
    {value_layout::day_numbers,        NONE,    2, {{0, 2, 1}, {2, 4, 48}}},
    {value_layout::energy_currents,    NONE,    2, {{0, 4, 1}, {4, 2, 2}}},
    {value_layout::dated_number,       CHECK_A, 3, {{0, 2, 1}, {2, 1, 5}, {7, 4, 1}}},
    {value_layout::hourly_record,      CHECK_A, 5, {{0, 2, 1}, {2, 1, 5}, {7, 4, 24}, {103, 4, 1}, {107, 2, 1}}},
    {value_layout::dated_pairs,        CHECK_A, 4, {{0, 2, 1}, {2, 1, 5}, {7, 4, 24}, {0, 0, 2}}},
    {value_layout::date_only,          CHECK_A, 3, {{0, 2, 1}, {2, 1, 5}, {0, 0, 26}}},
};
// clang-format on

constexpr size_t DATE_FIELDS_SIZE = 7;
constexpr size_t DATED_NUMBER_WIDTH = 4;

// Converts fields into the runs of a layout until the text runs out; -1 for
// a refused field, else the 32-bit numbers stored after the date.
int32_t fill_runs(field_splitter& fields, const fixed_layout& layout, uint8_t* out)
{
    int32_t numbers = 0;
    for (const field_run& run : std::span(layout.runs, layout.run_count)) {
        for (size_t i = 0; i < run.n; ++i) {
            const char* field = fields.next();
            if (field == nullptr) {
                return numbers;
            }
            uint32_t value;
            if (!take_field(field, layout.check, value)) {
                return -1;
            }
            store_field(out, run.offset + i * run.width, run.width, value);
            if (run.offset == DATE_FIELDS_SIZE && run.width == DATED_NUMBER_WIDTH) {
                ++numbers;
            }
        }
    }
    return numbers;
}

int32_t parse_fixed(char* text, const anlz_entry_t& def, const fixed_layout& layout, uint8_t& length, uint8_t* out)
{
    int32_t numbers = 0;
    // A unit and its number only come as a pair.
    if (layout.layout != value_layout::unit_records || std::strchr(text, ',') != nullptr) {
        field_splitter fields(text);
        numbers = fill_runs(fields, layout, out);
        if (numbers < 0) {
            return -1;
        }
    }
    // A date with numbers goes out as long as the numbers given.
    length = layout.layout == value_layout::dated_pairs
                 ? static_cast<uint8_t>(DATE_FIELDS_SIZE + DATED_NUMBER_WIDTH * static_cast<size_t>(numbers))
                 : def.size;
    return 0;
}

// The type's head bytes, then numbers of its element width until the whole
// layout is filled; length the bytes filled. A counted list given fewer
// numbers than one item fails silently.
int32_t parse_header(char* text, const property_type_desc& t, uint8_t& length, uint8_t* out)
{
    field_splitter fields(text);
    size_t filled = 0;
    size_t numbers = 0;
    for (const char* field = fields.next(); field != nullptr; field = fields.next()) {
        const bool is_number = filled >= t.head_size;
        const size_t width = is_number ? t.element_width : 1;
        uint32_t value;
        if (!take_field(field, field_check::no_number, value)) {
            return -1;
        }
        if (!store_field(out, filled, width, value)) {
            break;
        }
        filled += width;
        numbers += is_number ? 1 : 0;
        if (filled >= t.record_size) {
            break;
        }
    }
    if (t.layout == value_layout::counted_list && numbers < t.group) {
        return -1;
    }
    length = static_cast<uint8_t>(filled);
    return 0;
}

// 8-bit integers and byte strings: the types a hex string can give.
bool is_byte_type(uint8_t type)
{
    const property_type_desc* t = property_type_of(type);
    return t != nullptr && t->element_width == 1 &&
           (t->layout == value_layout::integers || t->layout == value_layout::byte_string);
}

bool is_hex_string(std::string_view text)
{
    return text.size() > 2 && text.starts_with("0x") &&
           text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

} // namespace

int32_t tavrisk_check_write_text(const char* text, const anlz_entry_t* def)
{
    if (text == nullptr || def == nullptr) {
        return -1;
    }
    if (is_byte_type(def->type) && std::strchr(text, ',') == nullptr && is_hex_string(text)) {
        return 0;
    }
    // The fields as the parser splits them, on a copy: it splits in place.
    std::string copy(text);
    field_splitter fields(copy.data());
    const char* field = fields.next();
    if (field == nullptr) {
        report_wrong_value(text);
        return -1;
    }
    for (; field != nullptr; field = fields.next()) {
        if (!convert_number(field).whole) {
            report_wrong_value(field);
            return -1;
        }
    }
    return 0;
}

const write_value_cut& tavrisk_last_cut() { return first_cut; }

int32_t tavrisk_parse_write_value(char* text, const anlz_entry_t* def, uint8_t* len_out, uint8_t* out)
{
    first_cut = {};
    last_field = nullptr;
    if (text == nullptr || def == nullptr || len_out == nullptr || out == nullptr) {
        return -1;
    }
    const property_type_desc* t = property_type_of(def->type);
    if (t == nullptr) {
        return 0; // a type without a text form: nothing written, length left alone
    }
    switch (t->layout) {
    case value_layout::integers:
        if (t->element_width == 1) {
            return parse_bytes(text, *def, *t, *len_out, out);
        }
        return parse_numbers(text, *def, t->element_width, *len_out, out);
    case value_layout::byte_string: return parse_bytes(text, *def, *t, *len_out, out);
    case value_layout::counted_list:
    case value_layout::prediction:
    case value_layout::byte_and_number: return parse_header(text, *t, *len_out, out);
    default: break;
    }
    for (const auto& layout : fixed_layouts) {
        if (layout.layout == t->layout) {
            return parse_fixed(text, *def, layout, *len_out, out);
        }
    }
    return 0;
}

int32_t tavrisk_hex_to_bytes(const char* hex, uint8_t* out, int32_t max)
{
    if (hex == nullptr || out == nullptr) {
        return -1;
    }
    size_t digits = strnlen(hex, HEX_DIGITS_MAX);
    // An odd count reads as if led by a "0" digit.
    size_t position = 0;
    bool high_pending = digits % 2 == 0;
    int32_t written = 0;
    while (written < max && position < digits) {
        uint8_t byte = 0;
        if (high_pending) {
            byte = static_cast<uint8_t>(tavrisk_hex_digit(hex[position++]) << 4);
        }
        byte = static_cast<uint8_t>(byte | tavrisk_hex_digit(hex[position++]));
        out[written++] = byte;
        high_pending = true;
    }
    return written;
}

uint8_t tavrisk_hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9') {
        return static_cast<uint8_t>(ch - '0');
    }
    if (ch >= 'a' && ch <= 'f') {
        return static_cast<uint8_t>(ch - 'a' + 10);
    }
    if (ch >= 'A' && ch <= 'F') {
        return static_cast<uint8_t>(ch - 'A' + 10);
    }
    return 0;
}
