/*
 * Reads, writes and checks property values of local objects on two levels. MidGetPropertyLocal and
 * MidSetPropertyLocal work on host-order values through the class's get, set and check operations.
 * MidParseEdataRead and MidParseEdataWrite sit above the wire format and add access masks, the
 * application callback and byte-order conversion. A read runs the callback, then
 * MidGetPropertyLocal, then the conversion; a write checks the size, converts, and leaves storing
 * to the callback. MidRangeCheck tests a value without storing it.
 */
#include "engine/property_access.hpp"

#include <cstring>

#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "engine/value_conversion.hpp"

namespace {

// Lengths are uint8_t, so 255 bytes hold the longest value that can be copied in.
constexpr size_t WORK_BUFFER_SIZE = PROPERTY_VALUE_MAX;
constexpr size_t RANGE_COPY_SIZE = 256;

// A class may lack operations; a missing one refuses like an operation that says no.
int32_t class_get(const device_class_t* cls, local_object_t* object, uint8_t epc, uint8_t* size, uint8_t* data)
{
    return cls->get_cb != nullptr ? cls->get_cb(object, epc, size, data, 0) : MID_ERR_PARAM;
}

int32_t class_set(const device_class_t* cls, local_object_t* object, uint8_t epc, uint8_t size, const uint8_t* data)
{
    return cls->set_cb != nullptr ? cls->set_cb(object, epc, size, data, 0) : MID_ERR_PARAM;
}

int32_t class_check(const device_class_t* cls, uint8_t epc, uint8_t* data)
{
    // For a class without a check operation this refuses every checked get and set, as both take
    // MID_ERR_PARAM for a refusal. With skip_check nonzero they do not come here.
    return cls->check_cb != nullptr ? cls->check_cb(epc, data, 0) : MID_ERR_PARAM;
}

struct local_property {
    local_object_t* object;
    const device_class_t* cls;
    const anlz_entry_t* row;
    // What every message of the entry shows.
    int skip;
    // Held as unsigned long and unsigned to match the %lX and %02x of the formats, whatever type
    // uint32_t is.
    unsigned long shown_eoj;
    unsigned shown_epc;
};

// The messages of one local access entry, a function each so that every
// format is a literal the compiler checks.
struct local_access_messages {
    void (*no_object)(const local_property& p);
    void (*no_class)(const local_property& p);
    void (*no_definition)(const local_property& p, long status);
};

constexpr local_access_messages get_messages = {
    [](const local_property& p) {
        debug_log(DEBUG_ERROR, "[MidGetPropertyLocal]%d:local object not find [eoj=0x%lX]\n", p.skip, p.shown_eoj);
    },
    [](const local_property& p) {
        debug_log(DEBUG_ERROR, "[MidGetPropertyLocal]%d:device table not find [veoj=0x%lX]\n", p.skip, p.shown_eoj);
    },
    [](const local_property& p, long status) {
        debug_log(DEBUG_ERROR, "[MidGetPropertyLocal]%d:anlz_tbl check error! [veoj=0x%lX][epc=%02x][ret=%ld]\n",
                  p.skip, p.shown_eoj, p.shown_epc, status);
    },
};

constexpr local_access_messages set_messages = {
    [](const local_property& p) {
        debug_log(DEBUG_ERROR, "[MidSetPropertyLocal]%d:local object not find [eoj=0x%lX]\n", p.skip, p.shown_eoj);
    },
    [](const local_property& p) {
        debug_log(DEBUG_ERROR, "[MidSetPropertyLocal]%d:device table not find [veoj=0x%lX]\n", p.skip, p.shown_eoj);
    },
    [](const local_property& p, long status) {
        debug_log(DEBUG_ERROR, "[MidSetPropertyLocal]%d:anlz_tbl check error! [veoj=0x%lX][epc=%02x][ret=%ld]\n",
                  p.skip, p.shown_eoj, p.shown_epc, status);
    },
};

// Object, class and definition (any access) of a local property.
int32_t resolve_local_property(uint32_t eoj, uint8_t epc, uint8_t skip_check, const local_access_messages& messages,
                               local_property* found)
{
    // Filled before the first lookup, because the message of a failing step reads them.
    found->skip = skip_check;
    found->shown_eoj = eoj;
    found->shown_epc = epc;
    // The object lookup compares whole codes and needs the upper bits cleared; the class lookup
    // masks for itself.
    if (MidFindLocalObject(eoj & EOJ_MASK, &found->object) != MID_OK) {
        messages.no_object(*found);
        return MID_ERR_NOT_FOUND;
    }
    if (MidFindDeviceClass(eoj, &found->cls) != MID_OK) {
        messages.no_class(*found);
        return MID_ERR_NOT_FOUND;
    }
    // Mask 0 leaves access bits out of it: a property that is Get-only in its definition can still
    // be set locally.
    int32_t status = MidFindPropertyDef(eoj, epc, 0, found->cls->anlz_tbl, &found->row);
    if (status != MID_OK) {
        messages.no_definition(*found, static_cast<long>(status));
        return status;
    }
    return MID_OK;
}

} // namespace

