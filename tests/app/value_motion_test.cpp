/*
 * Checks values that move back and forth between two ends. The first test asks a pure function for
 * the value at a given elapsed second; the second steps the motion object by hand with made-up
 * clock readings; the third lets a real event loop drive it. Both stepping tests have the motion
 * report to one callback that appends to a shared list, so each must clear the list before it
 * builds its motion.
 */
#include "app/value_motion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ValueMotion, TriangleGoesToTheOtherEndAndBackInWholeRoundedSteps)
{
    // A round lasts twice the seconds: with 4, elapsed 9 is 9 - 8 = 1 again. Halves round by the
    // distance covered from the start: 2.5 becomes 3, so 0 upwards gives 3 and 10 downwards gives
    // 10 - 3 = 7.
    const struct {
        int64_t from;
        int64_t to;
        uint32_t seconds;
        uint64_t elapsed;
        int64_t value;
    } cases[] = {
        {0, 10, 4, 0, 0},
        {0, 10, 4, 1, 3}, // 2.5
        {0, 10, 4, 2, 5},
        {0, 10, 4, 4, 10},
        {0, 10, 4, 5, 8}, // 7.5 on the way back
        {0, 10, 4, 8, 0},
        {0, 10, 4, 9, 3}, // the next round
        {10, 0, 4, 1, 7}, // downwards: 7.5
        {-500, 1500, 60, 30, 500},
        {-50, -250, 3, 4, -183}, // -183.33 on the way back
        {0, 4294967295, 86400, 43200, 2147483648},
        {-2147483647, 2147483647, 86400, 86400 * 4, -2147483647},
        {5, 5, 3, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to << "/" << c.seconds << " at " << c.elapsed);
        EXPECT_EQ(triangle_value(moving_value{0x027D01, 0xE2, c.from, c.to, c.seconds}, c.elapsed), c.value);
    }
}

std::vector<std::string> stored;

void record(const moving_value& value, int64_t number)
{
    stored.push_back(std::to_string(value.epc) + "=" + std::to_string(number));
}

TEST(ValueMotion, StepsOnceASecondFromItsStartAndNeverBefore)
{
    stored.clear();
    value_motion motion({{0x027D01, 1, 0, 4, 4}, {0x027D01, 2, 8, 0, 2}}, record);
    EXPECT_EQ(motion.next_due(), UINT64_MAX); // not started
    motion.start_at(100);
    EXPECT_EQ(motion.next_due(), 1100u);
    motion.run_due(50); // before the start: nothing
    EXPECT_TRUE(stored.empty());
    motion.run_due(1100);
    // Seconds 2 and 3 have both passed, but each value is stored once, for the latest: (3150 -
    // 100) / 1000 is 3 whole seconds. The next step stays on the start's grid, 4100 and not 4150.
    motion.run_due(3150);
    EXPECT_EQ(stored, (std::vector<std::string>{"1=1", "2=4", "1=3", "2=4"}));
    EXPECT_EQ(motion.next_due(), 4100u);

    value_motion idle({}, record);
    idle.start_at(100);
    EXPECT_EQ(idle.next_due(), UINT64_MAX);
}

TEST(ValueMotion, AttachedToALoopItStepsAsTheLoopsTimerBesideOtherParts)
{
    stored.clear();
    event_loop loop;
    int other = 0;
    (void)loop.add_timer(0, 100, [&] { ++other; }); // another part's timer in the same loop
    {
        value_motion motion({{0x027D01, 1, 0, 4, 4}}, record);
        motion.attach(loop);
        EXPECT_EQ(loop.timers(), 2u);
        const uint64_t start = now_msec();
        while (stored.empty() && now_msec() - start < 3000) {
            loop.run_once(-1);
        }
        EXPECT_EQ(stored, std::vector<std::string>{"1=1"});
        // The clock is read after attaching, so the step may come slightly less than 1000 ms
        // later.
        EXPECT_GE(now_msec() - start, 990u);
        EXPECT_GE(other, 5);
    }
    EXPECT_EQ(loop.timers(), 1u); // gone with the motion
}

} // namespace
