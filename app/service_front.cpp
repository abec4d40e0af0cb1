/*
 * Joins the command line and the configuration to the home service, on both sides of its control
 * socket. run_service turns the settings into options, builds the service, attaches the history,
 * MQTT bridge, web page, metrics and meter to it, and hands control to the daemon loop. Its
 * callbacks refer to locals of that call, so those must live until the loop returns. The two print
 * functions are the client side: each sends one line to a running service and prints the one line
 * that comes back.
 */
#include "app/service_front.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/command_line.hpp"
#include "app/daemon.hpp"
#include "app/response_reception.hpp"
#include "app/run_state.hpp"
#include "app/command_line.hpp"
#include "bridge/metrics_server.hpp"
#include "bridge/mqtt_bridge.hpp"
#include "net/unix_socket.hpp"
#include "service/broute_meter.hpp"
#include "service/history_api.hpp"
#include "service/history_recorder.hpp"
#include "service/history_store.hpp"
#include "service/home_service.hpp"
#include "bridge/web_server.hpp"
#include "text/state_text.hpp"

namespace {

constexpr const char* SYSTEM_CONTROL_DIR = "/run/tavrisk";

// An explicit via path wins over the configured socket. The service and its clients both ask here,
// so the same options lead both to the same socket.
std::string control_path_of(const service_request& service)
{
    return !service.via_path.empty() ? service.via_path : control_socket_of(service.settings);
}

void print_warnings(const service_settings& settings)
{
    for (const std::string& warning : settings.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
}

// What the home service is told, from the settings.
service_options options_of(const service_request& service)
{
    const service_settings& settings = service.settings;
    service_options options;
    // The value is widened before the multiplication, so a large number of seconds cannot overflow
    // on its way to milliseconds.
    options.polling.interval_ms = uint64_t{settings.poll} * 1000;
    // A device gets twice the receive wait to answer, then the same request again.
    options.polling.timeout_ms = 2 * std::max<uint64_t>(update_interval, 50);
    options.control_path = control_path_of(service);
    options.log_changes = settings.log_changes;
    options.polling.multicast_silence_ms = uint64_t{settings.multicast_silence} * 1000;
    // A list in the request replaces the configured one as a whole; the two are not merged.
    options.interfaces = !service.interfaces.empty() ? service.interfaces : settings.interfaces;
    options.budget = settings.model;
    options.json_log = service.json;
    for (const configured_device& device : settings.devices) {
        poll_target target;
        target.name = device.name;
        std::optional<node_address> parsed = node_address::parse(device.address, 0);
        if (!parsed || !parsed->is_ipv4()) {
            continue; // the loader let no such address through
        }
        target.address = *parsed;
        target.eoj = device.eoj;
        target.interval_ms = static_cast<uint64_t>(device.poll) * 1000;
        target.properties = device.properties;
        // Single properties may have an interval of their own, also in milliseconds: one
        // configured with 30 seconds is entered with 30000.
        for (const auto& [epc, seconds] : device.intervals) {
            target.intervals.emplace_back(epc, uint64_t{seconds} * 1000);
        }
        options.targets.push_back(std::move(target));
    }
    return options;
}

// The service's own directory under /run, made when the service is started by
// hand rather than by systemd (which makes it).
void make_system_control_dir(const std::string& path)
{
    // The slash is part of the test, so a socket directly under /run/tavrisk matches and one under
    // /run/tavrisk2 does not. The result of mkdir is ignored, since it also fails when the
    // directory already exists.
    if (path.rfind(std::string(SYSTEM_CONTROL_DIR) + "/", 0) == 0) {
        (void)mkdir(SYSTEM_CONTROL_DIR, 0755);
    }
}

// One line from fd, read whole; false when the peer closed first.
bool read_line(int fd, std::string* line)
{
    std::string input;
    char buffer[65536];
    size_t searched = 0; // a state line may be megabytes: each byte is looked at once
    for (;;) {
        size_t end = input.find('\n', searched);
        // Remembers the size before more is read, so the next search begins at the first new byte:
        // after 65536 bytes without a newline it starts at index 65536.
        searched = input.size();
        // Whatever follows the newline is dropped together with input, so a connection read this
        // way is good for one answer only.
        if (end != std::string::npos) {
            *line = input.substr(0, end);
            return true;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A peer that closes in the middle of a line counts as a failure; the part already read is
        // not handed out.
        if (n <= 0) {
            return false;
        }
        input.append(buffer, static_cast<size_t>(n));
    }
}

// A PEM file's text; false with why.
bool read_pem(const std::string& path, std::string* text, std::string* why)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    size_t n = 0;
    // The text is limited to 1 MiB, so naming a huge file by mistake cannot fill the memory.
    // Starting from an empty text, 256 full pieces of 4096 bytes reach the limit, and nothing
    // after them is kept.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text->size() < 1024 * 1024) {
        text->append(buffer, n);
    }
    std::fclose(file);
    return true;
}

// The page as configured, not yet started; null with why when its password,
// certificate or files cannot be read.
std::unique_ptr<web_server> make_web_server(home_service& service, const bridge_settings& settings,
                                            const mqtt_bridge* bridge, std::string* why)
{
    web_options options;
    options.where = settings.web_at;
    options.read_only = settings.web_read_only;
    options.version = tavrisk_version;
    options.root = find_web_root();
    if (!settings.web_password_file.empty()) {
        std::string warning;
        if (!read_password_file(settings.web_password_file, &options.password, why, &warning)) {
            return nullptr;
        }
        if (!warning.empty()) {
            std::fprintf(stderr, "tavrisk: warning: %s\n", warning.c_str());
        }
        // An empty password is also what options holds when no password file is configured.
        // Without this test a blank file would therefore look the same as asking for no password.
        if (options.password.empty()) {
            *why = "the page's password file " + settings.web_password_file + " is empty";
            return nullptr;
        }
    }
    if (!settings.web_cert.empty() && !read_pem(settings.web_cert, &options.tls_cert, why)) {
        return nullptr;
    }
    if (!settings.web_key.empty() && !read_pem(settings.web_key, &options.tls_key, why)) {
        return nullptr;
    }
    if (bridge != nullptr) {
        // The callback keeps the bare pointer, so the bridge must outlive the page. run_service
        // sees to that by declaring the bridge before the page, which destroys it after.
        options.bridge_state = [bridge] {
            bridge_figures figures = bridge->figures();
            return nlohmann::ordered_json{{"connected", figures.connected}, {"reconnects", figures.reconnects},
                                          {"published", figures.published}, {"dropped", figures.dropped},
                                          {"commands", figures.commands},   {"refused", figures.refused},
                                          {"oversized", figures.oversized}, {"protocol", figures.protocol}};
        };
    }
    return std::make_unique<web_server>(service, std::move(options));
}

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The history's database, opened; null (said in the log) when it is off or cannot be
// opened: the service runs on without it.
std::unique_ptr<history_store> open_history(const service_settings& settings, home_service& service)
{
    const history_config& config = settings.history;
    if (config.path == "off") {
        return nullptr;
    }
    // The time zone is set for the whole process, and tzset makes the C library take it up before
    // the database is opened.
    if (!config.tz.empty()) {
        setenv("TZ", config.tz.c_str(), 1);
    }
    tzset();
    const std::string path = config.path.empty() ? default_history_path() : config.path;
    // Directories are made for the default place only; for a configured path nothing is created
    // here.
    if (config.path.empty()) {
        make_parent_directories(path); // the default place's, as a state directory would be
    }
    history_settings kept;
    // A day has 86400000 ms, so 25 days no longer fit a signed 32-bit number; the cast therefore
    // comes before the multiplication.
    kept.keep_raw_ms = static_cast<int64_t>(config.keep_raw_days) * HISTORY_DAY_MS;
    kept.keep_buckets_ms = static_cast<int64_t>(config.keep_buckets_days) * HISTORY_DAY_MS;
    kept.interpolate = config.interpolate;
    kept.series = static_cast<size_t>(config.series);
    std::string error;
    std::unique_ptr<history_store> store = history_store::open(path, kept, &error);
    if (store == nullptr) {
        // A failed open is only logged. The null store returned here is what the rest of
        // run_service takes as having no history.
        service.log("error", {{"what", error + "; running without history"}});
        return nullptr;
    }
    service.log("history", {{"path", path}});
    return store;
}

} // namespace

