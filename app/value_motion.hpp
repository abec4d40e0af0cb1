// Simulated values that move: each goes from one number to another over some
// seconds and back again, stepped once a second as timed work of the node's loop.
#pragma once

#include <cstdint>
#include <vector>

#include "net/event_loop.hpp"

// One moving property: raw numbers as its bytes hold them.
struct moving_value {
    uint32_t eoj;
    uint8_t epc;
    int64_t from;
    int64_t to;
    uint32_t seconds; // from `from` to `to`; as many again back
};

constexpr uint32_t MOVING_SECONDS_MAX = 86400;

// The value elapsed whole seconds after the start: `from` at 0, `to` after
// seconds, `from` again after twice seconds, a straight line between, rounded
// to the nearest integer (halves away from zero).
int64_t triangle_value(const moving_value& value, uint64_t elapsed);

// Stores number into the property of value; a number the property refuses is simply not stored.
using store_number_fn = void (*)(const moving_value& value, int64_t number);

class value_motion final {
public:
    value_motion(std::vector<moving_value> values, store_number_fn store);
    ~value_motion();
    value_motion(const value_motion&) = delete;
    value_motion& operator=(const value_motion&) = delete;

    // The values stand at `from` now; the first step is a second later.
    void start_at(uint64_t now);
    // Starts now, and steps as a timer of loop from then on.
    void attach(event_loop& loop);

    uint64_t next_due() const { return next_due_; }
    // Stores each value for the whole seconds since the start: a late step
    // catches up instead of drifting.
    void run_due(uint64_t now);

private:
    std::vector<moving_value> values_;
    store_number_fn store_;
    uint64_t start_ = 0;
    uint64_t next_due_ = UINT64_MAX;
    event_loop* loop_ = nullptr;
    loop_id timer_ = 0;
};
