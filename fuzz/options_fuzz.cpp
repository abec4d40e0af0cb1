// The option parser of tavrisk on any arguments (NUL bytes split the input
// into them). It opens no socket; an input error returns its status.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "classes/local_objects.hpp"
#include "engine/object_registry.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavrisk_fuzz::silence_stdout();
    set_local_object_table(shipped_local_objects());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t MAX_ARGS = 64;
    // The program name takes one of the 64 places, so the input supplies at most 63 arguments.
    std::vector<std::string> args{"tavrisk"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < MAX_ARGS; ++i) {
        // Each NUL ends an argument, even an empty one: the bytes a, NUL, NUL, b give "a", "" and
        // "b".
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && args.size() < MAX_ARGS) {
        args.push_back(current);
    }
    // Pointers are taken only once args is complete, since a growing vector may move its strings.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    command_request request;
    std::optional<int> end = tavrisk_prepare(static_cast<int>(args.size()), argv.data(), &request);
    // No value passes too; a returned status must be one of these two.
    if (end && *end != EXIT_STATUS_OK && *end != EXIT_STATUS_USAGE) {
        __builtin_trap();
    }
    return 0;
}
