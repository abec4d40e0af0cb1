// The home page on the virtual LAN: the service serves it on the controller's
// loopback, a headless Chromium in the controller's namespace opens it
// (tests/web/browser_check.py, Selenium), and the LAN shows what the page did:
// a write reaches the simulated device, a refused one sends nothing. The API's
// answers are held against docs/openapi.yaml; hostile requests get clear errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/lan_capture.hpp"
#include "lan/lan_support.hpp"
#include "lan/virtual_lan.hpp"

using namespace std::chrono_literals;
using tavrisk_test::Host;
using tavrisk_test::LanCapture;
using tavrisk_test::Process;
using tavrisk_test::RunResult;

namespace {

using json = nlohmann::json;

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr const char* CHROMEDRIVER = "/usr/bin/chromedriver";
constexpr uint16_t WEB_PORT = 9611;
const std::string BROWSER_CHECK = std::string(TAVRISK_SOURCE_DIR) + "/tests/web/browser_check.py";
const std::string OPENAPI = std::string(TAVRISK_SOURCE_DIR) + "/docs/openapi.yaml";

bool installed(const char* path) { return access(path, X_OK) == 0; }

std::string id_of(const Host& host, const std::string& eoj)
{
    std::string id = host.addr;
    std::replace(id.begin(), id.end(), '.', '_');
    return id + "_" + eoj;
}

class WebLan : public tavrisk_test::ControllerLan {
protected:
    void SetUp() override
    {
        ControllerLan::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        char pattern[] = "/tmp/tavrisk-web-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        energy_ = &simulated_node("energy", {"--object=0x027D01", "--object=0x027901", "--object=0x028801",
                                             "--set=0x027D01:0xE4=72", "--vary=0x027D01:0xD3=-800..1500/1"});
        lamp_ = &simulated_node("lamp", {"--object=0x029001"});
    }
    void TearDown() override
    {
        lan_.reset();
        for (const char* file : {"/tavrisk.sock", "/password"}) {
            unlink((dir_ + file).c_str());
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
        }
    }

    Process& start_service(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{TAVRISK_BINARY, "-D", "-q", "--poll=1", "--time=100",
                                      "--control=" + dir_ + "/tavrisk.sock"};
        argv.insert(argv.end(), options.begin(), options.end());
        return lan_->spawn(*controller_, argv);
    }

    // A request on the controller's namespace to address at the page's port: the whole answer.
    std::string http(const std::string& request, const std::string& address = "127.0.0.1")
    {
        auto inside = lan_->enter(*controller_);
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(WEB_PORT);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        std::string answer;
        timeval wait{5, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            size_t sent = 0;
            while (sent < request.size()) {
                ssize_t n = send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break; // the server closed on what it would not take
                }
                sent += static_cast<size_t>(n);
            }
            char buffer[4096];
            for (ssize_t n; (n = read(sock, buffer, sizeof buffer)) > 0;) {
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
        close(sock);
        return answer;
    }
    static json body_of(const std::string& answer)
    {
        size_t start = answer.find("\r\n\r\n");
        return start == std::string::npos ? json() : json::parse(answer.substr(start + 4), nullptr, false);
    }

    // Until the service's page lists count objects (its discovery done), at most 10 s.
    bool serving(size_t count, const std::string& address = "127.0.0.1")
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            json devices = body_of(http("GET /api/devices HTTP/1.0\r\n\r\n", address));
            if (devices.is_object() && devices["devices"].size() >= count) {
                return true;
            }
            usleep(100000);
        }
        return false;
    }

    // The browser's stages on the page at url: one JSON object per stage, by name.
    std::map<std::string, json> browse(const std::vector<std::string>& arguments, const std::string& url)
    {
        std::vector<std::string> argv{PYTHON, BROWSER_CHECK, "--url", url, "--shots", TAVRISK_WEB_SHOTS};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunResult run = lan_->run(*controller_, argv, 90000ms);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::map<std::string, json> stages;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            json stage = json::parse(line, nullptr, false);
            if (stage.is_object() && stage.contains("stage")) {
                stages[stage["stage"].get<std::string>()] = stage;
            }
        }
        return stages;
    }

    bool browser_missing(std::string* why) const
    {
        for (const char* program : {PYTHON, CHROMIUM, CHROMEDRIVER}) {
            if (!installed(program)) {
                *why = std::string(program) + " is missing (Debian: chromium, chromium-driver, python3-selenium)";
                return true;
            }
        }
        if (system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0) {
            *why = "python3-selenium is missing";
            return true;
        }
        return false;
    }

    std::string dir_;
    const Host* energy_ = nullptr;
    const Host* lamp_ = nullptr;
};

