#include "bridge/web_server.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <linux/limits.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/set_command.hpp"
#include "engine/hex_text.hpp"
#include "service/object_identity.hpp"

using json = nlohmann::ordered_json;

namespace {

constexpr const char* CONTENT_SECURITY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

struct file_type {
    const char* ending;
    const char* type;
};

// clang-format off
constexpr file_type file_types[] = {
    // ending    type
    { ".html",   "text/html; charset=utf-8" },
    { ".js",     "text/javascript; charset=utf-8" },
    { ".mjs",    "text/javascript; charset=utf-8" },
    { ".css",    "text/css; charset=utf-8" },
    { ".svg",    "image/svg+xml" },
    { ".png",    "image/png" },
    { ".json",   "application/json" },
    { ".webmanifest", "application/manifest+json" },
};
// clang-format on

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

http_response json_answer(unsigned status, const json& body)
{
    return {status, "application/json", dump_json(body) + "\n"};
}

http_response error_answer(unsigned status, const std::string& why) { return json_answer(status, {{"error", why}}); }

// A file's path under a root: letters, digits, '-', '_', '.' and '/', no part
// that starts with a dot. Empty when the path is not one.
std::string safe_path(std::string_view path)
{
    if (path.empty() || path.size() > 200) {
        return {};
    }
    bool part_start = true;
    for (char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '/';
        if (!plain || (part_start && (c == '.' || c == '/'))) {
            return {};
        }
        part_start = c == '/';
    }
    return std::string(path);
}

const char* type_of(std::string_view path)
{
    for (const file_type& t : file_types) {
        if (path.ends_with(t.ending)) {
            return t.type;
        }
    }
    return nullptr;
}

// The file's bytes, when it is a regular file no larger than WEB_FILE_MAX.
bool read_small_file(const std::string& path, std::string* out)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > WEB_FILE_MAX) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return in.good() || in.eof();
}

bool is_loopback(const std::string& address)
{
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Without a password the page trusts whoever reaches the loopback; a name
// other than localhost in Host is a page of another site rebound to it.
bool trusted_host(const std::string* host)
{
    if (host == nullptr) {
        return true; // HTTP/1.0
    }
    std::string_view name = *host;
    if (size_t colon = name.rfind(':'); colon != std::string_view::npos && name.find(']') == std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (name == "localhost" || name == "[::1]") {
        return true;
    }
    in_addr parsed{};
    return inet_pton(AF_INET, std::string(name).c_str(), &parsed) == 1;
}

// "/api/devices/ID[/properties/KEY|/read]" split at its slashes after the prefix.
std::vector<std::string_view> parts_after(std::string_view path, std::string_view prefix)
{
    std::vector<std::string_view> parts;
    path.remove_prefix(prefix.size());
    while (!path.empty() && parts.size() < 4) {
        size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
        if (path.empty()) {
            parts.emplace_back();
        }
    }
    return parts;
}

// The write's result as the page and the events show it, from what the poller saw.
json write_result(uint64_t id, const std::string& device, const std::vector<command_item>& items,
                  const write_outcome& outcome, const model_object& object)
{
    json result;
    result["write"] = id;
    result["device"] = device;
    bool all = outcome.error.empty();
    json lines = json::array();
    for (const command_item& item : items) {
        json line = {{"key", item.key}, {"epc", epc_text(item.epc)}, {"value", item.text}};
        auto done = std::find_if(outcome.items.begin(), outcome.items.end(),
                                 [&](const write_outcome::item& o) { return o.epc == item.epc; });
        const bool accepted = done != outcome.items.end() && done->accepted;
        const bool confirmed = done != outcome.items.end() && done->confirmed;
        line["accepted"] = accepted;
        line["confirmed"] = confirmed;
        line["read_back"] = nullptr;
        if (done != outcome.items.end() && done->read_back) {
            line["read_back"] = web_property(object, item.epc, std::chrono::system_clock::now())["value"];
        }
        if (!accepted) {
            line["reason"] = outcome.error.empty() ? "the device refused the value" : outcome.error;
        } else if (!confirmed) {
            line["reason"] = "the device accepted it but reads back another value";
        }
        all = all && confirmed;
        lines.push_back(std::move(line));
    }
    result["ok"] = all;
    result["state"] = all ? "confirmed" : "refused";
    result["properties"] = std::move(lines);
    if (!outcome.error.empty()) {
        result["error"] = outcome.error;
    }
    return result;
}

} // namespace

std::string web_refusal(const web_options& options)
{
    if (!is_loopback(options.where.address) && options.password.empty() && !options.read_only) {
        return "the page on " + options.where.address +
               " needs a password (--web-password-file= or [web] password_file) or read_only = true";
    }
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        return "HTTPS needs both a certificate and its key";
    }
    return {};
}

