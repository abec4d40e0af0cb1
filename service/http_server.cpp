#include "service/http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>

#include "service/loaded_libraries.hpp"

namespace {

constexpr unsigned CONNECTION_TIMEOUT_S = 5;
constexpr size_t CONNECTION_MEMORY = 16 * 1024;
constexpr uint64_t IDLE_CHECK_MS = 1000;
constexpr size_t STREAM_BLOCK = 8 * 1024;

// The access handler is a plain function: it finds the library here.
const microhttpd_library* http_library = nullptr;

// The three sets the library's select calls take, empty.
struct select_sets {
    fd_set readable;
    fd_set writable;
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
    return route == asked || (route == "GET" && asked == "HEAD");
}

bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// What a request holds between the library's calls: the body as it comes.
struct pending_request {
    std::string body;
    bool too_large = false;
};

MHD_Result collect_field(void* fields, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<http_fields*>(fields)->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

void request_completed(void*, MHD_Connection*, void** request_state, MHD_RequestTerminationCode)
{
    delete static_cast<pending_request*>(*request_state);
    *request_state = nullptr;
}

} // namespace

struct http_server::stream_state {
    http_server* server;
    MHD_Connection* connection;
    std::shared_ptr<http_stream> stream;
    std::string pending;
    size_t sent = 0; // of pending
    bool suspended = false;
};

namespace {

// The library asks for more of a stream: what is ready, else the connection
// waits suspended until the stream's owner says more is.
ssize_t read_stream(void* cls, uint64_t, char* buffer, size_t max)
{
    auto* state = static_cast<http_server::stream_state*>(cls);
    if (state->sent == state->pending.size()) {
        state->pending.clear();
        state->sent = 0;
        if (!state->stream->pull(&state->pending) && state->pending.empty()) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (state->pending.empty()) {
            state->server->library().suspend_connection(state->connection);
            state->suspended = true;
            return 0;
        }
    }
    size_t n = std::min(max, state->pending.size() - state->sent);
    std::memcpy(buffer, state->pending.data() + state->sent, n);
    state->sent += n;
    return static_cast<ssize_t>(n);
}

void stream_done(void* cls)
{
    auto* state = static_cast<http_server::stream_state*>(cls);
    state->server->stream_closed(state);
    state->stream->waker = nullptr;
    delete state;
}

MHD_Result access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* upload_data, size_t* upload_size, void** request_state)
{
    auto* server = static_cast<http_server*>(self);
    const microhttpd_library& http = *http_library;
    auto* pending = static_cast<pending_request*>(*request_state);
    if (server->serves(method, url)) {
        if (pending == nullptr) {
            // The headers came; the answer follows once any body has been read.
            *request_state = new pending_request;
            return MHD_YES;
        }
        if (*upload_size != 0) {
            if (pending->body.size() + *upload_size > server->limits().body_max) {
                pending->too_large = true; // the rest is read and dropped
            } else {
                pending->body.append(upload_data, *upload_size);
            }
            *upload_size = 0;
            return MHD_YES;
        }
    }
    http_request request;
    request.method = method;
    request.path = url;
    http_response answer;
    if (pending != nullptr && pending->too_large) {
        answer.status = MHD_HTTP_CONTENT_TOO_LARGE;
        answer.body = "the body is larger than " + std::to_string(server->limits().body_max) + " bytes\n";
    } else {
        if (pending != nullptr) {
            request.body = std::move(pending->body);
        }
        http.get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_field, &request.arguments);
        http.get_connection_values(connection, MHD_HEADER_KIND, collect_field, &request.headers);
        const MHD_ConnectionInfo* info = http.get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info != nullptr && info->client_addr != nullptr && info->client_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            sockaddr_in peer{};
            std::memcpy(&peer, info->client_addr, sizeof peer);
            if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr) {
                request.client = text;
            }
        }
        answer = server->answer(request);
    }
    MHD_Response* response = nullptr;
    if (answer.stream != nullptr && server->limits().streams) {
        auto* state = new http_server::stream_state{server, connection, answer.stream, {}, 0, false};
        response = http.create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK, read_stream, state, stream_done);
        if (response == nullptr) {
            delete state;
            return MHD_NO;
        }
        server->stream_opened(state);
        answer.stream->waker = [state] {
            if (state->suspended) {
                state->suspended = false;
                state->server->library().resume_connection(state->connection);
                state->server->run_soon();
            }
        };
    } else {
        response = http.create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) {
        return MHD_NO;
    }
    http.add_response_header(response, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers) {
        http.add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_Result queued = http.queue_response(connection, answer.status, response);
    http.destroy_response(response);
    return queued;
}

} // namespace

