/*
 * Converts history times and bucket widths between text and integers, and finds where hours and
 * days begin. Local times pass through mktime and localtime_r, so they follow the process's time
 * zone; times with a zone pass through timegm and gmtime_r, and an offset is applied by hand. The
 * parsers walk the text with a shared position and return nothing for input they can't use up
 * completely. Period starts feed back into the period functions: the start of one bucket is what
 * the next one is computed from.
 */
#include "service/history_time.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// Digits of text at pos, exactly count of them; advances pos.
bool take_number(std::string_view text, size_t* pos, size_t count, int* value)
{
    // On failure neither pos nor value is changed, so a caller could still try another form at the
    // same place.
    if (*pos + count > text.size()) {
        return false;
    }
    int number = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[*pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    *pos += count;
    *value = number;
    return true;
}

bool take_char(std::string_view text, size_t* pos, char wanted)
{
    if (*pos < text.size() && text[*pos] == wanted) {
        ++*pos;
        return true;
    }
    return false;
}

// "15m" and the like: the count and its unit in seconds; nothing for anything else.
std::optional<int64_t> span_seconds(std::string_view text)
{
    // Two characters are the least that hold a digit and a unit. Twelve leave at most eleven
    // digits, which times a week's seconds still fits int64_t.
    if (text.size() < 2 || text.size() > 12) {
        return std::nullopt;
    }
    int64_t count = 0;
    for (char c : text.substr(0, text.size() - 1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        count = count * 10 + (c - '0');
    }
    int64_t unit = 0;
    switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return std::nullopt;
    }
    return count * unit;
}

std::tm local_tm(int64_t ms)
{
    // Rounds down, not towards zero, so times before 1970 land in the right second: -1 ms gives
    // (-1 - 999) / 1000 = -1, not 0.
    std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

int64_t ms_of_local(std::tm parts)
{
    // -1 lets mktime work out whether summer time applies on that date. Parts is a copy, so the
    // caller's fields stay as they were when mktime normalises them.
    parts.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&parts)) * 1000;
}

} // namespace

