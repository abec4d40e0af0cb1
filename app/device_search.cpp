#include "app/device_search.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "app/run_state.hpp"
#include "app/request_send.hpp"
#include "app/response_reception.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/instance_list.hpp"
#include "engine/property_map.hpp"

namespace {


// Handed to receive_answer, so that a failed select or receive is reported under the name of the
// request that was waiting.
constexpr receive_messages version_messages = {
    [](int error) { console_printf("get_version: select() error.(%d)\n", error); },
    [](int error) { console_printf("get_version: ether_recv() error.(%d)\n", error); },
};

constexpr receive_messages eoj_list_messages = {
    [](int error) { console_printf("get_eoj_list: select() error.(%d)\n", error); },
    [](int error) { console_printf("get_eoj_list: ether_recv() error.(%d)\n", error); },
};

} // namespace

// epc_list must have room for 255 entries whatever the map holds, because the span is built with
// that size and not from the caller's array. hostApp_allsearch_run passes 256.
void parse_property_map(std::span<const uint8_t> map, uint8_t pdc, uint8_t* epc_list, uint8_t* epc_count)
{
    // A list of 255 EPCs is the most a count byte can claim.
    constexpr size_t EPC_LIST_ROOM = 255;
    *epc_count = static_cast<uint8_t>(decode_property_map(map, pdc, std::span<uint8_t>(epc_list, EPC_LIST_ROOM)));
}

// A node that fails is reported and passed over, so the rest are still searched and the result is
// 0 either way.
int32_t hostApp_allsearch()
{
    for (int32_t i = 0; i < echonet_remote_object_num; ++i) {
        if (hostApp_allsearch_run(&echonet_remote_object[i]) != 0) {
            console_printf("<hostApp_allsearch>hostApp_allsearch() error.\n");
        }
    }
    return 0;
}

int32_t hostApp_allsearch_run(remote_object_t* record)
{
    if (record == nullptr || ether_t == nullptr) {
        return -1;
    }
    ether_ctx_t ctx = *ether_t;
    ctx.sock = -1;
    request_link link(&ctx, request_route);
    if (link.open() != 0) {
        console_printf("<hostApp>ether_open() error.\n");
        link.close();
        return -1;
    }
    uint32_t eojs[EOJ_LIST_CAPACITY] = {};
    uint32_t count = record->profile.mynode_inst_list_s[0];
    if (count <= INSTANCE_LIST_S_MAX) {
        count = static_cast<uint32_t>(decode_instance_list(record->profile.mynode_inst_list_s, eojs));
    } else {
        count = EOJ_LIST_CAPACITY;
        if (get_eoj_list(&link, record, eojs, &count) != 0) {
            link.close();
            return -1;
        }
    }

    int32_t status = -1;
    for (uint32_t ix = 0; ix < count; ++ix) {
        uint8_t epc_list[256] = {};
        uint8_t epc_count = 0;
        if (get_version(&link, record, eojs[ix], epc_list, &epc_count) != 0) {
            console_printf("<hostApp_allsearch_run>:get_version error!\n");
            continue;
        }
        status = tavrisk_send(&link, record->addr, record->port, eojs[ix], ESV_Get, epc_count, epc_list, 0, nullptr,
                              nullptr, nullptr);
        if (status != 0) {
            console_printf("<hostApp_allsearch_run>:send error! [ix=%d]\n", static_cast<int>(ix));
            continue;
        }
        if (!expects_single_answer(&link, record->addr, ESV_Get)) {
            while ((status = tavrisk_recv(&link, epc_count, epc_list, 0, nullptr, 0, record->port)) == 0) {
            }
            if (status != RECV_TIMEOUT) {
                console_printf("<hostApp_allsearch_run>:tavrisk_recv() error-1\n");
            }
            continue;
        }
        int32_t r = tavrisk_recv(&link, epc_count, epc_list, 0, nullptr, 0, record->port);
        if (r != 0) {
            console_printf("<hostApp_allsearch_run>:tavrisk_recv() error-2.\n");
            break;
        }
    }
    if (link.close() != 0) {
        console_printf("<hostApp_allsearch_run>:ether_close() error.\n");
        return -1;
    }
    return status;
}

