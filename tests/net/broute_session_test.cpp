/*
 * Drives a broute_session by hand, with no serial port and no real clock: the tests feed it the
 * module's lines, move the time on and compare the exact bytes it wants written. session_rig holds
 * the session, the clock and the collected frames and log lines, and its helpers walk the stages
 * in order: through_credentials, then scan_finds_meter unless a cached PAN is used, then join.
 * Reading the output empties it, so a command nobody expected shows up in the next comparison. The
 * tests cover both command dialects, retries, pauses, renewal and the PAN cache.
 */
#include "net/broute_session.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

// The interface half of this address is the MAC 001C6400ABCDEF01 from the scan with the 02 bit of
// its first byte flipped: 00 becomes 02. join() feeds it as the answer to SKLL64, so the two must
// stay in step.
constexpr const char* METER = "FE80:0000:0000:0000:021C:6400:ABCD:EF01";
constexpr const char* OWN = "FE80:0000:0000:0000:021D:1290:1234:5678";
// The last eight digits, CCDDEEFF, are the PairID that scan_finds_meter reports; change one and
// the other must follow, or the scan finds no meter.
constexpr const char* ID = "00112233445566778899AABBCCDDEEFF";
constexpr const char* PASSWORD = "ABCDEFGH2345";

std::string cat(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (std::string_view part : parts) {
        out.append(part);
    }
    return out;
}

// A session driven by hand: lines in, the bytes it writes out, time moved on by the test.
struct session_rig {
    // The callbacks capture this, so a rig has to stay where it was built and can't be copied or
    // moved. The clock has its 1000 before this body runs, so opened() gets a real start time.
    explicit session_rig(broute_dialect dialect = broute_dialect::detect, std::string cache = {})
    {
        broute_config config;
        config.id = ID;
        config.password = PASSWORD;
        config.dialect = dialect;
        config.cache_path = std::move(cache);
        broute_events events;
        // The span only lends the bytes, so they are copied to be compared after the call.
        events.frame = [this](std::span<const uint8_t> f, const skstack_address&) { frames.emplace_back(f.begin(), f.end()); };
        events.log = [this](const char* event, const std::string& what) { logs.push_back(cat({event, ": ", what})); };
        session = std::make_unique<broute_session>(config, events);
        session->opened(now);
    }
    // What the module is told, and nothing before it.
    std::string out() { return session->take_output(); }
    void feed(const std::string& line)
    {
        // Outlives the call to line() below, as the parser is given its address.
        std::vector<uint8_t> scratch;
        session->line(parse_skstack_line(line, &scratch), now);
    }
    void feed(std::initializer_list<std::string> lines)
    {
        for (const std::string& line : lines) {
            feed(line);
        }
    }
    // The clock jumps once and run_due is called once, however long the time. A test that needs
    // several timed steps has to call this for each.
    void pass(uint64_t ms)
    {
        now += ms;
        session->run_due(now);
    }
    bool logged(std::string_view event) const
    {
        // Log entries are kept as "event: text", so a match on the beginning finds the event
        // whatever its text says.
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(event); });
    }
    // From the open to the scan's command, with the module's answers (echo on at first).
    void through_credentials(const std::string& info_last_field)
    {
        // The opening writes a bare line end and then waits: the first command comes only after
        // the 2000 ms below.
        EXPECT_EQ(out(), "\r\n");
        pass(2000);
        EXPECT_EQ(out(), "SKSREG SFE 0\r\n");
        // With echo still on, the command itself comes back ahead of its OK and must not be taken
        // for an answer. From here on the answers are fed without an echo.
        feed({"SKSREG SFE 0", "OK"});
        EXPECT_EQ(out(), "ROPT\r");
        feed("OK 01");
        EXPECT_EQ(out(), "SKVER\r\n");
        feed({"EVER 1.2.10", "OK"});
        EXPECT_EQ(out(), "SKINFO\r\n");
        // Under the detect setting the last field settles the dialect: FFFE gives single_hop and 0
        // gives dual. The line ends in a space, which the parser has to bear.
        feed({cat({"EINFO ", OWN, " 001D129012345678 21 FFFF ", info_last_field, " "}), "OK"});
        // A dual module gets one more register command before the password; the rig asks the
        // session which dialect it settled on, so one helper serves both.
        if (session->dialect() == broute_dialect::dual) {
            EXPECT_EQ(out(), "SKSREG SA2 0\r\n");
            feed("OK");
        }
        EXPECT_EQ(out(), cat({"SKSETPWD C ", PASSWORD, "\r\n"}));
        feed("OK");
        EXPECT_EQ(out(), cat({"SKSETRBID ", ID, "\r\n"}));
        feed("OK");
    }
    // side is the extra field a dual module puts in its events, " 0" there and empty for a
    // single-hop one. EVENT 22 ends the scan, and the session acts on the description only then.
    void scan_finds_meter(const std::string& side)
    {
        feed({"OK", cat({"EVENT 20 ", OWN, side}), "EPANDESC", "  Channel:3B", "  Channel Page:09", "  Pan ID:8A5C",
              "  Addr:001C6400ABCDEF01", "  LQI:6E", "  PairID:CCDDEEFF", cat({"EVENT 22 ", OWN, side})});
    }
    // Expects the output to hold nothing but the channel command. Channel 3B, PAN 8A5C and the MAC
    // may come from a scan or from the cache, so both ways share this helper.
    void join(const std::string& side)
    {
        EXPECT_EQ(out(), "SKSREG S2 3B\r\n");
        feed("OK");
        EXPECT_EQ(out(), "SKSREG S3 8A5C\r\n");
        feed("OK");
        EXPECT_EQ(out(), "SKLL64 001C6400ABCDEF01\r\n");
        // SKLL64 is answered by the bare address, with no OK after it.
        feed(METER);
        EXPECT_EQ(out(), cat({"SKJOIN ", METER, "\r\n"}));
        feed({"OK", cat({"EVENT 21 ", METER, side, " 02"}), cat({"EVENT 02 ", METER, side}),
              cat({"EVENT 21 ", METER, side, " 00"}), cat({"EVENT 25 ", METER, side})});
        EXPECT_TRUE(session->session_up());
    }

    uint64_t now = 1000;
    std::unique_ptr<broute_session> session;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> logs;
};

