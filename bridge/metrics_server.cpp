/*
 * Serves the live model, the poller's counters and, when present, the bridge's and the history's
 * figures as one page in the Prometheus text format at GET /metrics. Each decoded value is turned
 * by value_sample into one labelled line under a family index, its number converted to the base
 * unit of that family. render_object gathers those lines per object, and metrics_text takes them
 * from the cache or renders them, then regroups them by family so that each metric stands under a
 * single header. Family indexes tie it all together: the built-in ones come first, and units met
 * at run time are appended behind them in a process-wide list that is never reordered, because
 * cached lines keep the index. The server's start has to succeed before a request can reach page,
 * which takes the figures anew each time.
 */
#include "bridge/metrics_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <span>

#include "bridge/ha_discovery.hpp"
#include "bridge/property_facts.hpp"
#include "describe/catalogue.hpp"
#include "text/utf8_text.hpp"

namespace {

// The metrics of the model's objects, one per quantity in its base unit. A counter is
// the cumulative reading of the gauge before it.
struct metric_family {
    // The full metric name, base unit included; a counter's ends in _total.
    const char* name;
    // Written as it stands into the TYPE line, so it has to be a type the text format knows.
    const char* type;
    // Goes into the HELP line without escaping, so a text here must hold no backslash and no line
    // end.
    const char* help;
};

// Indexes into families[] and, in metrics_text, into the texts gathered per metric. The order here
// must be the order of the rows there, and it is also the order of the metrics on the page. The
// underlying type is uint16_t because indexes past FAMILY_COUNT, for units met at run time, travel
// in the same variables.
enum family_index : uint16_t {
    FAMILY_POWER,
    FAMILY_ENERGY,
    FAMILY_ENERGY_TOTAL,
    FAMILY_REACTIVE_ENERGY,
    FAMILY_REACTIVE_ENERGY_TOTAL,
    FAMILY_POWER_CHANGE,
    FAMILY_POWER_PER_FREQUENCY,
    FAMILY_TEMPERATURE,
    FAMILY_CURRENT,
    FAMILY_VOLTAGE,
    FAMILY_CHARGE,
    FAMILY_RATIO,
    FAMILY_VOLUME,
    FAMILY_VOLUME_TOTAL,
    FAMILY_FLOW,
    FAMILY_DURATION,
    FAMILY_DURATION_TOTAL,
    FAMILY_FREQUENCY,
    FAMILY_ILLUMINANCE,
    FAMILY_ANGLE,
    FAMILY_ROTATION,
    // Where a number goes when it has neither a unit nor coefficients.
    FAMILY_VALUE,
    FAMILY_STATE,
    // Both the number of built-in families and the first index of the extra ones: with 23 built
    // in, the first unknown unit gets 23, the second 24.
    FAMILY_COUNT,
    // No index can reach this value: the extra families end at 23 + 256 - 1 = 278.
    NO_FAMILY = 0xFFFF,
};

// clang-format off
constexpr metric_family families[] = {
    // name                                             type       help
    { "tavrisk_power_watts",                            "gauge",   "Power, in watts." },
    { "tavrisk_energy_joules",                          "gauge",   "An amount of energy (a capacity, a setting, a remainder), in joules: kWh times 3600000." },
    { "tavrisk_energy_joules_total",                    "counter", "Cumulative energy, in joules: kWh times 3600000." },
    { "tavrisk_reactive_energy_var_seconds",            "gauge",   "An amount of reactive energy, in var seconds: kvarh times 3600000." },
    { "tavrisk_reactive_energy_var_seconds_total",      "counter", "Cumulative reactive energy, in var seconds: kvarh times 3600000." },
    { "tavrisk_power_change_watts_per_second",          "gauge",   "A rate of change of power, in watts per second." },
    { "tavrisk_power_per_frequency_watts_per_hertz",    "gauge",   "Power per frequency deviation, in watts per hertz." },
    { "tavrisk_temperature_celsius",                    "gauge",   "A temperature, in degrees Celsius." },
    { "tavrisk_current_amperes",                        "gauge",   "An electric current, in amperes." },
    { "tavrisk_voltage_volts",                          "gauge",   "A voltage, in volts." },
    { "tavrisk_charge_coulombs",                        "gauge",   "An electric charge, in coulombs: Ah times 3600." },
    { "tavrisk_ratio",                                  "gauge",   "A ratio from 0 to 1: a percentage divided by 100, a ppm reading times 0.000001." },
    { "tavrisk_volume_cubic_meters",                    "gauge",   "A volume, in cubic meters: litres divided by 1000." },
    { "tavrisk_volume_cubic_meters_total",              "counter", "Cumulative volume, in cubic meters." },
    { "tavrisk_flow_cubic_meters_per_second",           "gauge",   "A flow, in cubic meters per second: m3/h divided by 3600." },
    { "tavrisk_duration_seconds",                       "gauge",   "A duration, in seconds." },
    { "tavrisk_duration_seconds_total",                 "counter", "Cumulative time, in seconds." },
    { "tavrisk_frequency_hertz",                        "gauge",   "A frequency, in hertz." },
    { "tavrisk_illuminance_lux",                        "gauge",   "An illuminance, in lux." },
    { "tavrisk_angle_degrees",                          "gauge",   "An angle, in degrees." },
    { "tavrisk_rotation_speed_rpm",                     "gauge",   "A rotation speed, in revolutions per minute." },
    { "tavrisk_value",                                  "gauge",   "A number without a unit: a level, a count." },
    { "tavrisk_state",                                  "gauge",   "The state a property is in (the state label), always 1." },
};
// Catches a row added on one side alone. Two rows swapped still pass, and would put readings under
// the wrong name, so the order has to be checked by eye.
static_assert(std::size(families) == FAMILY_COUNT, "one family per index");

// Each unit the catalogue prints, the metric its readings go to and what one of it is
// worth in that metric's unit.
struct unit_metric {
    // Compared byte for byte with the unit a decoded value gives, case included: "kW" matches,
    // "KW" would become an extra family.
    std::string_view symbol;
    // Where a reading goes unless it is cumulative and the row has a counter.
    family_index gauge;
    family_index counter; // a cumulative reading's; NO_FAMILY: the gauge's
    // Multiplies the reading: 1.5 kW times 1000 is 1500 W.
    double factor;
};

// Units of one quantity share a family, so their factors must lead to the same base unit: 1 kWh
// times 3.6e6 and 3.6 MJ times 1e6 both give 3600000 joules. A quantity gets a counter only where
// a running total of it makes sense; a temperature has none.
constexpr unit_metric unit_metrics[] = {
    // symbol        gauge                         counter                        factor
    { "W",           FAMILY_POWER,                 NO_FAMILY,                     1       },
    { "kW",          FAMILY_POWER,                 NO_FAMILY,                     1000    },
    { "Wh",          FAMILY_ENERGY,                FAMILY_ENERGY_TOTAL,           3600    },
    { "kWh",         FAMILY_ENERGY,                FAMILY_ENERGY_TOTAL,           3.6e6   },
    { "MJ",          FAMILY_ENERGY,                FAMILY_ENERGY_TOTAL,           1e6     },
    { "kvarh",       FAMILY_REACTIVE_ENERGY,       FAMILY_REACTIVE_ENERGY_TOTAL,  3.6e6   },
    { "W/s",         FAMILY_POWER_CHANGE,          NO_FAMILY,                     1       },
    { "W/mHz",       FAMILY_POWER_PER_FREQUENCY,   NO_FAMILY,                     1000    },
    { "\u00b0C",     FAMILY_TEMPERATURE,           NO_FAMILY,                     1       },
    { "A",           FAMILY_CURRENT,               NO_FAMILY,                     1       },
    { "mA",          FAMILY_CURRENT,               NO_FAMILY,                     0.001   },
    { "V",           FAMILY_VOLTAGE,               NO_FAMILY,                     1       },
    { "Ah",          FAMILY_CHARGE,                NO_FAMILY,                     3600    },
    { "%",           FAMILY_RATIO,                 NO_FAMILY,                     0.01    },
    { "ppm",         FAMILY_RATIO,                 NO_FAMILY,                     1e-6    },
    { "L",           FAMILY_VOLUME,                FAMILY_VOLUME_TOTAL,           0.001   },
    { "m\u00b3",     FAMILY_VOLUME,                FAMILY_VOLUME_TOTAL,           1       },
    { "m\u00b3/h",   FAMILY_FLOW,                  NO_FAMILY,                     1.0 / 3600 },
    { "s",           FAMILY_DURATION,              FAMILY_DURATION_TOTAL,         1       },
    { "ms",          FAMILY_DURATION,              FAMILY_DURATION_TOTAL,         0.001   },
    { "min",         FAMILY_DURATION,              FAMILY_DURATION_TOTAL,         60      },
    { "h",           FAMILY_DURATION,              FAMILY_DURATION_TOTAL,         3600    },
    { "d",           FAMILY_DURATION,              FAMILY_DURATION_TOTAL,         86400   },
    { "Hz",          FAMILY_FREQUENCY,             NO_FAMILY,                     1       },
    { "mHz",         FAMILY_FREQUENCY,             NO_FAMILY,                     0.001   },
    { "lx",          FAMILY_ILLUMINANCE,           NO_FAMILY,                     1       },
    { "klux",        FAMILY_ILLUMINANCE,           NO_FAMILY,                     1000    },
    { "\u00b0",      FAMILY_ANGLE,                 NO_FAMILY,                     1       },
    { "r/min",       FAMILY_ROTATION,              NO_FAMILY,                     1       },
};
// clang-format on

// A metric per unit the table lacks (a description loaded at run time may bring one),
// made once and kept: the units are the catalogue's, so few.
struct extra_family {
    // The unit's text as the description gives it, unescaped, since it is the key extra_family_of
    // looks up.
    std::string unit;
    // Built from unit_name, so it holds only characters a metric name may have, whatever the
    // unit's text was.
    std::string name;
    // Escaped once when the family is made, because family() writes it raw.
    std::string help;
};

// Entries are never removed, so without a bound, descriptions that keep bringing new units would
// grow the list and the number of metrics without end.
constexpr size_t EXTRA_FAMILIES_MAX = 256;

// One list for the whole process, made at the first call. It may only be appended to: an entry's
// position plus FAMILY_COUNT is its family index, and cached lines hold on to that index.
// Appending can move the entries, so a reference or view into the list must not be kept across a
// call of extra_family_of.
std::vector<extra_family>& extra_families()
{
    static std::vector<extra_family> kept;
    return kept;
}

// Text with \ and line ends escaped as the text format wants, and " too in a label's value.
std::string escaped(std::string_view raw, bool quoted)
{
    // A configured name or a loaded description's state may hold any bytes; the page is UTF-8.
    const std::string text = utf8_replaced(raw);
    std::string out;
    // One pass over the text, so a backslash added here is not escaped a second time. A label
    // value a"b becomes a\"b, while in a help text the quote stays bare.
    for (char c : text) {
        if (c == '\\' || (quoted && c == '"')) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // A raw line end would cut the sample in two and spoil the page for its reader; it
            // becomes a backslash and the letter n.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string label_value(std::string_view text) { return escaped(text, true); }

// A unit's text as a metric name's end: letters and digits kept, '/' "_per_", every other
// byte '_' and its two hex digits, so that no two units share a name.
std::string unit_name(std::string_view unit)
{
    std::string out;
    for (char c : unit) {
        // Plain char may be signed. Without the cast a byte of a UTF-8 sequence could turn
        // negative and print as more than two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            out += c;
        } else if (c == '/') {
            // Cannot collide with an escaped byte: an underscore in the unit itself becomes "_5f",
            // and "_pe" is not an underscore with two hex digits. So "g/L" gives "g_per_L" and
            // nothing else does.
            out += "_per_";
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", byte);
            out += hex;
        }
    }
    return out;
}

// The index of a unit that unit_metrics lacks, adding a family for it at the first sight of it.
// The same unit gets the same index for the life of the process. Once the list is full, known
// units still resolve and a new one gets NO_FAMILY, on which value_sample drops the reading.
uint16_t extra_family_of(std::string_view unit)
{
    std::vector<extra_family>& kept = extra_families();
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].unit == unit) {
            return static_cast<uint16_t>(FAMILY_COUNT + i);
        }
    }
    if (kept.size() >= EXTRA_FAMILIES_MAX) {
        return NO_FAMILY;
    }
    // The prefix also keeps the name valid for a unit that starts with a digit, which a metric
    // name may not.
    kept.push_back({std::string(unit), "tavrisk_value_" + unit_name(unit),
                    escaped("A number in " + std::string(unit) + ", a unit without a metric of its own.", false)});
    return static_cast<uint16_t>(FAMILY_COUNT + kept.size() - 1);
}

