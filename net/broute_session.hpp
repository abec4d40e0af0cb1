// The conversation with a Wi-SUN module that reaches the home's smart meter
// over route B: echo off, the data form of received datagrams, version and
// dialect, credentials, the scan for the meter's PAN (longer each time it
// finds nothing; the PAN found is kept in a file, so a restart skips the
// scan), the link-local address, the join, one datagram at a time with its
// send events, session renewal, the transmission-time limit, and a join
// again after every loss. Pure: lines and time are passed in, the bytes to
// write come out, so tests need neither a port nor a clock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/skstack_line.hpp"

enum class broute_dialect : uint8_t {
    detect,     // from SKINFO, corrected by a FAIL ER05 on SKSCAN
    single_hop, // no SIDE argument (BP35A1, RL7023 Stick-D/IPS, WSR35A1-00)
    dual,       // a SIDE argument in SKSCAN and SKSENDTO (BP35C0, BP35C2, RS-WSUHA-P, Stick-D/DSS)
};
const char* broute_dialect_name(broute_dialect dialect);

// Waits and limits, in milliseconds; tests shorten them.
struct broute_timing {
    uint64_t flush_ms = 2000;        // input drained after opening
    uint64_t command_ms = 5000;      // a command's answer
    uint64_t join_ms = 90000;        // SKJOIN to EVENT 25 or 24
    uint64_t send_event_ms = 10000;  // SKSENDTO to its EVENT 21 and OK
    uint64_t send_retry_ms = 5000;   // after EVENT 21 ... 01
    uint64_t renew_ms = 60000;       // EVENT 29 to EVENT 25, else a join again
    uint64_t rejoin_pause_ms = 10000; // a meter still cleaning up refuses an immediate join
    uint64_t scan_pause_ms = 60000;  // after a round of scans found nothing; doubles to an hour
    uint64_t term_ms = 10000;        // SKTERM to EVENT 27 or 28
    uint64_t meter_silence_ms = 600000; // requests sent and no frame from the meter this long: join again
    uint64_t scan_slack_ms = 15000;  // beyond a scan's own length
};

struct broute_config {
    std::string id;       // 32 characters
    std::string password; // 12 characters; written to the module only
    broute_dialect dialect = broute_dialect::detect;
    bool binary = false;  // datagrams as raw bytes (WOPT 00) rather than hex (WOPT 01)
    std::string cache_path; // the PAN found; empty: none kept
    uint8_t scan_first = 6; // SKSCAN durations, each tried once per round
    uint8_t scan_last = 8;
    broute_timing timing;
};

// The meter's PAN as a scan found it.
struct broute_pan {
    uint8_t channel = 0;
    uint16_t pan_id = 0;
    std::string mac;     // 16 hex digits
    uint8_t lqi = 0;
    std::string pair_id; // empty when the scan gave none
};
// "channel=3B pan=8A5C mac=001C6400ABCDEF01": the cache file's one line.
std::string broute_pan_text(const broute_pan& pan);
std::optional<broute_pan> parse_broute_pan(std::string_view text);

enum class broute_state : uint8_t {
    closed, flushing, echo_off, read_option, write_option, check_option, version, info, side_register,
    password, route_id, scanning, channel, pan_id, link_local, joining, ready, renewing, pausing, terminating,
};
const char* broute_state_name(broute_state state);

// Where a session's news goes. log: an event name and a sentence that says what
// happened and what to do; never a credential.
struct broute_events {
    std::function<void(std::span<const uint8_t> frame, const skstack_address& from)> frame;
    std::function<void(const char* event, const std::string& what)> log;
    std::function<void()> joined; // the session is up (also after a renewal)
};

// The figures of a session, for --state and /metrics.
struct broute_counters {
    uint64_t joins = 0;
    uint64_t join_failures = 0;
    uint64_t scans = 0;
    uint64_t frames_sent = 0;
    uint64_t frames_received = 0;
    uint64_t send_failures = 0;
    uint64_t lines_dropped = 0; // too long, or not of the command set where one was expected
};

class broute_session {
public:
    static constexpr size_t QUEUE_MAX = 8; // frames waiting for the radio

    broute_session(broute_config config, broute_events events);