relay_route route_through_service(const service_request& service)
{
    relay_route route;
    route.path = control_path_of(service);
    // An explicit via path also rules out the search for other sockets below.
    route.always = !service.via_path.empty();
    const bool control_given = std::any_of(service.given.begin(), service.given.end(), [](const given_setting& g) {
        return g.option->command == "--control=";
    });
    // Other places are searched only when the user named neither a socket nor a configuration.
    // Otherwise the request could end up at a different service from the one that was meant.
    if (!route.always && !control_given && !service.has_config) {
        // The service of this host is found where its configuration puts the
        // socket; the file is read only once the port is found held.
        route.more_paths = [] {
            std::vector<std::string> paths;
            service_settings settings;
            std::string error;
            if (access(DEFAULT_CONFIG_FILE, F_OK) == 0 && load_service_config(DEFAULT_CONFIG_FILE, &settings, &error) == 0) {
                // A default file that is absent or cannot be loaded adds no path, and its error
                // text is dropped; the default socket is then the only place to try.
                paths.push_back(control_socket_of(settings));
            }
            paths.push_back(DEFAULT_CONTROL_SOCKET); // where the shipped unit's service listens
            return paths;
        };
    }
    // Neither this callback nor more_paths captures anything, so the route can outlive the
    // service_request it was made from.
    route.unreached = [](uint16_t port, const std::vector<std::string>& tried) {
        std::string places;
        for (const std::string& path : tried) {
            places += (places.empty() ? "" : ", ") + path;
        }
        std::fprintf(stderr,
                     "tavrisk: port %u is held, and no tavrisk service answers at %s: --via=SOCKET sends through a "
                     "service's control socket, --config=FILE finds it from the service's configuration\n",
                     static_cast<unsigned>(port), places.empty() ? "(none)" : places.c_str());
    };
    return route;
}

