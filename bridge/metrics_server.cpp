/*
 * Serves the live model and the service's counters as Prometheus text over HTTP, without a thread
 * of its own. After start, the service's loop drives the daemon: watch adds its sockets before the
 * wait, next_due limits the wait, and serve or run_due lets libmicrohttpd work. During those calls
 * it invokes answer, which fetches the page from metrics_text. The rendered lines of each object
 * are kept in a cache, while availability and counters are read afresh for each page.
 */
#include "bridge/metrics_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

#include "bridge/loaded_libraries.hpp"
#include "bridge/property_facts.hpp"

namespace {

constexpr unsigned CONNECTIONS_MAX = 8;
constexpr unsigned CONNECTIONS_PER_ADDRESS_MAX = 4;
constexpr unsigned CONNECTION_TIMEOUT_S = 5;
// Bytes per connection; with at most 8 connections that makes 128 KiB.
constexpr size_t CONNECTION_MEMORY = 16 * 1024;
// The longest wait next_due asks for while the daemon has a time-out pending.
constexpr uint64_t IDLE_CHECK_MS = 1000;

// The access handler is a plain function: it finds the library here.
const microhttpd_library* http_library = nullptr;

// A label value with \, " and line ends escaped as the text format wants.
std::string label_value(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Whole numbers without a fraction, others as short as they read back exactly.
std::string number_text(double value)
{
    if (value == static_cast<double>(static_cast<long long>(value)) && value > -1e15 && value < 1e15) {
        // 21.0 is written as "21", while 21.5 differs from its whole part and goes to the JSON
        // writer as "21.5".
        return std::to_string(static_cast<long long>(value));
    }
    return nlohmann::json(value).dump();
}

// The text format wants this header once per metric name, ahead of that metric's samples.
void family(std::string* out, const char* name, const char* type, const char* help)
{
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string* out, const char* name, uint64_t value)
{
    *out += std::string(name) + " " + std::to_string(value) + "\n";
}

// libmicrohttpd calls this several times for one request: first with the headers, then for each
// piece of a body, and finally with an upload size of zero. Wrong methods and paths are answered
// at once; only the final call of a good request renders the page. self is the metrics_server
// given to start_daemon.
MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* upload_size, void** request_state)
{
    auto* server = static_cast<metrics_server*>(self);
    const microhttpd_library& http = *http_library;
    unsigned status = MHD_HTTP_OK;
    std::string body;
    // HEAD takes the same way as GET; libmicrohttpd itself leaves the body out of the reply.
    const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    if (!get) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "only GET of /metrics\n";
    } else if (std::strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        body = "only /metrics is served\n";
    } else if (*request_state == nullptr) {
        // The headers came; the answer follows once any body has been read.
        static int started;
        *request_state = &started;
        return MHD_YES;
    } else if (*upload_size != 0) {
        *upload_size = 0; // a GET carries no body: whatever came is dropped
        return MHD_YES;
    } else {
        body = server->page();
    }
    // The library must copy the text, because body is gone when this function returns and the
    // sending may happen later.
    MHD_Response* response = http.create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        // MHD_NO makes the library close the connection.
        return MHD_NO;
    }
    http.add_response_header(response, "Content-Type",
                             status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        http.add_response_header(response, "Allow", "GET, HEAD");
    }
    MHD_Result queued = http.queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response is held by the connection until
    // it has been sent.
    http.destroy_response(response);
    return queued;
}

// Prepares the part of an object's output that can be cached: its labels and its numeric samples.
// Availability is left out, so it can change without the lines being rendered again.
metrics_cache::lines render_object(const model_node& node, const model_object& object)
{
    metrics_cache::lines lines;
    bridged_object_values decoded = object_values(node, object);
    lines.labels = "node=\"" + label_value(node.address_text) + "\",eoj=\"" + eoj_text(object.eoj) + "\",class=\"" +
                   label_value(decoded.class_name) + "\"";
    for (const bridged_value& value : decoded.values) {
        // Values without a number, such as named states, have no sample.
        if (value.number) {
            lines.values += "tavrisk_property_value{" + lines.labels + ",epc=\"" + epc_text(value.epc) + "\",property=\"" +
                            label_value(value.key) + "\",unit=\"" + label_value(value.unit) + "\"} " +
                            number_text(*value.number) + "\n";
        }
    }
    return lines;
}

} // namespace

