#include "engine/receive_processing.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/frame_writer.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"

namespace {

// What the receiver does for each request it serves; its answers are the ESV table's.
struct esv_service {
    uint8_t esv;
    uint8_t kind;
    const char* trace;
};

// clang-format off
constexpr esv_service esv_services[] = {
    // esv          kind                                                    trace
    { ESV_Get,     REQ_KIND_READ | REQ_KIND_RESPOND,                        "MidParseEdata: ESV_Get" },
    { ESV_SetI,    REQ_KIND_WRITE,                                          "MidParseEdata: ESV_SetI" },
    { ESV_SetC,    REQ_KIND_WRITE | REQ_KIND_RESPOND,                       "MidParseEdata: ESV_SetC" },
    { ESV_SetGet,  REQ_KIND_READ | REQ_KIND_WRITE | REQ_KIND_RESPOND,       "MidParseEdata: ESV_SetGet" },
    { ESV_INFC,    REQ_KIND_RESPOND | REQ_KIND_NOTIFY,                      "MidParseEdata: ESV_INFC" },
    { ESV_INF_REQ, REQ_KIND_READ | REQ_KIND_RESPOND | REQ_KIND_NOTIFY,      "MidParseEdata: ESV_INF_REQ" },
};
// clang-format on

const esv_service* find_service(uint8_t esv)
{
    for (const esv_service& service : esv_services) {
        if (service.esv == esv) {
            return &service;
        }
    }
    return nullptr;
}

// OPC, every block, OPCGet and the total length must agree with what was received.
int32_t validate_blocks(const frame_view& request, uint8_t esv)
{
    int length = static_cast<int>(request.bytes().size());
    block_section first = request.first_section();
    if (first.count() == 0) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]: opc error esv(%02X) opc(%d)\n", static_cast<unsigned>(esv),
                  static_cast<int>(first.count()));
        return MID_ERR_SIZE;
    }
    std::optional<size_t> end = first.end_offset();
    if (!end) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]: size too short esv(%02X) size(%d) opc(%d)\n",
                  static_cast<unsigned>(esv), length, static_cast<int>(first.count()));
        return MID_ERR_SIZE;
    }
    if (esv == ESV_SetGet) {
        // Set blocks that end the frame leave OPCGet at 0.
        std::optional<block_section> get = request.get_section();
        if (!get || get->count() == 0) {
            debug_log(DEBUG_ERROR, "[MidParseEdata]: opc error esv(%02X) opc2(%d)\n", static_cast<unsigned>(esv), 0);
            return MID_ERR_SIZE;
        }
        end = get->end_offset();
        if (!end) {
            debug_log(DEBUG_ERROR, "[MidParseEdata]: size too short esv(%02X) size(%d) opc2(%d)\n",
                      static_cast<unsigned>(ESV_SetGet), length, static_cast<int>(get->count()));
            return MID_ERR_SIZE;
        }
    }
    if (*end != request.bytes().size()) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]: size errorr esv(%02X) size(%d) calc size(%d)\n",
                  static_cast<unsigned>(esv), length, static_cast<int>(*end));
        return MID_ERR_SIZE;
    }
    return MID_OK;
}

enum class section_role { write, read, notice };

// Runs the blocks of a validated request against one local object and writes
// the answer blocks. A block the answer has no room for ends its section.
class request_processor {
public:
    request_processor(frame_writer& writer, local_object_t* object, const device_class_t* cls, uint8_t kind,
                      uint8_t flags)
        : writer_(writer), object_(object), cls_(cls), kind_(kind), flags_(flags)
    {
    }

    bool failed() const { return failed_; }

    // The answer's OPCGet byte, after its set section.
    bool begin_get_section()
    {
        if (!writer_.begin_get_section()) {
            failed_ = true;
            return false;
        }
        return true;
    }

    void answer_section(const block_section& section, section_role role)
    {
        int answered = 0;
        for (const property_block& block : section) {
            if (!writer_.fits(0) || writer_.section_full() || block.truncated()) {
                break;
            }
            bool go_on = true;
            switch (role) {
            case section_role::write: go_on = answer_write(block); break;
            case section_role::read: go_on = answer_read(block); break;
            case section_role::notice:
                go_on = put_block(block.epc, {}); // the value is the daemon's to print
                break;
            }
            if (!go_on) {
                break;
            }
            ++answered;
        }
        if (answered < section.count()) {
            failed_ = true; // the blocks left have no answer
        }
    }

private:
    bool put_block(uint8_t epc, std::span<const uint8_t> value)
    {
        if (!writer_.append(epc, value)) {
            failed_ = true;
            return false;
        }
        return true;
    }

    bool answer_write(const property_block& block)
    {
        // The value conversion reads a type's whole layout whatever the PDC, so
        // it gets the received bytes in a zero-padded value buffer, never the frame.
        std::array<uint8_t, PROPERTY_VALUE_MAX> edt{};
        std::copy(block.edt.begin(), block.edt.end(), edt.begin());
        int32_t status = MidParseEdataWrite(object_, cls_, object_->eoj, block.epc, block.pdc, edt.data(), flags_);
        if (status == MID_OK) {
            return put_block(block.epc, {});
        }
        failed_ = true;
        if (!writer_.fits(block.pdc)) {
            debug_log(DEBUG_ERROR, "size_over: [max_wlen=%d] < wlen[%d] + 1 + pdc[%d]\n",
                      static_cast<int>(writer_.limit()), static_cast<int>(writer_.position() + 1),
                      static_cast<int>(block.pdc));
            return false;
        }
        return put_block(block.epc, block.edt); // echoed as received
    }