std::string find_web_root()
{
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    for (const char* beside : {"/../share/tavrisk/web", "/../web", "/../../web"}) {
        std::string root = dir + beside;
        struct stat status {};
        if (stat((root + "/index.html").c_str(), &status) == 0) {
            return root;
        }
    }
    return {};
}

web_server::web_server(home_service& service, web_options options)
    : service_(service), options_(std::move(options)), sessions_(options_.password)
{
}

web_server::~web_server()
{
    service_.loop().remove(keep_alive_);
    service_.loop().remove(flush_);
}

http_limits web_server::limits() const
{
    http_limits limits;
    limits.connections = WEB_STREAMS_MAX + 32;
    limits.per_address = WEB_STREAMS_MAX + 16; // pages behind one proxy share its address
    limits.body_max = WEB_BODY_MAX;
    limits.streams = true;
    limits.tls_cert = options_.tls_cert;
    limits.tls_key = options_.tls_key;
    return limits;
}

bool web_server::start(http_server* shared, std::string* error)
{
    if (std::string refusal = web_refusal(options_); !refusal.empty()) {
        *error = refusal;
        return false;
    }
    if (options_.root.empty()) {
        *error = "the page's files are not installed (share/tavrisk/web beside bin)";
        return false;
    }
    keep_alive_ = service_.loop().add_timer(now_msec() + WEB_KEEP_ALIVE_MS, WEB_KEEP_ALIVE_MS,
                                            [this] { events_.keep_alive(); });
    flush_ = service_.loop().add_timer(LOOP_NEVER, 0, [this] { events_.flush(); });
    events_.on_pending([this] { (void)service_.loop().set_timer(flush_, now_msec() + WEB_FLUSH_MS); });
    if (shared != nullptr) {
        shared_ = shared;
        shared->allow(limits());
        add_routes(*shared);
        return true;
    }
    own_ = std::make_unique<http_server>(service_.loop());
    own_->allow(limits());
    add_routes(*own_);
    std::string why;
    switch (own_->start(options_.where.address, options_.where.port, &why)) {
    case http_start_status::started:
        return true;
    case http_start_status::no_library:
        *error = "the page needs libmicrohttpd: " + why;
        return false;
    case http_start_status::bad_address:
        *error = "the page cannot listen on " + options_.where.address;
        return false;
    case http_start_status::cannot_listen:
        break;
    }
    *error = "the page cannot listen on " + options_.where.address + ":" + std::to_string(options_.where.port) +
             ": " + why;
    return false;
}

void web_server::add_routes(http_server& server)
{
    auto bind = [this](http_response (web_server::*member)(const http_request&)) {
        return [this, member](const http_request& request) { return with_headers((this->*member)(request)); };
    };
    auto bind_const = [this](http_response (web_server::*member)(const http_request&) const) {
        return [this, member](const http_request& request) { return with_headers((this->*member)(request)); };
    };
    server.route("GET", "/api/session", bind_const(&web_server::session));
    server.route("POST", "/api/login", bind(&web_server::login));
    server.route("POST", "/api/logout", bind(&web_server::logout));
    server.route("GET", "/api/devices", bind_const(&web_server::devices));
    server.route("GET", "/api/devices/*", bind_const(&web_server::device_get));
    server.route("PUT", "/api/devices/*", bind(&web_server::device_change));
    server.route("POST", "/api/devices/*", bind(&web_server::device_change));
    server.route("GET", "/api/events", [this](const http_request& request) {
        if (auto refused = guard(request, false)) {
            return with_headers(std::move(*refused));
        }
        uint64_t after = 0;
        std::string_view asked = request.argument("after");
        if (!asked.empty()) {
            char* end = nullptr;
            std::string text(asked);
            after = std::strtoull(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0') {
                return with_headers(error_answer(400, "after is an event id"));
            }
        }
        return with_headers(json_answer(200, {{"events", events_.events(after)}, {"last", events_.last_id()}}));
    });
    server.route("GET", "/api/stream", bind(&web_server::stream));
    server.route("GET", "/api/service", [this](const http_request& request) {
        if (auto refused = guard(request, false)) {
            return with_headers(std::move(*refused));
        }
        return with_headers(service_state());
    });
    // The history's routes come with the history; without one, the page says it is off.
    for (const auto& [path, handler] : {std::pair{"/api/history", &history_series_}, std::pair{"/api/energy", &history_energy_}}) {
        if (server.serves("GET", path)) {
            continue;
        }
        server.route("GET", path, [this, answer = *handler](const http_request& request) {
            if (auto refused = guard(request, false)) {
                return with_headers(std::move(*refused));
            }
            if (!answer) {
                return with_headers(error_answer(404, "history is off: this service keeps no history"));
            }
            return with_headers(answer(request));
        });
    }
    server.route("GET", "/", bind_const(&web_server::file));
    server.route("GET", "/*", bind_const(&web_server::file));
}

