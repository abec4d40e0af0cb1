// The history's answers as JSON, one text for every reader: the HTTP API
// (/api/history, /api/energy), the control socket's history and energy lines and
// through them the one-shot --history and --energy; and those answers as text and CSV.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class history_store;

using history_args = std::vector<std::pair<std::string, std::string>>;

struct history_answer {
    unsigned status = 200; // 400: a bad question, 404: nothing of that name
    std::string body;      // one line of JSON; {"error": ...} unless 200
};

// device=ID&property=KEY[&since=T][&until=T][&every=raw|5m|1h|1d] (since: -24h, until: now, every: 5m).
// store null: the service keeps no history.
history_answer history_series_answer(history_store* store, const history_args& args, int64_t now_ms);
// [since=T][&until=T][&every=1h|1d] (since: -30d, every: 1d).
history_answer history_energy_answer(history_store* store, const history_args& args, int64_t now_ms);

// "a=b&c=d%20e": its pairs, percent-decoded; at most 16 pairs of 256 bytes each are read.
history_args parse_query_text(std::string_view text);
// The pairs as a query text again, each value percent-encoded where it must be.
std::string query_text(const history_args& args);

// A history answer's JSON as the one-shot prints it: text (aligned columns), csv or
// one JSON line per point or row. False when text is no answer.
enum class history_format : uint8_t { text, csv, json };
bool print_history_answer(std::string_view json_text, bool energy, history_format format, std::string* out);
