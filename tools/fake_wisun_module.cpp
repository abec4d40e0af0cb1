// A Wi-SUN module of the SKSTACK IP command set on a pseudo-terminal, with a
// smart meter behind it, for tests and the demo. It speaks either dialect,
// echoes while SFE is 1, writes datagrams in hex or as raw bytes as WOPT set,
// and answers ECHONET Lite as a low-voltage smart electric energy meter whose
// values move as the options say. It can be told to fail as modules and meters
// do: no PAN on the first scans, joins refused, a session that expires or is
// ended, the transmission limit, a silent module or meter, garbage lines, and
// an unplugged module that comes back.
//
//   fake-wisun-module --link=PATH [options]     (PATH: a symlink to the pty)
//
// It prints "pty /dev/pts/N" on standard output once ready, and one line per
// notable event on standard error.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Each link-local address here is FE80 and the MAC with bit 0x02 of its first byte flipped:
// 001D1290... becomes 021D:1290:.... Change an address and its MAC together.
constexpr const char* OWN_ADDRESS = "FE80:0000:0000:0000:021D:1290:1234:5678";
constexpr const char* OWN_MAC = "001D129012345678";
constexpr const char* METER_MAC = "001C6400ABCDEF01";
constexpr const char* METER_ADDRESS = "FE80:0000:0000:0000:021C:6400:ABCD:EF01";
constexpr const char* CHANNEL = "3B";
constexpr const char* PAN_ID = "8A5C";

// Filled from the command line before the pty opens and only read afterwards; what changes while
// running lives in module_state. Times are in milliseconds, and 0 turns off the timed events
// (expiry, end, limit, garbage, unplugging, announcements).
struct options {
    std::string link;
    bool dual = false;
    bool echo = true;
    bool binary = false;   // the module's WOPT setting at start
    bool no_ropt = false;  // a stick without the product-setting commands
    // A join needs this same id from SKSETRBID, and a scan shows its tail as the PairID.
    std::string id = "00112233445566778899AABBCCDDEEFF";
    std::string password = "ABCDEFGH2345";
    int scan_misses = 0;   // scans that find nothing
    int min_duration = 0;  // a scan finds the meter only from this duration
    bool neighbour = false; // a neighbour's meter answers the scan too
    int join_fails = 0;    // joins refused before one succeeds
    int scan_ms = 200;
    int reply_ms = 30;
    int expire_after = 0;  // EVENT 29 this long after a join
    bool renew_fails = false;
    int end_after = 0;     // EVENT 26 this long after a join
    int limit_after = 0;   // EVENT 32 this long after a join
    int limit_for = 2000;
    // Here -1 means never, because 0 is a usable count: silent from the first send.
    int silent_after = -1; // the module answers nothing after this many sends
    int meter_silent_after = -1; // the meter answers nothing after this many sends
    int garbage_ms = 0;
    int unplug_after = 0;
    int unplug_for = 2000;
    bool split = false;    // output one byte at a time
    int announce_ms = 0;   // the meter's half-hourly announcement of EA and EB, scaled
    bool infc = false;     // announcements as INFC, which want an INFC_Res
    int32_t power = 540;
    int32_t power_step = 0;
    uint32_t energy = 77114;
    uint32_t energy_step = 0;
    uint32_t sold = 1234;
    std::vector<uint8_t> refused; // Get_SNA for these EPCs
};

options opt;
// -1 while the module is unplugged; the main loop and flush_out go by that.
int master_fd = -1;
// Kept open although nothing is read from it: with no slave end open, reading the master fails on
// Linux, so a client that closes the port would disturb the loop.
int slave_fd = -1;
// The signal handlers do no more than set this; the main loop tests it on each turn.
volatile sig_atomic_t stopping = 0;

// A monotonic clock, so setting the system time neither delays nor hurries the scheduled events.
uint64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void note(const std::string& text) { std::fprintf(stderr, "fake-wisun-module: %s\n", text.c_str()); }

// Output due later, in order.
std::multimap<uint64_t, std::string> scheduled;
// Bytes already due but not yet taken by the pty. emit only appends here; flush_out does the
// writing.
std::string pending_out;

void emit(const std::string& bytes) { pending_out += bytes; }
void emit_line(const std::string& text) { emit(text + "\r\n"); }
// The delay counts from now. Entries due in the same millisecond keep the order in which they were
// added, as a multimap inserts equal keys last.
void later(uint64_t delay, const std::string& bytes) { scheduled.emplace(now_ms() + delay, bytes); }

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned>(b));
        out += two;
    }
    return out;
}

