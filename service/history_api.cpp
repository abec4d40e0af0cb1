/*
 * Answers questions about stored history as one-line JSON, and turns such JSON back into text, CSV
 * or JSON lines. A question travels as name and value pairs, which parse_query_text() reads from a
 * query and query_text() writes out again. Both answer functions check that there is a store, then
 * the arguments through read_range(), and only then query it; a failure becomes a status with an
 * "error" object. print_history_answer() relies on the key order and on the "points", "rows",
 * "unit", "tz" and "notes" keys written here, so the two sides must change together.
 */
#include "service/history_api.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "service/history_store.hpp"
#include "service/history_time.hpp"

namespace {

using json = nlohmann::ordered_json;

// Limits for parse_query_text(): pairs past the sixteenth are dropped, and a longer key or value
// is cut, not refused. The length counts decoded bytes, so %20 takes one.
constexpr size_t ARGS_MAX = 16;
constexpr size_t ARG_LENGTH_MAX = 256;

history_answer refusal(unsigned status, const std::string& why)
{
    json body;
    body["error"] = why;
    // The message may quote the caller's bytes. With the replace handler invalid UTF-8 becomes a
    // replacement character, where the default handler would make dump() throw.
    return {status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// With a repeated name the first pair wins. The result points into args, so it lasts only as long
// as args is left unchanged.
const std::string* arg_of(const history_args& args, std::string_view name)
{
    for (const auto& [key, value] : args) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// A number as the answers give it: kWh to the watt-hour's thousandth, anything else as it is.
json number_json(std::optional<double> number, double round_to = 0)
{
    // JSON has no NaN or infinity; these come out as null, like a missing number.
    if (!number || !std::isfinite(*number)) {
        return nullptr;
    }
    if (round_to > 0) {
        // With 1e-6, 1.23456789 is divided to 1234567.89, rounds to 1234568 and comes back as
        // about 1.234568.
        return std::round(*number / round_to) * round_to;
    }
    return *number;
}

// since, until and every of a question, with their defaults; a refusal when one does not parse.
bool read_range(const history_args& args, int64_t now_ms, const char* default_since, const char* default_every,
                int64_t* since, int64_t* until, int64_t* every, history_answer* refused)
{
    const std::string* since_text = arg_of(args, "since");
    const std::string* until_text = arg_of(args, "until");
    const std::string* every_text = arg_of(args, "every");
    // Both ends are read against the same now_ms. The defaults must be texts that parse: the
    // refusals below quote the argument itself, and that pointer is null when a default was used.
    std::optional<int64_t> from = parse_history_time(since_text != nullptr ? *since_text : default_since, now_ms);
    std::optional<int64_t> to = parse_history_time(until_text != nullptr ? *until_text : "now", now_ms);
    std::optional<int64_t> step = parse_history_every(every_text != nullptr ? *every_text : default_every);
    if (!from || !to) {
        *refused = refusal(400, "not a time: " + (!from ? *since_text : *until_text) +
                                    " (ISO 8601 like 2027-01-03T12:00:00Z, or relative like -24h, -7d)");
        return false;
    }
    if (!step) {
        *refused = refusal(400, "not a step: " + *every_text + " (raw, 5m, 1h or 1d)");
        return false;
    }
    // Equal ends are refused too. The caller's since, until and every are written only after this
    // last check.
    if (*to <= *from) {
        *refused = refusal(400, "the range ends before it starts");
        return false;
    }
    *since = *from;
    *until = *to;
    *every = *step;
    return true;
}

std::string dumped(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

history_answer history_series_answer(history_store* store, const history_args& args, int64_t now_ms)
{
    if (store == nullptr) {
        return refusal(404, "the service keeps no history (--history=off, or its database could not be opened)");
    }
    const std::string* device = arg_of(args, "device");
    const std::string* property = arg_of(args, "property");
    if (device == nullptr || device->empty()) {
        return refusal(400, "which device? device=ID");
    }
    int64_t since = 0, until = 0, every = 0;
    history_answer refused;
    // Read before the property is looked at, so a bad range is refused even when only the list of
    // properties is asked for, which does not use it.
    if (!read_range(args, now_ms, "-24h", "5m", &since, &until, &every, &refused)) {
        return refused;
    }
    if (property == nullptr || property->empty()) {
        // A device alone: the properties it has a history of.
        std::vector<std::string> properties = store->properties(*device);
        if (properties.empty()) {
            return refusal(404, "no history of a device " + *device);
        }
        json body;
        body["device"] = *device;
        body["properties"] = properties;
        return {200, dumped(body)};
    }
    history_series_result result = store->series(*device, *property, since, until, every);
    if (!result.error.empty()) {
        return refusal(result.not_found ? 404 : 400, result.error);
    }
    json body;
    body["device"] = *device;
    body["property"] = *property;
    body["title"] = result.info.title;
    body["unit"] = result.info.unit.empty() ? json(nullptr) : json(result.info.unit);
    body["every"] = history_every_text(every);
    json points = json::array();
    for (const history_point& p : result.points) {
        json point;
        point["t"] = history_utc_text(p.t);
        // A step of 0 means raw: each point is one value with its origin. With another step a
        // point is the summary of a bucket.
        if (every == 0) {
            // A number wins over a text, and a point with neither gives null.
            point["v"] = p.last ? number_json(p.last) : p.last_text.empty() ? json(nullptr) : json(p.last_text);
            point["origin"] = value_origin_name(p.origin);
        } else {
            point["min"] = number_json(p.min);
            point["max"] = number_json(p.max);
            point["mean"] = number_json(p.mean);
            point["last"] = p.last ? number_json(p.last) : p.last_text.empty() ? json(nullptr) : json(p.last_text);
            point["count"] = p.count;
        }
        points.push_back(std::move(point));
    }
    body["points"] = std::move(points);
    return {200, dumped(body)};
}

history_answer history_energy_answer(history_store* store, const history_args& args, int64_t now_ms)
{
    if (store == nullptr) {
        return refusal(404, "the service keeps no history (--history=off, or its database could not be opened)");
    }
    int64_t since = 0, until = 0, every = 0;
    history_answer refused;
    if (!read_range(args, now_ms, "-30d", "1d", &since, &until, &every, &refused)) {
        return refused;
    }
    // Steps that read_range() lets through but that are neither an hour nor a day stop here. The
    // step is in seconds: 3600 is 1h, 86400 is 1d.
    if (every != 3600 && every != 86400) {
        return refusal(400, "energy is given per hour or per day: every=1h or 1d");
    }
    history_energy_result result = store->energy(since, until, every);
    if (!result.error.empty()) {
        return refusal(400, result.error);
    }
    json body;
    body["unit"] = "kWh";
    body["tz"] = local_zone_name();
    json flows = json::array();
    // The energy_flow values start at 1 while the arrays of a row start at 0, so kwh[0] belongs to
    // the flow of value 1. The loop over the rows below adds 1 for the same reason.
    for (size_t f = 1; f <= ENERGY_FLOWS; ++f) {
        flows.push_back(energy_flow_name(static_cast<energy_flow>(f)));
    }
    body["flows"] = flows;
    json rows = json::array();
    for (const history_energy_row& row : result.rows) {
        json entry;
        entry["start"] = history_local_text(row.start);
        for (size_t f = 0; f < ENERGY_FLOWS; ++f) {
            // A flow not marked present is null, so a reader can tell it from a measured 0.
            entry[energy_flow_name(static_cast<energy_flow>(f + 1))] =
                row.present[f] ? number_json(row.kwh[f], 1e-6) : json(nullptr);
        }
        entry["gaps"] = row.gaps;
        rows.push_back(std::move(entry));
    }
    body["rows"] = std::move(rows);
    body["notes"] = result.notes;
    return {200, dumped(body)};
}

history_args parse_query_text(std::string_view text)
{
    auto decode = [](std::string_view part) {
        std::string out;
        for (size_t i = 0; i < part.size() && out.size() < ARG_LENGTH_MAX; ++i) {
            char c = part[i];
            auto hex = [](char h) {
                return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            };
            // Both digits must lie inside this part: %20 gives 2 * 16 + 0 = 32, a space, while a
            // %4 at the end or a %zz stays as written.
            if (c == '%' && i + 2 < part.size() + 0 && hex(part[i + 1]) >= 0 && hex(part[i + 2]) >= 0) {
                out += static_cast<char>(hex(part[i + 1]) * 16 + hex(part[i + 2]));
                i += 2;
            } else {
                out += c == '+' ? ' ' : c;
            }
        }
        return out;
    };
    history_args args;
    size_t start = 0;
    // A text ending in & leaves start equal to its size, where substr() is still valid and gives
    // an empty pair. Empty pairs are skipped and do not count towards the limit.
    while (start <= text.size() && args.size() < ARGS_MAX) {
        size_t end = text.find('&', start);
        std::string_view pair = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!pair.empty()) {
            // Split first and decode after, so an encoded & or = stays part of the value. Only the
            // first = separates: a=b=c gives the value b=c, and a name alone gets an empty value.
            size_t equals = pair.find('=');
            args.emplace_back(decode(pair.substr(0, equals)),
                              equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1)));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return args;
}

// Keys are written as they stand, so they must need no encoding.
std::string query_text(const history_args& args)
{
    std::string text;
    for (const auto& [key, value] : args) {
        text += text.empty() ? "" : "&";
        text += key + "=";
        for (char c : value) {
            // Unsigned, because std::isalnum is undefined for most negative values and %02X would
            // print a sign-extended char with eight digits. The byte 0xC3 becomes %C3.
            auto byte = static_cast<unsigned char>(c);
            // A plus is not in this list and goes out as %2B, since parse_query_text() would read
            // a bare one as a space.
            if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == ':' || c == '~') {
                text += c;
            } else {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
                text += escaped;
            }
        }
    }
    return text;
}

bool print_history_answer(std::string_view json_text, bool energy, history_format format, std::string* out)
{
    // With exceptions off, text that does not parse gives a discarded value, which is no object. A
    // refusal or a bare list of properties has no points and returns false as well, with out
    // untouched.
    json body = json::parse(json_text, nullptr, false);
    if (!body.is_object()) {
        return false;
    }
    const char* list = energy ? "rows" : "points";
    if (!body.contains(list) || !body[list].is_array()) {
        return false;
    }
    if (format == history_format::json) {
        for (const json& item : body[list]) {
            *out += dumped(item) + "\n";
        }
        return true;
    }
    // The columns: every key of the first item, in its order.
    std::vector<std::string> columns;
    // ordered_json keeps the order in which the answer was built, so the columns follow it. An
    // empty list still gets a header, of one column.
    if (!body[list].empty() && body[list][0].is_object()) {
        for (const auto& [key, value] : body[list][0].items()) {
            columns.push_back(key);
        }
    } else {
        columns = energy ? std::vector<std::string>{"start"} : std::vector<std::string>{"t"};
    }
    auto cell = [](const json& value) -> std::string {
        if (value.is_null()) {
            return "";
        }
        if (value.is_string()) {
            return value.get<std::string>();
        }
        // Six significant digits, in text and CSV alike: 1234.5678 prints as 1234.57. Integers go
        // through dumped() below and keep all their digits.
        if (value.is_number_float()) {
            char text[32];
            std::snprintf(text, sizeof text, "%.6g", value.get<double>());
            return text;
        }
        return dumped(value);
    };
    std::vector<std::vector<std::string>> table;
    table.push_back(columns);
    for (const json& item : body[list]) {
        std::vector<std::string> row;
        for (const std::string& column : columns) {
            row.push_back(item.is_object() && item.contains(column) ? cell(item[column]) : std::string());
        }
        table.push_back(std::move(row));
    }
    if (format == history_format::csv) {
        for (const auto& row : table) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) {
                // A comma, quote or line feed would break up the line, so such a field is quoted
                // and its inner quotes doubled: a"b becomes "a""b".
                bool quote = row[i].find_first_of(",\"\n") != std::string::npos;
                std::string value = row[i];
                if (quote) {
                    std::string escaped = "\"";
                    for (char c : value) {
                        escaped += c == '"' ? "\"\"" : std::string(1, c);
                    }
                    value = escaped + "\"";
                }
                line += (i == 0 ? "" : ",") + value;
            }
            *out += line + "\n";
        }
        return true;
    }
    // The table includes the header row, so a column is at least as wide as its name. Widths count
    // bytes, not characters.
    std::vector<size_t> widths(columns.size(), 0);
    for (const auto& row : table) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    if (!energy) {
        std::string unit = body.contains("unit") && body["unit"].is_string() ? " (" + body["unit"].get<std::string>() + ")" : "";
        *out += cell(body.value("device", json())) + " " + cell(body.value("property", json())) + unit + ", every " +
                cell(body.value("every", json())) + "\n";
    } else {
        *out += "kWh per " + std::string(body.value("tz", json("")).is_string() ? "period, " + body.value("tz", std::string()) : "") + "\n";
    }
    for (const auto& row : table) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            // A dash marks an empty cell. std::min keeps the unsigned subtraction below from
            // wrapping when the value is longer than the column, and the last column gets no
            // padding.
            std::string value = row[i].empty() ? "-" : row[i];
            line += (i == 0 ? "" : "  ") + value + (i + 1 < row.size() ? std::string(widths[i] - std::min(widths[i], value.size()), ' ') : "");
        }
        *out += line + "\n";
    }
    // Only history_energy_answer() writes notes, and only the text format prints them; the other
    // two have returned by now.
    if (body.contains("notes") && body["notes"].is_array()) {
        for (const json& note : body["notes"]) {
            *out += "note: " + cell(note) + "\n";
        }
    }
    return true;
}
