// A simulated year of a home's history, with time passed in rather than waited
// for: 32 nodes x 4 objects, each polled every 10 s (a power that changes at
// every poll), announcing every minute (an energy counter), a temperature every
// 5 minutes and a state four times a day. Reports the database's size per
// change and after the year, how long the page's queries take on it, and what
// the recording costs per change and per second of such a home.
//
//   history_year DIRECTORY [DAYS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "service/history_store.hpp"

namespace {

constexpr int NODES = 32;
constexpr int OBJECTS = 4;
constexpr int64_t STEP_MS = 10000;
constexpr int64_t FLUSH_STEPS = 360;
constexpr int64_t START_MS = 1798761600000; // 2027-01-01T00:00:00Z

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Work> double best_ms(int runs, Work work)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: history_year DIRECTORY [DAYS]\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/history.db";
    const int days = argc > 2 ? std::atoi(argv[2]) : 365;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::string error;
    auto store = history_store::open(path, {}, &error);
    if (store == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    struct object_series {
        history_series_info power, energy, temperature, state;
        double counter = 0;
    };
    std::vector<object_series> objects;
    for (int n = 0; n < NODES; ++n) {
        for (int o = 0; o < OBJECTS; ++o) {
            object_series s;
            std::string device = "node" + std::to_string(n) + "_obj" + std::to_string(o);
            s.power = {device, "instantaneousElectricPower", "Measured instantaneous electric power", "W"};
            energy_flow flows[] = {energy_flow::import, energy_flow::solar, energy_flow::battery_in, energy_flow::none};
            s.energy = {device, "normalDirectionCumulativeElectricEnergy", "Measured cumulative amount of electric energy",
                        "kWh", flows[o], true};
            s.temperature = {device, "roomTemperature", "Measured value of room temperature", "°C"};
            s.state = {device, "operationMode", "Operation mode setting", ""};
            s.counter = 1000.0 * n;
            objects.push_back(s);
        }
    }
    const char* modes[] = {"auto", "cooling", "heating", "dehumidification"};
    const int64_t steps = static_cast<int64_t>(days) * 86400000 / STEP_MS;
    uint64_t changes = 0;
    double record_cpu = 0;
    double day_bytes_per_change = 0;
    double cpu_start = cpu_seconds();
    auto wall_start = std::chrono::steady_clock::now();
    for (int64_t step = 0; step < steps; ++step) {
        const int64_t now = START_MS + step * STEP_MS;
        for (size_t i = 0; i < objects.size(); ++i) {
            object_series& s = objects[i];
            const int64_t at = now + static_cast<int64_t>(i) * 70; // the polls spread over the interval
            history_value power;
            power.number = std::round(1500 + 1200 * std::sin(static_cast<double>(step + static_cast<int64_t>(i)) / 97.0) +
                                      static_cast<double>((step * 7919 + static_cast<int64_t>(i) * 104729) % 50));
            store->record(s.power, power, at);
            ++changes;
            if (step % 6 == 0) {
                s.counter += 0.01 + 0.001 * static_cast<double>(i % 7);
                history_value energy;
                energy.number = std::round(s.counter * 1000) / 1000;
                energy.kwh = energy.number;
                energy.modulus = 1e8;
                energy.origin = value_origin::announcement;
                store->record(s.energy, energy, at);
                ++changes;
            }
            if (step % 30 == 0) {
                history_value temperature;
                temperature.number = 20 + std::round(30 * std::sin(static_cast<double>(step) / 8640.0 * 6.283)) / 10;
                store->record(s.temperature, temperature, at);
                ++changes;
            }
            if (step % 2160 == 0) {
                history_value mode;
                mode.text = modes[(step / 2160 + static_cast<int64_t>(i)) % 4];
                store->record(s.state, mode, at);
                ++changes;
            }
        }
        // Written an hour at a time here (the service writes every second: that cost, one
        // commit a second, is measured apart below); folded as far as it goes.
        if ((step + 1) % FLUSH_STEPS == 0) {
            (void)store->flush();
            while (store->maintain(now + STEP_MS, 1000000)) {
            }
        }
        if (step + 1 == 86400000 / STEP_MS) { // a day: changes only, nothing folded yet
            history_figures f = store->figures();
            day_bytes_per_change = static_cast<double>(f.file_bytes) / static_cast<double>(f.changes);
        }
    }
    record_cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    history_figures f = store->figures();
    const int64_t end = START_MS + steps * STEP_MS;
    const std::string device = "node3_obj0";
    double recent_day = best_ms(5, [&] {
        (void)store->series(device, "instantaneousElectricPower", end - HISTORY_DAY_MS, end, 300);
    });
    double old_day = best_ms(5, [&] {
        (void)store->series(device, "instantaneousElectricPower", end - 30 * HISTORY_DAY_MS, end - 29 * HISTORY_DAY_MS, 300);
    });
    double energy_30 = best_ms(5, [&] { (void)store->energy(end - 30 * HISTORY_DAY_MS, end, 86400); });
    // The home's real rate: changes per second of such a home, each costing what the simulation spent on one.
    const double simulated_seconds = static_cast<double>(steps) * STEP_MS / 1000.0;
    const double per_second = static_cast<double>(changes) / simulated_seconds;
    const double per_change_us = record_cpu / static_cast<double>(changes) * 1e6;
    // And a commit a second, as the service makes them (the simulation made one per 10 s).
    history_value one;
    one.number = 1;
    double commit_us = best_ms(200, [&] {
        store->record(objects[0].power, one, end + 1000);
        (void)store->flush();
    }) * 1000;
    const double core_share = (per_second * per_change_us + commit_us) / 1e6 * 100;
    std::printf("simulated days:            %d (%llu changes, %.1f per second of the home)\n", days,
                static_cast<unsigned long long>(changes), per_second);
    std::printf("bytes per change (day 1):  %.1f\n", day_bytes_per_change);
    std::printf("database after the run:    %.1f MB (%llu changes, %llu 5-minute and %llu hourly buckets, %llu series)\n",
                static_cast<double>(f.file_bytes) / 1e6, static_cast<unsigned long long>(f.changes),
                static_cast<unsigned long long>(f.buckets_5m), static_cast<unsigned long long>(f.buckets_1h),
                static_cast<unsigned long long>(f.series));
    std::printf("a day of 5-minute points:  %.2f ms (the last day), %.2f ms (30 days ago)\n", recent_day, old_day);
    std::printf("30-day energy table:       %.2f ms\n", energy_30);
    std::printf("recording:                 %.2f us CPU per change, %.1f us per commit; %.4f %% of a core at this load\n",
                per_change_us, commit_us, core_share);
    std::printf("run:                       %.0f s wall, %.0f s CPU\n", wall, record_cpu);
    return 0;
}