std::string_view http_request::argument(std::string_view name) const
{
    for (const auto& [key, value] : arguments) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

const std::string* http_request::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (same_letters(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

bool http_server::route_entry::matches(std::string_view asked_method, std::string_view asked_path) const
{
    if (!method_matches(method, asked_method)) {
        return false;
    }
    if (path.ends_with("/*")) {
        return asked_path.starts_with(std::string_view(path).substr(0, path.size() - 1));
    }
    return path == asked_path;
}

void http_server::allow(const http_limits& limits)
{
    limits_.connections = std::max(limits_.connections, limits.connections);
    limits_.per_address = std::max(limits_.per_address, limits.per_address);
    limits_.body_max = std::max(limits_.body_max, limits.body_max);
    limits_.streams = limits_.streams || limits.streams;
    if (!limits.tls_cert.empty()) {
        limits_.tls_cert = limits.tls_cert;
        limits_.tls_key = limits.tls_key;
    }
}

void http_server::stream_closed(stream_state* state) { std::erase(streams_, state); }

// The library takes resumed connections back at its next run; without a thread
// of its own nothing wakes it but this.
void http_server::run_soon()
{
    run_pending_ = true;
    (void)loop_.set_timer(timer_, now_msec());
}

http_server::~http_server()
{
    // The library ends no connection that waits suspended.
    for (stream_state* state : streams_) {
        if (state->suspended) {
            state->suspended = false;
            library_->resume_connection(state->connection);
        }
    }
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
    return std::any_of(routes_.begin(), routes_.end(), [&](const route_entry& r) { return r.matches(method, path); });
}

http_response http_server::answer(std::string_view method, std::string_view path) const
{
    http_request request;
    request.method = method;
    request.path = path;
    return answer(request);
}

http_response http_server::answer(const http_request& asked) const
{
    const std::string_view method = asked.method;
    const std::string_view path = asked.path;
    for (const route_entry& r : routes_) {
        if (r.matches(method, path)) {
            http_request request = asked;
            request.method = method == "HEAD" ? std::string_view("GET") : method;
            return r.handler(request);
        }
    }
    http_response refusal;
    std::vector<std::string_view> methods;
    std::vector<std::string_view> paths;
    for (const route_entry& r : routes_) {
        if (r.matches(r.method, path)) {
            methods.push_back(r.method);
        }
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
    if (!methods.empty()) {
        refusal.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        refusal.headers.emplace_back("Allow", joined(methods));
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
    if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
        return http_start_status::bad_address;
    }
    // No thread of its own; the loop runs it. Streams wait suspended, woken through the library's own pipe.
    unsigned flags = MHD_NO_FLAG;
    if (limits_.streams) {
        flags |= MHD_ALLOW_SUSPEND_RESUME;
    }
    const bool tls = !limits_.tls_cert.empty() && !limits_.tls_key.empty();
    MHD_OptionItem tls_options[] = {
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(limits_.tls_key.c_str())},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(limits_.tls_cert.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    if (tls) {
        flags |= MHD_USE_TLS;
    } else {
        tls_options[0] = tls_options[2];
    }
    daemon_ = library_->start_daemon(flags, port, nullptr, nullptr, access, this,
                                     MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&bound),
                                     MHD_OPTION_CONNECTION_LIMIT, limits_.connections,
                                     MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.per_address,
                                     MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr,
                                     MHD_OPTION_ARRAY, tls_options,
                                     MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S,
                                     MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
                                     MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                                     MHD_OPTION_END);
    if (daemon_ == nullptr) {
        *why = std::strerror(errno != 0 ? errno : EADDRINUSE);
        return http_start_status::cannot_listen;
    }
    timer_ = loop_.add_timer(LOOP_NEVER, 0, [this] { run_ready(); });
    sync();
    return http_start_status::started;
}

// A descriptor that is ready waits for the turn's timers: every one ready in a
// turn is served by one run of the library, which walks all its connections each time.
void http_server::run(int fd, uint32_t events)
{
    ready_.emplace_back(fd, events);
    run_soon();
}

void http_server::run_ready()
{
    run_pending_ = false;
    select_sets ready;
    for (const auto& [fd, events] : ready_) {
        // The library's descriptors fit its sets: it refuses a connection that would not.
        if ((events & LOOP_CLOSED) == 0 && fd < FD_SETSIZE) {
            if ((events & (LOOP_READ | LOOP_ERROR)) != 0) {
                FD_SET(fd, &ready.readable);
            }
            if ((events & LOOP_WRITE) != 0) {
                FD_SET(fd, &ready.writable);
            }
        }
    }
    ready_.clear();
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
    std::vector<bool> known(static_cast<size_t>(highest + 1), false);
    for (const watched& w : watched_) {
        known[static_cast<size_t>(w.fd)] = true; // every one kept is at most highest
    }
    for (int fd = 0; fd <= highest; ++fd) {
        uint32_t interest = interest_of(fd);
        if (interest == 0 || known[static_cast<size_t>(fd)]) {
            continue;
        }
        loop_id io = loop_.add_io(fd, interest, [this](int ready, uint32_t events) { run(ready, events); });
        if (io != 0) {
            watched_.push_back({fd, io, interest});
        }
    }
    MHD_UNSIGNED_LONG_LONG wait = 0;
    if (run_pending_) {
        return; // a stream woke while the library ran: it runs again this turn
    }
    (void)loop_.set_timer(timer_, library_->get_timeout(daemon_, &wait) == MHD_YES
                                      ? now_msec() + std::min<uint64_t>(wait, IDLE_CHECK_MS)
                                      : LOOP_NEVER);
}
