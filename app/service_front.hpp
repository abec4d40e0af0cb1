// tavrisk as a service: the options that turn -D into the home-energy
// service, the control socket's default place, and --state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/ether.hpp"
#include "net/relay_link.hpp"
#include "service/service_config.hpp"
#include "service/service_settings.hpp"

struct service_request {
    bool enabled = false;      // -D with --poll, --control, --config or a bridge
    std::string via_path;      // --via: every request through this socket
    std::string config_path;   // --config=; once loaded, the file read (also for --device=)
    bool has_config = false;   // settings hold the file, loaded before anything started
    std::string device;        // --device=NAME: a device of the configuration
    bool state = false;        // --state: print the service's model
    std::string history;       // --history=: with -D the database (or off), else DEVICE[:PROPERTY] to show
    bool energy = false;       // --energy: the energy per day (or hour) from the service's history
    std::string since, until, every; // --since=, --until=, --every= of --history and --energy
    bool csv = false;          // --csv: the history as CSV
    bool json = false;
    std::vector<given_setting> given; // the command line's settings, in order
    std::vector<uint32_t> interfaces;  // every --mp_if_addr=, which win over the file's interfaces
    service_settings settings;        // the defaults, then the file's, then the command line's
};

// Loads the configuration (--config=, or the system's file for --device=) into
// the settings and lands the command line's over it. 0, or -1 after saying
// what is wrong on standard error.
int load_configuration(service_request* service);
// After load_configuration: the command line's settings that do not fit (two
// passwords, a CA without TLS, a password file that cannot be read). The
// option to name, with why; null when they fit. Reads the password file.
const char* refused_service_setting(service_request* service, std::string* why);
// Where a one-shot command looks for a service when port 3610 is taken.
relay_route route_through_service(const service_request& service);
// Runs -D as the service until SIGTERM: 0, or the daemon's -1 (also when the
// bridge or the metrics endpoint cannot start).
int run_service(const service_request& service, ether_ctx_t* udp, ether_ctx_t* tcp, uint16_t remote_port);
// Prints the live model of the service at the control socket: one line per
// object (text) or the whole model (JSON). The exit status.
int print_service_state(const service_request& service);
// Prints what the service's history holds for --history=DEVICE[:PROPERTY] or --energy
// (text, --json lines or --csv). The exit status: 0, 2 for a question it refuses, 255
// when no service answers.
int print_service_history(const service_request& service);
