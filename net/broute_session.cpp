/*
 * Takes a Wi-SUN module from a freshly opened port to a joined session with the smart meter, then
 * exchanges datagrams through it, as a state machine that leaves the port to its owner. Each
 * command goes into output_ along with the state that awaits its answer and a deadline; line moves
 * the machine on when the module speaks, run_due when time has passed. The setup leads through
 * options, password and ID to a remembered or scanned PAN and the join. Failures lead to a pause
 * that ends in a restart, a scan or a join. The owner fetches text with take_output and asks
 * next_due when to call run_due.
 */
#include "net/broute_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint16_t ECHONET_UDP_PORT = 0x0E1A;
constexpr uint8_t JOIN_ATTEMPTS = 3;      // with the PAN in hand, before a scan again
constexpr uint8_t SEND_TRIES = 3;         // a datagram the module could not send
constexpr size_t PAN_HEARD_MAX = 16;      // descriptors kept from one scan
constexpr uint64_t LONGEST_PAUSE_MS = 3600000;
constexpr size_t PAIR_ID_SIZE = 8;        // the last characters of the ID
constexpr uint32_t SCAN_CHANNELS = 28;
constexpr size_t CACHE_FILE_MAX = 256;

// How long a scan of duration d takes over every channel: 9.6 ms x (2^d + 1) each.
uint64_t scan_length_ms(uint8_t duration)
{
    // The factor 96 with the division by 10 keeps 9.6 ms in whole numbers. Duration 6 gives 28 x
    // 96 x 65 / 10 = 17472 ms.
    return SCAN_CHANNELS * 96 * ((uint64_t{1} << duration) + 1) / 10;
}

// The next pause of a growing series: first when the last one is 0, then twice the last, up to an
// hour. From 60000 it goes to 120000, 240000 and so on until 3600000.
uint64_t doubled(uint64_t ms, uint64_t first)
{
    return ms == 0 ? first : std::min(ms * 2, LONGEST_PAUSE_MS);
}

// digits is a least width filled with zeros: 12 gives "C" with one digit and "000C" with four. A
// larger value is not cut.
std::string hex2(unsigned value, int digits)
{
    char text[12];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Exactly digits hex digits.
bool hex_of(std::string_view text, size_t digits, unsigned* out)
{
    uint64_t value = 0;
    // The length is compared first, so a short or overlong field is refused, and *out is then left
    // as it was.
    if (text.size() != digits || !parse_skstack_number(text, digits, &value)) {
        return false;
    }
    *out = static_cast<unsigned>(value);
    return true;
}

} // namespace

const char* broute_dialect_name(broute_dialect dialect)
{
    switch (dialect) {
    case broute_dialect::detect: return "detect";
    case broute_dialect::single_hop: return "single-hop";
    case broute_dialect::dual: return "dual";
    }
    return "detect";
}

const char* broute_state_name(broute_state state)
{
    static constexpr const char* names[] = {
        "closed",  "flushing", "echo_off", "read_option", "write_option", "check_option", "version",
        "info",    "side_register", "password", "route_id", "scanning", "channel", "pan_id",
        "link_local", "joining", "ready", "renewing", "pausing", "terminating",
    };
    // Catches a state added without a name. It cannot notice names in the wrong order, so the list
    // must follow the enum.
    static_assert(std::size(names) == static_cast<size_t>(broute_state::terminating) + 1);
    return names[static_cast<size_t>(state)];
}

std::string broute_pan_text(const broute_pan& pan)
{
    return "channel=" + hex2(pan.channel, 2) + " pan=" + hex2(pan.pan_id, 4) + " mac=" + pan.mac;
}