int load_configuration(service_request* service)
{
    // A request that names a device needs the configuration even when no file was given, because
    // device names are defined there; the default file is read then. With neither, no file is
    // opened and has_config stays as it was.
    if (!service->config_path.empty() || !service->device.empty()) {
        const std::string path = service->config_path.empty() ? DEFAULT_CONFIG_FILE : service->config_path;
        std::string error;
        if (load_service_config(path.c_str(), &service->settings, &error) != 0) {
            std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
            return -1;
        }
        service->has_config = true;
        // The path is stored even when it is the default one, since a later reload opens the file
        // by this name.
        service->config_path = path;
        print_warnings(service->settings);
    }
    // This comes after the file so that the command line overwrites it, and it runs just the same
    // when no file was read.
    apply_given_settings(service->given, &service->settings);
    return 0;
}

const char* refused_service_setting(service_request* service, std::string* why)
{
    std::string warning;
    const setting_option* option = settle_given_settings(service->given, &service->settings, why, &warning);
    if (!warning.empty()) {
        std::fprintf(stderr, "tavrisk: warning: %s\n", warning.c_str());
    }
    // Null means that the settings were accepted; otherwise the result names the option to
    // complain about, and why holds the reason.
    if (option == nullptr) {
        return nullptr;
    }
    // An option without a command text of its own is reported as --mqtt=. The pointer leads into
    // the option's text and is not a copy.
    return option->command.empty() ? "--mqtt=" : option->command.data();
}

