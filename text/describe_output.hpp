// What the descriptions hold, for a person (--describe) or a script (with --json).
#pragma once

#include <cstdint>

// Every described class: code, name and number of properties, one per line.
void print_described_classes(bool json);
// One class's properties: EPC, name, access, type, unit and range or states.
// 0, or -1 when the class is not described (nothing printed).
int32_t print_described_class(uint16_t class_code, bool json);
