#include "engine/receive_processing.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_blocks.hpp"
#include "engine/status.hpp"

namespace {

struct esv_service {
    uint8_t esv;
    uint8_t kind;
    uint8_t answer;  // every block succeeded (0: no response)
    uint8_t refusal; // any block failed
    const char* trace;
};

constexpr esv_service esv_services[] = {
    // esv          kind                                                    answer          refusal
    { ESV_Get,     REQ_KIND_READ | REQ_KIND_RESPOND,                        ESV_Get_Res,    ESV_Get_SNA,
      "MidParseEdata: ESV_Get" },
    { ESV_SetI,    REQ_KIND_WRITE,                                          0,              ESV_SetI_SNA,
      "MidParseEdata: ESV_SetI" },
    { ESV_SetC,    REQ_KIND_WRITE | REQ_KIND_RESPOND,                       ESV_Set_Res,    ESV_SetC_SNA,
      "MidParseEdata: ESV_SetC" },
    { ESV_SetGet,  REQ_KIND_READ | REQ_KIND_WRITE | REQ_KIND_RESPOND,       ESV_SetGet_Res, ESV_SetGet_SNA,
      "MidParseEdata: ESV_SetGet" },
    { ESV_INFC,    REQ_KIND_RESPOND | REQ_KIND_NOTIFY,                      ESV_INFC_Res,   ESV_INFC_Res,
      "MidParseEdata: ESV_INFC" },
    { ESV_INF_REQ, REQ_KIND_READ | REQ_KIND_RESPOND | REQ_KIND_NOTIFY,      ESV_INF,        ESV_INF_SNA,
      "MidParseEdata: ESV_INF_REQ" },
};

const esv_service* find_service(uint8_t esv)
{
    for (const esv_service& service : esv_services) {
        if (service.esv == esv) {
            return &service;
        }
    }
    return nullptr;
}

// Where the sections of a validated request lie.
struct request_layout {
    uint8_t opc = 0;       // blocks of the first (or set) section
    uint8_t opc_get = 0;   // SetGet: blocks of the get section
    size_t get_start = 0;  // SetGet: offset of the first get block, after OPCGet
};

// Steps over count blocks; false when one of them was not wholly received.
bool skip_blocks(block_reader& reader, int count)
{
    property_block block;
    for (int i = 0; i < count; ++i) {
        if (!reader.next(block) || block.truncated()) {
            return false;
        }
    }
    return true;
}

// OPC, every block, OPCGet and the total length must agree with what was received.
int32_t validate_blocks(std::span<const uint8_t> request, uint8_t esv, request_layout& layout)
{
    int length = static_cast<int>(request.size());
    layout.opc = request[FRAME_OFF_OPC];
    if (layout.opc == 0) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]: opc error esv(%02X) opc(%d)\n", static_cast<unsigned>(esv),
                  static_cast<int>(layout.opc));
        return MID_ERR_SIZE;
    }
    block_reader reader(request, FRAME_OFF_BLOCKS);
    if (!skip_blocks(reader, layout.opc)) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]: size too short esv(%02X) size(%d) opc(%d)\n",
                  static_cast<unsigned>(esv), length, static_cast<int>(layout.opc));
        return MID_ERR_SIZE;
    }
    if (esv == ESV_SetGet) {
        // Set blocks that end the frame leave OPCGet at 0.
        if (!reader.read_byte(layout.opc_get)) {
            layout.opc_get = 0;
        }
        if (layout.opc_get == 0) {
            debug_log(DEBUG_ERROR, "[MidParseEdata]: opc error esv(%02X) opc2(%d)\n", static_cast<unsigned>(esv),
                      0);
            return MID_ERR_SIZE;
        }
        layout.get_start = reader.position();
        if (!skip_blocks(reader, layout.opc_get)) {
            debug_log(DEBUG_ERROR, "[MidParseEdata]: size too short esv(%02X) size(%d) opc2(%d)\n",
                      static_cast<unsigned>(ESV_SetGet), length, static_cast<int>(layout.opc_get));
            return MID_ERR_SIZE;
        }
    }
    if (reader.position() != request.size()) {
        debug_log(DEBUG_ERROR, "[MidParseEdata]: size errorr esv(%02X) size(%d) calc size(%d)\n",
                  static_cast<unsigned>(esv), length, static_cast<int>(reader.position()));
        return MID_ERR_SIZE;
    }
    return MID_OK;
}

