// Storage records for local objects, made by class code: a class with
// operations of its own gets its own record, every other class a super class
// record (its operations read and write nothing else).
#pragma once

#include <cstdint>
#include <memory>

// An owned, zeroed storage record of some class.
using object_record = std::unique_ptr<void, void (*)(void*)>;

// A new record for eoj's class (instance byte ignored).
object_record make_object_record(uint32_t eoj);
