// Times of the history: milliseconds since the epoch (UTC) inside, ISO 8601 or
// relative ("-24h") from people, and hours and days by the local time zone (TZ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "2027-01-03", "2027-01-03T12:00", "2027-01-03T12:00:05Z", "...+01:00" (no zone:
// local time), "now", or now minus a count of s, m, h, d or w ("-24h", "-7d").
std::optional<int64_t> parse_history_time(std::string_view text, int64_t now_ms);

// A bucket width: "raw" (0), "5m", "1h", "1d" and other counts of s, m, h, d; in seconds.
std::optional<int64_t> parse_history_every(std::string_view text);
// The width as written back: "raw", "5m", "1h", "1d".
std::string history_every_text(int64_t seconds);

// "2027-01-03T12:00:00Z"; with milliseconds when the time has some.
std::string history_utc_text(int64_t ms);
// The local time with its offset: "2027-01-02T00:00:00+01:00".
std::string history_local_text(int64_t ms);

// The start of the local hour or day (width 3600 or 86400) that holds ms, and of the
// one after it; any other width is counted from the epoch. A day is 23 or 25 hours
// where the clocks change.
int64_t local_period_start(int64_t ms, int64_t width_s);
int64_t local_period_next(int64_t start_ms, int64_t width_s);

// The zone's name as the outputs give it: TZ, else /etc/localtime's target, else "UTC".
std::string local_zone_name();
