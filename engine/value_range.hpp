// Value range checks of scalar property values, with the overflow and underflow codes.
#pragma once

#include <cstdint>

enum : uint8_t {
    RANGE_CLAMP_OVER = 0x01,  // a value above max becomes the overflow code
    RANGE_CLAMP_UNDER = 0x02, // a value below min becomes the underflow code
};

// 0 in range, 4 refused, 30/31 when the value is (now) the overflow/underflow code.
int32_t MidCheckValueRange(uint8_t* value, uint32_t type, uint32_t min, uint32_t max, uint8_t mode);
int32_t MidCheckValueRangeClamp(uint8_t* value, uint32_t type, uint32_t min, uint32_t max);
