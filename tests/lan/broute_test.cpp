// The smart meter over route B, end to end: the service on a host of the
// virtual LAN talks to the fake Wi-SUN module on a pseudo-terminal; the meter
// reaches the live model and /metrics, survives a session that expires, a
// module unplugged and plugged in again, is refused with a wrong password
// (said, and never shown), and is read on the LAN from another host as an
// object of the service's own node.
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_support.hpp"
#include "tests/lan/virtual_lan.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::RunResult;
using tavrisk_test::VirtualLan;
using tavrisk_test::scaled;

namespace {

// Both credentials are also the texts the tests search for in logs and metrics, so they must be
// distinctive enough not to turn up there by chance.
constexpr const char* ID = "00112233445566778899AABBCCDDEEFF";
constexpr const char* PASSWORD = "ABCDEFGH2345";
// Compared as a whole with the address in the model and with the node label in the metrics, so the
// spelling must match exactly.
constexpr const char* METER_NODE = "broute:fe80::21c:6400:abcd:ef01";
constexpr int METRICS_PORT = 9631;

// Each test gets its own LAN with two hosts and its own scratch directory. The fake module and the
// service both run on home, where they share the tty link; other stands for a separate machine
// that reads over the LAN.
class BrouteLan : public testing::Test {
protected:
    void SetUp() override
    {
        TAVRISK_REQUIRE_LAN();
        lan_ = std::make_unique<VirtualLan>();
        home_ = &lan_->add_host("home");
        other_ = &lan_->add_host("other");
        password_file_ = dir_.write("broute.pw", std::string(PASSWORD) + "\n");
        chmod(password_file_.c_str(), 0600);
        // Only a path so far. The fake module gets it through --link, so nothing is to be expected
        // there until start_fake has run.
        tty_ = dir_.path() + "/tty";
    }

    // Returns once the fake has printed its pty line, so a service started next finds the port. A
    // time-out is recorded as a failure but the process is still returned, since the function has
    // to give back a reference.
    Process& start_fake(std::vector<std::string> options)
    {
        std::vector<std::string> argv = {TAVRISK_FAKE_MODULE, "--link=" + tty_};
        argv.insert(argv.end(), options.begin(), options.end());
        Process& fake = lan_->spawn(*home_, argv);
        EXPECT_TRUE(fake.wait_for_output("pty ", scaled(2000ms))) << fake.errors();
        return fake;
    }

    // Returns without waiting for the service to be ready; callers wait with wait_for_log or
    // meter_value. The control socket and cache paths are the same for each call, so an earlier
    // service of the same test has to be stopped before the next one starts.
    Process& start_service(std::vector<std::string> options)
    {
        std::vector<std::string> argv = {TAVRISK_BINARY,
                                         "-D",
                                         "--control=" + dir_.path() + "/ctl.sock",
                                         "--broute=" + tty_,
                                         std::string("--broute-id=") + ID,
                                         "--broute-password-file=" + password_file_,
                                         "--broute-cache=" + dir_.path() + "/pan",
                                         "--broute-poll=10"};
        // The caller's options go after the defaults, so a repeated option such as --broute-cache
        // comes later than the one set above.
        argv.insert(argv.end(), options.begin(), options.end());
        return lan_->spawn(*home_, argv);
    }

