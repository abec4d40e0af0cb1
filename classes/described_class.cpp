/*
 * Builds device classes at run time from their descriptions and serves objects of them. A
 * described_choice is first checked against the description, then build() lays out one row and one
 * byte range per presented property, and make_record() creates storage that follows this layout.
 * The get and set operations reach the class through the record's cls pointer, so the class must
 * outlive its records. Writes from the network enter through describedObjectCallback, which
 * applies the stricter write check before passing them on, while DescribedSetProperty applies the
 * plain check.
 */
#include "classes/described_class.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "classes/class_table.hpp"
#include "classes/local_objects.hpp"
#include "describe/value_codec.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/status_change.hpp"
#include "engine/status.hpp"

namespace {

constexpr uint16_t SUPER_CLASS_CODE = 0x0000;
constexpr uint16_t NODE_PROFILE_CLASS_CODE = 0x0EF0;
constexpr int EPC_FIRST = 0x80;
constexpr int EPC_LAST = 0xFF;
constexpr int MAKER_EPC_FIRST = 0xF0;

// Drops the instance byte and keeps the 16 bits above it: 0x026B01 gives 0x026B. It therefore
// works on object codes and class table codes alike.
uint16_t class_code_of(uint32_t eoj) { return static_cast<uint16_t>((eoj >> 8) & 0xFFFF); }

bool is_device_description(uint16_t class_code)
{
    return class_code != SUPER_CLASS_CODE && class_code != NODE_PROFILE_CLASS_CODE &&
           describe_find_class(class_code) != nullptr;
}

bool in_class_table(uint16_t class_code)
{
    return std::any_of(echonet_device_table.begin(), echonet_device_table.end(),
                       [class_code](const device_class_t* c) {
                           // The array's last slot is null and any_of visits it when nothing
                           // matched, so the null test must come first.
                           return c != nullptr && class_code_of(c->class_code) == class_code;
                       });
}

// The super class row at epc, which every device object presents.
const anlz_entry_t* super_row(int epc)
{
    // The table ends at the row with epc 0, so a search for EPC 0 gives null.
    for (const anlz_entry_t* row = super_anlz_table; row->epc != 0; ++row) {
        if (row->epc == epc) {
            return row;
        }
    }
    return nullptr;
}

// Takes null and answers 0, which lets described_at() test the lookup and the access rights in one
// step.
uint8_t access_of(const desc_property* property)
{
    if (property == nullptr) {
        return 0;
    }
    uint8_t access = 0;
    access |= property->get != desc_access::not_applicable ? ACCESS_GET : 0;
    access |= property->set != desc_access::not_applicable ? ACCESS_SET : 0;
    access |= property->inf != desc_access::not_applicable ? ACCESS_ANNO : 0;
    return access;
}

bool is_required(const desc_property* property)
{
    return property != nullptr && (property->get == desc_access::required || property->set == desc_access::required ||
                                   property->inf == desc_access::required);
}

bool is_maker_epc(int epc) { return epc >= MAKER_EPC_FIRST && epc <= EPC_LAST; }

// What epc is in class_code: described with some access, a maker code, or a super class row.
const desc_property* described_at(uint16_t class_code, int epc)
{
    const desc_property* property = describe_find_property(class_code, static_cast<uint8_t>(epc));
    // A property described with no access at all counts as not described, so a maker code or super
    // class row at the same EPC is then treated as such.
    return access_of(property) != 0 ? property : nullptr;
}

bool can_present(uint16_t class_code, int epc)
{
    return epc >= EPC_FIRST && (described_at(class_code, epc) != nullptr || is_maker_epc(epc) || super_row(epc));
}

bool presents(uint16_t class_code, const described_choice& choice, int epc)
{
    // Super class rows come first, so neither only_listed nor dropped can remove them.
    if (super_row(epc) != nullptr) {
        return true;
    }
    const desc_property* property = described_at(class_code, epc);
    if (property == nullptr) {
        // A maker code has no description to bring it in, so it appears only when added.
        return is_maker_epc(epc) && choice.added[static_cast<size_t>(epc)];
    }
    // With only_listed, an optional property needs its added bit while a required one stays
    // without it; a dropped bit wins over both.
    return !choice.dropped[static_cast<size_t>(epc)] &&
           (!choice.only_listed || is_required(property) || choice.added[static_cast<size_t>(epc)]);
}

std::span<const uint8_t> bytes_of(const uint8_t* value, uint8_t size) { return {value, size}; }

} // namespace

