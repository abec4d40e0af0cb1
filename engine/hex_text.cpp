#include "engine/hex_text.hpp"

#include <cstdio>
#include <ctime>

std::string hex_text(std::span<const uint8_t> bytes, hex_style style)
{
    const char* digits = style == hex_style::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2 + 2);
    if (style == hex_style::prefixed) {
        text = "0x";
    }
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string hex_code(uint64_t code, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(code));
    return text;
}

std::string utc_text(std::chrono::system_clock::time_point at, utc_precision precision)
{
    using namespace std::chrono;
    auto since_epoch = duration_cast<milliseconds>(at.time_since_epoch());
    std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    auto millis = static_cast<int>(since_epoch.count() % 1000);
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    if (precision == utc_precision::milliseconds) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    return text;
}