// On entry size is the room at destination, on return the value's length. Any failure past the
// null check leaves it 0 and destination untouched.
int32_t MidParseEdataRead(local_object_t* object, const device_class_t* cls, uint32_t eoj, uint8_t epc,
                          uint8_t* destination, uint8_t* size, uint8_t flags, uint8_t kind)
{
    if (object == nullptr || cls == nullptr || destination == nullptr || size == nullptr) {
        return MID_ERR_PARAM;
    }
    debug_log(DEBUG_FUNC, "MidParseEdataRead(%p,%p,0x%lx,0x%x,%p,%p,%d,0x%x)...\n", static_cast<void*>(object),
              static_cast<const void*>(cls), static_cast<unsigned long>(eoj), static_cast<unsigned>(epc),
              static_cast<void*>(destination), static_cast<void*>(size), static_cast<int>(flags),
              static_cast<unsigned>(kind));
    auto shown_eoj = static_cast<unsigned long>(eoj);
    auto shown_epc = static_cast<unsigned>(epc);

    uint8_t room = *size;
    *size = 0;
    uint8_t work[WORK_BUFFER_SIZE] = {};

    // For a notification the announce bit of flags counts besides Get; other requests use Get
    // alone. When flags has none of these bits the mask is 0, and the lookup ignores access.
    uint8_t access_mask =
        (kind & REQ_KIND_NOTIFY) != 0 ? flags & (ACCESS_CHECK_GET | ACCESS_CHECK_ANNO) : flags & ACCESS_CHECK_GET;
    const anlz_entry_t* row = nullptr;
    int32_t status = MidFindPropertyDef(eoj, epc, access_mask, cls->anlz_tbl, &row);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidParseEdataRead]:anlz_tbl check error! [veoj=%08lx][epc=%02x][ret=%ld]\n",
                  shown_eoj, shown_epc, static_cast<long>(status));
        return status;
    }
    if (object->callback != nullptr) {
        // In read mode the callback gets no buffer. It can refuse the read, or bring the stored
        // value up to date, since the class's get operation runs after it.
        status = object->callback(eoj, epc, nullptr, nullptr, CB_MODE_READ);
        if (status != MID_OK) {
            debug_log(DEBUG_ERROR, "[MidParseEdataRead]:callback error! [veoj=%08lx][epc=%02x][ret=%ld]\n", shown_eoj,
                      shown_epc, static_cast<long>(status));
            return status;
        }
    }
    uint8_t length = 0;
    // Range checking is skipped, so an out-of-range value is still sent. Reading into work, which
    // takes any uint8_t length, lets the room be tested before destination is written.
    status = MidGetPropertyLocal(eoj, epc, &length, work, 1);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidParseEdataRead]:GetProperty error! [veoj=%08lx][epc=%02x][ret=%ld]\n", shown_eoj,
                  shown_epc, static_cast<long>(status));
        return status;
    }
    if (length > room) {
        debug_log(DEBUG_ERROR,
                  "[MidParseEdataRead]:GetProperty size over! [veoj=%08lx][epc=%02x][maxsize=%d][size=%d]\n",
                  shown_eoj, shown_epc, static_cast<int>(room), static_cast<int>(length));
        return MID_ERR_SIZE;
    }
    // Converted in a full-size buffer: a composite layout may be longer than
    // the value read, and only the value's bytes may reach the response.
    uint8_t wire[WORK_BUFFER_SIZE] = {};
    int32_t converted =
        MidEndianConvert(row->type, conversion_count(row->type, row->count, length), CONV_TO_WIRE, work, wire);
    if (converted <= 0) {
        debug_log(DEBUG_ERROR, "[MidParseEdataRead]:endian conv error! [veoj=%08lx][epc=%02x][ret=%ld]\n", shown_eoj,
                  shown_epc, static_cast<long>(converted));
        return MID_ERR_CONVERT;
    }
    std::memcpy(destination, wire, length);
    *size = length;
    return MID_OK;
}