std::optional<broute_pan> parse_broute_pan(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    // Exactly "channel=XX pan=XXXX mac=XXXXXXXXXXXXXXXX".
    constexpr std::string_view keys[] = {"channel=", "pan=", "mac="};
    constexpr size_t widths[] = {2, 4, 16};
    broute_pan pan;
    // at cannot pass the end of text, which substr would answer with an exception: a field is
    // known to have its full width before at moves over it. For "channel=21 pan=8888 mac=" and 16
    // digits, the rounds begin at 0, 11 and 20, and at ends as 40.
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (text.substr(at, keys[i].size()) != keys[i]) {
            return std::nullopt;
        }
        at += keys[i].size();
        std::string_view field = text.substr(at, widths[i]);
        unsigned value = 0;
        if (i < 2 ? !hex_of(field, widths[i], &value)
                  : field.size() != widths[i] || !std::all_of(field.begin(), field.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                    })) {
            return std::nullopt;
        }
        if (i == 0) {
            pan.channel = static_cast<uint8_t>(value);
        } else if (i == 1) {
            pan.pan_id = static_cast<uint16_t>(value);
        } else {
            pan.mac = std::string(field);
        }
        at += widths[i];
        if (i < 2) {
            if (at >= text.size() || text[at] != ' ') {
                return std::nullopt;
            }
            ++at;
        }
    }
    // Anything after the address is refused. The range 0x21 to 0x3C holds the same 28 channels
    // that SCAN_CHANNELS counts.
    if (at != text.size() || pan.channel < 0x21 || pan.channel > 0x3C) {
        return std::nullopt;
    }
    return pan;
}

// A remembered PAN is loaded once, here. It outlives a lost port, so a module that is opened again
// can skip the scan.
broute_session::broute_session(broute_config config, broute_events events)
    : config_(std::move(config)), events_(std::move(events)), dialect_(config_.dialect)
{
    load_cache();
}

// Logs a kind of failure once and then keeps quiet until a join clears said_ (for the transmission
// limit, EVENT 33 does so too), so that endless retries do not fill the log.
void broute_session::say(failure kind, const char* event, const std::string& what)
{
    if (said_[kind]) {
        return;
    }
    said_[kind] = true;
    if (events_.log) {
        events_.log(event, what);
    }
}

void broute_session::load_cache()
{
    if (config_.cache_path.empty()) {
        return;
    }
    int fd = open(config_.cache_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // A proper line is 40 characters and a newline, well inside this buffer. A missing, unreadable
    // or malformed file leaves pan_ empty, which later leads to a scan.
    char text[CACHE_FILE_MAX];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n > 0) {
        pan_ = parse_broute_pan(std::string_view(text, static_cast<size_t>(n)));
        pan_cached_ = pan_.has_value();
    }
}

// Failures are silent, as the file just saves time: without it the next start has to scan.
void broute_session::save_cache() const
{
    if (config_.cache_path.empty() || !pan_) {
        return;
    }
    // Written beside and renamed, so that a cut-off write never leaves half a line.
    const std::string temporary = config_.cache_path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = broute_pan_text(*pan_) + "\n";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the expression so that the descriptor is released even when the write
    // fell short.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), config_.cache_path.c_str()) != 0) {
        (void)unlink(temporary.c_str());
    }
}

// Forgets the PAN, and removes the file when the PAN is marked as held there, so that the next
// start does not begin with one that failed.
void broute_session::drop_cache()
{
    if (pan_cached_ && !config_.cache_path.empty()) {
        (void)unlink(config_.cache_path.c_str());
    }
    pan_cached_ = false;
    pan_.reset();
}

std::string broute_session::take_output()
{
    std::string out;
    out.swap(output_);
    return out;
}

// next is the state in which on_answer will read the reply, and the deadline lets run_due act if
// none comes. A timeout_ms of 0 stands for the usual command_ms.
void broute_session::command(const std::string& text, broute_state next, uint64_t now, uint64_t timeout_ms)
{
    output_ += text;
    output_ += "\r\n";
    state_ = next;
    deadline_ = now + (timeout_ms != 0 ? timeout_ms : config_.timing.command_ms);
}

// Used for ROPT and WOPT, which are ended with a bare CR where the other commands get CR LF.
void broute_session::product_command(const std::string& text, broute_state next, uint64_t now)
{
    output_ += text;
    output_ += '\r';
    state_ = next;
    deadline_ = now + config_.timing.command_ms;
}

// Begins the setup anew, after the port was opened or a restart pause has ended. The PAN is kept,
// but the meter's address is dropped and asked for again with SKLL64. A dialect found out earlier
// gives way to the configured one.
void broute_session::opened(uint64_t now)
{
    output_.clear();
    // A half-typed command of an earlier run is ended; whatever it brings is drained.
    output_ += "\r\n";
    state_ = broute_state::flushing;
    deadline_ = now + config_.timing.flush_ms;
    dialect_ = config_.dialect;
    dialect_flipped_ = false;
    binary_ = false;
    meter_.reset();
    sending_ = false;
    tx_blocked_ = false;
    first_unanswered_ = 0;
}

