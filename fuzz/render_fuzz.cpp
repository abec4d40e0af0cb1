// Home Assistant discovery and the /metrics page from a hostile model. The input describes
// frames (sender, a described class, instance, ESV, properties of every size, 0x83, 0x8A and
// 0x8C among them) and names for objects; the model takes them as the service would, then
// every object's discovery messages and the whole page are rendered and checked: each topic
// under its prefix with no wildcard, NUL or control byte, each payload valid UTF-8 and JSON,
// and the page line by line in the exposition format's grammar.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ha_discovery.hpp"
#include "bridge/metrics_server.hpp"
#include "bridge/property_facts.hpp"
#include "describe/description.hpp"
#include "engine/frame_view.hpp"
#include "fuzz/fuzz_support.hpp"
#include "service/live_model.hpp"

namespace {

constexpr std::string_view HA_PREFIX = "homeassistant";
constexpr std::string_view BASE = "tavrisk";

bool valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size() || (length == 2 && c < 0xC2)) {
            return false;
        }
        uint32_t code = length == 1 ? c : c & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = code << 6 | (next & 0x3Fu);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
            return false;
        }
        i += length;
    }
    return true;
}

// A topic a client can publish to and subscribe by: levels under prefix, no wildcard, no NUL
// or control byte, no empty level.
void check_topic(std::string_view topic, std::string_view prefix)
{
    if (!topic.starts_with(prefix) || topic.size() <= prefix.size() + 1 || topic[prefix.size()] != '/' ||
        topic.size() > 65535 || !valid_utf8(topic) || topic.find("//") != std::string_view::npos || topic.ends_with('/')) {
        __builtin_trap();
    }
    for (char c : topic) {
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            __builtin_trap();
        }
    }
}

void check_topics_in(const nlohmann::ordered_json& j)
{
    if (j.is_object()) {
        for (const auto& [key, value] : j.items()) {
            if (value.is_string() && key.ends_with("topic")) {
                check_topic(value.get_ref<const std::string&>(), BASE);
            }
            check_topics_in(value);
        }
    } else if (j.is_array()) {
        for (const auto& value : j) {
            check_topics_in(value);
        }
    }
}

bool metric_name(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

bool sample_value(std::string_view text)
{
    if (text == "NaN" || text == "+Inf" || text == "-Inf") {
        return true;
    }
    if (text.empty() || text.size() > 63) {
        return false;
    }
    char buffer[64];
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    char* end = nullptr;
    (void)std::strtod(buffer, &end);
    return end == buffer + text.size() && std::strpbrk(buffer, "xXnNiI") == nullptr;
}

// One line of the text exposition format: a HELP or TYPE comment, or a sample
// name{label="value",...} value with label values escaped.
void check_metrics_line(std::string_view line)
{
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
        std::string_view rest = line.substr(7);
        const std::string_view name = rest.substr(0, rest.find(' '));
        if (!metric_name(name)) {
            __builtin_trap();
        }
        if (line.starts_with("# TYPE ")) {
            const std::string_view type = rest.substr(std::min(rest.size(), name.size() + 1));
            if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped") {
                __builtin_trap();
            }
        } else {
            // Help text: a backslash only before another or an n.
            for (size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] == '\\' && (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
                    __builtin_trap();
                }
                i += rest[i] == '\\' ? 1 : 0;
            }
        }
        return;
    }
    if (line.starts_with('#')) {
        return; // a plain comment
    }
    size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') {
        ++at;
    }
    if (!metric_name(line.substr(0, at))) {
        __builtin_trap();
    }
    if (at < line.size() && line[at] == '{') {
        ++at;
        while (at < line.size() && line[at] != '}') {
            const size_t equals = line.find('=', at);
            if (equals == std::string_view::npos || !metric_name(line.substr(at, equals - at)) ||
                line.substr(at, equals - at).find(':') != std::string_view::npos || equals + 1 >= line.size() ||
                line[equals + 1] != '"') {
                __builtin_trap();
            }
            at = equals + 2;
            // The value: \\, \" and \n escapes only, up to the unescaped quote.
            while (at < line.size() && line[at] != '"') {
                if (line[at] == '\\') {
                    if (at + 1 >= line.size() || (line[at + 1] != '\\' && line[at + 1] != '"' && line[at + 1] != 'n')) {
                        __builtin_trap();
                    }
                    ++at;
                }
                ++at;
            }
            if (at >= line.size()) {
                __builtin_trap();
            }
            ++at; // the closing quote
            if (at < line.size() && line[at] == ',') {
                ++at;
            } else if (at >= line.size() || line[at] != '}') {
                __builtin_trap();
            }
        }
        if (at >= line.size()) {
            __builtin_trap();
        }
        ++at; // }
    }
    if (at >= line.size() || line[at] != ' ') {
        __builtin_trap();
    }
    std::string_view rest = line.substr(at + 1);
    const size_t space = rest.find(' ');
    if (!sample_value(rest.substr(0, space))) {
        __builtin_trap();
    }
    if (space != std::string_view::npos) {
        // A timestamp: an integer of milliseconds.
        const std::string_view stamp = rest.substr(space + 1);
        if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos) {
            __builtin_trap();
        }
    }
}

