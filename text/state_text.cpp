/*
 * Turns the JSON model into text, one line per object, by walking the nodes and their objects in
 * model order. The start of an object's eoj picks a short list of EPCs, and the values present for
 * them are written with their name and age. Ages count from the time the caller passes in, so the
 * clock is not read here. Nothing is kept between calls, and a JSON error anywhere replaces the
 * whole text with one message.
 */
#include "text/state_text.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include "text/brief_output.hpp"

namespace {

using json = nlohmann::ordered_json;

// The figures a person looks for first, by class; anything else shows its operation status.
struct headline {
    const char* class_code; // "0x027D"
    // Shorter lists are padded with nullptr at the end only, because object_line stops at the
    // first one.
    std::array<const char*, 4> epcs;
};
constexpr headline HEADLINES[] = {
    {"0x027D", {"0xDA", "0xD3", "0xE4", nullptr}}, // storage battery: mode, power, charge
    {"0x0279", {"0xE0", "0xE1", nullptr, nullptr}}, // solar: generation now and in total
    {"0x0288", {"0xE7", "0xE0", nullptr, nullptr}}, // meter: power now, energy
    {"0x026B", {"0xB0", "0xE1", "0xE2", nullptr}},  // water heater
    {"0x0130", {"0x80", "0xB0", "0xB3", "0xBB"}},  // air conditioner
    {"0x0EF0", {"0x8A", "0xD3", nullptr, nullptr}}, // node profile: maker, objects
    {"0x05FF", {"0x80", nullptr, nullptr, nullptr}},
};
constexpr std::array<const char*, 4> DEFAULT_HEADLINE = {"0x80", nullptr, nullptr, nullptr};

const std::array<const char*, 4>& headline_of(const std::string& eoj)
{
    for (const headline& h : HEADLINES) {
        // Only the class part counts: "0x027D01" and "0x027D02" both match "0x027D". An empty eoj
        // matches no row and gets the default.
        if (eoj.compare(0, 6, h.class_code) == 0) {
            return h.epcs;
        }
    }
    return DEFAULT_HEADLINE;
}

// "3 s", "5 min", "2 h" since a UTC time "YYYY-MM-DDTHH:MM:SSZ".
std::string age_text(const std::string& at, std::chrono::system_clock::time_point now)
{
    std::tm tm{};
    if (strptime(at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) {
        return "?";
    }
    // timegm reads the fields as UTC; mktime would shift the age by the local zone's offset.
    long long age = static_cast<long long>(std::chrono::system_clock::to_time_t(now) - timegm(&tm));
    // A stamp ahead of now, as from clocks that differ, shows as "0 s".
    if (age < 0) {
        age = 0;
    }
    char text[32];
    // Division rounds down: 119 gives "119 s", 179 gives "2 min", 7199 gives "119 min" and 7200
    // gives "2 h".
    if (age < 120) {
        std::snprintf(text, sizeof text, "%lld s", age);
    } else if (age < 7200) {
        std::snprintf(text, sizeof text, "%lld min", age / 60);
    } else {
        std::snprintf(text, sizeof text, "%lld h", age / 3600);
    }
    return text;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

std::string object_line(const json& object, std::chrono::system_clock::time_point now)
{
    std::string eoj = object.value("eoj", "");
    std::string line = object.value("address", "") + ' ' + eoj;
    if (object.contains("class") && object.at("class").is_string()) {
        line += ' ' + object.at("class").get<std::string>();
    }
    if (object.contains("name")) {
        line += " \"" + object.value("name", "") + '"';
    }
    line += object.value("available", true) ? ":" : " (unavailable):";
    bool any = false;
    for (const char* epc : headline_of(eoj)) {
        if (epc == nullptr) {
            break;
        }
        // Searching once per headline EPC puts the values in the table's order, not the model's.
        // An EPC the object lacks is left out.
        for (const json& property : object.value("properties", json::array())) {
            if (property.value("epc", "") != epc) {
                continue;
            }
            std::string name = property.contains("name") && property.at("name").is_string()
                                   ? trimmed(property.at("name").get<std::string>())
                                   : std::string(epc);
            line += (any ? ", " : " ") + name + ' ' + brief_value_text(property, false) + " (" +
                    age_text(property.value("at", ""), now) + ')';
            any = true;
        }
    }
    if (!any) {
        line += object.value("maps_known", false) ? " no values yet" : " not read yet";
    }
    return line + '\n';
}

} // namespace

std::string state_text(const json& model, std::chrono::system_clock::time_point now)
{
    std::string text;
    try {
        for (const json& node : model.at("nodes")) {
            for (const json& object : node.at("objects")) {
                text += object_line(object, now);
            }
        }
    } catch (const json::exception&) {
        // Lines already built are dropped, so a broken model never shows as a shorter list.
        return "tavrisk: the service sent a model this program cannot read\n";
    }
    if (text.empty()) {
        text = "no objects found yet\n";
    }
    return text;
}
