/*
 * Keeps the history in one SQLite database and answers questions about it. record and counter_read
 * find or make a series, then queue changes, energy, gaps and notes in memory; flush writes all
 * queues in one transaction and clears them once it is committed. maintain folds old changes into
 * 5-minute buckets and those into hourly ones, moving a mark in meta with each finished window.
 * The queries flush first, then join what lies in each table. Everything shares one connection and
 * its cached statements, so calls must come from one thread at a time.
 */
#include "service/history_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/history_buckets.hpp"
#include "service/history_time.hpp"
#include "service/loaded_libraries.hpp"

namespace {

// Indexed by the enum's value, with 0 for no flow. The assert below stops the build when a flow is
// added without its name.
constexpr const char* flow_names[] = {"", "import", "export", "solar", "battery_in", "battery_out", "ev"};
static_assert(std::size(flow_names) == ENERGY_FLOWS + 1);

// Version 1. Changes and buckets are keyed by a small integer per series, without
// rowids: a change costs its series, time and value, little else.
constexpr const char* schema_v1[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS series(id INTEGER PRIMARY KEY, device TEXT NOT NULL, property TEXT NOT NULL,"
    " title TEXT, unit TEXT, flow INTEGER NOT NULL DEFAULT 0, counter INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(device, property))",
    "CREATE TABLE IF NOT EXISTS changes(series INTEGER NOT NULL, t INTEGER NOT NULL, v, origin INTEGER NOT NULL,"
    " PRIMARY KEY(series, t)) WITHOUT ROWID",
    // Buckets: a span of a series' buckets packed in one value, a few bytes a bucket rather
    // than a row each; span counts the spans since the epoch: 6 hours of 5-minute buckets,
    // a UTC day of hourly ones. Either stays short enough to sit in its page, not in pages
    // of overflow of its own.
    "CREATE TABLE IF NOT EXISTS buckets_5m(series INTEGER NOT NULL, span INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(series, span)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS buckets_1h(series INTEGER NOT NULL, span INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(series, span)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS counters(series INTEGER PRIMARY KEY, last REAL NOT NULL, t INTEGER NOT NULL,"
    " modulus REAL NOT NULL)",
    // Energy per quarter hour (quarter counts them since the epoch) in billionths of a kWh:
    // a whole number, a few bytes, summed without rounding where a quarter is added to.
    "CREATE TABLE IF NOT EXISTS energy(series INTEGER NOT NULL, quarter INTEGER NOT NULL, nano_kwh INTEGER NOT NULL,"
    " gap INTEGER NOT NULL, PRIMARY KEY(series, quarter)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS gaps(series INTEGER NOT NULL, t INTEGER NOT NULL, until INTEGER NOT NULL,"
    " PRIMARY KEY(series, t)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS notes(t INTEGER NOT NULL, text TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS notes_t ON notes(t)",
};

// Version 2: whether a series is a configured device's and when it last changed, so
// that a full database knows which series may make room.
constexpr const char* schema_v2[] = {
    "ALTER TABLE series ADD COLUMN configured INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE series ADD COLUMN written INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS series_written ON series(configured, written)",
};

// The steps from each version to the next: steps[v] brings version v to v + 1.
constexpr std::span<const char* const> schema_steps[] = {schema_v1, schema_v2};
// A version raised without its step, or a step added without raising the version, does not
// compile.
static_assert(std::size(schema_steps) == HISTORY_SCHEMA_VERSION);

// The tables that hold rows of a series, by its column: what deleting one deletes.
constexpr const char* series_rows_deletes[] = {
    "DELETE FROM changes WHERE series = ?",  "DELETE FROM buckets_5m WHERE series = ?",
    "DELETE FROM buckets_1h WHERE series = ?", "DELETE FROM counters WHERE series = ?",
    "DELETE FROM energy WHERE series = ?",   "DELETE FROM gaps WHERE series = ?",
    "DELETE FROM series WHERE id = ?",
};

// How long after a refusal the next one is of the same burst, and told no more.
constexpr int64_t REFUSAL_BURST_MS = HISTORY_MINUTE_MS;

constexpr double NANO_PER_KWH = 1e9;

// What one packed value of buckets spans.
constexpr int64_t FIVE_MINUTE_SPAN = 6 * HISTORY_HOUR_MS;
constexpr int64_t HOURLY_SPAN = HISTORY_DAY_MS;
// A day must hold whole spans and a span whole buckets (24 / 6 = 4 spans, 6 hours / 5 minutes = 72
// buckets), or folding would split one between two packed values.
static_assert(HISTORY_DAY_MS % FIVE_MINUTE_SPAN == 0 && FIVE_MINUTE_SPAN % HISTORY_BUCKET_MS == 0);

// Where the folding of one table into the next has come to.
constexpr const char* RAW_FOLDED = "raw_folded";
constexpr const char* BUCKETS_FOLDED = "buckets_folded";

// Rounds down before the epoch too, where % alone would round towards zero: floor_to(-1, 10) is -1
// - 9 = -10, and floor_to(-10, 10) stays -10.
int64_t floor_to(int64_t t, int64_t width) { return t >= 0 ? t - t % width : t - ((t % width) + width) % width; }

// A view into data, which must outlive it: the callers keep the blob in a named string while they
// unpack it.
std::span<const uint8_t> as_bytes(const std::string& data)
{
    return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

// Measured on the steady clock, so that setting the system's time neither stretches nor ends a
// folding budget.
int64_t micros_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

const char* energy_flow_name(energy_flow flow)
{
    auto index = static_cast<size_t>(flow);
    // The unsigned cast makes a negative value a large one, so this one comparison covers both
    // ends of the range.
    return index < std::size(flow_names) ? flow_names[index] : "";
}

// ---- statements ----

namespace {

// A prepared statement, reset and its bindings cleared when done.
class query {
public:
    // stmt may be null, as statement() gives for a text that cannot be prepared; step then returns
    // SQLITE_MISUSE, which callers treat like any other failure.
    query(const sqlite_library& sql, sqlite3_stmt* stmt) : sql_(sql), stmt_(stmt) {}
    // The statement belongs to the store's cache and is not finalized here. The reset ends its
    // read, which would otherwise stay open; the inner blocks around some queries below make that
    // happen before the next write.
    ~query()
    {
        if (stmt_ != nullptr) {
            sql_.reset(stmt_);
            sql_.clear_bindings(stmt_);
        }
    }
    query(const query&) = delete;
    query& operator=(const query&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    query& bind(int at, int64_t value)
    {
        sql_.bind_int64(stmt_, at, value);
        return *this;
    }
    query& bind_value(int at, const std::optional<double>& number, const std::string& text)
    {
        if (number) {
            // A whole number is kept as an integer: SQLite stores a small one in a byte or two.
            double whole = std::nearbyint(*number);
            // Below 9.0e15, which is under 2^53, a double holds every whole number exactly and the
            // cast cannot overflow. 21.0 is stored as the integer 21; 21.5 and an infinity go in
            // as reals.
            if (whole == *number && std::fabs(whole) < 9.0e15) {
                sql_.bind_int64(stmt_, at, static_cast<int64_t>(whole));
            } else {
                sql_.bind_double(stmt_, at, *number);
            }
        } else if (!text.empty()) {
            sql_.bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else {
            sql_.bind_null(stmt_, at);
        }
        return *this;
    }
    query& bind_double(int at, double value)
    {
        sql_.bind_double(stmt_, at, value);
        return *this;
    }
    query& bind_text(int at, std::string_view text)
    {
        sql_.bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return stmt_ != nullptr ? sql_.step(stmt_) : SQLITE_MISUSE; }
    // For statements that give no rows: here a row is as much a failure as an error is.
    bool run() { return step() == SQLITE_DONE; }
    int64_t integer(int column) const { return sql_.column_int64(stmt_, column); }
    double number(int column) const { return sql_.column_double(stmt_, column); }
    bool is_null(int column) const { return sql_.column_type(stmt_, column) == SQLITE_NULL; }
    // The type is asked first, as SQLite would convert a text and give 0 for one that holds no
    // number.
    std::optional<double> optional_number(int column) const
    {
        int type = sql_.column_type(stmt_, column);
        return type == SQLITE_INTEGER || type == SQLITE_FLOAT ? std::optional<double>(number(column)) : std::nullopt;
    }
    query& bind_blob(int at, const std::string& bytes)
    {
        sql_.bind_blob(stmt_, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    std::string blob(int column) const
    {
        // The pointer is asked for before the length, as SQLite may convert the value while giving
        // it.
        const void* bytes = sql_.column_blob(stmt_, column);
        int length = sql_.column_bytes(stmt_, column);
        return bytes != nullptr && length > 0 ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(length))
                                              : std::string();
    }
    // Empty for a number, which SQLite would otherwise turn into its digits. Together with
    // optional_number, a stored v comes back as a number or as a text, not as both.
    std::string text(int column) const
    {
        if (sql_.column_type(stmt_, column) != SQLITE_TEXT) {
            return {};
        }
        const unsigned char* bytes = sql_.column_text(stmt_, column);
        int length = sql_.column_bytes(stmt_, column);
        return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))
                                : std::string();
    }

private:
    const sqlite_library& sql_;
    sqlite3_stmt* stmt_;
};

// The NUL keeps pairs apart: without it, "ab" with "c" and "a" with "bc" would give one key.
std::string series_key(std::string_view device, std::string_view property)
{
    std::string key(device);
    key += '\0';
    key += property;
    return key;
}

} // namespace

std::unique_ptr<history_store> history_store::open(const std::string& path, const history_settings& settings,
                                                   std::string* error)
{
    std::string why;
    const sqlite_library* sql = open_sqlite(&why);
    if (sql == nullptr) {
        *error = "history needs SQLite (Debian's libsqlite3-0): " + why;
        return nullptr;
    }
    // Made here, so that it is made with its mode: SQLite would make it 0644.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = "history database " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    // SQLITE_OPEN_CREATE is not needed, as the file exists by now. NOMUTEX leaves out the
    // connection's own lock, so two threads must not use it at once.
    int rc = sql->open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = "history database " + path + ": " + (db != nullptr ? sql->errmsg(db) : "cannot be opened");
        // Closed after its message is copied, as the message lives in the connection. SQLite can
        // hand out a connection even when opening fails, and closing a null one does nothing.
        sql->close_v2(db);
        return nullptr;
    }
    // The store owns the connection from here on: where prepare_all fails, the destructor
    // finalizes what was prepared and closes it.
    std::unique_ptr<history_store> store(new history_store(*sql, db, path, settings));
    if (!store->prepare_all(error)) {
        return nullptr;
    }
    return store;
}

history_store::history_store(const sqlite_library& sql, sqlite3* db, std::string path, const history_settings& settings)
    : sql_(sql), db_(db), path_(std::move(path)), settings_(settings)
{
    // A series in memory: its record and the nodes of the two maps that find it in half of
    // what it may cost, its texts beyond their inline room (an id, a key, a title) in the rest.
    static_assert(sizeof(series_entry) + sizeof(std::string) + 8 * sizeof(void*) <= HISTORY_SERIES_ENTRY_BYTES / 2);
}

// The order matters: flush still needs the statements, and the connection is only really closed
// once they are finalized.
history_store::~history_store()
{
    (void)flush();
    for (auto& [text, stmt] : statements_) {
        sql_.finalize(stmt);
    }
    sql_.close_v2(db_);
}

bool history_store::exec(const char* text)
{
    char* message = nullptr;
    int rc = sql_.exec(db_, text, nullptr, nullptr, &message);
    // SQLite allocated the message and must free it. Callers read errmsg instead, and have to do
    // so before their next call on the connection.
    if (message != nullptr) {
        sql_.free(message);
    }
    return rc == SQLITE_OK;
}

// Runs body between BEGIN IMMEDIATE and COMMIT; a failure of either undoes the whole. IMMEDIATE
// takes the write lock at once, so another writer makes it fail before body has run. It cannot be
// nested, as SQLite refuses a BEGIN inside a transaction: make_room flushes before it opens its
// own.
bool history_store::write_transaction(const std::function<bool()>& body)
{
    if (!exec("BEGIN IMMEDIATE")) {
        failed(sql_.errmsg(db_));
        return false;
    }
    if (!body() || !exec("COMMIT")) {
        // Copied before the ROLLBACK, which would replace it. On some errors, such as a full disk,
        // SQLite may roll back by itself; autocommit is then on again and there is nothing left to
        // undo.
        std::string why = sql_.errmsg(db_);
        if (sql_.get_autocommit(db_) == 0) {
            (void)exec("ROLLBACK");
        }
        failed(why);
        return false;
    }
    succeeded();
    return true;
}

// A text is prepared once and kept until the store closes. Two live query objects on one text
// would share a statement and its position, so a query must end before its text is used again. A
// failed preparation is not kept and is tried anew at the next call.
sqlite3_stmt* history_store::statement(const char* text)
{
    auto found = statements_.find(text);
    if (found != statements_.end()) {
        return found->second;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sql_.prepare_v2(db_, text, -1, &stmt, nullptr) != SQLITE_OK) {
        return nullptr;
    }
    statements_.emplace(text, stmt);
    return stmt;
}

// Looks before it writes: the version and the number of tables are read first, and a file of a
// newer schema or of something else is refused unchanged. Only then come the page size, the
// journal and the schema.
bool history_store::prepare_all(std::string* error)
{
    auto fail = [&](const std::string& what) {
        *error = "history database " + path_ + ": " + what;
        return false;
    };
    // A file that is not a database fails at its first read.
    // Another writer (a second service on the same file) makes a write fail at once
    // rather than hold the loop: it is tried again a second later.
    if (!exec("PRAGMA busy_timeout = 2")) {
        return fail(sql_.errmsg(db_));
    }
    int version = 0;
    {
        query q(sql_, statement("PRAGMA user_version"));
        if (q.step() != SQLITE_ROW) {
            return fail(std::string(sql_.errmsg(db_)) + " (is it a tavrisk history database?)");
        }
        version = static_cast<int>(q.integer(0));
    }
    if (version > HISTORY_SCHEMA_VERSION) {
        return fail("written by a newer tavrisk (schema " + std::to_string(version) + ", this one knows up to " +
                    std::to_string(HISTORY_SCHEMA_VERSION) + "); not opened, to leave it whole");
    }
    int tables = 0;
    {
        query q(sql_, statement("SELECT count(*) FROM sqlite_schema"));
        if (q.step() != SQLITE_ROW) {
            return fail(sql_.errmsg(db_));
        }
        tables = static_cast<int>(q.integer(0));
    }
    // A new, empty file reports version 0 as well, but has no tables. This store sets the version
    // in the same transaction that makes its tables, so tables at version 0 are not its own.
    if (version == 0 && tables != 0) {
        return fail("holds tables of something else; not opened, to leave it whole");
    }
    // This has to come before WAL and the first table: SQLite settles the page size when it first
    // writes the file, and it cannot change in WAL mode.
    if (tables == 0) {
        // Pages of 16 kB: a span of packed buckets sits in its page rather than in overflow pages.
        (void)exec("PRAGMA page_size = 16384");
    }
    // WAL: a reader never waits for the writer, and a commit is one append. NORMAL
    // syncs at checkpoints only: a crash loses at most the last commits, never the file.
    if (!exec("PRAGMA journal_mode = WAL") || !exec("PRAGMA synchronous = NORMAL") ||
        !exec("PRAGMA journal_size_limit = 4194304") ||
        !exec("PRAGMA foreign_keys = OFF")) {
        return fail(sql_.errmsg(db_));
    }
    if (version < HISTORY_SCHEMA_VERSION) {
        // An older version is brought forward in one transaction.
        if (!exec("BEGIN IMMEDIATE")) {
            return fail(sql_.errmsg(db_));
        }
        // A new file (version 0) goes through schema_steps[0] and [1], a file of version 1 through
        // [1] alone.
        for (int step = version; step < HISTORY_SCHEMA_VERSION; ++step) {
            for (const char* text : schema_steps[step]) {
                if (!exec(text)) {
                    std::string why = sql_.errmsg(db_);
                    (void)exec("ROLLBACK");
                    return fail(why);
                }
            }
        }
        // The version belongs to the transaction too, so a failure leaves the file with its old
        // tables and its old version.
        std::string set_version = "PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA_VERSION);
        if (!exec(set_version.c_str()) || !exec("COMMIT")) {
            std::string why = sql_.errmsg(db_);
            (void)exec("ROLLBACK");
            return fail(why);
        }
    }
    // SQLite's default counts pages of the size a file opens with (500 of 4 kB): 8 MB of this
    // file's 16 kB pages. Given in KiB, it stays that size whatever the pages'.
    if (!exec(("PRAGMA cache_size = -" + std::to_string(HISTORY_CACHE_BYTES / 1024)).c_str())) {
        return fail(sql_.errmsg(db_));
    }
    // Series are read as their devices are heard: memory holds those of the model alone.
    query q(sql_, statement("SELECT count(*), coalesce(max(id), 0) FROM series"));
    if (q.step() != SQLITE_ROW) {
        return fail(sql_.errmsg(db_));
    }
    // held_ later counts series made in memory as well, before their rows are written. New ids go
    // on from the largest stored one, or start at 1 in an empty table.
    held_ = static_cast<uint64_t>(q.integer(0));
    last_id_ = q.integer(1);
    return true;
}

void history_store::failed(const std::string& what)
{
    // Told once for a run of failures: failing_ keeps the following ones silent until succeeded
    // clears it.
    if (!failing_ && log_) {
        log_("history database " + path_ + ": " + what + "; kept in memory and tried again every second");
    }
    failing_ = true;
}

void history_store::succeeded()
{
    if (failing_ && log_) {
        log_("history database " + path_ + ": writing again" +
             (dropped_ != 0 ? ", " + std::to_string(dropped_) + " changes dropped meanwhile" : std::string()));
    }
    failing_ = false;
}

// Returns false both for a series that does not exist and for a read that went wrong. failed tells
// the two apart, and series_of relies on it before it makes a new series.
bool history_store::find_stored(std::string_view device, std::string_view property, stored_series* found,
                                bool* failed)
{
    query q(sql_, statement("SELECT s.id, s.title, s.unit, s.flow, s.counter, s.configured, s.written,"
                            " c.last, c.t, c.modulus FROM series s LEFT JOIN counters c ON c.series = s.id"
                            " WHERE s.device = ? AND s.property = ?"));
    q.bind_text(1, device).bind_text(2, property);
    const int rc = q.step();
    *failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
    if (rc != SQLITE_ROW) {
        return false;
    }
    found->id = q.integer(0);
    found->info.device = std::string(device);
    found->info.property = std::string(property);
    found->info.title = q.text(1);
    found->info.unit = q.text(2);
    const int64_t flow = q.integer(3);
    // A number outside the enum is read as no flow, so that nothing is later indexed with it.
    found->info.flow = flow >= 0 && static_cast<size_t>(flow) <= ENERGY_FLOWS ? static_cast<energy_flow>(flow)
                                                                             : energy_flow::none;
    found->info.counter = q.integer(4) != 0;
    found->info.configured = q.integer(5) != 0;
    found->written = q.integer(6);
    // last is NOT NULL in counters, so a NULL here means that the series has no row there and no
    // reading to go on from.
    if (!q.is_null(7)) {
        found->counter.known = true;
        found->counter.last = q.number(7);
        found->counter.at = q.integer(8);
        found->counter.modulus = q.number(9);
    }
    return true;
}

// Looks in memory, then in the database, and only then makes a new series; null when the series is
// refused or cannot be looked up. The entry may be erased by a flush after its release or by
// make_room, so the callers use the pointer at once and do not keep it.
history_store::series_entry* history_store::series_of(const history_series_info& info, int64_t at_ms)
{
    std::string key = series_key(info.device, info.property);
    auto found = series_.find(key);
    if (found == series_.end()) {
        stored_series stored;
        bool unreadable = false;
        auto entry = std::make_unique<series_entry>();
        // The database is asked before the bound is looked at: a series it already holds is taken
        // up again even when it is full.
        if (find_stored(info.device, info.property, &stored, &unreadable)) {
            entry->id = stored.id;
            entry->info = std::move(stored.info);
            entry->written = stored.written;
            entry->counter = stored.counter;
        } else if (unreadable) {
            ++dropped_; // not known whether it is new: nothing is made that could be a second copy
            failed(sql_.errmsg(db_));
            return nullptr;
        } else {
            if (held_ >= settings_.series && !make_room(info.configured, at_ms)) {
                if (!info.configured) {
                    refuse(info, at_ms);
                    return nullptr;
                }
                // A configured device's series is kept even where no room could be made.
            }
            entry->info = info;
            // The id is given here and its row written by the next flush, so changes can be queued
            // under it right away. last_id_ only grows while the store is open, so no two series
            // made in that time share an id.
            entry->id = ++last_id_;
            entry->info_dirty = true;
            ++held_;
        }
        // Both maps lead to the same entry: series_ owns it and series_by_id_ only points to it,
        // so whatever erases it must do so in both.
        series_by_id_[entry->id] = entry.get();
        found = series_.emplace(std::move(key), std::move(entry)).first;
    }
    series_entry& entry = *found->second;
    // The object was heard again before the flush that would have dropped its entry.
    entry.released = false;
    if (entry.info.title != info.title || entry.info.unit != info.unit || entry.info.flow != info.flow ||
        entry.info.counter != info.counter || entry.info.configured != info.configured) {
        entry.info = info;
        entry.info_dirty = true;
    }
    return &entry;
}

// Each refusal moves last_refused_ms_, so the pause is measured from the latest one. Values
// refused every 10 seconds give one log line however long they go on; the next line needs more
// than a minute without any.
void history_store::refuse(const history_series_info& info, int64_t at_ms)
{
    ++refused_;
    const bool burst = last_refused_ms_ == INT64_MIN || at_ms - last_refused_ms_ > REFUSAL_BURST_MS;
    last_refused_ms_ = at_ms;
    if (burst && log_) {
        log_("history holds " + std::to_string(held_) + " series, its bound: new series of unconfigured devices"
             " are refused (first " + info.device.substr(0, 64) + " " + info.property.substr(0, 64) + "; " +
             std::to_string(refused_) + " values refused so far)");
    }
}

// Deletes one unconfigured series with all its rows; false where none may go or the database
// cannot be written. On success held_ is one lower, and that is the place the caller's new series
// takes.
bool history_store::make_room(bool for_configured, int64_t at_ms)
{
    // For a configured device's series any unconfigured one gives way, one of an object out of
    // the model first; for another's only one of an object out of the model not written while
    // changes are kept as they came: a device gone that long gives way, none heard this week.
    const int64_t written_before = for_configured ? INT64_MAX : at_ms - settings_.keep_raw_ms;
    // Gives the least recently written of at most 64 candidates that is not in memory. live is the
    // first candidate that is in memory, and is the answer only for a configured device. Ids start
    // at 1, so 0 means none.
    auto victim = [&]() -> int64_t {
        query q(sql_, statement("SELECT id FROM series WHERE configured = 0 AND written < ? ORDER BY written, id"
                                " LIMIT 64"));
        q.bind(1, written_before);
        int64_t live = 0;
        while (q.step() == SQLITE_ROW) {
            const int64_t id = q.integer(0);
            if (series_by_id_.count(id) == 0) {
                return id;
            }
            live = live != 0 ? live : id;
        }
        return for_configured ? live : 0;
    };
    // Chosen once what is queued is written, so that every series and its time are the
    // database's; a flood's refused series asks first, writing nothing where none may give way.
    if ((!for_configured && victim() == 0) || !flush()) {
        return false;
    }
    // Chosen again, as the flush has stored newer times and dropped released entries from memory,
    // which can make another series the right one.
    const int64_t id = victim();
    if (id == 0) {
        return false;
    }
    // One transaction, so that no rows remain of a series whose own row is gone. After a failed
    // delete, ok keeps the later ones from running.
    const bool deleted = write_transaction([&] {
        bool ok = true;
        for (const char* text : series_rows_deletes) {
            query q(sql_, statement(text));
            ok = ok && q.bind(1, id).run();
        }
        return ok;
    });
    if (!deleted) {
        return false;
    }
    if (auto in_memory = series_by_id_.find(id); in_memory != series_by_id_.end()) {
        // Its object is in the model still: a later value of it is a new series.
        series_.erase(series_key(in_memory->second->info.device, in_memory->second->info.property));
        series_by_id_.erase(in_memory);
    }
    for (fold_position& fold : folds_) {
        std::erase(fold.ids, id);
        fold.next = std::min(fold.next, fold.ids.size());
    }
    --held_;
    ++deleted_;
    return true;
}

std::vector<int64_t> history_store::stored_ids(const char* text)
{
    std::vector<int64_t> ids;
    query q(sql_, statement(text));
    while (q.step() == SQLITE_ROW) {
        ids.push_back(q.integer(0));
    }
    return ids;
}

// Only marks the entries: changes of theirs may still be queued and their counters unsaved.
// drop_released removes them after the next flush that succeeds.
void history_store::release(std::string_view device)
{
    for (auto& [key, entry] : series_) {
        if (entry->info.device == device) {
            entry->released = true;
        }
    }
}

void history_store::release_all()
{
    for (auto& [key, entry] : series_) {
        entry->released = true;
    }
}

// To be called only when nothing is left to write, as an entry's unsaved title or counter would go
// with it. The id is erased first, while the entry that holds it still exists.
void history_store::drop_released()
{
    for (auto it = series_.begin(); it != series_.end();) {
        if (it->second->released) {
            series_by_id_.erase(it->second->id);
            it = series_.erase(it);
        } else {
            ++it;
        }
    }
}

// Queues the change and leaves the writing to flush. Only a new series that needs room can cause a
// write here, through make_room.
void history_store::record(const history_series_info& info, const history_value& value, int64_t at_ms)
{
    series_entry* entry = series_of(info, at_ms);
    if (entry == nullptr) {
        return;
    }
    if (at_ms - entry->written > HISTORY_HOUR_MS) {
        // Kept to the hour: which series is least recently written needs no finer time.
        entry->written = at_ms;
        entry->info_dirty = true;
    }
    // Bounds the queue while the database cannot be written. The oldest tenth goes at once, so
    // that erasing at the front is not paid for with each change. Energy is summed apart in
    // energy_pending_ and is not lost with it.
    if (pending_.size() >= HISTORY_PENDING_MAX) {
        pending_.erase(pending_.begin(), pending_.begin() + HISTORY_PENDING_MAX / 10);
        dropped_ += HISTORY_PENDING_MAX / 10;
    }
    pending_.push_back({entry->id, at_ms, value.number, value.text, value.origin});
    if (info.counter && value.kwh) {
        count_energy(*entry, *value.kwh, value.modulus, at_ms);
    }
}

// Moves the counter on without queuing a change. An unchanged reading adds no energy, but it
// brings the counter's time forward, so that the next reading is not taken for the end of a gap.
void history_store::counter_read(const history_series_info& info, double kwh, double modulus, int64_t at_ms)
{
    if (series_entry* entry = series_of(info, at_ms)) {
        count_energy(*entry, kwh, modulus, at_ms);
    }
}

// Adds what the counter has risen since its last reading. The very first reading only sets the
// start, and one that is not newer than the last is ignored. The last reading and its time are
// saved in the counters table, so counting goes on across a restart.
void history_store::count_energy(series_entry& entry, double reading, double modulus, int64_t at_ms)
{
    counter_state& c = entry.counter;
    // A 0 means that this reading does not tell the wrap, and must not wipe out a modulus learned
    // before.
    if (modulus > 0) {
        c.modulus = modulus;
    }
    if (!c.known || at_ms <= c.at) {
        if (!c.known) {
            c.known = true;
            c.last = reading;
            c.at = at_ms;
            c.dirty = true;
        }
        return;
    }
    double delta = reading - c.last;
    if (delta < 0) {
        // A fall of more than half the modulus is a wrap: with 100000, going from 99999.5 to 0.3
        // is -99999.2 + 100000 = 0.8 kWh. A smaller fall, such as 500 to 499, is a counter set
        // back: it adds nothing, and counting starts again from the lower reading.
        if (c.modulus > 0 && -delta > c.modulus / 2) {
            delta += c.modulus; // wrapped at its digit count
        } else {
            // Told once an hour at most: a counter that goes back and forth at every reading
            // writes no note and no log line for each.
            if (c.noted == INT64_MIN || at_ms - c.noted >= HISTORY_HOUR_MS) {
                c.noted = at_ms;
                char text[256];
                std::snprintf(text, sizeof text, "%s %s went back from %.3f to %.3f kWh at %s; counted on from there",
                              entry.info.device.c_str(), entry.info.property.c_str(), c.last, reading,
                              history_utc_text(at_ms).c_str());
                notes_.push_back({at_ms, text});
                if (log_) {
                    log_(text);
                }
            }
            c.last = reading;
            c.at = at_ms;
            c.dirty = true;
            return;
        }
    }
    const bool gap = at_ms - c.at > HISTORY_ENERGY_GAP_MS;
    if (delta > 0) {
        // Across a gap it is not known when the energy flowed. interpolate spreads it evenly over
        // the time; without it, all goes to the quarter of the reading that ended the gap. Either
        // way the quarters are marked.
        if (!gap || settings_.interpolate) {
            add_energy(entry.id, c.at, at_ms, delta, gap);
        } else {
            add_energy(entry.id, at_ms, at_ms, delta, true); // all of it when it was seen
        }
    }
    // Kept even where the counter did not rise, as nothing was read in that time.
    if (gap) {
        gaps_.push_back({entry.id, c.at, at_ms});
    }
    // Moved last, as the energy and the gap above start from the old time.
    c.last = reading;
    c.at = at_ms;
    c.dirty = true;
}

// Sums energy into energy_pending_, by quarters keyed by their start in ms. 1 kWh from 10:10 to
// 10:20 gives 1 * 5 / 10 = 0.5 to the quarter of 10:00 and 0.5 to that of 10:15.
void history_store::add_energy(int64_t series, int64_t from, int64_t to, double kwh, bool gap)
{
    auto& quarters = energy_pending_[series];
    // A single moment has no length to divide by. More than 400 days go into one quarter too,
    // which bounds the loop below to about 400 * 96 = 38400 quarters.
    if (to <= from || to - from > 400 * HISTORY_DAY_MS) {
        auto& slot = quarters[floor_to(to, HISTORY_QUARTER_MS)];
        slot.first += kwh;
        slot.second = slot.second || gap;
        return;
    }
    // Shared out by time: a reading every few seconds leaves little to share but at a quarter's edge.
    const auto span = static_cast<double>(to - from);
    for (int64_t q = floor_to(from, HISTORY_QUARTER_MS); q < to; q += HISTORY_QUARTER_MS) {
        int64_t begin = std::max(q, from);
        int64_t end = std::min(q + HISTORY_QUARTER_MS, to);
        auto& slot = quarters[q];
        slot.first += kwh * static_cast<double>(end - begin) / span;
        // Once marked, a quarter stays marked whatever is added later; the max in write_pending's
        // upsert does the same for its row.
        slot.second = slot.second || gap;
    }
}

// Runs inside flush's transaction and writes all the queues without clearing them: after a false,
// everything is rolled back and the next flush can write the same again.
bool history_store::write_pending()
{
    for (auto& [id, entry] : series_by_id_) {
        if (entry->info_dirty) {
            // The id is the one series_of gave. In a row that exists already, only what may change
            // is updated; device and property are what the series is found by.
            query q(sql_, statement("INSERT INTO series(id, device, property, title, unit, flow, counter, configured,"
                                    " written) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET"
                                    " title = excluded.title, unit = excluded.unit, flow = excluded.flow,"
                                    " counter = excluded.counter, configured = excluded.configured,"
                                    " written = excluded.written"));
            q.bind(1, id).bind_text(2, entry->info.device).bind_text(3, entry->info.property);
            q.bind_text(4, entry->info.title).bind_text(5, entry->info.unit);
            q.bind(6, static_cast<int64_t>(entry->info.flow)).bind(7, entry->info.counter ? 1 : 0);
            q.bind(8, entry->info.configured ? 1 : 0).bind(9, entry->written);
            if (!q.run()) {
                return false;
            }
        }
        if (entry->counter.dirty) {
            query q(sql_, statement("INSERT OR REPLACE INTO counters(series, last, t, modulus) VALUES(?, ?, ?, ?)"));
            q.bind(1, id).bind_double(2, entry->counter.last).bind(3, entry->counter.at);
            q.bind_double(4, entry->counter.modulus);
            if (!q.run()) {
                return false;
            }
        }
    }
    for (const queued_change& change : pending_) {
        // Two changes within one millisecond: the later one stands.
        query q(sql_, statement("INSERT OR REPLACE INTO changes(series, t, v, origin) VALUES(?, ?, ?, ?)"));
        q.bind(1, change.series).bind(2, change.t).bind_value(3, change.number, change.text);
        q.bind(4, static_cast<int64_t>(change.origin));
        if (!q.run()) {
            return false;
        }
    }
    for (const auto& [series, quarters] : energy_pending_) {
        for (const auto& [t, amount] : quarters) {
            // A quarter is usually written by many flushes, each with its own part, so the row is
            // added to; a replace would keep the last part alone. No part is added twice, as flush
            // clears energy_pending_ once it is committed.
            query q(sql_, statement("INSERT INTO energy(series, quarter, nano_kwh, gap) VALUES(?, ?, ?, ?)"
                                    " ON CONFLICT(series, quarter) DO UPDATE SET nano_kwh = nano_kwh + excluded.nano_kwh,"
                                    " gap = max(gap, excluded.gap)"));
            // t is the start of a quarter, so the division leaves nothing over. An amount of
            // 0.0005 kWh is stored as 500000.
            q.bind(1, series).bind(2, t / HISTORY_QUARTER_MS).bind(3, std::llround(amount.first * NANO_PER_KWH));
            q.bind(4, amount.second ? 1 : 0);
            if (!q.run()) {
                return false;
            }
        }
    }
    for (const queued_gap& gap : gaps_) {
        query q(sql_, statement("INSERT OR REPLACE INTO gaps(series, t, until) VALUES(?, ?, ?)"));
        if (!q.bind(1, gap.series).bind(2, gap.from).bind(3, gap.to).run()) {
            return false;
        }
    }
    for (const queued_note& note : notes_) {
        query q(sql_, statement("INSERT INTO notes(t, text) VALUES(?, ?)"));
        if (!q.bind(1, note.t).bind_text(2, note.text).run()) {
            return false;
        }
    }
    return true;
}

// Writes all that is queued or nothing: after a failure the queues, the dirty flags and the
// released entries stay for the next try.
bool history_store::flush()
{
    // A new title or an unchanged counter reading marks its entry but queues nothing, so the
    // queues alone do not tell whether there is work.
    bool dirty = std::any_of(series_by_id_.begin(), series_by_id_.end(),
                             [](const auto& e) { return e.second->info_dirty || e.second->counter.dirty; });
    if (pending_.empty() && energy_pending_.empty() && notes_.empty() && gaps_.empty() && !dirty) {
        drop_released();
        return true;
    }
    if (!write_transaction([this] { return write_pending(); })) {
        return false;
    }
    written_ += pending_.size();
    pending_.clear();
    energy_pending_.clear();
    notes_.clear();
    gaps_.clear();
    for (auto& [id, entry] : series_by_id_) {
        entry->info_dirty = false;
        entry->counter.dirty = false;
    }
    drop_released();
    return true;
}

int64_t history_store::meta_number(const char* key, int64_t fallback)
{
    query q(sql_, statement("SELECT value FROM meta WHERE key = ?"));
    q.bind_text(1, key);
    return q.step() == SQLITE_ROW ? q.integer(0) : fallback;
}

void history_store::set_meta_number(const char* key, int64_t value)
{
    query q(sql_, statement("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
    (void)q.bind_text(1, key).bind(2, value).run();
}

// Does at most one fold step of each kind within budget_us, and returns true while more is
// waiting, so that the caller comes back sooner. Changes go first, as the 5-minute buckets are
// made from them; the second step gets only the time the first one left.
bool history_store::maintain(int64_t now_ms, int64_t budget_us)
{
    if (!pending_.empty()) {
        return false; // what is queued goes first; nothing is folded that is not written
    }
    if (notes_trimmed_ms_ == INT64_MIN || now_ms - notes_trimmed_ms_ > HISTORY_HOUR_MS) {
        // Notes are of the energy's days: kept as long as the 5-minute buckets, as a
        // counter that goes back and forth could write one at every reading.
        notes_trimmed_ms_ = now_ms;
        query trim(sql_, statement("DELETE FROM notes WHERE t < ?"));
        (void)trim.bind(1, now_ms - settings_.keep_buckets_ms).run();
    }
    auto start = std::chrono::steady_clock::now();
    bool more = fold_step(0, now_ms, budget_us);
    int64_t left = budget_us - micros_since(start);
    if (!more && left > 0) {
        more = fold_step(HISTORY_BUCKET_MS, now_ms, left);
    }
    return more;
}

// Folds the table of changes (from_width 0) into 5-minute buckets, or those into
// hourly ones: a window of time within one day (changes) or of whole days (buckets),
// series by series, until the budget is spent.
bool history_store::fold_step(int64_t from_width, int64_t now_ms, int64_t budget_us)
{
    const bool raw = from_width == 0;
    const char* key = raw ? RAW_FOLDED : BUCKETS_FOLDED;
    const int64_t width = raw ? HISTORY_BUCKET_MS : HISTORY_HOUR_MS;
    // Rounded down to where the result is whole, a 5-minute boundary for changes and a UTC day for
    // buckets, so that no bucket or day is folded by halves.
    const int64_t cutoff =
        floor_to(now_ms - (raw ? settings_.keep_raw_ms : settings_.keep_buckets_ms), raw ? width : HISTORY_DAY_MS);
    int64_t done = meta_number(key, INT64_MIN);
    if (done == INT64_MIN) {
        set_meta_number(key, cutoff); // a new database: nothing older to fold
        return false;
    }
    if (done >= cutoff) {
        return false;
    }
    // Changes are folded at most up to the end of the 6-hour span that done lies in, from 10:05
    // UTC to 12:00 for example, so a window fills one packed value per series. Buckets go up to 7
    // days at a time.
    const int64_t end = raw ? std::min(cutoff, floor_to(done, FIVE_MINUTE_SPAN) + FIVE_MINUTE_SPAN)
                            : std::min(cutoff, done + 7 * HISTORY_DAY_MS);
    fold_position& fold = folds_[raw ? 0 : 1];
    // The ids are listed when a window begins and then walked from fold.next, over as many calls
    // as the budget makes necessary.
    if (fold.next == 0 || fold.ids.empty()) {
        // Every series the database holds, in memory or not.
        fold.ids = stored_ids("SELECT id FROM series ORDER BY id");
    }
    auto start = std::chrono::steady_clock::now();
    bool window_done = false;
    // The new buckets and the deletion of what they were made from are committed together, so that
    // a crash between the two neither loses changes nor counts them twice.
    const bool folded = write_transaction([&] {
        bool ok = true;
        // The time is looked at between series, so a step may exceed its budget by the work of one
        // series.
        while (ok && fold.next < fold.ids.size() && micros_since(start) < budget_us) {
            const int64_t id = fold.ids[fold.next++];
            ok = raw ? fold_changes(id, done, end) : fold_buckets(id, done, end);
        }
        window_done = fold.next >= fold.ids.size();
        if (ok && window_done) {
            // The mark moves only once the whole window is done. After a restart halfway, the
            // window begins again at its first series; those folded before have no rows left in it
            // and are passed over.
            set_meta_number(key, end);
            fold.next = 0;
        }
        return ok;
    });
    if (!folded) {
        fold.next = 0; // the window again from its first series
        return false;
    }
    // Also true after a finished window when the cutoff has not been reached yet.
    return !window_done || end < cutoff;
}

// from and to must lie within one 6-hour span, as fold_step sees to: all the buckets made here go
// into the value of the span that holds from.
bool history_store::fold_changes(int64_t id, int64_t from, int64_t to)
{
    std::vector<history_bucket> sums;
    {
        query q(sql_, statement("SELECT t, v FROM changes WHERE series = ? AND t >= ? AND t < ? ORDER BY t"));
        q.bind(1, id).bind(2, from).bind(3, to);
        int rc = 0;
        while ((rc = q.step()) == SQLITE_ROW) {
            int64_t t = q.integer(0);
            int64_t b = floor_to(t, HISTORY_BUCKET_MS);
            // The rows come ordered by t, so the changes of one bucket follow each other and only
            // the last bucket needs comparing.
            if (sums.empty() || sums.back().t != b) {
                sums.emplace_back();
                sums.back().t = b;
            }
            std::optional<double> n = q.optional_number(1);
            sums.back().add(t, n, n, n, n, q.text(1), 1);
        }
        // An error must not pass for the end of the rows, or the delete below would remove changes
        // that were never summed.
        if (rc != SQLITE_DONE) {
            return false;
        }
    }
    if (sums.empty()) {
        return true;
    }
    // Later buckets of the span go after those already packed.
    const int64_t span = floor_to(from, FIVE_MINUTE_SPAN);
    // Earlier windows may have filled the first part of this span, so its value is read, added to
    // and stored again whole. Where there is none yet, packing starts from an empty string.
    std::string packed =
        blob_of("SELECT data FROM buckets_5m WHERE series = ? AND span = ?", id, span / FIVE_MINUTE_SPAN);
    for (const history_bucket& bucket : sums) {
        pack_bucket(bucket, span, HISTORY_BUCKET_MS, &packed);
    }
    query put(sql_, statement("INSERT OR REPLACE INTO buckets_5m(series, span, data) VALUES(?, ?, ?)"));
    if (!put.bind(1, id).bind(2, span / FIVE_MINUTE_SPAN).bind_blob(3, packed).run()) {
        return false;
    }
    query drop(sql_, statement("DELETE FROM changes WHERE series = ? AND t >= ? AND t < ?"));
    return drop.bind(1, id).bind(2, from).bind(3, to).run();
}

// from and to are day boundaries, as the cutoff is one and the mark moves by 7 days or to the
// cutoff. A day's hourly value is built from all its spans at once, and is therefore replaced and
// not added to as a 5-minute one is.
bool history_store::fold_buckets(int64_t id, int64_t from, int64_t to)
{
    // Whole days: the spans of 5-minute buckets of each day become its hourly ones.
    std::vector<history_bucket> hours;
    // No day yet: the first row differs from it, and put_day then finds no hours and writes
    // nothing.
    int64_t day = INT64_MIN;
    auto put_day = [&]() {
        if (hours.empty()) {
            return true;
        }
        std::string packed;
        for (const history_bucket& hour : hours) {
            pack_bucket(hour, day, HISTORY_HOUR_MS, &packed);
        }
        hours.clear();
        query put(sql_, statement("INSERT OR REPLACE INTO buckets_1h(series, span, data) VALUES(?, ?, ?)"));
        return put.bind(1, id).bind(2, day / HOURLY_SPAN).bind_blob(3, packed).run();
    };
    {
        query q(sql_, statement("SELECT span, data FROM buckets_5m WHERE series = ? AND span >= ? AND span < ? ORDER BY span"));
        q.bind(1, id).bind(2, from / FIVE_MINUTE_SPAN).bind(3, to / FIVE_MINUTE_SPAN);
        int rc = 0;
        while ((rc = q.step()) == SQLITE_ROW) {
            const int64_t start = q.integer(0) * FIVE_MINUTE_SPAN;
            // The spans come in order of time, so a new day means that the one before is complete
            // and can be packed.
            if (floor_to(start, HOURLY_SPAN) != day) {
                if (!put_day()) {
                    return false;
                }
                day = floor_to(start, HOURLY_SPAN);
            }
            std::string data = q.blob(1);
            for (const history_bucket& small : unpack_buckets(as_bytes(data), start, HISTORY_BUCKET_MS)) {
                int64_t hour = floor_to(small.t, HISTORY_HOUR_MS);
                if (hours.empty() || hours.back().t != hour) {
                    hours.emplace_back();
                    hours.back().t = hour;
                }
                hours.back().add(small);
            }
        }
        // The last day is packed here, as no later row sets it off. After a read error it is not,
        // and the rollback keeps the 5-minute buckets.
        if (rc != SQLITE_DONE || !put_day()) {
            return false;
        }
    }
    query drop(sql_, statement("DELETE FROM buckets_5m WHERE series = ? AND span >= ? AND span < ?"));
    return drop.bind(1, id).bind(2, from / FIVE_MINUTE_SPAN).bind(3, to / FIVE_MINUTE_SPAN).run();
}

std::string history_store::blob_of(const char* text, int64_t id, int64_t span)
{
    query q(sql_, statement(text));
    q.bind(1, id).bind(2, span);
    return q.step() == SQLITE_ROW ? q.blob(0) : std::string();
}

// ---- queries ----

history_series_result history_store::series(std::string_view device, std::string_view property, int64_t since,
                                            int64_t until, int64_t every_s)
{
    history_series_result result;
    result.every_s = every_s;
    (void)flush(); // what the loop has not written yet is part of the answer
    // The database's: a series of an object no longer in the model is answered as well.
    stored_series entry;
    bool unreadable = false;
    if (!find_stored(device, property, &entry, &unreadable)) {
        if (unreadable) {
            result.error = "the history cannot be read: " + std::string(sql_.errmsg(db_));
            return result;
        }
        // Told apart from a read that failed. The query after it only decides whether the message
        // names the property or the device as unknown.
        result.not_found = true;
        query q(sql_, statement("SELECT 1 FROM series WHERE device = ? LIMIT 1"));
        const bool known_device = q.bind_text(1, device).step() == SQLITE_ROW;
        result.error = known_device ? "no history of " + std::string(property) + " on " + std::string(device)
                                    : "no history of a device " + std::string(device);
        return result;
    }
    result.info = entry.info;
    auto too_many = [&] {
        result.points.clear();
        result.error = "more than " + std::to_string(HISTORY_ROW_LIMIT) +
                       " points: ask for a shorter range or a coarser step (every=5m, 1h or 1d)";
        return result;
    };
    // The changes as they came. Those already folded are no longer in this table; only a step
    // above 0 reaches them, through the buckets.
    if (every_s == 0) {
        query q(sql_, statement("SELECT t, v, origin FROM changes WHERE series = ? AND t >= ? AND t < ? ORDER BY t"));
        q.bind(1, entry.id).bind(2, since).bind(3, until);
        while (q.step() == SQLITE_ROW) {
            // Looked at before a point is added, so a result of exactly the limit is still given.
            if (result.points.size() >= HISTORY_ROW_LIMIT) {
                return too_many();
            }
            history_point p;
            p.t = q.integer(0);
            p.last = q.optional_number(1);
            p.last_text = q.text(1);
            auto origin = q.integer(2);
            p.origin = origin == 1 ? value_origin::announcement : origin == 2 ? value_origin::write : value_origin::poll;
            p.count = 1;
            result.points.push_back(std::move(p));
        }
        return result;
    }
    // Reckoned before any rows are read: one day at 300 s makes 86400000 / 300000 = 288 points.
    if ((until - since) / (every_s * 1000) > static_cast<int64_t>(HISTORY_ROW_LIMIT)) {
        return too_many();
    }
    // Hourly buckets, then 5-minute ones, then changes: each period from whatever covers it.
    std::vector<history_bucket> sums;
    // Gives the local period that t falls in, making it where it is missing and keeping sums in
    // order of time. The reference holds only until the next call, which may move the vector's
    // elements.
    auto bucket_for = [&](int64_t t) -> history_bucket& {
        int64_t b = local_period_start(t, every_s);
        if (sums.empty() || sums.back().t != b) {
            if (!sums.empty() && sums.back().t > b) {
                // Out of order across tables: found by search (rare: only at a fold's edge).
                auto at = std::lower_bound(sums.begin(), sums.end(), b,
                                           [](const history_bucket& s, int64_t value) { return s.t < value; });
                if (at != sums.end() && at->t == b) {
                    return *at;
                }
                at = sums.insert(at, history_bucket{});
                at->t = b;
                return *at;
            }
            sums.emplace_back();
            sums.back().t = b;
        }
        return sums.back();
    };
    struct bucket_table {
        const char* select;
        int64_t width;
        int64_t span;
    };
    // Folding deletes what it has packed, so the hourly buckets, the 5-minute ones and the changes
    // can be added up without counting a change twice.
    for (const bucket_table& table :
         {bucket_table{"SELECT span, data FROM buckets_1h WHERE series = ? AND span >= ? AND span <= ? ORDER BY span",
                       HISTORY_HOUR_MS, HOURLY_SPAN},
          bucket_table{"SELECT span, data FROM buckets_5m WHERE series = ? AND span >= ? AND span <= ? ORDER BY span",
                       HISTORY_BUCKET_MS, FIVE_MINUTE_SPAN}}) {
        query q(sql_, statement(table.select));
        // The span that holds since is read whole and its earlier buckets are left out below.
        // until is not part of the range: with until at midnight UTC, the value of the day that
        // begins there is not read.
        q.bind(1, entry.id).bind(2, floor_to(since, table.span) / table.span);
        q.bind(3, floor_to(until - 1, table.span) / table.span);
        while (q.step() == SQLITE_ROW) {
            std::string data = q.blob(1);
            for (const history_bucket& bucket :
                 unpack_buckets(as_bytes(data), q.integer(0) * table.span, table.width)) {
                // The buckets that start inside the range.
                if (bucket.t >= since && bucket.t < until) {
                    bucket_for(bucket.t).add(bucket);
                }
            }
        }
    }
    // What has not been folded yet: each change is added as a bucket of its own, with its number
    // as minimum, maximum and sum.
    query q(sql_, statement("SELECT t, v FROM changes WHERE series = ? AND t >= ? AND t < ? ORDER BY t"));
    q.bind(1, entry.id).bind(2, since).bind(3, until);
    while (q.step() == SQLITE_ROW) {
        int64_t t = q.integer(0);
        std::optional<double> n = q.optional_number(1);
        bucket_for(t).add(t, n, n, n, n, q.text(1), 1);
    }
    result.points.reserve(sums.size());
    for (const history_bucket& bucket : sums) {
        history_point p;
        p.t = bucket.t;
        p.min = bucket.min;
        p.max = bucket.max;
        p.mean = bucket.mean();
        p.last = bucket.last;
        p.last_text = bucket.last_text;
        p.count = bucket.count;
        result.points.push_back(std::move(p));
    }
    return result;
}

// Sums each flow's energy by local period. The first row starts with the period that holds since,
// which may be earlier than since itself; energy, gaps and notes are all looked up from that
// start.
history_energy_result history_store::energy(int64_t since, int64_t until, int64_t every_s)
{
    history_energy_result result;
    result.every_s = every_s;
    (void)flush();
    // The flows that have a counter at all, copied into each row: this tells a flow that carried
    // nothing from one that nothing counts.
    std::array<bool, ENERGY_FLOWS> counted{};
    struct flow_series {
        int64_t id;
        size_t flow;
        std::string name; // device and property, for the notes
    };
    std::vector<flow_series> counters;
    {
        query q(sql_, statement("SELECT id, flow, device, property FROM series WHERE flow != 0 ORDER BY id"));
        while (q.step() == SQLITE_ROW) {
            const int64_t flow = q.integer(1);
            if (flow >= 1 && static_cast<size_t>(flow) <= ENERGY_FLOWS) {
                counted[static_cast<size_t>(flow) - 1] = true;
                counters.push_back({q.integer(0), static_cast<size_t>(flow) - 1, q.text(2) + " " + q.text(3)});
            }
        }
    }
    // One row per local period, from since's to until's.
    if ((until - since) / (every_s * 1000) > static_cast<int64_t>(HISTORY_ROW_LIMIT)) {
        result.error = "more than " + std::to_string(HISTORY_ROW_LIMIT) + " rows: ask for a shorter range or every=1d";
        return result;
    }
    // The next start is asked for and not reached by adding a fixed length, as a local day can
    // have 23 or 25 hours.
    for (int64_t t = local_period_start(since, every_s); t < until; t = local_period_next(t, every_s)) {
        history_energy_row row;
        row.start = t;
        row.present = counted;
        result.rows.push_back(row);
    }
    if (result.rows.empty()) {
        return result;
    }
    const int64_t first = result.rows.front().start;
    // The last row that starts at or before t, or null for a t before the first row. It does not
    // look at where the last row ends; the bounds of the query below see to that.
    auto row_of = [&](int64_t t) -> history_energy_row* {
        auto at = std::upper_bound(result.rows.begin(), result.rows.end(), t,
                                   [](int64_t value, const history_energy_row& r) { return value < r.start; });
        return at == result.rows.begin() ? nullptr : &*(at - 1);
    };
    for (const flow_series& counter : counters) {
        const int64_t id = counter.id;
        const size_t flow = counter.flow;
        {
            query q(sql_, statement("SELECT quarter, nano_kwh, gap FROM energy WHERE series = ? AND quarter >= ?"
                                    " AND quarter < ? ORDER BY quarter"));
            q.bind(1, id).bind(2, floor_to(first, HISTORY_QUARTER_MS) / HISTORY_QUARTER_MS);
            // Rounded up by way of the negative: with until at 20 minutes and quarters of 15,
            // -floor_to(-20, 15) / 15 = 30 / 15 = 2. Quarters 0 and 1 are read, and the one that
            // until falls in counts whole.
            q.bind(3, -floor_to(-until, HISTORY_QUARTER_MS) / HISTORY_QUARTER_MS);
            while (q.step() == SQLITE_ROW) {
                if (history_energy_row* row = row_of(q.integer(0) * HISTORY_QUARTER_MS)) {
                    // Several counters of the same flow add up in one column.
                    row->kwh[flow] += static_cast<double>(q.integer(1)) / NANO_PER_KWH;
                    row->gaps = row->gaps || q.integer(2) != 0;
                }
            }
        }
        // Any gap that overlaps the range, including one that began before it.
        query q(sql_, statement("SELECT t, until FROM gaps WHERE series = ? AND until > ? AND t < ?"));
        q.bind(1, id).bind(2, first).bind(3, until);
        while (q.step() == SQLITE_ROW) {
            int64_t from = q.integer(0);
            int64_t to = q.integer(1);
            for (history_energy_row& row : result.rows) {
                int64_t row_end = local_period_next(row.start, every_s);
                // Marks each row the gap reaches into, not just the one it began in; a gap that
                // ends exactly where a row starts leaves that row unmarked.
                if (from < row_end && to > row.start) {
                    row.gaps = true;
                }
            }
            // Bounds the notes on gaps; rows go on being marked after the hundredth. The stored
            // notes below have a limit of 100 of their own.
            if (result.notes.size() < 100) {
                result.notes.push_back(counter.name + ": not read from " + history_utc_text(from) + " to " + history_utc_text(to) +
                                       (settings_.interpolate ? "; its energy shared out over that time"
                                                              : "; its energy counted when it was read again"));
            }
        }
    }
    query q(sql_, statement("SELECT text FROM notes WHERE t >= ? AND t < ? ORDER BY t LIMIT 100"));
    q.bind(1, first).bind(2, until);
    while (q.step() == SQLITE_ROW) {
        result.notes.push_back(q.text(0));
    }
    return result;
}

// Flushed first, so that a series made since the last turn is listed too.
std::vector<std::string> history_store::devices()
{
    (void)flush();
    std::vector<std::string> names;
    query q(sql_, statement("SELECT DISTINCT device FROM series ORDER BY device"));
    while (q.step() == SQLITE_ROW) {
        names.push_back(q.text(0));
    }
    return names;
}

// Read from the stored rows, so a device that has left the model still lists its properties; an
// unknown one gives an empty list.
std::vector<std::string> history_store::properties(std::string_view device)
{
    (void)flush();
    std::vector<std::string> names;
    query q(sql_, statement("SELECT property FROM series WHERE device = ? ORDER BY property"));
    q.bind_text(1, device);
    while (q.step() == SQLITE_ROW) {
        names.push_back(q.text(0));
    }
    return names;
}

history_figures history_store::figures(bool count_rows)
{
    history_figures f;
    struct stat status {};
    // The size of the database's main file; what SQLite still holds in the WAL file beside it is
    // not included.
    if (::stat(path_.c_str(), &status) == 0) {
        f.file_bytes = static_cast<uint64_t>(status.st_size);
    }
    auto count = [&](const char* text) -> uint64_t {
        query q(sql_, statement(text));
        return q.step() == SQLITE_ROW ? static_cast<uint64_t>(q.integer(0)) : 0;
    };
    // Counted only on request, as SQLite has to walk a table to count it. A row of the bucket
    // tables is a packed span, not a single bucket.
    if (count_rows) {
        f.changes = count("SELECT count(*) FROM changes");
        f.buckets_5m = count("SELECT count(*) FROM buckets_5m");
        f.buckets_1h = count("SELECT count(*) FROM buckets_1h");
    }
    // Running counts that need no query. held_ includes series whose rows the next flush has still
    // to write.
    f.series = held_;
    f.series_in_memory = series_by_id_.size();
    f.refused = refused_;
    f.deleted = deleted_;
    f.written = written_;
    f.dropped = dropped_;
    return f;
}

// The bound is handed in, as the figures do not carry it. The counts of rows are not part of the
// result, whether or not they were made.
nlohmann::ordered_json history_figures_json(const history_figures& figures, size_t series_bound)
{
    nlohmann::ordered_json out;
    out["series_bound"] = series_bound;
    out["series"] = figures.series;
    out["series_in_memory"] = figures.series_in_memory;
    out["refused"] = figures.refused;
    out["deleted"] = figures.deleted;
    out["written"] = figures.written;
    out["dropped"] = figures.dropped;
    out["file_bytes"] = figures.file_bytes;
    return out;
}