// The row for a unit, or null when the table has none. The pointer leads into a constant table and
// stays valid.
const unit_metric* unit_metric_of(std::string_view unit)
{
    for (const unit_metric& row : unit_metrics) {
        if (row.symbol == unit) {
            return &row;
        }
    }
    return nullptr;
}

// The metric name for a built-in or an extra index. NO_FAMILY must be sorted out before the call,
// as it would be taken for an index into the extra list. The view of an extra name holds only
// until that list grows, so callers copy it at once.
std::string_view family_name(uint16_t family)
{
    return family < FAMILY_COUNT ? std::string_view(families[family].name) : extra_families()[family - FAMILY_COUNT].name;
}

// Whole numbers without a fraction, others as short as they read back exactly.
std::string number_text(double value)
{
    if (value == static_cast<double>(static_cast<long long>(value)) && value > -1e15 && value < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    // The JSON writer gives the shortest digits that read back to the same double, such as 0.72,
    // and uses a point whatever the locale.
    return nlohmann::json(value).dump();
}

// A reading in its metric's unit. A converted one is rounded to fifteen digits, so that
// 72 % is 0.72 and not the binary neighbour of it.
double in_metric_unit(double value, double factor)
{
    // An unconverted reading skips the rounding and keeps every digit it was decoded with.
    if (factor == 1) {
        return value;
    }
    // Fifteen digits with sign, point and a three-digit exponent take at most 22 characters, so 32
    // are enough. Writing and reading back follow the same locale, so a decimal comma does no harm
    // here.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value * factor);
    return std::strtod(text, nullptr);
}

// The two header lines of a metric. They must come once per metric and directly before its
// samples, so call this once and then append all of them. Nothing is escaped here; the help has to
// arrive ready.
void family(std::string* out, std::string_view name, const char* type, std::string_view help)
{
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// A sample without labels, for metrics that have a single whole-number value.
void sample(std::string* out, const char* name, uint64_t value)
{
    *out += std::string(name) + " " + std::to_string(value) + "\n";
}

// The object's name: as configured, else the stable id its MQTT topics and entities carry.
std::string object_name(const model_node& node, const model_object& object)
{
    // The fallback keeps the name label filled for objects nobody has named, and lets them be
    // matched with their MQTT entities.
    return object.name.empty() ? identify_object(node, object).stable : object.name;
}

// The sample of one decoded value: its state, or its number in the metric of its unit;
// none for anything else (text, dates, composite values, no data) and for a count whose
// coefficients are not known yet (it has no unit until they are).
std::optional<metrics_cache::metric_lines> value_sample(const std::string& labels, const stored_property& decoded)
{
    // The complete label list without its braces, so that a state can still add its own label
    // behind it.
    auto where = [&] { return labels + ",epc=\"" + epc_text(decoded.epc) + "\",property=\"" + label_value(decoded.key()) + "\""; };
    // The state is asked for first: a value that has one is shown by name and not as a number as
    // well. The name sits in a label and the sample is a constant 1, so when the state changes,
    // one series ends and another begins.
    if (std::string_view state = decoded.state(); !state.empty()) {
        return metrics_cache::metric_lines{FAMILY_STATE, std::string(families[FAMILY_STATE].name) + "{" + where() + ",state=\"" +
                                                       label_value(state) + "\"} 1\n"};
    }
    std::optional<double> number = decoded.number();
    // number_text would write an infinity or a NaN as the JSON word null, which is no sample
    // value.
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    const std::string_view unit = decoded.unit();
    uint16_t family = FAMILY_VALUE;
    double factor = 1;
    if (unit.empty()) {
        // Coefficients are named but there is still no unit, so the number is a bare count. Sent
        // out now it would land in tavrisk_value and later jump to another metric once its unit is
        // known.
        if (decoded.scaled_by[0] != 0) {
            return std::nullopt;
        }
    } else if (const unit_metric* row = unit_metric_of(unit)) {
        // A counter needs both a row that has one and a property that is_cumulative accepts by its
        // key and title. A cumulative 12.5 kWh becomes 45000000 in tavrisk_energy_joules_total;
        // the same figure as a capacity goes to tavrisk_energy_joules.
        family = row->counter != NO_FAMILY && is_cumulative(decoded.key(), decoded.title()) ? row->counter : row->gauge;
        factor = row->factor;
    } else {
        // Extra units have no factor, so their readings go out as they were decoded. They are not
        // tested for being cumulative either, and are always gauges.
        family = extra_family_of(unit);
        if (family == NO_FAMILY) {
            return std::nullopt;
        }
    }
    // Copies the name right away, before anything can grow the extra list behind the view.
    std::string line(family_name(family));
    line += "{" + where() + "} " + number_text(in_metric_unit(*number, factor)) + "\n";
    return metrics_cache::metric_lines{family, std::move(line)};
}

// The part of an object's output that can be cached: its labels and its value lines by family.
// Availability and the time last heard are left out, as metrics_text reads them from the object on
// every page.
metrics_cache::lines render_object(const model_node& node, const model_object& object)
{
    metrics_cache::lines lines;
    // May be null for a class the catalogue does not know. The label is then written empty, so
    // that every object has the same set of labels.
    const char* class_name = catalogue_class_name(object.eoj);
    lines.labels = "node=\"" + label_value(node.address_text) + "\",eoj=\"" + eoj_text(object.eoj) + "\",class=\"" +
                   label_value(class_name != nullptr ? class_name : "") + "\",name=\"" +
                   label_value(object_name(node, object)) + "\"";
    // Straight from the decoded values: nothing else of them is needed here.
    for (const auto& slot : object.values) {
        // Values held back from publishing are passed over here too, so the page shows no property
        // that is_published_value rejects.
        if (!is_published_value(object, slot.get())) {
            continue;
        }
        std::optional<metrics_cache::metric_lines> line = value_sample(lines.labels, slot->decoded);
        if (!line) {
            continue;
        }
        // The few metrics of one object each keep their lines in one text.
        auto same = std::find_if(lines.values.begin(), lines.values.end(),
                                 [&](const metrics_cache::metric_lines& m) { return m.family == line->family; });
        // Families stay in the order they first appear. The text of a second temperature, say, is
        // appended to the first one's entry, which leaves metrics_text one append per family and
        // object.
        if (same != lines.values.end()) {
            same->text += line->text;
        } else {
            lines.values.push_back(std::move(*line));
        }
    }
    return lines;
}

// One figure and its family: a gauge or a counter of the service's own.
struct figure_row {
    // These three are plain pointers, meant for string literals; the row does not own them.
    const char* name;
    const char* type;
    const char* help;
    // Whole numbers only; a yes or no is given as 1 or 0.
    uint64_t value;
};

// Writes each row as a metric of its own, header first. Every name may appear in one row only, or
// the page would carry its header twice.
void put_figures(std::string* out, std::span<const figure_row> rows)
{
    for (const figure_row& row : rows) {
        family(out, row.name, row.type, row.help);
        sample(out, row.name, row.value);
    }
}

} // namespace

// Builds the whole page. The bridge, the cache and the history may each be null: without a cache
// every object is rendered anew, and without a bridge or a history their metrics are left out
// rather than shown as zero.
std::string metrics_text(const live_model& model, const poller_counters& counters, const bridge_figures* bridge,
                         metrics_cache* cache, const history_figures* history)
{
    // Each metric's lines gathered apart: the text format wants a metric's samples together.
    std::vector<std::string> values(FAMILY_COUNT);
    std::string available;
    std::string last_seen;
    std::string blocked;
    for (const auto& node : model.nodes()) {
        // Written per node and outside the object loop, so a node without objects still has its
        // sample.
        blocked += "tavrisk_multicast_blocked{node=\"" + label_value(node->address_text) + "\"} " +
                   (node->multicast_blocked ? "1" : "0") + "\n";
        for (const auto& object : node->objects) {
            metrics_cache::lines fresh;
            // Points at the fresh text or at a cache entry, so that a cached object is not copied.
            // It is used only within this round of the loop.
            const metrics_cache::lines* lines = &fresh;
            if (cache == nullptr) {
                fresh = render_object(*node, *object);
            } else if (auto it = cache->objects.find(object.get()); it != cache->objects.end()) {
                lines = &it->second;
            } else {
                // The key is the object's address, and nothing here compares the entry with the
                // object again. Whoever changes an object's values or name, or frees it, has to
                // drop its entry, or the old text goes on being served.
                lines = &cache->objects.emplace(object.get(), render_object(*node, *object)).first->second;
            }
            // Comes before the check for availability below, so an object that stopped answering
            // shows as 0 instead of vanishing.
            available += "tavrisk_object_available{" + lines->labels + "} " + (object->available ? "1" : "0") + "\n";
            // A zero time means the object has not been heard yet. It gets no sample, since 0
            // would read as a moment in 1970.
            if (object->last_heard.time_since_epoch().count() != 0) {
                // Milliseconds first, then seconds with a fraction: 1500 ms is written as 1.5.
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(object->last_heard.time_since_epoch());
                last_seen += "tavrisk_last_seen_timestamp_seconds{" + lines->labels + "} " +
                             number_text(static_cast<double>(ms.count()) / 1000) + "\n";
            }
            // What an unavailable object last said is no reading of now.
            if (!object->available) {
                continue;
            }
            for (const metrics_cache::metric_lines& metric : lines->values) {
                // The list starts with the built-in families alone and grows when an extra one
                // turns up: index 24 needs 25 places.
                if (metric.family >= values.size()) {
                    values.resize(metric.family + 1u);
                }
                values[metric.family] += metric.text;
            }
        }
    }
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        // A metric without samples gets no header, so only quantities the available objects report
        // are listed.
        if (values[i].empty()) {
            continue;
        }
        if (i < FAMILY_COUNT) {
            family(&out, families[i].name, families[i].type, families[i].help);
        } else {
            // Turns the index back into a position in the extra list: 24 - 23 is 1, the second
            // unit met. Valid for cached lines too, because that list only grows.
            const extra_family& extra = extra_families()[i - FAMILY_COUNT];
            family(&out, extra.name, "gauge", extra.help);
        }
        out += values[i];
    }
    // From here on the headers are written even when there are no samples, unlike those of the
    // readings above.
    family(&out, "tavrisk_object_available", "gauge", "1 while the object answers its polls, else 0.");
    out += available;
    family(&out, "tavrisk_last_seen_timestamp_seconds", "gauge", "When the object was last heard, in seconds since 1970.");
    out += last_seen;
    family(&out, "tavrisk_multicast_blocked", "gauge",
           "1 while the node answers but none of its announcements reach the service, else 0.");
    out += blocked;
    family(&out, "tavrisk_nodes", "gauge", "Nodes in the live model.");
    sample(&out, "tavrisk_nodes", model.nodes().size());
    family(&out, "tavrisk_objects", "gauge", "Objects in the live model.");
    sample(&out, "tavrisk_objects", model.object_count());
    family(&out, "tavrisk_model_bytes", "gauge", "Bytes the live model holds, as its budget counts them.");
    sample(&out, "tavrisk_model_bytes", model.held_bytes());
    family(&out, "tavrisk_model_refused_total", "counter", "Nodes, objects and values the model's budget refused, by reason.");
    // Each reason is written even at 0, so its series exists before the first refusal and a rate
    // over it sees that first step.
    for (size_t i = 0; i < MODEL_REFUSALS; ++i) {
        out += std::string("tavrisk_model_refused_total{reason=\"") + model_refusal_name(static_cast<model_refusal>(i)) +
               "\"} " + std::to_string(model.counters().refused[i]) + "\n";
    }
    family(&out, "tavrisk_model_evicted_total", "counter", "Objects evicted to make room in the live model.");
    sample(&out, "tavrisk_model_evicted_total", model.counters().evicted);
    // No type column here, because every row is a counter; the loop below supplies it.
    const struct {
        const char* name;
        const char* help;
        uint64_t value;
    } service_counters[] = {
        // name                               help                                                       value
        {"tavrisk_requests_total",            "Requests the service sent, retries included.",            counters.requests},
        {"tavrisk_answers_total",             "Answers to the service's requests.",                      counters.answers},
        {"tavrisk_timeouts_total",            "Requests that went unanswered after every retry.",       counters.timeouts},
        {"tavrisk_retries_total",             "Requests sent again after a time-out.",                   counters.retries},
        {"tavrisk_split_gets_total",          "Reads split in halves after a device failed the whole.",  counters.split_gets},
        {"tavrisk_announcements_total",       "Announcements received from devices.",                    counters.announcements},
    };
    for (const auto& counter : service_counters) {
        family(&out, counter.name, "counter", counter.help);
        sample(&out, counter.name, counter.value);
    }
    // Leaving the metrics out tells a service without a bridge from one whose bridge is merely
    // disconnected, which shows tavrisk_mqtt_connected as 0.
    if (bridge != nullptr) {
        const figure_row bridge_counters[] = {
            {"tavrisk_mqtt_connected",          "gauge",   "1 while the bridge is connected to the broker.", bridge->connected ? 1u : 0u},
            {"tavrisk_mqtt_reconnects_total",   "counter", "Connections to the broker made again.",          bridge->reconnects},
            {"tavrisk_mqtt_published_total",    "counter", "Messages handed to the broker.",                 bridge->published},
            {"tavrisk_mqtt_dropped_total",      "counter", "Messages dropped: full queue or refused.",       bridge->dropped},
            {"tavrisk_mqtt_commands_total",     "counter", "Commands received from the broker.",             bridge->commands},
            {"tavrisk_mqtt_refused_total",      "counter", "Commands refused before anything was sent.",     bridge->refused},
            {"tavrisk_mqtt_oversized_total",    "counter", "Messages refused for a payload over the limit.", bridge->oversized},
        };
        put_figures(&out, bridge_counters);
    }
    if (history != nullptr) {
        // clang-format off
        const figure_row history_figures[] = {
            {"tavrisk_history_series",                "gauge",   "Series the history's database holds.",                                history->series},
            {"tavrisk_history_series_in_memory",      "gauge",   "Series of the history held in memory.",                               history->series_in_memory},
            {"tavrisk_history_refused_total",         "counter", "Values of new series refused: the history held its bound of series.", history->refused},
            {"tavrisk_history_deleted_series_total",  "counter", "Series deleted to make room for a configured device's.",              history->deleted},
            {"tavrisk_history_written_total",         "counter", "Changes written to the history.",                                     history->written},
            {"tavrisk_history_dropped_total",         "counter", "Changes dropped while the history could not be written.",             history->dropped},
            {"tavrisk_history_file_bytes",            "gauge",   "Bytes of the history's database file.",                               history->file_bytes},
        };
        // clang-format on
        put_figures(&out, history_figures);
    }
    return out;
}

