/*
 * Drives callbacks for descriptors, timers, signals and posts from one poll call per turn.
 * Registering or removing a descriptor, or changing its interest, only marks the poll arrays
 * stale, and run_once rebuilds them before it waits. The wait is cut short by the nearest timer,
 * then descriptors, signals, timers and posts run in that order. Removal during a turn sets a
 * mark; the slot and its callback are released at a later point where that callback can't be
 * running. The signal pipe and the noted flags are shared by the whole process, while everything
 * else belongs to one loop.
 */
#include "net/event_loop.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Signals reach the loop through a pipe: the handler notes which came and
// writes a byte, which wakes the poll wherever the program was.
int signal_pipe[2] = {-1, -1};
// Signal numbers index the array directly, so slot 0 stays unused and 1 to 64 are accepted.
constexpr int SIGNALS = 65;
std::array<volatile std::sig_atomic_t, SIGNALS> signal_noted{};

// Runs in signal context, so it does no more than store a flag and call write, both allowed there.
// The flag is set before the byte is written, so a loop woken by the byte finds it.
void note_signal(int signo)
{
    // write may change errno, and the interrupted code may be about to read its own.
    int saved = errno;
    if (signo > 0 && signo < SIGNALS) {
        signal_noted[static_cast<size_t>(signo)] = 1;
    }
    const char byte = 0;
    (void)!write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// Opens the pipe on first use and leaves it open for later callers. Non-blocking matters at both
// ends: a full pipe can't stall the handler, and draining ends when the pipe is empty.
bool open_signal_pipe()
{
    if (signal_pipe[0] >= 0) {
        return true;
    }
    return pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) == 0;
}

// A free slot of list taken again, or a new one, under id.
template <typename Source> Source& reuse_or_add(std::vector<std::unique_ptr<Source>>& list, loop_id id)
{
    auto reusable = std::find_if(list.begin(), list.end(), [](const auto& s) { return s->free; });
    if (reusable == list.end()) {
        list.push_back(std::make_unique<Source>());
        reusable = list.end() - 1;
    }
    Source& source = **reusable;
    // A reused slot gets a fresh id, so an id kept from its earlier use no longer finds it. The
    // caller must fill in the remaining fields, which still hold old values.
    source.id = id;
    source.removed = false;
    source.free = false;
    return source;
}

short poll_events_of(uint32_t interest)
{
    short events = 0;
    if ((interest & LOOP_READ) != 0) {
        events |= POLLIN;
    }
    if ((interest & LOOP_WRITE) != 0) {
        events |= POLLOUT;
    }
    return events;
}

// Several bits can come at once: POLLIN with POLLHUP gives LOOP_READ and LOOP_ERROR, so a callback
// can still read what arrived before the hang-up. poll reports POLLERR, POLLHUP and POLLNVAL even
// when they weren't asked for.
uint32_t loop_events_of(short revents)
{
    uint32_t events = 0;
    if ((revents & (POLLIN | POLLPRI)) != 0) {
        events |= LOOP_READ;
    }
    if ((revents & POLLOUT) != 0) {
        events |= LOOP_WRITE;
    }
    if ((revents & (POLLERR | POLLHUP)) != 0) {
        events |= LOOP_ERROR;
    }
    if ((revents & POLLNVAL) != 0) {
        events |= LOOP_CLOSED;
    }
    return events;
}

} // namespace

uint64_t now_msec()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

event_loop::~event_loop()
{
    for (const auto& [id, entry] : signals_) {
        std::signal(entry.first, SIG_DFL);
    }
}

loop_id event_loop::add_io(int fd, uint32_t interest, io_callback callback, int* error)
{
    int problem = 0;
    // F_GETFD changes nothing and fails on a descriptor that isn't open. The duplicate check below
    // passes over removed sources, so a descriptor number that was closed and handed out again can
    // be registered in the same turn.
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        problem = EBADF;
    } else if (std::any_of(io_.begin(), io_.end(), [fd](const auto& s) { return !s->removed && s->fd == fd; })) {
        problem = EEXIST;
    }
    if (problem != 0) {
        if (error != nullptr) {
            *error = problem;
        }
        return 0;
    }
    io_source& source = reuse_or_add(io_, next_id_++);
    source.fd = fd;
    source.interest = interest;
    source.callback = std::move(callback);
    dirty_ = true;
    return source.id;
}

event_loop::io_source* event_loop::io_of(loop_id id)
{
    for (auto& source : io_) {
        if (source->id == id && !source->removed) {
            return source.get();
        }
    }
    return nullptr;
}

// The new interest reaches poll at the next rebuild; events already reported in the current turn
// are still delivered.
int event_loop::set_interest(loop_id id, uint32_t interest)
{
    io_source* source = io_of(id);
    if (source == nullptr) {
        return ENOENT;
    }
    if (source->interest != interest) {
        source->interest = interest;
        dirty_ = true;
    }
    return 0;
}

event_loop::timer_source* event_loop::timer_of(loop_id id) const
{
    for (const auto& timer : timers_) {
        if (timer->id == id && !timer->removed) {
            return timer.get();
        }
    }
    return nullptr;
}