TEST_F(WebLan, ThePageShowsTheHomeLiveAndWritesWithReadBackWhileRefusalsSendNothing)
{
    std::string why;
    if (browser_missing(&why)) {
        GTEST_SKIP() << why;
    }
    Process& service = start_service({"--web=127.0.0.1:" + std::to_string(WEB_PORT)});
    ASSERT_TRUE(serving(6)) << service.errors(); // two node profiles, four objects
    const std::string url = "http://127.0.0.1:" + std::to_string(WEB_PORT) + "/";
    const std::string battery = id_of(*energy_, "027d01");
    const std::string lamp = id_of(*lamp_, "029001");

    // Every object listed; a varied value replaced on the open page without a reload.
    auto seen = browse({"--stage", "list,live", "--device", battery, "--key",
                        "instantaneousChargingAndDischargingElectricPower"}, url);
    ASSERT_TRUE(seen.count("list") && seen.count("live") && seen.count("home"));
    EXPECT_EQ(seen["list"]["shown"], seen["list"]["expected"]);
    EXPECT_EQ(seen["list"]["shown"].size(), 6u);
    EXPECT_TRUE(seen["home"]["ready"].get<bool>());
    EXPECT_TRUE(seen["live"]["changed"].is_string()) << seen["live"].dump();
    EXPECT_TRUE(seen["live"]["same_page"].get<bool>());

    // Out of range: the reason on the page, and not one write on the LAN.
    {
        LanCapture capture(*lan_);
        ASSERT_TRUE(capture.open());
        auto refused = browse({"--stage", "refuse", "--device", lamp, "--key", "lightLevel", "--refused-value", "150"}, url);
        EXPECT_EQ(refused["refuse"]["outcome"], "refused: value 150 is outside 0..100 % for Light level (0xB0)");
        EXPECT_EQ(capture.writes_from(controller_->addr, 500ms), 0);
    }

    // In range: confirmed by the read-back on the page, and the device holds it (a one-shot Get).
    auto written = browse({"--stage", "write,energy", "--device", lamp, "--key", "lightLevel", "--value", "40"}, url);
    EXPECT_EQ(written["write"]["outcome"], "confirmed: reads back 40");
    EXPECT_EQ(written["write"]["shown"], "40 %");
    RunResult get = lan_->run(lan_->add_host("lone"),
                              {TAVRISK_BINARY, "-q", "--addr=" + lamp_->addr, "--any-class", "--eoj=0x029001", "-r=0xB0", "--json"},
                              5000ms);
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.out.find("\"edt\":\"28\""), std::string::npos) << get.out;

    // The energy page says what the history says: here, that there is none, and nothing else.
    if (written["energy"]["status"] == 200) {
        EXPECT_EQ(written["energy"]["totals"], written["energy"]["expected"]);
    } else {
        EXPECT_EQ(written["energy"]["note"], "No energy per day: history is off: this service keeps no history.");
    }

    // Every answer the page reads follows the API's document.
    auto checked = browse({"--stage", "openapi", "--device", lamp, "--key", "lightLevel", "--openapi", OPENAPI}, url);
    EXPECT_EQ(checked["openapi"]["failures"], json::array()) << checked["openapi"].dump();
}

