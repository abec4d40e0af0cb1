// The home-energy service on the virtual LAN: its live model, one-shot
// commands through its control socket, objects that go away and come back,
// and clients of the control socket that misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/lan_capture.hpp"
#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"
#include "net/unix_socket.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::Process;
using tavrisk_test::RunResult;

namespace {

using json = nlohmann::json;

// Each test gets a simulated device with two objects and a running service on the controller host,
// whose control socket lies in a fresh temporary directory. The tests look at the service from
// outside: state() runs a client command that prints the model as JSON, wait_for_model() repeats
// that until a condition holds, and the static helpers search the parsed result.
class ServiceLan : public tavrisk_test::ControllerLan {
protected:
    void SetUp() override
    {
        ControllerLan::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here. Going on would use a LAN that may not have been set up.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // mkdtemp overwrites the X's in place, so the pattern must be a writable array, and dir_
        // takes its text only after the call.
        char pattern[] = "/tmp/tavrisk-service-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/tavrisk.sock";
        home_ = &simulated_node("home", {"--object=0x027D01", "--object=0x028801", "--set=0x027D01:0xE4=72"});
        // The short poll interval keeps values moving into the model about once a second, which
        // the time limits of the tests count on.
        service_ = &lan_->spawn(*controller_, {TAVRISK_BINARY, "-D", "-q", "--poll=1", "--time=100",
                                               "--control=" + socket_});
        // Waiting for a value, not just for the object, means that the device has been found and
        // its properties read before a test body starts. If the wait fails, the assertion keeps
        // the body from running, while TearDown still runs.
        ASSERT_TRUE(wait_for_model([&](const json& model) { return has_value(model, home_->addr, "0x027D01", "0xE4"); }))
            << service_->output() << service_->errors();
    }
    void TearDown() override
    {
        lan_.reset(); // the service first, then its socket's directory
        // dir_ is still empty when SetUp returned early, and then there is nothing to remove.
        // rmdir takes only an empty directory, so the socket file goes first.
        if (!dir_.empty()) {
            unlink(socket_.c_str());
            rmdir(dir_.c_str());
        }
    }

    // The model of the service at socket (empty: the fixture's own).
    json state(const std::string& socket = "")
    {
        // With exceptions turned off, output that is not JSON, such as the empty output of a run
        // that reached no service, gives a discarded value instead of a throw. Callers test for it
        // with is_discarded() or through object_of().
        RunResult r = run_tavrisk({}, {"--state", "--json", "--control=" + (socket.empty() ? socket_ : socket)});
        return json::parse(r.out, nullptr, false);
    }

    // Asks for a new model about every 100 ms until check accepts one, and returns false once
    // limit has passed. The deadline is looked at between runs, so a slow client run can overshoot
    // it. check is called repeatedly and on models that are still incomplete, so it has to cope
    // with missing objects.
    template <typename Check>
    bool wait_for_model(Check check, std::chrono::milliseconds limit = 8000ms, const std::string& socket = "")
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            json model = state(socket);
            // A discarded model only means that the service could not be asked yet, so it counts
            // as one more failed try and check never sees it.
            if (!model.is_discarded() && check(model)) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Finds an object by the address of its node and its EOJ, both compared as text. The pointer
    // leads into model, so the model has to outlive it: keep the result of state() in a variable
    // before using what the pointer refers to.
    static const json* object_of(const json& model, const std::string& address, const std::string& eoj)
    {
        // A discarded value is not an object either, so a failed state() ends here with a null
        // pointer instead of a throw from at().
        if (!model.is_object() || !model.contains("nodes")) {
            return nullptr;
        }
        for (const json& node : model.at("nodes")) {
            for (const json& object : node.at("objects")) {
                if (object.value("address", "") == address && object.value("eoj", "") == eoj) {
                    return &object;
                }
            }
        }
        return nullptr;
    }

    // Tells whether the model holds a property at all, whatever its value or origin. An absent
    // object and an object without a property list both give false.
    static bool has_value(const json& model, const std::string& address, const std::string& eoj, const std::string& epc)
    {
        const json* object = object_of(model, address, eoj);
        if (object == nullptr) {
            return false;
        }
        for (const json& property : object->value("properties", json::array())) {
            if (property.value("epc", "") == epc) {
                return true;
            }
        }
        return false;
    }

    static bool available(const json& model, const std::string& address, const std::string& eoj, bool expected)
    {
        const json* object = object_of(model, address, eoj);
        // The default is the opposite of what is expected, so an object without the field matches
        // neither true nor false. With expected false, a missing field reads as true and the
        // comparison fails.
        return object != nullptr && object->value("available", !expected) == expected;
    }