enum class section_role { write, read, notice };

// Runs the blocks of a validated request against one local object and lays out
// the answer blocks. Nothing is written at or past the limit given to a section.
class request_processor {
public:
    request_processor(std::span<const uint8_t> request, uint8_t* response, local_object_t* object,
                      const device_class_t* cls, uint8_t kind, uint8_t flags)
        : request_(request), response_(response), object_(object), cls_(cls), kind_(kind), flags_(flags)
    {
    }

    int32_t position() const { return position_; }
    bool failed() const { return failed_; }

    // Answers count blocks starting at offset; returns the number of answer blocks.
    uint8_t answer_section(size_t offset, uint8_t count, section_role role, int32_t limit)
    {
        block_reader reader(request_, offset);
        int blocks = 0;
        property_block block;
        for (int i = 0; i < count; ++i) {
            if (position_ + 1 >= limit || blocks >= FRAME_BLOCKS_MAX || !reader.next(block) || block.truncated()) {
                failed_ = true;
                break;
            }
            bool go_on = true;
            switch (role) {
            case section_role::write:
                go_on = answer_write(block, limit, blocks);
                break;
            case section_role::read:
                go_on = answer_read(block, limit, blocks);
                break;
            case section_role::notice:
                put_block(block.epc, {}, blocks); // the value is the daemon's to print
                break;
            }
            if (!go_on) {
                break;
            }
        }
        return static_cast<uint8_t>(blocks);
    }

    // One byte in the response (OPCGet); -1 when the response is full.
    int32_t reserve_byte(int32_t capacity)
    {
        if (position_ >= capacity) {
            failed_ = true;
            return -1;
        }
        response_[position_] = 0;
        return position_++;
    }

private:
    // Room for a value whose data would start at data_position: at most one PDC's worth.
    static uint8_t room_at(int32_t data_position, int32_t limit)
    {
        return static_cast<uint8_t>(std::clamp(limit - data_position, 0, PROPERTY_VALUE_MAX));
    }

    // Writes EPC, PDC and the value at the current position; the caller has checked the room.
    void put_block(uint8_t epc, std::span<const uint8_t> value, int& blocks)
    {
        response_[position_] = epc;
        response_[position_ + 1] = static_cast<uint8_t>(value.size());
        std::copy(value.begin(), value.end(), response_ + position_ + 2);
        position_ += 2 + static_cast<int32_t>(value.size());
        ++blocks;
    }

    bool answer_write(const property_block& block, int32_t limit, int& blocks)
    {
        // The value conversion reads a type's whole layout whatever the PDC, so
        // it gets the received bytes in a zero-padded value buffer, never the frame.
        std::array<uint8_t, PROPERTY_VALUE_MAX> edt{};
        std::copy(block.edt.begin(), block.edt.end(), edt.begin());
        int32_t status =
            MidParseEdataWrite(object_, cls_, object_->eoj, block.epc, block.pdc, edt.data(), flags_);
        if (status == MID_OK) {
            put_block(block.epc, {}, blocks);
            return true;
        }
        failed_ = true;
        if (position_ + 2 + block.pdc > limit) {
            debug_log(DEBUG_ERROR, "size_over: [max_wlen=%d] < wlen[%d] + 1 + pdc[%d]\n", static_cast<int>(limit),
                      static_cast<int>(position_ + 1), static_cast<int>(block.pdc));
            return false;
        }
        put_block(block.epc, block.edt, blocks); // echoed as received
        return true;
    }

    bool answer_read(const property_block& block, int32_t limit, int& blocks)
    {
        if (position_ + 2 + block.pdc > limit) {
            failed_ = true;
            return false;
        }
        if (block.pdc > 0) {
            failed_ = true; // a read request carries no data
            put_block(block.epc, {}, blocks);
            return true;
        }
        if (block.epc == EPC_INSTANCE_LIST && (kind_ & REQ_KIND_NOTIFY) != 0 && is_node_profile_class(object_->eoj)) {
            answer_instance_list(limit, blocks);
            return true;
        }
        // The value is staged and copied, so the response never receives more than the room offered.
        std::array<uint8_t, PROPERTY_VALUE_MAX> value{};
        uint8_t room = room_at(position_ + 2, limit);
        uint8_t length = room;
        int32_t status = MidParseEdataRead(object_, cls_, object_->eoj, block.epc, value.data(), &length, flags_, kind_);
        if (status != MID_OK || length > room) {
            failed_ = true;
            length = 0;
        }
        put_block(block.epc, std::span<const uint8_t>(value.data(), length), blocks);
        return true;
    }

