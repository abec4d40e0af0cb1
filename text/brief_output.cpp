#include "text/brief_output.hpp"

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
    auto since_epoch = duration_cast<milliseconds>(at.time_since_epoch());
    std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    auto millis = static_cast<int>(since_epoch.count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

std::string text_of(const json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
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
    if (property.contains("value")) {
        std::string text = text_of(property.at("value"));
        if (property.contains("unit") && property.at("unit").is_string()) {
            text += ' ' + property.at("unit").get<std::string>();
        }
        // A state the description names reads better by its name.
        if (property.contains("label") && property.at("label").is_string() &&
            !property.at("label").get<std::string>().empty()) {
            text = property.at("label").get<std::string>() + " (" + text + ")";
        }
        return text;
    }
    std::string edt = property.value("edt", "");
    return edt.empty() ? "(no data)" : "0x" + edt;
}

namespace {

void add_section(std::string& out, const std::string& head, const json& section, bool write_section)
{
    if (!section.is_array()) {
        return;
    }
    for (const json& property : section) {
        std::string name = property.at("name").is_string() ? property.at("name").get<std::string>() : "";
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        out += head + ' ' + property.value("epc", "") + (name.empty() ? "" : ' ' + name) + ": " +
               brief_value_text(property, write_section) + '\n';
    }
}

bool is_write_answer(const std::string& esv)
{
    return esv == "Set_Res" || esv == "SetC_SNA" || esv == "SetI_SNA" || esv == "INFC_Res";
}

void emit(const received_frame& frame)
{
    std::string lines = brief_lines(frame);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
}

} // namespace

std::string brief_lines(const received_frame& frame)
{
    json object = json_frame_object(frame);
    if (!object.is_object()) {
        return {};
    }
    try {
        std::string head = local_time(frame.at) + ' ' + object.at("source").at("address").get<std::string>() + ' ' +
                           object_text(object.at("seoj"));
        std::string esv =
            object.at("esv").at("name").is_string() ? object.at("esv").at("name").get<std::string>() : "";
        std::string out;
        bool setget = object.contains("get_properties");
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

int32_t brief_output::answer(const received_frame& frame, const asked_properties&)
{
    emit(frame);
    return 0;
}

void brief_output::node_found(const received_frame& frame) { emit(frame); }

int32_t brief_output::notification(const received_frame& frame)
{
    emit(frame);
    return 0;
}