// Padded with zeros to at least the given digits: 18 in 4 digits gives "0012".
std::string hex_n(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// ---- the module's state ----
struct module_state {
    bool echo = true;
    bool binary = false;
    // Set by a usable PAN ID in register S3; SKJOIN is refused without it.
    bool s3_set = false;
    std::string password;
    std::string id;
    bool session = false;
    bool tx_blocked = false;
    // Scans, joins and sends are counted since the last reset or plugging in, and are compared
    // with the scripted limits in opt.
    int scans = 0;
    int joins = 0;
    int sends = 0;
    uint64_t joined_at = 0;
    // Each timed event happens once per join; the flags are cleared when a join succeeds.
    bool expired_sent = false, ended_sent = false, limit_sent = false;
    uint16_t tid = 0;
    uint32_t energy = 0;
    int32_t power = 0;
    // 0 means that no announcement is planned.
    uint64_t next_announce = 0;
} st;

std::string with_side(const std::string& text) { return opt.dual ? text + " 0" : text; }

// An ERXUDP of a datagram from the meter, in the module's current form.
std::string erxudp(const std::vector<uint8_t>& data, const char* port = "0E1A", bool secured = true)
{
    // The one port text serves as source and destination; 0E1A is 3610. The length field counts
    // data bytes in both output forms, so 18 bytes give "0012" even when 36 hex digits follow.
    std::string head = std::string("ERXUDP ") + METER_ADDRESS + " " + OWN_ADDRESS + " " + port + " " + port + " " +
                       METER_MAC + " " + (secured ? "1" : "0") + (opt.dual ? " 0" : "") + " " +
                       hex_n(static_cast<unsigned>(data.size()), 4) + " ";
    // Raw data may contain CR or LF itself, so a reader has to go by the length and not by the
    // line end.
    if (st.binary) {
        return head + std::string(data.begin(), data.end()) + "\r\n";
    }
    return head + hex(data) + "\r\n";
}

// ---- the meter ----
void put32(std::vector<uint8_t>* v, uint32_t x)
{
    // Highest byte first: 77114 goes out as 00 01 2D 3A.
    for (int shift = 24; shift >= 0; shift -= 8) {
        v->push_back(static_cast<uint8_t>(x >> shift));
    }
}

// Seven bytes of date and time and four of count, 11 in all; announce() writes that length as a
// fixed 0x0B.
std::vector<uint8_t> dated(uint32_t count)
{
    std::vector<uint8_t> v = {0x07, 0xE9, 0x0B, 0x14, 0x0E, 0x1E, 0x00}; // 2025-11-20 14:30:00
    put32(&v, count);
    return v;
}

// A property map of epcs (all below 16: the list form).
std::vector<uint8_t> map_of(std::vector<uint8_t> epcs)
{
    std::vector<uint8_t> v = {static_cast<uint8_t>(epcs.size())};
    v.insert(v.end(), epcs.begin(), epcs.end());
    return v;
}

// Gives the value of one property, or false for one that is refused or not known, which the caller
// turns into an empty property. Reading can change state: E0 and E7 move on with each successful
// read.
bool meter_value(uint32_t eoj, uint8_t epc, std::vector<uint8_t>* out)
{
    // Tested before the object is looked at, so a refused EPC is refused by the node profile and
    // the meter alike. Announcements do not pass through here and still carry it.
    if (std::find(opt.refused.begin(), opt.refused.end(), epc) != opt.refused.end()) {
        return false;
    }
    if (eoj == 0x0EF001) {
        switch (epc) {
        case 0x80: *out = {0x30}; return true;
        case 0x82: *out = {0x01, 0x0D, 0x01, 0x00}; return true;
        case 0x83: *out = {0xFE, 0x00, 0x00, 0x16, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}; return true;
        case 0x8A: *out = {0x00, 0x00, 0x16}; return true;
        case 0xD3: *out = {0x00, 0x00, 0x01}; return true;
        case 0xD5:
        case 0xD6: *out = {0x01, 0x02, 0x88, 0x01}; return true;
        case 0x9F: *out = map_of({0x80, 0x82, 0x83, 0x8A, 0x9D, 0x9E, 0x9F, 0xD3, 0xD5, 0xD6}); return true;
        case 0x9D: *out = map_of({0x80, 0xD5}); return true;
        case 0x9E: *out = map_of({}); return true;
        default: return false;
        }
    }
    if (eoj != 0x028801) {
        return false;
    }
    switch (epc) {
    case 0x80: *out = {0x30}; return true;
    case 0x81: *out = {0x00}; return true;
    case 0x82: *out = {0x00, 0x00, 0x46, 0x00}; return true;
    case 0x88: *out = {0x42}; return true;
    case 0x8A: *out = {0x00, 0x00, 0x16}; return true;
    case 0x8D: *out = std::vector<uint8_t>({'T', 'A', 'V', 'R', 'I', 'S', 'K', '0', '0', '0', '0', '1'}); return true;
    case 0x9D: *out = map_of({0x80, 0x81, 0x88, 0xEA, 0xEB}); return true;
    case 0x9E: *out = map_of({0x81, 0xE5}); return true;
    case 0x9F:
        // 16 or more: the bitmap form. Bit b of byte i is EPC 0x80 + i + 16 b.
        {
            // These are the EPCs that have a case in this switch. A new case belongs in this list
            // too, or a client that reads the map will not ask for it.
            const uint8_t listed[] = {0x80, 0x81, 0x82, 0x88, 0x8A, 0x8D, 0x9D, 0x9E, 0x9F, 0xD3, 0xD7, 0xE0, 0xE1, 0xE3, 0xE7, 0xE8, 0xEA, 0xEB};
            // One count byte and 16 bitmap bytes.
            std::vector<uint8_t> v(17, 0);
            v[0] = sizeof listed;
            for (uint8_t e : listed) {
                // For 0xE7 the low digit picks v[8] and the high digit bit 14 - 8 = 6, so 0x40 is
                // set there.
                v[1 + (e & 0x0F)] |= static_cast<uint8_t>(1u << ((e >> 4) - 8));
            }
            *out = v;
        }
        return true;
    case 0xD3: *out = {0x00, 0x00, 0x00, 0x01}; return true;
    case 0xD7: *out = {0x06}; return true;
    case 0xE1: *out = {0x01}; return true;
    // The value goes out before the step is added, so the first read gives the start value: with a
    // step of 5, 77114 and then 77119. EA reports the same counter without moving it.
    case 0xE0: out->clear(); put32(out, st.energy); st.energy += opt.energy_step; return true;
    case 0xE3: out->clear(); put32(out, opt.sold); return true;
    case 0xE7:
        out->clear();
        // A negative power goes out in two's complement.
        put32(out, static_cast<uint32_t>(st.power));
        st.power += opt.power_step;
        return true;
    case 0xE8: *out = {0x00, 0x32, 0x00, 0x14}; return true;
    case 0xEA: *out = dated(st.energy); return true;
    case 0xEB: *out = dated(opt.sold); return true;
    default: return false;
    }
}

// The meter's answer to a frame, or nothing.
std::vector<uint8_t> meter_answer(const std::vector<uint8_t>& f)
{
    // Anything shorter than the 12 header bytes, or with another header, gets no answer. An empty
    // result means silence throughout this function.
    if (f.size() < 12 || f[0] != 0x10 || f[1] != 0x81) {
        return {};
    }
    const uint32_t deoj = static_cast<uint32_t>(f[7] << 16 | f[8] << 8 | f[9]);
    const uint8_t esv = f[10];
    const uint8_t count = f[11];
    if (deoj != 0x028801 && deoj != 0x0EF001) {
        return {};
    }
    // The answer to an announcement sent as INFC ends that exchange; it is only noted for the test
    // to see.
    if (esv == 0x7A) {
        note("infc_res");
        return {};
    }
    // Get, SetC and INF_REQ are answered; other services are met with silence.
    if (esv != 0x62 && esv != 0x61 && esv != 0x63) {
        return {};
    }
    // The TID is kept so that the client can match the answer, and the two objects change places.
    // The 0x72 only holds the place of the service code, which is known after the properties have
    // been gone through.
    std::vector<uint8_t> reply = {0x10, 0x81, f[2], f[3], f[7], f[8], f[9], f[4], f[5], f[6], 0x72, count};
    bool all = true;
    size_t at = 12;
    for (uint8_t i = 0; i < count; ++i) {
        // A count that promises more properties than the frame holds ends in silence, not in a
        // partial answer.
        if (at + 2 > f.size()) {
            return {};
        }
        uint8_t epc = f[at];
        uint8_t pdc = f[at + 1];
        at += 2u + pdc;
        std::vector<uint8_t> value;
        reply.push_back(epc);
        // SetC skips meter_value, so a write cannot move the stepped energy or power.
        if (esv != 0x61 && meter_value(deoj, epc, &value)) {
            reply.push_back(static_cast<uint8_t>(value.size()));
            reply.insert(reply.end(), value.begin(), value.end());
        } else {
            reply.push_back(0);
            all = false;
        }
    }
    // One missing property turns the whole answer into the failure code: a Get gives 0x72 or 0x52,
    // an INF_REQ 0x73 or 0x53. SetC is refused with 0x51 whatever it carries.
    reply[10] = esv == 0x61 ? 0x51 : esv == 0x63 ? (all ? 0x73 : 0x53) : (all ? 0x72 : 0x52);
    return reply;
}

void announce()
{
    // From the meter to 0x05FF01, with two properties of 11 bytes each, 38 bytes in all. With INFC
    // the client is expected to reply, which meter_answer notes.
    std::vector<uint8_t> f = {0x10, 0x81, 0x00, 0x00, 0x02, 0x88, 0x01, 0x05, 0xFF, 0x01,
                              static_cast<uint8_t>(opt.infc ? 0x74 : 0x73), 0x02, 0xEA, 0x0B};
    std::vector<uint8_t> ea = dated(st.energy);
    f.insert(f.end(), ea.begin(), ea.end());
    f.push_back(0xEB);
    f.push_back(0x0B);
    std::vector<uint8_t> eb = dated(opt.sold);
    f.insert(f.end(), eb.begin(), eb.end());
    // The same counter that reads of E0 advance, moved on after sending so that this announcement
    // still shows the old value.
    st.energy += opt.energy_step;
    emit(erxudp(f));
    note("announced");
}

// ---- the commands ----
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) {
            end = line.size();
        }
        // Runs of spaces and a trailing space make no empty words. take() depends on this, as it
        // splits a line that ends in a space.
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

