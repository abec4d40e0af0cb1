#include "app/remote_objects.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/record_fields.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/object_registry.hpp"
#include "text/read_result.hpp"

remote_object_t* echonet_remote_object = nullptr;
int32_t echonet_remote_object_num = 0;

namespace {

// The SEOJ of an answer; no class has the code of what is no ECHONET Lite frame.
uint32_t sender_of(const frame_view& answer)
{
    // An EOJ is three bytes, so a value with the top byte set cannot collide with a received one.
    constexpr uint32_t NO_SENDER = 0xFFFFFFFF;
    return answer.is_echonet() ? *answer.seoj() : NO_SENDER;
}

} // namespace

int32_t remote_object_alloc(remote_object_t** out)
{
    if (out == nullptr) {
        return -1;
    }
    // A null table counts as empty whatever the count says; realloc of null then acts as malloc
    // and the record gets index 0.
    if (echonet_remote_object == nullptr) {
        echonet_remote_object_num = 0;
    }
    size_t count = static_cast<size_t>(echonet_remote_object_num) + 1;
    // A failed realloc leaves the old block valid, so its result stays in a local until checked.
    // With 2 records held, count is 3 and the new record is at index 2.
    void* grown = std::realloc(echonet_remote_object, count * sizeof(remote_object_t));
    if (grown == nullptr) {
        *out = nullptr;
        return -1;
    }
    echonet_remote_object = static_cast<remote_object_t*>(grown);
    remote_object_t* record = &echonet_remote_object[count - 1];
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    *out = record;
    echonet_remote_object_num = static_cast<int32_t>(count);
    return 0;
}

int32_t remote_object_free()
{
    if (echonet_remote_object != nullptr) {
        std::free(echonet_remote_object);
        echonet_remote_object = nullptr;
        echonet_remote_object_num = 0;
    }
    return 0;
}

uint8_t* remote_object_field(uint32_t epc, node_profile_record_t* profile, size_t* capacity)
{
    if (profile == nullptr) {
        return nullptr;
    }
    const record_field* field = find_record_field(node_profile_record_fields(), epc);
    if (field == nullptr) {
        return nullptr;
    }
    if (capacity != nullptr) {
        *capacity = field->width;
    }
    // The offset counts bytes from the start of the record, hence the byte pointer.
    return reinterpret_cast<uint8_t*>(profile) + field->offset;
}

int32_t tavrisk_set_remote_object(const ether_ctx_t* ctx, const uint8_t* frame, uint8_t epc_count,
                                  const uint8_t* epc_list, uint16_t port, remote_object_t* record, int32_t length)
{
    if (ctx == nullptr || frame == nullptr) {
        return -1;
    }
    return set_remote_object(node_address::from(ctx->peer_addr), frame_view::received(frame, length), epc_count,
                             epc_list, port, record);
}

int32_t set_remote_object(const node_address& from, const frame_view& view, uint8_t epc_count,
                          const uint8_t* epc_list, uint16_t port, remote_object_t* record)
{
    if (epc_list == nullptr || record == nullptr) {
        return -1;
    }
    uint32_t seoj = sender_of(view);
    const anlz_entry_t* table = nullptr;
    int32_t status = MidGetAnlzTable(seoj, &table);
    if (status != 0) {
        console_printf("<tavrisk_set_remote_object>:invalid recv SEOJ code [0x%06lX]\n",
                       static_cast<unsigned long>(seoj));
        return status;
    }
    record->eoj = seoj;
    std::snprintf(record->addr, sizeof record->addr, "%s", from.text().c_str());
    record->port = port;
    for (int i = 0; i < epc_count; ++i) {
        uint8_t epc = epc_list[i];
        const anlz_entry_t* row = nullptr;
        if (MidFindPropertyDefByTable(epc, 0, table, &row) != 0) {
            continue;
        }
        uint8_t value[PROPERTY_VALUE_MAX] = {};
        uint8_t type = 0;
        uint8_t size = 0;
        if (recv_device_prop_get(view, epc, &type, &size, value, nullptr) != 0) {
            continue;
        }
        size_t capacity = 0;
        uint8_t* field = remote_object_field(epc, &record->profile, &capacity);
        if (field == nullptr) {
            console_printf("<tavrisk_set_remote_object>:profile addr get error\n");
            return -1;
        }
        std::memcpy(field, value, size < capacity ? size : capacity);
    }
    return 0;
}