void broute_session::closed()
{
    state_ = broute_state::closed;
    // The largest value means that no time is due; the session rests until it is opened again.
    deadline_ = UINT64_MAX;
    output_.clear();
    sending_ = false;
    queue_.clear();
}

// Unlike session_lost, this drops the queued frames and goes through the whole setup again after
// the pause.
void broute_session::restart(uint64_t now, uint64_t pause_ms)
{
    sending_ = false;
    queue_.clear();
    pause(now, pause_ms, after_pause::restart);
}

void broute_session::pause(uint64_t now, uint64_t ms, after_pause then)
{
    state_ = broute_state::pausing;
    after_ = then;
    deadline_ = now + ms;
}

uint64_t broute_session::next_due() const
{
    uint64_t due = deadline_;
    // In ready the send timers count too: the end of the wait for a datagram under way, or the
    // moment the next may go. While the transmission limit blocks sending, the queue sets no time,
    // or the loop would keep waking for nothing.
    if (state_ == broute_state::ready) {
        if (sending_) {
            due = std::min(due, send_deadline_);
        } else if (!queue_.empty() && !tx_blocked_) {
            due = std::min(due, hold_until_);
        }
    }
    return due;
}

void broute_session::run_due(uint64_t now)
{
    // Sending is looked after before the deadline is tested, because ready has no deadline and the
    // test below would return first.
    if (state_ == broute_state::ready) {
        if (sending_ && now >= send_deadline_) {
            // The module said nothing more of this datagram: it is taken as gone.
            ++counters_.send_failures;
            send_finished(now);
        }
        if (first_unanswered_ != 0 && now >= first_unanswered_ + config_.timing.meter_silence_ms) {
            say(FAIL_METER_SILENT, "broute_meter_silent",
                "the meter sent nothing for " + std::to_string(config_.timing.meter_silence_ms / 1000) +
                    " s of requests: the session was lost without a word (a power cut, the radio); joining again");
            // No event is passed because say has dealt with the message. The pause of 0 lets the
            // following run_due join.
            session_lost(now, nullptr, {}, 0);
            return;
        }
        send_next(now);
    }
    if (now < deadline_) {
        return;
    }
    // The deadline is used up before its handler runs, so that it cannot fire twice; a handler
    // that starts a new wait sets a new one.
    deadline_ = UINT64_MAX;
    switch (state_) {
    case broute_state::flushing: command("SKSREG SFE 0", broute_state::echo_off, now); break;
    case broute_state::pausing:
        switch (after_) {
        case after_pause::restart: opened(now); break;
        case after_pause::scan: start_scan(now); break;
        case after_pause::join: join(now); break;
        }
        break;
    case broute_state::scanning: scan_done(now); break; // no EVENT 22 came: what was heard counts
    case broute_state::joining: join_failed(now, "no answer to the join"); break;
    case broute_state::renewing:
        session_lost(now, "broute_session_expired",
                     "the session's lifetime ended (EVENT 29) and the module did not renew it: joining again", 0);
        break;
    case broute_state::terminating: state_ = broute_state::closed; break;
    case broute_state::closed:
    case broute_state::ready: break;
    // The setup commands end up here when command_ms passes without the awaited answer. The pause
    // before the restart doubles each time and is set back by a join.
    default:
        say(FAIL_SILENT, "broute_module_silent",
            std::string("the module did not answer (") + broute_state_name(state_) +
                "): check that the device is an SKSTACK IP Wi-SUN module (not a -J11 part) at 115200 baud; starting over");
        restart_pause_ms_ = doubled(restart_pause_ms_, config_.timing.rejoin_pause_ms);
        restart(now, restart_pause_ms_);
        break;
    }
}

