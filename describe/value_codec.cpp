/*
 * Turns property bytes into values and back, guided by a tree of desc_data nodes that tells how
 * each piece is laid out. Decoding walks that tree from decode_at and builds a desc_value tree
 * whose flags (truncated, oversized, invalid) record what did not fit; the JSON and text renderers
 * then work from it. Encoding runs the other way through encode_at and gives the number of bytes
 * written, or -1 with a message. The write check joins both directions by decoding the bytes
 * again, which also covers hex input that the encoder judges by length only. Decoded values keep
 * pointers into the description, so it must outlive them.
 */
#include "describe/value_codec.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

#include "engine/date_time.hpp"
#include "engine/hex_text.hpp"

namespace {

// Data types nest (an array of objects of one_ofs); nothing described goes deeper than this.
constexpr int max_depth = 16;

// Any format other than these three is read as unsigned, which settles both the sign extension and
// the codes that mean overflow and underflow.
bool is_signed(desc_format f) { return f == desc_format::int8 || f == desc_format::int16 || f == desc_format::int32; }

// Big-endian unsigned integer of up to 8 bytes.
uint64_t load_code(std::span<const uint8_t> bytes)
{
    uint64_t v = 0;
    // Bytes 0x01 0x2C give 1 x 256 + 44 = 300. Only the first eight bytes are taken, since a ninth
    // would shift the first one out; an empty span gives 0.
    for (uint8_t b : bytes.first(std::min<size_t>(bytes.size(), 8))) {
        v = v << 8 | b;
    }
    return v;
}

void store_code(uint8_t* out, size_t size, uint64_t code)
{
    // Fills from the last byte back, so 300 in two bytes becomes 0x01 0x2C. Bits that do not fit
    // are dropped, and sizes above eight get leading zeros.
    for (size_t i = size; i-- > 0; code >>= 8) {
        out[i] = static_cast<uint8_t>(code);
    }
}

// A raw number as the format reads it: sign-extended for the signed formats.
int64_t number_of(const desc_data& d, uint64_t code)
{
    if (!is_signed(d.format)) {
        return static_cast<int64_t>(code);
    }
    // For one byte the sign bit is 0x80: code 0xFE gives 0xFE ^ 0x80 = 0x7E, and 0x7E - 0x80 = -2,
    // while 0x05 comes back as 5. max_size must be 1 to 8 or the shift is undefined; decode_code
    // checks that before it calls.
    unsigned bits = 8u * d.max_size;
    uint64_t sign = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>((code ^ sign) - sign);
}

// The type's overflow and underflow codes: 0x7F/0x80 signed, 0xFF/0xFE unsigned, and wider alike.
// Every code of the number's bytes (one to eight of them): 0xFF, 0xFFFF, ...
uint64_t all_ones(const desc_data& d) { return d.max_size >= 8 ? UINT64_MAX : (uint64_t{1} << (8u * d.max_size)) - 1; }

// For two bytes this is 0xFFFF >> 1 = 0x7FFF when signed and 0xFFFF when unsigned.
uint64_t overflow_code(const desc_data& d) { return is_signed(d.format) ? all_ones(d) >> 1 : all_ones(d); }

// One above the overflow code when signed and one below it when unsigned: 0x8000 and 0xFFFE for
// two bytes.
uint64_t underflow_code(const desc_data& d) { return is_signed(d.format) ? (all_ones(d) >> 1) + 1 : all_ones(d) - 1; }

// Every double that is a whole number up to here is exact, and converts to a long long safely.
constexpr double exact_limit = 9007199254740992.0; // 2^53

// NaN fails both comparisons and so counts as outside, which makes this one test enough before a
// cast to an integer.
bool within_exact(double x) { return x >= -exact_limit && x <= exact_limit; }

// Rounding by hand, half away from zero (leaving libm out keeps it from being loaded by every
// run). What no long long holds, NaN among it, is pinned to the nearest end rather than cast.
long long nearest(double x)
{
    // A little below 2^63 (about 9.223e18), so that the limit itself can be cast.
    constexpr double limit = 9.2e18;
    // Written as a negated comparison so that NaN, which compares false with everything, is caught
    // here together with the very low values.
    if (!(x > -limit)) {
        return x != x ? 0 : -static_cast<long long>(limit);
    }
    if (x >= limit) {
        return static_cast<long long>(limit);
    }
    // The cast drops the fraction, so a half is added first and the sign is put back afterwards:
    // 2.5 gives 3 and -2.5 gives -3.
    return x >= 0 ? static_cast<long long>(x + 0.5) : -static_cast<long long>(-x + 0.5);
}

// The range test runs first because casting a double that no long long can hold is undefined.
bool is_whole(double x) { return within_exact(x) && static_cast<double>(static_cast<long long>(x)) == x; }

// A number is one to eight bytes: anything else is a data type no load should have let by.
bool scalar_size_ok(const desc_data& d) { return d.max_size >= 1 && d.max_size <= 8; }

// The sizes the calendar layouts have: a date 4, a time 2 or 3, a date-time 6 or 7.
bool calendar_size_ok(const desc_data& d)
{
    // A calendar value has one exact length, so a type whose size may vary is refused whatever its
    // kind.
    if (d.min_size != d.max_size) {
        return false;
    }
    switch (d.kind) {
    case desc_kind::date:
        return d.max_size == 4;
    case desc_kind::time:
        return d.max_size == 2 || d.max_size == 3;
    case desc_kind::date_time:
        return d.max_size == 6 || d.max_size == 7;
    default:
        return false;
    }
}

// The number of levels after the first, without the signed overflow of maximum - minimum.
uint64_t level_span(const desc_data& d)
{
    // Levels 1 to 8 give 7, so code - base may be 0 to 7. An inverted range gives 0, the same as a
    // single level, which is why decode_code tests for it separately.
    return d.maximum < d.minimum ? 0 : static_cast<uint64_t>(d.maximum) - static_cast<uint64_t>(d.minimum);
}

// raw x multiple, by division where the multiple is a fraction so that 12345 x 0.001 is 12.345.
double scaled(const desc_data& d, int64_t raw)
{
    // The reciprocal is rounded to a whole number, 1 / 0.001 to 1000, because the fraction has no
    // exact binary form. encode_number multiplies by the same rounded figure, so both directions
    // agree.
    if (d.multiple < 1) {
        return static_cast<double>(raw) / static_cast<double>(nearest(1 / d.multiple));
    }
    return static_cast<double>(raw) * d.multiple;
}

int decimals_of(const desc_data& d)
{
    // 0.1 -> 1, 0.001 -> 3: the steps of ten up to 1.
    int decimals = 0;
    // 0.01 becomes 0.1 and then 1, which is two steps. Rounding before the comparison keeps a
    // product such as 0.9999999999999999 from costing another step, and the cap of 12 bounds the
    // loop.
    for (double m = d.multiple; m > 0 && nearest(m * 1e9) < 1000000000 && decimals < 12; m *= 10) {
        ++decimals;
    }
    return decimals;
}

const desc_state* find_state(std::span<const desc_state> states, uint64_t code)
{
    // A state covers the codes from code to last, both included. The first entry that holds the
    // code wins, so overlapping ranges depend on their order.
    for (const desc_state& s : states) {
        if (code >= s.code && code <= s.last) {
            return &s;
        }
    }
    return nullptr;
}

// A decimal number and nothing else, in the C locale's form. (strtod rather than
// from_chars, whose floating-point form would load libm into every run.)
bool parse_double(std::string_view text, double* value)
{
    // strtod would skip leading spaces, so they are refused here; 63 characters is what the buffer
    // holds beside its terminator.
    if (text.empty() || text.size() > 63 || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        return false;
    }
    char buffer[64];
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    char* end = nullptr;
    // strtod reports a number out of range through errno but does not clear it on success, so an
    // old value has to be removed first.
    errno = 0;
    *value = std::strtod(buffer, &end);
    // The whole text must be used up, so 12a fails. strtod also takes hex floats, inf and nan; the
    // letters listed here rule those out, while the e of 1e3 stays allowed. *value is written even
    // when the result is false.
    return errno == 0 && end == buffer + text.size() && std::strpbrk(buffer, "xXpPnNiI") == nullptr;
}

bool parse_int(std::string_view text, int64_t* value)
{
    // from_chars takes neither a leading space nor a plus sign, so 3 is accepted while +3 and 3x
    // are not.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A code read as the scalar data says: state, numeric value, number or level.
void decode_code(const desc_data& d, uint64_t code, desc_value* v)
{
    // Stored before any check, so that a code which turns out to be unlisted or out of range can
    // still be shown.
    v->code = code;
    // number_of shifts by the size, so a size outside 1 to 8 must be stopped before it is called.
    if (d.kind == desc_kind::number && !scalar_size_ok(d)) {
        v->invalid = true;
        return;
    }
    switch (d.kind) {
    case desc_kind::state:
        v->state = find_state(d.states, code);
        v->form = v->state ? desc_form::state : desc_form::none;
        v->invalid = !v->state;
        return;
    case desc_kind::numeric_value: {
        const desc_state* s = find_state(d.states, code);
        // The key of the state is the number as text: a code whose key is 0.1 decodes to 0.1. A
        // key that is no number makes the value invalid.
        v->invalid = !s || !parse_double(s->key, &v->number);
        v->form = v->invalid ? desc_form::none : desc_form::number;
        return;
    }
    case desc_kind::level:
        // With base 0x31 and levels 1 to 8, code 0x33 gives 1 + 2 = 3, and 0x39 is refused because
        // its distance of 8 exceeds the span of 7. code >= d.base comes first, since the
        // subtraction would wrap below the base.
        if (code >= d.base && d.maximum >= d.minimum && code - d.base <= level_span(d)) {
            v->form = desc_form::number;
            v->number = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(d.minimum) + (code - d.base)));
            v->integral = true;
        } else {
            v->invalid = true;
        }
        return;
    case desc_kind::number: {
        int64_t raw = number_of(d, code);
        // A list of states narrows a number further: a code within the limits but not in the list
        // is still no value.
        bool listed = d.states.empty() || find_state(d.states, code);
        // The limits are raw counts, compared before scaling. They come before the special codes,
        // so 0xFF in an unsigned one-byte type that allows 255 is the number 255 and not an
        // overflow.
        if (raw >= d.minimum && raw <= d.maximum && listed) {
            v->form = desc_form::number;
            v->number = scaled(d, raw);
            // Whole multiples such as 1 or 10 keep the result whole, 0.1 or 1.5 do not;
            // number_text prints integral values without decimals.
            v->integral = d.multiple >= 1 && is_whole(d.multiple);
            v->unit = describe_unit_symbol(d.unit);
        } else if ((d.flags & DESC_OVERFLOW_CODE) && code == overflow_code(d)) {
            v->special = "overflow";
        } else if ((d.flags & DESC_UNDERFLOW_CODE) && code == underflow_code(d)) {
            v->special = "underflow";
        } else {
            v->invalid = true;
        }
        return;
    }
    // A composite or calendar kind cannot be read from a single code; a bitmap field described as
    // one ends here.
    default:
        v->invalid = true;
        return;
    }
}

