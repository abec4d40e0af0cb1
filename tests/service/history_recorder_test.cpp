#include "service/history_recorder.hpp"

#include <gtest/gtest.h>

#include "service/service_fixture.hpp"

namespace {

using service_test::service_fixture;

// A battery's announcement: its identification number (0x83, ending in tag) and its charge (0xE4).
std::string announcement(uint8_t tag, uint8_t percent)
{
    char hex[160];
    std::snprintf(hex, sizeof hex,
                  "10 81 00 01 02 7D 01 05 FF 01 73 02 83 11 FE 00 00 77 00 00 00 00 00 00 00 00 00 00 00 00 %02X "
                  "E4 01 %02X",
                  tag, percent);
    return hex;
}

TEST(HistoryRecorder, TheSeriesOfAnEvictedObjectLeaveMemoryAndComeBackFromTheDatabase)
{
    tavrisk_test::ScratchDir dir;
    service_options options;
    options.budget.nodes = 1; // a second node evicts the first
    service_fixture f(options);
    std::string error;
    auto store = history_store::open(dir.path() + "/h.db", {}, &error);
    ASSERT_NE(store, nullptr) << error;
    history_recorder recorder(f.service, *store);
    f.service.add_listener(&recorder);
    (void)tavrisk_test::capture_stderr([&] {
        (void)f.from("10.0.0.2", announcement(0x01, 40));
        ASSERT_EQ(f.service.model().nodes().size(), 1u);
        ASSERT_TRUE(store->flush());
        const uint64_t first = store->figures().series_in_memory;
        EXPECT_GE(first, 2u); // the charge and the availability, at least

        (void)f.from("10.0.0.3", announcement(0x02, 50));
        ASSERT_EQ(f.service.model().nodes().size(), 1u);
        ASSERT_TRUE(store->flush());
        EXPECT_EQ(store->figures().series_in_memory, first); // the second battery's alone
        EXPECT_EQ(store->figures().series, 2 * first);

        // The first comes back: the same series again, none made anew.
        (void)f.from("10.0.0.2", announcement(0x01, 41));
        ASSERT_TRUE(store->flush());
        EXPECT_EQ(store->figures().series_in_memory, first);
        EXPECT_EQ(store->figures().series, 2 * first);
    });
    const std::vector<std::string> devices = store->devices();
    ASSERT_EQ(devices.size(), 2u);
    history_series_result charge = store->series(devices[0], "remainingCapacity3", 0, INT64_MAX / 2, 0);
    ASSERT_FALSE(charge.points.empty()) << charge.error;
    EXPECT_EQ(charge.points.back().last, 41); // written under the series the database held
    f.service.remove_listener(&recorder);
}

} // namespace