// An empty text is not hex. Either letter case passes.
bool is_hex(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Only schedules what follows a join; the session starts when the JOINED marker comes due in
// run_scheduled. Both outcomes begin with the same exchange up to 50 ms and part at 100 ms.
void join_outcome()
{
    ++st.joins;
    const bool credentials = st.password == opt.password && st.id == opt.id;
    const std::string meter = with_side(std::string(" ") + METER_ADDRESS);
    later(20, "EVENT 21" + meter + " 02\r\n");
    later(30, "EVENT 02" + meter + "\r\n");
    later(40, "PANA");
    later(50, "EVENT 21" + meter + " 00\r\n");
    // With --join-fails=2 the first and second joins are refused and the third goes through. A
    // join with wrong credentials uses up one of these as well.
    if (!credentials || st.joins <= opt.join_fails) {
        later(100, "EVENT 24" + meter + "\r\n");
        note(credentials ? "join refused (scripted)" : "join refused (credentials)");
        return;
    }
    later(100, "JOINED");
}

// Takes one line without its end, already echoed. The word count is part of most matches, so a
// known command with too few or too many words usually falls through to the final FAIL ER04.
void command(const std::string& line)
{
    std::vector<std::string> w = split_words(line);
    if (w.empty()) {
        return;
    }
    const std::string& name = w[0];
    // The dual dialect adds one word for the side, so SKSCAN has 5 words there instead of 4.
    const size_t side = opt.dual ? 1 : 0;
    if (name == "SKSREG" && w.size() == 3) {
        if (w[1] == "SFE") {
            st.echo = w[2] == "1";
        } else if (w[1] == "S2" || w[1] == "S02") {
            // The channel is hexadecimal, 21 to 3C.
            unsigned channel = static_cast<unsigned>(std::strtoul(w[2].c_str(), nullptr, 16));
            if (!is_hex(w[2]) || channel < 0x21 || channel > 0x3C) {
                emit_line("FAIL ER06");
                return;
            }
        } else if (w[1] == "S3" || w[1] == "S03") {
            // An unusable PAN ID clears the flag but is still answered with OK; the refusal comes
            // later, from SKJOIN.
            st.s3_set = is_hex(w[2]) && w[2].size() == 4 && w[2] != "FFFF";
        }
        emit_line("OK");
    } else if (name == "SKSREG" && w.size() == 2) {
        emit_line(w[1] == "SFE" ? (st.echo ? "ESREG 1" : "ESREG 0") : "ESREG 0");
        emit_line("OK");
    } else if (name == "ROPT") {
        // ROPT and WOPT end a successful answer with CR alone, unlike the other commands. A client
        // that waits for LF would hang here, so do not change this to emit_line.
        emit(opt.no_ropt ? "FAIL ER04\r\n" : st.binary ? "OK 00\r" : "OK 01\r");
    } else if (name == "WOPT" && w.size() == 2) {
        if (opt.no_ropt) {
            emit_line("FAIL ER04");
            return;
        }
        // Only "00" selects raw bytes; any other word selects hex.
        st.binary = w[1] == "00";
        note(std::string("wopt ") + w[1]);
        emit("OK\r");
    } else if (name == "SKVER") {
        emit_line(opt.dual ? "EVER 1.5.2" : "EVER 1.2.10");
        emit_line("OK");
    } else if (name == "SKAPPVER") {
        emit_line("EAPPVER rev26e");
        emit_line("OK");
    } else if (name == "SKINFO") {
        // The trailing space some sticks write.
        emit_line(std::string("EINFO ") + OWN_ADDRESS + " " + OWN_MAC + " 21 FFFF " + (opt.dual ? "0" : "FFFE ") );
        emit_line("OK");
    } else if (name == "SKRESET") {
        // Ends the session and restarts the counters, so scripted scan misses and join refusals
        // begin again. Echo returns to on. Output that is already scheduled stays in the queue.
        st = module_state{};
        st.binary = opt.binary;
        st.energy = opt.energy;
        st.power = opt.power;
        emit_line("OK");
    } else if (name == "SKSETPWD" && w.size() == 3) {
        // The length is given in hex: "C" for the default password of 12 characters.
        unsigned length = static_cast<unsigned>(std::strtoul(w[1].c_str(), nullptr, 16));
        if (!is_hex(w[1]) || length != w[2].size()) {
            emit_line("FAIL ER06");
            return;
        }
        st.password = w[2];
        emit_line("OK");
    } else if (name == "SKSETRBID" && w.size() == 2) {
        if (w[1].size() != 32) {
            emit_line("FAIL ER06");
            return;
        }
        st.id = w[1];
        emit_line("OK");
    } else if (name == "SKSCAN") {
        if (w.size() != 4 + side) {
            emit_line("FAIL ER05");
            return;
        }
        ++st.scans;
        const int duration = static_cast<int>(std::strtol(w[3].c_str(), nullptr, 16));
        emit_line("OK");
        note("scan " + w[3]);
        const std::string own = with_side(std::string(" ") + OWN_ADDRESS);
        // One string for the whole descriptor, scheduled as one entry, so no other output can come
        // between its lines.
        auto descriptor = [&](const char* mac, const std::string& pair, const char* lqi) {
            return "EVENT 20" + own + "\r\nEPANDESC\r\n  Channel:" + CHANNEL + "\r\n  Channel Page:09\r\n  Pan ID:" +
                   PAN_ID + "\r\n  Addr:" + mac + "\r\n  LQI:" + lqi + "\r\n" + (opt.dual ? "  Side:0\r\n" : "") +
                   "  PairID:" + pair + "\r\n";
        };
        // The neighbour answers before the meter and even in scans that are meant to miss, so a
        // client must choose by PairID and not take the first PAN. With 200 ms per scan it comes
        // at 66, the meter at 100 and the end at 200.
        if (opt.neighbour) {
            later(static_cast<uint64_t>(opt.scan_ms) / 3, descriptor("001C640011112222", "99999999", "A0"));
        }
        // With --scan-misses=2 the third scan is the first that can find the meter. A scan that is
        // too short still counts.
        if (st.scans > opt.scan_misses && duration >= opt.min_duration) {
            // The PairID is the id from its 25th character on, CCDDEEFF for the default.
            later(static_cast<uint64_t>(opt.scan_ms) / 2, descriptor(METER_MAC, opt.id.substr(24), "6E"));
        }
        later(static_cast<uint64_t>(opt.scan_ms), "EVENT 22" + own + "\r\n");
    } else if (name == "SKLL64" && w.size() == 2) {
        // The answer is the bare address with no OK line after it.
        emit_line(w[1] == METER_MAC ? METER_ADDRESS : "FE80:0000:0000:0000:021C:6400:1111:2222");
    } else if (name == "SKJOIN" && w.size() == 2) {
        if (!st.s3_set) {
            emit_line("FAIL ER10");
            return;
        }
        emit_line("OK");
        join_outcome();
    } else if (name == "SKTERM") {
        if (!st.session) {
            emit_line("FAIL ER10");
            return;
        }
        // The session is gone at once, ahead of EVENT 27, so meter answers still scheduled are
        // dropped when they come due.
        st.session = false;
        emit_line("OK");
        later(50, "EVENT 27" + with_side(std::string(" ") + METER_ADDRESS) + "\r\n");
        note("terminated");
    } else {
        emit_line("FAIL ER04");
    }
}

// Carries out a complete SKSENDTO: w holds its words, with the address in w[2] and the port in
// w[3]. EVENT 21 comes before OK and ends in 00 for a datagram sent, 01 for one that was not.
void sendto(const std::vector<std::string>& w, const std::vector<uint8_t>& payload)
{
    ++st.sends;
    // With --silent-after=3 the fourth send is the first to get no reply. Failed sends count too,
    // and other commands are still answered.
    if (opt.silent_after >= 0 && st.sends > opt.silent_after) {
        return; // the module has gone quiet
    }
    const std::string meter = with_side(std::string(" ") + METER_ADDRESS);
    if (!st.session || w[2] != METER_ADDRESS || w[3] != "0E1A") {
        emit_line("EVENT 21" + meter + " 01");
        emit_line("OK");
        return;
    }
    if (st.tx_blocked) {
        emit_line("EVENT 21" + meter + " 01");
        emit_line("OK");
        return;
    }
    emit_line("EVENT 21" + meter + " 00");
    emit_line("OK");
    // The module has already reported success: here the datagram is lost beyond it, and the client
    // can notice only by its own timeout.
    if (opt.meter_silent_after >= 0 && st.sends > opt.meter_silent_after) {
        return;
    }
    std::vector<uint8_t> answer = meter_answer(payload);
    if (!answer.empty()) {
        // The raw answer is put behind a marker and wrapped when it comes due, so it takes the
        // output form and the session state of that moment.
        later(static_cast<uint64_t>(opt.reply_ms), "DATA" + std::string(answer.begin(), answer.end()));
    }
}

// ---- the input ----
std::string input_line;
// Kept between calls, because a datagram may reach take() in several reads.
std::vector<uint8_t> payload;
size_t payload_wanted = 0;
bool in_payload = false;
std::vector<std::string> payload_words;

// Takes the client's bytes one at a time and is either collecting a line or counting off the data
// of an SKSENDTO.
void take(uint8_t byte)
{
    // Data bytes are counted and not looked at; a CR or LF among them must not end the command.
    if (in_payload) {
        payload.push_back(byte);
        if (payload.size() == payload_wanted) {
            in_payload = false;
            sendto(payload_words, payload);
            // The line still holds the SKSENDTO words; left there, they would lead the next
            // command.
            input_line.clear();
        }
        return;
    }
    if (byte == '\r' || byte == '\n') {
        // The LF of a CR LF pair finds an empty line and is ignored.
        if (input_line.empty()) {
            return;
        }
        // Echoed before the command runs, so the command that turns echo off is itself still
        // echoed.
        if (st.echo) {
            emit_line(input_line);
        }
        std::string line;
        line.swap(input_line);
        command(line);
        return;
    }
    if (input_line.size() > 4096) {
        input_line.clear();
        emit_line("FAIL ER09");
        return;
    }
    input_line.push_back(static_cast<char>(byte));
    // SKSENDTO's data follows the space after DATALEN, counted.
    if (byte == ' ' && input_line.rfind("SKSENDTO ", 0) == 0) {
        std::vector<std::string> w = split_words(input_line);
        // The check runs at each space, and the word count keeps it from firing early: the port
        // 0E1A is four hex digits as well, but comes before the line is complete.
        const size_t want = opt.dual ? 7 : 6;
        if (w.size() == want && w.back().size() == 4 && is_hex(w.back())) {
            payload_wanted = std::strtoul(w.back().c_str(), nullptr, 16);
            payload.clear();
            payload_words = w;
            if (st.echo) {
                emit(input_line + "\r\n");
            }
            // Has to be caught here: the size is compared after a byte is added, so a wanted size
            // of 0 would never be met and all later input would be swallowed.
            if (payload_wanted == 0) {
                emit_line("FAIL ER06");
                input_line.clear();
                return;
            }
            in_payload = true;
        }
    }
}

// ---- the pty ----
bool open_pty()
{
    if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0) {
        note(std::string("openpty: ") + std::strerror(errno));
        return false;
    }
    termios tty{};
    tcgetattr(slave_fd, &tty);
    // Raw mode stops the terminal layer from echoing input and translating line ends, which would
    // spoil binary data and double the module's own echo.
    cfmakeraw(&tty);
    tcsetattr(slave_fd, TCSANOW, &tty);
    // Without this a client that stops reading would block the write in flush_out and stall the
    // timers.
    fcntl(master_fd, F_SETFL, O_NONBLOCK);
    const char* path = ttyname(slave_fd);
    if (!opt.link.empty()) {
        (void)unlink(opt.link.c_str());
        // A failed link is only noted, as the pty can still be reached by the path printed below.
        if (symlink(path, opt.link.c_str()) != 0) {
            note(std::string("symlink: ") + std::strerror(errno));
        }
    }
    std::printf("pty %s\n", path);
    std::fflush(stdout);
    // Plugging in is a power-up: state, half-read input and pending output all start afresh, with
    // the start values from the options.
    st = module_state{};
    st.echo = opt.echo;
    st.binary = opt.binary;
    st.energy = opt.energy;
    st.power = opt.power;
    input_line.clear();
    in_payload = false;
    scheduled.clear();
    pending_out.clear();
    return true;
}