int32_t read_get_map(const ether_ctx_t* udp, const char* destination, uint16_t port, uint32_t eoj, uint8_t* epc_list,
                     uint8_t* epc_count)
{
    if (udp == nullptr || destination == nullptr) {
        return -1;
    }
    ether_ctx_t ctx = *udp;
    ctx.sock = -1;
    request_link link(&ctx, request_route);
    if (link.open() != 0) {
        link.close();
        return -1;
    }
    remote_object_t record{};
    std::snprintf(record.addr, sizeof record.addr, "%s", destination);
    record.port = port;
    int32_t r = get_version(&link, &record, eoj, epc_list, epc_count);
    link.close();
    return r;
}

int32_t get_version(frame_link* link, remote_object_t* record, uint32_t eoj, uint8_t* epc_list, uint8_t* epc_count)
{
    if (link == nullptr || record == nullptr || epc_list == nullptr || epc_count == nullptr) {
        return -1;
    }
    const uint8_t request[] = {EPC_VERSION, EPC_GET_MAP};
    if (tavrisk_send(link, record->addr, record->port, eoj, ESV_Get, 2, request, 0, nullptr, nullptr, nullptr) != 0) {
        console_printf("<get_version>:send error!\n");
        return -1;
    }
    uint8_t buffer[FRAME_BUF_SIZE];
    for (;;) {
        int32_t length = receive_answer(link, buffer, version_messages);
        if (length < 0) {
            return length;
        }
        if (read_version_answer(std::span<const uint8_t>(buffer, static_cast<size_t>(length)), eoj, record, epc_list,
                                epc_count)) {
            return 0;
        }
    }
}

// True means the frame came from eoj, not that both properties were in it; what is absent leaves
// the caller's values as they were. The bits of eoj outside EOJ_MASK do not count in the
// comparison.
bool read_version_answer(std::span<const uint8_t> received, uint32_t eoj, remote_object_t* record, uint8_t* epc_list,
                         uint8_t* epc_count)
{
    frame_view answer(received);
    std::optional<uint32_t> seoj = answer.seoj();
    if (!seoj || *seoj != (eoj & EOJ_MASK)) {
        return false;
    }
    for (const property_block& block : answer.first_section()) {
        if (block.epc == EPC_VERSION) {
            record->eoj = *seoj;
            // Copies at most 4 bytes. A shorter value, say 2 bytes, replaces only the first two
            // and leaves the others.
            std::memcpy(record->version, block.edt.data(), block.edt.size() < 4 ? block.edt.size() : 4);
        } else if (block.epc == EPC_GET_MAP) {
            parse_property_map(block.edt, block.pdc, epc_list, epc_count);
        }
    }
    return true;
}

int32_t get_eoj_list(frame_link* link, remote_object_t* record, uint32_t* eoj_list, uint32_t* count)
{
    if (link == nullptr || record == nullptr || eoj_list == nullptr || count == nullptr) {
        return -1;
    }
    uint8_t buffer[FRAME_BUF_SIZE];
    int32_t length = receive_instance_pages(link, record, buffer);
    if (length < 0) {
        return length;
    }
    (void)read_eoj_list_answer(std::span<const uint8_t>(buffer, static_cast<size_t>(length)), eoj_list, *count,
                               count);
    return 0;
}

