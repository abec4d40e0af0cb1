// Text from a device or a description as valid UTF-8: outputs whose readers
// refuse anything else (the metrics page, MQTT) take it through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence bytes begin with (overlong forms,
// surrogates and code points past U+10FFFF are none), or 0.
size_t utf8_sequence_length(std::string_view bytes);

// text with every byte that does not begin or continue a well-formed UTF-8
// sequence (overlong forms, surrogates and code points past U+10FFFF included)
// replaced by U+FFFD.
std::string utf8_replaced(std::string_view text);
