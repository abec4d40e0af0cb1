#include "bridge/metrics_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

#include "bridge/property_facts.hpp"
#include "describe/catalogue.hpp"

namespace {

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
        return std::to_string(static_cast<long long>(value));
    }
    return nlohmann::json(value).dump();
}

void family(std::string* out, const char* name, const char* type, const char* help)
{
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string* out, const char* name, uint64_t value)
{
    *out += std::string(name) + " " + std::to_string(value) + "\n";
}

metrics_cache::lines render_object(const model_node& node, const model_object& object)
{
    metrics_cache::lines lines;
    const char* class_name = catalogue_class_name(object.eoj);
    lines.labels = "node=\"" + label_value(node.address_text) + "\",eoj=\"" + eoj_text(object.eoj) + "\",class=\"" +
                   label_value(class_name != nullptr ? class_name : "") + "\"";
    // The numbers straight from the decoded values: nothing else of them is needed here.
    for (const auto& slot : object.values) {
        if (!is_published_value(object, slot.get())) {
            continue;
        }
        const stored_property& decoded = slot->decoded;
        if (std::optional<double> number = decoded.number()) {
            lines.values += "tavrisk_property_value{" + lines.labels + ",epc=\"" + epc_text(decoded.epc) +
                            "\",property=\"" + label_value(decoded.key()) + "\",unit=\"" + label_value(decoded.unit()) +
                            "\"} " + number_text(*number) + "\n";
        }
    }
    return lines;
}

} // namespace

std::string metrics_text(const live_model& model, const poller_counters& counters, const bridge_figures* bridge,
                         metrics_cache* cache)
{
    std::string values;
    std::string available;
    for (const auto& node : model.nodes()) {
        for (const auto& object : node->objects) {
            metrics_cache::lines fresh;
            const metrics_cache::lines* lines = &fresh;
            if (cache == nullptr) {
                fresh = render_object(*node, *object);
            } else if (auto it = cache->objects.find(object.get()); it != cache->objects.end()) {
                lines = &it->second;
            } else {
                lines = &cache->objects.emplace(object.get(), render_object(*node, *object)).first->second;
            }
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
    family(&out, "tavrisk_model_bytes", "gauge", "Bytes the live model holds, as its budget counts them.");
    sample(&out, "tavrisk_model_bytes", model.held_bytes());
    family(&out, "tavrisk_model_refused_total", "counter", "Nodes, objects and values the model's budget refused, by reason.");
    for (size_t i = 0; i < MODEL_REFUSALS; ++i) {
        out += std::string("tavrisk_model_refused_total{reason=\"") + model_refusal_name(static_cast<model_refusal>(i)) +
               "\"} " + std::to_string(model.counters().refused[i]) + "\n";
    }
    family(&out, "tavrisk_model_evicted_total", "counter", "Objects evicted to make room in the live model.");
    sample(&out, "tavrisk_model_evicted_total", model.counters().evicted);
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
            {"tavrisk_mqtt_dropped_total",      "counter", "Messages dropped: full queue or refused.",       bridge->dropped},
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

metrics_server::metrics_server(home_service& service, listen_address where, const mqtt_bridge* bridge)
    : service_(service), where_(std::move(where)), bridge_(bridge), server_(service.loop())
{
    server_.route("GET", "/metrics", [this](const http_request&) {
        return http_response{200, "text/plain; version=0.0.4; charset=utf-8", page()};
    });
}

metrics_server::~metrics_server() = default;

bool metrics_server::start(std::string* error)
{
    std::string why;
    switch (server_.start(where_.address, where_.port, &why)) {
    case http_start_status::started: break;
    case http_start_status::no_library:
        *error = "the metrics endpoint needs libmicrohttpd (Debian's libmicrohttpd12): " + why;
        return false;
    case http_start_status::bad_address:
        *error = "the metrics address " + where_.address + " is not an IPv4 address";
        return false;
    case http_start_status::cannot_listen:
        *error = "cannot serve metrics on " + where_.address + ":" + std::to_string(where_.port) + ": " + why;
        return false;
    }
    service_.log("metrics_listening", {{"address", where_.address + ":" + std::to_string(where_.port)}});
    return true;
}

std::string metrics_server::page() const
{
    bridge_figures figures;
    if (bridge_ != nullptr) {
        figures = bridge_->figures();
    }
    return metrics_text(service_.model(), service_.requests().counters(), bridge_ != nullptr ? &figures : nullptr,
                        &cache_);
}