// An ECHONET Lite Get of three properties, 18 bytes long, which is why SKSENDTO names the length
// as 0012 in hex.
const std::vector<uint8_t> get_scaling = frame("10 81 00 01 05 FF 01 02 88 01 62 03 D3 00 D7 00 E1 00");

} // namespace

TEST(BrouteSession, SingleHopModuleFromOpenToAReadingWithEchoOnAtFirst)
{
    session_rig rig;
    rig.through_credentials("FFFE");
    EXPECT_EQ(rig.session->dialect(), broute_dialect::single_hop);
    EXPECT_EQ(rig.out(), "SKSCAN 2 FFFFFFFF 6\r\n");
    rig.scan_finds_meter("");
    rig.join("");
    ASSERT_TRUE(rig.session->send(get_scaling, rig.now));
    // The raw frame follows the length and a space directly, with no line end after it; the length
    // alone tells the module where it stops.
    std::string expected = cat({"SKSENDTO 1 ", METER, " 0E1A 1 0012 "});
    expected.append(get_scaling.begin(), get_scaling.end());
    EXPECT_EQ(rig.out(), expected);
    // The sending event arrives before the OK of its command. The answer's 0018 is 24 bytes, and
    // 0E1A is port 3610; only this datagram has both that port and the meter's address.
    rig.feed({cat({"EVENT 21 ", METER, " 00"}), "OK",
              cat({"ERXUDP ", METER, " ", OWN, " 0E1A 0E1A 001C6400ABCDEF01 1 0018 1081000102880105FF017203D30400000001D70106E10101"}),
              // PANA, and ECHONET Lite from another node: not the meter's frames.
              cat({"ERXUDP ", METER, " ", OWN, " 02CC 02CC 001C6400ABCDEF01 0 0002 0102"}),
              cat({"ERXUDP FE80:0000:0000:0000:021C:6400:1111:2222 ", OWN, " 0E1A 0E1A 001C640011112222 1 0002 1081"})});
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(hex(rig.frames[0]), hex(frame("1081000102880105FF017203D30400000001D70106E10101")));
    // Nothing of the password reaches a log line.
    for (const std::string& line : rig.logs) {
        EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }
}

TEST(BrouteSession, DualModuleIsToldBySkinfoAndAWrongGuessIsTurnedByFailEr05)
{
    {
        session_rig rig;
        rig.through_credentials("0");
        EXPECT_EQ(rig.out(), "SKSCAN 2 FFFFFFFF 6 0\r\n");
        rig.scan_finds_meter(" 0");
        rig.join(" 0");
        ASSERT_TRUE(rig.session->send(get_scaling, rig.now));
        // The dual form puts a 0 between the security flag and the length.
        EXPECT_TRUE(rig.out().starts_with(cat({"SKSENDTO 1 ", METER, " 0E1A 1 0 0012 "})));
    }
    {
        // Told single-hop by SKINFO, refused by the module: the other form.
        session_rig rig;
        rig.through_credentials("FFFE");
        EXPECT_EQ(rig.out(), "SKSCAN 2 FFFFFFFF 6\r\n");
        // The refusal makes the session send the same scan again in the other form at once,
        // without waiting for a timer.
        rig.feed("FAIL ER05");
        EXPECT_EQ(rig.out(), "SKSCAN 2 FFFFFFFF 6 0\r\n");
        EXPECT_TRUE(rig.logged("broute_dialect"));
    }
}

