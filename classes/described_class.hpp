// A simulated object of a described class: a device class built at run time
// from the class's description, for every class the class table has no
// operations for. Each property is a row of raw bytes with the access the
// description gives it, stored whole in the object's record and checked
// against its description when it is written.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "describe/description.hpp"
#include "engine/object_model.hpp"

// True when eoj's class is not in the class table but described: the node
// profile and the super class (no device classes) are not.
bool is_described_only_class(uint32_t eoj);

// Which properties an object presents: every one its description lists, or
// (only_listed) the required ones and the listed ones; then with added and
// without dropped. The super class table's properties are always there: the
// property maps and the defaults of every device object count on them.
struct described_choice {
    bool only_listed = false;
    std::bitset<256> added; // described EPCs, or maker codes 0xF0 to 0xFF served as raw bytes
    std::bitset<256> dropped;
};

// Why choice does not fit class_code's description, or null.
const char* described_choice_problem(uint16_t class_code, const described_choice& choice);

// One property of a described class.
struct described_property {
    const desc_property* description; // null for a maker code: any bytes up to the row's size
    const anlz_entry_t* row;          // null: not presented
    uint32_t offset;                  // where its bytes start in a record
};

class described_class;

// The storage record of an object: each property's current bytes and length.
struct described_record_t {
    const described_class* cls;
    std::array<uint8_t, 256> length{};
    std::vector<uint8_t> bytes;
};

class described_class {
public:
    // The class for class_code with the properties choice leaves; null when
    // class_code is not described or choice does not fit.
    static std::unique_ptr<described_class> build(uint16_t class_code, const described_choice& choice = {});

    described_class(const described_class&) = delete;
    described_class& operator=(const described_class&) = delete;

    // The entry the registry finds: the class code, the operations below and the rows.
    const device_class_t& entry() const { return entry_; }
    // The property at epc, or null when the class does not present it.
    const described_property* find(uint32_t epc) const;
    // A record holding every property's default: the description's own, one
    // zero byte for a maker code.
    std::unique_ptr<described_record_t> make_record() const;
    // Whether bytes may be stored at epc; for_write: a write from the network,
    // which may not set a code that is only ever reported.
    bool accepts(uint32_t epc, const uint8_t* value, uint8_t size, bool for_write) const;

private:
    described_class() = default;

    device_class_t entry_{};
    std::vector<anlz_entry_t> rows_;                   // ascending EPC, then the end row
    std::array<described_property, 256> properties_{}; // by EPC
    uint32_t record_size_ = 0;
};

// The class operations of every described class (see the contract in
// classes/super_class.hpp); the record says which class it is.
// get: the stored bytes. set: the bytes, if the description accepts them.
int32_t DescribedGetProperty(local_object_t* object, uint32_t epc, uint8_t* size, uint8_t* value, uint8_t reserved);
int32_t DescribedSetProperty(local_object_t* object, uint32_t epc, uint8_t size, const uint8_t* value,
                             uint8_t reserved);
// A check is not told the value's length nor the class: the set and the write
// callback below check with both, so this one passes every value.
int32_t DescribedCheckProperty(uint32_t epc, uint8_t* value, uint32_t reserved);

// The application callback of a described object: a write from the network is
// refused (4) when the description does not accept it for writing, else
// carried out by hostAppObjectCallback.
int32_t describedObjectCallback(uint32_t eoj, uint8_t epc, uint8_t* data, uint8_t* size, uint8_t mode);