std::optional<int64_t> parse_history_time(std::string_view text, int64_t now_ms)
{
    if (text == "now") {
        return now_ms;
    }
    if (!text.empty() && text[0] == '-') {
        std::optional<int64_t> span = span_seconds(text.substr(1));
        return span ? std::optional<int64_t>(now_ms - *span * 1000) : std::nullopt;
    }
    size_t pos = 0;
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    if (!take_number(text, &pos, 4, &year) || !take_char(text, &pos, '-') || !take_number(text, &pos, 2, &month) ||
        !take_char(text, &pos, '-') || !take_number(text, &pos, 2, &day)) {
        return std::nullopt;
    }
    if (take_char(text, &pos, 'T') || take_char(text, &pos, ' ')) {
        if (!take_number(text, &pos, 2, &hour) || !take_char(text, &pos, ':') || !take_number(text, &pos, 2, &minute)) {
            return std::nullopt;
        }
        if (take_char(text, &pos, ':')) {
            if (!take_number(text, &pos, 2, &second)) {
                return std::nullopt;
            }
            if (take_char(text, &pos, '.')) {
                size_t digits = 0;
                // The scale runs 100, 10, 1, then 0: ".5" adds 500 and ".1234" adds 123, the
                // fourth digit counting for nothing. A tenth digit is left unread and then fails
                // as a zone.
                int scale = 100;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
                    milli += (text[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                    ++digits;
                }
                if (digits == 0) {
                    return std::nullopt;
                }
            }
        }
    }
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // Nothing left to read means no zone was given, so the fields are local time.
    if (pos == text.size()) {
        std::tm asked = parts;
        int64_t local = ms_of_local(parts);
        // mktime turns February 30 into a day in March instead of failing. Converting back and
        // comparing the day of the month shows that.
        std::tm back = local_tm(local);
        if (back.tm_mday != asked.tm_mday) {
            return std::nullopt; // the 31st of a month that has 30 days
        }
        return local + milli;
    }
    int64_t offset_s = 0;
    if (!take_char(text, &pos, 'Z')) {
        int sign = 0;
        if (take_char(text, &pos, '+')) {
            sign = 1;
        } else if (take_char(text, &pos, '-')) {
            sign = -1;
        }
        int off_hours = 0, off_minutes = 0;
        if (sign == 0 || !take_number(text, &pos, 2, &off_hours)) {
            return std::nullopt;
        }
        (void)take_char(text, &pos, ':');
        // The colon before the minutes is optional, so "+0100" and "+01:00" read alike.
        if (!take_number(text, &pos, 2, &off_minutes) || off_hours > 14 || off_minutes > 59) {
            return std::nullopt;
        }
        offset_s = sign * (off_hours * 3600 + off_minutes * 60);
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    // timegm normalises parts in place, so the day asked for has to be copied first.
    std::tm asked = parts;
    std::time_t utc = timegm(&parts);
    if (parts.tm_mday != asked.tm_mday) {
        return std::nullopt;
    }
    // The offset is how far the local clock is ahead of UTC, hence subtracted: 12:00+01:00 is
    // 11:00 UTC.
    return (static_cast<int64_t>(utc) - offset_s) * 1000 + milli;
}

std::optional<int64_t> parse_history_every(std::string_view text)
{
    // Zero stands for no buckets and is reached by this word alone: "0s" fails the 60 second
    // minimum below.
    if (text == "raw") {
        return 0;
    }
    std::optional<int64_t> span = span_seconds(text);
    if (!span || *span < 60 || *span > 366 * 86400) {
        return std::nullopt;
    }
    return span;
}

std::string history_every_text(int64_t seconds)
{
    // Tested first because zero divides evenly by a day and would come out as "0d".
    if (seconds == 0) {
        return "raw";
    }
    // The largest unit that divides evenly wins: 5400 gives "90m", and a width entered as "1w"
    // comes back as "7d".
    if (seconds % 86400 == 0) {
        return std::to_string(seconds / 86400) + "d";
    }
    if (seconds % 3600 == 0) {
        return std::to_string(seconds / 3600) + "h";
    }
    if (seconds % 60 == 0) {
        return std::to_string(seconds / 60) + "m";
    }
    return std::to_string(seconds) + "s";
}

std::string history_utc_text(int64_t ms)
{
    std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    // Since seconds were rounded down, this is 0 to 999 even before 1970: -1 ms prints as
    // 23:59:59.999.
    auto milli = static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    if (milli != 0) {
        std::snprintf(text + n, sizeof text - n, ".%03dZ", milli);
    } else {
        std::snprintf(text + n, sizeof text - n, "Z");
    }
    return text;
}

std::string history_local_text(int64_t ms)
{
    std::tm parts = local_tm(ms);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    long offset = parts.tm_gmtoff;
    // The sign is split off first so that hours and minutes are both taken from a positive number:
    // -12600 gives "-03:30".
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return text;
}

int64_t local_period_start(int64_t ms, int64_t width_s)
{
    if (width_s != 3600 && width_s != 86400) {
        const int64_t width = width_s * 1000;
        // The second modulo keeps the remainder positive before the epoch: -1 ms in 5 minute
        // buckets starts at -300000, not at 0.
        return ms >= 0 ? ms - ms % width : ms - (ms % width + width) % width;
    }
    std::tm parts = local_tm(ms);
    parts.tm_min = 0;
    parts.tm_sec = 0;
    if (width_s == 86400) {
        parts.tm_hour = 0;
        return ms_of_local(parts);
    }
    // An hour of a zone whole hours from UTC starts where UTC's does; in the hour the
    // clocks go back, the local hour's number is seen twice: the UTC hour decides.
    std::tm with_offset = local_tm(ms);
    // Shifting by the offset before rounding handles zones with a half-hour offset: at +05:30, 0
    // ms is 05:30 local and its hour starts at -1800000.
    int64_t offset_ms = static_cast<int64_t>(with_offset.tm_gmtoff) * 1000;
    int64_t shifted = ms + offset_ms;
    int64_t start = shifted - ((shifted % 3600000) + 3600000) % 3600000 - offset_ms;
    return start;
}

int64_t local_period_next(int64_t start_ms, int64_t width_s)
{
    if (width_s != 86400) {
        // Hours: an hour on; the start of the hour after keeps an offset change inside it.
        return width_s == 3600 ? local_period_start(start_ms + 3600000 + 1800000, 3600) : start_ms + width_s * 1000;
    }
    std::tm parts = local_tm(start_ms + 12 * 3600000); // noon: safe from the clock change of the night
    // mktime carries an overflowing day into the next month, so January 32 becomes February 1.
    parts.tm_mday += 1;
    parts.tm_hour = 0;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    return ms_of_local(parts);
}

std::string local_zone_name()
{
    if (const char* zone = std::getenv("TZ"); zone != nullptr && *zone != '\0') {
        // A leading colon is allowed in TZ and is not part of the name.
        return zone[0] == ':' ? zone + 1 : zone;
    }
    char target[256];
    ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        // readlink writes no terminating zero, so the length it returns bounds the string.
        std::string path(target, static_cast<size_t>(n));
        size_t at = path.find("zoneinfo/");
        if (at != std::string::npos) {
            // Nine is the length of "zoneinfo/": a target ending in "zoneinfo/Asia/Tokyo" gives
            // "Asia/Tokyo".
            return path.substr(at + 9);
        }
    }
    return "UTC";
}
