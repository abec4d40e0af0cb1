// The page's API as the service serves it, without a socket: who may read
// and write, what a write sends, which files are served and with what headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge/web_server.hpp"
#include "bridge/web_sessions.hpp"
#include "service/service_fixture.hpp"

namespace {

using json = nlohmann::json;

// The address the lamp's answer is said to come from; it also makes up the first part of the id
// below.
constexpr const char* LAMP = "10.0.0.7";
// A lamp's answer: on, light level 50 %, and its property maps (both settable).
constexpr const char* LAMP_ANSWER =
    "10 81 00 01 02 90 01 05 FF 01 72 05 80 01 30 B0 01 32 9D 01 00 9E 03 02 80 B0 9F 03 02 80 B0";
// The address with its dots turned into underscores, then the EOJ 02 90 01 from the answer above.
constexpr const char* LAMP_ID = "10_0_0_7_029001";

// Sets up a home with one lamp and a page served from a temporary directory. Requests go straight
// to the server's answer(), so no client connection is needed.
struct page_fixture {
    explicit page_fixture(web_options options = {})
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tavrisk-page-XXXXXX";
        root = mkdtemp(pattern);
        std::ofstream(root + "/index.html") << "<!doctype html><title>home</title>";
        std::ofstream(root + "/.secret.js") << "hidden";
        // The options are moved into the web server on the next line, so the root has to be set
        // before that.
        options.root = root;
        web = std::make_unique<web_server>(home.service, std::move(options));
        std::string error;
        EXPECT_TRUE(web->start(&server, &error)) << error;
        home.from(LAMP, LAMP_ANSWER);
    }
    ~page_fixture()
    {
        // rmdir removes only an empty directory, so both files go first. A test that adds a file
        // to the root must remove it as well.
        unlink((root + "/index.html").c_str());
        unlink((root + "/.secret.js").c_str());
        rmdir(root.c_str());
    }
    // Builds a request from the loopback address and returns the server's answer. Without headers
    // it carries no token, cookie or Host.
    http_response ask(std::string method, std::string path, std::string body = "", http_fields headers = {})
    {
        http_request request;
        request.method = method;
        request.path = path;
        request.body = std::move(body);
        request.headers = std::move(headers);
        request.client = "127.0.0.1";
        // The method and path move into members and the request is set again from there, so their
        // text outlives this call until the next ask replaces it.
        held_method = std::move(method);
        held_path = std::move(path);
        request.method = held_method;
        request.path = held_path;
        return server.answer(request);
    }
    // Throws when the session has no token: a read-only page gives null for csrf, which cannot be
    // read as a string.
    std::string token() { return json::parse(ask("GET", "/api/session").body)["csrf"].get<std::string>(); }
    // Compares names exactly, case included, and returns the first match or null. The pointer
    // leads into the response, so the response must be kept in a variable as long as the pointer
    // is used.
    static const std::string* header(const http_response& r, std::string_view name)
    {
        for (const auto& [key, value] : r.headers) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    }

    // Members are destroyed in reverse order, so the web server and the HTTP server go before the
    // home whose service and loop they were given. Keep home declared first.
    service_test::service_fixture home;
    http_server server{home.loop};
    std::unique_ptr<web_server> web;
    std::string root;
    std::string held_method;
    std::string held_path;
};

