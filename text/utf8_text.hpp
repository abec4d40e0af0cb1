// Text from a device or a description as valid UTF-8: outputs whose readers
// refuse anything else (the metrics page, MQTT) take it through here.
#pragma once

#include <string>
#include <string_view>

// text with every byte that does not begin or continue a well-formed UTF-8
// sequence (overlong forms, surrogates and code points past U+10FFFF included)
// replaced by U+FFFD.
std::string utf8_replaced(std::string_view text);