TEST(BrouteSession, ScansGrowLongerThenPauseWithOneMessageAndANeighbourIsNeverJoined)
{
    session_rig rig;
    rig.through_credentials("FFFE");
    // Each scan without our meter is followed by a longer one, 6, 7, then 8, and after the third
    // the session pauses. The neighbour's LQI of F0 is above our meter's 6E, so choosing by signal
    // would pick the wrong one.
    for (const char* duration : {"6", "7", "8"}) {
        EXPECT_EQ(rig.out(), cat({"SKSCAN 2 FFFFFFFF ", duration, "\r\n"}));
        // A neighbour's meter answers: its pairing ID is not the end of our ID.
        rig.feed({"OK", cat({"EVENT 20 ", OWN}), "EPANDESC", "  Channel:3B", "  Pan ID:1234", "  Addr:001C640011112222",
                  "  LQI:F0", "  PairID:99999999", cat({"EVENT 22 ", OWN})});
    }
    EXPECT_EQ(rig.out(), "");
    EXPECT_TRUE(rig.logged("broute_no_pan"));
    EXPECT_EQ(rig.session->state(), broute_state::pausing);
    // After the pause the durations begin at 6 again.
    rig.pass(60000);
    EXPECT_EQ(rig.out(), "SKSCAN 2 FFFFFFFF 6\r\n");
    // Three more empty scans end a second round, which would log the message again if it were not
    // held back.
    rig.feed({"OK", cat({"EVENT 22 ", OWN})});
    rig.feed({"OK", cat({"EVENT 22 ", OWN})});
    rig.feed({"OK", cat({"EVENT 22 ", OWN})});
    const auto said = std::count_if(rig.logs.begin(), rig.logs.end(), [](const std::string& l) { return l.starts_with("broute_no_pan"); });
    EXPECT_EQ(said, 1); // said once until the session is up
}

TEST(BrouteSession, RefusedJoinsAreRetriedThenTheScanBeginsAgainAndTheCacheIsDropped)
{
    tavrisk_test::ScratchDir dir;
    const std::string cache = dir.write("pan", "channel=3B pan=8A5C mac=001C6400ABCDEF01\n");
    session_rig rig(broute_dialect::single_hop, cache);
    rig.through_credentials("FFFE");
    // The cached PAN: no scan.
    rig.join("");
    // EVENT 29 puts the session into renewing, and the EVENT 25 below brings it back up with no
    // new SKJOIN from our side.
    rig.feed(cat({"EVENT 29 ", METER}));
    EXPECT_EQ(rig.session->state(), broute_state::renewing);
    // Fails only if the send is accepted and bytes are already waiting: refusing the frame or
    // holding it back would both do.
    EXPECT_FALSE(rig.session->send(get_scaling, rig.now) && rig.session->has_output());
    rig.feed(cat({"EVENT 25 ", METER}));
    EXPECT_TRUE(rig.session->session_up());
    EXPECT_TRUE(rig.logged("broute_renewed"));
    // The meter ends the session; every join after is refused.
    rig.out();
    rig.feed(cat({"EVENT 26 ", METER}));
    // Each join comes 10000 ms after the last setback and goes straight to SKJOIN, as the address
    // is still known. The third refusal gives up on the PAN.
    for (int attempt = 0; attempt < 3; ++attempt) {
        rig.pass(10000);
        EXPECT_EQ(rig.out(), cat({"SKJOIN ", METER, "\r\n"}));
        rig.feed({"OK", cat({"EVENT 24 ", METER})});
    }
    EXPECT_TRUE(rig.logged("broute_join_refused"));
    // Opening fails once the file is gone, so good() is false.
    std::ifstream kept(cache);
    EXPECT_FALSE(kept.good());
    rig.pass(60000);
    EXPECT_EQ(rig.out(), "SKSCAN 2 FFFFFFFF 6\r\n");
}