// The class's set and check operations are not called here: the converted value goes to the
// callback, whose result decides the outcome. cls is used for its definition table alone.
int32_t MidParseEdataWrite(local_object_t* object, const device_class_t* cls, uint32_t eoj, uint8_t epc, uint8_t pdc,
                           const uint8_t* edt, uint8_t flags)
{
    if (object == nullptr || cls == nullptr || edt == nullptr) {
        return MID_ERR_PARAM;
    }
    debug_log(DEBUG_FUNC, "MidParseEdataWrite(%p,%p,0x%lx,0x%x,0x%x,%p,%d)...\n", static_cast<void*>(object),
              static_cast<const void*>(cls), static_cast<unsigned long>(eoj), static_cast<unsigned>(epc),
              static_cast<unsigned>(pdc), static_cast<const void*>(edt), static_cast<int>(flags));
    auto shown_eoj = static_cast<unsigned long>(eoj);
    auto shown_epc = static_cast<unsigned>(epc);

    const anlz_entry_t* row = nullptr;
    int32_t status = MidFindPropertyDef(eoj, epc, flags & ACCESS_CHECK_SET, cls->anlz_tbl, &row);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidParseEdataWrite]:anlz_tbl check error! [veoj=%08lx][epc=%02x][ret=%ld]\n",
                  shown_eoj, shown_epc, static_cast<long>(status));
        return status;
    }
    // The row's size is an upper limit for variable types and the exact length for others: with
    // size 4, a 3-byte block passes for a variable type and is refused for a fixed one.
    if (is_variable_length_type(row->type)) {
        if (pdc > row->size) {
            debug_log(DEBUG_ERROR,
                      "[MidParseEdataWrite]:size overflow! [veoj=%08lx][epc=%02x][max_size=%d][size=%d]\n", shown_eoj,
                      shown_epc, static_cast<int>(row->size), static_cast<int>(pdc));
            return MID_ERR_SIZE;
        }
    } else if (pdc != row->size) {
        debug_log(DEBUG_ERROR, "[MidParseEdataWrite]:size no match! [veoj=%08lx][epc=%02x][max_size=%d][size=%d]\n",
                  shown_eoj, shown_epc, static_cast<int>(row->size), static_cast<int>(pdc));
        return MID_ERR_SIZE;
    }
    // The conversion reads a type's whole layout; the received block may be
    // shorter, so it is staged in a zeroed buffer of full size first.
    uint8_t received[WORK_BUFFER_SIZE] = {};
    std::memcpy(received, edt, pdc);
    uint8_t value[WORK_BUFFER_SIZE] = {};
    int32_t converted =
        MidEndianConvert(row->type, conversion_count(row->type, row->count, pdc), CONV_TO_HOST, received, value);
    // A result of 0 is a failure too, so the callback is not given a value that was never
    // converted.
    if (converted <= 0) {
        debug_log(DEBUG_ERROR, "[MidParseEdataWrite]:endian convert error! [veoj=%08lx][epc=%02x][ret=%ld]\n",
                  shown_eoj, shown_epc, static_cast<long>(converted));
        return MID_ERR_CONVERT;
    }
    if (object->callback == nullptr) {
        return MID_OK; // accepted, and nothing stores it
    }
    // A copy, so a length changed by the callback has no effect on what follows.
    uint8_t length = pdc;
    status = object->callback(eoj, epc, value, &length, CB_MODE_WRITE);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidParseEdataWrite]:callback error! [veoj=%08lx][epc=%02x][ret=%ld]\n", shown_eoj,
                  shown_epc, static_cast<long>(status));
        return status;
    }
    return MID_OK;
}