void broute_session::line(const skstack_line& line, uint64_t now)
{
    switch (line.kind) {
    case skstack_kind::erxudp: on_datagram(line, now); return;
    case skstack_kind::event: on_event(line, now); return;
    case skstack_kind::epandesc:
        // A descriptor opens a new record, and the field lines after it fill the last record in
        // heard_.
        if (state_ == broute_state::scanning && heard_.size() < PAN_HEARD_MAX) {
            heard_.emplace_back();
        }
        return;
    case skstack_kind::pan_field: {
        if (state_ != broute_state::scanning || heard_.empty()) {
            return;
        }
        broute_pan& pan = heard_.back();
        unsigned value = 0;
        // A field of the wrong width is ignored and its member keeps the value it had; scan_done
        // judges the record afterwards.
        if (line.name == "Channel" && hex_of(line.value, 2, &value)) {
            pan.channel = static_cast<uint8_t>(value);
        } else if (line.name == "Pan ID" && hex_of(line.value, 4, &value)) {
            pan.pan_id = static_cast<uint16_t>(value);
        } else if (line.name == "Addr" && line.value.size() == 16) {
            pan.mac = std::string(line.value);
        } else if (line.name == "LQI" && hex_of(line.value, 2, &value)) {
            pan.lqi = static_cast<uint8_t>(value);
        } else if (line.name == "PairID" && line.value.size() == PAIR_ID_SIZE) {
            pan.pair_id = std::string(line.value);
        }
        return;
    }
    case skstack_kind::other: return; // an echo, or noise
    default: on_answer(line, now); return;
    }
}

