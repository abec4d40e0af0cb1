/*
 * Turns libmicrohttpd's external select interface into watches and a timer of the event loop.
 * start() creates the daemon, and from then on a ready descriptor reaches run() and an expired
 * time-out reaches the timer's callback. Both hand select sets to the library, which calls
 * access() for a request, and access() gets its reply from the route table through answer(). Each
 * such turn ends in sync(), because the library may have opened, closed or changed descriptors
 * meanwhile and the loop would otherwise watch a stale set.
 */
#include "service/http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>

#include "service/loaded_libraries.hpp"

namespace {

// Eight connections of 16 KiB bound the connection memory at 128 KiB, and one address can hold
// only half of the slots.
constexpr unsigned CONNECTIONS_MAX = 8;
constexpr unsigned CONNECTIONS_PER_ADDRESS_MAX = 4;
constexpr unsigned CONNECTION_TIMEOUT_S = 5;
// The type matters: the daemon's options are variadic, and the memory limit is read as a size_t
// while the other limits here are read as unsigned int. The compiler does not check this.
constexpr size_t CONNECTION_MEMORY = 16 * 1024;
// The longest pause between two library runs while it reports a time-out.
constexpr uint64_t IDLE_CHECK_MS = 1000;

// The access handler is a plain function: it finds the library here.
const microhttpd_library* http_library = nullptr;

// The three sets the library's select calls take, empty.
struct select_sets {
    fd_set readable;
    fd_set writable;
    // The exception set: the library's calls take one, but nothing here sets or reads a bit of it.
    fd_set unused;
    select_sets()
    {
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&unused);
    }
};

// A route's method matches the request's; a HEAD is served as a GET.
bool method_matches(std::string_view route, std::string_view asked)
{
    // A route for "GET" matches an asked "HEAD", but one for "POST" does not. The comparison is
    // case-sensitive.
    return route == asked || (route == "GET" && asked == "HEAD");
}

// Longer keys and values are cut and surplus arguments dropped; neither makes the request fail.
constexpr size_t QUERY_ARGS_MAX = 16;
constexpr size_t QUERY_ARG_MAX = 256;

// One argument of the query, as the library decoded it; the rest left once there are enough.
MHD_Result take_arg(void* into, MHD_ValueKind, const char* key, const char* value)
{
    auto* args = static_cast<std::vector<std::pair<std::string, std::string>>*>(into);
    if (args->size() >= QUERY_ARGS_MAX) {
        // MHD_NO only ends the iteration: a 17th argument is not seen, yet the request is still
        // answered.
        return MHD_NO;
    }
    // An argument without "=" comes with a null value, which a string_view must not be built from;
    // it becomes an empty string.
    std::string_view k(key != nullptr ? key : "");
    std::string_view v(value != nullptr ? value : "");
    args->emplace_back(std::string(k.substr(0, QUERY_ARG_MAX)), std::string(v.substr(0, QUERY_ARG_MAX)));
    return MHD_YES;
}

// The library calls this several times per request: once after the headers, once per piece of body
// and once at the end. For a served route with a body in two pieces that is mark, drop, drop,
// answer. A request no route serves is answered on the first call, without waiting for its body.
MHD_Result access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* upload_size, void** request_state)
{
    const auto* server = static_cast<const http_server*>(self);
    const microhttpd_library& http = *http_library;
    if (server->serves(method, url)) {
        // A non-null state marks the request as begun. The address of the static is enough, so
        // requests can share it and nothing needs freeing.
        if (*request_state == nullptr) {
            // The headers came; the answer follows once any body has been read.
            static int started;
            *request_state = &started;
            return MHD_YES;
        }
        // Setting the size to zero tells the library that the whole piece was consumed.
        if (*upload_size != 0) {
            *upload_size = 0; // whatever body came is dropped
            return MHD_YES;
        }
    }
    std::vector<std::pair<std::string, std::string>> args;
    http.get_connection_values(connection, MHD_GET_ARGUMENT_KIND, take_arg, &args);
    http_response answer = server->answer(method, url, std::move(args));
    // The body must be copied, since answer dies on return while the library may still be sending.
    MHD_Response* response = http.create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    http.add_response_header(response, "Content-Type", answer.content_type.c_str());
    if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        http.add_response_header(response, "Allow", "GET, HEAD");
    }
    MHD_Result queued = http.queue_response(connection, answer.status, response);
    // Queueing takes a reference of its own, so this one is released whether or not queueing
    // worked.
    http.destroy_response(response);
    return queued;
}

} // namespace

http_server::~http_server()
{
    // The watches leave the loop before the daemon stops, because stopping closes the descriptors
    // they refer to.
    for (const watched& w : watched_) {
        loop_.remove(w.io);
    }
    loop_.remove(timer_);
    if (daemon_ != nullptr) {
        library_->stop_daemon(daemon_);
    }
}