http_response web_server::with_headers(http_response response) const
{
    response.headers.emplace_back("Content-Security-Policy", CONTENT_SECURITY);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    if (response.headers.size() == 3 && response.content_type == "application/json") {
        response.headers.emplace_back("Cache-Control", "no-store");
    }
    return response;
}

std::unique_ptr<http_response> web_server::guard(const http_request& request, bool write) const
{
    auto refuse = [](unsigned status, const std::string& why) {
        return std::make_unique<http_response>(error_answer(status, why));
    };
    if (!sessions_.needs_login() && !trusted_host(request.header("Host"))) {
        return refuse(403, "the page answers on its address or localhost only");
    }
    std::string token;
    if (!sessions_.valid(request.header("Cookie"), web_clock::now(), &token)) {
        return refuse(401, "log in first");
    }
    if (!write) {
        return nullptr;
    }
    if (options_.read_only) {
        return refuse(403, "the page is read-only");
    }
    const std::string* asked = request.header("X-CSRF-Token");
    if (asked == nullptr || !same_secret(*asked, sessions_.write_token(token))) {
        return refuse(403, "a write needs the page's token (X-CSRF-Token)");
    }
    return nullptr;
}

http_response web_server::session(const http_request& request) const
{
    std::string token;
    const bool in = sessions_.valid(request.header("Cookie"), web_clock::now(), &token);
    json body;
    body["login_required"] = sessions_.needs_login();
    body["logged_in"] = in;
    body["read_only"] = options_.read_only;
    body["version"] = options_.version;
    if (in && !options_.read_only) {
        body["csrf"] = sessions_.write_token(token);
    } else {
        body["csrf"] = nullptr;
    }
    return json_answer(200, body);
}

http_response web_server::login(const http_request& request)
{
    if (!sessions_.needs_login()) {
        return error_answer(400, "this page has no password");
    }
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("password") || !body["password"].is_string()) {
        return error_answer(400, "the body is {\"password\": \"...\"}");
    }
    std::string token;
    unsigned retry = 0;
    switch (sessions_.login(request.client, body["password"].get<std::string>(), web_clock::now(), &token, &retry)) {
    case login_result::ok: {
        http_response answer = json_answer(200, {{"logged_in", true}, {"csrf", sessions_.write_token(token)}});
        answer.headers.emplace_back("Set-Cookie", web_sessions::cookie(token, !options_.tls_cert.empty()));
        return answer;
    }
    case login_result::too_many: {
        http_response answer = error_answer(429, "too many wrong passwords: try again in " + std::to_string(retry) + " s");
        answer.headers.emplace_back("Retry-After", std::to_string(retry));
        return answer;
    }
    case login_result::wrong:
        break;
    }
    return error_answer(401, "wrong password");
}

http_response web_server::logout(const http_request& request)
{
    if (const std::string* cookie = request.header("Cookie")) {
        sessions_.logout(web_sessions::cookie_value(*cookie, WEB_SESSION_COOKIE));
    }
    http_response answer = json_answer(200, {{"logged_in", false}});
    answer.headers.emplace_back("Set-Cookie", web_sessions::cleared_cookie());
    return answer;
}

