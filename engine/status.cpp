#include "engine/status.hpp"

#include <cstdarg>
#include <cstdio>

uint16_t echonet_debug = DEBUG_ERROR;
bool debug_mode = false;
bool search_mode = false;
bool allsearch_mode = false;
bool any_class_mode = false;
bool json_mode = false;

void debug_log(uint16_t bit, const char* format, ...)
{
    if (!debug_on(bit)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
