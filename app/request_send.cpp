#include "app/request_send.hpp"

#include <optional>

#include "app/run_state.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/request_builder.hpp"
#include "engine/status.hpp"

// One answer is due from a unicast request to a single instance; any number
// from a multicast request or one to every instance of a class. A SetI is
// answered only when a write fails, so its silence is success, not a failure.
bool expects_single_answer(const frame_link* link, const char* destination, uint8_t esv)
{
    if (link == nullptr) {
        return false;
    }
    std::optional<node_address> to = destination != nullptr ? node_address::parse(destination, 0) : std::nullopt;
    std::optional<node_address> group = node_address::parse(link->group_text(), 0);
    const bool to_group = to && group && to->same_node(*group);
    return esv != ESV_SetI && !to_group && MidGetFrameDeojInstance(frame_buf) != 0;
}

int32_t tavrisk_send(frame_link* link, const char* destination, uint16_t port, uint32_t eoj, uint8_t esv,
                     uint8_t read_count, const uint8_t* read_list, uint8_t write_count, const uint8_t* write_epc,
                     const uint8_t* write_len, write_slots write_data)
{
    if (link == nullptr) {
        return -1;
    }
    // Not cleared first: the builder writes every byte of the frame it reports, and nothing is sent when it fails.
    uint16_t length = 0;
    int32_t r = MidCreateRequest(send_tid, EOJ_NODE_PROFILE, eoj, esv, read_count, read_list, write_count, write_epc,
                                 write_len, write_data, frame_buf, &length);
    if (r != 0) {
        console_printf("<tavrisk_send>:MidCreateRequest Error. [ret=%d]\n", static_cast<int>(r));
        return -1;
    }
    ++send_tid;
    if (debug_mode) {
        print_destination(link->is_stream(), destination != nullptr ? destination : link->group_text(), port);
        MidDumpData("Send ", frame_buf, length);
    }
    if (destination == nullptr) {
        r = link->send_group(frame_buf, length, port);
    } else {
        // A destination that is no address reaches no node: the link refuses it.
        r = link->send(frame_buf, length, node_address::parse(destination, port).value_or(node_address{}));
    }
    if (r < 0) {
        console_printf("<tavrisk_send>:ether_send. Error [ret=%d]\n", static_cast<int>(r));
        return -1;
    }
    return 0;
}
