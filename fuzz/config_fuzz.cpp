// The configuration loader on any text. The input is a flag byte, the text, a
// NUL, then the bytes of a password, which the harness writes as the first line
// (the flag's low bit: as mqtt.password or inside mqtt.url) over an alphabet of
// its own (J K Q W Z and the bytes that end or break a value), and removes from
// the text. A refused load says one line, and no letter of that alphabet: no
// message ever shows a byte of a secret; a load that succeeds shows none either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/service_config.hpp"

namespace {

constexpr std::string_view secret_letters = "JKQWZ";
constexpr std::string_view secret_alphabet = "JKQWZ\"'\\ #=.";

bool shows_secret(std::string_view text) { return text.find_first_of(secret_letters) != std::string_view::npos; }

bool one_line(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return !text.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool in_url = (data[0] & 1) != 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t split = input.find('\0');
    std::string_view free_text = input.substr(0, split);
    std::string_view secret_bytes = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    std::string secret;
    for (char c : secret_bytes) {
        secret += secret_alphabet[static_cast<unsigned char>(c) % secret_alphabet.size()];
    }
    std::string text = in_url ? "mqtt.url = \"mqtt://u:" + secret + "@h\"\n"
                              : "mqtt.password = " + secret + "\nmqtt.url = \"mqtt://u@h\"\n";
    for (char c : free_text) {
        if (secret_letters.find(c) == std::string_view::npos) {
            text += c;
        }
    }

    service_settings settings;
    std::string error;
    // A directory that does not exist: a relative file the text names is never found.
    if (load_service_config_text(text, "/nonexistent-tavrisk-fuzz/tavrisk.conf", false, &settings, &error) != 0) {
        if (!one_line(error) || shows_secret(error)) {
            __builtin_trap();
        }
        return 0;
    }
    for (const std::string& warning : settings.warnings) {
        if (!one_line(warning) || shows_secret(warning)) {
            __builtin_trap();
        }
    }
    if (shows_secret(service_settings_summary(settings))) {
        __builtin_trap();
    }
    return 0;
}
