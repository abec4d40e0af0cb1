// The HTTP server's route table, and a real request on the loopback served
// by nothing but the loop's turns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/http_server.hpp"

namespace {

http_handler page(std::string body)
{
    return [body](const http_request& request) {
        return http_response{200, "text/plain", std::string(request.method) + " " + body};
    };
}

TEST(HttpServer, RoutesAnswerTheirMethodAndPathOthersGet404Or405)
{
    event_loop loop;
    http_server server(loop);
    server.route("GET", "/metrics", page("metrics"));
    const struct {
        const char* method;
        const char* path;
        unsigned status;
        const char* body;
    } cases[] = {
        {"GET", "/metrics", 200, "GET metrics"},
        {"HEAD", "/metrics", 200, "GET metrics"}, // the body is left out when sent
        {"POST", "/metrics", 405, "only GET of /metrics\n"},
        {"GET", "/metrics/", 404, "only /metrics is served\n"},
        {"GET", "/other", 404, "only /metrics is served\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        http_response answer = server.answer(c.method, c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(server.serves(c.method, c.path), c.status == 200);
    }
    // A route more is one line.
    server.route("GET", "/api/state", page("state"));
    EXPECT_EQ(server.answer("GET", "/api/state").body, "GET state");
    EXPECT_EQ(server.answer("GET", "/nothing").body, "only /metrics, /api/state are served\n");
}

TEST(HttpServer, ARequestOnTheLoopbackIsServedByTheLoop)
{
    event_loop loop;
    http_server server(loop);
    server.route("GET", "/metrics", page("metrics"));
    // A port of this process's own, well away from the usual ones.
    const auto port = static_cast<uint16_t>(20000 + getpid() % 20000);
    std::string why;
    http_start_status started = server.start("127.0.0.1", port, &why);
    if (started == http_start_status::no_library) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(started, http_start_status::started) << why;
    EXPECT_GT(loop.descriptors(), 0u); // the listening socket

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    for (int turn = 0; turn < 200; ++turn) {
        loop.run_once(10);
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            reply.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break; // HTTP/1.0: the server closed after its answer
        }
    }
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nGET metrics"), std::string::npos) << reply;
    // The connection went; only the listener is watched again.
    for (int turn = 0; turn < 10 && loop.descriptors() > 1; ++turn) {
        loop.run_once(10);
    }
    EXPECT_EQ(loop.descriptors(), 1u);
}

} // namespace

namespace {

// A stream that gives what it is handed, then waits.
class handed_stream final : public http_stream {
public:
    bool pull(std::string* out) override
    {
        *out += ready_text;
        ready_text.clear();
        return !ended;
    }
    std::string ready_text;
    bool ended = false;
};

// A client of the server on the loopback at port, served by the loop's turns.
struct loop_client {
    int fd = -1;
    loop_client(uint16_t port, const std::string& request)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            (void)!write(fd, request.data(), request.size());
        }
    }
    ~loop_client() { close(fd); }
    // Turns the loop until the reply holds text (or the turns run out); the reply so far.
    std::string until(event_loop& loop, const std::string& text, int turns = 200)
    {
        for (int turn = 0; turn < turns && reply.find(text) == std::string::npos; ++turn) {
            loop.run_once(10);
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                reply.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            }
        }
        return reply;
    }
    std::string reply;
};

uint16_t own_port(unsigned offset) { return static_cast<uint16_t>(20000 + (static_cast<unsigned>(getpid()) + offset) % 20000); }

TEST(HttpServer, AStreamSendsWhatBecomesReadyAndWaitsBetween)
{
    event_loop loop;
    http_server server(loop);
    http_limits limits;
    limits.streams = true;
    server.allow(limits);
    auto stream = std::make_shared<handed_stream>();
    stream->ready_text = "first\n";
    server.route("GET", "/stream", [&](const http_request&) {
        http_response answer{200, "text/event-stream", ""};
        answer.stream = stream;
        return answer;
    });
    const uint16_t port = own_port(7);
    std::string why;
    http_start_status started = server.start("127.0.0.1", port, &why);
    if (started == http_start_status::no_library) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(started, http_start_status::started) << why;
    loop_client client(port, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.until(loop, "first\n").find("first\n"), std::string::npos) << client.reply;
    EXPECT_TRUE(stream->open());
    // Nothing ready: the connection waits without the loop spinning on it.
    for (int turn = 0; turn < 5; ++turn) {
        loop.run_once(10);
    }
    stream->ready_text = "second\n";
    stream->ready();
    EXPECT_NE(client.until(loop, "second\n").find("second\n"), std::string::npos) << client.reply;
    stream->ended = true;
    stream->ready();
    client.until(loop, "\r\n0\r\n\r\n");
    EXPECT_NE(client.reply.find("\r\n0\r\n\r\n"), std::string::npos) << client.reply; // the chunked end
}

TEST(HttpServer, BodiesHeadersAndArgumentsReachTheRouteWithinTheLimit)
{
    event_loop loop;
    http_server server(loop);
    http_limits limits;
    limits.body_max = 16;
    server.allow(limits);
    server.route("PUT", "/things/*", [](const http_request& request) {
        const std::string* token = request.header("x-token");
        return http_response{200, "text/plain",
                             std::string(request.path) + "|" + std::string(request.argument("a")) + "|" +
                                 (token != nullptr ? *token : "-") + "|" + request.body};
    });
    const uint16_t port = own_port(11);
    std::string why;
    http_start_status started = server.start("127.0.0.1", port, &why);
    if (started == http_start_status::no_library) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(started, http_start_status::started) << why;
    {
        loop_client client(port, "PUT /things/x%2Fy?a=1%202 HTTP/1.0\r\nX-Token: t\r\nContent-Length: 5\r\n\r\nhello");
        client.until(loop, "hello");
        EXPECT_NE(client.reply.find("\r\n\r\n/things/x/y|1 2|t|hello"), std::string::npos) << client.reply;
    }
    {
        loop_client client(port, "PUT /things/a HTTP/1.0\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'z'));
        client.until(loop, "bytes");
        EXPECT_EQ(client.reply.rfind("HTTP/1.1 413", 0), 0u) << client.reply;
    }
    {
        loop_client client(port, "GET /things/a HTTP/1.0\r\n\r\n");
        client.until(loop, "of /things/*");
        EXPECT_EQ(client.reply.rfind("HTTP/1.1 405", 0), 0u) << client.reply;
        EXPECT_NE(client.reply.find("Allow: PUT"), std::string::npos) << client.reply;
    }
}

} // namespace
