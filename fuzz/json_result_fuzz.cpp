// The JSON printer over received bytes: a frame printed as tavrisk --json
// prints an answer, the daemon's handling of a frame with --json (tavrisk -D
// --json), and a decoded value laid out by any type code; each with the
// fallback class (--any-class) on or off. The lines go to an in-memory file,
// and every line written must be one line of printable ASCII that parses as
// a JSON object; a printed frame must list exactly the blocks that arrived,
// with no value for what did not arrive, and every value of the kind it says.
//
// Input: one byte of options (bit 0: --any-class; bits 1-2: the entry), then
// the frame, or for the decoded value its type code, element count, length
// and bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/daemon.hpp"
#include "app/request_exchange.hpp"
#include "app/response_reception.hpp"
#include "classes/class_table.hpp"
#include "engine/console.hpp"
#include "classes/local_objects.hpp"
#include "engine/frame_view.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "fuzz/fuzz_support.hpp"
#include "text/json_result.hpp"

namespace {

using nlohmann::json;

// The in-memory file behind the JSON stream; appended to, emptied per input.
int json_sink = -1;

const frame_source fixed_source = frame_source_from(*node_address::parse("192.0.2.7", ECHONET_PORT), false);

void check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

// Points the JSON stream at an in-memory file, and everything else that
// would reach standard output at /dev/null.
bool open_json_sink()
{
    json_sink = memfd_create("json_lines", 0);
    if (json_sink < 0 || fcntl(json_sink, F_SETFL, O_APPEND) != 0) {
        return false;
    }
    std::fflush(stdout);
    if (dup2(json_sink, STDOUT_FILENO) < 0) {
        return false;
    }
    FILE* null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr) {
        return false;
    }
    choose_output(output_format::json);
    set_console_stream(null_stream);
    return true;
}

