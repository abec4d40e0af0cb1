#include "engine/console.hpp"

#include <cstdarg>

namespace {
FILE* console = nullptr; // null: standard output, whatever it is at the time
} // namespace

FILE* console_stream() { return console != nullptr ? console : stdout; }

void set_console_stream(FILE* stream) { console = stream; }

int console_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = std::vfprintf(console_stream(), format, args);
    va_end(args);
    return r;
}

int console_puts(const char* text) { return std::fputs(text, console_stream()); }