int32_t receive_instance_pages(frame_link* link, const remote_object_t* record, uint8_t (&buffer)[FRAME_BUF_SIZE],
                               node_address* from)
{
    if (link == nullptr || record == nullptr) {
        return -1;
    }
    const uint8_t request[] = {EPC_INSTANCE_LIST};
    if (tavrisk_send(link, record->addr, record->port, EOJ_NODE_PROFILE, ESV_INF_REQ, 1, request, 0, nullptr, nullptr,
                     nullptr) != 0) {
        console_printf("<get_eoj_list>:send error!\n");
        return -1;
    }
    for (;;) {
        int32_t length = receive_answer(link, buffer, eoj_list_messages, from);
        if (length < 0) {
            return length;
        }
        std::optional<uint32_t> seoj =
            frame_view(std::span<const uint8_t>(buffer, static_cast<size_t>(length))).seoj();
        if (seoj && is_node_profile_class(*seoj)) {
            return length;
        }
    }
}

// Joins the pages of one frame into a single list. With a capacity of 100 and pages of 84 and 20
// instances, the second is decoded from index 84 into a span of 16. A frame from another class
// returns false with the outputs untouched.
bool read_eoj_list_answer(std::span<const uint8_t> received, uint32_t* eoj_list, uint32_t capacity, uint32_t* count)
{
    frame_view answer(received);
    std::optional<uint32_t> seoj = answer.seoj();
    if (!seoj || !is_node_profile_class(*seoj)) {
        return false;
    }
    *count = 0;
    std::memset(eoj_list, 0, capacity * sizeof *eoj_list);
    for (const property_block& block : answer.first_section()) {
        // Checked before each block, so capacity - *count below cannot reach zero or wrap.
        if (*count >= capacity) {
            break;
        }
        if (block.epc != EPC_INSTANCE_LIST || block.edt.empty()) {
            continue;
        }
        *count += static_cast<uint32_t>(
            decode_instance_list(block.edt, std::span<uint32_t>(eoj_list + *count, capacity - *count)));
    }
    return true;
}

namespace {

// A search answer kept until the answers have stopped.
struct held_answer {
    // An owned copy, since a frame view only refers to bytes held elsewhere.
    std::vector<uint8_t> bytes;
    frame_source source;
    std::chrono::system_clock::time_point at;
    uint16_t port;
};

std::vector<held_answer> held_answers;

} // namespace

// Applies the same limit as hostApp_allsearch_run: a count byte above INSTANCE_LIST_S_MAX says
// that the list in the answer is incomplete.
bool lacks_instance_pages(const frame_view& answer)
{
    std::optional<uint32_t> seoj = answer.seoj();
    if (!seoj || !is_node_profile_class(*seoj)) {
        return false;
    }
    for (const property_block& block : answer.first_section()) {
        if (block.epc == EPC_INSTANCE_LIST_S && !block.edt.empty() && block.edt[0] > INSTANCE_LIST_S_MAX) {
            return true;
        }
    }
    return false;
}

void hold_node_answer(const received_frame& answer, uint16_t port)
{
    std::span<const uint8_t> bytes = answer.view.bytes();
    held_answers.push_back({{bytes.begin(), bytes.end()}, answer.source, answer.at, port});
}

void show_held_nodes()
{
    std::vector<held_answer> held;
    held.swap(held_answers);
    for (const held_answer& node : held) {
        const received_frame answer = {frame_view::received(node.bytes.data(),
                                                            static_cast<int32_t>(node.bytes.size())),
                                       node.source, node.at, answer_kind::read};
        remote_object_t record{};
        std::snprintf(record.addr, sizeof record.addr, "%s", node.source.address.text().c_str());
        record.port = node.port;
        if (ether_t == nullptr) {
            chosen_output().node_with_pages(answer, nullptr);
            continue;
        }
        ether_ctx_t ctx = *ether_t;
        ctx.sock = -1;
        request_link link(&ctx, request_route);
        uint8_t buffer[FRAME_BUF_SIZE];
        node_address from;
        int32_t length = link.open() == 0 ? receive_instance_pages(&link, &record, buffer, &from) : -1;
        if (length > 0) {
            const received_frame pages =
                receive_frame(frame_view::received(buffer, length), frame_source_from(from, link.is_stream()));
            chosen_output().node_with_pages(answer, &pages);
        } else {
            chosen_output().node_with_pages(answer, nullptr);
        }
        link.close();
    }
}