// Removes the link and closes both ends, so a client that has the port open sees it hang up as if
// the stick were pulled.
void close_pty()
{
    if (!opt.link.empty()) {
        (void)unlink(opt.link.c_str());
    }
    ::close(master_fd);
    ::close(slave_fd);
    master_fd = slave_fd = -1;
}

void flush_out()
{
    while (!pending_out.empty() && master_fd >= 0) {
        size_t chunk = opt.split ? 1 : pending_out.size();
        ssize_t n = write(master_fd, pending_out.data(), chunk);
        // A full pty leaves the rest in pending_out for the next turn of the loop.
        if (n <= 0) {
            return;
        }
        pending_out.erase(0, static_cast<size_t>(n));
        if (opt.split) {
            usleep(200);
        }
    }
}

// Scheduled output whose time has come; markers stand for what is computed then.
void run_scheduled()
{
    const uint64_t now = now_ms();
    while (!scheduled.empty() && scheduled.begin()->first <= now) {
        // Copied, because the erase on the next line destroys the entry.
        std::string what = scheduled.begin()->second;
        scheduled.erase(scheduled.begin());
        if (what == "PANA") {
            // An unsecured datagram of 40 filler bytes on port 02CC, which is 716, the PANA port.
            // A client has to tell it from meter data by port.
            emit(erxudp(std::vector<uint8_t>(40, 0x5A), "02CC", false));
        } else if (what == "JOINED") {
            st.session = true;
            st.joined_at = now;
            // Cleared here so that expiry, end and limit are played again after each new join.
            st.expired_sent = st.ended_sent = st.limit_sent = false;
            st.next_announce = opt.announce_ms > 0 ? now + static_cast<uint64_t>(opt.announce_ms) : 0;
            emit_line("EVENT 25" + with_side(std::string(" ") + METER_ADDRESS));
            note("joined");
            // The instance list, as a meter announces it after a join.
            emit(erxudp({0x10, 0x81, 0x00, 0x01, 0x0E, 0xF0, 0x01, 0x0E, 0xF0, 0x01, 0x73, 0x01, 0xD5, 0x04, 0x01, 0x02, 0x88, 0x01}));
        } else if (what.rfind("DATA", 0) == 0) {
            // An answer that comes due after the session has ended is dropped.
            if (st.session) {
                emit(erxudp(std::vector<uint8_t>(what.begin() + 4, what.end())));
            }
        } else {
            emit(what);
        }
    }
    if (!st.session) {
        return;
    }
    const std::string meter = with_side(std::string(" ") + METER_ADDRESS);
    // EVENT 29 comes once per join. A renewal sends EVENT 25 directly and not through the JOINED
    // marker, so joined_at and the flags stay and the session does not expire a second time.
    if (opt.expire_after > 0 && !st.expired_sent && now >= st.joined_at + static_cast<uint64_t>(opt.expire_after)) {
        st.expired_sent = true;
        emit_line("EVENT 29" + meter);
        note("expired");
        if (opt.renew_fails) {
            // The session is lost at once; EVENT 24 tells the client 100 ms later.
            st.session = false;
            later(100, "EVENT 24" + meter + "\r\n");
        } else {
            later(100, "PANA");
            later(200, "EVENT 25" + meter + "\r\n");
        }
    }
    if (opt.end_after > 0 && !st.ended_sent && now >= st.joined_at + static_cast<uint64_t>(opt.end_after)) {
        st.ended_sent = true;
        st.session = false;
        emit_line("EVENT 26" + meter);
        note("ended");
    }
    if (opt.limit_after > 0 && !st.limit_sent && now >= st.joined_at + static_cast<uint64_t>(opt.limit_after)) {
        st.limit_sent = true;
        st.tx_blocked = true;
        emit_line("EVENT 32" + meter);
        later(static_cast<uint64_t>(opt.limit_for), "EVENT 33" + meter + "\r\n");
        note("limit");
    }
    if (st.next_announce != 0 && now >= st.next_announce) {
        // Counted from now and not from the time it was due, so a late turn shifts the later
        // announcements and does not send several in a burst.
        st.next_announce = now + static_cast<uint64_t>(opt.announce_ms);
        announce();
    }
}

