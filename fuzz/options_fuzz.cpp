// The option parser of tavrisk on any arguments (NUL bytes split the input
// into them). It opens no socket. An input error ends the process through
// print_usage and exit; the build wraps exit so that such a run returns here.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "classes/local_objects.hpp"
#include "engine/object_registry.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

std::jmp_buf usage_exit;
bool inside_prepare = false;

} // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// Linked with -Wl,--wrap=exit: the exit of print_usage comes back to the input's run.
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (inside_prepare) {
        std::longjmp(usage_exit, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavrisk_fuzz::silence_stdout();
    set_local_object_table(shipped_local_objects());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t MAX_ARGS = 64;
    std::vector<std::string> args{"tavrisk"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < MAX_ARGS; ++i) {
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
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    inside_prepare = true;
    if (setjmp(usage_exit) == 0) {
        (void)tavrisk_prepare(static_cast<int>(args.size()), argv.data());
    }
    inside_prepare = false;
    return 0;
}