// An answer does not say which command it belongs to, so the state decides how it is read. Lines
// that do not fit the state are passed over.
void broute_session::on_answer(const skstack_line& line, uint64_t now)
{
    const bool ok = line.kind == skstack_kind::ok;
    const bool fail = line.kind == skstack_kind::fail;
    switch (state_) {
    case broute_state::echo_off:
        if (ok) {
            product_command("ROPT", broute_state::read_option, now);
        }
        break;
    case broute_state::read_option:
    case broute_state::check_option:
        if (fail) {
            // No product-setting commands (Stick-D/DSS): such sticks write hex.
            binary_ = false;
            if (config_.binary) {
                say(FAIL_OPTION, "broute_option", "the module has no ROPT/WOPT: datagrams are read as hex");
            }
            command("SKVER", broute_state::version, now);
        } else if (ok) {
            const bool is_binary = line.value == "00";
            // With raw bytes wanted and 01 answered, WOPT 00 is sent and ROPT asked again. In
            // check_option no second write follows, so a module that will not change cannot cause
            // a loop.
            if (state_ == broute_state::read_option && is_binary != config_.binary) {
                // Written to flash, so only when the module holds the other form.
                product_command(config_.binary ? "WOPT 00" : "WOPT 01", broute_state::write_option, now);
                break;
            }
            if (is_binary != config_.binary) {
                say(FAIL_OPTION, "broute_option",
                    std::string("the module keeps writing datagrams as ") + (is_binary ? "raw bytes" : "hex") +
                        " after WOPT: read as such");
            }
            binary_ = is_binary;
            command("SKVER", broute_state::version, now);
        }
        break;
    case broute_state::write_option:
        // Reading the option again shows whether the write took effect, so OK and FAIL go the same
        // way.
        if (ok || fail) {
            product_command("ROPT", broute_state::check_option, now);
        }
        break;
    case broute_state::version:
        if (line.kind == skstack_kind::ever) {
            version_ = std::string(line.value.substr(0, 32));
        } else if (ok) {
            command("SKINFO", broute_state::info, now);
        }
        break;
    case broute_state::info:
        // A configured dialect is left alone. With detect, a fifth field such as FFFE means
        // single-hop and 0 means dual.
        if (line.kind == skstack_kind::einfo && config_.dialect == broute_dialect::detect && line.tokens.size() >= 5) {
            // The fifth field: the 16-bit short address (single-hop) or the side (dual).
            dialect_ = line.tokens[4].size() == 1 ? broute_dialect::dual : broute_dialect::single_hop;
        } else if (ok) {
            // No usable EINFO line came before the OK. Single-hop is assumed, and if that is
            // wrong, an ER05 at the scan switches to the other dialect.
            if (dialect_ == broute_dialect::detect) {
                dialect_ = broute_dialect::single_hop;
            }
            if (events_.log) {
                events_.log("broute_module", "version " + (version_.empty() ? std::string("unknown") : version_) +
                                                 ", " + broute_dialect_name(dialect_) + " dialect, datagrams as " +
                                                 (binary_ ? "raw bytes" : "hex"));
            }
            if (dialect_ == broute_dialect::dual) {
                command("SKSREG SA2 0", broute_state::side_register, now); // no RSSI field in ERXUDP
            } else {
                after_credentials(now);
            }
        }
        break;
    case broute_state::side_register:
        // A refusal does not stop the setup; it goes on to the password either way.
        if (ok || fail) {
            after_credentials(now);
        }
        break;
    case broute_state::password:
        if (ok) {
            command("SKSETRBID " + config_.id, broute_state::route_id, now);
        } else if (fail) {
            say(FAIL_CREDENTIALS, "broute_credentials",
                "the module refused the password (FAIL ER" + std::to_string(line.code) +
                    "): it is 12 letters and digits as the utility issued it; check password_file");
            restart(now, config_.timing.scan_pause_ms);
        }
        break;
    case broute_state::route_id:
        if (ok) {
            // A PAN from the file or from earlier work saves the scan, which can take many
            // seconds.
            if (pan_) {
                use_pan(now);
            } else {
                scan_duration_ = config_.scan_first;
                start_scan(now);
            }
        } else if (fail) {
            say(FAIL_CREDENTIALS, "broute_credentials",
                "the module refused the route-B ID (FAIL ER" + std::to_string(line.code) +
                    "): it is the 32 characters the utility issued; check id");
            restart(now, config_.timing.scan_pause_ms);
        }
        break;
    case broute_state::scanning:
        // The switch is made at most once after each opened, so two refusals cannot alternate for
        // ever; a further ER05 ends the scan like any other FAIL. OK is passed over because it
        // does not end the scan: EVENT 22 or the deadline does.
        if (fail && line.code == 5 && !dialect_flipped_) {
            // The guess of the dialect was wrong: the other form of SKSCAN.
            dialect_flipped_ = true;
            dialect_ = dialect_ == broute_dialect::dual ? broute_dialect::single_hop : broute_dialect::dual;
            say(FAIL_DIALECT, "broute_dialect",
                std::string("the module refused SKSCAN's form (FAIL ER05): speaking the ") +
                    broute_dialect_name(dialect_) + " dialect; set dialect in [broute] to skip the guess");
            start_scan(now);
        } else if (fail) {
            scan_done(now);
        }
        break;
    case broute_state::channel:
        if (ok) {
            command("SKSREG S3 " + hex2(pan_->pan_id, 4), broute_state::pan_id, now);
        } else if (fail) {
            // The module will not take this PAN's values, so the PAN and its file are given up and
            // a scan looks for another.
            rescan(now);
        }
        break;
    case broute_state::pan_id:
        if (ok) {
            command("SKLL64 " + pan_->mac, broute_state::link_local, now);
        } else if (fail) {
            rescan(now);
        }
        break;
    case broute_state::link_local:
        // SKLL64 is answered with a line that holds the address. It is kept as the target of
        // SKJOIN and SKSENDTO and to check who sent a line. The new address starts with a full set
        // of join attempts.
        if (line.kind == skstack_kind::address) {
            meter_ = line.sender;
            join_attempts_ = 0;
            join(now);
        } else if (fail) {
            rescan(now);
        }
        break;
    case broute_state::joining:
        // An OK is passed over, because it tells nothing of the outcome: EVENT 25 brings success
        // and EVENT 24 a refusal.
        if (fail) {
            join_failed(now, "the module refused SKJOIN");
        }
        break;
    case broute_state::ready:
        // A datagram is finished when both the OK and its EVENT 21 have come, in either order;
        // send_ok_ and send_event_ remember which is already here.
        if (sending_ && (ok || fail)) {
            send_ok_ = true;
            if (fail) {
                ++counters_.send_failures; // a malformed SKSENDTO: never expected, never retried
                send_finished(now);
            } else if (send_event_) {
                send_finished(now);
            }
        }
        break;
    case broute_state::terminating:
        if (fail) {
            state_ = broute_state::closed; // ER10: no session to end
            deadline_ = UINT64_MAX;
        }
        break;
    default: break;
    }
}

// Sends the password; its OK then leads to the route-B ID. For a password of 12 characters the
// command begins with SKSETPWD C.
void broute_session::after_credentials(uint64_t now)
{
    // The password goes to the module and nowhere else; the length in hex.
    command("SKSETPWD " + hex2(static_cast<unsigned>(config_.password.size()), 1) + " " + config_.password,
            broute_state::password, now);
}