bool all_ff(std::span<const uint8_t> bytes)
{
    // all_of is true for an empty span; decode_calendar compares the size first, so no empty one
    // gets here.
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// Date, time and date-time: ISO 8601 text; all bytes 0xFF mean no data.
void decode_calendar(const desc_data& d, std::span<const uint8_t> b, desc_value* v)
{
    // Both tests must pass before p is used, since the code below indexes up to seven bytes
    // without looking at the length.
    if (!calendar_size_ok(d) || b.size() != d.max_size) {
        v->invalid = true;
        return;
    }
    if (all_ff(b)) {
        v->special = "noData";
        return;
    }
    char buf[32];
    const uint8_t* p = b.data();
    bool ok = true;
    std::string out;
    if (d.kind != desc_kind::time) {
        // The year takes two bytes, high byte first: 0x07 0xE8 is 2024.
        unsigned year = static_cast<unsigned>(p[0] << 8 | p[1]), month = p[2], day = p[3];
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year, month, day);
        out = buf;
        // The result is only remembered, not acted on, so the text of an impossible date is still
        // completed.
        ok = day >= 1 && day <= days_in_month(year, month);
        // Steps past the date, so that p[0] is the hour for a time and for a date-time alike.
        p += 4;
    }
    if (d.kind != desc_kind::date) {
        size_t n = d.kind == desc_kind::time ? b.size() : b.size() - 4;
        unsigned hour = p[0], minute = p[1];
        std::snprintf(buf, sizeof buf, "%s%02u:%02u", out.empty() ? "" : "T", hour, minute);
        out += buf;
        // A plain time may run past 23 hours where the description's maximum allows it; the hour
        // of a date-time stops at 23.
        unsigned max_hour = d.kind == desc_kind::time ? static_cast<unsigned>(d.maximum) : 23;
        ok = ok && hour <= max_hour && minute <= 59;
        // n counts the time bytes alone: 3 of a seven-byte date-time, but 2 of a six-byte one,
        // which has no seconds.
        if (n >= 3) {
            std::snprintf(buf, sizeof buf, ":%02u", static_cast<unsigned>(p[2]));
            out += buf;
            ok = ok && p[2] <= 59;
        }
    }
    // Form and text are set even for a bad value. describe_render_json then leaves the value null,
    // while describe_render_text prints the text as read.
    v->form = desc_form::text;
    v->text = std::move(out);
    v->invalid = !ok;
}

bool is_state_like(const desc_data& d) { return d.kind == desc_kind::state; }

// Declared ahead because decode_one_of, decode_object and decode_array call back into it for their
// parts.
desc_value decode_at(const desc_data& d, std::span<const uint8_t> edt, int depth);

