/*
 * Holds sink pointers sorted by rank and calls them in that order, while letting a sink add or
 * remove sinks from inside its own call. While delivering_ is set, entries_ keeps its length: a
 * removal only nulls the pointer, an addition waits in joining_, and settle() applies both after
 * the loop.
 */
#include "service/frame_sink.hpp"

#include <algorithm>

void frame_sinks::insert(frame_sink* sink, sink_rank rank)
{
    // Goes in before the first higher rank, so sinks of equal rank keep the order they were added
    // in.
    auto after = std::find_if(entries_.begin(), entries_.end(), [rank](const entry& e) { return e.rank > rank; });
    entries_.insert(after, {sink, rank});
}

void frame_sinks::add(frame_sink* sink, sink_rank rank)
{
    // A sink already listed keeps its first rank.
    if (sink == nullptr || has(sink)) {
        return;
    }
    if (delivering_) {
        joining_.push_back({sink, rank}); // from the next frame on
        return;
    }
    insert(sink, rank);
}

void frame_sinks::remove(frame_sink* sink)
{
    // Nulling it in joining_ too cancels an addition that has not taken effect yet.
    for (std::vector<entry>* list : {&entries_, &joining_}) {
        for (entry& e : *list) {
            if (e.sink == sink) {
                e.sink = nullptr;
            }
        }
    }
    if (!delivering_) {
        settle();
    }
}

void frame_sinks::settle()
{
    std::erase_if(entries_, [](const entry& e) { return e.sink == nullptr; });
    for (const entry& e : joining_) {
        if (e.sink != nullptr) {
            insert(e.sink, e.rank);
        }
    }
    joining_.clear();
}

bool frame_sinks::has(const frame_sink* sink) const
{
    auto in = [sink](const std::vector<entry>& list) {
        return std::any_of(list.begin(), list.end(), [sink](const entry& e) { return e.sink == sink; });
    };
    return sink != nullptr && (in(entries_) || in(joining_));
}

bool frame_sinks::empty() const
{
    // Nulled entries still waiting for settle() do not count.
    auto none = [](const std::vector<entry>& list) {
        return std::none_of(list.begin(), list.end(), [](const entry& e) { return e.sink != nullptr; });
    };
    return none(entries_) && none(joining_);
}

void frame_sinks::started(ether_ctx_t* udp, uint16_t remote_port)
{
    delivering_ = true;
    for (const entry& e : entries_) {
        if (e.sink != nullptr) {
            e.sink->node_started(udp, remote_port);
        }
    }
    delivering_ = false;
    settle();
}

delivery frame_sinks::deliver(node_frame& frame)
{
    delivery result;
    // A sink may call deliver() again from received(); only the outermost call settles, since the
    // outer loop is still walking entries_.
    const bool outer = !delivering_;
    delivering_ = true;
    // entries_ does not move meanwhile: sinks added join after, those removed are nulled.
    for (const entry& e : entries_) {
        if (e.sink == nullptr) {
            continue;
        }
        switch (e.sink->received(frame)) {
        case sink_verdict::passed: break;
        case sink_verdict::claimed: frame.claimed = result.claimed = true; break;
        case sink_verdict::failed: result.failed = true; break;
        }
    }
    if (outer) {
        delivering_ = false;
        settle();
    }
    return result;
}
