#include "text/text_output.hpp"

#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "text/read_result.hpp"
#include "text/write_result.hpp"

void say_of_unknown_class(bool quiet, const char* text)
{
    if (quiet) {
        debug_log(DEBUG_INFO, "%s", text);
    } else {
        console_puts(text);
    }
}

int32_t text_frame_output::answer(const received_frame& frame, const asked_properties& asked)
{
    const frame_view& view = frame.view;
    if (trace_) {
        tavrisk_print_recv_header(view, RECV_KIND_RESULT);
    }
    int32_t r = 0;
    switch (frame.kind) {
    case answer_kind::write:
        r = tavrisk_write_result(view, asked.write_count, asked.write_epc, 0);
        if (r != 0) {
            console_printf("<tavrisk_responce>: hostAppWriteResult() Error [ret=%d]\n", static_cast<int>(r));
        }
        return r;
    case answer_kind::read:
        r = tavrisk_read_result(view, asked.read_count, asked.read_list, 0);
        if (r != 0) {
            console_printf("<tavrisk_responce>: hostAppReadResult() Error [ret=%d]\n", static_cast<int>(r));
        }
        return r;
    case answer_kind::write_then_read:
        r = tavrisk_write_result(view, asked.write_count, asked.write_epc, 0);
        if (r != 0) {
            console_printf("<tavrisk_responce>: hostAppWriteResult() Error-2 [ret=%d]\n", static_cast<int>(r));
            return r;
        }
        r = tavrisk_read_result(view, asked.read_count, asked.read_list, 0);
        if (r != 0) {
            console_printf("<tavrisk_responce>: hostAppReadResult() Error-2 [ret=%d]\n", static_cast<int>(r));
        }
        return r;
    case answer_kind::none: break;
    }
    console_printf("<tavrisk_responce>: invalid recv ESV code [0x%02X]\n", static_cast<unsigned>(*view.esv()));
    return 4;
}

int32_t text_frame_output::notification(const received_frame& frame)
{
    const frame_view& view = frame.view;
    if (trace_) {
        tavrisk_print_recv_header(view, RECV_KIND_ANNOUNCE);
    }
    uint32_t seoj = *view.seoj();
    const anlz_entry_t* table = nullptr;
    if (MidGetAnlzTable(seoj, &table) != 0) {
        say_of_unknown_class(unknown_class_quiet_, "<tavrisk_responce_daemon>: not find anlzTbl\n");
        return -1;
    }
    uint8_t epcs[256];
    uint8_t count = 0;
    (void)get_epc_list(seoj, epcs, &count);

    uint8_t esv = *view.esv();
    // An INFC carries values like an INF; it is answered after it is shown.
    answer_kind kind = esv == ESV_INFC ? answer_kind::read : frame.kind;
    int32_t r;
    switch (kind) {
    case answer_kind::write:
        r = tavrisk_write_result(view, count, epcs, 1);
        if (r != 0) {
            console_printf("<tavrisk_responce_daemon>: tavrisk_write_result Error! -1\n");
        }
        return r;
    case answer_kind::read:
        if (tavrisk_read_result(view, count, epcs, 1) != 0) {
            console_printf("<tavrisk_responce_daemon>: tavrisk_read_result() Error! -1\n");
            return -1;
        }
        return 0;
    case answer_kind::write_then_read:
        r = tavrisk_write_result(view, count, epcs, 1);
        if (r != 0) {
            console_printf("<tavrisk_responce_daemon>: tavrisk_write_result Error! -2\n");
            return r;
        }
        r = tavrisk_read_result(view, count, epcs, 1);
        if (r != 0) {
            console_printf("<tavrisk_responce_daemon>: tavrisk_read_result() Error! -2\n");
        }
        return r;
    case answer_kind::none: break;
    }
    console_printf("<tavrisk_responce_daemon>: invalid recv ESV code [0x%02X]\n", static_cast<unsigned>(esv));
    return 0;
}
