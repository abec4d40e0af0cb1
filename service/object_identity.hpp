// How one object is known outside the model: on the broker, in unique ids and
// in anything kept across restarts. The configured name wins; else the object's
// identification number (0x83); else its address and EOJ.
#pragma once

#include <string>
#include <string_view>

#include "service/live_model.hpp"

struct object_identity {
    std::string id;     // <base>/<id>/...: the configured name, else the stable id
    std::string stable; // 0x83 in hex, else the configured name, else address and EOJ: the root of every unique id
    bool settled = false; // false while 0x83 may still arrive
};

// The identity of object once it is settled: a number read from 0x83 keeps its
// unique ids across renames and address changes; a named object without one
// keeps them by its name; only an unnamed object without one is known by where it is.
object_identity identify_object(const model_node& node, const model_object& object);

// Letters, digits, '_' and '-' kept, anything else '_': safe in a topic level and a unique id.
std::string topic_safe(std::string_view text);
