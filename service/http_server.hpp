// A small HTTP server in the node's loop, with a table of routes: libmicrohttpd
// on its external select, every one of its descriptors registered in the loop
// and its time-out a timer, no thread of its own. Few connections, a short
// time-out and little memory each, so that a client that never finishes costs
// a bounded amount. The library is opened only when a server starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/event_loop.hpp"

struct MHD_Daemon;
struct MHD_Connection;
struct microhttpd_library;

using http_fields = std::vector<std::pair<std::string, std::string>>;

struct http_request {
    std::string_view method; // GET for a HEAD too: the body is left out when sent
    std::string_view path;
    http_fields arguments; // the query's, decoded, in order
    http_fields headers;
    std::string body;      // at most the server's body limit
    std::string client;    // the peer's dotted address; empty when not known

    // The first argument of that name; empty when none.
    std::string_view argument(std::string_view name) const;
    // The header of that name (in any case); null when none.
    const std::string* header(std::string_view name) const;
};

// A body sent as it comes (Server-Sent Events): the server pulls what is
// ready whenever the client can take more, and waits while nothing is.
class http_stream {
public:
    virtual ~http_stream() = default;
    // Appends what is ready to *out; false once the stream has ended.
    virtual bool pull(std::string* out) = 0;
    // The owner says more is ready; nothing once the client has gone.
    void ready()
    {
        if (waker) {
            waker();
        }
    }
    // False once the client has gone.
    bool open() const { return static_cast<bool>(waker); }

    std::function<void()> waker; // set by the server while the client is there
};

struct http_response {
    http_response() = default;
    http_response(unsigned code, std::string type, std::string text)
        : status(code), content_type(std::move(type)), body(std::move(text))
    {
    }
    unsigned status = 200;
    std::string content_type = "text/plain";
    std::string body;
    http_fields headers;                  // more headers, in order
    std::shared_ptr<http_stream> stream;  // set: the body is the stream's
};

using http_handler = std::function<http_response(const http_request& request)>;

// Why start() failed.
enum class http_start_status : uint8_t { started, no_library, bad_address, cannot_listen };

// What a server allows; the defaults suit a scrape endpoint.
struct http_limits {
    unsigned connections = 8;
    unsigned per_address = 4;
    size_t body_max = 0;    // request bodies above this are refused with 413
    bool streams = false;   // routes may answer with a stream
    std::string tls_cert;   // PEM; with tls_key: HTTPS
    std::string tls_key;
};

class http_server {
public:
    explicit http_server(event_loop& loop) : loop_(loop) {}
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Answers method (GET also answers HEAD) of exactly path, or of every path
    // under it when path ends in "/*"; before or after start.
    void route(std::string method, std::string path, http_handler handler);
    // Widens what the server allows (before start): the larger of each.
    void allow(const http_limits& limits);

    // Listens on address (dotted IPv4) at port; with a failure, *why says more
    // (the loader's message, or the system's error).
    http_start_status start(const std::string& address, uint16_t port, std::string* why);
    bool started() const { return daemon_ != nullptr; }

    // The answer the routes give to a request (404 and 405 included).
    http_response answer(const http_request& request) const;
    http_response answer(std::string_view method, std::string_view path) const;
    // True when method of path is served: its body is worth reading.
    bool serves(std::string_view method, std::string_view path) const;

    // What the library needs of the server from its callbacks.
    struct stream_state;
    const microhttpd_library& library() const { return *library_; }
    const http_limits& limits() const { return limits_; }
    void stream_closed(stream_state* state);
    void stream_opened(stream_state* state) { streams_.push_back(state); }
    void run_soon();

private:
    struct route_entry {
        std::string method;
        std::string path;
        http_handler handler;
        bool matches(std::string_view asked_method, std::string_view asked_path) const;
    };
    struct watched {
        int fd;
        loop_id io;
        uint32_t interest;
    };
    // After every call into the library: its descriptors and time-out into the loop.
    void sync();
    void run(int fd, uint32_t events);
    void run_ready();

    event_loop& loop_;
    std::vector<route_entry> routes_;
    http_limits limits_;
    const microhttpd_library* library_ = nullptr;
    MHD_Daemon* daemon_ = nullptr;
    std::vector<watched> watched_;
    std::vector<stream_state*> streams_;
    std::vector<std::pair<int, uint32_t>> ready_; // descriptors ready this turn
    loop_id timer_ = 0;
    bool run_pending_ = false;
};