loop_id event_loop::add_timer(uint64_t due, uint64_t every_ms, timer_callback callback)
{
    timer_source& timer = reuse_or_add(timers_, next_id_++);
    timer.due = due;
    timer.every = every_ms;
    timer.callback = std::move(callback);
    return timer.id;
}

int event_loop::set_timer(loop_id id, uint64_t due)
{
    timer_source* timer = timer_of(id);
    if (timer == nullptr) {
        return ENOENT;
    }
    timer->due = due;
    return 0;
}

uint64_t event_loop::timer_due(loop_id id) const
{
    const timer_source* timer = timer_of(id);
    return timer != nullptr ? timer->due : LOOP_NEVER;
}

size_t event_loop::timers() const
{
    return static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->removed; }));
}

// A post added from inside a post callback waits for a later round, because run_posts fixes its
// count first.
loop_id event_loop::add_post(post_callback callback)
{
    auto post = std::make_unique<post_source>();
    post->id = next_id_++;
    post->callback = std::move(callback);
    posts_.push_back(std::move(post));
    return posts_.back()->id;
}

loop_id event_loop::add_signal(int signo, signal_callback callback)
{
    if (signo <= 0 || signo >= SIGNALS || !open_signal_pipe()) {
        return 0;
    }
    // The pipe's reading end is watched once, by whichever loop takes signals.
    if (std::none_of(io_.begin(), io_.end(), [](const auto& s) { return !s->removed && s->fd == signal_pipe[0]; })) {
        if (add_io(signal_pipe[0], LOOP_READ, [](int fd, uint32_t) {
                char drain[64];
                // Reads until the pipe is empty, or poll would report it again at once. The bytes
                // carry no signal number; run_signals takes that from the flags.
                while (read(fd, drain, sizeof drain) > 0) {
                }
            }) == 0) {
            return 0;
        }
    }
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART; // poll is woken all the same; other calls go on
    if (sigaction(signo, &action, nullptr) != 0) {
        return 0;
    }
    loop_id id = next_id_++;
    signals_.emplace(id, std::make_pair(signo, std::move(callback)));
    return id;
}

// All kinds of source draw ids from one counter, so at most one of the searches below can match.
void event_loop::remove(loop_id id)
{
    if (id == 0) {
        return;
    }
    if (io_source* source = io_of(id)) {
        // Kept until the turn is over: its callback may be the one running.
        source->removed = true;
        dirty_ = true;
        return;
    }
    if (timer_source* timer = timer_of(id)) {
        // A timer that removes itself runs on: it is reused once the turn's timers have run.
        timer->removed = true;
        timer->due = LOOP_NEVER;
        return;
    }
    for (auto& post : posts_) {
        if (post->id == id) {
            // Erasing here would shift the indexes run_posts may be walking, so it erases after
            // its loop.
            post->removed = true;
            return;
        }
    }
    if (auto it = signals_.find(id); it != signals_.end()) {
        int signo = it->second.first;
        signals_.erase(it);
        // Several callbacks may share a signal, so the default action returns when the last one
        // goes.
        if (std::none_of(signals_.begin(), signals_.end(), [signo](const auto& s) { return s.second.first == signo; })) {
            std::signal(signo, SIG_DFL);
        }
    }
}

// Sources that are registered but idle count too: a descriptor with interest 0, or a one-shot
// timer that has run and wasn't removed.
bool event_loop::empty() const
{
    return descriptors() == 0 && timers() == 0 && posts_.empty() && signals_.empty();
}

size_t event_loop::descriptors() const
{
    return static_cast<size_t>(std::count_if(io_.begin(), io_.end(), [](const auto& s) { return !s->removed; }));
}

// Must run between turns, since dispatch_io relies on polled_ and polled_sources_ matching index
// for index. Dropping the callback here also releases whatever it captured.
void event_loop::rebuild()
{
    polled_.clear();
    polled_sources_.clear();
    for (auto& source : io_) {
        if (source->removed) {
            source->free = true; // no call of this turn can reach it any more
            source->callback = nullptr;
            continue;
        }
        if (source->interest != 0) {
            polled_.push_back({source->fd, poll_events_of(source->interest), 0});
            polled_sources_.push_back(source.get());
        }
    }
    dirty_ = false;
}

// Gives the shorter of the caller's limit and the time to the nearest timer. With a timer due at
// 1500 and the clock at 1200, a limit of -1 gives 300 and a limit of 100 gives 100. An overdue
// timer gives 0, and with no timer armed the limit is returned as it came.
int64_t event_loop::wait_for(int64_t wait_ms) const
{
    uint64_t due = LOOP_NEVER;
    for (const auto& timer : timers_) {
        if (!timer->removed) {
            due = std::min(due, timer->due);
        }
    }
    if (due == LOOP_NEVER) {
        return wait_ms;
    }
    uint64_t now = now_msec();
    int64_t until = due <= now ? 0 : static_cast<int64_t>(std::min<uint64_t>(due - now, INT_MAX));
    return wait_ms < 0 ? until : std::min(wait_ms, until);
}

