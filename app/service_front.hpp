// tavrisk as a service: the options that turn -D into the home-energy
// service, the control socket's default place, and --state.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge_settings.hpp"
#include "net/ether.hpp"
#include "net/relay_link.hpp"
#include "service/service_config.hpp"

struct service_request {
    bool enabled = false;       // -D with --poll, --control or --config
    uint64_t poll_seconds = 0;  // 0: the configuration's, else 60
    std::string control_path;   // empty: the default place
    std::string via_path;       // --via: every request through this socket
    std::string config_path;    // --config=
    bool has_config = false;    // config holds the file, loaded before anything started
    service_config config;
    std::string device;         // --device=NAME: a device of the configuration
    bool log_changes = false;
    bool state = false;         // --state: print the service's model
    bool json = false;
    bridge_settings bridge;     // --mqtt= and --metrics=
};

// Loads the configuration (--config=, or the system's file for --device=)
// into service. 0, or -1 after saying what is wrong on standard error.
int load_configuration(service_request* service);
// /run/tavrisk/tavrisk.sock for root, $XDG_RUNTIME_DIR/tavrisk.sock otherwise.
std::string default_control_path();
// Where a one-shot command looks for a service when port 3610 is taken.
relay_route route_through_service(const service_request& service);
// Runs -D as the service until SIGTERM: 0, or the daemon's -1 (also when the
// bridge or the metrics endpoint cannot start).
int run_service(const service_request& service, ether_ctx_t* udp, ether_ctx_t* tcp, uint16_t remote_port);
// Prints the live model of the service at the control socket: one line per
// object (text) or the whole model (JSON). The exit status.
int print_service_state(const service_request& service);