TEST(WebServer, AWriteNeedsTheTokenAndAValueThePropertyTakesBeforeAnythingIsSent)
{
    page_fixture page;
    const std::string token = page.token();
    const std::string level = std::string("/api/devices/") + LAMP_ID + "/properties/lightLevel";
    // The token is checked before the value: the first two rows hold a valid 40 and still get 403.
    // The out of range row spells the header in lower case and gets 400, so the name is matched
    // regardless of case.
    const struct {
        const char* what;
        std::string path;
        std::string body;
        http_fields headers;
        unsigned status;
        const char* error;
    } refused[] = {
        {"no token", level, R"({"value":40})", {}, 403, "a write needs the page's token (X-CSRF-Token)"},
        {"a wrong token", level, R"({"value":40})", {{"X-CSRF-Token", "0123"}}, 403, "a write needs the page's token (X-CSRF-Token)"},
        {"out of range", level, R"({"value":101})", {{"x-csrf-token", token}}, 400, "value 101 is outside 0..100 % for Light level (0xB0)"},
        {"not a value", level, R"({"value":[1]})", {{"X-CSRF-Token", token}}, 400, "the value of lightLevel is neither text nor a number"},
        {"more than a value", level, R"({"value":1,"x":2})", {{"X-CSRF-Token", token}}, 400, "the body is {\"value\": ...} and nothing else"},
        {"no such device", "/api/devices/nobody/properties/lightLevel", R"({"value":1})", {{"X-CSRF-Token", token}}, 404, "no device of that id"},
        {"no such action", std::string("/api/devices/") + LAMP_ID + "/lights", "", {{"X-CSRF-Token", token}}, 404, "no such action on a device"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        http_response answer = page.ask("PUT", c.path, c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(json::parse(answer.body).value("error", ""), c.error) << answer.body;
    }
    // A value in range as plain text: on its way, under a number its outcome will carry
    // (what reaches the device the LAN tests show).
    http_response sent = page.ask("PUT", level, "40", {{"X-CSRF-Token", token}});
    // 202 says that the write was accepted and sent, not that the lamp obeyed. Its number is 1
    // because the refused writes before it used up none.
    EXPECT_EQ(sent.status, 202u) << sent.body;
    EXPECT_EQ(json::parse(sent.body)["state"], "sent");
    EXPECT_EQ(json::parse(sent.body)["write"], 1);
    EXPECT_EQ(json::parse(sent.body)["properties"][0]["value"], "40");
    // Every refusal counts against the device on its row.
    json devices = json::parse(page.ask("GET", "/api/devices").body);
    for (const json& row : devices["devices"]) {
        // The 3 matches the rows that carried the token and named the lamp's lightLevel: out of
        // range, not a value, and more than a value. Writes without a good token and the unknown
        // action are not in the count, and any other device stays at 0.
        EXPECT_EQ(row["refused_writes"], row["id"] == LAMP_ID ? 3 : 0) << row.dump();
    }
}

TEST(WebServer, AReadOnlyPageOrOneWithAPasswordRefusesWhatItMayNot)
{
    web_options read_only;
    read_only.read_only = true;
    page_fixture page(read_only);
    // A page that may not write is given no token at all.
    EXPECT_TRUE(json::parse(page.ask("GET", "/api/session").body)["csrf"].is_null());
    // This write has no token either, yet the reason given is that the page is read-only, so that
    // check comes first.
    http_response write = page.ask("PUT", std::string("/api/devices/") + LAMP_ID + "/properties/lightLevel", "40");
    EXPECT_EQ(write.status, 403u);
    EXPECT_EQ(json::parse(write.body)["error"], "the page is read-only");
    EXPECT_EQ(page.ask("GET", "/api/devices").status, 200u);

    web_options locked;
    locked.password = "correct horse";
    page_fixture guarded(locked);
    EXPECT_EQ(guarded.ask("GET", "/api/devices").status, 401u);
    EXPECT_EQ(guarded.ask("GET", "/api/stream").status, 401u);
    EXPECT_EQ(guarded.ask("GET", "/").status, 200u); // the page itself holds nothing of the home
    http_response in = guarded.ask("POST", "/api/login", R"({"password":"correct horse"})");
    ASSERT_EQ(in.status, 200u) << in.body;
    const std::string* cookie = page_fixture::header(in, "Set-Cookie");
    ASSERT_NE(cookie, nullptr);
    EXPECT_NE(cookie->find("; HttpOnly; SameSite=Strict"), std::string::npos);
    // Keeps only the name=value part before the first semicolon, which is what a browser sends
    // back; the attributes stay behind.
    const std::string session = cookie->substr(0, cookie->find(';'));
    // The session must be found even when another cookie stands before it in the header.
    EXPECT_EQ(guarded.ask("GET", "/api/devices", "", {{"Cookie", "other=1; " + session}}).status, 200u);
    EXPECT_EQ(guarded.ask("GET", "/api/devices", "", {{"Cookie", "tavrisk_session=forged"}}).status, 401u);
}

TEST(WebServer, FilesComeFromTheRootAloneAndEveryAnswerCarriesTheSecurityHeaders)
{
    page_fixture page;
    // The hidden file exists in the root and still gets 404, the same answer as a name that is not
    // there, so the answer does not reveal it. With one slash taken off, //etc/passwd would still
    // be an absolute path.
    const struct {
        const char* path;
        unsigned status;
    } cases[] = {
        {"/", 200},           {"/index.html", 200},     {"/../index.html", 404}, {"/.secret.js", 404},
        {"//etc/passwd", 404}, {"/index.html.bak", 404}, {"/nothing.js", 404},    {"/javascript/chart.js/../x.js", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        http_response answer = page.ask("GET", c.path);
        EXPECT_EQ(answer.status, c.status);
        // Checked for each row, so the 404 answers have to carry the policy as well as the files.
        const std::string* policy = page_fixture::header(answer, "Content-Security-Policy");
        ASSERT_NE(policy, nullptr);
        EXPECT_NE(policy->find("script-src 'self';"), std::string::npos);
        EXPECT_EQ(policy->find("unsafe-inline"), std::string::npos);
    }
    EXPECT_EQ(page.ask("GET", "/").content_type, "text/html; charset=utf-8");
    // A name that is not this machine's, as a rebound page of another site sends it.
    EXPECT_EQ(page.ask("GET", "/api/devices", "", {{"Host", "evil.example:9611"}}).status, 403u);
    // The local names pass with a port attached. The requests above sent no Host at all and were
    // answered too.
    EXPECT_EQ(page.ask("GET", "/api/devices", "", {{"Host", "localhost:9611"}}).status, 200u);
    EXPECT_EQ(page.ask("GET", "/api/devices", "", {{"Host", "127.0.0.1:9611"}}).status, 200u);
}

TEST(WebServer, BeyondTheLoopbackThePageStartsOnlyWithAPasswordOrReadOnly)
{
    const struct {
        const char* address;
        bool read_only;
        const char* password;
        bool starts;
    } cases[] = {
        {"127.0.0.1", false, "", true},  {"127.0.0.53", false, "", true},   {"0.0.0.0", false, "", false},
        {"192.168.1.2", false, "", false}, {"192.168.1.2", true, "", true}, {"192.168.1.2", false, "pw", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        web_options options;
        options.where.address = c.address;
        options.read_only = c.read_only;
        options.password = c.password;
        // web_refusal gives the reason not to start, and an empty text means the page may start.
        EXPECT_EQ(web_refusal(options).empty(), c.starts) << web_refusal(options);
    }
}

TEST(WebSessions, WrongPasswordsFromOneAddressWaitLongerEachTimeOthersDoNot)
{
    web_sessions sessions("pw");
    // Time is passed in to each call, so the waits are tested without sleeping.
    const auto start = web_clock::now();
    std::string token;
    unsigned retry = 0;
    for (unsigned attempt = 0; attempt < WEB_LOGIN_FREE_TRIES; ++attempt) {
        EXPECT_EQ(sessions.login("10.0.0.9", "guess", start, &token, &retry), login_result::wrong);
    }
    // The last free try started a wait of 1 second. While it runs even the right password is
    // turned away, so a guess made then learns nothing.
    EXPECT_EQ(sessions.login("10.0.0.9", "pw", start, &token, &retry), login_result::too_many);
    EXPECT_EQ(retry, 1u);
    EXPECT_EQ(sessions.login("10.0.0.8", "pw", start, &token, &retry), login_result::ok); // another address
    // At 2 seconds the first wait is over and the guess is judged again. Being wrong, it doubles
    // the wait to 2 seconds, until second 4, which is why the right password fails at 2 and
    // succeeds at 5.
    EXPECT_EQ(sessions.login("10.0.0.9", "guess", start + std::chrono::seconds(2), &token, &retry), login_result::wrong);
    EXPECT_EQ(sessions.login("10.0.0.9", "pw", start + std::chrono::seconds(2), &token, &retry), login_result::too_many);
    EXPECT_EQ(retry, 2u);
    EXPECT_EQ(sessions.login("10.0.0.9", "pw", start + std::chrono::seconds(5), &token, &retry), login_result::ok);
    const std::string cookie = web_sessions::cookie(token, false);
    std::string found;
    EXPECT_TRUE(sessions.valid(&cookie, start + std::chrono::seconds(6), &found));
    EXPECT_EQ(found, token);
    // Eight days after the start is past the life of a session that was valid at 6 seconds.
    EXPECT_FALSE(sessions.valid(&cookie, start + std::chrono::hours(24 * 8), &found)); // expired
    sessions.logout(token);
    EXPECT_FALSE(sessions.valid(&cookie, start + std::chrono::seconds(7), &found));
}

TEST(WebEvents, APageThatFellBehindTheRingIsToldToLoadAgain)
{
    web_events events;
    std::shared_ptr<http_stream> stream = events.open_stream();
    ASSERT_NE(stream, nullptr);
    int woken = 0;
    stream->waker = [&] { ++woken; };
    std::string text;
    EXPECT_TRUE(stream->pull(&text));
    // A line that starts with a colon is a comment in an event stream, so the browser raises no
    // event for it.
    EXPECT_EQ(text, ": connected\n\n");
    events.note({{"kind", "found"}, {"device", "<b>lamp</b>"}});
    EXPECT_EQ(woken, 1);
    text.clear();
    stream->pull(&text);
    // rfind with position 0 tests for a prefix. The number stands both in the stream's id field
    // and inside the data.
    EXPECT_EQ(text.rfind("id: 1\nevent: event\ndata: {\"id\":1,", 0), 0u) << text;
    // The device name goes out as it came, since JSON does not escape angle brackets. Whatever
    // shows it has to treat it as text.
    EXPECT_NE(text.find("\"device\":\"<b>lamp</b>\""), std::string::npos);
    // Nothing is pulled during this loop, so more messages pile up than the ring holds and the
    // oldest unread ones are lost. The next pull must open with a reset instead of leaving a
    // silent gap.
    for (size_t i = 0; i < WEB_MESSAGES_MAX + 5; ++i) {
        events.send("values", {{"n", i}});
    }
    text.clear();
    stream->pull(&text);
    EXPECT_EQ(text.rfind("event: reset\n", 0), 0u) << text.substr(0, 80);
    // Only what was passed to note is kept as an event; the many "values" messages are not.
    EXPECT_EQ(events.events().size(), 1u);
}

} // namespace
