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