void http_server::route(std::string method, std::string path, http_handler handler)
{
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

bool http_server::serves(std::string_view method, std::string_view path) const
{
    return std::any_of(routes_.begin(), routes_.end(),
                       [&](const route_entry& r) { return r.path == path && method_matches(r.method, method); });
}

http_response http_server::answer(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>> args) const
{
    // The first matching route in order of registration wins. The request only views method and
    // path, so a handler that keeps them must copy them.
    for (const route_entry& r : routes_) {
        if (r.path == path && method_matches(r.method, method)) {
            return r.handler({method == "HEAD" ? std::string_view("GET") : method, path, std::move(args)});
        }
    }
    http_response refusal;
    std::vector<std::string_view> methods;
    std::vector<std::string_view> paths;
    for (const route_entry& r : routes_) {
        if (r.path == path) {
            methods.push_back(r.method);
        }
        // A path registered for several methods is named once in the refusal.
        if (std::find(paths.begin(), paths.end(), r.path) == paths.end()) {
            paths.push_back(r.path);
        }
    }
    auto joined = [](const std::vector<std::string_view>& words) {
        std::string text;
        for (std::string_view word : words) {
            text += (text.empty() ? "" : ", ") + std::string(word);
        }
        return text;
    };
    // With GET routes for /a and /b, POST /a gives 405 and "only GET of /a", while GET /c gives
    // 404 and "only /a, /b are served".
    if (!methods.empty()) {
        refusal.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        refusal.body = "only " + joined(methods) + " of " + std::string(path) + "\n";
    } else {
        refusal.status = MHD_HTTP_NOT_FOUND;
        refusal.body = "only " + joined(paths) + (paths.size() == 1 ? " is" : " are") + " served\n";
    }
    return refusal;
}

http_start_status http_server::start(const std::string& address, uint16_t port, std::string* why)
{
    library_ = open_microhttpd(why);
    if (library_ == nullptr) {
        return http_start_status::no_library;
    }
    http_library = library_;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    // Only a numeric IPv4 address passes; a host name ends here, before any socket is opened.
    if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
        return http_start_status::bad_address;
    }
    // No flags: no thread of its own; the loop runs it.
    daemon_ = library_->start_daemon(MHD_NO_FLAG, port, nullptr, nullptr, access, this,
                                     MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&bound),
                                     MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS_MAX,
                                     MHD_OPTION_PER_IP_CONNECTION_LIMIT, CONNECTIONS_PER_ADDRESS_MAX,
                                     MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S,
                                     MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
                                     MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                                     MHD_OPTION_END);
    // errno may still be 0 after a failed start, in which case the address is reported as in use.
    if (daemon_ == nullptr) {
        *why = std::strerror(errno != 0 ? errno : EADDRINUSE);
        return http_start_status::cannot_listen;
    }
    // The empty sets say that no descriptor is ready, but still give the library a turn to drop
    // connections past their time-out. The timer has to exist before the first sync(), which arms
    // it.
    timer_ = loop_.add_timer(LOOP_NEVER, 0, [this] {
        select_sets none;
        library_->run_from_select(daemon_, &none.readable, &none.writable, &none.unused);
        sync();
    });
    sync();
    return http_start_status::started;
}

void http_server::run(int fd, uint32_t events)
{
    select_sets ready;
    // The library's descriptors fit its sets: it refuses a connection that would not.
    if ((events & LOOP_CLOSED) == 0 && fd < FD_SETSIZE) {
        // An error is passed on as readable, so that the library's next read meets it.
        if ((events & (LOOP_READ | LOOP_ERROR)) != 0) {
            FD_SET(fd, &ready.readable);
        }
        if ((events & LOOP_WRITE) != 0) {
            FD_SET(fd, &ready.writable);
        }
    }
    library_->run_from_select(daemon_, &ready.readable, &ready.writable, &ready.unused);
    sync();
}

void http_server::sync()
{
    select_sets wanted;
    MHD_socket highest = -1;
    if (library_->get_fdset2(daemon_, &wanted.readable, &wanted.writable, &wanted.unused, &highest, FD_SETSIZE) !=
        MHD_YES) {
        highest = -1; // nothing to watch until the next run
    }
    auto interest_of = [&](int fd) {
        return (FD_ISSET(fd, &wanted.readable) ? LOOP_READ : 0u) | (FD_ISSET(fd, &wanted.writable) ? LOOP_WRITE : 0u);
    };
    // Descriptors the library let go leave the loop; the others take their interest.
    std::erase_if(watched_, [&](watched& w) {
        // A descriptor above the highest is in no set. When the query failed, highest is -1 and
        // every watch is dropped.
        uint32_t interest = w.fd <= highest ? interest_of(w.fd) : 0u;
        if (interest == 0) {
            loop_.remove(w.io);
            return true;
        }
        if (interest != w.interest) {
            (void)loop_.set_interest(w.io, interest);
            w.interest = interest;
        }
        return false;
    });
    for (int fd = 0; fd <= highest; ++fd) {
        uint32_t interest = interest_of(fd);
        if (interest == 0 ||
            std::any_of(watched_.begin(), watched_.end(), [fd](const watched& w) { return w.fd == fd; })) {
            continue;
        }
        loop_id io = loop_.add_io(fd, interest, [this](int ready, uint32_t events) { run(ready, events); });
        // A descriptor the loop did not take is not recorded, so the next sync() tries it again.
        if (io != 0) {
            watched_.push_back({fd, io, interest});
        }
    }
    // A reported wait of 5000 ms arms the timer 1000 ms ahead and one of 200 ms arms it 200 ms
    // ahead; with no time-out pending it sleeps.
    MHD_UNSIGNED_LONG_LONG wait = 0;
    (void)loop_.set_timer(timer_, library_->get_timeout(daemon_, &wait) == MHD_YES
                                      ? now_msec() + std::min<uint64_t>(wait, IDLE_CHECK_MS)
                                      : LOOP_NEVER);
}