    bool answer_read(const property_block& block)
    {
        if (!writer_.fits(block.pdc)) {
            failed_ = true;
            return false;
        }
        if (block.pdc > 0) {
            failed_ = true; // a read request carries no data
            return put_block(block.epc, {});
        }
        if (block.epc == EPC_INSTANCE_LIST && (kind_ & REQ_KIND_NOTIFY) != 0 && is_node_profile_class(object_->eoj)) {
            if (!writer_.append_instance_list()) {
                failed_ = true; // no room for a page: the EPC is left out
            }
            return true;
        }
        // The value is staged and copied, so the response never receives more than the room offered.
        std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
        uint8_t room = writer_.block_room();
        uint8_t length = room;
        int32_t status =
            MidParseEdataRead(object_, cls_, object_->eoj, block.epc, value.data(), &length, flags_, kind_);
        if (status != MID_OK || length > room) {
            failed_ = true;
            length = 0;
        }
        return put_block(block.epc, std::span<const uint8_t>(value.data(), length));
    }

    frame_writer& writer_;
    local_object_t* object_;
    const device_class_t* cls_;
    const uint8_t kind_;
    const uint8_t flags_;
    bool failed_ = false;
};

} // namespace

int32_t MidRecvProcess(const uint8_t* frame, int32_t length, uint8_t* response, int16_t* size, uint8_t flags)
{
    return MidRecvProcessVer(frame, length, response, size, flags, 0);
}

int32_t MidRecvProcessVer(const uint8_t* frame, int32_t length, uint8_t* response, int16_t* size, uint8_t flags,
                          uint8_t version)
{
    if (frame == nullptr || response == nullptr || size == nullptr || length == 0) {
        return MID_ERR_PARAM;
    }
    int32_t capacity = *size;
    debug_log(DEBUG_FUNC, "MidRecvProcessVer(%p,%d,%p,%d,%02x)...\n", static_cast<const void*>(frame),
              static_cast<int>(length), static_cast<void*>(response), static_cast<int>(capacity),
              static_cast<unsigned>(version));
    MidDumpData("Recv ", frame, length);
    frame_view request(std::span<const uint8_t>(frame, length > 0 ? static_cast<size_t>(length) : 0));
    if (!request.has_header()) {
        return MID_ERR_SIZE;
    }
    if (!request.is_echonet()) {
        return MID_ERR_FRAME;
    }
    debug_log(DEBUG_FUNC, "MidParseEdata(%p,%d,%p,%d)...\n", static_cast<const void*>(frame),
              static_cast<int>(length), static_cast<void*>(response), static_cast<int>(capacity));
    *size = 0;

    uint32_t deoj = *request.deoj();
    local_object_t* object = nullptr;
    if (MidFindLocalObject(deoj, &object) != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]:local object not find [deoj=0x%lX]\n",
                  static_cast<unsigned long>(deoj));
        return MID_ERR_NOT_FOUND;
    }
    const device_class_t* cls = nullptr;
    if (MidFindDeviceClass(deoj, &cls) != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]:device table not find [vdeoj=0x%lX]\n",
                  static_cast<unsigned long>(deoj));
        return MID_ERR_NOT_FOUND;
    }
    uint8_t esv = *request.esv();
    const esv_service* service = find_service(esv);
    if (service == nullptr) {
        debug_log(DEBUG_INFO, "MidParseEdata: Unknown ESV\n");
        return MID_ERR_FRAME;
    }
    debug_log(DEBUG_INFO, "%s\n", service->trace);

    int32_t status = validate_blocks(request, esv);
    if (status != MID_OK) {
        return status;
    }
    if (capacity < static_cast<int32_t>(FRAME_HEADER_SIZE)) {
        return MID_ERR_SIZE;
    }

    frame_writer writer(std::span<uint8_t>(response, static_cast<size_t>(capacity)));
    request_processor processor(writer, object, cls, service->kind, flags);
    if (esv == ESV_SetGet) {
        // Validation found the get section, even when the set section ends early here.
        writer.keep_room_for_opcget();
        processor.answer_section(request.first_section(), section_role::write);
        if (processor.begin_get_section()) {
            processor.answer_section(*request.get_section(), section_role::read);
        }
    } else {
        section_role role = (service->kind & REQ_KIND_WRITE) != 0  ? section_role::write
                            : (service->kind & REQ_KIND_READ) != 0 ? section_role::read
                                                                   : section_role::notice;
        processor.answer_section(request.first_section(), role);
    }

    // A SetI is answered once a block fails, or is left unanswered for lack of room.
    if ((service->kind & REQ_KIND_RESPOND) == 0 && !processor.failed()) {
        return MID_OK;
    }
    writer.write_header(*request.tid(), object->eoj, *request.seoj());
    size_t answer_length = writer.finish(esv_answer_of(esv, processor.failed()));
    *size = static_cast<int16_t>(answer_length);
    MidDumpData("Send ", response, static_cast<int32_t>(answer_length));
    return MID_OK;
}