int event_loop::dispatch_io(int ready)
{
    int ran = 0;
    // polled_ stays as poll filled it while callbacks change the sources: a
    // removed one is skipped, one added runs from the next turn.
    const size_t count = polled_.size();
    for (size_t i = 0; i < count && ready > 0; ++i) {
        short revents = polled_[i].revents;
        if (revents == 0) {
            continue;
        }
        // poll counted this entry, so it is used up even if its source was removed meanwhile; at
        // zero the scan can stop early.
        --ready;
        io_source* source = polled_sources_[i];
        if (source->removed) {
            continue;
        }
        uint32_t events = loop_events_of(revents);
        if ((events & LOOP_CLOSED) != 0) {
            // Closed under the loop: told once and forgotten, or it would wake every turn.
            source->removed = true;
            dirty_ = true;
        }
        // The callback object outlives a removal made from inside it, because rebuild is what
        // clears it.
        source->callback(source->fd, events);
        ++ran;
    }
    return ran;
}

int event_loop::run_timers(uint64_t now)
{
    // Only those due when the turn began: one that re-arms itself in the past runs next turn.
    due_.clear();
    for (const auto& timer : timers_) {
        if (!timer->removed && timer->due <= now) {
            due_.push_back(timer.get());
        }
    }
    std::sort(due_.begin(), due_.end(), [](const timer_source* a, const timer_source* b) {
        // Equal due times fall back to the id, so timers registered earlier run first.
        return a->due != b->due ? a->due < b->due : a->id < b->id;
    });
    int ran = 0;
    for (timer_source* timer : due_) {
        if (timer->removed || timer->due > now) {
            continue; // removed or moved by an earlier callback
        }
        uint64_t next = LOOP_NEVER;
        // A repeating timer keeps its rhythm unless it fell a whole period behind. With due 1000
        // and every 100, running at 1050 gives 1100; running at 1350 finds 1100 already past and
        // gives 1450.
        if (timer->every != 0) {
            next = timer->due + timer->every;
            if (next <= now) {
                next = now + timer->every;
            }
        }
        // Set before the call, so a set_timer or remove made by the callback isn't overwritten. A
        // one-shot timer is left held at LOOP_NEVER and can be armed again with set_timer.
        timer->due = next;
        timer->callback();
        ++ran;
    }
    // Slots are freed after the due list has been walked, so a timer added by a callback can't
    // take over an entry still waiting in due_.
    for (auto& timer : timers_) {
        if (timer->removed && !timer->free) {
            timer->free = true;
            timer->callback = nullptr;
        }
    }
    return ran;
}

int event_loop::run_posts()
{
    int ran = 0;
    const size_t count = posts_.size();
    for (size_t i = 0; i < count; ++i) {
        if (!posts_[i]->removed) {
            posts_[i]->callback();
            ++ran;
        }
    }
    std::erase_if(posts_, [](const std::unique_ptr<post_source>& p) { return p->removed; });
    return ran;
}

int event_loop::run_signals()
{
    int ran = 0;
    for (int signo = 1; signo < SIGNALS; ++signo) {
        if (signal_noted[static_cast<size_t>(signo)] == 0) {
            continue;
        }
        // Cleared before the callbacks run, so the same signal arriving during them is noted for
        // another round. Arrivals before this point merge into one.
        signal_noted[static_cast<size_t>(signo)] = 0;
        // Ids are copied out first and looked up again before each call, since a callback may add
        // or remove signal entries.
        std::vector<loop_id> ids;
        for (const auto& [id, entry] : signals_) {
            if (entry.first == signo) {
                ids.push_back(id);
            }
        }
        for (loop_id id : ids) {
            if (auto it = signals_.find(id); it != signals_.end()) {
                // The copy keeps the function alive when the callback erases its own map entry.
                signal_callback callback = it->second.second; // may remove itself
                callback(signo);
                ++ran;
            }
        }
    }
    return ran;
}

int event_loop::run_once(int64_t wait_ms)
{
    if (dirty_) {
        rebuild();
    }
    int64_t wait = wait_for(wait_ms);
    // A signal noted before the wait is run without waiting.
    if (!signals_.empty() && std::any_of(signal_noted.begin(), signal_noted.end(), [](auto n) { return n != 0; })) {
        wait = 0;
    }
    int ready = poll(polled_.data(), polled_.size(), static_cast<int>(std::min<int64_t>(wait, INT_MAX)));
    if (ready < 0) {
        return -1;
    }
    int ran = ready > 0 ? dispatch_io(ready) : 0;
    if (!signals_.empty()) {
        ran += run_signals();
    }
    // The clock is read again here, so timers that came due during the wait or the callbacks above
    // run in this turn.
    ran += run_timers(now_msec());
    // A turn that merely timed out runs no posts.
    if (ran > 0) {
        ran += run_posts();
    }
    return ran;
}

// The stop flag is checked between turns, so a callback that calls stop() lets the rest of its
// turn finish. An interrupted poll just starts the next turn, where the noted signal makes the
// wait zero.
bool event_loop::run()
{
    while (!stopped_) {
        if (run_once() < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}