int run_service(const service_request& service, ether_ctx_t* udp, ether_ctx_t* tcp, uint16_t remote_port)
{
    service_options options = options_of(service);
    // Frames of classes outside the class table come all day on a real LAN: said under -d=0x0002 only.
    set_unknown_classes_quiet(true);
    make_system_control_dir(options.control_path);
    if (!options.interfaces.empty()) {
        udp->mp_if_addr = options.interfaces.front(); // the socket joins the first itself
    }
    // Locals are destroyed in reverse order, so the meter, page, metrics, bridge, recorder and
    // history all go before the service they refer to. A new part that uses another one must be
    // declared after it.
    home_service node_service(options, daemon_loop(), daemon_sinks());
    node_service.handle_signals();
    // The history, then what feeds and reads it: all live as long as the service's loop.
    service_settings with_history = service.settings;
    if (!service.history.empty()) {
        with_history.history.path = service.history; // the command line wins over the file
    }
    std::unique_ptr<history_store> history = open_history(with_history, node_service);
    std::unique_ptr<history_recorder> recorder;
    if (history != nullptr) {
        recorder = std::make_unique<history_recorder>(node_service, *history);
        node_service.add_listener(recorder.get());
        // The bare store pointer stays valid because the history is opened once and a reload does
        // not replace it.
        node_service.add_state("history", [store = history.get()] {
            return history_figures_json(store->figures(false), store->settings().series);
        });
    }
    // Registered even when there is no history: history.get() then hands the answer function a
    // null store. Only the body travels over the control socket, while the status serves the HTTP
    // handlers further down.
    node_service.answer_history([&history](std::string_view command, std::string_view query) {
        history_args args = parse_query_text(query);
        return (command == "energy" ? history_energy_answer : history_series_answer)(history.get(), args, wall_ms()).body;
    });
    // The bridge and the endpoint live as long as the service's loop.
    std::unique_ptr<mqtt_bridge> bridge;
    std::unique_ptr<metrics_server> metrics;
    std::string error;
    // This copy stays as it was at the start. The reload compares the page's settings and the
    // broker password with it to see what a restart would change.
    bridge_settings settings = service.settings.bridge;
    settings.devices = service.settings.devices;
    if (settings.mqtt) {
        bridge = std::make_unique<mqtt_bridge>(node_service, settings);
        bridge->set_version(tavrisk_version);
        // Without a state directory the path passed on is empty; joining the parts regardless
        // would name a file in the root directory.
        const std::string state = state_directory();
        bridge->keep_renames(state.empty() ? std::string() : state + "/" + RENAME_FILE,
                             service.has_config ? service.config_path : std::string());
        // The bridge becomes a listener only after it has started, so a failed start leaves
        // nothing registered and ends the run.
        if (!bridge->start(&error)) {
            std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
            return -1;
        }
        node_service.add_listener(bridge.get());
    }
    // The history's JSON, on the page's server (behind its login) and on the metrics server.
    auto history_handler = [&history](history_answer (*answer)(history_store*, const history_args&, int64_t)) {
        // The inner callback copies the function pointer, because the outer parameter is gone by
        // the time a request arrives. The history is captured by reference and looked up for each
        // request.
        return [&history, answer](const http_request& request) {
            history_answer given = answer(history.get(), request.arguments, wall_ms());
            return http_response{given.status, "application/json", given.body + "\n"};
        };
    };
    std::unique_ptr<web_server> web;
    if (settings.web) {
        // The page is only built here and starts further down, because a page that shares its
        // address with the metrics has to be placed on their server first.
        web = make_web_server(node_service, settings, bridge.get(), &error);
        if (web == nullptr) {
            std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
            return -1;
        }
        if (history != nullptr) {
            web->set_history(history_handler(&history_series_answer), history_handler(&history_energy_answer));
        }
    }
    // /metrics and the page at one address are one server, which then stays where it started.
    const bool web_shared = web != nullptr && settings.metrics && settings.metrics_at.address == settings.web_at.address &&
                            settings.metrics_at.port == settings.web_at.port;
    // Serves the first start as well as later reloads. page is given only when both share one
    // address: it is then set up on this server before the server itself starts.
    auto start_metrics = [&node_service, &metrics, &bridge, &history, &history_handler](
                             const listen_address& where, std::string* why, web_server* page) {
        auto server = std::make_unique<metrics_server>(node_service, where, bridge.get());
        server->set_history(history.get());
        if (page != nullptr && !page->start(&server->server(), why)) {
            return false;
        }
        // A shared page was handed its history handlers by set_history above, so the routes are
        // added here only when the metrics server stands alone.
        if (page == nullptr) {
            server->server().route("GET", "/api/history", history_handler(&history_series_answer));
            server->server().route("GET", "/api/energy", history_handler(&history_energy_answer));
        }
        // metrics takes over the server only after a good start; on a failure the new server is
        // destroyed on return and metrics is left as it was.
        if (!server->start(why)) {
            return false;
        }
        metrics = std::move(server);
        node_service.add_listener(metrics.get());
        return true;
    };
    if (settings.metrics && !start_metrics(settings.metrics_at, &error, web_shared ? web.get() : nullptr)) {
        std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
        return -1;
    }
    if (web != nullptr) {
        // A shared page has already been started inside start_metrics.
        if (!web_shared && !web->start(nullptr, &error)) {
            std::fprintf(stderr, "tavrisk: %s\n", error.c_str());
            return -1;
        }
        node_service.add_listener(web.get());
    }
    // SIGHUP reads the file again and applies all of it; a bad file keeps the settings in
    // force and says why, and what only a restart can change is named.
    service_request reloaded = service;
    // Follows the endpoint that is really in force, while settings keeps the one of the start; the
    // two differ once a reload has moved or switched the metrics.
    bridge_settings metrics_running = settings;
    // The captures by reference hold because the reload runs while this function is still inside
    // hostApp_daemon at its end.
    node_service.set_reload([&](home_service& running) {
        if (!reloaded.has_config) {
            running.log("reload", {{"result", "no configuration file"}});
            return;
        }
        std::string why;
        // Loading into a new object leaves the settings in force untouched when the file fails
        // halfway. It also means that a key removed from the file goes back to its default instead
        // of keeping the old value.
        service_settings fresh;
        if (load_service_config(reloaded.config_path.c_str(), &fresh, &why) != 0) {
            running.log("error", {{"what", "reload kept the settings in force: " + why}});
            return;
        }
        print_warnings(fresh);
        // The command line still wins.
        apply_given_settings(reloaded.given, &fresh);
        std::vector<std::string> restart;
        // Both option sets are built by the same function, before and after the settings are
        // replaced, so they differ only where the result changes. A list of interfaces from the
        // command line, for instance, hides a change in the file.
        const service_options before = options_of(reloaded);
        reloaded.settings = std::move(fresh);
        const service_options after = options_of(reloaded);
        if (after.interfaces != before.interfaces) {
            restart.emplace_back("interfaces");
        }
        if (after.control_path != before.control_path) {
            restart.emplace_back("control");
        }
        // Everything is applied at once, even if some keys also need a restart; those are only
        // named in the log.
        running.apply(after);
        bridge_settings wanted = reloaded.settings.bridge;
        wanted.devices = reloaded.settings.devices; // their properties and hide limit their entities
        // The bridge is created in run_service alone, so switching MQTT on or off has to wait for
        // a restart. When both sides agree, a running bridge takes over the new settings and
        // returns the keys it could not change.
        if (wanted.mqtt != (bridge != nullptr)) {
            restart.emplace_back("mqtt");
        } else if (bridge != nullptr) {
            std::vector<std::string> keys = bridge->reconfigure(wanted);
            // The bridge no longer holds the password it logged in with; the settings it started from do.
            if (wanted.broker.password != settings.broker.password &&
                std::find(keys.begin(), keys.end(), "password") == keys.end()) {
                keys.emplace_back("password");
            }
            // The prefix shows which section a key belongs to: password is reported as
            // mqtt.password.
            for (const std::string& key : keys) {
                restart.push_back("mqtt." + key);
            }
        }
        // A reload never changes the page, so the comparison is with the settings of the start.
        // The notice returns at each reload until the service is restarted or the file is set
        // back.
        if (wanted.web != settings.web || wanted.web_at != settings.web_at || wanted.web_read_only != settings.web_read_only ||
            wanted.web_password_file != settings.web_password_file || wanted.web_cert != settings.web_cert ||
            wanted.web_key != settings.web_key) {
            restart.emplace_back("web");
        }
        if (web_shared && (wanted.metrics != metrics_running.metrics || wanted.metrics_at != metrics_running.metrics_at)) {
            restart.emplace_back("metrics"); // the page is served by the same server
        } else if (wanted.metrics != metrics_running.metrics || wanted.metrics_at != metrics_running.metrics_at) {
            // The old server leaves the listeners before it is destroyed, or the service would
            // keep a dangling pointer. It also goes before the new one starts: a move from the
            // loopback address to all addresses on the same port could not bind while the old one
            // listened.
            if (metrics != nullptr) {
                running.remove_listener(metrics.get());
                metrics.reset();
            }
            std::string failure;
            if (wanted.metrics && !start_metrics(wanted.metrics_at, &failure, nullptr)) {
                // metrics_running is not updated on this path, so the next reload sees the
                // difference again and makes another attempt.
                running.log("error", {{"what", "metrics: " + failure}});
                restart.emplace_back("metrics");
                if (metrics_running.metrics) {
                    (void)start_metrics(metrics_running.metrics_at, &failure, nullptr); // the one before, if it can be had again
                }
            } else {
                // Also reached when the metrics were switched off, since the condition then skips
                // start_metrics; the endpoint is recorded as off.
                metrics_running.metrics = wanted.metrics;
                metrics_running.metrics_at = wanted.metrics_at;
            }
        }
        std::vector<std::pair<std::string, std::string>> fields = {{"result", "ok"}, {"file", reloaded.config_path}};
        // The keys are joined in the order they were found, for example interfaces,web; without
        // any, the field is left out.
        if (!restart.empty()) {
            std::string keys;
            for (const std::string& key : restart) {
                keys += (keys.empty() ? "" : ",") + key;
            }
            fields.emplace_back("restart_needed", keys);
        }
        running.log("reload", fields);
    });
    // The smart meter over route B: its link in the service's loop, and on the LAN as the node's own object when asked.
    std::unique_ptr<broute_meter> meter;
    if (service.settings.broute.enabled) {
        if (service.settings.broute.republish) {
            add_republished_meter();
        }
        meter = std::make_unique<broute_meter>(node_service, service.settings.broute);
        node_service.add_listener(meter.get());
        meter->start();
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
    // sizeof counts the closing null, which must not be sent, so six bytes go out: the word and
    // its newline.
    static constexpr char ask[] = "state\n";
    std::string line;
    bool read = write_all(fd, ask, sizeof ask - 1) && read_line(fd, &line);
    close(fd);
    if (!read || line.rfind("state ", 0) != 0) {
        std::fprintf(stderr, "tavrisk: the service at %s gave no state\n", path.c_str());
        return 255;
    }
    // Six is the length of the prefix just checked, the word state and the space after it.
    std::string model_text = line.substr(6);
    if (service.json) {
        std::printf("%s\n", model_text.c_str());
        return 0;
    }
    // With exceptions switched off, text that is not valid JSON gives a discarded value instead of
    // throwing, and state_text receives that value.
    nlohmann::ordered_json model = nlohmann::ordered_json::parse(model_text, nullptr, false);
    std::string text = state_text(model, std::chrono::system_clock::now());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int print_service_history(const service_request& service)
{
    history_args args;
    // In run_service the history field is a database path; here it says what to ask for. The text
    // is split at the first colon: meter:power gives the device meter and the property power,
    // while meter alone sends no property. An energy query uses neither.
    if (!service.energy) {
        size_t colon = service.history.find(':');
        args.emplace_back("device", service.history.substr(0, colon));
        if (colon != std::string::npos) {
            args.emplace_back("property", service.history.substr(colon + 1));
        }
    }
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"since", service.since},
                                     {"until", service.until}, {"every", service.every}}) {
        // Empty values are left out, so the service sees only the limits that were given.
        if (!value.empty()) {
            args.emplace_back(key, value);
        }
    }
    const char* command = service.energy ? "energy" : "history";
    const std::string path = control_path_of(service);
    int fd = unix_connect(path);
    if (fd < 0) {
        std::fprintf(stderr, "tavrisk: no service answers at %s (%s)\n", path.c_str(), std::strerror(errno));
        return 255;
    }
    // Packs the arguments into one line; the callback that run_service registers with
    // answer_history unpacks them with parse_query_text.
    const std::string ask = std::string(command) + " " + query_text(args) + "\n";
    std::string line;
    bool read = write_all(fd, ask.data(), ask.size()) && read_line(fd, &line);
    close(fd);
    const std::string prefix = std::string(command) + " ";
    if (!read || line.rfind(prefix, 0) != 0) {
        std::fprintf(stderr, "tavrisk: the service at %s gave no %s\n", path.c_str(), command);
        return 255;
    }
    const std::string answer = line.substr(prefix.size());
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(answer, nullptr, false);
    // An error in the body means that the service was reached but refused the query, which gives
    // 2; 255 is kept for a service that cannot be reached or whose answer is unusable. Invalid
    // JSON is no object, so it passes both tests and is left to print_history_answer.
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        std::fprintf(stderr, "tavrisk: %s\n", body["error"].get<std::string>().c_str());
        return 2;
    }
    // A list of properties is printed one to a line whatever format was chosen, and an entry that
    // is not a string leaves a blank line.
    if (body.is_object() && body.contains("properties")) {
        for (const auto& property : body["properties"]) {
            std::printf("%s\n", property.is_string() ? property.get<std::string>().c_str() : "");
        }
        return 0;
    }
    std::string out;
    // JSON wins when both formats are asked for, and text is used when neither is.
    history_format format = service.json ? history_format::json : service.csv ? history_format::csv : history_format::text;
    if (!print_history_answer(answer, service.energy, format, &out)) {
        std::fprintf(stderr, "tavrisk: the service at %s gave no %s\n", path.c_str(), command);
        return 255;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
