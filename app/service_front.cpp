#include "app/service_front.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/daemon.hpp"
#include "app/run_state.hpp"
#include "bridge/metrics_server.hpp"
#include "bridge/mqtt_bridge.hpp"
#include "net/unix_socket.hpp"
#include "service/home_service.hpp"
#include "text/state_text.hpp"

namespace {

constexpr const char* SYSTEM_CONTROL_DIR = "/run/tavrisk";

std::string control_path_of(const service_request& service)
{
    if (!service.via_path.empty()) {
        return service.via_path;
    }
    if (!service.control_path.empty()) {
        return service.control_path;
    }
    return service.has_config ? service.config.control : default_control_path();
}

void print_warnings(const service_config& config)
{
    for (const std::string& warning : config.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
}

// The service's settings from the command line over the configuration's.
service_options options_of(const service_request& service)
{
    service_options options;
    uint64_t poll = service.poll_seconds != 0 ? service.poll_seconds
                    : service.has_config     ? service.config.poll
                                             : DEFAULT_POLL_SECONDS;
    options.polling.interval_ms = poll * 1000;
    // A device gets twice the receive wait to answer, then the same request again.
    options.polling.timeout_ms = 2 * std::max<uint64_t>(update_interval, 50);
    options.control_path = control_path_of(service);
    options.log_changes = service.log_changes || (service.has_config && service.config.log_changes);
    options.json_log = service.json;
    if (service.has_config) {
        for (const configured_device& device : service.config.devices) {
            poll_target target;
            target.name = device.name;
            in_addr parsed{};
            if (inet_pton(AF_INET, device.address.c_str(), &parsed) != 1) {
                continue; // the loader let no such address through
            }
            target.address = parsed.s_addr;
            target.eoj = device.eoj;
            target.interval_ms = static_cast<uint64_t>(device.poll) * 1000;
            target.properties = device.properties;
            options.targets.push_back(std::move(target));
        }
    }
    return options;
}

// The service's own directory under /run, made when the service is started by
// hand rather than by systemd (which makes it).
void make_system_control_dir(const std::string& path)
{
    if (path.rfind(std::string(SYSTEM_CONTROL_DIR) + "/", 0) == 0) {
        (void)mkdir(SYSTEM_CONTROL_DIR, 0755);
    }
}

// One line from fd, read whole; false when the peer closed first.
bool read_line(int fd, std::string* line)
{
    std::string input;
    char buffer[65536];
    for (;;) {
        size_t end = input.find('\n');
        if (end != std::string::npos) {
            *line = input.substr(0, end);
            return true;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        input.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

std::string default_control_path()
{
    if (geteuid() == 0) {
        return std::string(SYSTEM_CONTROL_DIR) + "/tavrisk.sock";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/tavrisk.sock";
    }
    return "/run/user/" + std::to_string(geteuid()) + "/tavrisk.sock";
}

void route_through_service(const service_request& service)
{
    static std::string path;
    path = control_path_of(service);
    ether_set_relay(path.c_str(), !service.via_path.empty());
}

int load_configuration(service_request* service)
{
    if (service->config_path.empty() && service->device.empty()) {
        return 0;
    }
    const std::string path = service->config_path.empty() ? DEFAULT_CONFIG_FILE : service->config_path;
    std::string error;
    if (load_service_config(path.c_str(), &service->config, &error) != 0) {
        std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
        return -1;
    }
    service->has_config = true;
    service->config_path = path;
    print_warnings(service->config);
    // The file's bridge and metrics settings, where the command line gave none.
    const service_config& config = service->config;
    bridge_settings& bridge = service->bridge;
    if (config.mqtt.enabled && !bridge.mqtt) {
        bridge.mqtt = true;
        bridge.broker.tls = config.mqtt.tls;
        bridge.broker.host = config.mqtt.host;
        bridge.broker.port = config.mqtt.port;
        bridge.broker.user = config.mqtt.user;
        bridge.broker.password = config.mqtt.password;
        bridge.broker.has_password = !config.mqtt.password.empty();
        bridge.ca_file = config.mqtt.ca;
        bridge.base = config.mqtt.base;
        bridge.ha_prefix = config.mqtt.ha_prefix;
        bridge.ha = config.mqtt.ha;
        bridge.remove_after_s = config.mqtt.remove_after;
    }
    if (config.metrics.enabled && !bridge.metrics) {
        bridge.metrics = true;
        bridge.metrics_at.address = config.metrics.address;
        bridge.metrics_at.port = config.metrics.port;
    }
    return 0;
}

int run_service(const service_request& service, ether_ctx_t* udp, ether_ctx_t* tcp, uint16_t remote_port)
{
    service_options options = options_of(service);
    make_system_control_dir(options.control_path);
    home_service node_service(options, daemon_loop(), daemon_sinks());
    node_service.handle_signals();
    // SIGHUP reads the file again; a bad file keeps the settings in force and says why.
    service_request reloaded = service;
    node_service.set_reload([&reloaded](home_service& running) {
        if (!reloaded.has_config) {
            running.log("reload", {{"result", "no configuration file"}});
            return;
        }
        std::string error;
        service_config fresh;
        if (load_service_config(reloaded.config_path.c_str(), &fresh, &error) != 0) {
            running.log("error", {{"what", "reload kept the settings in force: " + error}});
            return;
        }
        print_warnings(fresh);
        reloaded.config = std::move(fresh);
        running.apply(options_of(reloaded));
        running.log("reload", {{"result", "ok"}, {"file", reloaded.config_path}});
    });
    // The bridge and the endpoint live as long as the service's loop.
    std::unique_ptr<mqtt_bridge> bridge;
    std::unique_ptr<metrics_server> metrics;
    std::string error;
    if (service.bridge.mqtt) {
        bridge = std::make_unique<mqtt_bridge>(node_service, service.bridge);
        if (!bridge->start(&error)) {
            std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
            return -1;
        }
        node_service.add_listener(bridge.get());
    }
    if (service.bridge.metrics) {
        metrics = std::make_unique<metrics_server>(node_service, service.bridge.metrics_at, bridge.get());
        if (!metrics->start(&error)) {
            std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
            return -1;
        }
        node_service.add_listener(metrics.get());
    }
    return hostApp_daemon(udp, tcp, remote_port);
}

int print_service_state(const service_request& service)
{
    const std::string path = control_path_of(service);
    int fd = unix_connect(path);
    if (fd < 0) {
        std::fprintf(stderr, "tavrisk: no service answers at %s (%s)\n", path.c_str(), std::strerror(errno));
        return 255;
    }
    static constexpr char ask[] = "state\n";
    std::string line;
    bool read = write_all(fd, ask, sizeof ask - 1) && read_line(fd, &line);
    close(fd);
    if (!read || line.rfind("state ", 0) != 0) {
        std::fprintf(stderr, "tavrisk: the service at %s gave no state\n", path.c_str());
        return 255;
    }
    std::string model_text = line.substr(6);
    if (service.json) {
        std::printf("%s\n", model_text.c_str());
        return 0;
    }
    nlohmann::ordered_json model = nlohmann::ordered_json::parse(model_text, nullptr, false);
    std::string text = state_text(model, std::chrono::system_clock::now());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