TEST_F(WebLan, BeyondTheLoopbackThePageNeedsAPasswordOrReadOnly)
{
    const std::string on_lan = "--web=" + controller_->addr + ":" + std::to_string(WEB_PORT);
    // No password, not read-only: the service refuses to start, and says how.
    RunResult refused = lan_->run(*controller_, {TAVRISK_BINARY, "-D", "-q", "--time=100", on_lan,
                                                 "--control=" + dir_ + "/tavrisk.sock"},
                                  10000ms);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("needs a password"), std::string::npos) << refused.err;

    // Read-only: it serves, and every write is refused.
    {
        Process& service = start_service({on_lan, "--web-read-only"});
        ASSERT_TRUE(serving(3, controller_->addr)) << service.errors();
        std::string put = http("PUT /api/devices/" + id_of(*lamp_, "029001") +
                                   "/properties/lightLevel HTTP/1.0\r\nContent-Length: 12\r\n\r\n{\"value\":40}",
                               controller_->addr);
        EXPECT_EQ(put.rfind("HTTP/1.1 403", 0), 0u) << put;
        EXPECT_EQ(body_of(put)["error"], "the page is read-only");
        service.stop();
    }

    // A password from a file: nothing without a login, and the page asks for one.
    const std::string password_file = dir_ + "/password";
    std::ofstream(password_file) << "correct horse\n";
    chmod(password_file.c_str(), 0600);
    Process& service = start_service({on_lan, "--web-password-file=" + password_file});
    std::string answer;
    for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
        answer = http("GET /api/devices HTTP/1.0\r\n\r\n", controller_->addr);
        usleep(100000);
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer << service.errors();
    std::string why;
    if (browser_missing(&why)) {
        GTEST_SKIP() << why;
    }
    auto seen = browse({"--stage", "login", "--password", "correct horse"},
                       "http://" + controller_->addr + ":" + std::to_string(WEB_PORT) + "/");
    ASSERT_TRUE(seen.count("login"));
    EXPECT_EQ(seen["login"]["api_without"], 401);
    EXPECT_TRUE(seen["login"]["form"].get<bool>());
    EXPECT_EQ(seen["login"]["wrong"], "wrong password");
    EXPECT_TRUE(seen["login"]["inside"].get<bool>());
    EXPECT_EQ(seen["login"]["http_only"], true);
    EXPECT_EQ(seen["login"]["same_site"], "Strict");
}

