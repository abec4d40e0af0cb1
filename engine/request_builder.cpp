/*
 * Builds one outgoing ECHONET Lite request in the caller's buffer. MidCreateRequest finds the
 * class table of the destination object, writes the transaction ID and the two objects, then lets
 * request_body append the property blocks that pass their checks, and finishes the frame with the
 * ESV. A property that fails is logged and left out, while a block that does not fit sets a flag
 * that refuses the whole request. The extra EPCs are file-wide state consulted by those checks, so
 * set_request_extra_epcs has to run before the request that relies on them.
 */
#include "engine/request_builder.hpp"

#include <array>
#include <span>

#include "engine/frame.hpp"
#include "engine/frame_writer.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"

namespace {

// See set_request_extra_epcs.
std::array<bool, 256> extra_epcs{};
// One class at a time holds extras. The starting 0 matches nothing in effect, since every flag in
// extra_epcs is false until set.
uint16_t extra_class = 0;

enum class esv_group { read_list, write_list, set_and_get, none };

// Sorts ESVs by the shape of their body, not by direction: Set_Res sits with the reads because its
// blocks carry PDC 0, while Get_Res and the notifications carry values like a write. INFC_Res
// falls to none.
esv_group group_of(uint8_t esv)
{
    switch (esv) {
    case ESV_Get:
    case ESV_INF_REQ:
    case ESV_Set_Res: return esv_group::read_list;
    case ESV_SetI:
    case ESV_SetC:
    case ESV_Get_Res:
    case ESV_INF:
    case ESV_INFC: return esv_group::write_list;
    case ESV_SetGet: return esv_group::set_and_get;
    default: return esv_group::none;
    }
}

// Checks each listed property against the class table and appends those that
// pass. A request that does not fit the frame buffer is refused as a whole.
class request_body {
public:
    // The shift drops the instance byte, leaving group and class: 0x013001 gives 0x0130, the form
    // set_request_extra_epcs takes.
    request_body(frame_writer& writer, uint32_t deoj, const anlz_entry_t* table)
        : writer_(writer), deoj_(deoj), table_(table), extra_class_(static_cast<uint16_t>(deoj >> 8))
    {
    }

    bool overflowed() const { return overflowed_; }

    // One block with PDC 0 for each defined read EPC.
    void append_reads(uint8_t count, const uint8_t* list, bool get_section)
    {
        // A rejected EPC only skips its own block, but an overflow ends the loop, so no later,
        // smaller block slips in after one that did not fit.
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
            append(epc, {});
        }
    }

    // Each accepted write entry with its own data slot.
    void append_writes(uint8_t count, const uint8_t* epcs, const uint8_t* pdcs,
                       const uint8_t (*data)[PROPERTY_VALUE_MAX], bool set_section)
    {
        for (int i = 0; i < count && !overflowed_; ++i) {
            uint8_t epc = epcs[i];
            uint8_t pdc = pdcs[i];
            // User-range and extra EPCs have no table row to check against, so they skip the size
            // and zero-length tests below as well as the lookup.
            if (epc < EPC_USER_FIRST && !extra(epc)) {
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
                // The row's size is an upper bound only: with size 2, a PDC of 1 or 2 passes and 3
                // is dropped.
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
                // An empty value is refused in a plain write or notification, yet accepted in the
                // set section of a SetGet.
                if (pdc == 0 && !set_section) {
                    debug_log(DEBUG_ERROR,
                              "<MidCreateRequest>: PDC code underflow-1. EPC[0x%02X] PDC[0x%02X] min[0x00]\n", epc,
                              pdc);
                    continue;
                }
            }
            // The data slot follows the entry's own index, so entries dropped earlier do not shift
            // the values of later ones.
            append(epc, std::span<const uint8_t>(data[i], pdc));
        }
    }

    // The OPCGet byte of a SetGet, after the set section.
    void begin_get_section()
    {
        if (!overflowed_ && !writer_.begin_get_section()) {
            report_overflow(0, writer_.position() + 1);
        }
    }

private:
    bool defined(uint8_t epc) const
    {
        const anlz_entry_t* row = nullptr;
        return epc >= EPC_USER_FIRST || extra(epc) || MidFindPropertyDefByTable(epc, 0, table_, &row) == MID_OK;
    }

    bool extra(uint8_t epc) const { return request_extra_epc(extra_class_, epc); }

    void append(uint8_t epc, std::span<const uint8_t> edt)
    {
        // The size reported on failure counts the EPC and PDC bytes plus the data: at position 14,
        // a 2-byte value needs 18.
        if (!writer_.append(epc, edt)) {
            report_overflow(epc, writer_.position() + 2 + edt.size());
        }
    }

