// A small HTTP server in the node's loop, with a table of routes: libmicrohttpd
// on its external select, every one of its descriptors registered in the loop
// and its time-out a timer, no thread of its own. Few connections, a short
// time-out and little memory each, so that a client that never finishes costs
// a bounded amount. The library is opened only when a server starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/event_loop.hpp"

struct MHD_Daemon;
struct microhttpd_library;

struct http_request {
    std::string_view method; // GET for a HEAD too: the body is left out when sent
    std::string_view path;
    std::vector<std::pair<std::string, std::string>> args; // the query's, decoded, in order (at most 16)
};

struct http_response {
    unsigned status = 200;
    std::string content_type = "text/plain";
    std::string body;
};

using http_handler = std::function<http_response(const http_request& request)>;

// Why start() failed.
enum class http_start_status : uint8_t { started, no_library, bad_address, cannot_listen };

class http_server {
public:
    explicit http_server(event_loop& loop) : loop_(loop) {}
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Answers method (GET also answers HEAD) of exactly path; before or after start.
    void route(std::string method, std::string path, http_handler handler);

    // Listens on address (dotted IPv4) at port; with a failure, *why says more
    // (the loader's message, or the system's error).
    http_start_status start(const std::string& address, uint16_t port, std::string* why);

    // The answer the routes give to method and path (404 and 405 included).
    http_response answer(std::string_view method, std::string_view path,
                         std::vector<std::pair<std::string, std::string>> args = {}) const;
    // True when method of path is served: its body is worth reading.
    bool serves(std::string_view method, std::string_view path) const;

private:
    struct route_entry {
        std::string method;
        std::string path;
        http_handler handler;
    };
    struct watched {
        int fd;
        loop_id io;
        uint32_t interest;
    };
    // After every call into the library: its descriptors and time-out into the loop.
    void sync();
    void run(int fd, uint32_t events);

    event_loop& loop_;
    std::vector<route_entry> routes_;
    const microhttpd_library* library_ = nullptr;
    MHD_Daemon* daemon_ = nullptr;
    std::vector<watched> watched_;
    loop_id timer_ = 0;
};
