/*
 * Serves get, set and check requests for the node profile by walking one table that maps each EPC
 * to an offset and width in node_profile_record_t. Get and set reject null arguments, then hand
 * the table to the shared record helpers, which find the row and copy bytes from or to the
 * object's storage. A set does not test the value's contents; that is the separate job of the
 * check operation, which works from the bytes alone and touches no record. The table and the
 * switch in the check must list the same EPCs, so a new property needs a row in one and a case in
 * the other.
 */
#include "classes/node_profile.hpp"

#include <cstddef>

#include "classes/property_tables.hpp"
#include "classes/record_fields.hpp"
#include "engine/instance_list.hpp"
#include "engine/status.hpp"

namespace {

// Offset and width of a member of the node profile record.
#define NODE_FIELD(member) offsetof(node_profile_record_t, member), sizeof(node_profile_record_t::member)
// Gives an offset without a width, because each length is a single byte. Rows read as READ_WHOLE
// put 0 in that column and it is never looked at; 0 is also the real offset of fail_status, so a
// READ_STORED_LENGTH row left at 0 would take the fail status as its length.
#define NODE_LENGTH(member) offsetof(node_profile_record_t, member)

// clang-format off
constexpr record_field node_profile_fields[] = {
    // epc   field                                               read                write          change         length byte                      marker  short
    { 0x80, NODE_FIELD(operating_status),                  READ_WHOLE,         WRITE_CLEARED, CHANGE_FIELD,  0,                               0,      0 },
    { 0x82, NODE_FIELD(specification_version_information), READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x83, NODE_FIELD(node_identification_number),        READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x88, NODE_FIELD(fail_status),                       READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x89, NODE_FIELD(error_description),                 READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x8A, NODE_FIELD(manufacture_code),                  READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x8B, NODE_FIELD(factory_code),                      READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x8C, NODE_FIELD(product_code),                      READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x8D, NODE_FIELD(production_number),                 READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x8E, NODE_FIELD(date_of_production),                READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0x9D, NODE_FIELD(status_change_property_map),        READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER,  NODE_LENGTH(status_map_len),   0,      0 },
    { 0x9E, NODE_FIELD(set_property_map),                  READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER,  NODE_LENGTH(set_map_len),      0,      0 },
    { 0x9F, NODE_FIELD(get_property_map),                  READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER,  NODE_LENGTH(get_map_len),      0,      0 },
    { 0xBF, NODE_FIELD(unit_discript_info),                READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0xD3, NODE_FIELD(mynode_inst_num),                   READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0xD4, NODE_FIELD(mynode_class_num),                  READ_WHOLE,         WRITE_CLEARED, CHANGE_NEVER,  0,                               0,      0 },
    { 0xD5, NODE_FIELD(instance_list_report),              READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_PREFIX, NODE_LENGTH(inst_list_len),    0,      0 },
    { 0xD6, NODE_FIELD(mynode_inst_list_s),                READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER,  NODE_LENGTH(inst_list_s_len),  0,      0 },
    { 0xD7, NODE_FIELD(mynode_class_list_s),               READ_STORED_LENGTH, WRITE_CLEARED, CHANGE_NEVER,  NODE_LENGTH(class_list_s_len), 0,      0 },
};
// clang-format on

static_assert(fields_match_rows(node_profile_fields, node_profile_anlz_table), "each field holds its row's size");

#undef NODE_FIELD
#undef NODE_LENGTH

} // namespace

// The span views the static table without copying it, so it stays valid for the whole run.
std::span<const record_field> node_profile_record_fields() { return node_profile_fields; }

int32_t NodeProfileGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t)
{
    // The shared reader dereferences storage, size and value untested, so they are tested here. On
    // this path *size is left as it was, unlike the unserved EPC path, which sets it to 0.
    if (object == nullptr || object->storage == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    return read_record_property(object, node_profile_fields, epc, size, value);
}

int32_t NodeProfileSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t)
{
    if (object == nullptr || object->storage == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    // The record type is named because the helper copies the whole record before storing. Passing
    // MID_ERR_PARAM as the oversize status means a caller gets the same code for a value that is
    // too long as for an unserved EPC. For example, 5 bytes for 0x82, a 4-byte field, are refused
    // and the record stays unchanged.
    return write_record_property<node_profile_record_t>(object, node_profile_fields, epc, size, value, MID_ERR_PARAM);
}

// Receives no size, so the caller must supply as many readable bytes as the case looks at: one for
// 0x80, 0x88 and 0xD5, four for 0x8E.
int32_t NodeProfileCheckProperty(uint32_t epc, uint8_t* value, uint32_t)
{
    if (value == nullptr) {
        return MID_ERR_PARAM;
    }
    switch (epc) {
    case 0x80: return check_byte_one_of(value[0], {0x30, 0x31});
    case 0x88: return check_byte_one_of(value[0], {0x41, 0x42});
    // A minimum year of 0 leaves just the upper limit on the year; 07 E8 0C 1F reads as 2024,
    // month 12, day 31 and passes.
    case 0x8E: return check_date(value, 0);
    // The first byte is the instance count and the codes after it are not examined. The 253-byte
    // field has room for the count and 84 codes of 3 bytes (1 + 84 * 3).
    case 0xD5: return value[0] <= INSTANCE_LIST_MAX ? MID_OK : MID_ERR_PARAM;
    // These EPCs are served but have no rule for their contents, so any bytes pass. They are
    // listed one by one so that an EPC outside the class still reaches the default and is refused.
    case 0x82:
    case 0x83:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x9D:
    case 0x9E:
    case 0x9F:
    case 0xBF:
    case 0xD3:
    case 0xD4:
    case 0xD6:
    case 0xD7: return MID_OK;
    default: return MID_ERR_PARAM;
    }
}
