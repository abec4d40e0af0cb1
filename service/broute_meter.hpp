// The home's smart meter over route B in the service: the link to the Wi-SUN
// module in the service's loop, the meter polled as a device of the model
// (the poller's one request at a time, its time-outs, its split Gets), its
// INFC announcements acknowledged, and, when asked, the meter republished
// on the LAN as an object of the service's own node that answers from the
// model and refuses writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/broute_link.hpp"
#include "service/home_service.hpp"
#include "service/service_settings.hpp"

constexpr uint32_t EOJ_SMART_METER = 0x028801;

// The link's settings from the service's; the PAN cache in the state directory unless named.
broute_config broute_config_of(const broute_settings& settings);

// What the meter is polled for: EPC and its interval (0: once per finding; the poll: every poll).
poll_target broute_meter_target(const node_address& meter, uint64_t poll_ms);

// Adds the republished meter object (0x028801) to the node's local objects,
// before the node starts: the shipped node profile and controller, then it.
void add_republished_meter();
// Copies the meter's values from the model into the republished object.
void republish_meter_values(const model_object& meter);

class broute_meter final : public service_listener {
public:
    broute_meter(home_service& service, const broute_settings& settings);
    ~broute_meter() override;
    broute_meter(const broute_meter&) = delete;
    broute_meter& operator=(const broute_meter&) = delete;

    // Opens the port (a failure is said and retried in the loop).
    void start();

    void values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs) override;
    void stopping() override;

    const broute_link& link() const { return *link_; }

private:
    void on_readable();
    void take_frame(const uint8_t* bytes, int32_t length, const node_address& from);
    void settle(); // the loop's view of the link after whatever happened

    home_service& service_;
    bool republish_ = false;
    uint64_t poll_ms_ = 0;
    std::unique_ptr<broute_link> link_;
    loop_id io_ = 0;
    int watched_fd_ = -1;
    uint32_t interest_ = 0;
    loop_id timer_ = 0;
    loop_id post_ = 0;
    node_address meter_;
};