// With checking on, data is output as well as input. A result other than MID_OK need not mean that
// nothing was stored: an overflow or underflow code from the check is returned after a successful
// set.
int32_t MidSetPropertyLocal(uint32_t eoj, uint8_t epc, uint8_t size, uint8_t* data, uint8_t skip_check)
{
    if (data == nullptr) {
        return MID_ERR_PARAM;
    }
    if (size == 0) {
        return MID_ERR_SIZE;
    }
    local_property p{};
    int32_t status = resolve_local_property(eoj, epc, skip_check, set_messages, &p);
    if (status != MID_OK) {
        return status;
    }
    // An upper limit for fixed types as well: a shorter value is accepted here, while
    // MidParseEdataWrite wants the exact length for those.
    if (size > p.row->size) {
        debug_log(DEBUG_ERROR,
                  "[MidSetPropertyLocal]%d:size overflow! [veoj=0x%lX][epc=%02x][max_size=%d][size=%d]\n", p.skip,
                  p.shown_eoj, p.shown_epc, static_cast<int>(p.row->size), static_cast<int>(size));
        return MID_ERR_SIZE;
    }
    // Checks and sets read their field's full width whatever the size: they
    // work on a zero-padded copy so they never read past the caller's bytes.
    uint8_t value[WORK_BUFFER_SIZE] = {};
    std::memcpy(value, data, size);
    int32_t checked = MID_OK;
    if (skip_check == 0) {
        checked = class_check(p.cls, epc, value);
        // Only MID_ERR_PARAM stops the set. Other results are kept in checked while the value is
        // stored, and returned at the end.
        if (checked == MID_ERR_PARAM) {
            debug_log(DEBUG_ERROR, "[MidSetPropertyLocal]%d:Range check error! [veoj=0x%lX][epc=%02x]\n", p.skip,
                      p.shown_eoj, p.shown_epc);
            return MID_ERR_PARAM;
        }
        // An overflow or underflow code replaced the value: the caller sees what is stored.
        std::memcpy(data, value, size);
    }
    // Any failure of the set becomes MID_ERR_PARAM. With checking on, data may already hold a
    // replaced value by then.
    if (class_set(p.cls, p.object, epc, size, value) != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidSetPropertyLocal]%d:DevSetProperty error! [veoj=0x%lX][epc=%02x]\n", p.skip,
                  p.shown_eoj, p.shown_epc);
        return MID_ERR_PARAM;
    }
    return checked;
}

// No capacity is checked here, so data needs room for the longest value the class can return;
// MidParseEdataRead passes a 255-byte buffer.
int32_t MidGetPropertyLocal(uint32_t eoj, uint8_t epc, uint8_t* size, uint8_t* data, uint8_t skip_check)
{
    if (size == nullptr || data == nullptr) {
        return MID_ERR_PARAM;
    }
    local_property p{};
    int32_t status = resolve_local_property(eoj, epc, skip_check, get_messages, &p);
    if (status != MID_OK) {
        return status;
    }
    status = class_get(p.cls, p.object, epc, size, data);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidGetPropertyLocal]%d:get property error [veoj=0x%lX][epc=%02x]\n", p.skip,
                  p.shown_eoj, p.shown_epc);
        return status;
    }
    // The check works on the caller's buffer after the read, so a refused value is still in data
    // and only the status tells. Any result but MID_OK is an error here, whereas
    // MidSetPropertyLocal goes on to store after an overflow or underflow code.
    if (skip_check == 0) {
        status = class_check(p.cls, epc, data);
        if (status != MID_OK) {
            debug_log(DEBUG_ERROR, "[MidGetPropertyLocal]%d:range check error! [veoj=0x%lX][epc=%02x][ret=%ld]\n",
                      p.skip, p.shown_eoj, p.shown_epc, static_cast<long>(status));
            return status;
        }
    }
    return MID_OK;
}

// Needs no local object: the class and its definition are enough, so a value can be tested for an
// EOJ this node does not present.
int32_t MidRangeCheck(uint32_t eoj, uint8_t epc, uint8_t size, const uint8_t* data)
{
    if (data == nullptr) {
        return MID_ERR_PARAM;
    }
    if (size == 0) {
        return MID_ERR_SIZE;
    }
    auto shown_eoj = static_cast<unsigned long>(eoj);
    auto shown_epc = static_cast<unsigned>(epc);
    const device_class_t* cls = nullptr;
    if (MidFindDeviceClass(eoj, &cls) != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidRangeCheck]:device table not find [veoj=0x%lx]\n", shown_eoj);
        return MID_ERR_NOT_FOUND;
    }
    const anlz_entry_t* row = nullptr;
    int32_t status = MidFindPropertyDef(eoj, epc, 0, cls->anlz_tbl, &row);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "[MidRangeCheck]:anlz_tbl check error! [veoj=0x%lx][epc=%02x]\n", shown_eoj,
                  shown_epc);
        return status;
    }
    if (size > row->size) {
        debug_log(DEBUG_ERROR, "[MidRangeCheck]:size overflow! [veoj=0x%lx][epc=%02x][max_size=%d][size=%d]\n",
                  shown_eoj, shown_epc, static_cast<int>(row->size), static_cast<int>(size));
        return MID_ERR_SIZE;
    }
    // The check may replace the value with an overflow or underflow code; the copy keeps that away
    // from the caller's data and supplies zeros past size.
    uint8_t copy[RANGE_COPY_SIZE] = {};
    std::memcpy(copy, data, size);
    return class_check(cls, epc, copy);
}
