// The one loop of a node: parts register the descriptors they want watched
// and the timers they want run, each with a callback, and the loop waits on
// all of them at once with poll(2) (no limit on descriptor numbers) and runs
// what is ready, then what is due, then its post callbacks. Registering what
// to watch is apart from serving what is ready, as in Redis's ae; a source is
// removed by its id, also from inside its own callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <vector>

// Milliseconds of a clock that does not wrap or jump during a run: the loop's
// clock, and the one every timed thing of the program reads.
uint64_t now_msec();

// What a descriptor is watched for, and what its callback is told.
enum : uint32_t {
    LOOP_READ = 1u << 0,
    LOOP_WRITE = 1u << 1,
    LOOP_ERROR = 1u << 2,  // an error or a hang-up: reading or writing says which
    LOOP_CLOSED = 1u << 3, // the descriptor was closed under the loop: the source is gone
};

// A registered source; 0 is none.
using loop_id = uint64_t;
constexpr uint64_t LOOP_NEVER = UINT64_MAX; // a timer held until it is moved

class event_loop {
public:
    using io_callback = std::function<void(int fd, uint32_t events)>;
    using timer_callback = std::function<void()>;
    using post_callback = std::function<void()>;
    using signal_callback = std::function<void(int signo)>;

    event_loop() = default;
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Watches fd for interest (LOOP_READ, LOOP_WRITE, both, or 0 to hold it
    // unwatched). The source's id, or 0 with *error (when not null) EBADF for a
    // descriptor that is not open, EEXIST for one already watched.
    [[nodiscard]] loop_id add_io(int fd, uint32_t interest, io_callback callback, int* error = nullptr);
    // 0, or ENOENT for an id that is no descriptor's.
    int set_interest(loop_id id, uint32_t interest);

    // Runs callback once at due (now_msec units), and with every_ms above 0
    // again every every_ms after (runs that were missed are skipped). A due
    // time already past runs at the next turn, once.
    [[nodiscard]] loop_id add_timer(uint64_t due, uint64_t every_ms, timer_callback callback);
    // Moves a timer to due (LOOP_NEVER: held). 0, or ENOENT.
    int set_timer(loop_id id, uint64_t due);
    // When the timer runs next; LOOP_NEVER for a held or unknown one.
    uint64_t timer_due(loop_id id) const;

    // Runs callback after every turn that ran anything (sd-event's post sources):
    // for work that follows whatever happened, such as re-arming a timer from
    // a state many callbacks change.
    [[nodiscard]] loop_id add_post(post_callback callback);

    // Runs callback in the loop when signo arrives (SIGTERM, SIGHUP, ...):
    // the handler only notes it and wakes the wait. One loop of a process
    // takes signals; 0 when the signal cannot be caught.
    [[nodiscard]] loop_id add_signal(int signo, signal_callback callback);

    // Removes any source: unknown ids and 0 are ignored. Safe inside callbacks.
    void remove(loop_id id);

    // One turn: waits at most wait_ms (negative: until something is ready or
    // due), then runs what is ready, what is due, and the post callbacks. The
    // number of callbacks run, or -1 with errno when poll failed (EINTR: a
    // signal came, and its callbacks run at the next turn).
    int run_once(int64_t wait_ms = -1);
    // Turns until stop(); false when poll failed other than by a signal.
    bool run();
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    // True when nothing is registered at all.
    bool empty() const;
    // Descriptors watched, timers armed (held ones too).
    size_t descriptors() const;
    size_t timers() const;

private:
    // A removed source is kept (its callback may be the one running) and
    // reused once the turn is over: a loop that registers and removes sources
    // all day allocates nothing after its first turns.
    struct io_source {
        loop_id id = 0;
        int fd = -1;
        uint32_t interest = 0;
        io_callback callback;
        bool removed = false;
        bool free = false; // removed and past its last possible call: reusable
    };
    struct timer_source {
        loop_id id = 0;
        uint64_t due = LOOP_NEVER;
        uint64_t every = 0;
        timer_callback callback;
        bool removed = false;
        bool free = false;
    };
    struct post_source {
        loop_id id = 0;
        post_callback callback;
        bool removed = false;
    };

    void rebuild();
    int dispatch_io(int ready);
    int run_timers(uint64_t now);
    int run_posts();
    int run_signals();
    int64_t wait_for(int64_t wait_ms) const;
    io_source* io_of(loop_id id);
    timer_source* timer_of(loop_id id) const;

    // Each source is its own allocation: a callback that registers another
    // never moves the one that is running.
    std::vector<std::unique_ptr<io_source>> io_;
    std::vector<pollfd> polled_;
    std::vector<io_source*> polled_sources_;
    bool dirty_ = true;
    // Few timers: scanned, not kept in a tree whose nodes every re-arming would allocate.
    std::vector<std::unique_ptr<timer_source>> timers_;
    std::vector<timer_source*> due_; // this turn's, by due time then age
    std::vector<std::unique_ptr<post_source>> posts_;
    std::map<loop_id, std::pair<int, signal_callback>> signals_;
    loop_id next_id_ = 1;
    bool stopped_ = false;
};
