// Numbers in option values: an option value is one whole number that fits
// its setting, or it is refused; nothing is cut to fit.
#pragma once

#include <string_view>

// True when text is exactly one unsigned number from min to max, stored in
// *out. Base 0 takes decimal, 0x or 0X hexadecimal and leading-0 octal; base
// 10 decimal only. A sign, a blank, an empty text or any character left over
// refuses the text.
[[nodiscard]] bool parse_whole_number(std::string_view text, int base, unsigned long min, unsigned long max,
                                      unsigned long* out);