// What the JSON stream received since the last call, which empties it.
std::string take_json_output()
{
    struct stat status {};
    check(fstat(json_sink, &status) == 0);
    std::string text(static_cast<size_t>(status.st_size), '\0');
    if (!text.empty()) {
        check(pread(json_sink, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    }
    check(ftruncate(json_sink, 0) == 0);
    return text;
}

// The lines of the output, each checked to be printable ASCII ending in a
// line end and to parse as one JSON object.
std::vector<json> json_lines(const std::string& output)
{
    std::vector<json> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        check(end != std::string::npos);
        for (size_t i = start; i < end; ++i) {
            check(output[i] >= 0x20 && output[i] < 0x7F);
        }
        json line = json::parse(output.begin() + static_cast<std::ptrdiff_t>(start),
                                output.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        check(line.is_object());
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string hex_of(std::span<const uint8_t> bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

bool is_code(const json& value)
{
    if (!value.is_string()) {
        return false;
    }
    const std::string text = value.get<std::string>();
    return text.size() >= 4 && text.size() % 2 == 0 && text.starts_with("0x") &&
           text.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos;
}

// Every level of a value keeps its kind: a unit only beside a number, a
// special code only as null, a state or a factor as its code, counts of a
// list beside the list, and no value only for what did not arrive whole or
// arrived longer than its type.
void check_value(const json& object, int depth)
{
    check(object.is_object() && depth < 32);
    const bool has_value = object.contains("value");
    const json value = has_value ? object.at("value") : json();
    check(has_value || object.value("truncated", false) || object.value("oversized", false));
    if (object.contains("unit")) {
        check(value.is_number() && object.at("unit").is_string());
    }
    if (object.contains("special")) {
        check(has_value && value.is_null());
    }
    if (object.contains("state") || object.contains("scale")) {
        check(is_code(value));
    }
    if (object.contains("scaled_by")) {
        check(value.is_number() && !object.contains("unit"));
    }
    if (object.contains("count") || object.contains("present")) {
        check(value.is_array() && object.at("present") == value.size() && object.at("count") != value.size());
    }
    if (value.is_object() || value.is_array()) {
        for (const json& inner : value) {
            check_value(inner, depth + 1);
        }
    }
}

// The listed properties are the section's blocks as they arrived, in order,
// then one "missing" marker for each block the count promised that did not
// arrive; a block cut short is marked truncated and has no value.
void check_properties(const json& listed, const block_section& section)
{
    check(listed.is_array());
    size_t k = 0;
    for (const property_block& block : section) {
        check(k < listed.size());
        const json& property = listed[k++];
        char epc[8];
        std::snprintf(epc, sizeof epc, "0x%02X", block.epc);
        check(property.at("epc") == epc);
        check(property.at("pdc") == block.pdc);
        check(property.at("edt") == hex_of(block.edt));
        check(property.at("refused").is_boolean());
        if (block.truncated()) {
            check(property.value("truncated", false) && !property.contains("value"));
        }
        // Nothing read, nothing refused or echoed, is ever shown as a value.
        if (property.value("empty", false) || property.value("refused", false)) {
            check(!property.contains("value") && !property.contains("state") && !property.contains("special"));
        }
        if (property.contains("value") || property.contains("special")) {
            check_value(property, 0);
        }
    }
    for (; k < listed.size(); ++k) {
        check(listed[k].value("missing", false) && listed[k].at("epc").is_null());
    }
    check(listed.size() == section.count());
}

// A received frame, in a buffer of exactly its size, as tavrisk --json prints an answer.
void print_frame(const std::vector<uint8_t>& frame)
{
    auto length = static_cast<int32_t>(frame.size());
    frame_view view = frame_view::received(frame.data(), length);
    const received_frame received{view, fixed_source, std::chrono::system_clock::now(),
                                  classify_answer(view.esv().value_or(0))};
    int32_t status = print_json_frame(received);
    std::vector<json> lines = json_lines(take_json_output());
    if (!view.has_header()) {
        check(status == -1 && lines.empty());
        return;
    }
    check(status == 0 && lines.size() == 1);
    const json& line = lines[0];
    check(line.at("tid") == *view.tid());
    check_properties(line.at("properties"), view.first_section());
    if (line.contains("get_properties")) {
        std::optional<block_section> get = view.get_section();
        if (get) {
            check_properties(line.at("get_properties"), *get);
        } else {
            check(line.at("get_properties").empty());
        }
    }
}

// The daemon with --json: a request is answered (to a closed socket) and
// writes no line, an answer or notification writes at most one.
void daemon_frame(const std::vector<uint8_t>& frame)
{
    check(hostApp_fill_defaults() == 0);
    ether_ctx_t ctx{};
    ctx.sock = -1;
    ctx.sock_type = ETHER_SOCK_DGRAM;
    uint8_t buffer[FRAME_BUF_SIZE];
    int32_t length = tavrisk_fuzz::fill_receive_buffer(buffer, frame.data(), frame.size());
    (void)daemon_handle_frame(&ctx, buffer, length, ECHONET_PORT);
    check(json_lines(take_json_output()).size() <= 1);
}

// A value as the decoder leaves it: at most PROPERTY_VALUE_MAX bytes, the rest zero.
void decoded_value_of(tavrisk_fuzz::input_reader& input)
{
    uint8_t type = input.take();
    int count = input.take();
    int length = input.take() % (PROPERTY_VALUE_MAX + 1);
    std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
    for (uint8_t& byte : value) {
        byte = input.take();
    }
    static const name_entry_t unit_row = {0x80, "fuzz_value", "kWh"};
    const name_entry_t* name = (count & 0x80) != 0 ? &unit_row : nullptr;
    std::string text = json_decoded_value(type, count & 0x7F, value, length, name);
    std::vector<json> lines = json_lines(text + '\n');
    check(lines.size() == 1 && lines[0].contains("value"));
    check_value(lines[0], 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!open_json_sink()) {
        std::perror("json_result_fuzz: in-memory JSON stream");
        __builtin_trap();
    }
    set_local_object_table(shipped_local_objects());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavrisk_fuzz::input_reader input{data, size};
    uint8_t options = input.take();
    set_fallback_class((options & 0x01) != 0 ? &any_class_t : nullptr);
    switch ((options >> 1) & 0x03) {
    case 1: daemon_frame(input.rest()); break;
    case 2: decoded_value_of(input); break;
    default: print_frame(input.rest()); break;
    }
    set_fallback_class(nullptr);
    return 0;
}
