// What the live model may hold: the budget the settings fill and the model keeps to.
#pragma once

#include <cstddef>

constexpr size_t MODEL_NODES_MAX = 256;
constexpr size_t MODEL_OBJECTS_MAX = 256; // per node
constexpr size_t MODEL_VALUE_BYTES_MAX = 128 * 253; // every property of an object at its longest
constexpr size_t MODEL_TOTAL_BYTES_MIN = 65536;
constexpr size_t MODEL_TOTAL_BYTES_MAX = size_t{4} << 30;

// What the model may hold. The bytes are counted as the model keeps them: each
// object's record, each value's record with its bytes and its decoded form.
struct model_budget {
    size_t nodes = MODEL_NODES_MAX;
    size_t objects_per_node = 64;
    size_t value_bytes_per_object = 4096; // received bytes of the values of one object
    size_t total_bytes = 16u << 20;       // everything the model holds
};
