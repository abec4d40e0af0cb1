// The home page and its API on the service's HTTP server: the page's static
// files, the devices and their values, writes with the same checks as the
// command line and the broker, the home's events, and a Server-Sent Events
// stream of what changes. Served on the loopback by default; beyond it only
// with a password or read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "service/home_service.hpp"
#include "service/http_server.hpp"
#include "service/mqtt_url.hpp"
#include "bridge/web_api.hpp"
#include "bridge/web_events.hpp"
#include "bridge/web_sessions.hpp"

constexpr size_t WEB_BODY_MAX = 8 * 1024;
constexpr size_t WEB_FILE_MAX = 4 * 1024 * 1024;
constexpr uint64_t WEB_KEEP_ALIVE_MS = 3000;
// What changes within this long goes to each page in one write.
constexpr uint64_t WEB_FLUSH_MS = 20;
constexpr const char* WEB_CHART_DIR = "/usr/share/javascript/chart.js";

struct web_options {
    listen_address where;
    bool read_only = false;
    std::string password;   // empty: none
    std::string tls_cert;   // PEM text; with tls_key: HTTPS
    std::string tls_key;
    std::string root;       // the page's files
    std::string chart_dir = WEB_CHART_DIR;
    std::string version;
    // The MQTT bridge's state for the service page; null when there is no bridge.
    std::function<nlohmann::ordered_json()> bridge_state;
};

// Why the page may not start as configured; empty when it may.
std::string web_refusal(const web_options& options);
// Where the page's files are: beside the program's build, or installed under
// share/tavrisk/web beside its bin; empty when neither holds them.
std::string find_web_root();

class web_server : public service_listener {
public:
    web_server(home_service& service, web_options options);
    ~web_server() override;
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;

    // Its routes on shared (a server that starts elsewhere), or on a server of
    // its own that starts now; false with why.
    bool start(http_server* shared, std::string* error);
    // The history's answers, behind the page's login (before start); without them the page says it is off.
    void set_history(http_handler series, http_handler energy)
    {
        history_series_ = std::move(series);
        history_energy_ = std::move(energy);
    }
    // The limits the page needs of a server it shares.
    http_limits limits() const;

    void object_found(const model_node& node, const model_object& object) override;
    void availability_changed(const model_node& node, const model_object& object) override;
    void values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs) override;

    // The answer to a request, as served (tests).
    http_response answer(const http_request& request) const { return server().answer(request); }
    web_events& events() { return events_; }
    http_server& server() const { return shared_ != nullptr ? *shared_ : *own_; }

private:
    void add_routes(http_server& server);
    // A refusal when request may not read (or, with write, change) anything; else null.
    std::unique_ptr<http_response> guard(const http_request& request, bool write) const;
    http_response session(const http_request& request) const;
    http_response login(const http_request& request);
    http_response logout(const http_request& request);
    http_response devices(const http_request& request) const;
    http_response device_get(const http_request& request) const;
    http_response device_change(const http_request& request);
    http_response write(const web_device& found, const std::string& key, const http_request& request);
    http_response service_state() const;
    http_response file(const http_request& request) const;
    http_response stream(const http_request& request);
    // Every answer carries the page's security headers.
    http_response with_headers(http_response response) const;

    home_service& service_;
    web_options options_;
    web_sessions sessions_;
    web_events events_;
    std::unique_ptr<http_server> own_;
    http_handler history_series_;
    http_handler history_energy_;
    http_server* shared_ = nullptr;
    loop_id keep_alive_ = 0;
    loop_id flush_ = 0;
    uint64_t next_write_ = 1;
    std::unordered_map<std::string, uint64_t> refused_writes_; // by device id
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};
