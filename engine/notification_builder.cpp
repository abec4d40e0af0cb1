#include "engine/notification_builder.hpp"

#include <algorithm>
#include <array>

#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/status.hpp"
#include "engine/value_conversion.hpp"

namespace {

class notification_writer {
public:
    notification_writer(uint8_t* frame, int32_t capacity) : frame_(frame), capacity_(capacity) {}

    int32_t position() const { return position_; }
    int blocks() const { return blocks_; }
    bool full() const { return blocks_ >= FRAME_BLOCKS_MAX; }

    // Whether a block with length bytes of data still fits.
    bool fits(int32_t length) const { return position_ + 2 + length <= capacity_; }

    // Room for the data of the next block: one PDC's worth at most.
    uint8_t room() const
    {
        return static_cast<uint8_t>(std::clamp(capacity_ - (position_ + 2), 0, PROPERTY_VALUE_MAX));
    }

    void append(uint8_t epc, const uint8_t* data, uint8_t length)
    {
        frame_[position_] = epc;
        frame_[position_ + 1] = length;
        std::copy(data, data + length, frame_ + position_ + 2);
        position_ += 2 + length;
        ++blocks_;
    }

    // The node's instance list, one 0xD5 block per page; a page that cannot be
    // built or placed ends the list.
    void append_instance_list()
    {
        uint32_t cursor = 0;
        uint8_t more = 0;
        do {
            std::array<uint8_t, PROPERTY_VALUE_MAX> page{};
            uint8_t length = room();
            if (full() || MidGetInstanceList(page.data(), &length, &cursor, &more, EPC_INSTANCE_LIST) != MID_OK) {
                return;
            }
            if (!fits(length)) {
                debug_log(DEBUG_ERROR, "[MidCreateNotification]:send buf size over [max_size=%d]<[size=%d] pos[%d]\n",
                          static_cast<int>(capacity_), static_cast<int>(length), static_cast<int>(position_));
                return;
            }
            append(EPC_INSTANCE_LIST, page.data(), length);
        } while (more != 0);
    }

private:
    uint8_t* frame_;
    int32_t capacity_;
    int32_t position_ = FRAME_OFF_BLOCKS;
    int blocks_ = 0;
};

} // namespace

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

    write_frame_header(frame, tid);
    MidSetEojCode(source, frame + FRAME_OFF_SEOJ);
    MidSetEojCode(deoj, frame + FRAME_OFF_DEOJ);

    notification_writer writer(frame, *size);
    for (int ix = 0; ix < count && !writer.full(); ++ix) {
        uint8_t epc = epc_list[ix];
        const anlz_entry_t* row = nullptr;
        if (MidFindPropertyDef(source, epc, 0, cls->anlz_tbl, &row) != MID_OK) {
            debug_log(DEBUG_ERROR, "[MidCreateNotification]:not invalid EPC[0x%02X][ix=%d]\n",
                      static_cast<unsigned>(epc), ix);
            continue;
        }
        if (is_node_profile_class(source) && epc == EPC_INSTANCE_LIST) {
            writer.append_instance_list();
            continue;
        }
        std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
        uint8_t length = 0;
        int32_t status = MidGetPropertyLocal(source, epc, &length, value.data(), 1);
        if (status != MID_OK) {
            debug_log(DEBUG_ERROR, "[MidCreateNotification]:get property error [ix=%d][epc=0x%02X][ret=%d]\n", ix,
                      static_cast<unsigned>(epc), static_cast<int>(status));
            continue;
        }
        if (!writer.fits(length)) {
            debug_log(DEBUG_ERROR, "[MidCreateNotification]:send buf size over [max_size=%d]<[size=%d]\n",
                      static_cast<int>(*size), static_cast<int>(writer.position() + 2 + length));
            break;
        }
        // Converted into a value buffer of its own: the conversion writes the
        // type's whole layout, and only length bytes may reach the frame.
        std::array<uint8_t, PROPERTY_VALUE_MAX> wire{};
        int32_t elements = is_byte_string_type(row->type) ? length : row->count;
        if (MidEndianConvert(row->type, elements, CONV_TO_WIRE, value.data(), wire.data()) <= 0) {
            continue; // a value that cannot be converted is not announced
        }
        writer.append(epc, wire.data(), length);
    }

    frame[FRAME_OFF_OPC] = static_cast<uint8_t>(writer.blocks());
    frame[FRAME_OFF_ESV] = esv;
    *size = static_cast<int16_t>(writer.position());
    MidDumpData("Announce ", frame, writer.position());
    return MID_OK;
}