http_response web_server::devices(const http_request& request) const
{
    if (auto refused = guard(request, false)) {
        return std::move(*refused);
    }
    const auto now = std::chrono::system_clock::now();
    json list = json::array();
    for (const auto& node : service_.model().nodes()) {
        for (const auto& object : node->objects) {
            json row = web_device_summary(*node, *object, now);
            auto refused = refused_writes_.find(row["id"].get<std::string>());
            row["refused_writes"] = refused != refused_writes_.end() ? refused->second : 0;
            list.push_back(std::move(row));
        }
    }
    return json_answer(200, {{"devices", std::move(list)}});
}

http_response web_server::device_get(const http_request& request) const
{
    if (auto refused = guard(request, false)) {
        return std::move(*refused);
    }
    std::vector<std::string_view> parts = parts_after(request.path, "/api/devices/");
    web_device found = parts.empty() ? web_device{} : find_web_device(service_.model(), parts[0]);
    if (found.object == nullptr) {
        return error_answer(404, "no device of that id");
    }
    const auto now = std::chrono::system_clock::now();
    if (parts.size() == 1) {
        return json_answer(200, web_device_detail(*found.node, *found.object, now));
    }
    if (parts.size() == 3 && parts[1] == "properties") {
        uint8_t epc = property_of_key(*found.object, parts[2]);
        if (epc == 0) {
            return error_answer(404, "no property of that key");
        }
        json property = web_property(*found.object, epc, now);
        property["device"] = identify_object(*found.node, *found.object).id;
        return json_answer(200, property);
    }
    return error_answer(404, "no such page of a device");
}

http_response web_server::device_change(const http_request& request)
{
    if (auto refused = guard(request, true)) {
        return std::move(*refused);
    }
    std::vector<std::string_view> parts = parts_after(request.path, "/api/devices/");
    web_device found = parts.empty() ? web_device{} : find_web_device(service_.model(), parts[0]);
    if (found.object == nullptr) {
        return error_answer(404, "no device of that id");
    }
    if (request.method == "POST" && parts.size() == 2 && parts[1] == "read") {
        if (!service_.requests().refresh(found.node->address, found.object->eoj, now_msec())) {
            return error_answer(503, "the device is not in the model");
        }
        return json_answer(202, {{"device", std::string(parts[0])}, {"state", "reading"}});
    }
    if (request.method == "PUT" && parts.size() == 3 && parts[1] == "properties") {
        return write(found, std::string(parts[2]), request);
    }
    return error_answer(404, "no such action on a device");
}

http_response web_server::write(const web_device& found, const std::string& key, const http_request& request)
{
    const std::string id = identify_object(*found.node, *found.object).id;
    std::string error;
    std::string payload = web_write_payload(key, request.body, &error);
    set_command parsed = payload.empty() ? set_command{} : parse_object_set(*found.object, payload);
    if (payload.empty()) {
        parsed.error = error;
    }
    auto refuse = [&](unsigned status, json result) {
        ++refused_writes_[id];
        json event = {{"kind", "refused"}, {"device", id}, {"text", result.value("error", std::string())}};
        event["properties"] = result["properties"];
        events_.note(std::move(event));
        return json_answer(status, result);
    };
    if (!parsed.writable()) {
        json result = {{"device", id}, {"ok", false}, {"state", "refused"}};
        json items = json::array();
        std::string first;
        for (const command_item& item : parsed.items) {
            std::string reason = item.refusal.empty() ? "not sent: another property was refused" : item.refusal;
            items.push_back({{"key", item.key}, {"value", item.text}, {"accepted", false}, {"reason", reason}});
            first = first.empty() ? reason : first;
        }
        result["properties"] = std::move(items);
        result["error"] = !parsed.error.empty() ? parsed.error : first;
        return refuse(400, std::move(result));
    }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
    for (const command_item& item : parsed.items) {
        values.emplace_back(item.epc, item.bytes);
    }
    const uint64_t write_id = next_write_++;
    const model_object* object = found.object;
    auto done = [this, write_id, id, items = parsed.items, object](const write_outcome& outcome) {
        json result = write_result(write_id, id, items, outcome, *object);
        if (!result["ok"].get<bool>()) {
            ++refused_writes_[id];
        }
        json event = result;
        event["kind"] = result["ok"].get<bool>() ? "write" : "refused"; // shown apart on the events page
        event["text"] = result["ok"].get<bool>() ? "confirmed by reading it back"
                                                  : result.value("error", std::string("refused"));
        events_.note(std::move(event));
    };
    if (!service_.requests().write(found.node->address, found.object->eoj, values, done, now_msec())) {
        return refuse(503, {{"device", id},
                            {"ok", false},
                            {"state", "refused"},
                            {"properties", json::array()},
                            {"error", "the device has too many requests waiting: try again later"}});
    }
    json sent = {{"write", write_id}, {"device", id}, {"state", "sent"}};
    json items = json::array();
    for (const command_item& item : parsed.items) {
        items.push_back({{"key", item.key}, {"value", item.text}});
    }
    sent["properties"] = std::move(items);
    events_.note({{"kind", "write_sent"}, {"device", id}, {"write", write_id}, {"text", key + " = " + parsed.items[0].text}});
    return json_answer(202, sent);
}