// Sets up the route but does not listen yet; that is left to start. The service and the bridge are
// held, not owned, and must outlive this object; a null bridge means there is none.
metrics_server::metrics_server(home_service& service, listen_address where, const mqtt_bridge* bridge)
    : service_(service), where_(std::move(where)), bridge_(bridge), server_(service.loop())
{
    // The handler captures this, so the object must stay at its address while the server can call
    // it. The page is built per request, and the content type names the text format's version for
    // the reader.
    server_.route("GET", "/metrics", [this](const http_request&) {
        return http_response{200, "text/plain; version=0.0.4; charset=utf-8", page()};
    });
}

metrics_server::~metrics_server() = default;

// Returns true once the endpoint listens. On failure it returns false with a message fit to show
// the user in *error, which must not be null; on success *error is left untouched.
bool metrics_server::start(std::string* error)
{
    std::string why;
    // There is no default case, so the compiler can warn when a new status is added without a
    // message. Only started goes on to the log line.
    switch (server_.start(where_.address, where_.port, &why)) {
    case http_start_status::started: break;
    case http_start_status::no_library:
        *error = "the metrics endpoint needs libmicrohttpd (Debian's libmicrohttpd12): " + why;
        return false;
    case http_start_status::bad_address:
        *error = "the metrics address " + where_.address + " is not an IPv4 address";
        return false;
    case http_start_status::cannot_listen:
        *error = "cannot serve metrics on " + where_.address + ":" + std::to_string(where_.port) + ": " + why;
        return false;
    }
    service_.log("metrics_listening", {{"address", where_.address + ":" + std::to_string(where_.port)}});
    return true;
}

// Collects the figures and renders one page. Though const, it fills cache_, so one request's
// rendering serves the next.
std::string metrics_server::page() const
{
    bridge_figures figures;
    // The figures are copied into locals that live until metrics_text returns; the pointers passed
    // below must not be kept.
    if (bridge_ != nullptr) {
        figures = bridge_->figures();
    }
    history_figures kept;
    // The constructor does not take the history; while this pointer is null the page has no
    // history metrics.
    if (history_ != nullptr) {
        kept = history_->figures(false);
    }
    // Null is passed for an absent part instead of its empty figures, because metrics_text would
    // print those as real zeros.
    return metrics_text(service_.model(), service_.requests().counters(), bridge_ != nullptr ? &figures : nullptr,
                        &cache_, history_ != nullptr ? &kept : nullptr);
}
