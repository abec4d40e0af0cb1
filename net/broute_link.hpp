// The route-B link: a Wi-SUN module on a serial port (raw, 115200 8N1,
// non-blocking) and the one node it reaches, the home's smart meter. Frames
// go out as SKSENDTO and come back from ERXUDP lines; the session with the
// module runs on the loop's time. A module that is unplugged (EIO, ENODEV,
// the end of the file) is closed and opened again after a pause that grows to
// a minute; each loss is said once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/broute_session.hpp"
#include "net/link.hpp"
#include "net/skstack_line.hpp"

class broute_link final : public frame_link {
public:
    static constexpr size_t FRAMES_HELD = 16; // received and not yet taken
    static constexpr uint64_t REOPEN_FIRST_MS = 1000;
    static constexpr uint64_t REOPEN_LONGEST_MS = 60000;

    // events.frame is the link's own; the others are passed on. log also says what the link itself meets.
    broute_link(std::string device, broute_config config, broute_events events);
    ~broute_link() override { (void)close(); }
    broute_link(const broute_link&) = delete;
    broute_link& operator=(const broute_link&) = delete;

    // Opens the port and begins the session: 0, or -1 after the message (a reopen is then due).
    int32_t open() override;
    int32_t close() override;
    bool is_open() const override { return fd_ >= 0; }
    // The meter is the link's one node: every frame goes to it, whatever the address.
    int32_t send(const uint8_t* data, int32_t length, const node_address& to) override;
    int32_t send_group(const uint8_t* data, int32_t length, uint16_t port) override;
    const char* group_text() const override { return "the route-B meter"; }
    int descriptor() const override { return fd_; }
    bool pending() const override { return !frames_.empty(); }
    // Reads what the module wrote (once), then hands over a frame of the meter if one is held.
    int32_t receive(uint8_t* buffer, int32_t size, node_address* from) override;
    bool is_stream() const override { return true; }

    // Bytes for the module are waiting: watch the descriptor for writing.
    bool wants_write() const { return !output_.empty(); }
    // Writes what it can of them; a failed port is closed.
    void flush();
    // When run_due has work: the session's next time, or the reopen.
    uint64_t next_due() const;
    void run_due(uint64_t now);
    // SKTERM, written at once (the service is ending).
    void terminate();

    const broute_session& session() const { return session_; }
    const std::string& device() const { return device_; }

private:
    void take(std::span<const uint8_t> bytes, uint64_t now);
    void lost(int error);
    void collect_output();

    std::string device_;
    broute_events events_;
    broute_session session_;
    skstack_reader reader_;
    int fd_ = -1;
    std::string output_;
    std::deque<std::pair<std::vector<uint8_t>, skstack_address>> frames_;
    uint64_t reopen_at_ = 0;
    uint64_t reopen_pause_ms_ = 0;
    bool said_lost_ = false;
};
