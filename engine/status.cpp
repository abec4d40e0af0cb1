/*
 * Holds the diagnostic mask and prints a formatted message to the console stream when its bit is
 * set.
 */
#include "engine/status.hpp"

#include <cstdarg>
#include <cstdio>

#include "engine/console.hpp"

uint16_t echonet_debug = DEBUG_ERROR;

void debug_log(uint16_t bit, const char* format, ...)
{
    if (!debug_on(bit)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(console_stream(), format, args);
    va_end(args);
}
