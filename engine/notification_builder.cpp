/*
 * Builds one announcement frame in the caller's buffer from the current values of a local object's
 * properties. Arguments, object and class are checked before the frame is touched. Each EPC then
 * passes through its definition lookup, MidGetPropertyLocal and the conversion to wire order
 * before the frame_writer appends it. An unreadable property is skipped, a value without room ends
 * the loop, and finish() closes the frame with what was placed.
 */
#include "engine/notification_builder.hpp"

#include <array>
#include <span>

#include "engine/frame.hpp"
#include "engine/frame_writer.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "engine/value_conversion.hpp"

int32_t MidCreateNotification(uint32_t eoj, uint32_t deoj, uint8_t esv, const uint8_t* epc_list, uint8_t count,
                              uint16_t tid, uint8_t* frame, int16_t* size)
{
    if ((eoj & EOJ_MASK) == 0 || deoj == 0 || epc_list == nullptr || esv == 0 || count == 0 || frame == nullptr ||
        size == nullptr || *size < static_cast<int16_t>(FRAME_HEADER_SIZE)) {
        debug_log(DEBUG_ERROR, "[MidCreateNotification]:illigal param\n");
        return MID_ERR_PARAM;
    }
    uint32_t source = eoj & EOJ_MASK;
    local_object_t* object = nullptr;
    // Looked up only to refuse an absent or disabled source; MidGetPropertyLocal finds the object
    // again for each value.
    if (MidFindLocalObject(source, &object) != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidCreateNotification]:local object not find [eoj=0x%lX]\n",
                  static_cast<unsigned long>(source));
        return MID_ERR_NOT_FOUND;
    }
    const device_class_t* cls = nullptr;
    if (MidFindDeviceClass(eoj, &cls) != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidCreateNotification]:device table not find [veoj=0x%lX]\n",
                  static_cast<unsigned long>(eoj));
        return MID_ERR_NOT_FOUND;
    }

    frame_writer writer(std::span<uint8_t>(frame, static_cast<size_t>(*size)));
    writer.write_header(tid, source, deoj);
    for (int ix = 0; ix < count && !writer.section_full(); ++ix) {
        uint8_t epc = epc_list[ix];
        const anlz_entry_t* row = nullptr;
        // Mask 0 accepts a row whatever its access bits, so ACCESS_ANNO is not required here.
        if (MidFindPropertyDef(source, epc, 0, cls->anlz_tbl, &row) != MID_OK) {
            debug_log(DEBUG_ERROR, "[MidCreateNotification]:not invalid EPC[0x%02X][ix=%d]\n",
                      static_cast<unsigned>(epc), ix);
            continue;
        }
        if (is_node_profile_class(source) && epc == EPC_INSTANCE_LIST) {
            // A page that cannot be placed only skips this EPC.
            (void)writer.append_instance_list();
            continue;
        }
        std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
        uint8_t length = 0;
        // The final 1 skips the class's range check: a stored value outside its range is still
        // announced.
        int32_t status = MidGetPropertyLocal(source, epc, &length, value.data(), 1);
        if (status != MID_OK) {
            debug_log(DEBUG_ERROR, "[MidCreateNotification]:get property error [ix=%d][epc=0x%02X][ret=%d]\n", ix,
                      static_cast<unsigned>(epc), static_cast<int>(status));
            continue;
        }
        if (!writer.fits(length)) {
            // The 2 stands for the entry's EPC and PDC bytes, so a 4-byte value takes 6 bytes of
            // the frame.
            debug_log(DEBUG_ERROR, "[MidCreateNotification]:send buf size over [max_size=%d]<[size=%d]\n",
                      static_cast<int>(*size), static_cast<int>(writer.position() + 2 + length));
            break;
        }
        // Converted into a value buffer of its own: the conversion writes the
        // type's whole layout, and only length bytes may reach the frame.
        std::array<uint8_t, PROPERTY_VALUE_MAX> wire{};
        int32_t elements = conversion_count(row->type, row->count, length);
        if (MidEndianConvert(row->type, elements, CONV_TO_WIRE, value.data(), wire.data()) <= 0) {
            continue; // a value that cannot be converted is not announced
        }
        if (!writer.append(epc, std::span<const uint8_t>(wire.data(), length))) {
            break;
        }
    }

    // *size turns from capacity into frame length only here; the error returns above leave it as
    // the caller passed it.
    size_t frame_length = writer.finish(esv);
    *size = static_cast<int16_t>(frame_length);
    MidDumpData("Announce ", frame, static_cast<int32_t>(frame_length));
    return MID_OK;
}