    // Waits until the service has logged text count times.
    static bool wait_for_log(Process& service, std::string_view text, size_t count, std::chrono::milliseconds limit)
    {
        // The limit is stretched by scaled() here, so callers pass plain times.
        const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string errors = service.errors();
            size_t found = 0;
            // The whole log is counted afresh in each round, from the start of the process. A
            // count of 2 therefore means two in total, not two more since the last wait.
            for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) {
                ++found;
            }
            if (found >= count) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The meter's object in the service's model once it holds epc; null at the time-out.
    nlohmann::json meter_value(uint8_t epc, std::chrono::milliseconds limit)
    {
        char wanted[8];
        // Two upper-case hex digits, so 0xE7 becomes "0xE7" and not "0xe7"; the comparison with
        // the model's text below is exact. Four characters and the final null fit in the 8 bytes.
        std::snprintf(wanted, sizeof wanted, "0x%02X", static_cast<unsigned>(epc));
        const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        while (std::chrono::steady_clock::now() < deadline) {
            RunResult state = lan_->run(*home_, {TAVRISK_BINARY, "--state", "--json", "--control=" + dir_.path() + "/ctl.sock"}, 2s);
            // The false turns exceptions off: output that is not JSON, as when the service does
            // not answer yet, gives a discarded value. That is not an object, so the loop simply
            // tries again.
            nlohmann::json model = nlohmann::json::parse(state.out, nullptr, false);
            if (model.is_object()) {
                // Indexing a missing key on this non-const object adds a null, and looping over
                // null does nothing, so a model without nodes also leads to another try.
                for (const auto& node : model["nodes"]) {
                    if (node.value("address", "") != METER_NODE) {
                        continue;
                    }
                    for (const auto& object : node["objects"]) {
                        if (object.value("eoj", "") != "0x028801") {
                            continue;
                        }
                        for (const auto& property : object["properties"]) {
                            if (property.value("epc", "") == wanted) {
                                // Returns the property alone, with its value and unit, not the
                                // object that holds it.
                                return property;
                            }
                        }
                    }
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        // Becomes a JSON null, so callers check is_null() before they index the result.
        return nullptr;
    }

    // Members are destroyed in reverse order, so the LAN goes before the directory that holds the
    // socket, the cache and the password file its processes were given.
    tavrisk_test::ScratchDir dir_;
    std::unique_ptr<VirtualLan> lan_;
    // Points at a host obtained from lan_; it is not owned here and is set in SetUp.
    const Host* home_ = nullptr;
    const Host* other_ = nullptr;
    std::string password_file_;
    std::string tty_;
};

} // namespace

TEST_F(BrouteLan, TheMeterReachesTheModelAndMetricsAndIsReadOnTheLanAsTheServicesOwnObject)
{
    start_fake({"--power=540", "--power-step=5"});
    Process& service = start_service({"--metrics=127.0.0.1:" + std::to_string(METRICS_PORT), "--broute-republish"});
    // Joining comes first, because the model can hold a reading of the meter only after it. An
    // ASSERT stops the test here with the service's log instead of running into the later
    // time-outs.
    ASSERT_TRUE(wait_for_log(service, "broute_joined", 1, 15000ms)) << service.errors();
    nlohmann::json energy = meter_value(0xE0, 15000ms);
    ASSERT_FALSE(energy.is_null()) << service.errors();
    EXPECT_DOUBLE_EQ(energy["value"].get<double>(), 7711.4); // 77114 x coefficient 1 x 0.1 kWh
    EXPECT_EQ(energy["unit"], "kWh");
    nlohmann::json power = meter_value(0xE7, 2000ms);
    ASSERT_FALSE(power.is_null());
    // Only a lower bound, since the fake runs with --power-step=5 and the reading need not be the
    // starting 540.
    EXPECT_GE(power["value"].get<double>(), 540);

    RunResult metrics = lan_->run(*home_, {"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(METRICS_PORT) + "/metrics"}, 5s);
    EXPECT_NE(metrics.out.find(std::string("node=\"") + METER_NODE + "\""), std::string::npos) << metrics.out;
    EXPECT_NE(metrics.out.find("tavrisk_power_watts{"), std::string::npos);

    // The history keeps the meter's readings like any object's (written once a second).
    std::string kept;
    const auto until = std::chrono::steady_clock::now() + scaled(5000ms);
    // Asks again every 200 ms until the value shows up or the time is over; the check itself
    // follows the loop, so a time-out fails with the last answer printed.
    while (std::chrono::steady_clock::now() < until && kept.find("7711.4") == std::string::npos) {
        kept = lan_->run(*home_, {"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(METRICS_PORT) +
                                  "/api/history?device=broute-meter&property=normalDirectionCumulativeElectricEnergy&every=raw"},
                         5s).out;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(kept.find("\"v\":7711.4"), std::string::npos) << kept << service.errors();

    // Another host reads the republished object from the model, and may not write it.
    RunResult read = lan_->run(*other_, {TAVRISK_BINARY, "--addr=" + home_->addr, "--eoj=0x028801", "-r=0xE0", "--json"}, 5s);
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    // The raw bytes of the same reading: 0x00012D3A is 65536 + 11578 = 77114, which the model
    // shows as 7711.4 kWh after the factor 0.1.
    EXPECT_NE(read.out.find("\"edt\":\"00012D3A\""), std::string::npos) << read.out;
    RunResult write = lan_->run(*other_, {TAVRISK_BINARY, "--addr=" + home_->addr, "--eoj=0x028801", "--esv=0x61", "-w=0xE5", "01", "--json"}, 5s);
    // 0x51 is the refusal that answers a 0x61 write request. It is looked for in the JSON output,
    // so a write that merely got no answer does not pass.
    EXPECT_NE(write.out.find("\"esv\":{\"code\":\"0x51\""), std::string::npos) << write.out << write.err;

    // Nothing anywhere shows the credentials.
    for (const std::string& text : {service.errors(), service.output(), metrics.out}) {
        EXPECT_EQ(text.find(PASSWORD), std::string::npos);
        EXPECT_EQ(text.find(ID), std::string::npos);
    }
}

TEST_F(BrouteLan, ASessionThatExpiresMidRunIsRenewedOrJoinedAgain)
{
    {
        // The first pair covers a renewal that works. Both processes are stopped at the end of the
        // block because the second pair uses the same tty link and control socket.
        Process& fake = start_fake({"--expire-after=1500"});
        Process& service = start_service({});
        EXPECT_TRUE(wait_for_log(service, "broute_renewed", 1, 20000ms)) << service.errors() << fake.errors();
        service.stop();
        fake.stop();
    }
    // Now the renewal fails, so the session has to expire and be joined anew. The directory is
    // still the same, so the PAN file from the first block is there from the start.
    Process& fake = start_fake({"--expire-after=1500", "--renew-fails"});
    Process& service = start_service({});
    // The scan is skipped the second time: the PAN was kept.
    EXPECT_TRUE(wait_for_log(service, "broute_session_expired", 1, 20000ms)) << service.errors();
    // Two joins of this service, the first one and the one after the expiry; the joins of the
    // service in the block above are in another process's log.
    EXPECT_TRUE(wait_for_log(service, "broute_joined", 2, 30000ms)) << service.errors() << fake.errors();
    // This fake is a new process and its log starts empty, so neither of the two joins may have
    // caused a scan.
    EXPECT_EQ(fake.errors().find("scan "), std::string::npos) << fake.errors();
}

TEST_F(BrouteLan, AModuleUnpluggedAndPluggedInAgainIsOpenedAgainWithoutARestart)
{
    // The module has to stay long enough for the first join to finish before it goes away; it
    // comes back 1.5 seconds later.
    Process& fake = start_fake({"--unplug-after=4000", "--unplug-for=1500"});
    Process& service = start_service({});
    ASSERT_TRUE(wait_for_log(service, "broute_joined", 1, 15000ms)) << service.errors();
    EXPECT_TRUE(wait_for_log(service, "broute_port", 1, 15000ms)) << service.errors();
    // The count includes the first join, so 2 means that the service has joined once more after
    // the module came back.
    EXPECT_TRUE(wait_for_log(service, "broute_joined", 2, 30000ms)) << service.errors() << fake.errors();
    // Said once, however many reopenings failed.
    const std::string errors = service.errors();
    // The first and the last position are equal when the word does not occur twice. Both searches
    // use one copy of the log, as the service may still be writing.
    EXPECT_EQ(errors.find("unplugged"), errors.rfind("unplugged")) << errors;
}

TEST_F(BrouteLan, AWrongPasswordIsRefusedWithWhatToCheckAndNeverShown)
{
    // Also 12 characters long, like the service's own password, so the length is not what differs
    // and the refusal comes from the join.
    Process& fake = start_fake({"--password=ZZZZZZZZ9999"});
    Process& service = start_service({});
    EXPECT_TRUE(wait_for_log(service, "broute_join_refused", 1, 45000ms)) << service.errors() << fake.errors();
    EXPECT_NE(service.errors().find("check password_file"), std::string::npos);
    EXPECT_EQ(service.errors().find(PASSWORD), std::string::npos);
    // The LAN side serves on meanwhile.
    RunResult read = lan_->run(*other_, {TAVRISK_BINARY, "--addr=" + home_->addr, "-r=0x80"}, 5s);
    // A read from the other host must still succeed while the meter side is refused.
    EXPECT_EQ(read.status, 0) << read.out << read.err;
}

TEST_F(BrouteLan, APasswordTooShortIsAnErrorNamingTheOptionAndNothingStarts)
{
    const std::string short_file = dir_.write("short.pw", "ABC\n");
    // No fake module is started, so nothing is behind the tty path. The run must end by itself
    // with the usage error, although -D asks for a daemon.
    RunResult run = lan_->run(*home_, {TAVRISK_BINARY, "-D", "--broute=" + tty_, std::string("--broute-id=") + ID,
                                       "--broute-password-file=" + short_file},
                              5s);
    EXPECT_EQ(run.status, 2);
    // The two streams are joined because the option's name may be on either of them; the rule
    // about 12 characters has to be on standard error.
    EXPECT_NE((run.out + run.err).find("--broute-password-file="), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("12 letters and digits"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ABC\n"), std::string::npos);
}

TEST_F(BrouteLan, TheMetersEnergyReachesMqttAsTotalIncreasingSensorsScaledToKilowattHours)
{
    constexpr const char* mosquitto = "/usr/sbin/mosquitto";
    constexpr const char* mosquitto_sub = "/usr/bin/mosquitto_sub";
    // The broker and its client are separate programs, so a machine without them skips this test
    // instead of failing it.
    if (access(mosquitto, X_OK) != 0 || access(mosquitto_sub, X_OK) != 0) {
        GTEST_SKIP() << "mosquitto is missing (Debian: mosquitto, mosquitto-clients)";
    }
    const std::string config = dir_.write("broker.conf", "listener 1883 127.0.0.1\npersistence false\nallow_anonymous true\n");
    chmod(dir_.path().c_str(), 0755); // the broker reads its file as the user it becomes
    chmod(config.c_str(), 0644);
    Process& broker = lan_->spawn(*home_, {mosquitto, "-c", config});
    // Gives the broker time to listen before the client connects. The client in turn is started
    // before the service, so it can see the messages from the beginning.
    std::this_thread::sleep_for(300ms);
    // With -v each message is printed as topic, space, payload, which is the form the loop below
    // takes apart; # subscribes to the ordinary topics.
    Process& sub = lan_->spawn(*home_, {mosquitto_sub, "-h", "127.0.0.1", "-p", "1883", "-v", "-t", "#"});
    std::this_thread::sleep_for(200ms);
    start_fake({});
    Process& service = start_service({"--mqtt=mqtt://127.0.0.1:1883"});
    const std::string discovery = "homeassistant/sensor/tavrisk_broute-meter_normalDirectionCumulativeElectricEnergy/config";
    const auto deadline = std::chrono::steady_clock::now() + scaled(20000ms);
    std::string config_payload;
    std::string state;
    // Goes on until both the discovery message and a state message have been seen, in whichever
    // order they come.
    while (std::chrono::steady_clock::now() < deadline && (config_payload.empty() || state.empty())) {
        // Reads the client's whole output again in each round, so a later message on the same
        // topic replaces the earlier one.
        std::istringstream lines(sub.output());
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 tests only the start of the line. The added space makes the
            // topic match in full, not just as the beginning of a longer one.
            if (line.rfind(discovery + " ", 0) == 0) {
                config_payload = line.substr(discovery.size() + 1);
            }
            if (line.rfind("tavrisk/broute-meter/", 0) == 0 && line.find("normalDirectionCumulativeElectricEnergy") != std::string::npos) {
                // Keeps topic and payload together, which is enough for the search for 7711.4
                // below.
                state = line;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(config_payload.empty()) << sub.output() << service.errors() << broker.errors();
    nlohmann::json entity = nlohmann::json::parse(config_payload, nullptr, false);
    EXPECT_EQ(entity.value("state_class", ""), "total_increasing") << config_payload;
    EXPECT_EQ(entity.value("device_class", ""), "energy") << config_payload;
    EXPECT_EQ(entity.value("unit_of_measurement", ""), "kWh") << config_payload;
    // The state must carry the scaled reading, 77114 x 0.1 = 7711.4, to agree with the kWh unit
    // announced in the discovery message.
    EXPECT_NE(state.find("7711.4"), std::string::npos) << state;
    EXPECT_EQ(sub.output().find(PASSWORD), std::string::npos);
}

TEST_F(BrouteLan, EveryKindOfModuleGivesTheSameReading)
{
    // Pairs the options of the fake module with those of the service. An empty service list means
    // that the service has to find out the module's ways by itself.
    struct module_case {
        std::vector<std::string> fake;
        std::vector<std::string> service;
    } cases[] = {
        {{"--dialect=dual"}, {}},                                       // told by SKINFO
        {{"--dialect=dual"}, {"--broute-dialect=single-hop"}},          // a wrong setting, turned by FAIL ER05
        {{"--output=binary"}, {}},                                      // set to hex with WOPT
        {{"--output=binary", "--dialect=dual"}, {"--broute-output=binary"}}, // kept binary, payloads counted
        {{"--no-ropt", "--echo=0"}, {}},                                // no product-setting commands
        {{"--split", "--garbage-ms=300", "--neighbour"}, {}},           // bytes cut anyhow, noise, a neighbour's meter
        {{"--scan-misses=2", "--min-duration=7"}, {}},                  // found only by a longer scan
        {{"--join-fails=1", "--infc", "--announce-ms=500"}, {}},        // a refused join retried; INFC acknowledged
    };
    int n = 0;
    for (const module_case& c : cases) {
        // Each case gets its own cache file, pan0, pan1 and so on. With a shared one, a PAN kept
        // from an earlier case could spare the scan that the --scan-misses case is about.
        const std::string cache = dir_.path() + "/pan" + std::to_string(n++);
        // Adds the options of the case to each failure message, as the checks are the same for all
        // of them.
        SCOPED_TRACE(testing::PrintToString(c.fake) + " " + testing::PrintToString(c.service));
        Process& fake = start_fake(c.fake);
        std::vector<std::string> options = c.service;
        options.push_back("--broute-cache=" + cache);
        Process& service = start_service(options);
        // A long limit, because some cases need longer scans or a second join before the first
        // reading.
        nlohmann::json power = meter_value(0xE7, 40000ms);
        ASSERT_FALSE(power.is_null()) << service.errors() << fake.errors();
        // No case sets --power or --power-step, so the reading must be exactly the same whatever
        // the module's dialect or output form.
        EXPECT_EQ(power["value"].get<double>(), 540);
        if (std::find(c.fake.begin(), c.fake.end(), "--infc") != c.fake.end()) {
            // The acknowledgement may come after the first reading, so it gets up to 40 x 100 ms =
            // 4 seconds more.
            for (int i = 0; i < 40 && fake.errors().find("infc_res") == std::string::npos; ++i) {
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_NE(fake.errors().find("infc_res"), std::string::npos) << fake.errors();
        }
        if (std::find(c.service.begin(), c.service.end(), "--broute-output=binary") != c.service.end()) {
            // The word wopt in the fake's log would mean that the service had changed the output
            // setting although it was told to keep binary.
            EXPECT_EQ(fake.errors().find("wopt"), std::string::npos) << fake.errors(); // the flash left alone
        }
        // Both must end before the next case, which takes over the same tty link and control
        // socket.
        service.stop();
        fake.stop();
    }
}
