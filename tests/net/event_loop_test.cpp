// The loop on pipes and timers: what is ready is served, what is due runs in
// order, and bad registrations are refused or cost one call.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "net/event_loop.hpp"

namespace {

// Both ends are non-blocking, so a callback that reads an empty pipe fails the read instead of
// hanging the test. The ends are closed with the object.
struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
    pipe_pair()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_pair()
    {
        close(read_end);
        close(write_end);
    }
    void put() const { EXPECT_EQ(write(write_end, "x", 1), 1); }
};

TEST(EventLoop, ReadinessReachesTheCallbackForWhatWasAskedOnly)
{
    event_loop loop;
    pipe_pair p;
    std::vector<uint32_t> seen;
    // The callback takes the byte out; left in the pipe, it would keep the descriptor ready and
    // the later counts of 0 would not hold.
    loop_id id = loop.add_io(p.read_end, LOOP_READ, [&](int fd, uint32_t events) {
        EXPECT_EQ(fd, p.read_end);
        seen.push_back(events);
        char c;
        (void)!read(fd, &c, 1);
    });
    ASSERT_NE(id, 0u);
    EXPECT_EQ(loop.run_once(0), 0); // nothing written yet
    p.put();
    EXPECT_EQ(loop.run_once(1000), 1);
    EXPECT_EQ(seen, std::vector<uint32_t>{LOOP_READ});

    // Interest can change: held, nothing is served though data waits.
    p.put();
    // An interest of 0 keeps the registration but serves nothing. The byte stays in the pipe and
    // is served once reading is asked for again.
    EXPECT_EQ(loop.set_interest(id, 0), 0);
    EXPECT_EQ(loop.run_once(0), 0);
    EXPECT_EQ(loop.set_interest(id, LOOP_READ), 0);
    EXPECT_EQ(loop.run_once(0), 1);

    // The writing end is writable at once.
    bool writable = false;
    loop_id w = loop.add_io(p.write_end, LOOP_WRITE, [&](int, uint32_t events) { writable = (events & LOOP_WRITE) != 0; });
    EXPECT_EQ(loop.run_once(0), 1);
    EXPECT_TRUE(writable);
    loop.remove(w);
    loop.remove(id);
    // An id that was removed is refused with ENOENT.
    EXPECT_EQ(loop.set_interest(id, LOOP_READ), ENOENT);
    EXPECT_TRUE(loop.empty());
}

TEST(EventLoop, TimersRunInTheOrderOfTheirDueTimesAndAPastOneRunsAtOnceOnce)
{
    event_loop loop;
    std::string order;
    const uint64_t now = now_msec();
    (void)loop.add_timer(now + 30, 0, [&] { order += 'c'; });
    (void)loop.add_timer(now + 10, 0, [&] { order += 'a'; });
    (void)loop.add_timer(now + 20, 0, [&] { order += 'b'; });
    (void)loop.add_timer(0, 0, [&] { order += 'p'; }); // long past
    // Only the timer due at 0 is past; the others are 10 to 30 ms away, so a turn that doesn't
    // wait runs one callback.
    EXPECT_EQ(loop.run_once(0), 1);
    EXPECT_EQ(order, "p");
    // One turn may run more than one timer, so the order is checked and not the number of turns.
    // The limit of 50 ends the test if a timer never comes.
    for (int turn = 0; turn < 50 && order.size() < 4; ++turn) {
        loop.run_once(-1); // waits for the next due timer only
    }
    EXPECT_EQ(order, "pabc");
    EXPECT_GE(now_msec(), now + 30);
    EXPECT_EQ(loop.run_once(0), 0); // each ran once
    EXPECT_EQ(loop.timers(), 4u);   // one-shots stay registered, held
}

TEST(EventLoop, ARepeatingTimerRunsAgainAndCanBeMovedOrRemoved)
{
    event_loop loop;
    int runs = 0;
    // Due at once, then every 5 ms.
    loop_id id = loop.add_timer(now_msec(), 5, [&] { ++runs; });
    for (int turn = 0; turn < 100 && runs < 3; ++turn) {
        loop.run_once(-1);
    }
    EXPECT_EQ(runs, 3);
    // LOOP_NEVER holds the timer without removing it, so its id stays good and a due time of 0
    // starts it again.
    EXPECT_EQ(loop.set_timer(id, LOOP_NEVER), 0);
    EXPECT_EQ(loop.run_once(10), 0);
    EXPECT_EQ(loop.timer_due(id), LOOP_NEVER);
    EXPECT_EQ(loop.set_timer(id, 0), 0);
    EXPECT_EQ(loop.run_once(0), 1);
    loop.remove(id);
    EXPECT_EQ(loop.set_timer(id, 0), ENOENT);
    EXPECT_EQ(loop.run_once(0), 0);
}

