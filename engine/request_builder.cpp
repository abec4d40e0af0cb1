#include "engine/request_builder.hpp"

#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"

namespace {

enum class esv_group { read_list, write_list, set_and_get, none };

esv_group group_of(uint8_t esv)
{
    switch (esv) {
    case ESV_Get:
    case ESV_INF_REQ:
    case ESV_Set_Res:
        return esv_group::read_list;
    case ESV_SetI:
    case ESV_SetC:
    case ESV_Get_Res:
    case ESV_INF:
    case ESV_INFC:
        return esv_group::write_list;
    case ESV_SetGet:
        return esv_group::set_and_get;
    default:
        return esv_group::none;
    }
}

class frame_writer {
public:
    frame_writer(uint8_t* frame, uint32_t deoj, const anlz_entry_t* table)
        : frame_(frame), deoj_(deoj), table_(table)
    {
    }

    int32_t position() const { return position_; }
    bool overflowed() const { return overflowed_; }

    // Reserves the OPCGet byte of a SetGet; returns its offset, or -1 when the frame is full.
    int32_t reserve_byte()
    {
        if (overflowed_ || !fits(1, 0)) {
            return -1;
        }
        frame_[position_] = 0;
        return position_++;
    }

    // Appends one block with PDC 0 for each defined read EPC; returns the count.
    int append_reads(uint8_t count, const uint8_t* list, bool get_section)
    {
        int appended = 0;
        for (int i = 0; i < count && !overflowed_; ++i) {
            uint8_t epc = list[i];
            if (!defined(epc)) {
                if (get_section) {
                    debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid EPC code-4. [0x%02X]\n", epc);
                } else {
                    debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid EPC code-2.eoj[0x%06lX] epc[0x%02X]\n",
                              static_cast<unsigned long>(deoj_), epc);
                }
                continue;
            }
            if (!append_block(epc, 0, nullptr)) {
                break;
            }
            ++appended;
        }
        return appended;
    }

    // Appends each accepted write entry with its own data slot; returns the count.
    int append_writes(uint8_t count, const uint8_t* epcs, const uint8_t* pdcs,
                      const uint8_t (*data)[PROPERTY_VALUE_MAX], bool set_section)
    {
        int appended = 0;
        for (int i = 0; i < count && !overflowed_; ++i) {
            uint8_t epc = epcs[i];
            uint8_t pdc = pdcs[i];
            if (epc < EPC_USER_FIRST) {
                const anlz_entry_t* row = nullptr;
                if (MidFindPropertyDefByTable(epc, 0, table_, &row) != MID_OK) {
                    if (set_section) {
                        debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid EPC code-3. [0x%02X]\n", epc);
                    } else {
                        debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid EPC code-1.eoj[0x%06lX] epc[0x%02X]\n",
                                  static_cast<unsigned long>(deoj_), epc);
                    }
                    continue;
                }
                if (pdc > row->size) {
                    if (set_section) {
                        debug_log(DEBUG_ERROR, "<MidCreateRequest>: PDC code overflow-2. PDC[0x%02X] max[0x%02X]\n",
                                  pdc, row->size);
                    } else {
                        debug_log(DEBUG_ERROR,
                                  "<MidCreateRequest>: PDC code overflow-1. EPC[0x%02X] PDC[0x%02X] max[0x%02X]\n",
                                  epc, pdc, row->size);
                    }
                    continue;
                }
                if (pdc == 0 && !set_section) {
                    debug_log(DEBUG_ERROR,
                              "<MidCreateRequest>: PDC code underflow-1. EPC[0x%02X] PDC[0x%02X] min[0x00]\n", epc,
                              pdc);
                    continue;
                }
            }
            if (!append_block(epc, pdc, data[i])) {
                break;
            }
            ++appended;
        }
        return appended;
    }