    // The node's instance list, one 0xD5 block per page.
    void answer_instance_list(int32_t limit, int& blocks)
    {
        uint32_t cursor = 0;
        uint8_t more = 0;
        do {
            if (blocks >= FRAME_BLOCKS_MAX) {
                failed_ = true;
                return;
            }
            std::array<uint8_t, PROPERTY_VALUE_MAX> page{};
            uint8_t length = room_at(position_ + 2, limit);
            if (MidGetInstanceList(page.data(), &length, &cursor, &more, EPC_INSTANCE_LIST) != MID_OK) {
                failed_ = true; // no room for a page: the EPC is left out
                return;
            }
            put_block(EPC_INSTANCE_LIST, std::span<const uint8_t>(page.data(), length), blocks);
        } while (more != 0);
    }

    std::span<const uint8_t> request_;
    uint8_t* response_;
    local_object_t* object_;
    const device_class_t* cls_;
    const uint8_t kind_;
    const uint8_t flags_;
    int32_t position_ = FRAME_OFF_BLOCKS;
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
    if (length < static_cast<int32_t>(FRAME_HEADER_SIZE)) {
        return MID_ERR_SIZE;
    }
    if (frame[FRAME_OFF_EHD1] != FRAME_EHD1 || frame[FRAME_OFF_EHD2] != FRAME_EHD2) {
        return MID_ERR_FRAME;
    }
    debug_log(DEBUG_FUNC, "MidParseEdata(%p,%d,%p,%d)...\n", static_cast<const void*>(frame),
              static_cast<int>(length), static_cast<void*>(response), static_cast<int>(capacity));
    *size = 0;

    uint32_t deoj = MidGetEojCode(frame + FRAME_OFF_DEOJ);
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
    uint8_t esv = frame[FRAME_OFF_ESV];
    const esv_service* service = find_service(esv);
    if (service == nullptr) {
        debug_log(DEBUG_INFO, "MidParseEdata: Unknown ESV\n");
        return MID_ERR_FRAME;
    }
    debug_log(DEBUG_INFO, "%s\n", service->trace);

    std::span<const uint8_t> request(frame, static_cast<size_t>(length));
    request_layout layout;
    int32_t status = validate_blocks(request, esv, layout);
    if (status != MID_OK) {
        return status;
    }
    if (capacity < static_cast<int32_t>(FRAME_HEADER_SIZE)) {
        return MID_ERR_SIZE;
    }

    request_processor processor(request, response, object, cls, service->kind, flags);
    uint8_t opc = 0;
    if (esv == ESV_SetGet) {
        // The set section leaves room for OPCGet; the get section starts where
        // validation found it, even when the set section ended early.
        opc = processor.answer_section(FRAME_OFF_BLOCKS, layout.opc, section_role::write, capacity - 1);
        int32_t opc_get_at = processor.reserve_byte(capacity);
        if (opc_get_at >= 0) {
            response[opc_get_at] = processor.answer_section(layout.get_start, layout.opc_get, section_role::read,
                                                            capacity);
        }
    } else {
        section_role role = (service->kind & REQ_KIND_WRITE) != 0  ? section_role::write
                            : (service->kind & REQ_KIND_READ) != 0 ? section_role::read
                                                                   : section_role::notice;
        opc = processor.answer_section(FRAME_OFF_BLOCKS, layout.opc, role, capacity);
    }

    // A SetI is answered once a block fails, or is left unanswered for lack of room.
    if ((service->kind & REQ_KIND_RESPOND) == 0 && !processor.failed()) {
        return MID_OK;
    }
    std::copy(frame, frame + FRAME_OFF_SEOJ, response);
    MidSetEojCode(object->eoj, response + FRAME_OFF_SEOJ);
    std::copy(frame + FRAME_OFF_SEOJ, frame + FRAME_OFF_DEOJ, response + FRAME_OFF_DEOJ);
    response[FRAME_OFF_ESV] = processor.failed() ? service->refusal : service->answer;
    response[FRAME_OFF_OPC] = opc;
    *size = static_cast<int16_t>(processor.position());
    MidDumpData("Send ", response, processor.position());
    return MID_OK;
}
