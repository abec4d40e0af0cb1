// /metrics in Prometheus's text format, from the live model: one metric per
// quantity in its base unit (power in watts, energy in joules, ...), each
// property's current state, each object's availability and when it was last
// heard, and the service's own counters; one route of the service's HTTP server.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_settings.hpp"
#include "bridge/mqtt_bridge.hpp"
#include "service/history_store.hpp"
#include "service/home_service.hpp"
#include "service/http_server.hpp"

// The lines of each object as last rendered from its decoded values: a scrape
// renders again only the objects whose values changed since the last one.
struct metrics_cache {
    struct metric_lines {
        uint16_t family = 0; // which metric the lines belong to
        std::string text;
    };
    struct lines {
        std::string labels;               // node, eoj, class, name
        std::vector<metric_lines> values; // one entry per metric the object has values in
    };
    std::unordered_map<const model_object*, lines> objects;
};

// The page: the model's values and the counters (the bridge's when there is
// one). Objects in cache are taken from it; those missing are rendered and kept.
std::string metrics_text(const live_model& model, const poller_counters& counters, const bridge_figures* bridge,
                         metrics_cache* cache = nullptr, const history_figures* history = nullptr);

class metrics_server : public service_listener {
public:
    // bridge may be null (no MQTT); it must outlive the server.
    metrics_server(home_service& service, listen_address where, const mqtt_bridge* bridge);
    ~metrics_server() override;
    metrics_server(const metrics_server&) = delete;
    metrics_server& operator=(const metrics_server&) = delete;

    // Listens; false with the reason (the library missing, the address taken).
    bool start(std::string* error);
    // What changed is rendered again at the next scrape.
    void object_found(const model_node&, const model_object& object) override { cache_.objects.erase(&object); }
    void values_updated(const model_node&, const model_object& object, const std::vector<uint8_t>&) override
    {
        cache_.objects.erase(&object);
    }
    void object_removed(const model_node&, const model_object& object) override { cache_.objects.erase(&object); }

    // The page as it would be served now.
    std::string page() const;
    // The server, for more routes.
    http_server& server() { return server_; }
    // The history's figures at each scrape; the store must outlive the server.
    void set_history(history_store* history) { history_ = history; }

private:
    home_service& service_;
    listen_address where_;
    const mqtt_bridge* bridge_;
    http_server server_;
    mutable metrics_cache cache_;
    history_store* history_ = nullptr;
};
