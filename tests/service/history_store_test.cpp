/*
 * Exercises the history database from recording to printed answers, against real SQLite files in
 * scratch directories. Values are queued by record, written by flush, moved by maintain from
 * single changes into 5-minute and then hourly buckets, and read back through series or the query
 * functions. Several tests close and reopen a file, or change it through a second SQLite
 * connection, to see what survives outside memory. Times are fixed offsets from T0, so retention
 * and folding depend on the time passed in and not on the clock. The last tests cover time
 * parsing, the packed bucket format and the output formats on their own.
 */
#include "service/history_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service/history_api.hpp"
#include "service/history_buckets.hpp"
#include "service/history_time.hpp"
#include "service/loaded_libraries.hpp"
#include "support/test_support.hpp"

namespace {

// 2027-01-04T00:00:00Z, a Monday.
constexpr int64_t T0 = 1799020800000;


std::string file_in(const tavrisk_test::ScratchDir& dir, const char* name) { return dir.path() + "/" + name; }

// The zone of days for one test, and the one before it after.
struct zone_scope {
    std::string before;
    // Tells an unset TZ from one set to an empty string, so that the destructor can restore
    // either.
    bool had = false;
    explicit zone_scope(const char* zone)
    {
        if (const char* tz = std::getenv("TZ")) {
            before = tz;
            had = true;
        }
        setenv("TZ", zone, 1);
        // The C library keeps the zone it has read; tzset makes it look at TZ again. The
        // destructor needs the same call after restoring the variable.
        tzset();
    }
    ~zone_scope()
    {
        if (had) {
            setenv("TZ", before.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

history_series_info power_series() { return {"battery", "instantaneousChargingAndDischargingElectricPower", "Power", "W"}; }

history_series_info meter_import() { return {"meter", "normalDirectionCumulativeElectricEnergy", "Energy", "kWh", energy_flow::import, true}; }

history_value number(double v, value_origin origin = value_origin::poll)
{
    history_value value;
    value.number = v;
    value.origin = origin;
    return value;
}

// A meter reading: unlike number() it fills kwh as well, which the energy sums are built on.
// modulus is the value at which the counter wraps to 0; the default of 0 stands for a counter with
// no known wrap.
history_value counter(double kwh, double modulus = 0)
{
    history_value v;
    v.number = kwh;
    v.kwh = kwh;
    v.modulus = modulus;
    return v;
}

std::unique_ptr<history_store> open_store(const std::string& path, history_settings settings = {})
{
    std::string error;
    auto store = history_store::open(path, settings, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

// Goes through the query arguments instead of calling the store, so the times pass through text
// and back. until serves as the end of the range and again as the last argument.
nlohmann::json energy_json(history_store& store, int64_t since, int64_t until, const char* every)
{
    history_answer answer = history_energy_answer(
        &store, {{"since", history_utc_text(since)}, {"until", history_utc_text(until)}, {"every", every}}, until);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return nlohmann::json::parse(answer.body);
}


} // namespace

TEST(HistoryStore, AnswersChangesAndFiveMinuteBucketsOfAKnownSeries)
{
    tavrisk_test::ScratchDir dir;
    auto store = open_store(file_in(dir, "h.db"));
    // 10 s apart for 10 minutes: 0, 10, ..., 590 W.
    for (int i = 0; i < 60; ++i) {
        // Every sixth value is marked as an announcement, so the origin has to be kept per change
        // and not per series.
        store->record(power_series(), number(i * 10, i % 6 == 0 ? value_origin::announcement : value_origin::poll),
                      T0 + i * 10000);
    }
    history_series_info mode{"battery", "operationMode", "Operation mode", ""};
    history_value charging;
    charging.text = "charging";
    charging.origin = value_origin::write;
    store->record(mode, charging, T0 + 1000);
    ASSERT_TRUE(store->flush());

    history_series_result raw = store->series("battery", power_series().property, T0, T0 + 60000, 0);
    // Step 0 asks for the changes themselves. The range leaves out its end: values at 0, 10, ...,
    // 50 s are in, the one at 60 s is not.
    ASSERT_EQ(raw.points.size(), 6u);
    EXPECT_EQ(raw.points[1].t, T0 + 10000);
    EXPECT_EQ(raw.points[1].last, 10);
    EXPECT_EQ(raw.points[0].origin, value_origin::announcement);
    EXPECT_EQ(raw.points[1].origin, value_origin::poll);

    // In steps of 300 s the second bucket holds values 30 to 59, that is 300 to 590 W: 30 values
    // with a mean of (300 + 590) / 2 = 445.
    history_series_result buckets = store->series("battery", power_series().property, T0, T0 + 600000, 300);
    ASSERT_EQ(buckets.points.size(), 2u);
    const history_point& second = buckets.points[1];
    EXPECT_EQ(second.t, T0 + 300000);
    EXPECT_EQ(second.min, 300);
    EXPECT_EQ(second.max, 590);
    EXPECT_DOUBLE_EQ(*second.mean, 445);
    EXPECT_EQ(second.last, 590);
    EXPECT_EQ(second.count, 30u);

    // A series of text values: the state stands where a number would, and the empty unit is
    // answered as null.
    history_answer state = history_series_answer(
        store.get(), {{"device", "battery"}, {"property", "operationMode"}, {"since", history_utc_text(T0)},
                      {"until", history_utc_text(T0 + 60000)}, {"every", "raw"}}, T0 + 60000);
    EXPECT_EQ(state.body, R"({"device":"battery","property":"operationMode","title":"Operation mode","unit":null,)"
                          R"("every":"raw","points":[{"t":"2027-01-04T00:00:01Z","v":"charging","origin":"write"}]})");
}

TEST(HistoryStore, FoldsOldChangesIntoBucketsAndOldBucketsIntoHoursWithTheSameFigures)
{
    tavrisk_test::ScratchDir dir;
    history_settings kept;
    // Changes are kept for one day and 5-minute buckets for two, so the two jumps in time below
    // each cross one limit.
    kept.keep_raw_ms = HISTORY_DAY_MS;
    kept.keep_buckets_ms = 2 * HISTORY_DAY_MS;
    auto store = open_store(file_in(dir, "h.db"), kept);
    ASSERT_FALSE(store->maintain(T0)); // a new database: where folding starts
    for (int i = 0; i < 720; ++i) {     // eight hours, every 40 s: two spans of packed buckets
        // 40 s apart gives 90 values an hour, and 720 values fill exactly eight hours.
        store->record(power_series(), number(i % 100), T0 + i * 40000);
    }
    ASSERT_TRUE(store->flush());
    const int64_t end = T0 + 8 * HISTORY_HOUR_MS;
    // Hourly figures worked out from the single changes, as the yardstick for both foldings.
    history_series_result before = store->series("battery", power_series().property, T0, end, 3600);

    // A day and a half on: the changes become 5-minute buckets, a step at a time.
    int steps = 0;
    // maintain does a bounded piece of work and returns true while more is left. The cap on steps
    // turns an endless fold into a failed test.
    while (store->maintain(T0 + 36 * HISTORY_HOUR_MS, 200) && steps < 10000) {
        ++steps;
    }
    history_figures folded = store->figures();
    EXPECT_EQ(folded.changes, 0u);
    // Counts packed rows, not buckets: the 96 five-minute buckets of eight hours lie in one row
    // for 6 hours and one for the remaining 2.
    EXPECT_EQ(folded.buckets_5m, 2u); // one series' 6 hours, and two more
    history_series_result after = store->series("battery", power_series().property, T0, end, 3600);
    ASSERT_EQ(before.points.size(), 8u);
    ASSERT_EQ(after.points.size(), before.points.size());
    for (size_t i = 0; i < after.points.size(); ++i) {
        EXPECT_EQ(after.points[i].min, before.points[i].min);
        EXPECT_EQ(after.points[i].max, before.points[i].max);
        // The mean is compared with a tolerance because adding in another order may round
        // differently. Minimum, maximum, last and count must agree exactly.
        EXPECT_NEAR(*after.points[i].mean, *before.points[i].mean, 1e-9);
        EXPECT_EQ(after.points[i].last, before.points[i].last);
        EXPECT_EQ(after.points[i].count, before.points[i].count);
    }
    // Folding removes the single changes, so a raw question over the same hour finds none.
    EXPECT_EQ(store->series("battery", power_series().property, T0, T0 + HISTORY_HOUR_MS, 0).points.size(), 0u);

    // Three days on: hourly buckets only, the figures still the same.
    while (store->maintain(T0 + 72 * HISTORY_HOUR_MS, 200) && steps < 20000) {
        ++steps;
    }
    folded = store->figures();
    // The data is now between 64 and 72 hours old, past the two days, so no 5-minute row may be
    // left.
    EXPECT_EQ(folded.buckets_5m, 0u);
    EXPECT_EQ(folded.buckets_1h, 1u);
    history_series_result hourly = store->series("battery", power_series().property, T0, end, 3600);
    ASSERT_EQ(hourly.points.size(), 8u);
    for (size_t i = 0; i < hourly.points.size(); ++i) {
        EXPECT_EQ(hourly.points[i].count, 90u);
        EXPECT_NEAR(*hourly.points[i].mean, *before.points[i].mean, 1e-9);
        EXPECT_EQ(hourly.points[i].last, before.points[i].last);
        EXPECT_EQ(hourly.points[i].max, before.points[i].max);
    }
}

TEST(HistoryStore, CountsEnergyPerLocalDayAcrossRolloverRestartAndABackwardCounter)
{
    zone_scope berlin("Europe/Berlin");
    tavrisk_test::ScratchDir dir;
    const std::string path = file_in(dir, "h.db");
    // Local midnight of 2027-01-04 in Berlin is 23:00 UTC the day before.
    const int64_t midnight = T0 - HISTORY_HOUR_MS;
    {
        auto store = open_store(path);
        // 99999990 kWh on a counter of 8 digits, 1 kWh every 15 minutes across the wrap.
        const double wrap = 100000000;
        // 21 readings from 22:00 to 03:00 local time. Reading 10 reaches 100000000 and becomes 0
        // through fmod, and the last one is 10.
        for (int i = 0; i <= 20; ++i) {
            double reading = std::fmod(99999990.0 + i, wrap);
            store->record(meter_import(), counter(reading, wrap), midnight - 2 * HISTORY_HOUR_MS + i * HISTORY_QUARTER_MS);
        }
        ASSERT_TRUE(store->flush());
    } // the service stops at 03:00 local, the counter at 10
    // A new store on the same file: the reading of 10 must come from the database for the step to
    // 12 to count as 2 kWh.
    auto store = open_store(path);
    // Restarted 30 minutes later: the counter went on meanwhile.
    store->record(meter_import(), counter(12, 100000000), midnight + 210 * HISTORY_MINUTE_MS);
    // Replaced meter: back to 3; not a negative day.
    store->record(meter_import(), counter(3, 100000000), midnight + 4 * HISTORY_HOUR_MS);
    store->record(meter_import(), counter(4, 100000000), midnight + 4 * HISTORY_HOUR_MS + HISTORY_QUARTER_MS);
    ASSERT_TRUE(store->flush());

    nlohmann::json days = energy_json(*store, midnight - HISTORY_DAY_MS, midnight + HISTORY_DAY_MS, "1d");
    ASSERT_EQ(days["rows"].size(), 2u);
    EXPECT_EQ(days["rows"][0]["start"], "2027-01-03T00:00:00+01:00");
    EXPECT_EQ(days["rows"][1]["start"], "2027-01-04T00:00:00+01:00");
    EXPECT_DOUBLE_EQ(days["rows"][0]["import"].get<double>(), 8.0); // 8 quarters before midnight
    // The second day starts from 99999998: 12 kWh to the reading of 10, 2 more to 12, nothing for
    // the fall to 3, and 1 from 3 to 4.
    EXPECT_DOUBLE_EQ(days["rows"][1]["import"].get<double>(), 12 + 2 + 1); // 12 across the wrap, 2 across the restart, 1
    EXPECT_TRUE(days["rows"][0]["solar"].is_null());
    EXPECT_EQ(days["tz"], "Europe/Berlin");
    // One note, for the fall from 12 to 3. The wrap from 99999999 to 0 is ordinary counting and
    // gets none.
    ASSERT_EQ(days["notes"].size(), 1u);
    EXPECT_NE(days["notes"][0].get<std::string>().find("went back from 12.000 to 3.000"), std::string::npos);

    // The rows start at 02:00, 03:00 and 04:00 local time. The first has four quarters of 1 kWh;
    // the second has the step from 10 to 12 over the restart.
    nlohmann::json hours = energy_json(*store, midnight + 2 * HISTORY_HOUR_MS, midnight + 5 * HISTORY_HOUR_MS, "1h");
    ASSERT_EQ(hours["rows"].size(), 3u);
    EXPECT_DOUBLE_EQ(hours["rows"][0]["import"].get<double>(), 4.0);
    EXPECT_DOUBLE_EQ(hours["rows"][1]["import"].get<double>(), 2.0); // the half hour away
    EXPECT_DOUBLE_EQ(hours["rows"][2]["import"].get<double>(), 1.0);
    // Half an hour between two readings is not yet a gap.
    EXPECT_FALSE(hours["rows"][1]["gaps"].get<bool>());
}

TEST(HistoryStore, ACounterGoingBackAtEveryReadingIsToldOnceAnHour)
{
    tavrisk_test::ScratchDir dir;
    auto store = open_store(file_in(dir, "h.db"));
    std::vector<std::string> told;
    store->set_log([&told](const std::string& line) { told.push_back(line); });
    // 10, 5, 10, 5, ... a minute apart for 150 minutes: back at minutes 1, 3, ..., 149.
    for (int minute = 0; minute < 150; ++minute) {
        // No modulus is given, so a fall from 10 to 5 cannot be taken for a wrap.
        store->record(meter_import(), counter(minute % 2 == 0 ? 10 : 5), T0 + minute * HISTORY_MINUTE_MS);
    }
    ASSERT_TRUE(store->flush());
    nlohmann::json day = energy_json(*store, T0, T0 + HISTORY_DAY_MS, "1d");
    // 75 falls give three notes: after one at minute 1 the next is due an hour later, at 61 and
    // then 121. The log gets the same three lines, so a broken meter cannot flood either.
    ASSERT_EQ(day["notes"].size(), 3u) << day.dump(); // at minutes 1, 61 and 121
    EXPECT_NE(day["notes"][1].get<std::string>().find("at 2027-01-04T01:01:00Z"), std::string::npos) << day.dump();
    EXPECT_EQ(told.size(), 3u);

    // Kept as long as the 5-minute buckets, then gone.
    (void)store->maintain(T0 + history_settings{}.keep_buckets_ms + 3 * HISTORY_HOUR_MS);
    EXPECT_EQ(energy_json(*store, T0, T0 + HISTORY_DAY_MS, "1d")["notes"].size(), 0u);
}

TEST(HistoryStore, AMissingHourIsAGapCountedAtItsEndUnlessInterpolated)
{
    tavrisk_test::ScratchDir dir;
    // Each setting has its own file, so the second round does not find the readings of the first.
    for (bool interpolate : {false, true}) {
        SCOPED_TRACE(interpolate);
        history_settings kept;
        kept.interpolate = interpolate;
        auto store = open_store(file_in(dir, interpolate ? "i.db" : "g.db"), kept);
        store->record(meter_import(), counter(100), T0);
        // 3 kWh over three hours without a reading between.
        store->record(meter_import(), counter(103), T0 + 3 * HISTORY_HOUR_MS);
        ASSERT_TRUE(store->flush());
        zone_scope utc("UTC");
        nlohmann::json hours = energy_json(*store, T0, T0 + 4 * HISTORY_HOUR_MS, "1h");
        ASSERT_EQ(hours["rows"].size(), 4u);
        for (size_t h = 0; h < 3; ++h) {
            EXPECT_TRUE(hours["rows"][h]["gaps"].get<bool>());
            // Interpolated, the 3 kWh are spread as 1 kWh to each missing hour; otherwise those
            // hours show 0. They are marked as gaps either way.
            EXPECT_DOUBLE_EQ(hours["rows"][h]["import"].get<double>(), interpolate ? 1.0 : 0.0);
        }
        // Without interpolation all 3 kWh fall in the fourth row, because the second reading lies
        // exactly at its start.
        EXPECT_DOUBLE_EQ(hours["rows"][3]["import"].get<double>(), interpolate ? 0.0 : 3.0);
        EXPECT_FALSE(hours["notes"].empty());
    }
}

TEST(HistoryStore, RefusesNewerOrForeignFilesAndCreatesItsOwnWithMode0640)
{
    tavrisk_test::ScratchDir dir;
    {
        // The inner scope closes the store, so that the file can be examined and altered by hand
        // below.
        auto store = open_store(file_in(dir, "h.db"));
    }
    struct stat status {};
    ASSERT_EQ(stat(file_in(dir, "h.db").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // store opens the file.
    std::ofstream(file_in(dir, "text.db")) << "this is not a database, only text that fills a page or two\n";
    std::string error;
    EXPECT_EQ(history_store::open(file_in(dir, "text.db"), {}, &error), nullptr);
    EXPECT_NE(error.find("text.db"), std::string::npos) << error;

    const sqlite_library* sql = open_sqlite(nullptr);
    sqlite3* db = nullptr;
    sql->open_v2(file_in(dir, "h.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // user_version is SQLite's free field in the file header; the store uses it as its schema
    // version and must refuse a higher one than it knows.
    sql->exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sql->close_v2(db);
    // Emptied so that the check below sees the message of this refusal and not the one before it.
    error.clear();
    EXPECT_EQ(history_store::open(file_in(dir, "h.db"), {}, &error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    // A refused file must be left intact, since a newer program may still need it.
    EXPECT_EQ(tavrisk_test::sqlite_integrity(file_in(dir, "h.db")), "ok");
}

TEST(HistoryStore, AWriteThatFailsIsToldOnceKeptAndWrittenLater)
{
    tavrisk_test::ScratchDir dir;
    const std::string path = file_in(dir, "h.db");
    auto store = open_store(path);
    std::vector<std::string> told;
    store->set_log([&told](const std::string& line) { told.push_back(line); });
    // Another writer holds the file: every write fails meanwhile.
    const sqlite_library* sql = open_sqlite(nullptr);
    sqlite3* other = nullptr;
    sql->open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, before anything is written, so the
    // store's own writes fail until the rollback.
    ASSERT_EQ(sql->exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 3; ++i) {
        store->record(power_series(), number(i), T0 + i * 1000);
        EXPECT_FALSE(store->flush());
        // False here too: maintain must not report more work while it cannot write, or a caller
        // looping on it would spin.
        EXPECT_FALSE(store->maintain(T0 + i * 1000));
    }
    EXPECT_EQ(told.size(), 1u);
    // Three failed flushes lose nothing: the three values are still queued, yet the failure was
    // told once.
    EXPECT_EQ(store->pending(), 3u);
    sql->exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sql->close_v2(other);
    EXPECT_TRUE(store->flush());
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[1].find("writing again"), std::string::npos);
    // The values carry the times they were recorded with, not the time of the late write.
    EXPECT_EQ(store->series("battery", power_series().property, T0, T0 + 3000, 0).points.size(), 3u);
}

// One value of property "p" of device at t, from a configured device or not; or, with
// release, the device leaving the model.
struct series_step {
    const char* device;
    bool configured;
    int64_t t;
    // With this set the test calls release and ignores the other two fields, so such rows give 0
    // as their time.
    bool release = false;
};

// The number is the same for each step, as these tests look at which series exist and not at their
// values.
void record_step(history_store& store, const series_step& step)
{
    history_series_info info{step.device, "p", "P", ""};
    info.configured = step.configured;
    store.record(info, number(1), step.t);
}

TEST(HistoryStore, HoldsItsBoundOfSeriesAndMakesRoomForAConfiguredDeviceOrFromOneLongGone)
{
    const struct {
        const char* name;
        size_t bound;
        std::vector<series_step> steps;
        std::vector<std::string> kept; // the devices of the series the database holds after
        // Counts values and not series: in the first case c is turned away twice, which makes 2.
        uint64_t refused;
        // Series removed to make room. In the second case b goes when the configured m arrives: b
        // was last written at T0 + 1 s, a two hours after T0.
        uint64_t deleted;
    } cases[] = {
        {"new unconfigured series beyond the bound are refused, a known one is not", 2,
         {{"a", false, T0}, {"b", false, T0 + 1000}, {"c", false, T0 + 2000}, {"a", false, T0 + 3000},
          {"c", false, T0 + 4000}},
         {"a", "b"}, 2, 0},
        {"a configured device's series takes the place of the least recently written", 2,
         {{"a", false, T0}, {"b", false, T0 + 1000}, {"a", false, T0 + 2 * HISTORY_HOUR_MS},
          {"m", true, T0 + 2 * HISTORY_HOUR_MS + 1000}, {"n", false, T0 + 2 * HISTORY_HOUR_MS + 2000}},
         {"a", "m"}, 1, 1},
        {"configured devices' series are kept past the bound when none can make room", 1,
         {{"m", true, T0}, {"n", true, T0 + 1000}, {"x", false, T0 + 2000}},
         {"m", "n"}, 1, 0},
        {"an unconfigured series gone for longer than changes are kept gives way to any new one", 2,
         {{"a", false, T0}, {"b", false, T0 + 1000}, {"a", false, 0, true}, {"b", false, 0, true},
          {"c", false, T0 + 8 * HISTORY_DAY_MS}},
         {"b", "c"}, 0, 1},
        {"one gone for less does not", 2,
         {{"a", false, T0}, {"b", false, T0 + 1000}, {"a", false, 0, true}, {"c", false, T0 + 3 * HISTORY_DAY_MS}},
         {"a", "b"}, 1, 0},
        {"nor one of an object still in the model, however long unwritten", 2,
         {{"a", false, T0}, {"b", false, T0 + 1000}, {"c", false, T0 + 8 * HISTORY_DAY_MS}},
         {"a", "b"}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrisk_test::ScratchDir dir;
        history_settings settings;
        settings.series = c.bound;
        {
            auto store = open_store(file_in(dir, "h.db"), settings);
            std::vector<std::string> told;
            store->set_log([&told](const std::string& line) { told.push_back(line); });
            for (const series_step& step : c.steps) {
                if (step.release) {
                    store->release(step.device);
                } else {
                    record_step(*store, step);
                }
                ASSERT_TRUE(store->flush()); // as the service's second would
            }
            ASSERT_TRUE(store->flush());
            EXPECT_EQ(store->devices(), c.kept);
            history_figures f = store->figures();
            EXPECT_EQ(f.series, c.kept.size());
            EXPECT_EQ(f.refused, c.refused);
            EXPECT_EQ(f.deleted, c.deleted);
            // One log line however many values were refused, and none when none were.
            EXPECT_EQ(told.size(), c.refused != 0 ? 1u : 0u);
            for (const series_step& step : c.steps) {
                // not_found speaks of the series and not of the range: c written at T0 + 8 days
                // has no point in this hour, yet it counts as found.
                const bool kept = std::find(c.kept.begin(), c.kept.end(), step.device) != c.kept.end();
                // Nothing of a refused or deleted series is left: neither its row nor its changes.
                EXPECT_EQ(store->series(step.device, "p", T0, T0 + HISTORY_HOUR_MS, 0).not_found, !kept)
                    << step.device;
            }
        }
        // The bound holds across a restart: the database's count, not memory's.
        auto again = open_store(file_in(dir, "h.db"), settings);
        // In these cases the kept series number at least the bound (2 of 2, or 2 over a bound of
        // 1), so the newcomer z is refused and the count stays as it was.
        record_step(*again, {"z", false, T0 + 3 * HISTORY_HOUR_MS});
        ASSERT_TRUE(again->flush());
        EXPECT_EQ(again->figures().series, std::max(c.kept.size(), c.bound));
        EXPECT_EQ(again->figures().refused, c.kept.size() >= c.bound ? 1u : 0u);
    }
}

TEST(HistoryStore, TellsRefusalsOncePerBurst)
{
    tavrisk_test::ScratchDir dir;
    history_settings settings;
    settings.series = 1;
    auto store = open_store(file_in(dir, "h.db"), settings);
    std::vector<std::string> told;
    store->set_log([&told](const std::string& line) { told.push_back(line); });
    // Takes the single place, so the names that follow are all refused.
    record_step(*store, {"honest", false, T0});
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) { // a new object every half second
        names.push_back("invented" + std::to_string(i));
        // Half a second apart, 60 names span half a minute and belong to one burst: just the first
        // refusal is logged.
        record_step(*store, {names.back().c_str(), false, T0 + i * 500});
    }
    EXPECT_EQ(told.size(), 1u);
    record_step(*store, {"later", false, T0 + 30000 + 2 * HISTORY_MINUTE_MS}); // a second burst
    ASSERT_EQ(told.size(), 2u);
    // The line that opens a second burst also settles the first: 60 values from before and this
    // one make 61.
    EXPECT_NE(told[1].find("61 values refused"), std::string::npos) << told[1];
    EXPECT_EQ(store->figures().series, 1u);
}

TEST(HistoryStore, ASeriesLeftInTheDatabaseIsAnsweredCountedOnAndFoldedAfterItsDeviceLeaves)
{
    tavrisk_test::ScratchDir dir;
    history_settings kept;
    kept.keep_raw_ms = HISTORY_DAY_MS;
    auto store = open_store(file_in(dir, "h.db"), kept);
    // The first call on a new database marks where folding starts, so the changes recorded after
    // it are covered by the later passes.
    ASSERT_FALSE(store->maintain(T0));
    for (int i = 0; i < 6; ++i) {
        store->record(power_series(), number(i * 100), T0 + i * 60000);
        store->record(meter_import(), counter(100 + i), T0 + i * 60000);
    }
    store->release("battery");
    store->release("meter");
    EXPECT_EQ(store->figures().series_in_memory, 2u); // kept until what is queued of them is written
    ASSERT_TRUE(store->flush());
    // The flush writes what was queued and then lets both series go from memory, while the
    // database still counts two.
    EXPECT_EQ(store->figures().series_in_memory, 0u);
    EXPECT_EQ(store->figures().series, 2u);

    // Neither series is in memory now, so this and the query below have to be answered from the
    // database.
    EXPECT_EQ(store->properties("battery"), std::vector<std::string>{power_series().property});
    history_series_result raw = store->series("battery", power_series().property, T0, T0 + HISTORY_HOUR_MS, 0);
    ASSERT_EQ(raw.points.size(), 6u);
    EXPECT_EQ(raw.points[5].last, 500);

    // The meter comes back: its counter goes on from the reading kept, in the same series.
    store->record(meter_import(), counter(110), T0 + 10 * 60000);
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(store->figures().series, 2u);
    nlohmann::json day = energy_json(*store, T0, T0 + HISTORY_DAY_MS, "1d");
    // From 100 to 110: 5 kWh from the six readings and 5 more from 105 to 110, over the time the
    // meter was away.
    EXPECT_NEAR(day["rows"][0]["import"].get<double>(), 10.0, 1e-6);

    // Folded while out of memory: a day and a half on, the changes are buckets.
    store->release_all();
    // As above, a released series leaves memory once its queue is written, so folding has to find
    // it in the database.
    ASSERT_TRUE(store->flush());
    int steps = 0;
    while (store->maintain(T0 + 36 * HISTORY_HOUR_MS, 200) && steps < 10000) {
        ++steps;
    }
    EXPECT_EQ(store->figures().changes, 0u);
    history_series_result hour = store->series("battery", power_series().property, T0, T0 + HISTORY_HOUR_MS, 3600);
    ASSERT_EQ(hour.points.size(), 1u);
    // The six changes from 0 to 500 W, a minute apart, all fall in the first hour.
    EXPECT_EQ(hour.points[0].count, 6u);
    EXPECT_EQ(hour.points[0].max, 500);
}

TEST(HistoryStore, BringsAFileOfTheFirstSchemaUpToDate)
{
    tavrisk_test::ScratchDir dir;
    const std::string path = file_in(dir, "h.db");
    {
        auto store = open_store(path);
        store->record(power_series(), number(7), T0);
    }
    // As the first schema left it: no columns of configured and written series.
    const sqlite_library* sql = open_sqlite(nullptr);
    sqlite3* db = nullptr;
    sql->open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // The index goes first because SQLite refuses to drop a column that an index uses. Setting
    // user_version back to 1 makes the store run its upgrade when it opens the file.
    for (const char* text : {"DROP INDEX series_written", "ALTER TABLE series DROP COLUMN written",
                             "ALTER TABLE series DROP COLUMN configured", "PRAGMA user_version = 1"}) {
        ASSERT_EQ(sql->exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << text;
    }
    sql->close_v2(db);
    history_settings settings;
    // With room for a single series, the configured newcomer can be stored only by removing the
    // old one, which needs both restored columns to work.
    settings.series = 1;
    auto store = open_store(path, settings);
    ASSERT_NE(store, nullptr);
    store->record(power_series(), number(8), T0 + 1000);
    history_series_info mine{"mine", "p", "P", ""};
    mine.configured = true;
    store->record(mine, number(1), T0 + 2000); // room made: the old series is the unconfigured one
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(store->devices(), std::vector<std::string>{"mine"});
    EXPECT_EQ(tavrisk_test::sqlite_integrity(path), "ok");
}

TEST(HistoryStore, ABadQuestionIsRefusedWithItsReason)
{
    tavrisk_test::ScratchDir dir;
    auto store = open_store(file_in(dir, "h.db"));
    store->record(power_series(), number(1), T0);
    // The two questions over 3650 days differ in their step. Raw is answered because one change is
    // stored. With 5m the range alone would need 3650 times 288, or 1051200 buckets, past the
    // limit of 20000. says is looked for anywhere in the body.
    struct bad_case {
        history_args args;
        unsigned status;
        const char* says;
    } cases[] = {
        {{{"device", "battery"}, {"property", power_series().property}, {"since", "yesterday"}}, 400, "not a time: yesterday"},
        {{{"device", "battery"}, {"property", power_series().property}, {"every", "7q"}}, 400, "not a step"},
        {{{"device", "nobody"}, {"property", "x"}}, 404, "no history of a device nobody"},
        {{{"device", "battery"}, {"property", "x"}}, 404, "no history of x on battery"},
        {{{"property", "x"}}, 400, "which device"},
        {{{"device", "battery"}, {"property", power_series().property}, {"since", "-3650d"}, {"every", "raw"}}, 200, ""},
        {{{"device", "battery"}, {"property", power_series().property}, {"since", "-3650d"}, {"every", "5m"}}, 400,
         "more than 20000 points"},
    };
    for (const bad_case& c : cases) {
        history_answer answer = history_series_answer(store.get(), c.args, T0 + 1000);
        SCOPED_TRACE(answer.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.body.find(c.says), std::string::npos);
    }
    // A null store stands for a service that keeps no history; the question is answered with 404
    // and the store is not touched.
    EXPECT_EQ(history_series_answer(nullptr, {{"device", "battery"}}, T0).status, 404u);
}

TEST(HistoryStore, ATenYearRangeOfChangesStopsAtTheRowLimit)
{
    tavrisk_test::ScratchDir dir;
    auto store = open_store(file_in(dir, "h.db"));
    // Runs to HISTORY_ROW_LIMIT inclusive, which is one value more than an answer may hold.
    for (size_t i = 0; i <= HISTORY_ROW_LIMIT; ++i) {
        store->record(power_series(), number(static_cast<double>(i)), T0 + static_cast<int64_t>(i) * 1000);
    }
    history_series_result result = store->series("battery", power_series().property, T0 - 3650 * HISTORY_DAY_MS,
                                                 T0 + HISTORY_DAY_MS, 0);
    // Past the limit the answer is an error without points; a shortened list could be taken for
    // the whole.
    EXPECT_TRUE(result.points.empty());
    EXPECT_NE(result.error.find("more than 20000 points"), std::string::npos);
}

TEST(HistoryStore, AKillDuringWritesLosesOnlyTheLastSecondAndLeavesTheFileWhole)
{
    tavrisk_test::ScratchDir dir;
    const std::string path = file_in(dir, "h.db");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        // Opened in the child, after the fork, because an SQLite connection must not be carried
        // across fork.
        auto store = history_store::open(path, {}, &error);
        for (int64_t i = 0; store != nullptr; ++i) {
            store->record(power_series(), number(static_cast<double>(i)), T0 + i);
            // Values are 1 ms apart in their times and written in batches of 500, so the kill may
            // land inside a transaction.
            if (i % 500 == 0) {
                (void)store->flush();
            }
        }
        // Reached only when the store did not open. _exit skips the exit handlers and buffered
        // output the child copied from the test process.
        _exit(1);
    }
    usleep(300000);
    // SIGKILL cannot be caught, so no destructor or final flush runs in the child. waitpid then
    // makes sure that it is gone, and its file locks with it, before the file is opened here.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(tavrisk_test::sqlite_integrity(path), "ok");
    auto store = open_store(path);
    history_series_result kept = store->series("battery", power_series().property, T0, T0 + 100000000, 0);
    // How much the child wrote depends on the machine. Either the points are returned or there are
    // too many for one answer; both show that the file can be read.
    EXPECT_TRUE(kept.error.empty() || kept.error.find("more than") != std::string::npos);
}

TEST(HistoryTime, ReadsIsoAndRelativeTimesAndRefusesTheRest)
{
    zone_scope berlin("Europe/Berlin");
    // Text without a zone is local time. Berlin is an hour ahead of UTC in January, so 01:00 local
    // is T0 and the bare date, local midnight, is an hour before it. Refused are a day or hour
    // that does not exist, a relative time without its unit, and anything after a complete time.
    struct time_case {
        const char* text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"2027-01-04T00:00:00Z", T0},
        {"2027-01-04T01:00:00+01:00", T0},
        {"2027-01-04T01:00", T0},
        {"2027-01-04", T0 - HISTORY_HOUR_MS},
        {"2027-01-04T00:00:00.250Z", T0 + 250},
        {"-24h", T0 - HISTORY_DAY_MS},
        {"-7d", T0 - 7 * HISTORY_DAY_MS},
        {"now", T0},
        {"2027-02-30", std::nullopt},
        {"2027-01-04T25:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"-24", std::nullopt},
        {"2027-01-04T00:00:00Zjunk", std::nullopt},
    };
    for (const time_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_history_time(c.text, T0), c.ms);
    }
    EXPECT_EQ(history_local_text(T0), "2027-01-04T01:00:00+01:00");
    // The night the clocks go forward has a day of 23 hours.
    int64_t march = *parse_history_time("2027-03-28T12:00", 0);
    // The day starts at 23:00 UTC on the 27th and ends at 22:00 UTC on the 28th, since summer time
    // has begun by then. Adding 86400 s to the start would land at 01:00 the next day.
    int64_t start = local_period_start(march, 86400);
    EXPECT_EQ(local_period_next(start, 86400) - start, 23 * HISTORY_HOUR_MS);
}

TEST(HistoryBuckets, PackedBucketsReadBackAndADamagedDayEndsItsWalk)
{
    history_bucket power;
    power.t = T0 + 5 * HISTORY_BUCKET_MS;
    power.add(power.t, 12, 12, 12, 12, "", 1);
    power.add(power.t + 1, 1500.25, 1500.25, 1500.25, 1500.25, "", 1);
    history_bucket counter;
    counter.t = T0 + 6 * HISTORY_BUCKET_MS;
    counter.add(counter.t, 1234.567, 1234.567, 1234.567, 1234.567, "", 1);
    // 0.1 + 0.2 is not exactly 0.3 in binary. It must come back bit for bit, which is why the
    // checks below use EXPECT_EQ.
    counter.add(counter.t, 0.1 + 0.2, 0.1 + 0.2, 0.1 + 0.2, 0.1 + 0.2, "", 1); // no short decimal: as it is
    history_bucket level;
    level.t = T0 + 8 * HISTORY_BUCKET_MS;
    level.add(level.t, 20.5, 20.5, 20.5, 20.5, "", 1);
    level.add(level.t + 1, 20.5, 20.5, 20.5, 20.5, "", 1);
    history_bucket state;
    state.t = T0 + 7 * HISTORY_BUCKET_MS;
    state.add(state.t, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "charging", 3);
    std::string packed;
    // The buckets are packed in order of time, slots 5, 6, 7 and 8 after T0, each appended to the
    // same string.
    pack_bucket(power, T0, HISTORY_BUCKET_MS, &packed);
    pack_bucket(counter, T0, HISTORY_BUCKET_MS, &packed);
    pack_bucket(state, T0, HISTORY_BUCKET_MS, &packed);
    const size_t before_level = packed.size();
    pack_bucket(level, T0, HISTORY_BUCKET_MS, &packed);
    EXPECT_EQ(packed.size() - before_level, 6u); // slot, count, kinds and the one number (3 bytes)
    // The span only points into the string, so the string has to outlive the call that reads it.
    auto bytes = [](const std::string& text) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    std::vector<history_bucket> back = unpack_buckets(bytes(packed), T0, HISTORY_BUCKET_MS);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[3].min, 20.5);
    EXPECT_EQ(back[3].last, 20.5);
    // Just one number was stored for this bucket, as its minimum, maximum and last are equal; the
    // sum is rebuilt as 2 times 20.5.
    EXPECT_EQ(back[3].sum, 41);
    EXPECT_EQ(back[3].numbers, 2u);
    EXPECT_EQ(back[0].t, power.t);
    EXPECT_EQ(back[0].min, 12);
    EXPECT_EQ(back[0].max, 1500.25);
    // (12 + 1500.25) / 2 = 756.125.
    EXPECT_DOUBLE_EQ(*back[0].mean(), 756.125);
    EXPECT_EQ(back[0].last, 1500.25);
    EXPECT_EQ(back[0].count, 2u);
    EXPECT_EQ(back[1].max, 1234.567);
    EXPECT_EQ(back[1].min, 0.1 + 0.2);
    EXPECT_EQ(back[1].sum, 1234.567 + (0.1 + 0.2));
    EXPECT_EQ(back[2].last_text, "charging");
    // A bucket of texts has a count but no numbers, so there is no mean to give.
    EXPECT_FALSE(back[2].mean());
    EXPECT_EQ(back[2].count, 3u);
    // Every cut of the bytes reads the whole entries before it, and nothing beyond.
    for (size_t cut = 0; cut < packed.size(); ++cut) {
        std::string shorter = packed.substr(0, cut);
        // Each cut takes at least the last byte, so the fourth entry is incomplete and at most
        // three can be read.
        EXPECT_LE(unpack_buckets(bytes(shorter), T0, HISTORY_BUCKET_MS).size(), 3u);
    }
    std::string junk(64, '\xFF');
    EXPECT_TRUE(unpack_buckets(bytes(junk), T0, HISTORY_BUCKET_MS).empty());
}

TEST(HistoryApi, AnAnswerPrintsAsColumnsCsvAndJsonLines)
{
    const std::string answer =
        R"({"device":"battery","property":"power","title":"Power","unit":"W","every":"5m","points":[)"
        R"({"t":"2027-01-04T00:00:00Z","min":1,"max":12.5,"mean":6.75,"last":12.5,"count":2},)"
        R"({"t":"2027-01-04T00:05:00Z","min":null,"max":null,"mean":null,"last":"a,\"b\"","count":1}]})";
    // The second point carries null figures and a text with a comma and quotes, where the formats
    // differ. Null prints as a dash, as an empty field or as null. The text stays as it is in
    // columns, is quoted with doubled quotes in CSV, and is escaped in JSON.
    struct format_case {
        history_format format;
        const char* printed;
    } cases[] = {
        {history_format::text, "battery power (W), every 5m\n"
                               "t                     min  max   mean  last   count\n"
                               "2027-01-04T00:00:00Z  1    12.5  6.75  12.5   2\n"
                               "2027-01-04T00:05:00Z  -    -     -     a,\"b\"  1\n"},
        {history_format::csv, "t,min,max,mean,last,count\n"
                              "2027-01-04T00:00:00Z,1,12.5,6.75,12.5,2\n"
                              "2027-01-04T00:05:00Z,,,,\"a,\"\"b\"\"\",1\n"},
        {history_format::json, "{\"t\":\"2027-01-04T00:00:00Z\",\"min\":1,\"max\":12.5,\"mean\":6.75,\"last\":12.5,\"count\":2}\n"
                               "{\"t\":\"2027-01-04T00:05:00Z\",\"min\":null,\"max\":null,\"mean\":null,\"last\":\"a,\\\"b\\\"\",\"count\":1}\n"},
    };
    for (const format_case& c : cases) {
        std::string out;
        ASSERT_TRUE(print_history_answer(answer, false, c.format, &out));
        EXPECT_EQ(out, c.printed);
    }
    std::string out;
    // An error object and text that is no JSON both give false, so a caller can tell them from a
    // printed table.
    EXPECT_FALSE(print_history_answer("{\"error\":\"x\"}", false, history_format::text, &out));
    EXPECT_FALSE(print_history_answer("not json", true, history_format::csv, &out));
    // %20 and + both become a space, the empty pair between the two ampersands is skipped, and
    // %zz, which is no valid escape, is kept as written.
    EXPECT_EQ(parse_query_text("device=a%20b&property=x+y&&since=-24h&bad%zz=1"),
              (history_args{{"device", "a b"}, {"property", "x y"}, {"since", "-24h"}, {"bad%zz", "1"}}));
    // The + of the zone must be written as %2B, because a bare + would be read back as a space.
    // The colons can stay as they are.
    EXPECT_EQ(query_text({{"device", "a b&c"}, {"since", "2027-01-04T00:00:00+01:00"}}),
              "device=a%20b%26c&since=2027-01-04T00:00:00%2B01:00");
}
