// The makers behind the identification of the manufacturer (EPC 0x8A): the
// codes the ECHONET Consortium publishes, compiled in, and the rows a user
// adds in a file of their own for codes newer than the table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct maker_code {
    uint32_t code = 0;
    std::string_view name;
};

// A user's rows, by code, as read from the file path.
struct maker_rows {
    std::string path;
    std::vector<std::pair<uint32_t, std::string>> rows; // sorted by code, each code once
    bool operator==(const maker_rows&) const = default;
};

// The compiled table, in code order.
std::span<const maker_code> published_maker_codes();

// The maker of code: the user's row, else the published one; empty when neither knows it.
std::string_view maker_name(uint32_t code, const maker_rows& extra);

// Reads a file of rows "0xNNNNNN<TAB>name" (blank lines and lines from '#' left out).
// True with *out, or false with *error "FILE:LINE: what is wrong" (the file's text never
// quoted) and *out untouched.
bool load_maker_rows(const std::string& path, maker_rows* out, std::string* error);
// The same from text, as read from path.
bool parse_maker_rows(std::string_view text, const std::string& path, maker_rows* out, std::string* error);