bool is_described_only_class(uint32_t eoj)
{
    uint16_t class_code = class_code_of(eoj);
    return is_device_description(class_code) && !in_class_table(class_code);
}

const char* described_choice_problem(uint16_t class_code, const described_choice& choice)
{
    if (!is_device_description(class_code)) {
        return "not a described device class";
    }
    // Starts at 0 and not at EPC_FIRST, so a choice that adds 0x10 is reported here; build()
    // starts at 0x80 and would pass over it silently.
    for (int epc = 0; epc <= EPC_LAST; ++epc) {
        if (choice.added[static_cast<size_t>(epc)] && choice.dropped[static_cast<size_t>(epc)]) {
            return "an EPC is both added and dropped";
        }
        if ((choice.added[static_cast<size_t>(epc)] || choice.dropped[static_cast<size_t>(epc)]) &&
            !can_present(class_code, epc)) {
            return "the class has no such property (maker codes are 0xF0 to 0xFF)";
        }
        if (choice.dropped[static_cast<size_t>(epc)] && super_row(epc) != nullptr) {
            return "the super class's properties stay";
        }
        if (choice.dropped[static_cast<size_t>(epc)] && is_required(described_at(class_code, epc))) {
            return "a required property stays";
        }
    }
    return nullptr;
}

std::unique_ptr<described_class> described_class::build(uint16_t class_code, const described_choice& choice)
{
    if (described_choice_problem(class_code, choice) != nullptr) {
        return nullptr;
    }
    // The constructor is private, which std::make_unique cannot reach, so the object is created
    // with new inside this member.
    std::unique_ptr<described_class> cls(new described_class());
    for (int epc = EPC_FIRST; epc <= EPC_LAST; ++epc) {
        if (!presents(class_code, choice, epc)) {
            continue;
        }
        const desc_property* property = described_at(class_code, epc);
        const anlz_entry_t* base = super_row(epc);
        anlz_entry_t row = raw_property_row(static_cast<uint8_t>(epc));
        if (property != nullptr && property->data != nullptr) {
            // The description's size takes precedence over the super class row's. It is capped
            // before the cast so that a large max_size does not wrap in eight bits.
            row.size = static_cast<uint8_t>(std::min<int>(property->data->max_size, PROPERTY_VALUE_MAX));
        } else if (base != nullptr) {
            row.size = base->size;
        }
        row.count = row.size;
        // The engine adds the super class rows' access to every map: the row says the same.
        row.access = static_cast<uint8_t>(access_of(property) | (base != nullptr ? base->access : 0));
        if (property == nullptr && base == nullptr) {
            // Without ACCESS_ANNO, a change to a maker code does not raise a status change in
            // DescribedSetProperty.
            row.access = ACCESS_GET | ACCESS_SET; // a maker code
        }
        cls->rows_.push_back(row);
        // The row pointer stays null for now, because a later push_back may move the rows. The
        // offset is the running total: sizes 1, 4 and 2 give offsets 0, 1 and 5 and a record of 7
        // bytes.
        cls->properties_[static_cast<size_t>(epc)] = {property, nullptr, cls->record_size_};
        cls->record_size_ += row.size;
    }
    cls->rows_.push_back({}); // end of table
    // Row addresses are taken only now that the last row is in. Adding a row after this point
    // could leave these pointers and entry_ dangling.
    for (const anlz_entry_t& row : cls->rows_) {
        if (row.epc != 0) {
            cls->properties_[row.epc].row = &row;
        }
    }
    cls->entry_ = {static_cast<uint32_t>(class_code) << 8, DescribedGetProperty, DescribedSetProperty,
                   DescribedCheckProperty, cls->rows_.data()};
    return cls;
}

const described_property* described_class::find(uint32_t epc) const
{
    // The range test must precede the indexing, as epc is 32 bits wide and the array has 256
    // elements.
    return epc <= EPC_LAST && properties_[static_cast<size_t>(epc)].row != nullptr
               ? &properties_[static_cast<size_t>(epc)]
               : nullptr;
}

