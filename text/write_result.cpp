// The received-frame trace and the write-result report.
#include "text/write_result.hpp"

#include <array>
#include <cstdio>

#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "describe/name_tables.hpp"

namespace {

constexpr char TRACE_RULE[] = "--------------------------------\n";

// Write results are reported under the class of the object written to.
uint32_t written_object(const frame_view& view) { return *view.esv() == ESV_INFC_Res ? *view.deoj() : *view.seoj(); }

// Takes the header as a separate array of fixed size, so the field prints below can index it even
// when fewer bytes arrived; size and the dump still show what was really received. A kind other
// than RECV_KIND_ANNOUNCE prints as a result.
void print_recv_header(const uint8_t* frame, int32_t size, const std::array<uint8_t, FRAME_HEADER_SIZE>& h,
                       int32_t kind)
{
    bool announce = kind == RECV_KIND_ANNOUNCE;
    console_puts(TRACE_RULE);
    if (announce) {
        console_printf("RECV ANNOUNCE  [rcv_size=%d]\n", size);
    } else {
        console_printf("RESULT  [rcv_size=%d]\n", size);
    }
    console_puts(TRACE_RULE);
    MidDumpData(announce ? "Recv Announce " : "Recv Result ", frame, size);

    console_printf("EHD1=0x%02X ", static_cast<unsigned>(h[FRAME_OFF_EHD1]));
    console_printf("EHD2=0x%02X ", static_cast<unsigned>(h[FRAME_OFF_EHD2]));
    console_printf("TID=0x%02X%02X ", static_cast<unsigned>(h[FRAME_OFF_TID]),
                   static_cast<unsigned>(h[FRAME_OFF_TID + 1]));
    // Object codes are three bytes printed as one number: 0x02, 0x7D, 0x01 gives SEOJ=0x027D01.
    console_printf("SEOJ=0x%02X%02X%02X ", static_cast<unsigned>(h[FRAME_OFF_SEOJ]),
                   static_cast<unsigned>(h[FRAME_OFF_SEOJ + 1]), static_cast<unsigned>(h[FRAME_OFF_SEOJ + 2]));
    console_printf("DEOJ=0x%02X%02X%02X ", static_cast<unsigned>(h[FRAME_OFF_DEOJ]),
                   static_cast<unsigned>(h[FRAME_OFF_DEOJ + 1]), static_cast<unsigned>(h[FRAME_OFF_DEOJ + 2]));
    console_printf("ESV=0x%02X ", static_cast<unsigned>(h[FRAME_OFF_ESV]));
    console_printf("OPC=0x%02X\n", static_cast<unsigned>(h[FRAME_OFF_OPC]));
}

} // namespace

void tavrisk_print_recv_header(const uint8_t* frame, int32_t size, int32_t kind)
{
    // A null frame prints nothing at all, not even the banner.
    if (frame != nullptr) {
        print_recv_header(frame, size, frame_view::received(frame, size).header_bytes(), kind);
    }
}

// A header cut short shows zero for the bytes that did not arrive.
void tavrisk_print_recv_header(const frame_view& view, int32_t kind)
{
    print_recv_header(view.bytes().data(), static_cast<int32_t>(view.bytes().size()), view.header_bytes(), kind);
}

int32_t MidCheckSetResponse(const uint8_t* frame, uint32_t epc, int32_t length)
{
    return check_set_response(frame_view::received(frame, length), epc);
}

// Looks for epc in the first section and lets the first match decide; a later block with the same
// EPC is not looked at. An answer that leaves the EPC out gives -1 just like a refusal, so the
// caller cannot tell the two apart.
int32_t check_set_response(const frame_view& view, uint32_t epc)
{
    if (!view.has_header()) {
        return -1;
    }
    // In a SetGet answer OPC counts the set section, which comes first.
    for (const property_block& block : view.first_section()) {
        if (block.epc == epc) {
            // An accepted write comes back without data. For example, a block 0x80 with PDC 0
            // gives 0, while 0x80 with PDC 1 gives -1.
            return block.pdc == 0 ? 0 : -1;
        }
    }
    return -1;
}

int32_t tavrisk_write_result(const uint8_t* frame, int32_t epc_count, const uint8_t* epc_list, int32_t quiet,
                             int32_t length)
{
    return tavrisk_write_result(frame_view::received(frame, length), epc_count, epc_list, quiet);
}

// Finds the class of the object written to, then checks each requested EPC against the answer with
// check_set_response. The return value tells only whether the answer could be reported on: it is 0
// even when every write was refused, and also when epc_count is 0.
int32_t tavrisk_write_result(const frame_view& view, int32_t epc_count, const uint8_t* epc_list, int32_t quiet)
{
    if (epc_list == nullptr || !view.has_header()) {
        return -1;
    }
    // The has_header test above must come first, because written_object dereferences the ESV and
    // object code without testing them.
    uint32_t eoj = written_object(view);
    printed_class cls{};
    int32_t status = find_printed_class(eoj, &cls);
    if (status != MID_OK) {
        console_printf("<tavrisk_write_result>:invalid recv SEOJ code [0x%06X]\n", static_cast<unsigned>(eoj));
        return status;
    }
    // A missing name table is reported but does not end the call; the loop still tries each EPC.
    if (cls.names == nullptr) {
        console_printf("<tavrisk_write_result>:find name table error  eoj[0x%06X]\n", static_cast<unsigned>(eoj));
    }
    for (int32_t n = 0; n < epc_count; ++n) {
        uint32_t epc = epc_list[n];
        const anlz_entry_t* def = nullptr;
        const name_entry_t* name = nullptr;
        // Written properties are looked up with the super class fallback whatever the class.
        if (MidFindPropertyDefByTable(epc, 0, cls.table, &def) != MID_OK ||
            find_printed_name(cls, epc, &name) != MID_OK) {
            // An EPC whose definition or name lookup fails gets no line, whether the device
            // accepted it or not.
            continue;
        }
        // The lookup can succeed without giving a usable name; the line then shows the EPC alone.
        bool named = name != nullptr && name->name != nullptr;
        int ret = check_set_response(view, epc);
        if (ret == 0) {
            if (named) {
                console_printf("%s : EPC[0x%02X] Response OK! ret[%d]\n", name->name, static_cast<unsigned>(epc),
                               ret);
            } else {
                console_printf("EPC[0x%02X] Response OK! ret[%d]\n", static_cast<unsigned>(epc), ret);
            }
        } else if (quiet == 0) {
            if (named) {
                console_printf("%s : EPC[0x%02X] Response Error! ret[%d]\n", name->name, static_cast<unsigned>(epc),
                               ret);
            } else {
                console_printf("EPC[0x%02X] Response Error! ret[%d]\n", static_cast<unsigned>(epc), ret);
            }
        }
    }
    return 0;
}