std::string metrics_text(const live_model& model, const poller_counters& counters, const bridge_figures* bridge,
                         metrics_cache* cache)
{
    // The loop goes object by object, but the samples of one metric must stand together under
    // their header. Two strings collect them and are put behind their headers afterwards.
    std::string values;
    std::string available;
    for (const auto& node : model.nodes()) {
        for (const auto& object : node->objects) {
            metrics_cache::lines fresh;
            // Points either at the local fresh, when there is no cache, or at an entry in the
            // cache, which saves copying the strings.
            const metrics_cache::lines* lines = &fresh;
            if (cache == nullptr) {
                fresh = render_object(*node, *object);
            } else if (auto it = cache->objects.find(object.get()); it != cache->objects.end()) {
                // A hit is used as it is. The key is the object's address, so an entry has to be
                // removed when the object's values change or the object goes away.
                lines = &it->second;
            } else {
                lines = &cache->objects.emplace(object.get(), render_object(*node, *object)).first->second;
            }
            // Read from the object on each call, even when the labels come from the cache.
            available += "tavrisk_object_available{" + lines->labels + "} " + (object->available ? "1" : "0") + "\n";
            values += lines->values;
        }
    }
    std::string out;
    family(&out, "tavrisk_property_value", "gauge", "A numeric property of an object, scaled into its unit.");
    out += values;
    family(&out, "tavrisk_object_available", "gauge", "1 while the object answers its polls, else 0.");
    out += available;
    family(&out, "tavrisk_nodes", "gauge", "Nodes in the live model.");
    sample(&out, "tavrisk_nodes", model.nodes().size());
    family(&out, "tavrisk_objects", "gauge", "Objects in the live model.");
    sample(&out, "tavrisk_objects", model.object_count());
    const struct {
        const char* name;
        const char* help;
        uint64_t value;
    } service_counters[] = {
        // name                               help                                                       value
        {"tavrisk_requests_total",            "Requests the service sent, retries included.",            counters.requests},
        {"tavrisk_answers_total",             "Answers to the service's requests.",                      counters.answers},
        {"tavrisk_timeouts_total",            "Requests that went unanswered after every retry.",       counters.timeouts},
        {"tavrisk_retries_total",             "Requests sent again after a time-out.",                   counters.retries},
        {"tavrisk_split_gets_total",          "Reads split in halves after a device failed the whole.",  counters.split_gets},
        {"tavrisk_announcements_total",       "Announcements received from devices.",                    counters.announcements},
    };
    for (const auto& counter : service_counters) {
        family(&out, counter.name, "counter", counter.help);
        sample(&out, counter.name, counter.value);
    }
    // Without a bridge its metrics are left out altogether instead of being shown as zero.
    if (bridge != nullptr) {
        const struct {
            const char* name;
            const char* type;
            const char* help;
            uint64_t value;
        } bridge_counters[] = {
            {"tavrisk_mqtt_connected",          "gauge",   "1 while the bridge is connected to the broker.", bridge->connected ? 1u : 0u},
            {"tavrisk_mqtt_reconnects_total",   "counter", "Connections to the broker made again.",          bridge->reconnects},
            {"tavrisk_mqtt_published_total",    "counter", "Messages handed to the broker.",                 bridge->published},
            {"tavrisk_mqtt_dropped_total",      "counter", "Messages the full queue dropped.",               bridge->dropped},
            {"tavrisk_mqtt_commands_total",     "counter", "Commands received from the broker.",             bridge->commands},
            {"tavrisk_mqtt_refused_total",      "counter", "Commands refused before anything was sent.",     bridge->refused},
        };
        for (const auto& counter : bridge_counters) {
            family(&out, counter.name, counter.type, counter.help);
            sample(&out, counter.name, counter.value);
        }
    }
    return out;
}

// Only stores its arguments; the library is loaded and the port opened in start. The service and
// the bridge are not owned and must outlive the server.
metrics_server::metrics_server(home_service& service, listen_address where, const mqtt_bridge* bridge)
    : service_(service), where_(std::move(where)), bridge_(bridge)
{
}