void check_metrics(const std::string& page)
{
    if (!valid_utf8(page) || (!page.empty() && page.back() != '\n')) {
        __builtin_trap();
    }
    for (size_t begin = 0, end; (end = page.find('\n', begin)) != std::string::npos; begin = end + 1) {
        check_metrics_line(std::string_view(page).substr(begin, end - begin));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavrisk_fuzz::input_reader in{data, size};
    const std::span<const desc_class* const> classes = describe_classes();
    live_model model;
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);
    // Each record: sender, class, instance, ESV, a name's length and bytes, a property count,
    // then EPC, PDC and that many bytes for each.
    for (int frames = 0; frames < 32 && in.size >= 5; ++frames) {
        const uint8_t sender = in.take();
        const desc_class& cls = *classes[in.take() % classes.size()];
        const uint8_t instance = in.take();
        const uint8_t esv_choice = in.take();
        static constexpr uint8_t esvs[] = {0x72, 0x73, 0x74, 0x7A, 0x52, 0x7E};
        const uint8_t esv = esvs[esv_choice % sizeof esvs];
        std::string name;
        for (uint8_t n = in.take() % 24; n > 0 && in.size > 0; --n) {
            name += static_cast<char>(in.take());
        }
        std::vector<uint8_t> frame = {0x10,
                                      0x81,
                                      0x00,
                                      static_cast<uint8_t>(frames),
                                      static_cast<uint8_t>(cls.class_code >> 8),
                                      static_cast<uint8_t>(cls.class_code),
                                      instance,
                                      0x05,
                                      0xFF,
                                      0x01,
                                      esv,
                                      0};
        uint8_t count = 0;
        for (uint8_t wanted = in.take() % 8; count < wanted && in.size >= 2; ++count) {
            // The EPC picks among the class's described properties or takes any code.
            const uint8_t epc_byte = in.take();
            uint8_t epc = static_cast<uint8_t>(0x80 | epc_byte);
            if ((epc_byte & 0x80) == 0 && !cls.properties.empty()) {
                epc = cls.properties[epc_byte % cls.properties.size()].epc;
            }
            const uint8_t pdc = in.take();
            frame.push_back(epc);
            frame.push_back(pdc);
            for (uint8_t k = 0; k < pdc && in.size > 0; ++k) {
                frame.push_back(in.take());
            }
        }
        frame[11] = count;
        const uint32_t host = 0x0A000000u | (sender & 0x03u);
        const node_address address = node_address::ipv4(htonl(host), ECHONET_PORT);
        const frame_view view = frame_view::received(frame.data(), static_cast<int32_t>(frame.size()));
        const model_update update = model.take(view, address, value_origin::poll, at);
        if (update.object != nullptr && (esv_choice & 0x80) != 0) {
            update.object->name = name; // as a configuration names it
        }
        if (update.object != nullptr && (esv_choice & 0x40) != 0) {
            // The maps known, everything readable and settable.
            update.object->maps_known = true;
            update.object->get_map.fill(0xFF);
            update.object->set_map.fill((esv_choice & 0x20) != 0 ? 0xFF : 0x00);
        }
    }

    const discovery_target target{std::string(HA_PREFIX), std::string(BASE)};
    for (const auto& node : model.nodes()) {
        for (const auto& object : node->objects) {
            const object_identity identity = identify_object(*node, *object);
            check_topic(std::string(BASE) + "/" + identity.id, BASE);
            const bridged_object_values values = object_values(*node, *object);
            for (const discovery_message& message : discovery_messages(target, identity, *node, *object, values)) {
                check_topic(message.topic, HA_PREFIX);
                // As the bridge publishes it.
                const std::string payload = message.config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                if (!valid_utf8(payload) || nlohmann::json::parse(payload, nullptr, false).is_discarded()) {
                    __builtin_trap();
                }
                check_topics_in(message.config);
            }
        }
    }
    const poller_counters counters{};
    metrics_cache cache;
    const std::string page = metrics_text(model, counters, nullptr, &cache);
    check_metrics(page);
    // Rendered again from the cache, the page is the same.
    if (metrics_text(model, counters, nullptr, &cache) != page) {
        __builtin_trap();
    }
    return 0;
}
