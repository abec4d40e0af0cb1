#include "text/brief_output.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "text/json_result.hpp"

namespace {

using json = nlohmann::ordered_json;

// Local time with milliseconds: when a person watches, their clock is the one that counts.
std::string local_time(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    // Seconds and milliseconds both come from this one count, so they cannot disagree: 61500 ms
    // gives second 61 and .500.
    auto since_epoch = duration_cast<milliseconds>(at.time_since_epoch());
    std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    auto millis = static_cast<int>(since_epoch.count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

std::string value_text(const json& object);

// What a value object's markers say of its length: " (truncated)", " (oversized)", or nothing.
std::string marker_text(const json& object)
{
    std::string text;
    for (const char* marker : {"truncated", "oversized"}) {
        if (object.is_object() && object.value(marker, false)) {
            text += std::string(" (") + marker + ')';
        }
    }
    return text;
}

// A value object as a person reads it, with what its markers say.
std::string marked_value_text(const json& object)
{
    std::string text = value_text(object);
    std::string markers = marker_text(object);
    if (!object.contains("value") && !object.contains("special")) {
        // Nothing arrived that could be read: the marker is the whole of it.
        return markers.empty() ? text : markers.substr(2, markers.size() - 3);
    }
    return text + markers;
}

// A value object as a person reads it: a state by its label (and code), an
// amount with its unit, a special code by its name, fields by name, lists in
// brackets.
std::string value_text(const json& object)
{
    if (!object.is_object()) {
        return object.is_string() ? object.get<std::string>()
                                  : object.dump(-1, ' ', true, json::error_handler_t::replace);
    }
    if (object.contains("special")) {
        if (object.contains("label") && object.at("label").is_string()) {
            return object.at("label").get<std::string>();
        }
        std::string name = object.at("special").get<std::string>();
        std::replace(name.begin(), name.end(), '_', ' ');
        return name;
    }
    if (!object.contains("value")) {
        return "(no value)";
    }
    const json& value = object.at("value");
    std::string text;
    if (value.is_null()) {
        text = object.value("invalid", false) ? "invalid" : "(no value)";
        if (object.contains("code")) {
            text += " (" + object.at("code").get<std::string>() + ")";
        }
        return text;
    }
    if (value.is_object()) {
        for (const auto& [key, field] : value.items()) {
            text += (text.empty() ? "" : ", ") + key + ": " + marked_value_text(field);
        }
    } else if (value.is_array()) {
        for (const json& item : value) {
            text += (text.empty() ? "" : ", ") + marked_value_text(item);
        }
        text = "[" + text + "]";
    } else {
        text = value_text(value);
    }
    if (object.contains("unit") && object.at("unit").is_string()) {
        text += ' ' + object.at("unit").get<std::string>();
    }
    if (object.contains("label") && object.at("label").is_string()) {
        text = object.at("label").get<std::string>() + " (" + text + ")";
    } else if (object.contains("state") && object.at("state").is_string()) {
        text = object.at("state").get<std::string>() + " (" + text + ")";
    }
    return text;
}

// "0x027D01 storage battery"
std::string object_text(const json& eoj)
{
    std::string text = eoj.at("eoj").get<std::string>();
    if (eoj.at("class").is_string()) {
        text += ' ' + eoj.at("class").get<std::string>();
    }
    return text;
}

} // namespace

std::string brief_value_text(const json& property, bool write_section)
{
    bool refused = property.value("refused", false);
    if (write_section) {
        return refused ? "refused" : "written";
    }
    if (refused) {
        return "refused";
    }
    std::string edt = property.value("edt", "");
    if (property.contains("value") || property.contains("special")) {
        return marked_value_text(property);
    }
    if (property.value("truncated", false) || property.value("oversized", false)) {
        // Of a length its definition does not allow: the marker, and the bytes as they came.
        return marked_value_text(property) + (edt.empty() ? "" : " (0x" + edt + ")");
    }
    return edt.empty() ? "(no data)" : "0x" + edt;
}

namespace {

void add_section(std::string& out, const std::string& head, const json& section, bool write_section)
{
    if (!section.is_array()) {
        return;
    }
    for (const json& property : section) {
        // The catalogue's key, unless it is the EPC the line already shows.
        const std::string epc = property.value("epc", "");
        std::string name = property.contains("name") && property.at("name").is_string()
                               ? property.at("name").get<std::string>()
                               : "";
        if (name == epc) {
            name.clear();
        }
        out += head + ' ' + epc + (name.empty() ? "" : ' ' + name) + ": " +
               brief_value_text(property, write_section) + '\n';
    }
}

bool is_write_answer(const std::string& esv)
{
    return esv == "Set_Res" || esv == "SetC_SNA" || esv == "SetI_SNA" || esv == "INFC_Res";
}

// The lines of one frame's object (see json_frame_object).
std::string lines_of(const json& object, std::chrono::system_clock::time_point at)
{
    if (!object.is_object()) {
        return {};
    }
    // A missing key or an unexpected type makes the json calls throw. The handler then returns an
    // empty string, dropping lines already built, so a frame yields all its lines or none.
    try {
        std::string head = local_time(at) + ' ' + object.at("source").at("address").get<std::string>() + ' ' +
                           object_text(object.at("seoj"));
        std::string esv =
            object.at("esv").at("name").is_string() ? object.at("esv").at("name").get<std::string>() : "";
        std::string out;
        bool setget = object.contains("get_properties");
        // When get_properties is present, the first section holds the writes whatever the ESV name
        // is. Otherwise the name decides between an outcome and a value.
        add_section(out, head, object.at("properties"), setget || is_write_answer(esv));
        if (setget) {
            add_section(out, head, object.at("get_properties"), false);
        }
        // A node's instance list, one line per object it holds.
        if (object.contains("instances")) {
            for (const json& instance : object.at("instances")) {
                out += head + " has " + object_text(instance) + '\n';
            }
        }
        return out;
    } catch (...) {
        return {};
    }
}

void emit(const std::string& lines)
{
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    // Flushed per frame, so lines appear at once even when stdout is a pipe.
    std::fflush(stdout);
}

void emit(const received_frame& frame) { emit(brief_lines(frame)); }

} // namespace

std::string brief_lines(const received_frame& frame) { return lines_of(json_frame_object(frame), frame.at); }

void brief_output::node_with_pages(const received_frame& answer, const received_frame* pages)
{
    // The lines carry the arrival time of the answer, not that of the pages.
    emit(lines_of(json_node_object(answer, pages), answer.at));
}

int32_t brief_output::answer(const received_frame& frame, const asked_properties&)
{
    // What was asked plays no part: the properties that arrived are printed, and the result is 0.
    emit(frame);
    return 0;
}

void brief_output::node_found(const received_frame& frame) { emit(frame); }

int32_t brief_output::notification(const received_frame& frame)
{
    emit(frame);
    return 0;
}
