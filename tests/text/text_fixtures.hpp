// Fixtures shared by the tests of the text printers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/object_model.hpp"
#include "engine/value_conversion.hpp"
#include "support/test_support.hpp"
#include "describe/name_tables.hpp"

namespace tavrisk_test {

// A received frame at the very end of a heap block of exactly its size, so that
// the address sanitizer reports any read past the received bytes.
class received_buffer {
public:
    explicit received_buffer(const std::vector<uint8_t>& bytes)
        : bytes_(new uint8_t[bytes.size()]), length_(static_cast<int32_t>(bytes.size()))
    {
        std::copy(bytes.begin(), bytes.end(), bytes_.get());
    }
    explicit received_buffer(std::string_view hex) : received_buffer(frame(hex)) {}

    const uint8_t* data() const { return bytes_.get(); }
    int32_t length() const { return length_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    int32_t length_;
};

// text repeated count times.
inline std::string repeat(std::string_view text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// A value as it arrives (hex), decoded by type and count into host form as
// the result printers receive it.
struct decoded_wire {
    std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
    int32_t length = 0; // the decoded length
};

inline decoded_wire decode_wire(uint8_t type, int32_t count, std::string_view hex)
{
    std::array<uint8_t, PROPERTY_VALUE_MAX> wire{};
    std::vector<uint8_t> bytes = frame(hex);
    std::copy_n(bytes.begin(), std::min(bytes.size(), wire.size()), wire.begin());
    decoded_wire decoded;
    decoded.length = MidDecodeRecvValue(decoded.value.data(), wire.data(), type, count);
    return decoded;
}

// Turns the super class name table off (no fallback) for one scope.
class NoSuperNames {
public:
    NoSuperNames() : saved_(echonet_super_name_table) { echonet_super_name_table = nullptr; }
    ~NoSuperNames() { echonet_super_name_table = saved_; }
    NoSuperNames(const NoSuperNames&) = delete;
    NoSuperNames& operator=(const NoSuperNames&) = delete;

private:
    const class_name_t* saved_;
};

// What a printer returned and wrote to standard output.
struct printed {
    int32_t status;
    std::string text;
};

} // namespace tavrisk_test