private:
    bool defined(uint8_t epc) const
    {
        const anlz_entry_t* row = nullptr;
        return epc >= EPC_USER_FIRST || MidFindPropertyDefByTable(epc, 0, table_, &row) == MID_OK;
    }

    // Nothing is ever written past the frame buffer: a request that does not fit is refused.
    bool fits(int32_t bytes, uint8_t epc)
    {
        if (position_ + bytes <= static_cast<int32_t>(FRAME_BUF_SIZE)) {
            return true;
        }
        debug_log(DEBUG_ERROR, "<MidCreateRequest>: frame size over. EPC[0x%02X] size[%d] max[%d]\n", epc,
                  static_cast<int>(position_ + bytes), static_cast<int>(FRAME_BUF_SIZE));
        overflowed_ = true;
        return false;
    }

    bool append_block(uint8_t epc, uint8_t pdc, const uint8_t* edt)
    {
        if (!fits(2 + pdc, epc)) {
            return false;
        }
        frame_[position_++] = epc;
        frame_[position_++] = pdc;
        for (int k = 0; k < pdc; ++k) {
            frame_[position_++] = edt[k];
        }
        return true;
    }

    uint8_t* frame_;
    uint32_t deoj_;
    const anlz_entry_t* table_;
    int32_t position_ = FRAME_OFF_BLOCKS;
    bool overflowed_ = false;
};

} // namespace

int32_t MidCreateRequest(uint16_t tid, uint32_t seoj, uint32_t deoj, uint8_t esv, uint8_t read_count,
                         const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                         const uint8_t* write_pdc, const uint8_t (*write_data)[PROPERTY_VALUE_MAX], uint8_t* frame,
                         uint16_t* size)
{
    deoj &= EOJ_MASK;
    if (frame == nullptr || size == nullptr) {
        return MID_ERR_PARAM;
    }
    const anlz_entry_t* table = nullptr;
    if (MidGetAnlzTable(deoj, &table) != MID_OK) {
        debug_log(DEBUG_ERROR, "<MidCreateRequest>:invalid EOJ code [0x%06X]\n", static_cast<unsigned>(deoj));
        return MID_ERR_NOT_FOUND;
    }

    write_frame_header(frame, tid);
    switch (esv) {
    case ESV_SetI:
    case ESV_SetC:
    case ESV_Get:
    case ESV_INF_REQ:
    case ESV_SetGet:
    case ESV_Set_Res:
    case ESV_Get_Res:
        MidSetEojCode(seoj, frame + FRAME_OFF_SEOJ);
        MidSetEojCode(deoj, frame + FRAME_OFF_DEOJ);
        break;
    case ESV_INF:
    case ESV_INFC:
    case ESV_INFC_Res:
        // Notifications come from the node profile class, not from one instance.
        MidSetEojCode(CLASS_NODE_PROFILE, frame + FRAME_OFF_SEOJ);
        MidSetEojCode(deoj, frame + FRAME_OFF_DEOJ);
        break;
    default:
        debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid ESV code. [0x%02X]\n", esv);
        break;
    }

    frame_writer writer(frame, deoj, table);
    bool lists_present = (read_count == 0 || read_list != nullptr);
    bool writes_present = (write_count == 0 || (write_epc != nullptr && write_pdc != nullptr && write_data != nullptr));
    int opc = 0;
    switch (group_of(esv)) {
    case esv_group::read_list:
        if (!lists_present) {
            return MID_ERR_PARAM;
        }
        opc = writer.append_reads(read_count, read_list, false);
        break;
    case esv_group::write_list:
        if (!writes_present) {
            return MID_ERR_PARAM;
        }
        opc = writer.append_writes(write_count, write_epc, write_pdc, write_data, false);
        break;
    case esv_group::set_and_get: {
        if (!writes_present) {
            return MID_ERR_PARAM;
        }
        opc = writer.append_writes(write_count, write_epc, write_pdc, write_data, true);
        frame[FRAME_OFF_OPC] = static_cast<uint8_t>(opc);
        if (!lists_present) {
            return MID_ERR_PARAM;
        }
        int32_t opcget_at = writer.reserve_byte();
        if (opcget_at >= 0) {
            frame[opcget_at] = static_cast<uint8_t>(writer.append_reads(read_count, read_list, true));
        }
        break;
    }
    case esv_group::none:
        debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid ESV code. [0x%02X]\n", esv);
        *size = 0;
        return MID_ERR_PARAM;
    }
    if (writer.overflowed()) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    frame[FRAME_OFF_ESV] = esv;
    frame[FRAME_OFF_OPC] = static_cast<uint8_t>(opc);
    *size = static_cast<uint16_t>(writer.position());
    return MID_OK;
}