std::unique_ptr<described_record_t> described_class::make_record() const
{
    auto record = std::make_unique<described_record_t>();
    record->cls = this;
    record->bytes.assign(record_size_, 0);
    for (int epc = EPC_FIRST; epc <= EPC_LAST; ++epc) {
        const described_property& property = properties_[static_cast<size_t>(epc)];
        if (property.row == nullptr) {
            continue;
        }
        // The slot covers just this property's bytes, so a default is bounded by the row's size
        // and kept apart from its neighbours.
        std::span<uint8_t> slot(record->bytes.data() + property.offset, property.row->size);
        int length = -1;
        if (property.description != nullptr && property.description->data != nullptr) {
            length = describe_default(*property.description->data, slot);
        }
        record->length[static_cast<size_t>(epc)] =
            static_cast<uint8_t>(length > 0 ? length : 1); // else one zero byte
    }
    return record;
}

bool described_class::accepts(uint32_t epc, const uint8_t* value, uint8_t size, bool for_write) const
{
    const described_property* property = find(epc);
    // find() may give null, so that test stands before the row is read. The length must be from 1
    // to the row's size, which keeps a later copy inside the property's slot.
    if (property == nullptr || value == nullptr || size == 0 || size > property->row->size) {
        return false;
    }
    const desc_property* description = property->description;
    return description == nullptr || description->data == nullptr ||
           describe_check(*description->data, bytes_of(value, size), for_write);
}

int32_t DescribedGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t)
{
    if (object == nullptr || object->storage == nullptr || size == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    const auto* record = static_cast<const described_record_t*>(object->storage);
    const described_property* property = record->cls->find(epc);
    if (property == nullptr) {
        *size = 0;
        return MID_ERR_PARAM;
    }
    *size = record->length[epc];
    // The buffer's capacity is not passed in, so value must have room for the stored length, which
    // can be as large as the row's size.
    std::memcpy(value, record->bytes.data() + property->offset, *size);
    return MID_OK;
}

int32_t DescribedSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value, uint8_t)
{
    if (object == nullptr || object->storage == nullptr || value == nullptr) {
        return MID_ERR_PARAM;
    }
    auto* record = static_cast<described_record_t*>(object->storage);
    const described_property* property = record->cls->find(epc);
    // for_write is false here, so the application can store a code that is only ever reported,
    // which a network write may not set.
    if (property == nullptr || !record->cls->accepts(epc, value, size, false)) {
        return MID_ERR_PARAM;
    }
    uint8_t* stored = record->bytes.data() + property->offset;
    // Must be worked out before the copy overwrites the old bytes. The length counts too: 0x41
    // stored with length 1 differs from 0x41 0x00 with length 2, even if the byte after it was
    // already 0.
    bool changed = record->length[epc] != size || std::memcmp(stored, value, size) != 0;
    // A shorter value leaves old bytes behind it in the slot; the new length keeps them out of
    // later reads.
    std::memcpy(stored, value, size);
    record->length[static_cast<size_t>(epc)] = size;
    if (changed && (property->row->access & ACCESS_ANNO) != 0) {
        MidSetStatusChange(object, epc);
    }
    return MID_OK;
}

int32_t DescribedCheckProperty(uint32_t, uint8_t* value, uint32_t)
{
    return value != nullptr ? MID_OK : MID_ERR_PARAM;
}

int32_t describedObjectCallback(uint32_t eoj, uint8_t epc, uint8_t* data, uint8_t* size, uint8_t mode)
{
    if (mode == CB_MODE_WRITE) {
        local_object_t* object = nullptr;
        // The order matters: the lookup fills object, and storage is read only if it succeeded.
        if (data == nullptr || size == nullptr || MidFindLocalObject(eoj & EOJ_MASK, &object) != MID_OK ||
            object->storage == nullptr) {
            return MID_ERR_PARAM;
        }
        // The cast takes the storage to be a described_record_t, so this callback fits only
        // objects whose record came from make_record().
        const auto* record = static_cast<const described_record_t*>(object->storage);
        if (!record->cls->accepts(epc, data, *size, true)) {
            return MID_ERR_PARAM;
        }
    }
    // Modes other than a write arrive here unchecked, as do writes the description accepted.
    return hostAppObjectCallback(eoj, epc, data, size, mode);
}
