// The one writer of bytes and codes as hexadecimal text, in the few styles the
// outputs use, and the one writer of UTC times as ISO 8601.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

enum class hex_style : uint8_t {
    bare,     // "000012C0": the control protocol, the JSON "edt", the log's edt
    prefixed, // "0x000012C0": a code or raw bytes as a value
    lower,    // "000012c0": ids and unique ids, which must not change with case
};

std::string hex_text(std::span<const uint8_t> bytes, hex_style style = hex_style::bare);

// A code of digits hex digits after "0x": hex_code(0x027D01, 6) is "0x027D01".
std::string hex_code(uint64_t code, int digits);

// UTC, ISO 8601: "2026-12-16T13:35:36Z", or with milliseconds "2026-12-16T13:35:36.306Z".
enum class utc_precision : uint8_t { seconds, milliseconds };
std::string utc_text(std::chrono::system_clock::time_point at, utc_precision precision = utc_precision::seconds);