void broute_session::start_scan(uint64_t now)
{
    // Records of an earlier scan must not compete with what this one hears.
    heard_.clear();
    ++counters_.scans;
    std::string text = "SKSCAN 2 FFFFFFFF " + hex2(scan_duration_, 1);
    if (dialect_ == broute_dialect::dual) {
        text += " 0";
    }
    // The deadline covers an EVENT 22 that does not come. It is the computed length of the scan
    // plus some slack, since command_ms would be no measure for it.
    command(text, broute_state::scanning, now, scan_length_ms(scan_duration_) + config_.timing.scan_slack_ms);
}

// Gives up the PAN in hand, on disk too, and goes back to the first scan duration.
void broute_session::rescan(uint64_t now)
{
    drop_cache();
    scan_duration_ = config_.scan_first;
    start_scan(now);
}

void broute_session::scan_done(uint64_t now)
{
    // The meter whose pairing ID ends our ID, else the strongest.
    const std::string pair_id = config_.id.size() >= PAIR_ID_SIZE ? config_.id.substr(config_.id.size() - PAIR_ID_SIZE) : "";
    const broute_pan* chosen = nullptr;
    for (const broute_pan& pan : heard_) {
        // Channel and address are put into commands as they are, so a record in which either is
        // incomplete or out of range is passed over.
        if (pan.mac.size() != 16 || pan.channel < 0x21 || pan.channel > 0x3C) {
            continue;
        }
        // A record without a pairing ID stays in the choice and is then compared by strength
        // alone.
        if (!pan.pair_id.empty() && pan.pair_id != pair_id) {
            continue; // a neighbour's meter
        }
        // The comparison is strict, so of two records with equal LQI the one heard first is kept.
        if (chosen == nullptr || pan.lqi > chosen->lqi) {
            chosen = &pan;
        }
    }
    if (chosen != nullptr) {
        pan_ = *chosen;
        // The new PAN is not in the file yet; it is saved after a join has shown that it works.
        pan_cached_ = false;
        scan_pause_ms_ = 0;
        use_pan(now);
        return;
    }
    // With scan_first 4 and scan_last 6, three scans of about 4.6, 8.9 and 17.5 s are made before
    // the pause.
    if (scan_duration_ < config_.scan_last) {
        ++scan_duration_; // listens twice as long on each channel
        start_scan(now);
        return;
    }
    scan_pause_ms_ = doubled(scan_pause_ms_, config_.timing.scan_pause_ms);
    say(FAIL_NO_PAN, "broute_no_pan",
        "no meter answered the scans (durations " + std::to_string(config_.scan_first) + " to " +
            std::to_string(config_.scan_last) +
            "): check that route B is activated (the utility's mail with the ID and password), that id is right, "
            "and move the module nearer the meter; scanning again in " + std::to_string(scan_pause_ms_ / 1000) + " s");
    scan_duration_ = config_.scan_first;
    pause(now, scan_pause_ms_, after_pause::scan);
}

void broute_session::use_pan(uint64_t now)
{
    command("SKSREG S2 " + hex2(pan_->channel, 2), broute_state::channel, now);
}

void broute_session::join(uint64_t now)
{
    // Without the meter's address the PAN is set up first, and the answer to SKLL64 leads back
    // here.
    if (!meter_) {
        use_pan(now);
        return;
    }
    ++join_attempts_;
    command("SKJOIN " + skstack_address_text(*meter_), broute_state::joining, now, config_.timing.join_ms);
}

void broute_session::join_failed(uint64_t now, const char* why)
{
    ++counters_.join_failures;
    // The first and second failures wait rejoin_pause_ms and try the same meter again. The third
    // gives up the PAN and goes back to scanning after a pause that doubles from one round to the
    // next.
    if (join_attempts_ < JOIN_ATTEMPTS) {
        pause(now, config_.timing.rejoin_pause_ms, after_pause::join);
        return;
    }
    join_pause_ms_ = doubled(join_pause_ms_, config_.timing.scan_pause_ms);
    // The text needs the number of attempts, so it is built before the count is cleared below.
    say(FAIL_JOIN, "broute_join_refused",
        std::string(why) + " (" + std::to_string(join_attempts_) +
            " attempts): check password_file and id (the utility's 12 characters and 32 characters), or the "
            "radio (a setup that worked before is usually the radio); scanning again in " +
            std::to_string(join_pause_ms_ / 1000) + " s");
    join_attempts_ = 0;
    meter_.reset();
    drop_cache();
    pan_.reset();
    scan_duration_ = config_.scan_first;
    pause(now, join_pause_ms_, after_pause::scan);
}