http_response web_server::service_state() const
{
    const live_model& model = service_.model();
    json body;
    body["version"] = options_.version;
    body["uptime_s"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    body["nodes"] = model.nodes().size();
    body["objects"] = model.object_count();
    size_t unavailable = 0;
    for (const auto& node : model.nodes()) {
        for (const auto& object : node->objects) {
            unavailable += object->available ? 0u : 1u;
        }
    }
    body["unavailable"] = unavailable;
    const poller_counters& counters = service_.requests().counters();
    body["requests"] = {{"sent", counters.requests},     {"timeouts", counters.timeouts},
                        {"retries", counters.retries},   {"announcements", counters.announcements},
                        {"answers", counters.answers}};
    body["mqtt"] = options_.bridge_state ? options_.bridge_state() : json(nullptr);
    body["history"] = {{"enabled", false}};
    auto& events = const_cast<web_events&>(events_);
    body["web"] = {{"read_only", options_.read_only},
                   {"login", sessions_.needs_login()},
                   {"https", !options_.tls_cert.empty()},
                   {"open_pages", events.open_streams()}};
    return json_answer(200, body);
}

http_response web_server::file(const http_request& request) const
{
    std::string_view path = request.path;
    if (path == "/") {
        path = "/index.html";
    }
    std::string full;
    constexpr std::string_view charts = "/javascript/chart.js/";
    if (path.starts_with(charts)) {
        std::string relative = safe_path(path.substr(charts.size()));
        full = relative.empty() ? std::string() : options_.chart_dir + "/" + relative;
    } else {
        std::string relative = safe_path(path.substr(1));
        full = relative.empty() ? std::string() : options_.root + "/" + relative;
    }
    const char* type = type_of(path);
    std::string body;
    if (full.empty() || type == nullptr || !read_small_file(full, &body)) {
        return {404, "text/plain", "no such file\n"};
    }
    http_response answer{200, type, std::move(body)};
    answer.headers.emplace_back("Cache-Control", "no-cache");
    return answer;
}

http_response web_server::stream(const http_request& request)
{
    if (auto refused = guard(request, false)) {
        return std::move(*refused);
    }
    std::shared_ptr<http_stream> opened = events_.open_stream();
    if (opened == nullptr) {
        return error_answer(503, "as many pages are open as the service serves");
    }
    http_response answer{200, "text/event-stream", ""};
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("X-Accel-Buffering", "no"); // nginx passes each event on at once
    answer.stream = std::move(opened);
    return answer;
}

void web_server::object_found(const model_node& node, const model_object& object)
{
    const std::string id = identify_object(node, object).id;
    events_.note({{"kind", "found"}, {"device", id}, {"text", "found at " + node.address_text}});
    events_.send("device", web_device_summary(node, object, std::chrono::system_clock::now()));
}

void web_server::availability_changed(const model_node& node, const model_object& object)
{
    const std::string id = identify_object(node, object).id;
    events_.note({{"kind", object.available ? "available" : "unavailable"},
                  {"device", id},
                  {"text", object.available ? "answers again" : "stopped answering"}});
    events_.send("device", web_device_summary(node, object, std::chrono::system_clock::now()));
}

void web_server::values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs)
{
    events_.send("values", web_values_message(node, object, epcs, std::chrono::system_clock::now()));
}
