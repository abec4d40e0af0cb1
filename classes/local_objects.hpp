// The storage behind the objects this node presents, the application callback
// that carries out remote writes, and the procedures that give every local
// object its default values. All of it works on whatever rows the local object
// table holds, found through the registry.
#pragma once

#include <cstdint>
#include <span>

#include "classes/controller.hpp"
#include "classes/node_profile.hpp"

// Storage of the shipped node profile 0x0EF001 and controller 0x05FF01; zero at start.
extern node_profile_record_t local_node_profile_storage;
extern controller_record_t local_controller_storage;

// The application callback of the local objects (object_callback_fn): allows
// every read; a write is range-checked and stored through the local property
// access (0, 4, 11 for a short 0xBF value, 30/31, or 100 when the store fails).
// A write of the node profile's 0xBF keeps bit 15 of the stored value.
int32_t hostAppObjectCallback(uint32_t eoj, uint8_t epc, uint8_t* data, uint8_t* size, uint8_t mode);

// The rows of the objects this node presents, for the local object table: the
// node profile 0x0EF001, then the controller 0x05FF01, both enabled, each with
// its storage above and the callback above.
std::span<local_object_t> shipped_local_objects();

// Identity values, property maps and instance and class lists of the first
// node profile row: 0, 5 (no node profile row), 4 (a map or list could not be
// computed) or 100 (a computed value could not be stored).
int32_t MidSetDefaultNodeProfile();

// Super class values and property maps of every enabled device object, or of
// the one whose EOJ is the filter's low 24 bits when they are not 0: 0, 4 or 100.
int32_t MidSetDefaultDeviceObject(uint32_t filter);