// Keeps the meter's address, the PAN and the queue, so the next step is SKJOIN without a scan. A
// datagram that was under way is still first in the queue and is sent again after the join. A null
// event means there is nothing to log here.
void broute_session::session_lost(uint64_t now, const char* event, const std::string& what, uint64_t pause_ms)
{
    if (event != nullptr && events_.log) {
        events_.log(event, what);
    }
    sending_ = false;
    first_unanswered_ = 0;
    join_attempts_ = 0;
    pause(now, pause_ms, after_pause::join);
}

bool broute_session::from_meter(const skstack_line& line) const
{
    return meter_ && line.has_sender && line.sender == *meter_;
}

void broute_session::on_event(const skstack_line& line, uint64_t now)
{
    switch (line.code) {
    case 0x20:
        break; // a beacon: its EPANDESC follows
    case 0x22:
        if (state_ == broute_state::scanning) {
            scan_done(now);
        }
        break;
    case 0x21:
        // An EVENT 21 about another address, or one that comes when nothing is under way, must not
        // be taken for the outcome of our datagram.
        if (state_ == broute_state::ready && sending_ && from_meter(line) && line.param) {
            if (*line.param == 0x02) {
                break; // neighbour discovery first: the outcome follows
            }
            send_event_ = true;
            if (*line.param == 0x01) {
                ++counters_.send_failures;
                sending_ = false;
                // Failures one and two repeat the datagram after send_retry_ms. The third drops
                // it, and the next one in the queue waits just as long.
                if (++send_tries_ < SEND_TRIES) {
                    hold_until_ = now + config_.timing.send_retry_ms; // the same datagram again
                } else {
                    queue_.pop_front();
                    send_tries_ = 0;
                    hold_until_ = now + config_.timing.send_retry_ms;
                }
            } else if (send_ok_) {
                send_finished(now);
            }
        }
        break;
    case 0x24:
        if (state_ == broute_state::joining) {
            join_failed(now, "the meter refused the join (EVENT 24)");
        } else if (state_ == broute_state::ready || state_ == broute_state::renewing) {
            session_lost(now, "broute_session_expired",
                         "the session's renewal failed (EVENT 24): joining again", config_.timing.rejoin_pause_ms);
        }
        break;
    case 0x25:
        if (state_ == broute_state::joining || state_ == broute_state::renewing) {
            const bool renewed = state_ == broute_state::renewing;
            state_ = broute_state::ready;
            // A joined session has no deadline: its end is announced by an event or noticed by the
            // meter's silence.
            deadline_ = UINT64_MAX;
            last_from_meter_ = now;
            first_unanswered_ = 0;
            // With the session up, a later failure of the same kind is news again and gets logged.
            said_.fill(false);
            restart_pause_ms_ = 0;
            join_pause_ms_ = 0;
            join_attempts_ = 0;
            // A renewal stays on the same PAN, so the file needs no new write.
            if (!renewed) {
                ++counters_.joins;
                save_cache();
                pan_cached_ = true;
            }
            if (events_.log) {
                events_.log(renewed ? "broute_renewed" : "broute_joined",
                            renewed ? std::string("the session was renewed")
                                    : "joined the meter's PAN on channel " + hex2(pan_ ? pan_->channel : 0, 2) +
                                          ", PAN ID " + hex2(pan_ ? pan_->pan_id : 0, 4));
            }
            // Called after a renewal as well. The state is already ready, so a send made from the
            // callback is accepted if the queue has room.
            if (events_.joined) {
                events_.joined();
            }
        }
        break;
    case 0x26:
    case 0x27:
    case 0x28:
        if (state_ == broute_state::terminating) {
            state_ = broute_state::closed;
            deadline_ = UINT64_MAX;
        } else if (state_ == broute_state::ready || state_ == broute_state::renewing) {
            session_lost(now, "broute_session_ended", "the meter ended the session: joining again",
                         config_.timing.rejoin_pause_ms);
        }
        break;
    case 0x29:
        if (state_ == broute_state::ready) {
            // The module renews the session by itself; nothing is sent until it has.
            state_ = broute_state::renewing;
            deadline_ = now + config_.timing.renew_ms;
            // The datagram under way stays first in the queue and goes out again once the session
            // is renewed.
            sending_ = false;
        }
        break;
    case 0x32:
        // Frames still enter the queue while sending is blocked; once it is full, send refuses
        // them.
        tx_blocked_ = true;
        say(FAIL_LIMIT, "broute_transmit_limit",
            "the module reached its transmission-time limit (EVENT 32, 360 s of radio time an hour): nothing is "
            "sent until it lifts; poll the meter less often");
        break;
    case 0x33:
        tx_blocked_ = false;
        // The limit can be reached again during the same session and is then logged anew.
        said_[FAIL_LIMIT] = false;
        break;
    default: break;
    }
}

