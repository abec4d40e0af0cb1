// Simulated values that move: each goes from one number to another over some
// seconds and back again, stepped once a second as timed work of the node's loop.
#pragma once

#include <cstdint>
#include <vector>

#include "app/daemon.hpp"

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

class value_motion final : public daemon_extension {
public:
    value_motion(std::vector<moving_value> values, store_number_fn store);

    // The values stand at `from` now; the first step is a second later.
    void start_at(uint64_t now);

    void started(ether_ctx_t*, uint16_t) override { start_at(now_msec()); }
    void watch(fd_set*, fd_set*, int*) override {}
    void serve(const fd_set&, const fd_set&) override {}
    uint64_t next_due() const override { return next_due_; }
    // Stores each value for the whole seconds since the start: a late step
    // catches up instead of drifting.
    void run_due(uint64_t now) override;
    bool received(const frame_view&, const ether_ctx_t*, bool) override { return false; }

private:
    std::vector<moving_value> values_;
    store_number_fn store_;
    uint64_t start_ = 0;
    uint64_t next_due_ = UINT64_MAX;
};