metrics_server::~metrics_server()
{
    // Null if start was not called or failed, and then library_ may be null too.
    if (daemon_ != nullptr) {
        library_->stop_daemon(daemon_);
    }
}

// Returns false with the reason in *error when the library, the address or the port cannot be had.
// daemon_ is then still null, which turns the other loop methods into no-ops.
bool metrics_server::start(std::string* error)
{
    std::string why;
    library_ = open_microhttpd(&why);
    if (library_ == nullptr) {
        *error = "the metrics endpoint needs libmicrohttpd (Debian's libmicrohttpd12): " + why;
        return false;
    }
    // Must be set before the daemon exists, since answer uses it without a check.
    http_library = library_;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where_.port);
    // Accepts numeric IPv4 only; a host name fails here because nothing is resolved.
    if (inet_pton(AF_INET, where_.address.c_str(), &address.sin_addr) != 1) {
        *error = "the metrics address " + where_.address + " is not an IPv4 address";
        return false;
    }
    // No flags: no thread of its own; the service's loop runs it.
    daemon_ = library_->start_daemon(MHD_NO_FLAG, where_.port, nullptr, nullptr, answer, this,
                                     MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address),
                                     MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS_MAX,
                                     MHD_OPTION_PER_IP_CONNECTION_LIMIT, CONNECTIONS_PER_ADDRESS_MAX,
                                     MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S,
                                     MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
                                     MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                                     MHD_OPTION_END);
    // errno is used when it is set; if it is zero, the message names an address already in use.
    if (daemon_ == nullptr) {
        *error = "cannot serve metrics on " + where_.address + ":" + std::to_string(where_.port) + ": " +
                 std::strerror(errno != 0 ? errno : EADDRINUSE);
        return false;
    }
    service_.log("metrics_listening", {{"address", where_.address + ":" + std::to_string(where_.port)}});
    return true;
}

std::string metrics_server::page() const
{
    // The cache is handed over from a const method, so rendering a page may fill it.
    return metrics_text(service_.model(), service_.requests().counters(), bridge_ != nullptr ? &bridge_->figures() : nullptr,
                        &cache_);
}

void metrics_server::watch(fd_set* readable, fd_set* writable, int* max_fd)
{
    if (daemon_ == nullptr) {
        return;
    }
    // get_fdset2 wants a set for exceptional conditions, but the caller's loop has none, so
    // whatever lands here is dropped.
    fd_set unused;
    FD_ZERO(&unused);
    MHD_socket highest = -1;
    // Adds to the sets the caller has already begun and only ever raises *max_fd, so other
    // watchers' sockets stay covered. Descriptors from FD_SETSIZE up do not fit an fd_set.
    if (library_->get_fdset2(daemon_, readable, writable, &unused, &highest, FD_SETSIZE) == MHD_YES && highest > *max_fd) {
        *max_fd = highest;
    }
}

void metrics_server::serve(const fd_set& readable, const fd_set& writable)
{
    if (daemon_ == nullptr) {
        return;
    }
    fd_set unused;
    FD_ZERO(&unused);
    // Expects the sets as select left them; the daemon picks out its own sockets and calls answer
    // from here when a request is ready.
    library_->run_from_select(daemon_, &readable, &writable, &unused);
}

uint64_t metrics_server::next_due() const
{
    if (daemon_ == nullptr) {
        return UINT64_MAX;
    }
    MHD_UNSIGNED_LONG_LONG wait = 0;
    if (library_->get_timeout(daemon_, &wait) != MHD_YES) {
        return UINT64_MAX; // nothing timed is waiting
    }
    // Turns the daemon's relative wait into a time on the service's clock. A wait of 200 ms is
    // kept, while one of 5000 ms is cut to 1000.
    return service_clock_ms() + std::min<uint64_t>(wait, IDLE_CHECK_MS);
}

void metrics_server::run_due(uint64_t)
{
    if (daemon_ == nullptr) {
        return;
    }
    // Empty sets say that no socket is ready, so the daemon only does what is due by time, such as
    // closing connections that were idle too long.
    fd_set none;
    FD_ZERO(&none);
    library_->run_from_select(daemon_, &none, &none, &none);
}
