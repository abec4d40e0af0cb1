#include "app/option_number.hpp"

#include <charconv>

bool parse_whole_number(std::string_view text, int base, unsigned long min, unsigned long max, unsigned long* out)
{
    if (out == nullptr) {
        return false;
    }
    int digits_base = 10;
    if (base == 0 && text.size() > 1 && text[0] == '0') {
        const bool hex = text[1] == 'x' || text[1] == 'X';
        digits_base = hex ? 16 : 8;
        text.remove_prefix(hex ? 2 : 1);
    }
    // from_chars takes no sign, no blank and no prefix, so what is left must be digits only.
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, digits_base);
    if (text.empty() || error != std::errc{} || stop != end || value < min || value > max) {
        return false;
    }
    *out = value;
    return true;
}