TEST_F(WebLan, HostileRequestsGetClearErrorsAtBoundedCostAndTheNodeKeepsServing)
{
    const std::string on_lan = "--web=" + controller_->addr + ":" + std::to_string(WEB_PORT);
    const std::string password_file = dir_ + "/password";
    std::ofstream(password_file) << "correct horse\n";
    chmod(password_file.c_str(), 0600);
    Process& service = start_service({"--web=127.0.0.1:" + std::to_string(WEB_PORT)});
    ASSERT_TRUE(serving(3)) << service.errors();
    const std::string lamp = "/api/devices/" + id_of(*lamp_, "029001");
    const std::string token = body_of(http("GET /api/session HTTP/1.0\r\n\r\n"))["csrf"];
    auto put = [&](const std::string& path, const std::string& body, const std::string& headers) {
        return http("PUT " + path + " HTTP/1.0\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    };
    const std::string with_token = "X-CSRF-Token: " + token + "\r\n";
    LanCapture capture(*lan_);
    ASSERT_TRUE(capture.open());
    const struct {
        const char* what;
        std::string answer;
        const char* status;
    } cases[] = {
        {"not HTTP", http("HELLO THERE\r\n\r\n"), "HTTP/1.1 400"},
        {"huge header", http("GET /api/devices HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"),
         "HTTP/1.1 431"},
        {"huge body", put(lamp + "/properties/lightLevel", std::string(64 * 1024, '{'), with_token), "HTTP/1.1 413"},
        {"unknown route", http("GET /api/nothing-here HTTP/1.0\r\n\r\n"), "HTTP/1.1 404"},
        {"path out of the root", http("GET /../../etc/passwd HTTP/1.0\r\n\r\n"), "HTTP/1.1 404"},
        {"unknown device", put("/api/devices/nobody/properties/lightLevel", "{\"value\":1}", with_token), "HTTP/1.1 404"},
        {"no token", put(lamp + "/properties/lightLevel", "{\"value\":40}", ""), "HTTP/1.1 403"},
        {"out of range", put(lamp + "/properties/lightLevel", "{\"value\":101}", with_token), "HTTP/1.1 400"},
        {"read-only property", put(lamp + "/properties/0x82", "{\"value\":\"0x00004A00\"}", with_token), "HTTP/1.1 400"},
        {"script as value",
         put(lamp + "/properties/operationStatus", "{\"value\":\"<script>alert(1)</script>\"}", with_token),
         "HTTP/1.1 400"},
        {"another site's name (rebinding)", http("GET /api/devices HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"),
         "HTTP/1.1 403"},
    };
    // Bytes that are no request at all are dropped with the connection: the library answers nothing.
    EXPECT_EQ(http(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer.rfind(c.status, 0), 0u) << c.answer.substr(0, 300);
    }
    // A value with script in it comes back as JSON text, never as markup.
    json refusal = body_of(cases[9].answer);
    EXPECT_EQ(refusal["properties"][0]["value"], "<script>alert(1)</script>");
    EXPECT_EQ(cases[9].answer.find("Content-Type: application/json"), cases[9].answer.find("Content-Type:"));
    EXPECT_NE(cases[9].answer.find("Content-Security-Policy: default-src 'self'; script-src 'self'"), std::string::npos);
    EXPECT_EQ(capture.writes_from(controller_->addr, 500ms), 0);

    // A client that opens a connection and says nothing costs a connection for a while, not the service.
    {
        int idle = -1;
        {
            auto inside = lan_->enter(*controller_);
            idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(WEB_PORT);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(idle, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        }
        EXPECT_EQ(http("GET /api/devices HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
        close(idle);
    }
    // The ECHONET Lite side kept serving.
    EXPECT_TRUE(tavrisk_test::wait_until_serving(*lan_, lan_->add_host("lone"), *controller_));
    service.stop();

    // Wrong passwords many times: slowed down, then refused for a while.
    Process& locked = start_service({on_lan, "--web-password-file=" + password_file});
    std::string last;
    for (int attempt = 0; attempt < 60 && last.empty(); ++attempt) {
        last = http("GET /api/session HTTP/1.0\r\n\r\n", controller_->addr);
        usleep(100000);
    }
    ASSERT_FALSE(last.empty()) << locked.errors();
    for (int attempt = 0; attempt < 7; ++attempt) {
        const std::string body = "{\"password\":\"guess " + std::to_string(attempt) + "\"}";
        last = http("POST /api/login HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    controller_->addr);
    }
    EXPECT_EQ(last.rfind("HTTP/1.1 429", 0), 0u) << last;
    EXPECT_NE(last.find("Retry-After: "), std::string::npos) << last;
    const std::string right = "{\"password\":\"correct horse\"}";
    std::string still = http("POST /api/login HTTP/1.0\r\nContent-Length: " + std::to_string(right.size()) +
                                 "\r\n\r\n" + right,
                             controller_->addr);
    EXPECT_EQ(still.rfind("HTTP/1.1 429", 0), 0u) << still; // even the right one, until the wait is over
}

TEST_F(WebLan, OverHttpsThePageAndMetricsShareOneServer)
{
    if (!installed("/usr/bin/openssl")) {
        GTEST_SKIP() << "openssl is missing";
    }
    const std::string script = "set -e; cd " + dir_ +
                               "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                               " -keyout web.key -out web.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    RunResult made = lan_->run(*controller_, {"/bin/sh", "-c", script}, 20000ms);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string port = std::to_string(WEB_PORT);
    Process& service = start_service({"--web=127.0.0.1:" + port, "--metrics=127.0.0.1:" + port,
                                      "--web-cert=" + dir_ + "/web.pem", "--web-key=" + dir_ + "/web.key"});
    // Python's TLS client, trusting the test's certificate: what each path answers, with its type.
    const std::string client =
        "import ssl, sys, time, urllib.request\n"
        "ctx = ssl.create_default_context(cafile='" + dir_ + "/web.pem')\n"
        "for attempt in range(50):\n"
        "    try:\n"
        "        for path in ('api/session', 'metrics'):\n"
        "            r = urllib.request.urlopen('https://127.0.0.1:" + port + "/' + path, context=ctx, timeout=5)\n"
        "            print(path, r.status, r.headers['Content-Type'])\n"
        "        sys.exit(0)\n"
        "    except OSError as error:\n"
        "        print(error, file=sys.stderr)\n"
        "        time.sleep(0.1)\n"
        "sys.exit(1)\n";
    RunResult fetched = lan_->run(*controller_, {PYTHON, "-c", client}, 20000ms);
    EXPECT_EQ(fetched.status, 0) << fetched.err << service.errors();
    EXPECT_NE(fetched.out.find("api/session 200 application/json"), std::string::npos) << fetched.out;
    EXPECT_NE(fetched.out.find("metrics 200 text/plain"), std::string::npos) << fetched.out;
    // Plain HTTP on the HTTPS port gets nothing served.
    EXPECT_EQ(http("GET /api/session HTTP/1.0\r\n\r\n").find("\"csrf\""), std::string::npos);
    for (const char* file : {"/web.key", "/web.pem"}) {
        unlink((dir_ + file).c_str());
    }
}

} // namespace
