// The JSON lines of tavrisk --json, read by a real JSON parser.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrisk_test {

// Standard output as JSON lines: every line must parse, and the output must
// end with a line end (nothing half-written, nothing but JSON).
inline std::vector<nlohmann::json> json_lines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    if (!out.empty()) {
        EXPECT_EQ(out.back(), '\n') << out;
    }
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(parsed.is_object()) << line;
        lines.push_back(parsed);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// The property with epc in a line's list, or null.
inline const nlohmann::json* property(const nlohmann::json& line, const std::string& epc,
                                      const char* list = "properties")
{
    for (const nlohmann::json& item : line.at(list)) {
        if (item.at("epc") == epc) {
            return &item;
        }
    }
    return nullptr;
}

} // namespace tavrisk_test
