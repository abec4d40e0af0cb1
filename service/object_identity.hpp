// How one object is known outside the model: on the broker, in unique ids and
// in anything kept across restarts. The configured name wins; else the object's
// identification number (0x83); else its address and EOJ.
#pragma once

#include <string>
#include <string_view>

#include "service/live_model.hpp"
#include "service/maker_codes.hpp"

struct object_identity {
    std::string id;     // <base>/<id>/...: the configured name, else the stable id
    std::string stable; // 0x83 in hex, else the configured name, else address and EOJ: the root of every unique id
    bool settled = false; // false while 0x83 may still arrive
    std::string name;      // a name the bridge was given while it runs, over the configured one; empty: none
    bool numbered = false; // stable is the object's 0x83: the same device wherever it is
};

// The identity of object once it is settled: a number read from 0x83 keeps its
// unique ids across renames and address changes; a named object without one
// keeps them by its name; only an unnamed object without one is known by where it is.
object_identity identify_object(const model_node& node, const model_object& object);

// How the object is shown to people (a device block, the inventory): the configured
// name, else its class and address ("air conditioner 10.213.0.11").
std::string device_name(const model_node& node, const model_object& object);

// Its maker: the name the table gives the code in 0x8A (the object's own, else its
// node profile's), else the code ("0x0000FE"); empty while neither is known and for
// 0x000000, which names no maker (unless the user's rows name it).
std::string manufacturer_of(const model_node& node, const model_object& object, const maker_rows& extra);

// The root a rename given through the bridge is kept under: the object's 0x83 in hex,
// else its address and EOJ; never its configured name, which may come and go.
std::string rename_root(const model_node& node, const model_object& object);

// Topic levels under the base that the bridge itself uses: no device may be called so.
constexpr const char* RESERVED_IDS_TEXT = "\"bridge\"";
bool is_reserved_id(std::string_view id);

// A device's name, in the configuration or given through the bridge: up to this many
// letters, digits, '-' and '_', and no reserved id. Empty when name is one, else why not
// (the name quoted first).
constexpr size_t DEVICE_NAME_MAX = 64;
std::string device_name_fault(std::string_view name);

// Letters, digits, '_' and '-' kept, anything else '_': safe in a topic level and a unique id.
std::string topic_safe(std::string_view text);