// The name includes its "=", which keeps "--power=" from matching "--power-step=". Text that is
// not a number gives 0.
bool int_option(const char* arg, const char* name, int* out)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) == 0) {
        *out = std::atoi(arg + n);
        return true;
    }
    return false;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: fake-wisun-module --link=PATH [--dialect=single-hop|dual] [--echo=0] [--output=binary]\n"
                 "  [--no-ropt] [--id=ID] [--password=PW] [--scan-misses=N] [--min-duration=D] [--neighbour]\n"
                 "  [--join-fails=N] [--scan-ms=MS] [--reply-ms=MS] [--expire-after=MS] [--renew-fails]\n"
                 "  [--end-after=MS] [--limit-after=MS] [--limit-for=MS] [--silent-after=N]\n"
                 "  [--meter-silent-after=N] [--garbage-ms=MS] [--unplug-after=MS] [--unplug-for=MS] [--split]\n"
                 "  [--announce-ms=MS] [--infc] [--power=W] [--power-step=W] [--energy=N] [--energy-step=N]\n"
                 "  [--refuse=EPC]\n");
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        int n = 0;
        std::string_view arg(a);
        if (arg == "--help") {
            usage();
            return 0;
        }
        if (arg.rfind("--link=", 0) == 0) {
            opt.link = a + 7;
        } else if (arg == "--dialect=dual") {
            opt.dual = true;
        } else if (arg == "--dialect=single-hop") {
            opt.dual = false;
        } else if (arg == "--echo=0") {
            opt.echo = false;
        } else if (arg == "--output=binary") {
            opt.binary = true;
        } else if (arg == "--no-ropt") {
            opt.no_ropt = true;
        } else if (arg.rfind("--id=", 0) == 0) {
            opt.id = a + 5;
        } else if (arg.rfind("--password=", 0) == 0) {
            opt.password = a + 11;
        } else if (arg == "--neighbour") {
            opt.neighbour = true;
        } else if (arg == "--renew-fails") {
            opt.renew_fails = true;
        } else if (arg == "--split") {
            opt.split = true;
        } else if (arg == "--infc") {
            opt.infc = true;
        } else if (arg.rfind("--refuse=", 0) == 0) {
            // Hexadecimal, one EPC per option; the option can be repeated.
            opt.refused.push_back(static_cast<uint8_t>(std::strtoul(a + 9, nullptr, 16)));
        } else if (int_option(a, "--scan-misses=", &opt.scan_misses) || int_option(a, "--min-duration=", &opt.min_duration) ||
                   int_option(a, "--join-fails=", &opt.join_fails) || int_option(a, "--scan-ms=", &opt.scan_ms) ||
                   int_option(a, "--reply-ms=", &opt.reply_ms) || int_option(a, "--expire-after=", &opt.expire_after) ||
                   int_option(a, "--end-after=", &opt.end_after) || int_option(a, "--limit-after=", &opt.limit_after) ||
                   int_option(a, "--limit-for=", &opt.limit_for) || int_option(a, "--silent-after=", &opt.silent_after) ||
                   int_option(a, "--meter-silent-after=", &opt.meter_silent_after) ||
                   int_option(a, "--garbage-ms=", &opt.garbage_ms) || int_option(a, "--unplug-after=", &opt.unplug_after) ||
                   int_option(a, "--unplug-for=", &opt.unplug_for) || int_option(a, "--announce-ms=", &opt.announce_ms)) {
        } else if (int_option(a, "--power=", &n)) {
            opt.power = n;
        } else if (int_option(a, "--power-step=", &n)) {
            opt.power_step = n;
        } else if (int_option(a, "--energy=", &n)) {
            opt.energy = static_cast<uint32_t>(n);
        } else if (int_option(a, "--energy-step=", &n)) {
            opt.energy_step = static_cast<uint32_t>(n);
        } else {
            usage();
            return 2;
        }
    }
    // The loop ends on its next turn and close_pty then removes the link, which would stay behind
    // if the signal killed the process.
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    if (!open_pty()) {
        return 1;
    }
    const uint64_t started = now_ms();
    uint64_t unplugged_at = 0;
    bool unplugged_once = false;
    uint64_t next_garbage = opt.garbage_ms > 0 ? started + static_cast<uint64_t>(opt.garbage_ms) : 0;
    // A fixed seed, so each run produces the same noise bytes.
    unsigned seed = 1;
    while (stopping == 0) {
        const uint64_t now = now_ms();
        // Happens once per run, counted from the start of the program.
        if (opt.unplug_after > 0 && !unplugged_once && now >= started + static_cast<uint64_t>(opt.unplug_after)) {
            unplugged_once = true;
            unplugged_at = now;
            close_pty();
            note("unplugged");
        }
        if (master_fd < 0) {
            if (now >= unplugged_at + static_cast<uint64_t>(opt.unplug_for)) {
                if (!open_pty()) {
                    return 1;
                }
                note("plugged in");
            } else {
                usleep(20000);
                continue;
            }
        }
        if (next_garbage != 0 && now >= next_garbage) {
            next_garbage = now + static_cast<uint64_t>(opt.garbage_ms);
            std::string noise;
            for (int i = 0; i < 40; ++i) {
                seed = seed * 1103515245u + 12345u;
                noise.push_back(static_cast<char>((seed >> 16) & 0xFF));
            }
            // After the noise come an ERXUDP and an EVENT line that start properly but break off,
            // to test a parser beyond its first word.
            emit(noise + "\r\nERXUDP " + METER_ADDRESS + " ZZ\r\nEVENT\r\n");
        }
        run_scheduled();
        flush_out();
        pollfd p{master_fd, POLLIN, 0};
        // At most 20 ms, because garbage, unplugging and the session timers are not in scheduled
        // and are checked only once per turn. An entry due in 7 ms shortens the wait to 7, an
        // overdue one to 0.
        uint64_t wait = 20;
        if (!scheduled.empty()) {
            wait = std::min<uint64_t>(wait, scheduled.begin()->first > now ? scheduled.begin()->first - now : 0);
        }
        // A timeout gives 0 and a signal a negative result; either way the loop goes round and
        // tests stopping.
        if (poll(&p, 1, static_cast<int>(wait)) > 0 && (p.revents & POLLIN) != 0) {
            uint8_t buffer[1024];
            ssize_t got = read(master_fd, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i) {
                take(buffer[i]);
            }
        }
    }
    close_pty();
    return 0;
}
