// What the bridge and the metrics endpoint are told at start: filled from the
// command line (and a configuration file's [mqtt] and [metrics] tables).
#pragma once

#include <cstdint>
#include <string>

#include "bridge/mqtt_url.hpp"

struct bridge_settings {
    bool mqtt = false;
    mqtt_endpoint broker;          // from the URL; the password also from password_file
    std::string password_file;     // read at start when given
    std::string ca_file;           // mqtts: the broker's CA; empty: the system's
    std::string base = "tavrisk";  // topics under <base>/
    std::string ha_prefix = "homeassistant";
    bool ha = true;                // Home Assistant discovery
    uint64_t remove_after_s = 86400; // an object unavailable this long loses its entities; 0: never
    size_t queue_limit = 4096;     // messages waiting for the broker
    bool metrics = false;
    listen_address metrics_at;     // --metrics=ADDR:PORT
};
