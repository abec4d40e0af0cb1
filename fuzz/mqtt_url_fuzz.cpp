// The broker's URL, the listen address and the password file. A URL that is read has a host a
// resolver can take, a port, and a user and password that decode; its shown form and every
// refusal leave the password out. The input's first bytes choose where a marked password goes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/fuzz_support.hpp"
#include "service/mqtt_url.hpp"
#include "service/service_settings.hpp"

namespace {

// Text no message of the reader holds: where it shows up, a password leaked.
constexpr std::string_view MARK = "Qz7wKv";

bool has_control(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

void check_url(std::string_view url, bool marked)
{
    mqtt_endpoint endpoint;
    std::string error;
    if (!parse_mqtt_url(url, &endpoint, &error)) {
        if (error.empty() || (marked && error.find(MARK) != std::string::npos)) {
            __builtin_trap();
        }
        return;
    }
    if (endpoint.host.empty() || endpoint.host.size() > 253 || has_control(endpoint.host) ||
        endpoint.host.find_first_of("@/?# ") != std::string::npos || endpoint.port == 0) {
        __builtin_trap();
    }
    if (endpoint.user.empty() && (endpoint.has_password || !endpoint.password.empty())) {
        __builtin_trap();
    }
    if (!endpoint.has_password && !endpoint.password.empty()) {
        __builtin_trap();
    }
    if (endpoint.shown.size() != url.size() || (marked && endpoint.shown.find(MARK) != std::string::npos)) {
        __builtin_trap();
    }
    // What is shown reads back as the same broker.
    mqtt_endpoint again;
    std::string again_error;
    if (!parse_mqtt_url(endpoint.shown, &again, &again_error) || again.host != endpoint.host ||
        again.port != endpoint.port || again.user != endpoint.user || again.tls != endpoint.tls ||
        again.has_password != endpoint.has_password) {
        __builtin_trap();
    }
}

void check_password_file(std::string_view text)
{
    static const std::string path = [] {
        char dir[] = "/tmp/tavrisk_url_fuzz_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::abort();
        }
        static std::string file = std::string(dir) + "/password";
        static std::string kept_dir = dir;
        std::atexit([] {
            std::remove(file.c_str());
            rmdir(kept_dir.c_str());
        });
        return file;
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
    std::string password, why, warning;
    if (!read_password_file(path, &password, &why, &warning)) {
        if (why.empty() || why.find(MARK) != std::string::npos || !password.empty()) {
            __builtin_trap();
        }
        return;
    }
    // The first line, without its line end.
    std::string_view first = text.substr(0, text.find('\n'));
    if (first.ends_with('\r')) {
        first.remove_suffix(1);
    }
    if (password != first || password.empty() || !warning.empty()) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavrisk_fuzz::input_reader in{data, size};
    const uint8_t mode = in.take();
    const std::string_view rest(reinterpret_cast<const char*>(in.data), in.size);

    check_url(rest, false);
    listen_address listen;
    std::string error;
    if (parse_listen_address(rest, &listen, &error) && listen.port == 0) {
        __builtin_trap();
    }

    // The marked password at a place the input chooses: after a user's colon, so that it is the
    // password when the URL reads, and whatever it is when it does not.
    std::string marked(rest);
    size_t at = marked.empty() ? 0 : mode % (marked.size() + 1);
    marked.insert(at, MARK);
    if (rest.find(MARK) == std::string_view::npos && marked.find(MARK) < marked.rfind('@') && marked.find(':', marked.find("://") + 3) < marked.find(MARK)) {
        check_url(marked, true);
    }
    check_password_file(std::string(MARK) + std::string(rest));
    return 0;
}