// The alternative of a one_of that the bytes are: a listed state first (the special codes),
// then the first other alternative that takes them, else the first whose size fits.
desc_value decode_one_of(const desc_data& d, std::span<const uint8_t> edt, int depth)
{
    // A state next to a value (no data beside a number) is a special code of that value.
    bool has_value_alternative = std::any_of(d.fields.begin(), d.fields.end(),
                                             [](const desc_field& alt) { return !is_state_like(*alt.data); });
    for (const desc_field& alt : d.fields) {
        const desc_data& a = *alt.data;
        // The test for a size above 0 matters because load_code gives 0 for no bytes, which could
        // match a state whose code is 0.
        if (is_state_like(a) && a.max_size > 0 && edt.size() >= a.max_size &&
            find_state(a.states, load_code(edt.first(a.max_size)))) {
            desc_value v = decode_at(a, edt, depth + 1);
            // With special set, the renderers and the write check treat the code as a remark about
            // the value. Where the type offers states only, special stays empty and the result is
            // an ordinary state.
            if (v.state && has_value_alternative) {
                v.special = v.state->key;
            }
            return v;
        }
    }
    desc_value fallback;
    bool have_fallback = false;
    for (const desc_field& alt : d.fields) {
        if (is_state_like(*alt.data)) {
            continue;
        }
        desc_value v = decode_at(*alt.data, edt, depth + 1);
        // The first alternative that decodes without a flag wins, so their order matters where
        // several would take the same bytes.
        if (!v.invalid && !v.truncated && !v.oversized) {
            return v;
        }
        bool fits = edt.size() >= alt.data->min_size && edt.size() <= alt.data->max_size;
        if (!have_fallback || (fits && fallback.truncated)) {
            fallback = std::move(v);
            have_fallback = true;
        }
    }
    if (have_fallback) {
        return fallback;
    }
    // Only states were offered and none matched. The first is decoded for its flags, so the caller
    // learns whether the bytes were too few, too many or an unlisted code; with no alternatives at
    // all the value is empty.
    return d.fields.empty() ? desc_value{} : decode_at(*d.fields.front().data, edt, depth + 1);
}

void decode_object(const desc_data& d, std::span<const uint8_t> edt, int depth, desc_value* v)
{
    size_t offset = 0;
    v->form = desc_form::fields;
    for (size_t i = 0; i < d.fields.size(); i++) {
        const desc_data& f = *d.fields[i].data;
        // The least that the later fields need. Take 10 bytes laid out as a one-byte field, a
        // variable list and a two-byte field: the list finds 9 bytes left and a rest_min of 2, and
        // takes 7.
        size_t rest_min = 0;
        for (size_t j = i + 1; j < d.fields.size(); j++) {
            rest_min += d.fields[j].data->min_size;
        }
        size_t left = edt.size() - offset;
        size_t take = f.min_size;
        if (f.max_size > f.min_size) {
            // A variable field takes what the fixed fields after it leave.
            take = std::clamp<size_t>(left > rest_min ? left - rest_min : 0, f.min_size, f.max_size);
        }
        desc_value child;
        if (left < take || (take == 0 && f.min_size > 0)) {
            child.data = &f;
            child.truncated = true;
            v->truncated = true;
            // Going to the end makes later fields that need bytes come out truncated too, instead
            // of reading the remains at a wrong position. It also keeps those remains from being
            // reported as oversized.
            offset = edt.size();
        } else {
            child = decode_at(f, edt.subspan(offset, take), depth + 1);
            offset += take;
        }
        // Set after decoding, because decode_at returns a new value that knows its type but not
        // the field it stands in.
        child.name = d.fields[i].name;
        child.short_name = d.fields[i].short_name;
        v->children.push_back(std::move(child));
    }
    v->oversized = offset < edt.size();
    // A number right before a list whose length varies counts it (instances, collection
    // segments): a list that holds another number of items than declared says so. Before a
    // list of fixed length a number is something else (the day of a history).
    for (size_t i = 0; i + 1 < v->children.size(); i++) {
        const desc_value& count = v->children[i];
        desc_value& list = v->children[i + 1];
        if (count.form == desc_form::number && count.integral && list.form == desc_form::items &&
            list.data != nullptr && list.data->min_items != list.data->max_items &&
            count.number >= 0 && count.number <= 65535 && count.number != static_cast<double>(list.children.size())) {
            // Set only on a mismatch: a count of 3 before 2 decoded items stores 3, and
            // describe_render_json then reports count 3, present 2 and truncated.
            list.declared_items = static_cast<int64_t>(count.number);
        }
    }
}

void decode_array(const desc_data& d, std::span<const uint8_t> edt, int depth, desc_value* v)
{
    v->form = desc_form::items;
    size_t item_size = d.item ? d.item->max_size : 0;
    // Covers a missing item type as well as an empty one, and keeps the division below from
    // dividing by zero.
    if (item_size == 0) {
        v->invalid = true;
        return;
    }
    // Only whole items count: 7 bytes of three-byte items give 2, and the odd byte is reported
    // below as oversized if the minimum number was reached.
    size_t count = edt.size() / item_size;
    // A max_items of 0 sets no limit.
    if (d.max_items > 0 && count > d.max_items) {
        count = d.max_items;
    }
    for (size_t i = 0; i < count; i++) {
        v->children.push_back(decode_at(*d.item, edt.subspan(i * item_size, item_size), depth + 1));
    }
    // Too few items counts as truncated, and leftover bytes are then not reported as well, so at
    // most one of the two flags is set.
    v->truncated = count < d.min_items;
    v->oversized = !v->truncated && count * item_size < edt.size();
}

void decode_bitmap(const desc_data& d, std::span<const uint8_t> edt, desc_value* v)
{
    v->form = desc_form::fields;
    for (const desc_field& f : d.fields) {
        desc_value child;
        child.data = f.data;
        child.name = f.name;
        child.short_name = f.short_name;
        // __builtin_ctz is undefined for 0, so a field without a mask is refused along with one
        // whose byte did not arrive.
        if (f.index < edt.size() && f.mask != 0) {
            unsigned shift = static_cast<unsigned>(__builtin_ctz(f.mask));
            // Mask 0x30 has a shift of 4: 0x25 & 0x30 = 0x20, moved down to 2, is the code that
            // the field's own type then reads.
            decode_code(*f.data, static_cast<uint64_t>((edt[f.index] & f.mask) >> shift), &child);
        } else {
            child.invalid = true;
        }
        // One bad field marks the whole bitmap, but the form stays fields, so the renderers still
        // show the good ones.
        v->invalid |= child.invalid;
        v->children.push_back(std::move(child));
    }
}