TEST(BrouteSession, AJoinKeepsThePanSoTheNextStartSkipsTheScan)
{
    tavrisk_test::ScratchDir dir;
    const std::string cache = dir.path() + "/pan";
    {
        // The inner block ends this session before the next begins, so the file is all that passes
        // the PAN on. No file exists at first, hence the scan.
        session_rig rig(broute_dialect::single_hop, cache);
        rig.through_credentials("FFFE");
        EXPECT_EQ(rig.out(), "SKSCAN 2 FFFFFFFF 6\r\n");
        rig.scan_finds_meter("");
        rig.join("");
    }
    session_rig again(broute_dialect::single_hop, cache);
    again.through_credentials("FFFE");
    EXPECT_EQ(again.out(), "SKSREG S2 3B\r\n");
}

TEST(BrouteSession, TransmitLimitHoldsSendsAndAFailedSendIsRetried)
{
    session_rig rig;
    rig.through_credentials("FFFE");
    rig.out();
    rig.scan_finds_meter("");
    rig.join("");
    // EVENT 32 holds transmission and EVENT 33 releases it. A send in between is still accepted
    // and waits for the first run_due after the release.
    rig.feed(cat({"EVENT 32 ", METER}));
    ASSERT_TRUE(rig.session->send(get_scaling, rig.now));
    EXPECT_EQ(rig.out(), "");
    EXPECT_TRUE(rig.logged("broute_transmit_limit"));
    rig.feed(cat({"EVENT 33 ", METER}));
    rig.pass(1);
    EXPECT_TRUE(rig.out().starts_with("SKSENDTO 1 "));
    // Status 01 means the datagram did not go out. Nothing is written at once; the retry is due
    // 5000 ms later.
    rig.feed({cat({"EVENT 21 ", METER, " 01"}), "OK"});
    EXPECT_EQ(rig.out(), "");
    rig.pass(5000);
    EXPECT_TRUE(rig.out().starts_with("SKSENDTO 1 ")); // the same datagram again
}

TEST(BrouteSession, AMeterSilentWhileRequestsGoIsJoinedAgain)
{
    session_rig rig;
    rig.through_credentials("FFFE");
    rig.out();
    rig.scan_finds_meter("");
    rig.join("");
    // The module reports each request as sent, but no ERXUDP ever comes. The third send, 500000 ms
    // in, must still be accepted; by 750000 ms the silence is logged and a join to the known
    // address follows without a scan.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.session->send(get_scaling, rig.now));
        // Drops the SKSENDTO, so the last comparison sees the join alone.
        rig.out();
        rig.feed({cat({"EVENT 21 ", METER, " 00"}), "OK"});
        rig.pass(250000);
    }
    EXPECT_TRUE(rig.logged("broute_meter_silent"));
    rig.pass(1);
    EXPECT_EQ(rig.out(), cat({"SKJOIN ", METER, "\r\n"}));
}

TEST(BrouteSession, AModuleInBinaryFormIsSetToHexAndCheckedAndASilentOneIsStartedAgain)
{
    session_rig rig;
    rig.out();
    rig.pass(2000);
    rig.out();
    rig.feed("OK");
    EXPECT_EQ(rig.out(), "ROPT\r");
    // 00 stands for the binary form. The session writes 01 and then reads the setting back instead
    // of relying on the OK.
    rig.feed("OK 00");
    EXPECT_EQ(rig.out(), "WOPT 01\r");
    rig.feed("OK");
    EXPECT_EQ(rig.out(), "ROPT\r");
    rig.feed("OK 01");
    EXPECT_FALSE(rig.session->binary());
    EXPECT_EQ(rig.out(), "SKVER\r\n");
    // SKVER goes unanswered for 5000 ms, and a further 10000 ms pass before the whole opening is
    // repeated.
    rig.pass(5000); // no answer
    EXPECT_TRUE(rig.logged("broute_module_silent"));
    rig.pass(10000);
    EXPECT_EQ(rig.out(), "\r\n"); // from the start
}

TEST(BrouteSession, PanCacheLinesAreReadExactlyOrNotAtAll)
{
    EXPECT_TRUE(parse_broute_pan("channel=3B pan=8A5C mac=001C6400ABCDEF01\n"));
    // Each line breaks one thing: nothing at all, a MAC of 15 digits, a channel that isn't
    // accepted, a word too many, a doubled space.
    for (const char* bad : {"", "channel=3B pan=8A5C mac=001C6400ABCDEF0", "channel=20 pan=8A5C mac=001C6400ABCDEF01",
                            "channel=3B pan=8A5C mac=001C6400ABCDEF01 x", "channel=3B  pan=8A5C mac=001C6400ABCDEF01"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_broute_pan(bad));
    }
}
