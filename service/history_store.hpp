// The history of the home: every change of every decoded value, each object's
// availability and the energy its counters count, kept in an embedded SQLite
// database. Changes are queued in memory and written in one transaction a
// second; old changes become 5-minute buckets, old buckets hourly ones, a small
// step at a time in the loop. Every time is passed in (milliseconds, UTC), so
// that a year can be simulated without waiting for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/history_budget.hpp"
#include "service/live_model.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite_library;

constexpr int64_t HISTORY_MINUTE_MS = 60 * 1000;
constexpr int64_t HISTORY_HOUR_MS = 60 * HISTORY_MINUTE_MS;
constexpr int64_t HISTORY_DAY_MS = 24 * HISTORY_HOUR_MS;
constexpr int64_t HISTORY_BUCKET_MS = 5 * HISTORY_MINUTE_MS;
constexpr int64_t HISTORY_QUARTER_MS = 15 * HISTORY_MINUTE_MS; // energy's own step: every zone's offset is a multiple
// The schema this program writes; an older file is brought up to it, a newer one refused.
constexpr int HISTORY_SCHEMA_VERSION = 2;
// Changes waiting for the database (a full disk): beyond this the oldest are dropped.
constexpr size_t HISTORY_PENDING_MAX = 200000;
// Points one query may answer with.
constexpr size_t HISTORY_ROW_LIMIT = 20000;
// A counter read again after more than this has a gap between its readings.
constexpr int64_t HISTORY_ENERGY_GAP_MS = HISTORY_HOUR_MS + 5 * HISTORY_MINUTE_MS;
// The pseudo property under which an object's availability is kept.
constexpr std::string_view HISTORY_AVAILABILITY_KEY = "@available";

enum class energy_flow : uint8_t { none, import, export_, solar, battery_in, battery_out, ev };
constexpr size_t ENERGY_FLOWS = 6; // without none
// "import", "export", ...; "" for none.
const char* energy_flow_name(energy_flow flow);

struct history_settings {
    int64_t keep_raw_ms = 7 * HISTORY_DAY_MS;
    int64_t keep_buckets_ms = 90 * HISTORY_DAY_MS; // 5-minute buckets; hourly ones are kept for ever
    bool interpolate = false; // a counter's energy across a gap spread over it, not counted at its end
    // Series the database holds; a new one beyond is refused, unless it is a configured device's.
    size_t series = HISTORY_SERIES_DEFAULT;
};

// What a value belongs to: the object's identity and the property's catalogue key.
struct history_series_info {
    std::string device;
    std::string property;
    std::string title;
    std::string unit;
    energy_flow flow = energy_flow::none;
    bool counter = false; // counts energy up, in kWh: its increase is energy
    bool configured = false; // a configured device's: never refused, and room is made for it
};

struct history_value {
    std::optional<double> number; // a number, or a flag as 0 and 1
    std::string text;             // a state's key or a text, where there is no number
    value_origin origin = value_origin::poll;
    std::optional<double> kwh; // a counter: its reading in kWh
    double modulus = 0;        // a counter: where it wraps, in kWh (0: not known)
};

// One point of a series: a change, or a bucket of changes.
struct history_point {
    int64_t t = 0; // ms
    std::optional<double> min, max, mean, last;
    std::string last_text; // the last text value, where the series holds text
    uint64_t count = 0;
    value_origin origin = value_origin::poll; // of a change
};

struct history_series_result {
    std::string error;  // why nothing was answered; empty when answered
    bool not_found = false;
    history_series_info info;
    int64_t every_s = 0; // 0: changes as they came
    std::vector<history_point> points;
};

struct history_energy_row {
    int64_t start = 0; // ms of the local hour or day
    std::array<double, ENERGY_FLOWS> kwh{};
    std::array<bool, ENERGY_FLOWS> present{}; // a counter of the flow counted in it
    bool gaps = false;
};

struct history_energy_result {
    std::string error;
    int64_t every_s = 86400;
    std::vector<history_energy_row> rows;
    std::vector<std::string> notes;
};

// How big the database is and what it holds.
struct history_figures {
    uint64_t file_bytes = 0;
    uint64_t changes = 0;
    uint64_t buckets_5m = 0; // spans of 6 hours of one series in 5-minute buckets
    uint64_t buckets_1h = 0; // days of one series in hourly ones
    uint64_t series = 0;           // the database holds (with those not written yet)
    uint64_t series_in_memory = 0; // of the objects in the model, and those not written yet
    uint64_t refused = 0;          // values of new series refused since it opened: the database held its bound
    uint64_t deleted = 0;          // series deleted since it opened, to make room for a configured device's
    uint64_t written = 0; // changes written since it opened
    uint64_t dropped = 0; // changes dropped while the database could not be written
};

// The figures as the state line shows them, with the bound of series: every count
// but the rows', which cost a walk over the tables.
nlohmann::ordered_json history_figures_json(const history_figures& figures, size_t series_bound);

class history_store {
public:
    // Opens or creates the database at path (mode 0640), in WAL mode, its schema
    // brought up to date; null with a sentence in *error (no SQLite, not a
    // database, written by a newer version, cannot be created).
    static std::unique_ptr<history_store> open(const std::string& path, const history_settings& settings,
                                               std::string* error);
    ~history_store();
    history_store(const history_store&) = delete;
    history_store& operator=(const history_store&) = delete;

    // Where failures to write are told, once each until writing works again.
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

