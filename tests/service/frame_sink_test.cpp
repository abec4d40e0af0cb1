// Sinks of the node's frames: rank order, a claim seen by those after, a
// failing sink that costs one call, and sinks added or removed while a frame
// is being delivered.
#include <gtest/gtest.h>

#include <string>

#include "engine/frame.hpp"
#include "service/frame_sink.hpp"
#include "support/test_support.hpp"

namespace {

struct recording_sink final : frame_sink {
    recording_sink(std::string* log, char name, sink_verdict verdict) : log_(log), name_(name), verdict_(verdict) {}
    sink_verdict received(node_frame& frame) override
    {
        *log_ += name_;
        *log_ += frame.claimed ? "+" : "";
        if (then) {
            then();
        }
        return verdict_;
    }
    std::function<void()> then;
    std::string* log_;
    char name_;
    sink_verdict verdict_;
};

TEST(FrameSinks, RankOrderClaimsSeenAfterAndFailuresReported)
{
    const std::vector<uint8_t> bytes = tavrisk_test::frame("10 81 00 01 02 7D 01 05 FF 01 72 01 80 01 30");
    const frame_view view = frame_view::received(bytes.data(), static_cast<int32_t>(bytes.size()));
    ether_ctx_t ctx{};
    ctx.sock = -1;
    std::string log;
    recording_sink shows(&log, 's', sink_verdict::failed);
    recording_sink claims(&log, 'c', sink_verdict::claimed);
    recording_sink watches(&log, 'w', sink_verdict::passed);
    recording_sink late(&log, 'l', sink_verdict::passed);
    frame_sinks sinks;
    sinks.add(&shows, sink_rank::shows);
    sinks.add(&watches, sink_rank::watches);
    sinks.add(&claims, sink_rank::claims);
    sinks.add(&claims, sink_rank::claims); // once only

    node_frame frame(view, &ctx, FRAME_KIND_RESPONSE, nullptr);
    delivery first = sinks.deliver(frame);
    EXPECT_EQ(log, "wcs+");
    EXPECT_TRUE(first.claimed);
    EXPECT_TRUE(first.failed);

    // The watcher leaves and another joins while a frame is delivered: the
    // frame goes on to the rest, and the next one sees the change.
    log.clear();
    watches.then = [&] {
        sinks.remove(&watches);
        sinks.add(&late, sink_rank::watches);
    };
    node_frame second(view, &ctx, FRAME_KIND_RESPONSE, nullptr);
    (void)sinks.deliver(second);
    EXPECT_EQ(log, "wcs+");
    log.clear();
    node_frame third(view, &ctx, FRAME_KIND_RESPONSE, nullptr);
    (void)sinks.deliver(third);
    EXPECT_EQ(log, "lcs+");
    EXPECT_FALSE(sinks.has(&watches));
}

} // namespace