TEST(EventLoop, SourcesRemovedDuringACallbackAreNotServedAgain)
{
    event_loop loop;
    pipe_pair first;
    pipe_pair second;
    int first_runs = 0;
    int second_runs = 0;
    // Declared ahead of the callback, which captures them by reference, and filled in once the
    // later sources are registered.
    loop_id second_id = 0;
    loop_id timer = 0;
    loop_id first_id = loop.add_io(first.read_end, LOOP_READ, [&](int, uint32_t) {
        ++first_runs;
        loop.remove(second_id); // ready in the same turn: it must not run
        loop.remove(timer);     // due in the same turn: neither
        loop.remove(first_id);  // itself, while running
    });
    second_id = loop.add_io(second.read_end, LOOP_READ, [&](int, uint32_t) { ++second_runs; });
    timer = loop.add_timer(0, 0, [&] { ADD_FAILURE() << "a removed timer ran"; });
    // A timer removing itself from its own callback.
    loop_id self = 0;
    int self_runs = 0;
    // With an interval of 1 ms it would run again if removing it from inside its own callback did
    // not hold.
    self = loop.add_timer(0, 1, [&] {
        ++self_runs;
        loop.remove(self);
    });
    first.put();
    second.put();
    EXPECT_EQ(loop.run_once(100), 2); // the first descriptor and the self-removing timer
    EXPECT_EQ(first_runs, 1);
    EXPECT_EQ(second_runs, 0);
    EXPECT_EQ(self_runs, 1);
    // The wait is longer than the 1 ms interval, and the first pipe still holds its unread byte,
    // so a source that had survived its removal would show here.
    EXPECT_EQ(loop.run_once(10), 0);
    EXPECT_EQ(loop.descriptors(), 0u);
    EXPECT_EQ(loop.timers(), 0u);
}

TEST(EventLoop, ADescriptorThatIsNotOpenIsRefusedAndOneClosedUnderTheLoopIsToldOnce)
{
    event_loop loop;
    // A negative number and one far above what the test has open: both are refused when they are
    // added, not later in a turn.
    const struct {
        int fd;
        int error;
    } refused[] = {{-1, EBADF}, {1 << 20, EBADF}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.fd);
        int error = 0;
        EXPECT_EQ(loop.add_io(c.fd, LOOP_READ, [](int, uint32_t) {}, &error), 0u);
        EXPECT_EQ(error, c.error);
    }
    pipe_pair p;
    int error = 0;
    ASSERT_NE(loop.add_io(p.read_end, LOOP_READ, [](int, uint32_t) {}), 0u);
    // A descriptor can be registered once only, even when the second call asks for another
    // interest.
    EXPECT_EQ(loop.add_io(p.read_end, LOOP_WRITE, [](int, uint32_t) {}, &error), 0u);
    EXPECT_EQ(error, EEXIST);

    // A plain pipe and not a pipe_pair, whose destructor would close the same numbers a second
    // time.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<uint32_t> told;
    ASSERT_NE(loop.add_io(fds[0], LOOP_READ, [&](int, uint32_t events) { told.push_back(events); }), 0u);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(loop.run_once(100), 1);
    // LOOP_CLOSED is told although only reading was asked for.
    EXPECT_EQ(told, std::vector<uint32_t>{LOOP_CLOSED});
    EXPECT_EQ(loop.run_once(0), 0); // forgotten, not a loop that spins
    // The one left is p.read_end from above.
    EXPECT_EQ(loop.descriptors(), 1u);
}

TEST(EventLoop, PostCallbacksFollowATurnThatRanSomething)
{
    event_loop loop;
    int posts = 0;
    (void)loop.add_post([&] { ++posts; });
    EXPECT_EQ(loop.run_once(0), 0);
    EXPECT_EQ(posts, 0);
    (void)loop.add_timer(0, 0, [] {});
    // The count takes in the timer and the post callback that follows it.
    EXPECT_EQ(loop.run_once(0), 2);
    EXPECT_EQ(posts, 1);
}

TEST(EventLoop, ASignalRunsItsCallbackInTheLoop)
{
    event_loop loop;
    int got = 0;
    loop_id id = loop.add_signal(SIGUSR1, [&](int signo) {
        got = signo;
        loop.stop();
    });
    ASSERT_NE(id, 0u);
    // Raised before the loop runs: without the registration SIGUSR1 would end the process, and
    // with it the signal waits until run() calls back.
    raise(SIGUSR1);
    EXPECT_TRUE(loop.run());
    EXPECT_EQ(got, SIGUSR1);
    loop.remove(id);
}

TEST(EventLoop, WatchesDescriptorsNumberedPastTheSelectLimit)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The copy is numbered FD_SETSIZE + 4 or higher, which the process limit must leave room for.
    if (limit.rlim_cur <= FD_SETSIZE + 8) {
        GTEST_SKIP() << "the descriptor limit is " << limit.rlim_cur;
    }
    pipe_pair p;
    // fcntl gives the lowest free number from the one named upwards, so few open files are enough
    // to get past what select can watch.
    int high = fcntl(p.read_end, F_DUPFD_CLOEXEC, FD_SETSIZE + 4);
    ASSERT_GE(high, FD_SETSIZE);
    event_loop loop;
    int runs = 0;
    ASSERT_NE(loop.add_io(high, LOOP_READ, [&](int, uint32_t) { ++runs; }), 0u);
    p.put();
    EXPECT_EQ(loop.run_once(1000), 1);
    EXPECT_EQ(runs, 1);
    // The copy is a descriptor of its own; pipe_pair closes only the original.
    close(high);
}

} // namespace
