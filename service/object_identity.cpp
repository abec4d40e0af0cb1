/*
 * Derives the texts by which a device object is known: its ids, its display name and its maker.
 * The ids prefer the identification number the device reports and fall back on the node's address
 * with the object's code; a name given to the object takes the place of the id. Nothing is stored
 * here, so results follow the node and object as they stand at each call.
 */
#include "service/object_identity.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "describe/catalogue.hpp"
#include "service/service_settings.hpp"

std::string topic_safe(std::string_view text)
{
    std::string safe;
    for (char c : text) {
        safe += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ? c : '_';
    }
    return safe;
}

namespace {

// An identification number of only 0x00 or 0xFF after its first byte names nothing.
const model_value* usable_number(const model_object& object)
{
    const model_value* number = object.value(EPC_IDENTIFICATION);
    const bool usable = number != nullptr && number->edt.size() >= 2 &&
                        std::any_of(number->edt.begin() + 1, number->edt.end(), [](uint8_t b) { return b != 0 && b != 0xFF; });
    return usable ? number : nullptr;
}

std::string place_of(const model_node& node, const model_object& object)
{
    char eoj[8];
    std::snprintf(eoj, sizeof eoj, "%06x", static_cast<unsigned>(object.eoj & 0xFFFFFF));
    return topic_safe(node.address_text) + "_" + eoj;
}

} // namespace

// Leaves object.name out of account, so giving or changing a name does not alter the result.
std::string rename_root(const model_node& node, const model_object& object)
{
    const model_value* number = usable_number(object);
    return number != nullptr ? hex_text(number->edt, hex_style::lower) : place_of(node, object);
}

object_identity identify_object(const model_node& node, const model_object& object)
{
    object_identity identity;
    const model_value* number = object.value(EPC_IDENTIFICATION);
    if (const model_value* usable = usable_number(object); usable != nullptr) {
        identity.stable = hex_text(usable->edt, hex_style::lower);
        identity.settled = true;
        identity.numbered = true;
    } else {
        identity.stable = object.name.empty() ? place_of(node, object) : topic_safe(object.name);
        // Known for certain once the maps say 0x83 cannot be read, or it was read and names nothing.
        identity.settled = number != nullptr || (object.maps_known && !object.readable(EPC_IDENTIFICATION));
    }
    // A name replaces only id; stable keeps the number when there is a usable one.
    identity.id = object.name.empty() ? identity.stable : topic_safe(object.name);
    return identity;
}

bool is_reserved_id(std::string_view id) { return id == "bridge"; }

// An empty result means the name is good. Requiring topic_safe to leave it unchanged means an
// accepted name appears in ids exactly as typed.
std::string device_name_fault(std::string_view name)
{
    if (name.empty() || name.size() > DEVICE_NAME_MAX || topic_safe(name) != name) {
        return quoted_value(name) + " is not a name of up to " + std::to_string(DEVICE_NAME_MAX) +
               " letters, digits, '-' and '_'";
    }
    if (is_reserved_id(name)) {
        return quoted_value(name) + " is a topic level of the bridge itself (reserved: " + RESERVED_IDS_TEXT + ")";
    }
    return {};
}

std::string device_name(const model_node& node, const model_object& object)
{
    if (!object.name.empty()) {
        return object.name;
    }
    const char* class_name = catalogue_class_name(object.eoj);
    return (class_name != nullptr ? std::string(class_name) : "object " + eoj_text(object.eoj)) + " " +
           node.address_text;
}

std::string manufacturer_of(const model_node& node, const model_object& object, const maker_rows& extra)
{
    const model_value* code = object.value(EPC_MANUFACTURER);
    // The object's own code comes first, then the node profile's. Exactly three bytes are
    // required, as load_be24 reads three: 00 00 0B gives 0x00000B, Panasonic in the table.
    if (code == nullptr || code->edt.size() != 3) {
        const model_object* profile = node.find(EOJ_NODE_PROFILE);
        code = profile != nullptr ? profile->value(EPC_MANUFACTURER) : nullptr;
    }
    if (code == nullptr || code->edt.size() != 3) {
        return {};
    }
    const uint32_t number = load_be24(code->edt.data());
    std::string_view name = maker_name(number, extra);
    // Looked up before the test for 0 below, so a user's row for 0x000000 still supplies a name.
    if (!name.empty()) {
        return std::string(name);
    }
    // No maker has code 0: it is a device that leaves the field unset.
    return number != 0 ? hex_text(code->edt, hex_style::prefixed) : std::string();
}