// Composite kinds are handed on before the size checks because they judge the length by their
// parts. The kinds handled in the switch are measured against min_size and max_size first, so
// their decoders get a length the type allows.
desc_value decode_at(const desc_data& d, std::span<const uint8_t> edt, int depth)
{
    desc_value v;
    v.data = &d;
    // Bounds the recursion for a description that nests without end; the value is marked invalid
    // and the parents carry on.
    if (depth > max_depth) {
        v.invalid = true;
        return v;
    }
    if (d.kind == desc_kind::one_of) {
        return decode_one_of(d, edt, depth);
    }
    if (d.kind == desc_kind::object) {
        decode_object(d, edt, depth, &v);
        return v;
    }
    if (d.kind == desc_kind::array) {
        decode_array(d, edt, depth, &v);
        return v;
    }
    if (edt.size() < d.min_size) {
        // No form is set, and describe_render_json takes a truncated value without a form as one
        // of which nothing arrived.
        v.truncated = true;
        return v;
    }
    if (edt.size() > d.max_size) {
        // Not a value of this type: bytes beyond it would be guessed at, not read.
        v.oversized = true;
        return v;
    }
    switch (d.kind) {
    case desc_kind::state:
    case desc_kind::numeric_value:
    case desc_kind::number:
    case desc_kind::level:
        decode_code(d, load_code(edt), &v);
        break;
    case desc_kind::bitmap:
        decode_bitmap(d, edt, &v);
        break;
    case desc_kind::raw:
        v.form = desc_form::text;
        v.text = hex_text(edt, hex_style::prefixed);
        break;
    case desc_kind::date:
    case desc_kind::time:
    case desc_kind::date_time:
        decode_calendar(d, edt, &v);
        break;
    default:
        v.invalid = true;
        break;
    }
    return v;
}

// Scaled values get as many decimals as their multiple has: at a multiple of 0.1, 12.3 prints as
// 12.3 and 12 as 12.0.
std::string number_text(const desc_value& v)
{
    char buf[48];
    if (v.integral) {
        std::snprintf(buf, sizeof buf, "%lld", nearest(v.number));
    } else {
        int decimals = v.data && v.data->kind == desc_kind::number ? decimals_of(*v.data) : 6;
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v.number);
        if (!v.data || v.data->kind != desc_kind::number) {
            // Coefficients print as short as they are: 0.01, not 0.010000.
            std::string s = buf;
            // Six decimals were printed, so there is a point for the zeros to stop at: 10.000000
            // becomes 10. and then 10.
            s.erase(s.find_last_not_of('0') + 1);
            if (!s.empty() && s.back() == '.') {
                s.pop_back();
            }
            return s;
        }
    }
    return buf;
}

