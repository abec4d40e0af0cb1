/*
 * Gathers values into time buckets and packs them into a compact byte string, which
 * unpack_buckets() reads back. An entry is a slot number, a count, a byte of four two-bit kinds,
 * then minimum, maximum, sum and last value, each written by a put_ helper or as text. What the
 * maximum implies is left out on writing and rebuilt on reading, so both sets of rules must stay
 * in step. day_start and width are not stored: both calls need the same ones.
 */
#include "service/history_buckets.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>

namespace {

// In bytes. pack_bucket() cuts a text to this and unpack_buckets() stops at a longer one, so
// lowering it would make longer texts already packed unreadable.
constexpr size_t TEXT_MAX = 1024;

// How each of an entry's four values is written: two bits each in one byte.
enum value_kind : uint8_t { absent = 0, whole = 1, real = 2, text = 3 };

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02.
void put_varint(uint64_t value, std::string* out)
{
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

// False when the bytes end inside a number or a tenth byte still asks for more. The position has
// moved even then, so a caller cannot simply retry.
bool get_varint(std::span<const uint8_t> bytes, size_t* at, uint64_t* value)
{
    uint64_t result = 0;
    for (unsigned shift = 0; shift < 64 && *at < bytes.size(); shift += 7) {
        const uint8_t byte = bytes[(*at)++];
        result |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

// Moves the sign to the lowest bit so that small negative numbers stay short as varints: 0, -1, 1,
// -2 become 0, 1, 2, 3.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

value_kind kind_of(const std::optional<double>& number)
{
    if (!number) {
        return absent;
    }
    double rounded = std::nearbyint(*number);
    // Below 9.0e15, just under 2^53, a whole double converts to int64_t and back exactly. Infinity
    // fails the limit and NaN the comparison, so both count as real.
    return rounded == *number && std::fabs(rounded) < 9.0e15 ? whole : real;
}

constexpr uint8_t AS_DOUBLE = 0xFF; // a real number of more decimals than DECIMALS_MAX: its 8 bytes follow
constexpr uint8_t DECIMALS_MAX = 6;
constexpr double powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
static_assert(std::size(powers_of_ten) == DECIMALS_MAX + 1);

// A real number as its count of decimals and the whole number it is times ten to that
// (a reading in kWh of three decimals takes four or five bytes, not eight), else whole.
void put_number(value_kind kind, double number, std::string* out)
{
    if (kind == whole) {
        put_varint(zigzag(static_cast<int64_t>(number)), out);
        return;
    }
    if (kind != real) {
        return;
    }
    // Takes the fewest decimals that give back exactly this double under the same division
    // get_number() does. For 1.25, one decimal gives 12 / 10 and fails; two give 125 / 100, stored
    // as the byte 2 and the varint of 250, three bytes in all.
    for (uint8_t decimals = 1; decimals <= DECIMALS_MAX; ++decimals) {
        const double scaled = number * powers_of_ten[decimals];
        const double rounded = std::nearbyint(scaled);
        if (std::fabs(rounded) < 9.0e15 && rounded / powers_of_ten[decimals] == number) {
            out->push_back(static_cast<char>(decimals));
            put_varint(zigzag(static_cast<int64_t>(rounded)), out);
            return;
        }
    }
    out->push_back(static_cast<char>(AS_DOUBLE));
    char bytes[8];
    std::memcpy(bytes, &number, sizeof bytes);
    out->append(bytes, sizeof bytes);
}

// An absent value takes no bytes: number stays unset and the result is still true.
bool get_number(std::span<const uint8_t> bytes, size_t* at, value_kind kind, std::optional<double>* number)
{
    if (kind == whole) {
        uint64_t v = 0;
        if (!get_varint(bytes, at, &v)) {
            return false;
        }
        *number = static_cast<double>(unzigzag(v));
    } else if (kind == real) {
        if (*at >= bytes.size()) {
            return false;
        }
        const uint8_t decimals = bytes[(*at)++];
        if (decimals >= 1 && decimals <= DECIMALS_MAX) {
            uint64_t v = 0;
            if (!get_varint(bytes, at, &v)) {
                return false;
            }
            *number = static_cast<double>(unzigzag(v)) / powers_of_ten[decimals];
            return true;
        }
        // Any other leading byte is refused, as is a double with fewer than 8 bytes left.
        if (decimals != AS_DOUBLE || bytes.size() - *at < 8) {
            return false;
        }
        double v = 0;
        std::memcpy(&v, bytes.data() + *at, sizeof v);
        *at += 8;
        *number = v;
    }
    return true;
}

} // namespace

// Merges one value or a summary of n values; total is their sum, not their mean. numbers grows
// only with a total, so it can stay below count when texts are mixed in.
void history_bucket::add(int64_t at, std::optional<double> lo, std::optional<double> hi, std::optional<double> total,
                         std::optional<double> final_number, const std::string& final_text, uint64_t n)
{
    if (lo) {
        min = min ? std::min(*min, *lo) : *lo;
    }
    if (hi) {
        max = max ? std::max(*max, *hi) : *hi;
    }
    if (total) {
        sum += *total;
        numbers += n;
    }
    count += n;
    // At equal times the later call wins. Number and text are replaced together, so a text clears
    // an earlier number.
    if (at >= last_at) {
        last_at = at;
        last = final_number;
        last_text = final_text;
    }
}

void pack_bucket(const history_bucket& bucket, int64_t day_start, int64_t width, std::string* out)
{
    const std::optional<double> total = bucket.numbers != 0 ? std::optional<double>(bucket.sum) : std::nullopt;
    value_kind kinds[4] = {kind_of(bucket.min), kind_of(bucket.max), kind_of(total),
                           bucket.last ? kind_of(bucket.last) : bucket.last_text.empty() ? absent : text};
    // Left out where the maximum says it: a minimum equal to it, a last value equal to it,
    // and the sum of a bucket whose numbers all equal it (a value that held still, a counter).
    if (bucket.max) {
        const bool level = bucket.min == bucket.max;
        if (level) {
            kinds[0] = absent;
        }
        // The reader rebuilds a missing sum as maximum times count, so it is dropped only when
        // that gives exactly the same: maximum 5, count 3, sum 15.
        if (level && bucket.numbers != 0 && bucket.numbers == bucket.count &&
            bucket.sum == *bucket.max * static_cast<double>(bucket.count)) {
            kinds[2] = absent;
        }
        if (bucket.last == bucket.max) {
            kinds[3] = absent;
        }
    }
    // The time becomes a slot within the day: an hour after day_start, 3600000 ms, at a width of
    // 300000 is slot 12. bucket.t must not lie before day_start and must fall on a multiple of
    // width, as the remainder is lost.
    put_varint(static_cast<uint64_t>((bucket.t - day_start) / width), out);
    put_varint(bucket.count, out);
    // Minimum sits in the lowest bits, last value in the highest. Only maximum and sum present,
    // both real, gives 2 << 2 | 2 << 4 = 40.
    out->push_back(static_cast<char>(kinds[0] | kinds[1] << 2 | kinds[2] << 4 | kinds[3] << 6));
    put_number(kinds[0], bucket.min.value_or(0), out);
    put_number(kinds[1], bucket.max.value_or(0), out);
    put_number(kinds[2], total.value_or(0), out);
    if (kinds[3] == text) {
        const size_t length = std::min(bucket.last_text.size(), TEXT_MAX);
        put_varint(length, out);
        out->append(bucket.last_text.data(), length);
    } else {
        put_number(kinds[3], bucket.last.value_or(0), out);
    }
}

// Entries carry no length of their own, so the first one that does not read ends the loop and the
// buckets before it are returned. width must be above zero.
std::vector<history_bucket> unpack_buckets(std::span<const uint8_t> bytes, int64_t day_start, int64_t width)
{
    std::vector<history_bucket> buckets;
    size_t at = 0;
    while (at < bytes.size()) {
        uint64_t slot = 0;
        uint64_t count = 0;
        // Also makes sure the byte of kinds is there to read, and keeps the slot within a day: up
        // to 288 at a width of 300000.
        if (!get_varint(bytes, &at, &slot) || !get_varint(bytes, &at, &count) || at >= bytes.size() ||
            slot > 86400000 / static_cast<uint64_t>(width)) {
            break;
        }
        const uint8_t kinds = bytes[at++];
        history_bucket b;
        b.t = day_start + static_cast<int64_t>(slot) * width;
        b.count = count;
        std::optional<double> total;
        if (!get_number(bytes, &at, static_cast<value_kind>(kinds & 3), &b.min) ||
            !get_number(bytes, &at, static_cast<value_kind>((kinds >> 2) & 3), &b.max) ||
            !get_number(bytes, &at, static_cast<value_kind>((kinds >> 4) & 3), &total)) {
            break;
        }
        const auto last_kind = static_cast<value_kind>(kinds >> 6);
        if (last_kind == text) {
            uint64_t length = 0;
            if (!get_varint(bytes, &at, &length) || length > TEXT_MAX || bytes.size() - at < length) {
                break;
            }
            b.last_text.assign(reinterpret_cast<const char*>(bytes.data() + at), static_cast<size_t>(length));
            at += static_cast<size_t>(length);
        } else if (!get_number(bytes, &at, last_kind, &b.last)) {
            break;
        }
        // Undoes what pack_bucket() left out: a missing minimum means it equals the maximum, and
        // only then can a missing sum be rebuilt.
        if (b.max) {
            const bool level = !b.min;
            if (level) {
                b.min = b.max;
            }
            if (level && !total) {
                total = *b.max * static_cast<double>(count);
            }
            if (!b.last && b.last_text.empty()) {
                b.last = b.max;
            }
        }
        if (total) {
            b.sum = *total;
            b.numbers = count;
        }
        // The time of the last value is not stored. With the bucket's start in its place, a later
        // add() from that time on replaces the last value.
        b.last_at = b.t;
        buckets.push_back(std::move(b));
    }
    return buckets;
}
