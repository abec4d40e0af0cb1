// What users and the broker hand the bridge's own topics: a file of maker names, and a
// request's topic level and payload. A maker file that reads holds each code once, in
// order, with names fit for a device block; one that does not says its line and leaves
// the rows as they were. A request is read or refused with a reason, its transaction
// comes back bounded, and its response is JSON that reads back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_api.hpp"
#include "fuzz/fuzz_support.hpp"
#include "service/maker_codes.hpp"
#include "text/utf8_text.hpp"

namespace {

void check_maker_rows(std::string_view text)
{
    maker_rows rows;
    rows.path = "kept";
    std::string error;
    if (!parse_maker_rows(text, "m.tsv", &rows, &error)) {
        if (!error.starts_with("m.tsv:") || rows.path != "kept" || !rows.rows.empty()) {
            __builtin_trap();
        }
        return;
    }
    for (size_t i = 0; i < rows.rows.size(); ++i) {
        const auto& [code, name] = rows.rows[i];
        if (code > 0xFFFFFF || name.empty() || name.size() > 128 || utf8_replaced(name) != name ||
            (i > 0 && rows.rows[i - 1].first >= code) || maker_name(code, rows) != name) {
            __builtin_trap();
        }
    }
}

void check_request(std::string_view name, std::string_view payload)
{
    if (!is_request_name(name)) {
        return; // the bridge answers none of these
    }
    const bridge_request request = read_bridge_request(name, payload);
    if (request.transaction.is_string() &&
        request.transaction.get_ref<const std::string&>().size() > BRIDGE_TRANSACTION_MAX) {
        __builtin_trap();
    }
    if (!request.transaction.is_null() && !request.transaction.is_string() && !request.transaction.is_number()) {
        __builtin_trap();
    }
    const std::string text = bridge_response(request, request.error, nullptr)
                                 .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const nlohmann::json back = nlohmann::json::parse(text, nullptr, false);
    if (back.is_discarded() || back["status"] != (request.error.empty() ? "ok" : "error")) {
        __builtin_trap();
    }
    std::string id;
    std::string why;
    if (!request_text(request, "id", &id, &why) && why.empty()) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavrisk_fuzz::input_reader in{data, size};
    const uint8_t split = in.take();
    const std::string_view rest(reinterpret_cast<const char*>(in.data), in.size);
    check_maker_rows(rest);
    const size_t at = std::min<size_t>(split % 40, rest.size());
    check_request(rest.substr(0, at), rest.substr(at));
    return 0;
}