    std::string dir_;
    std::string socket_;
    const Host* home_ = nullptr;
    // The process belongs to lan_, so this pointer is of no use after TearDown has reset lan_.
    Process* service_ = nullptr;
};

// A run's standard output as sorted lines, with the times of JSON and brief
// lines masked: answers from several nodes come in any order.
std::vector<std::string> comparable(const std::string& out)
{
    static const std::regex time_field(R"("time":"[^"]*")");
    // Matches a leading time such as "12:34:56.789 " with its trailing space, and only at the
    // start of a line, so similar digits within an answer stay and are compared.
    static const std::regex brief_time(R"(^\d\d:\d\d:\d\d\.\d\d\d )");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Both masks run on each line, since a caller does not say which format it holds. A JSON
        // time becomes an empty string, so the field itself still has to be there on both sides,
        // while a brief time is dropped.
        lines.push_back(std::regex_replace(std::regex_replace(line, time_field, R"("time":"")"), brief_time, ""));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

TEST_F(ServiceLan, TheModelHoldsEveryObjectWithItsValuesAndStateShowsThem)
{
    json model = state();
    // The node profile 0x0EF001 is expected as well, although the fixture gives the simulator only
    // the other two objects.
    for (const char* eoj : {"0x0EF001", "0x027D01", "0x028801"}) {
        const json* object = object_of(model, home_->addr, eoj);
        ASSERT_NE(object, nullptr) << eoj << model.dump();
        EXPECT_TRUE(object->value("available", false));
        // Both fields default to false, so a model that leaves one out fails here just as one that
        // says false does.
        EXPECT_TRUE(object->value("maps_known", false));
    }
    bool found = false;
    // The loop above has already asserted that this object exists, so the pointer can be followed
    // without another check.
    for (const json& property : object_of(model, home_->addr, "0x027D01")->at("properties")) {
        if (property.value("epc", "") == "0xE4") {
            found = true;
            // The default is a JSON null, so a property without a decoded value fails the
            // comparison instead of throwing. The 72 is the number the fixture set for 0xE4,
            // compared as a number and not as text.
            EXPECT_EQ(property.value("value", json()), 72);
            EXPECT_EQ(property.value("origin", ""), "poll");
            EXPECT_TRUE(property.contains("at"));
        }
    }
    // Without this flag the checks inside the loop would pass unnoticed if 0xE4 were not in the
    // list at all.
    EXPECT_TRUE(found);
    RunResult text = run_tavrisk({}, {"--state", "--control=" + socket_});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find(home_->addr + " 0x027D01 storage battery:"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("72 %"), std::string::npos) << text.out;

    // No service there: said, and a failure status.
    RunResult none = run_tavrisk({}, {"--state", "--control=" + dir_ + "/none.sock"});
    EXPECT_EQ(none.status, 255);
    EXPECT_NE(none.err.find("no service answers at " + dir_ + "/none.sock"), std::string::npos) << none.err;
}

TEST_F(ServiceLan, OneShotCommandsThroughTheServiceMatchAHostOfTheirOwn)
{
    // On this host no service holds port 3610, so the same command can open the port itself. Its
    // result is the reference for the run through the socket.
    const Host& lone = lan_->add_host("lone");
    // Nothing is started on this host, so a request to it gets no answer. The last command uses it
    // to compare how both ways report a timeout.
    const Host& silent = lan_->add_host("silent");
    const std::string home = "--addr=" + home_->addr;
    // The commands differ in output format, in the kind of request and in how many nodes may
    // answer. Those without --addr can draw answers from several nodes, which is why the outputs
    // are compared as sorted lines.
    const std::vector<std::vector<std::string>> commands = {
        {home, "--eoj=0x027D01", "-r=0xE4"},
        {home, "--eoj=0x027D01", "-r=0xE4", "-r=0xD3", "--json"},
        {home, "--eoj=0x027D01", "-r=0xE4", "--brief"},
        {home, "--eoj=0x027D01", "-r=0xC1"},
        {home, "--eoj=0x027D01", "--esv=0x61", "-w=0xDA", "0x42"},
        {"--eoj=0x027D01", "-r=0xE4"},
        {"--search", "--time=400"},
        {"--addr=" + silent.addr, "--eoj=0x027D01", "-r=0xE4", "--time=200"},
    };
    for (const std::vector<std::string>& command : commands) {
        std::string shown;
        for (const std::string& word : command) {
            shown += word + ' ';
        }
        SCOPED_TRACE(shown);
        // The controller's port 3610 is the service's: the command goes through its socket.
        std::vector<std::string> via = command;
        via.push_back("--control=" + socket_);
        RunResult through = run_tavrisk({}, via);
        std::vector<std::string> argv{TAVRISK_BINARY};
        argv.insert(argv.end(), command.begin(), command.end());
        RunResult alone = lan_->run(lone, argv, 10000ms);
        // Exit status and error output must agree exactly; only the standard output goes through
        // comparable(), for its times and the order of its lines.
        EXPECT_EQ(through.status, alone.status) << through.out << through.err << "\n---\n" << alone.out << alone.err;
        EXPECT_EQ(comparable(through.out), comparable(alone.out)) << through.out << "\n---\n" << alone.out;
        EXPECT_EQ(through.err, alone.err);
    }
    // The commands on the host of their own only asked (to the group too): that host is no node
    // of the service's, and nothing is ever sent to it.
    json model = state();
    ASSERT_TRUE(model.is_object());
    for (const json& node : model.at("nodes")) {
        EXPECT_NE(node.value("address", ""), lone.addr);
    }
    // The model shows only the nodes of this moment. The log also shows a node that was found
    // earlier and has gone since.
    EXPECT_EQ(service_->errors().find("node_found address=" + lone.addr), std::string::npos) << service_->errors();
    // Without a service, the same port conflict stays the program's own error.
    RunResult forced = run_tavrisk({}, {home, "--eoj=0x027D01", "-r=0xE4", "--via=" + dir_ + "/none.sock"});
    EXPECT_EQ(forced.status, 255);
    EXPECT_NE(forced.out.find("no service answers at"), std::string::npos) << forced.out;
}

TEST_F(ServiceLan, AnObjectThatStopsAnsweringIsUnavailableAndAvailableAgainWhenItReturns)
{
    const Host& flaky = lan_->add_host("flaky");
    Process& first = lan_->spawn(flaky, {TAVRISK_SIM_BINARY, "--time=100", "--object=0x026B01"});
    // A value of 0x80 proves that the service has read this object. Stopping the simulator before
    // that would test discovery and not the loss of a known object.
    ASSERT_TRUE(wait_for_model([&](const json& m) { return has_value(m, flaky.addr, "0x026B01", "0x80"); }))
        << first.output() << first.errors();
    first.stop();
    // The object turns unavailable only after the service has asked in vain, so this wait is
    // longer than the default of 8 s.
    ASSERT_TRUE(wait_for_model([&](const json& m) { return available(m, flaky.addr, "0x026B01", false); }, 12000ms));
    EXPECT_NE(service_->errors().find("object_unavailable address=" + flaky.addr + " eoj=0x026B01"), std::string::npos)
        << service_->errors();
    // The battery's node kept answering all along.
    EXPECT_TRUE(available(state(), home_->addr, "0x027D01", true));

    // The new process runs on the same host with the same object, so address and EOJ are unchanged
    // and the entry that became unavailable has to recover.
    Process& again = lan_->spawn(flaky, {TAVRISK_SIM_BINARY, "--time=100", "--object=0x026B01"});
    EXPECT_TRUE(wait_for_model([&](const json& m) { return available(m, flaky.addr, "0x026B01", true); }, 12000ms))
        << again.output() << again.errors();
}

// The first line the service answers a control command with, within limit.
std::string control_reply(const std::string& socket, const std::string& command, std::chrono::milliseconds limit)
{
    // Sends one command over a connection of its own and reads until the first line end. It
    // returns an empty string when the connection or the write fails, and whatever has arrived,
    // without a line end, when the limit passes or the service closes early.
    int fd = unix_connect(socket);
    if (fd < 0 || !write_all(fd, command.data(), command.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return "";
    }
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        char chunk[512];
        // poll waits at most 50 ms, so the loop gets back to its deadline even if the service
        // stays silent. A wait that ends with nothing to read gives 0, the same number that read
        // gives at the end of the stream.
        ssize_t n = poll(&ready, 1, 50) > 0 ? read(fd, chunk, sizeof chunk) : 0;
        // POLLHUP tells the two meanings of 0 apart: after a plain timeout revents is 0 and the
        // loop goes on, after a hangup with nothing left to read it ends.
        if (n < 0 || (n == 0 && (ready.revents & POLLHUP) != 0)) {
            break;
        }
        reply.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(fd);
    // Without a line end find gives npos, and substr then returns the whole text.
    return reply.substr(0, reply.find('\n'));
}

TEST_F(ServiceLan, AControlSocketWriteTheDescriptionForbidsReachesNoWire)
{
    // The capture is open before the first command, so a write that did leave could not slip past
    // ahead of it.
    tavrisk_test::LanCapture capture(*lan_);
    ASSERT_TRUE(capture.open());
    // 0xA6 of a storage battery is 0..100 %: 0xBE (190) is refused before the poller sees it.
    const std::string refused = control_reply(socket_, "write " + home_->addr + " 0x027D01 0xA6=BE\n", 2000ms);
    EXPECT_NE(refused.find("error 0xBE is not a value that may be written to AC charge upper limit setting (0xA6)"),
              std::string::npos)
        << refused;
    EXPECT_EQ(capture.writes_from(controller_->addr, 300ms), 0);
    // The control: 90 % leaves.
    EXPECT_EQ(control_reply(socket_, "write " + home_->addr + " 0x027D01 0xA6=5A\n", 2000ms), "ok");
    // 0x5A is 90, within the range. Seeing exactly this one write also proves that the capture
    // notices writes, without which the zero above would say nothing.
    EXPECT_EQ(capture.writes_from(controller_->addr, 1000ms), 1);
}

TEST_F(ServiceLan, MisbehavingControlClientsDoNotStopTheNodeServing)
{
    std::vector<int> clients;
    for (int i = 0; i < 24; ++i) {
        // A refused connection leaves a negative descriptor in the list, hence the check before
        // closing. Only the first two clients must work, as they are written to below.
        clients.push_back(unix_connect(socket_));
    }
    // Three kinds of bad input in one write: a line with control bytes, a command with arguments
    // that make no sense, and 20,000 bytes with no line end, which the service must not go on
    // collecting while it waits for one.
    const std::string garbage = "\x01\x02 nonsense\nsend 1.2.3.4 x y\n" + std::string(20000, 'z');
    ASSERT_TRUE(write_all(clients[0], garbage.data(), garbage.size()));
    static constexpr char watch[] = "watch\n";
    // sizeof counts the terminating zero byte of the literal, so one is taken off to send just the
    // line.
    ASSERT_TRUE(write_all(clients[1], watch, sizeof watch - 1)); // and never read
    const Host& lone = lan_->add_host("lone");
    for (int round = 0; round < 5; ++round) {
        auto started = std::chrono::steady_clock::now();
        // Another host reads the service's own controller object over the LAN, so the answer
        // depends on the service's main work and not on its control socket.
        RunResult r = lan_->run(lone, {TAVRISK_BINARY, "-q", "--addr=" + controller_->addr, "--eoj=0x05FF01", "-r=0x80",
                                      "--time=500"},
                                5000ms);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // An answer alone is not enough: the run must also end in under 2 s, which shows that the
        // clients do not hold the service up.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    }
    // Each look at the model opens a further control connection while the other clients are still
    // connected, so this also shows that a well-behaved client is still let in.
    EXPECT_TRUE(wait_for_model([&](const json& m) { return has_value(m, home_->addr, "0x028801", "0xE7"); }));
    for (int fd : clients) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

TEST_F(ServiceLan, AConfigurationNamesDevicesForTheServiceAndForOneShotCommands)
{
    const std::string config = dir_ + "/tavrisk.conf";
    // Opening with "w" replaces the old text, so each call sets the whole file. The assertion can
    // stand in this lambda because it returns nothing, and on failure it leaves only the lambda.
    auto write_config = [&](const std::string& text) {
        FILE* file = std::fopen(config.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
    };
    write_config("poll = 1\ncontrol = \"" + dir_ + "/named.sock\"\n\n[[device]]\nname = \"battery\"\naddress = \"" +
                 home_->addr + "\"\neoj = \"0x027D01\"\nproperties = [\"0xE4\"]\n");
    // A one-shot command by the device's name.
    RunResult named =
        run_tavrisk({}, {"-q", "--config=" + config, "--device=battery", "-r=0xE4", "--control=" + socket_});
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    // 72 is 0x48 in hexadecimal, the charge the fixture gave the battery.
    EXPECT_NE(named.out.find("72[%](0x48)"), std::string::npos) << named.out;
    RunResult unknown = run_tavrisk({}, {"-q", "--config=" + config, "--device=boiler", "-r=0x80"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no device \"boiler\" in " + config), std::string::npos) << unknown.err;

    // A second service, on a host of its own, from the file: the device gets its name.
    const Host& other = lan_->add_host("other");
    // Port 3610 of the controller host is taken by the fixture's service, so this one needs
    // another host. Its poll interval and control socket come from the file alone.
    Process& named_service = lan_->spawn(other, {TAVRISK_BINARY, "-D", "-q", "--time=100", "--config=" + config});
    auto named_state = [&] {
        RunResult r = lan_->run(other, {TAVRISK_BINARY, "--state", "--json", "--control=" + dir_ + "/named.sock"}, 5000ms);
        return json::parse(r.out, nullptr, false);
    };
    bool named_object = false;
    for (int i = 0; i < 80 && !named_object; ++i) {
        // The model is kept in a variable because battery points into it.
        const json model = named_state();
        const json* battery = object_of(model, home_->addr, "0x027D01");
        named_object = battery != nullptr && battery->value("name", "") == "battery";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(named_object) << named_service.errors();

    // A bad file on reload keeps the settings in force and says where it is wrong.
    write_config("poll = 1\nbogus = 3\n");
    named_service.signal(SIGHUP);
    EXPECT_TRUE(named_service.running());
    // The signal is handled at some later moment, so the log is watched for up to about 2 s before
    // its text is checked.
    for (int i = 0; i < 40 && named_service.errors().find("reload kept") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(named_service.errors().find(config + ":2:1"), std::string::npos) << named_service.errors();
    EXPECT_TRUE(named_service.running());

    // The same bad file at start: one error with its place, exit 2, nothing started.
    RunResult bad = lan_->run(other, {TAVRISK_BINARY, "-D", "--config=" + config}, 5000ms);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find(config + ":2:1"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out.find("tavrisk Start."), std::string::npos);
}

TEST_F(ServiceLan, AMovingValueReachesTheModelByAnnouncementAndByPolling)
{
    // 0xAA is announced when it changes, 0xE2 is not: it arrives by the next poll.
    const Host& moving = simulated_node("moving", {"--object=0x027D01", "--vary=0x027D01:0xAA=60000..0/60",
                                                   "--vary=0x027D01:0xE2=1000..61000/60"});
    ASSERT_TRUE(wait_for_model([&](const json& m) { return has_value(m, moving.addr, "0x027D01", "0xE2"); }));
    // Returns a copy of the property, so the result stays valid after the model it was taken from
    // is gone.
    auto property = [&](const json& model, const char* epc) {
        const json* object = object_of(model, moving.addr, "0x027D01");
        if (object != nullptr) {
            for (const json& p : object->at("properties")) {
                if (p.value("epc", "") == epc) {
                    return p;
                }
            }
        }
        return json();
    };
    json first = state();
    const json announced_before = property(first, "0xAA");
    const json polled_before = property(first, "0xE2");
    // The values move once a second; the model follows within a second by
    // announcement, and within one poll interval (1 s) plus its answer by polling.
    EXPECT_TRUE(wait_for_model(
        [&](const json& m) {
            json now = property(m, "0xAA");
            // Both conditions are needed: a changed value alone could have come from a poll, and
            // the origin alone could belong to the value seen before.
            return now.value("edt", "") != announced_before.value("edt", "") && now.value("origin", "") == "announcement";
        },
        2500ms));
    EXPECT_TRUE(wait_for_model(
        [&](const json& m) {
            json now = property(m, "0xE2");
            return now.value("edt", "") != polled_before.value("edt", "") && now.value("origin", "") == "poll";
        },
        3000ms));
}

namespace {

// A device that answers only Gets of one property, as scripted replies: a Get
// of more is refused whole. With twice, each answer comes twice.
std::vector<std::string> single_epc_device(bool twice)
{
    // The start of a Get from the controller object 0x05FF01 to the battery 0x027D01, with ESV
    // 0x62. The number of properties and the first EPC are added by the rules below.
    const std::string battery = "05 FF 01 02 7D 01 62 ";
    // It announces its object at start, as a device that joins the LAN does.
    std::vector<std::string> script{TAVRISK_RESPONDER, "--send=10 81 00 00 0E F0 01 0E F0 01 73 01 D5 04 01 02 7D 01"};
    // A --reply belongs to the --on before it, so giving it twice makes the device send the same
    // answer two times for one request.
    auto on = [&](const std::string& pattern, const std::string& reply) {
        script.push_back("--on=" + pattern);
        script.push_back("--reply=" + reply);
        if (twice) {
            script.push_back("--reply=" + reply);
        }
    };
    // Patterns match the start of a request and an earlier rule wins, so the exact ones have to
    // come before the general one for the same object. With the order reversed, every Get would be
    // refused.
    on("05 FF 01 0E F0 01 62 01 D6", "10 81 00 00 0E F0 01 05 FF 01 72 01 D6 04 01 02 7D 01");
    on("05 FF 01 0E F0 01 62", "10 81 00 00 0E F0 01 05 FF 01 52 01 80 00");
    // The map value is 6 bytes long: a count of 5, then the EPCs 80, 9D, 9E, 9F and E4. Of these,
    // 9D and 9E have no rule of their own and fall through to the refusal at the end.
    on(battery + "01 9F", "10 81 00 00 02 7D 01 05 FF 01 72 01 9F 06 05 80 9D 9E 9F E4");
    on(battery + "01 80", "10 81 00 00 02 7D 01 05 FF 01 72 01 80 01 30");
    on(battery + "01 E4", "10 81 00 00 02 7D 01 05 FF 01 72 01 E4 01 48");
    // Catches what is left for the battery: a Get of two or more properties, since its count is
    // not 01, and single Gets without a rule. ESV 0x52 refuses the request.
    on(battery, "10 81 00 00 02 7D 01 05 FF 01 52 01 80 00");
    return script;
}

} // namespace

// Late answers (a retry's TID answered by the first try's answer) are proved
// against scripted devices with time passed in (tests/service/poller_test.cpp):
// the scripted responder sleeps in line, so a delay here would pile up.
TEST_F(ServiceLan, ADeviceThatAnswersOnlySingleGetsIsReadWholeAlsoWhenItAnswersTwice)
{
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "twice" : "once");
        const Host& device = lan_->add_host(twice ? "twice" : "single");
        Process& script = lan_->spawn(device, single_epc_device(twice));
        ASSERT_TRUE(script.wait_for_output("READY\n", 2000ms)) << script.errors();
        EXPECT_TRUE(wait_for_model(
            [&](const json& m) {
                return has_value(m, device.addr, "0x027D01", "0xE4") && has_value(m, device.addr, "0x027D01", "0x80");
            },
            12000ms))
            << script.output() << service_->errors();
        // The service asked one property at a time once the whole Get was refused.
        EXPECT_NE(script.output().find("62 01 E4"), std::string::npos) << script.output();
        EXPECT_TRUE(available(state(), device.addr, "0x027D01", true));
    }
}

namespace {

// The property epc of an object in a model, or an empty object.
json property_of(const json* object, const char* epc)
{
    if (object != nullptr) {
        for (const json& p : object->value("properties", json::array())) {
            if (p.value("epc", "") == epc) {
                return p;
            }
        }
    }
    // An empty object and not a null, because value() throws on anything that is not an object.
    // Callers can so ask a missing property for its origin and get the default.
    return json::object();
}

} // namespace

TEST_F(ServiceLan, AnAnnouncedValueIsNotPolledWhileItsAnnouncementsComeAndAnUnannouncedOneIs)
{
    // 0xAA moves and is announced every second; 0xE4 moves unannounced. The
    // device's own intervals make both due every 2 s.
    const Host& battery = simulated_node("announcing", {"--object=0x027D01", "--vary=0x027D01:0xAA=1000..3000/60",
                                                       "--vary=0x027D01:0xE4=20..80/60"});
    const Host& host = lan_->add_host("svc");
    const std::string config = dir_ + "/announced.conf";
    const std::string socket = dir_ + "/announced.sock";
    FILE* file = std::fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The general interval of 60 s keeps other polling out of the short capture, while the
    // device's own intervals make its two properties due several times within it.
    std::fprintf(file, "poll = 60\n[[device]]\nname = \"battery\"\naddress = \"%s\"\neoj = \"0x027D01\"\n"
                       "intervals = { \"0xAA\" = 2, \"0xE4\" = 2 }\n", battery.addr.c_str());
    std::fclose(file);
    Process& service = lan_->spawn(host, {TAVRISK_BINARY, "-D", "-q", "--time=100", "--config=" + config,
                                          "--control=" + socket});
    // The service may read 0xAA by request when it first meets the device. The capture starts only
    // once the value is in the model, so that this first reading is not counted.
    ASSERT_TRUE(wait_for_model([&](const json& m) { return !property_of(object_of(m, battery.addr, "0x027D01"), "0xAA").empty(); },
                               8000ms, socket))
        << service.output() << service.errors();
    tavrisk_test::LanCapture capture(*lan_);
    ASSERT_TRUE(capture.open());
    int announced = 0;
    int unannounced = 0;
    (void)capture.count_from(host.addr, 7000ms, [&](const uint8_t* data, size_t size) {
        // Byte 10 is the ESV, byte 11 the number of properties, and the first property starts at
        // byte 12 with EPC and data length. For a Get with "02 AA 00 E4 00" from byte 11 on, the
        // loop sees AA at 12 and E4 at 14, then left reaches 0. Frames other than Gets are passed
        // over.
        for (size_t at = 12, left = data[11]; data[10] == 0x62 && left > 0 && at + 2 <= size; at += 2u + data[at + 1], --left) {
            announced += data[at] == 0xAA ? 1 : 0;
            unannounced += data[at] == 0xE4 ? 1 : 0;
        }
        return false;
    });
    EXPECT_EQ(announced, 0);
    // With an interval of 2 s about three polls fall into the 7 s; asking for two leaves room for
    // timing. It also shows that the zero above does not come from a capture that sees no polls.
    EXPECT_GE(unannounced, 2) << "the capture sees the polls that are due";
    const json model = state(socket);
    EXPECT_EQ(property_of(object_of(model, battery.addr, "0x027D01"), "0xAA").value("origin", ""), "announcement");
    EXPECT_EQ(property_of(object_of(model, battery.addr, "0x027D01"), "0xE4").value("origin", ""), "poll");
    unlink(config.c_str());
    service.stop();
    unlink(socket.c_str());
}

TEST_F(ServiceLan, TheServiceSearchesAndListensOnEveryInterfaceItIsGiven)
{
    // A second segment: a link from the service's host to a host that is on no other.
    const Host& host = lan_->add_host("svc2");
    const Host& far = lan_->add_host("far");
    // One end of the pair stays on the service's host, the other is moved into the network
    // namespace of the far host.
    lan_->ip(host, {"link", "add", "x0", "type", "veth", "peer", "name", "x1", "netns", far.ns});
    lan_->ip(host, {"addr", "add", "10.78.0.1/24", "dev", "x0"});
    lan_->ip(host, {"link", "set", "x0", "up"});
    // Without its link to the shared LAN the far host can be reached only over the new pair, so
    // finding it proves that the second interface is used.
    lan_->ip(far, {"link", "set", "eth0", "down"});
    lan_->ip(far, {"addr", "add", "10.78.0.2/24", "dev", "x1"});
    lan_->ip(far, {"link", "set", "x1", "up"});
    lan_->ip(far, {"route", "replace", "224.0.0.0/4", "dev", "x1"});
    // Both devices are up before the service: it must find them by its own search.
    Process& far_sim = lan_->spawn(far, {TAVRISK_SIM_BINARY, "--time=100", "--object=0x027D01",
                                         "--vary=0x027D01:0xAA=1000..3000/60"});
    ASSERT_TRUE(far_sim.wait_for_output("tavrisk-sim: objects", 2000ms)) << far_sim.errors();
    const std::string socket = dir_ + "/two.sock";
    // The device is known by its address on the new link, not by far.addr, which belongs to the
    // interface that was taken down.
    auto far_battery = [](const json& m) { return object_of(m, "10.78.0.2", "0x027D01"); };
    {
        // Through the first interface alone the far segment stays out of reach.
        Process& one = lan_->spawn(host, {TAVRISK_BINARY, "-D", "-q", "--poll=60", "--time=100",
                                          "--control=" + socket, "--mp_if_addr=" + host.addr});
        // Finding the home battery shows that this service has searched and received answers. Only
        // then does the absence of the far device mean something.
        ASSERT_TRUE(wait_for_model([&](const json& m) { return object_of(m, home_->addr, "0x027D01") != nullptr; },
                                   8000ms, socket))
            << one.output() << one.errors();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(far_battery(state(socket)), nullptr);
        // The first service must end before the second starts on the same host, as both need port
        // 3610 and the same socket path.
        one.stop();
        unlink(socket.c_str());
    }
    Process& service = lan_->spawn(host, {TAVRISK_BINARY, "-D", "-q", "--poll=60", "--time=100", "--control=" + socket,
                                          "--mp_if_addr=" + host.addr, "--mp_if_addr=10.78.0.1"});
    ASSERT_TRUE(wait_for_model(
        [&](const json& m) { return object_of(m, home_->addr, "0x027D01") != nullptr && far_battery(m) != nullptr; },
        8000ms, socket))
        << service.output() << service.errors();
    // Its announcements come in through the second interface's membership.
    EXPECT_TRUE(wait_for_model(
        [&](const json& m) { return property_of(far_battery(m), "0xAA").value("origin", "") == "announcement"; },
        3000ms, socket));
    service.stop();
    unlink(socket.c_str());
}

TEST_F(ServiceLan, ADeviceWhoseAnnouncementsNeverArriveIsReportedOnceAsBehindBlockedMulticast)
{
    // The device's multicast goes out of a link that leads nowhere; its unicast answers still arrive.
    const Host& device = lan_->add_host("blocked");
    Process& sim = lan_->spawn(device, {TAVRISK_SIM_BINARY, "--time=100", "--object=0x027D01",
                                        "--vary=0x027D01:0xAA=1000..3000/60"});
    ASSERT_TRUE(sim.wait_for_output("tavrisk-sim: objects", 2000ms)) << sim.errors();
    // Both ends of this pair stay in the device's own namespace, so what goes into x0 never
    // reaches the LAN.
    lan_->ip(device, {"link", "add", "x0", "type", "veth", "peer", "name", "x1"});
    lan_->ip(device, {"link", "set", "x0", "up"});
    lan_->ip(device, {"link", "set", "x1", "up"});
    // Only the multicast route moves; the route to the LAN's own addresses is untouched, so polls
    // and their answers still pass.
    lan_->ip(device, {"route", "change", "224.0.0.0/4", "dev", "x0"});
    const Host& host = lan_->add_host("svc3");
    const std::string config = dir_ + "/blocked.conf";
    const std::string socket = dir_ + "/blocked.sock";
    FILE* file = std::fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "[[device]]\nname = \"battery\"\naddress = \"%s\"\neoj = \"0x027D01\"\n", device.addr.c_str());
    std::fclose(file);
    Process& service = lan_->spawn(host, {TAVRISK_BINARY, "-D", "-q", "--poll=1", "--time=100", "--config=" + config,
                                          "--control=" + socket, "--multicast-silence=2"});
    // The text ends at the hint, so it identifies the line for this one device whatever advice
    // follows.
    const std::string line = "tavrisk: multicast_blocked address=" + device.addr + " hint=";
    auto deadline = std::chrono::steady_clock::now() + 8000ms;
    while (service.errors().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const std::string errors = service.errors();
    ASSERT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_NE(errors.find("IGMP snooping"), std::string::npos) << errors;
    EXPECT_NE(errors.find("--mp_if_addr="), std::string::npos) << errors;
    std::this_thread::sleep_for(2500ms); // another silence: still one line
    const std::string later = service.errors();
    // The search starts one character past the first hit, which the assertion above has shown to
    // exist. Finding nothing more means the line was written once.
    EXPECT_EQ(later.find(line, later.find(line) + 1), std::string::npos) << later;
    bool flagged = false;
    for (const json& node : state(socket).value("nodes", json::array())) {
        if (node.value("address", "") == device.addr) {
            flagged = node.value("multicast_blocked", false);
        }
    }
    EXPECT_TRUE(flagged);
    service.stop();
    unlink(config.c_str());
    unlink(socket.c_str());
}

TEST_F(ServiceLan, FramesOfAClassOutsideTheClassTableAreSaidByTheClassicNodeAndNotByTheService)
{
    // An air conditioner announcing its set temperature every second.
    const Host& classic_host = lan_->add_host("classic");
    Process& classic = lan_->spawn(classic_host, {TAVRISK_BINARY, "-D", "-q", "--time=100"});
    (void)simulated_node("aircon", {"--object=0x013001", "--vary=0x013001:0xB3=18..30/4"});
    // The classic node's complaint proves that the frames are on the LAN. Without it, the silence
    // of the service below could simply mean that nothing was sent.
    ASSERT_TRUE(classic.wait_for_output("<tavrisk_responce_daemon>: not find anlzTbl\ntavrisk_responce_daemon Error! \n",
                                        5000ms))
        << classic.output();
    // Announced a few times more meanwhile: the service has heard them too.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(service_->output().find("not find anlzTbl"), std::string::npos) << service_->output();
    EXPECT_EQ(service_->output().find("tavrisk_responce_daemon Error!"), std::string::npos) << service_->output();
    EXPECT_TRUE(service_->running());

    // Under -d=0x0002 the service says them.
    const Host& watched = lan_->add_host("watched");
    Process& traced = lan_->spawn(watched, {TAVRISK_BINARY, "-D", "-q", "-d=0x0002", "--time=100", "--poll=60",
                                            "--control=" + dir_ + "/traced.sock"});
    EXPECT_TRUE(traced.wait_for_output("<tavrisk_responce_daemon>: not find anlzTbl\n", 5000ms)) << traced.output();
}

TEST_F(ServiceLan, AControlLineOverTheLimitIsRefusedAndTheClientDroppedHoweverItArrives)
{
    int fd = unix_connect(socket_);
    ASSERT_GE(fd, 0);
    // 4,161 bytes before the line end, in two writes with a pause between.
    const std::string line = "state " + std::string(4155, 'x');
    ASSERT_TRUE(write_all(fd, line.data(), 3000));
    // The pause lets the service read the first part by itself, so the length has to be judged
    // over several reads and not within one.
    std::this_thread::sleep_for(200ms);
    const std::string rest = line.substr(3000) + "\n";
    ASSERT_TRUE(write_all(fd, rest.data(), rest.size()));
    std::string reply;
    bool closed = false;
    auto deadline = std::chrono::steady_clock::now() + 3000ms;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        char chunk[512];
        // Here a wait without data gives -1, so 0 is left to mean that the service closed the
        // connection. The append below turns the -1 into a length of 0.
        ssize_t n = poll(&ready, 1, 50) > 0 ? read(fd, chunk, sizeof chunk) : -1;
        closed = n == 0;
        reply.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(fd);
    EXPECT_EQ(reply, "error line too long\n");
    EXPECT_TRUE(closed);
    // The service serves on.
    EXPECT_TRUE(has_value(state(), home_->addr, "0x027D01", "0xE4"));
}

TEST_F(ServiceLan, AOneShotCommandFindsTheServiceThroughItsConfigurationOrSaysThePortIsHeld)
{
    auto config_with_control = [&](const std::string& name, const std::string& control) {
        const std::string path = dir_ + "/" + name;
        FILE* file = std::fopen(path.c_str(), "w");
        // An EXPECT, since an ASSERT returns without a value and this lambda returns a string; the
        // null check then guards the writes.
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fprintf(file, "control = \"%s\"\n", control.c_str());
            std::fclose(file);
        }
        return path;
    };
    const std::vector<std::string> read_charge = {"-q", "--addr=" + home_->addr, "--eoj=0x027D01", "-r=0xE4"};
    auto with = [&](const std::string& option) {
        std::vector<std::string> command = read_charge;
        command.push_back(option);
        return command;
    };
    // The file that names the service's socket: the command goes through it.
    RunResult found = run_tavrisk({}, with("--config=" + config_with_control("right.conf", socket_)));
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_NE(found.out.find("72[%](0x48)"), std::string::npos) << found.out;

    // A file that names a socket where nothing answers: the port is held, and what to do is said.
    const std::string nowhere = dir_ + "/none.sock";
    RunResult missed = run_tavrisk({}, with("--config=" + config_with_control("wrong.conf", nowhere)));
    EXPECT_EQ(missed.status, 255);
    EXPECT_NE(missed.err.find("tavrisk: port 3610 is held, and no tavrisk service answers at " + nowhere +
                              ": --via=SOCKET sends through a service's control socket, --config=FILE finds it from "
                              "the service's configuration\n"),
              std::string::npos)
        << missed.err;
    // No configuration at all: the places of a system's service are tried, and the same is said.
    RunResult bare = run_tavrisk({}, read_charge);
    EXPECT_EQ(bare.status, 255);
    EXPECT_NE(bare.err.find("tavrisk: port 3610 is held, and no tavrisk service answers at "), std::string::npos)
        << bare.err;
    EXPECT_NE(bare.err.find("/run/tavrisk/tavrisk.sock"), std::string::npos) << bare.err;
}