    void report_overflow(uint8_t epc, size_t needed)
    {
        debug_log(DEBUG_ERROR, "<MidCreateRequest>: frame size over. EPC[0x%02X] size[%d] max[%d]\n", epc,
                  static_cast<int>(needed), static_cast<int>(writer_.limit()));
        overflowed_ = true;
    }

    // Shared with MidCreateRequest, which goes on writing through the same writer between and
    // after the calls made here.
    frame_writer& writer_;
    uint32_t deoj_;
    const anlz_entry_t* table_;
    uint16_t extra_class_;
    // Never cleared once set; later appends become no-ops and the caller tests it once at the end.
    bool overflowed_ = false;
};

} // namespace

// Replaces the earlier set rather than adding to it, even when the class is the same. Duplicates
// in epcs do no harm.
void set_request_extra_epcs(uint16_t class_code, std::span<const uint8_t> epcs)
{
    extra_class = class_code;
    extra_epcs.fill(false);
    for (uint8_t epc : epcs) {
        extra_epcs[epc] = true;
    }
}

bool request_extra_epc(uint16_t class_code, uint8_t epc) { return class_code == extra_class && extra_epcs[epc]; }

// Asks the same group_of that MidCreateRequest switches on, so the two answers cannot drift apart.
bool request_esv_buildable(uint8_t esv) { return group_of(esv) != esv_group::none; }

int32_t MidCreateRequest(uint16_t tid, uint32_t seoj, uint32_t deoj, uint8_t esv, uint8_t read_count,
                         const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                         const uint8_t* write_pdc, const uint8_t (*write_data)[PROPERTY_VALUE_MAX], uint8_t* frame,
                         uint16_t* size)
{
    // Masked first, because the table lookup, the frame and the class code taken by request_body
    // all use this value.
    deoj &= EOJ_MASK;
    if (frame == nullptr || size == nullptr) {
        return MID_ERR_PARAM;
    }
    const anlz_entry_t* table = nullptr;
    if (MidGetAnlzTable(deoj, &table) != MID_OK) {
        debug_log(DEBUG_ERROR, "<MidCreateRequest>:invalid EOJ code [0x%06X]\n", static_cast<unsigned>(deoj));
        return MID_ERR_NOT_FOUND;
    }

    // The capacity is assumed, not passed in: frame must hold FRAME_BUF_SIZE bytes, and size
    // serves only as output.
    frame_writer writer(std::span<uint8_t>(frame, FRAME_BUF_SIZE));
    writer.write_start(tid);
    // An ESV added to group_of needs a case here too, or its frame would be built without its
    // objects.
    switch (esv) {
    case ESV_SetI:
    case ESV_SetC:
    case ESV_Get:
    case ESV_INF_REQ:
    case ESV_SetGet:
    case ESV_Set_Res:
    case ESV_Get_Res: writer.write_objects(seoj, deoj); break;
    case ESV_INF:
    case ESV_INFC:
    case ESV_INFC_Res:
        // Notifications come from the node profile class, not from one instance.
        writer.write_objects(CLASS_NODE_PROFILE, deoj);
        break;
    // Only logs; the group_of switch below is what refuses the ESV and sets the length to 0.
    default: debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid ESV code. [0x%02X]\n", esv); break;
    }

    request_body body(writer, deoj, table);
    // A null list is fine when its count is 0. Each flag is tested only by the groups that use
    // that list, so a Get ignores the write arguments.
    bool lists_present = (read_count == 0 || read_list != nullptr);
    bool writes_present =
        (write_count == 0 || (write_epc != nullptr && write_pdc != nullptr && write_data != nullptr));
    switch (group_of(esv)) {
    case esv_group::read_list:
        if (!lists_present) {
            return MID_ERR_PARAM;
        }
        body.append_reads(read_count, read_list, false);
        break;
    case esv_group::write_list:
        if (!writes_present) {
            return MID_ERR_PARAM;
        }
        body.append_writes(write_count, write_epc, write_pdc, write_data, false);
        break;
    case esv_group::set_and_get:
        if (!writes_present) {
            return MID_ERR_PARAM;
        }
        body.append_writes(write_count, write_epc, write_pdc, write_data, true);
        // All set blocks must be in place by now, since the OPCGet byte follows the last of them
        // in a SetGet frame.
        writer.write_counts();
        if (!lists_present) {
            return MID_ERR_PARAM;
        }
        body.begin_get_section();
        body.append_reads(read_count, read_list, true);
        break;
    case esv_group::none:
        debug_log(DEBUG_ERROR, "<MidCreateRequest>: invalid ESV code. [0x%02X]\n", esv);
        *size = 0;
        return MID_ERR_PARAM;
    }
    // The buffer may already hold part of a frame here, so the zero length marks it as not to be
    // sent.
    if (body.overflowed()) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    *size = static_cast<uint16_t>(writer.finish(esv));
    // Also reached when some or all listed properties were dropped, so success does not mean that
    // every requested EPC is in the frame.
    return MID_OK;
}