// A date as decoded ("2023-02-29"...) that no calendar has.
bool impossible_date(const desc_value& v)
{
    // A calendar value that decoded to no text, such as noData, holds no date to judge.
    if (v.data == nullptr || (v.data->kind != desc_kind::date && v.data->kind != desc_kind::date_time) ||
        v.form != desc_form::text) {
        return false;
    }
    unsigned year = 0, month = 0, day = 0;
    // The year's two bytes reach 65535: up to five digits, as the text output writes them.
    if (std::sscanf(v.text.c_str(), "%5u-%2u-%2u", &year, &month, &day) != 3) {
        return true;
    }
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2024 and 2000 are leap years and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is tested first because it indexes the table.
    return month < 1 || month > 12 || day < 1 || day > days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Walks a value and its children, and one failure anywhere refuses the whole. Without for_write it
// asks only whether the bytes form a proper value, so special codes pass.
bool special_or_invalid_ok(const desc_value& v, bool for_write)
{
    if (v.truncated || v.oversized || v.invalid || impossible_date(v)) {
        return false;
    }
    // Overflow, underflow and the all-0xFF noData come from the decoder with no state behind them,
    // so they may be read but not written. A special code that is a listed state without the
    // read_only mark is let through.
    if (for_write && !v.special.empty() && (!v.state || v.state->read_only)) {
        return false;
    }
    if (for_write && v.state && v.state->read_only) {
        return false;
    }
    // decode_object does not raise invalid for a bad field, so this descent is what finds it.
    for (const desc_value& c : v.children) {
        if (!special_or_invalid_ok(c, for_write)) {
            return false;
        }
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b)
{
    // The casts are needed for bytes above 0x7F: as negative chars they would be outside what
    // tolower accepts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

void set_error(std::string* error, std::string message)
{
    // A null error means that the caller wants the return value only.
    if (error) {
        *error = std::move(message);
    }
}

// Sends the raw limits through scaled and number_text, so that messages show the range as a user
// would type it: raw 0 to 1000 at a multiple of 0.1 reads 0.0..100.0.
std::string range_text(const desc_data& d)
{
    desc_value lo, hi;
    lo.data = hi.data = &d;
    lo.number = scaled(d, d.minimum);
    hi.number = scaled(d, d.maximum);
    lo.integral = hi.integral = d.multiple >= 1 && is_whole(d.multiple);
    std::string s = number_text(lo) + ".." + number_text(hi);
    std::string_view unit = describe_unit_symbol(d.unit);
    if (!unit.empty()) {
        s += ' ';
        s += unit;
    }
    return s;
}

std::string state_list(std::span<const desc_state> states)
{
    std::string s;
    for (const desc_state& st : states) {
        if (!st.key.empty()) {
            s += s.empty() ? "" : ", ";
            s += st.key;
        }
    }
    return s;
}

int encode_at(const desc_data& d, std::string_view text, std::span<uint8_t> out, std::string* error, int depth);

// A state by its key, or by its label in any case, with or without the label's full stop.
bool names_state(std::string_view text, const desc_state& s)
{
    if (iequals(text, s.key)) {
        return true;
    }
    auto without_stop = [](std::string_view t) { return t.ends_with('.') ? t.substr(0, t.size() - 1) : t; };
    std::string_view label = without_stop(s.label.view());
    // Without the test for an empty label, a text of just a full stop would match a state that has
    // none.
    return !label.empty() && iequals(without_stop(text), label);
}

int put_code(const desc_data& d, uint64_t code, std::span<uint8_t> out, std::string* error)
{
    // Exactly max_size bytes are written, so nothing is stored unless all of it fits. The length
    // returned is what encode_fields and default_at advance by.
    if (out.size() < d.max_size) {
        set_error(error, "no room for the value");
        return -1;
    }
    store_code(out.data(), d.max_size, code);
    return d.max_size;
}

// Reverses scaled: takes off a unit, converts to raw counts and accepts only a whole count within
// the limits. At a multiple of 0.1, 12.3 becomes raw 123.
int encode_number(const desc_data& d, std::string_view text, std::span<uint8_t> out, std::string* error)
{
    std::string_view unit = describe_unit_symbol(d.unit);
    std::string_view digits = text;
    // The display symbol is tried before the unit as the description spells it, and only one is
    // removed. Text that is nothing but a unit stays as it is and fails as not a number.
    for (std::string_view suffix : {unit, d.unit.view()}) {
        if (!suffix.empty() && digits.size() > suffix.size() && digits.ends_with(suffix)) {
            digits = trim(digits.substr(0, digits.size() - suffix.size()));
            break;
        }
    }
    double value = 0;
    if (!parse_double(digits, &value) || !std::isfinite(value)) {
        set_error(error, "'" + std::string(text) + "' is not a number");
        return -1;
    }
    double raw = d.multiple < 1 ? value * static_cast<double>(nearest(1 / d.multiple)) : value / d.multiple;
    std::string shown(digits);
    if (!within_exact(raw) || !scalar_size_ok(d)) {
        // Far beyond every format (1e300, 2^63): refused before any conversion to an integer.
        set_error(error, "value " + shown + " is outside " + range_text(d));
        return -1;
    }
    auto rounded = static_cast<double>(nearest(raw));
    // Decimal input is seldom exact in binary: 0.29 x 100 is 28.999999999999996, which the
    // tolerance takes as 29. 12.34 at a multiple of 0.1 gives 123.4, which is refused.
    if (std::fabs(raw - rounded) > 1e-6 * std::max(1.0, std::fabs(raw))) {
        desc_value step;
        step.data = &d;
        // One raw count, scaled, is the step named in the message.
        step.number = scaled(d, 1);
        set_error(error, "value " + shown + " is not a multiple of " + number_text(step) +
                             (unit.empty() ? "" : " " + std::string(unit)));
        return -1;
    }
    if (rounded < static_cast<double>(d.minimum) || rounded > static_cast<double>(d.maximum) ||
        (!d.states.empty() && !find_state(d.states, static_cast<uint64_t>(static_cast<int64_t>(rounded))))) {
        set_error(error, "value " + shown + " is outside " + range_text(d));
        return -1;
    }
    uint64_t code = static_cast<uint64_t>(static_cast<int64_t>(rounded));
    // The mask cuts the 64-bit two's complement form to the size of the type: -2 in one byte
    // becomes 0xFE.
    return put_code(d, code & all_ones(d), out, error);
}

// Only turns text into bytes; whether they make a real date or time is left to describe_check in
// encode_at, so 2023-02-29 passes here. b needs room for seven bytes.
bool parse_calendar(const desc_data& d, std::string_view text, uint8_t* b)
{
    unsigned y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
    int n = 0;
    std::string t(text);
    size_t len = d.max_size;
    bool ok = false;
    if (d.kind == desc_kind::date) {
        ok = std::sscanf(t.c_str(), "%5u-%2u-%2u%n", &y, &mo, &da, &n) == 3;
    } else if (d.kind == desc_kind::time) {
        // The hour has no width limit, unlike the minutes, so a plain time may have a three-digit
        // hour, up to the 255 that its byte can hold.
        ok = len == 2 ? std::sscanf(t.c_str(), "%u:%2u%n", &h, &mi, &n) == 2
                      : std::sscanf(t.c_str(), "%u:%2u:%2u%n", &h, &mi, &s, &n) == 3;
    } else {
        // Index 10 is the character right after YYYY-MM-DD, so a space there is accepted in place
        // of the T.
        if (t.size() > 10 && t[10] == ' ') {
            t[10] = 'T';
        }
        ok = len == 6 ? std::sscanf(t.c_str(), "%5u-%2u-%2uT%2u:%2u%n", &y, &mo, &da, &h, &mi, &n) == 5
                      : std::sscanf(t.c_str(), "%5u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &da, &h, &mi, &s, &n) == 6;
    }
    // %n stores how many characters were used, so anything after the value, as in 12:30x, is
    // refused. Five digits allow a year up to 99999, while its two bytes end at 65535.
    if (!ok || static_cast<size_t>(n) != t.size() || y > 0xFFFF) {
        return false;
    }
    uint8_t* p = b;
    if (d.kind != desc_kind::time) {
        p[0] = static_cast<uint8_t>(y >> 8);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>(mo);
        p[3] = static_cast<uint8_t>(da);
        p += 4;
    }
    if (d.kind != desc_kind::date) {
        if (h > 255) {
            return false;
        }
        p[0] = static_cast<uint8_t>(h);
        p[1] = static_cast<uint8_t>(mi);
        if ((d.kind == desc_kind::time && len == 3) || (d.kind == desc_kind::date_time && len == 7)) {
            p[2] = static_cast<uint8_t>(s);
        }
    }
    return true;
}

const char* calendar_example(const desc_data& d)
{
    if (d.kind == desc_kind::date) {
        return "2024-02-29";
    }
    if (d.kind == desc_kind::time) {
        return d.max_size == 2 ? "12:30" : "12:30:00";
    }
    return d.max_size == 6 ? "2024-06-01T12:30" : "2024-06-01T12:30:00";
}

// Compares the number of bytes with the type but not their meaning, which describe_check_write
// judges for writes. After an error, out may already hold some of the bytes.
int encode_hex(const desc_data& d, std::string_view hex, std::span<uint8_t> out, std::string* error)
{
    if (hex.size() % 2 != 0 || hex.empty()) {
        set_error(error, "0x" + std::string(hex) + " is not a whole number of bytes");
        return -1;
    }
    size_t n = hex.size() / 2;
    if (n < d.min_size || n > d.max_size || n > out.size()) {
        char buf[96];
        // At most 32 digits are quoted, so that long input does not push the sizes out of the
        // buffer.
        std::snprintf(buf, sizeof buf, "0x%.*s has %zu bytes, the value takes %u..%u", static_cast<int>(std::min<size_t>(hex.size(), 32)),
                      hex.data(), n, static_cast<unsigned>(d.min_size), static_cast<unsigned>(d.max_size));
        set_error(error, buf);
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned byte = 0;
        auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, byte, 16);
        // from_chars stops without an error at a bad second digit, as in 4G, so the end has to be
        // compared too.
        if (ec != std::errc() || end != hex.data() + 2 * i + 2) {
            set_error(error, "0x" + std::string(hex) + " is not hex");
            return -1;
        }
        out[i] = static_cast<uint8_t>(byte);
    }
    return static_cast<int>(n);
}

int encode_one_of(const desc_data& d, std::string_view text, std::span<uint8_t> out, std::string* error, int depth)
{
    std::string states, first_error;
    for (const desc_field& alt : d.fields) {
        if (is_state_like(*alt.data)) {
            for (const desc_state& s : alt.data->states) {
                if (names_state(text, s)) {
                    // The code is written in the size of the alternative that lists the state,
                    // which need not be the size of the value beside it.
                    return put_code(*alt.data, s.code, out, error);
                }
            }
            std::string list = state_list(alt.data->states);
            states += states.empty() || list.empty() ? "" : ", ";
            states += list;
        }
    }
    for (const desc_field& alt : d.fields) {
        if (!is_state_like(*alt.data)) {
            // Each attempt has its own string, so a failed one leaves no message behind when a
            // later one succeeds.
            std::string e;
            int n = encode_at(*alt.data, text, out, &e, depth + 1);
            if (n >= 0) {
                return n;
            }
            if (first_error.empty()) {
                first_error = e;
            }
        }
    }
    if (first_error.empty()) {
        first_error = "unknown state '" + std::string(text) + "'";
    }
    set_error(error, states.empty() ? first_error : first_error + " (or one of: " + states + ")");
    return -1;
}

void ask_for_hex(const desc_data& d, std::string* error)
{
    // A least size of 2 shows 0x0000; a size of 0 is shown as one byte so that the sample is not a
    // bare 0x.
    set_error(error, "give this value as hex bytes, like 0x" + std::string(2 * std::max<size_t>(d.min_size, 1), '0'));
}

// An object of fields of fixed sizes as their values in order, separated by commas ("255,128,0"
// for a colour of red, green and blue), each held to its own type.
int encode_fields(const desc_data& d, std::string_view text, std::span<uint8_t> out, std::string* error, int depth)
{
    std::string keys;
    bool fixed = !d.fields.empty();
    for (const desc_field& field : d.fields) {
        keys += (keys.empty() ? "" : ", ") + describe_field_key(field.name, field.short_name);
        // Values typed in order do not tell the length of a varying field, so one such field sends
        // the whole object to hex input.
        fixed = fixed && field.data != nullptr && field.data->min_size == field.data->max_size;
    }
    if (!fixed) {
        ask_for_hex(d, error);
        return -1;
    }
    const size_t commas = static_cast<size_t>(std::count(text.begin(), text.end(), ','));
    // Counting first gives one message that names all the fields. It also means that a field whose
    // own text needs a comma cannot be given this way.
    if (commas + 1 != d.fields.size()) {
        set_error(error, "expected " + std::to_string(d.fields.size()) + " values separated by commas (" + keys +
                             "), or hex bytes");
        return -1;
    }
    size_t offset = 0;
    for (const desc_field& field : d.fields) {
        const size_t comma = text.find(',');
        const std::string_view part = trim(text.substr(0, comma));
        std::string part_error = part.empty() ? "no value given" : "no room for the value";
        // A subspan that starts past the end is undefined, so offset is tested before it is taken.
        // part_error already holds the message for whichever test fails.
        int n = !part.empty() && offset <= out.size()
                    ? encode_at(*field.data, part, out.subspan(offset), &part_error, depth + 1)
                    : -1;
        if (n < 0) {
            set_error(error, describe_field_key(field.name, field.short_name) + ": " + part_error);
            return -1;
        }
        // With one-byte fields, 255,128,0 is written at offsets 0, 1 and 2, and 3 is returned.
        offset += static_cast<size_t>(n);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return static_cast<int>(offset);
}

int encode_at(const desc_data& d, std::string_view text, std::span<uint8_t> out, std::string* error, int depth)
{
    if (depth > max_depth) {
        set_error(error, "description nested too deeply");
        return -1;
    }
    switch (d.kind) {
    case desc_kind::state:
        for (const desc_state& s : d.states) {
            if (names_state(text, s)) {
                return put_code(d, s.code, out, error);
            }
        }
        set_error(error, "unknown state '" + std::string(text) + "', expected one of: " + state_list(d.states));
        return -1;
    case desc_kind::numeric_value: {
        double value = 0;
        if (parse_double(text, &value)) {
            for (const desc_state& s : d.states) {
                double v = 0;
                // Compared as numbers and not as text, so 0.10 finds the key 0.1.
                if (parse_double(s.key, &v) && std::fabs(v - value) <= 1e-12 * std::max(1.0, std::fabs(v))) {
                    return put_code(d, s.code, out, error);
                }
            }
        }
        set_error(error, "'" + std::string(text) + "' is not one of: " + state_list(d.states));
        return -1;
    }
    case desc_kind::number:
        return encode_number(d, text, out, error);
    case desc_kind::level: {
        int64_t level = 0;
        std::string_view digits = text;
        // Both 3 and Level 3 are accepted, the prefix in any case.
        if (digits.size() > 6 && iequals(digits.substr(0, 6), "level ")) {
            digits.remove_prefix(6);
        }
        if (!parse_int(digits, &level) || level < d.minimum || level > d.maximum) {
            set_error(error, "level " + std::string(text) + " is outside " + std::to_string(d.minimum) + ".." +
                                 std::to_string(d.maximum));
            return -1;
        }
        // The reverse of decode_code: base 0x31, minimum 1 and level 3 give 0x31 + 2 = 0x33.
        return put_code(d, d.base + (static_cast<uint64_t>(level) - static_cast<uint64_t>(d.minimum)), out, error);
    }
    case desc_kind::date:
    case desc_kind::time:
    case desc_kind::date_time: {
        uint8_t b[8] = {};
        // Must come first: parse_calendar picks its pattern by the size, and the span over b
        // relies on at most seven bytes.
        if (!calendar_size_ok(d)) {
            set_error(error, "the description gives this date or time a size it cannot have");
            return -1;
        }
        // Decoding the bytes again applies the same day, hour and minute limits as reading does,
        // which is where 2023-02-29 is refused.
        if (!parse_calendar(d, text, b) || !describe_check(d, std::span<const uint8_t>(b, d.max_size))) {
            set_error(error, "'" + std::string(text) + "' is not a valid value like " + calendar_example(d));
            return -1;
        }
        if (out.size() < d.max_size) {
            set_error(error, "no room for the value");
            return -1;
        }
        // out is touched only after the checks have passed.
        std::copy_n(b, d.max_size, out.begin());
        return d.max_size;
    }
    case desc_kind::one_of:
        return encode_one_of(d, text, out, error, depth);
    case desc_kind::object:
        return encode_fields(d, text, out, error, depth);
    // Raw bytes, bitmaps and arrays have no text form, so they are asked for as hex.
    default:
        ask_for_hex(d, error);
        return -1;
    }
}

// The default code of a scalar: its first state, zero or its minimum, its first level.
uint64_t scalar_default(const desc_data& d)
{
    if (!d.states.empty()) {
        return d.states.front().code;
    }
    if (d.kind == desc_kind::level) {
        return d.base;
    }
    if (d.kind != desc_kind::number) {
        return 0;
    }
    // A range of 5 to 10 starts at 5, and one of -20 to -5 at -20, which the mask turns into 0xEC
    // in one byte.
    uint64_t code = static_cast<uint64_t>(d.minimum <= 0 && d.maximum >= 0 ? 0 : d.minimum);
    return code & all_ones(d);
}

// Builds starting bytes part by part and returns their number, or -1 when they do not fit. One
// failing part fails the whole, and out may then be partly written.
int default_at(const desc_data& d, std::span<uint8_t> out, int depth)
{
    if (depth > max_depth || out.size() < d.min_size) {
        return -1;
    }
    switch (d.kind) {
    case desc_kind::state:
    case desc_kind::numeric_value:
    case desc_kind::number:
    case desc_kind::level:
        if (d.kind == desc_kind::number && !scalar_size_ok(d)) {
            return -1;
        }
        return put_code(d, scalar_default(d), out, nullptr);
    case desc_kind::bitmap:
        if (out.size() < d.max_size) {
            return -1;
        }
        // Cleared first, so bits that no field covers are 0.
        std::fill_n(out.begin(), d.max_size, uint8_t{0});
        for (const desc_field& f : d.fields) {
            if (f.index < d.max_size && f.mask != 0) {
                unsigned shift = static_cast<unsigned>(__builtin_ctz(f.mask));
                uint64_t bits = scalar_default(*f.data) << shift;
                // Replaces only the bits under the mask, so fields that share a byte keep each
                // other's defaults.
                out[f.index] = static_cast<uint8_t>((out[f.index] & ~f.mask) | (bits & f.mask));
            }
        }
        return d.max_size;
    case desc_kind::raw:
        // The shortest form the type allows, so one that may be empty gives 0 bytes.
        std::fill_n(out.begin(), d.min_size, uint8_t{0});
        return d.min_size;
    case desc_kind::date:
    case desc_kind::time:
    case desc_kind::date_time: {
        static constexpr uint8_t start[7] = {0x07, 0xE8, 1, 1, 0, 0, 0}; // 2024-01-01T00:00:00
        if (!calendar_size_ok(d) || out.size() < d.max_size) {
            return -1;
        }
        // start + 4 skips the date, which leaves midnight for a time; a date takes just the first
        // four bytes.
        std::copy_n(d.kind == desc_kind::time ? start + 4 : start, d.max_size, out.begin());
        return d.max_size;
    }
    case desc_kind::object: {
        size_t offset = 0;
        for (const desc_field& f : d.fields) {
            int n = default_at(*f.data, out.subspan(offset), depth + 1);
            if (n < 0) {
                return -1;
            }
            offset += static_cast<size_t>(n);
        }
        return static_cast<int>(offset);
    }
    case desc_kind::array: {
        if (!d.item) {
            return -1;
        }
        // The least number allowed, but one item where the list may be empty and has a maximum.
        // With both at 0 the list stays empty.
        size_t count = std::max<size_t>(d.min_items, d.max_items > 0 ? 1 : 0);
        size_t offset = 0;
        for (size_t i = 0; i < count; i++) {
            int n = default_at(*d.item, out.subspan(offset), depth + 1);
            if (n < 0) {
                return -1;
            }
            offset += static_cast<size_t>(n);
        }
        return static_cast<int>(offset);
    }
    case desc_kind::one_of:
        // A value rather than a special code where the type has one.
        for (const desc_field& alt : d.fields) {
            if (!is_state_like(*alt.data)) {
                // The first value alternative decides; if its default does not fit, the others are
                // not tried.
                return default_at(*alt.data, out, depth + 1);
            }
        }
        return d.fields.empty() ? -1 : default_at(*d.fields.front().data, out, depth + 1);
    }
    return -1;
}

// A unit of measure, not a word that only names what is counted ("digit").
bool is_measure(std::string_view unit) { return !unit.empty() && unit != "digit"; }

// "noData" -> "no_data": the Appendix's keys as JSON keys.
std::string json_key(std::string_view key)
{
    std::string out;
    for (char c : key) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            out += '_';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        out += c;
    }
    return out;
}

// The EPCs that scale data, in order; their number.
size_t coefficients_of(const desc_data& d, uint8_t (&epcs)[4])
{
    size_t n = 0;
    for (uint8_t epc : d.coefficients) {
        // Zero marks an unused place, and the limit keeps n within the four entries of epcs.
        if (epc != 0 && n < 4) {
            epcs[n++] = epc;
        }
    }
    return n;
}

// A count the coefficients make an amount: in its unit where the answer holds them, else the
// count as sent with the properties that would scale it named, never a count labelled kWh.
void render_scaled(const desc_value& v, std::span<const uint8_t> epcs, const desc_scale_lookup& scale,
                   nlohmann::json* j)
{
    // A missing lookup and a factor of 0 are treated alike: the scale is not known and the count
    // is shown as sent.
    double factor = scale ? scale(epcs) : 0;
    if (factor > 0) {
        // Twelve digits: 12345 x 0.1 is 1234.5, not the binary neighbour of it.
        char text[32];
        std::snprintf(text, sizeof text, "%.12g", v.number * factor);
        (*j)["value"] = std::strtod(text, nullptr);
        if (is_measure(v.unit)) {
            (*j)["unit"] = v.unit;
        }
        return;
    }
    (*j)["value"] = v.integral ? nlohmann::json(nearest(v.number)) : nlohmann::json(v.number);
    nlohmann::json named = nlohmann::json::array();
    for (uint8_t epc : epcs) {
        // Lists the EPCs whose values are needed to scale the count; no unit is given on this
        // path.
        named.push_back(hex_code(epc, 2));
    }
    (*j)["scaled_by"] = std::move(named);
}

} // namespace

// Does not fail outright: problems appear as flags on the result or on its children, which callers
// have to look at.
desc_value describe_decode(const desc_data& data, std::span<const uint8_t> edt) { return decode_at(data, edt, 0); }

// Renders one value and calls itself for its children, so nested values have the same keys as the
// outermost. The order of the cases matters: oversized comes first, then special codes, then
// invalid values, then the form.
nlohmann::json describe_render_json(const desc_value& v, const desc_scale_lookup& scale)
{
    nlohmann::json j = nlohmann::json::object();
    if (v.oversized) {
        // Longer than its type: what it holds is not known, so nothing of it is shown.
        j["oversized"] = true;
        return j;
    }
    // Two digits for each byte of the type, so a two-byte code gets four; the bounds keep it
    // between one byte and the eight that a code can hold.
    const std::string code = hex_code(v.code, v.data ? std::clamp(2 * static_cast<int>(v.data->max_size), 2, 16) : 2);
    bool is_code = v.data && (v.data->kind == desc_kind::state || v.data->kind == desc_kind::numeric_value ||
                              v.data->kind == desc_kind::number || v.data->kind == desc_kind::level);
    // Null stands for no value unless a case below replaces it.
    j["value"] = nullptr;
    if (!v.special.empty()) {
        j["special"] = json_key(v.special);
        if (v.state && !v.state->label.empty()) {
            j["label"] = v.state->label;
        }
    } else if (v.invalid && v.form != desc_form::fields && v.form != desc_form::items) {
        // Not a value of its type (a date that is no date, an unlisted code): nothing to show but what was read.
        if (is_code && !v.truncated) {
            // Given under a key of its own, so that a reader does not take an unlisted code for a
            // proper value.
            j["code"] = code;
        }
    } else {
        switch (v.form) {
        case desc_form::number:
            if (v.data && v.data->kind == desc_kind::numeric_value) {
                // A code that stands for a number: a code, and the factor it names.
                j["value"] = code;
                j["scale"] = v.number;
            } else if (uint8_t epcs[4]; v.data && coefficients_of(*v.data, epcs) > 0) {
                render_scaled(v, std::span<const uint8_t>(epcs, coefficients_of(*v.data, epcs)), scale, &j);
            } else {
                // Going through the printed text gives the double nearest to the decimal shown, so
                // 12.3 does not appear with a tail of stray digits.
                j["value"] = v.integral ? nlohmann::json(nearest(v.number)) : nlohmann::json(std::stod(number_text(v)));
                if (is_measure(v.unit)) {
                    j["unit"] = v.unit;
                }
            }
            break;
        case desc_form::state:
            j["value"] = code;
            j["state"] = v.state->key;
            if (!v.state->label.empty()) {
                j["label"] = v.state->label;
            }
            break;
        case desc_form::text:
            j["value"] = v.text;
            break;
        case desc_form::fields: {
            nlohmann::json fields = nlohmann::json::object();
            for (const desc_value& c : v.children) {
                fields[describe_field_key(c.name, c.short_name)] = describe_render_json(c, scale);
            }
            j["value"] = std::move(fields);
            break;
        }
        case desc_form::items: {
            nlohmann::json items = nlohmann::json::array();
            for (const desc_value& c : v.children) {
                items.push_back(describe_render_json(c, scale));
            }
            j["value"] = std::move(items);
            // A negative number means that decode_object found no mismatch, so there is nothing to
            // report.
            if (v.declared_items >= 0) {
                j["count"] = v.declared_items;
                j["present"] = v.children.size();
            }
            break;
        }
        case desc_form::none:
            break;
        }
    }
    if (v.truncated || (v.declared_items >= 0 && static_cast<size_t>(v.declared_items) > v.children.size())) {
        j["truncated"] = true;
        if (v.form == desc_form::none) {
            j.erase("value"); // nothing of it arrived
        }
    }
    // The list holds more than its count says; the items are still shown, unlike a value too long
    // for its type, of which nothing is.
    if (v.declared_items >= 0 && static_cast<size_t>(v.declared_items) < v.children.size()) {
        j["oversized"] = true;
    }
    if (v.invalid) {
        j["invalid"] = true;
    }
    return j;
}

std::string describe_field_key(std::string_view name, std::string_view short_name)
{
    // The short name wins where there is one. encode_fields uses the same key in its messages, so
    // they match the JSON output.
    return describe_json_name(short_name.empty() ? name : short_name);
}

std::string describe_json_name(std::string_view name)
{
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    // Keeps the leading run of letters, digits and underscores: "charge (W)" gives charge, while
    // "(x) y" has no such run and becomes _x__y below.
    std::string out(name.begin(), std::find_if_not(name.begin(), name.end(), is_word));
    if (out.empty()) {
        // Nothing usable at its start: every other character becomes an underscore.
        std::transform(name.begin(), name.end(), std::back_inserter(out), [&](char c) { return is_word(c) ? c : '_'; });
    }
    return out;
}

std::string describe_render_text(const desc_value& v)
{
    std::string s;
    // A value with children goes on instead, so that the parts which arrived are shown and the
    // note is added at the end.
    if (v.truncated && v.children.empty()) {
        return "truncated";
    }
    if (v.oversized) {
        return "extra bytes";
    }
    if (!v.special.empty()) {
        // The description's label comes first. noData gets words of its own because the decoder
        // can set it without a state.
        if (v.state && !v.state->label.empty()) {
            s = v.state->label;
        } else if (v.special == "noData") {
            s = "no data";
        } else {
            s = v.special;
        }
    } else {
        switch (v.form) {
        case desc_form::number:
            s = number_text(v);
            if (!v.unit.empty()) {
                s += ' ';
                s += v.unit;
            }
            break;
        case desc_form::state:
            s = v.state->label.empty() ? v.state->key : v.state->label;
            break;
        case desc_form::text:
            s = v.text;
            break;
        case desc_form::fields:
        case desc_form::items:
            s = v.form == desc_form::items ? "[" : "";
            for (size_t i = 0; i < v.children.size(); i++) {
                s += i ? ", " : "";
                if (v.form == desc_form::fields) {
                    // Text prefers the long name, the reverse of describe_field_key.
                    s += v.children[i].name.empty() ? v.children[i].short_name : v.children[i].name;
                    s += ": ";
                }
                s += describe_render_text(v.children[i]);
            }
            s += v.form == desc_form::items ? "]" : "";
            break;
        case desc_form::none: {
            char buf[40];
            // Reached for values that matched nothing; the code was stored by decode_code before
            // it judged it.
            std::snprintf(buf, sizeof buf, "invalid (0x%llX)", static_cast<unsigned long long>(v.code));
            s = buf;
            break;
        }
        }
    }
    if (v.truncated) {
        s += " (truncated)";
    }
    return s;
}

// Hex is recognised before the type is looked at, so 0x41 means bytes for any kind and is not
// compared with state names. A bare 0x has no digits and goes on as ordinary text.
int describe_encode(const desc_data& data, std::string_view text, std::span<uint8_t> out, std::string* error)
{
    text = trim(text);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return encode_hex(data, text.substr(2), out, error);
    }
    if (text.empty()) {
        set_error(error, "no value given");
        return -1;
    }
    return encode_at(data, text, out, error, 0);
}

int describe_encode_property(const desc_property& property, std::string_view text, std::span<uint8_t> out,
                             std::string* error)
{
    // property.data is dereferenced, so a property without a description must not be passed here,
    // while describe_check_write accepts one.
    int n = describe_encode(*property.data, text, out, error);
    // The message from below does not know the property, so its name and EPC are added, like " for
    // tank_capacity (0xE2)".
    if (n < 0 && error) {
        char epc[16];
        std::snprintf(epc, sizeof epc, " (0x%02X)", property.epc);
        *error += " for ";
        *error += property.name;
        *error += epc;
    }
    return n;
}

bool describe_check_write(const desc_property& property, std::span<const uint8_t> edt, std::string* error)
{
    // Without a description there is nothing to hold the bytes to, so they pass.
    if (property.data == nullptr || describe_check(*property.data, edt, true)) {
        return true;
    }
    char epc[16];
    std::snprintf(epc, sizeof epc, " (0x%02X)", property.epc);
    // At most 16 bytes are quoted, and the dots show that more followed.
    std::string shown = hex_text(edt.first(std::min<size_t>(edt.size(), 16)), hex_style::prefixed);
    if (edt.size() > 16) {
        shown += "...";
    }
    set_error(error, shown + " is not a value that may be written to " + std::string(property.name.view()) + epc);
    return false;
}

int describe_encode_write(const desc_property& property, std::string_view text, std::span<uint8_t> out,
                          std::string* error)
{
    int n = describe_encode_property(property, text, out, error);
    // Encoding alone accepts a read-only state, or hex of the right length with any content; the
    // check on the result refuses what may not be written. In that case -1 is returned although
    // out already holds the bytes.
    if (n >= 0 && !describe_check_write(property, std::span<const uint8_t>(out.data(), static_cast<size_t>(n)), error)) {
        return -1;
    }
    return n;
}

// The read_only mark of a state is not consulted, so a default that is to be sent still needs
// describe_check_write.
int describe_default(const desc_data& data, std::span<uint8_t> out) { return default_at(data, out, 0); }

bool describe_check(const desc_data& data, std::span<const uint8_t> edt, bool for_write)
{
    // Only the verdict is kept; the decoded value is dropped, so callers that need it decode the
    // bytes themselves.
    return special_or_invalid_ok(describe_decode(data, edt), for_write);
}