    // The port opened: the sequence begins.
    void opened(uint64_t now);
    // The port is gone: everything waits for the next opened().
    void closed();
    void line(const skstack_line& line, uint64_t now);
    void run_due(uint64_t now);
    uint64_t next_due() const;

    // Queues a frame to the meter: false when it cannot go (no session yet, or the queue is full).
    bool send(std::span<const uint8_t> frame, uint64_t now);
    // Ends the session (SKTERM) before the port closes.
    void terminate(uint64_t now);

    // Bytes for the port; take_output() empties them.
    bool has_output() const { return !output_.empty(); }
    std::string take_output();

    broute_state state() const { return state_; }
    bool session_up() const { return state_ == broute_state::ready; }
    broute_dialect dialect() const { return dialect_; }
    bool binary() const { return binary_; }
    // Fields before the data of a binary ERXUDP, for the reader.
    size_t binary_fields() const { return dialect_ == broute_dialect::dual ? 9 : 8; }
    const std::string& version() const { return version_; }
    const std::optional<skstack_address>& meter() const { return meter_; }
    const std::optional<broute_pan>& pan() const { return pan_; }
    const broute_counters& counters() const { return counters_; }

private:
    enum class after_pause : uint8_t { restart, scan, join };
    // A failure said once until the session is up again.
    enum failure : uint8_t {
        FAIL_SILENT, FAIL_NO_PAN, FAIL_JOIN, FAIL_CREDENTIALS, FAIL_DIALECT, FAIL_LIMIT, FAIL_METER_SILENT,
        FAIL_OPTION, FAIL_COUNT,
    };

    void command(const std::string& text, broute_state next, uint64_t now, uint64_t timeout_ms = 0);
    void product_command(const std::string& text, broute_state next, uint64_t now); // ends in CR alone
    void after_credentials(uint64_t now);
    void start_scan(uint64_t now);
    // The PAN in hand failed: forgotten, and a scan from the shortest duration.
    void rescan(uint64_t now);
    void scan_done(uint64_t now);
    void use_pan(uint64_t now);
    void join(uint64_t now);
    void join_failed(uint64_t now, const char* why);
    void session_lost(uint64_t now, const char* event, const std::string& what, uint64_t pause_ms);
    void pause(uint64_t now, uint64_t ms, after_pause then);
    void restart(uint64_t now, uint64_t pause_ms);
    void on_event(const skstack_line& line, uint64_t now);
    void on_datagram(const skstack_line& line, uint64_t now);
    void on_answer(const skstack_line& line, uint64_t now);
    void send_next(uint64_t now);
    void send_finished(uint64_t now);
    void say(failure kind, const char* event, const std::string& what);
    void load_cache();
    void save_cache() const;
    void drop_cache();
    bool from_meter(const skstack_line& line) const;

    broute_config config_;
    broute_events events_;
    broute_state state_ = broute_state::closed;
    uint64_t deadline_ = UINT64_MAX;
    after_pause after_ = after_pause::restart;
    std::string output_;
    broute_dialect dialect_;
    bool binary_ = false;
    bool dialect_flipped_ = false; // a FAIL ER05 already turned the guess
    std::string version_;
    uint8_t scan_duration_ = 0;
    uint64_t scan_pause_ms_ = 0;
    uint64_t restart_pause_ms_ = 0;
    std::vector<broute_pan> heard_;
    std::optional<broute_pan> pan_;
    bool pan_cached_ = false; // pan_ came from the file, not this run's scan
    std::optional<skstack_address> meter_;
    uint8_t join_attempts_ = 0;
    uint64_t join_pause_ms_ = 0;
    // The datagram in flight and those waiting.
    std::deque<std::vector<uint8_t>> queue_;
    bool sending_ = false;
    bool send_ok_ = false;
    bool send_event_ = false;
    uint8_t send_tries_ = 0;
    uint64_t send_deadline_ = UINT64_MAX;
    uint64_t hold_until_ = 0;
    bool tx_blocked_ = false; // EVENT 32 until EVENT 33
    uint64_t last_from_meter_ = 0;
    uint64_t first_unanswered_ = 0; // the first send since the meter's last frame; 0: none
    std::array<bool, FAIL_COUNT> said_{};
    broute_counters counters_;
};
