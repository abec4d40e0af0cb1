#include "app/value_motion.hpp"

#include <utility>

namespace {

constexpr uint64_t STEP_MS = 1000;

// numerator / denominator (above 0) rounded to the nearest integer, halves away from zero.
int64_t rounded_quotient(int64_t numerator, int64_t denominator)
{
    int64_t half = denominator / 2;
    return numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
}

} // namespace

int64_t triangle_value(const moving_value& value, uint64_t elapsed)
{
    if (value.seconds == 0) {
        return value.from;
    }
    const uint64_t period = 2 * static_cast<uint64_t>(value.seconds);
    uint64_t phase = elapsed % period;
    if (phase > value.seconds) {
        phase = period - phase; // on the way back
    }
    // The span of two 32-bit numbers times at most MOVING_SECONDS_MAX stays far inside 64 bits.
    int64_t moved = (value.to - value.from) * static_cast<int64_t>(phase);
    return value.from + rounded_quotient(moved, static_cast<int64_t>(value.seconds));
}

value_motion::value_motion(std::vector<moving_value> values, store_number_fn store)
    : values_(std::move(values)), store_(store)
{
}

value_motion::~value_motion()
{
    if (loop_ != nullptr) {
        loop_->remove(timer_);
    }
}

void value_motion::attach(event_loop& loop)
{
    if (loop_ != nullptr) {
        loop_->remove(timer_);
    }
    loop_ = &loop;
    start_at(now_msec());
    timer_ = loop.add_timer(next_due_, 0, [this] {
        run_due(now_msec());
        (void)loop_->set_timer(timer_, next_due_);
    });
}

void value_motion::start_at(uint64_t now)
{
    start_ = now;
    next_due_ = values_.empty() ? UINT64_MAX : now + STEP_MS;
}

void value_motion::run_due(uint64_t now)
{
    if (now < start_ || next_due_ == UINT64_MAX) {
        return;
    }
    uint64_t elapsed = (now - start_) / STEP_MS;
    for (const moving_value& value : values_) {
        store_(value, triangle_value(value, elapsed));
    }
    next_due_ = start_ + (elapsed + 1) * STEP_MS;
}