    // Queues a value at at_ms; a counter's increase is counted as energy at once.
    void record(const history_series_info& info, const history_value& value, int64_t at_ms);
    // A counter read again with the value it had: the time it was last read moves on, so
    // that a quiet night is no gap.
    void counter_read(const history_series_info& info, double kwh, double modulus, int64_t at_ms);
    // Writes what is queued in one transaction; false when it could not (kept, tried again).
    bool flush();
    // One small step of turning old changes into buckets and old buckets into hourly
    // ones, bounded by budget_us of work; true while more is left to do.
    bool maintain(int64_t now_ms, int64_t budget_us = 3000);
    size_t pending() const { return pending_.size(); }

    // A series between since and until (ms, until excluded), in buckets of every_s (0: as changed).
    history_series_result series(std::string_view device, std::string_view property, int64_t since, int64_t until,
                                 int64_t every_s);
    // The energy of every flow per local hour (3600) or day (86400).
    history_energy_result energy(int64_t since, int64_t until, int64_t every_s);
    // The devices the database knows, and one device's properties.
    std::vector<std::string> devices();
    std::vector<std::string> properties(std::string_view device);
    // With count_rows, the rows of changes and buckets too (a walk over the tables).
    history_figures figures(bool count_rows = true);
    // The series of device may leave memory: they are dropped once what is queued of
    // them is written, and read from the database again when the device comes back.
    void release(std::string_view device);
    // Every series may leave memory (the devices' names may have changed).
    void release_all();
    const std::string& path() const { return path_; }
    const history_settings& settings() const { return settings_; }

private:
    struct counter_state {
        bool known = false;
        double last = 0;
        int64_t at = 0;
        double modulus = 0;
        bool dirty = false;
        int64_t noted = INT64_MIN; // when its going back was last told
    };
    struct series_entry {
        history_series_info info;
        int64_t id = 0;
        counter_state counter;
        int64_t written = 0; // the time of its latest change
        bool info_dirty = false; // its row is to be written
        bool released = false;   // leaves memory at the next write
    };
    struct stored_series {
        int64_t id = 0;
        history_series_info info;
        int64_t written = 0;
        counter_state counter;
    };
    struct queued_change {
        int64_t series;
        int64_t t;
        std::optional<double> number;
        std::string text;
        value_origin origin;
    };
    struct queued_note {
        int64_t t;
        std::string text;
    };
    struct queued_gap {
        int64_t series;
        int64_t from;
        int64_t to;
    };
    history_store(const sqlite_library& sql, sqlite3* db, std::string path, const history_settings& settings);
    bool prepare_all(std::string* error);
    sqlite3_stmt* statement(const char* text);
    bool exec(const char* text);
    // body() inside BEGIN IMMEDIATE ... COMMIT, rolled back when it or the commit fails;
    // the outcome is told to failed() or succeeded() and returned.
    bool write_transaction(const std::function<bool()>& body);
    // The series of info, from memory, else from the database, else made; null when it is refused.
    series_entry* series_of(const history_series_info& info, int64_t at_ms);
    // A series of the database; false when it has none (or cannot be read: *failed).
    bool find_stored(std::string_view device, std::string_view property, stored_series* found, bool* failed);
    // Deletes the least recently written unconfigured series that may give way to a new one
    // (of a configured device or not) at at_ms, with all its rows; false when none may.
    bool make_room(bool for_configured, int64_t at_ms);
    void refuse(const history_series_info& info, int64_t at_ms);
    void drop_released();
    std::vector<int64_t> stored_ids(const char* text);
    void count_energy(series_entry& entry, double reading, double modulus, int64_t at_ms);
    void add_energy(int64_t series, int64_t from, int64_t to, double kwh, bool gap);
    bool write_pending();
    int64_t meta_number(const char* key, int64_t fallback);
    void set_meta_number(const char* key, int64_t value);
    bool fold_step(int64_t from_table_width, int64_t now_ms, int64_t budget_us);
    bool fold_changes(int64_t id, int64_t from, int64_t to);
    bool fold_buckets(int64_t id, int64_t from, int64_t to);
    std::string blob_of(const char* text, int64_t id, int64_t span);
    void failed(const std::string& what);
    void succeeded();

    const sqlite_library& sql_;
    sqlite3* db_;
    std::string path_;
    history_settings settings_;
    std::function<void(const std::string&)> log_;
    std::unordered_map<std::string, std::unique_ptr<series_entry>> series_;
    std::unordered_map<int64_t, series_entry*> series_by_id_;
    int64_t last_id_ = 0;
    uint64_t held_ = 0; // series the database holds, with those made and not written yet
    uint64_t refused_ = 0;
    uint64_t deleted_ = 0;
    int64_t last_refused_ms_ = INT64_MIN; // a refusal more than a minute after the one before begins a burst
    int64_t notes_trimmed_ms_ = INT64_MIN;
    std::vector<queued_change> pending_;
    // Energy waiting for the database: (series, quarter start ms) -> kWh, and whether a gap touched it.
    std::unordered_map<int64_t, std::unordered_map<int64_t, std::pair<double, bool>>> energy_pending_;
    std::vector<queued_note> notes_;
    std::vector<queued_gap> gaps_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    bool failing_ = false;
    uint64_t written_ = 0;
    uint64_t dropped_ = 0;
    // Where each fold (changes into 5-minute buckets, those into hours) is: the series of
    // the window being folded and the next of them.
    struct fold_position {
        size_t next = 0;
        std::vector<int64_t> ids;
    };
    std::array<fold_position, 2> folds_;
};