void broute_session::on_datagram(const skstack_line& line, uint64_t now)
{
    // ECHONET Lite from the meter on the B-route side; PANA (716) and the rest are the module's affair.
    if (line.remote_port != ECHONET_UDP_PORT || line.local_port != ECHONET_UDP_PORT || (line.side && *line.side != 0) ||
        (meter_ && line.sender != *meter_)) {
        return;
    }
    last_from_meter_ = now;
    // Any datagram that passes the test above shows the meter is alive, not just an answer to a
    // request, so it stops the silence clock.
    first_unanswered_ = 0;
    ++counters_.frames_received;
    if (events_.frame) {
        events_.frame(line.payload, line.sender);
    }
}

// True means that the frame was queued. During a renewal frames are accepted and wait; in states
// other than ready and renewing they are refused.
bool broute_session::send(std::span<const uint8_t> frame, uint64_t now)
{
    if (frame.empty() || frame.size() > SKSTACK_PAYLOAD_MAX || queue_.size() >= QUEUE_MAX ||
        (state_ != broute_state::ready && state_ != broute_state::renewing)) {
        return false;
    }
    queue_.emplace_back(frame.begin(), frame.end());
    send_next(now);
    return true;
}

void broute_session::send_next(uint64_t now)
{
    // One datagram is under way at a time, so that an OK and an EVENT 21 can be matched to it. It
    // stays at the front of the queue until its outcome is known, ready to be sent again.
    if (state_ != broute_state::ready || sending_ || queue_.empty() || tx_blocked_ || now < hold_until_ || !meter_) {
        return;
    }
    const std::vector<uint8_t>& frame = queue_.front();
    std::string text = "SKSENDTO 1 " + skstack_address_text(*meter_) + " 0E1A 1 ";
    if (dialect_ == broute_dialect::dual) {
        text += "0 ";
    }
    // The length is four hex digits: a frame of 14 bytes is announced as 000E.
    text += hex2(static_cast<unsigned>(frame.size()), 4) + " ";
    // The payload follows as it is, counted by the module, with no line end.
    text.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    output_ += text;
    sending_ = true;
    send_ok_ = false;
    send_event_ = false;
    send_deadline_ = now + config_.timing.send_event_ms;
    ++counters_.frames_sent;
    // The silence clock starts with the first datagram sent since the meter was last heard. Later
    // ones must not move it, or steady polling would hide a dead session.
    if (first_unanswered_ == 0) {
        first_unanswered_ = now;
    }
}

// Closes the datagram at the front, whether it went out or was given up, and sends the next one at
// once if nothing holds it back.
void broute_session::send_finished(uint64_t now)
{
    sending_ = false;
    send_tries_ = 0;
    if (!queue_.empty()) {
        queue_.pop_front();
    }
    send_next(now);
}

void broute_session::terminate(uint64_t now)
{
    // In other states there is no joined session to end. After SKTERM the state becomes closed on
    // EVENT 26, 27 or 28, on a FAIL, or when term_ms has passed.
    if (state_ == broute_state::ready || state_ == broute_state::renewing) {
        command("SKTERM", broute_state::terminating, now, config_.timing.term_ms);
    }
}
