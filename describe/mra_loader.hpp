// MRA-format descriptions loaded at run time: a maker's own EPCs (0xF0-0xFF), classes the
// compiled tables lack, or a newer release of a class. A directory holds any of definitions/,
// superClass/, nodeProfile/ and devices/ laid out as the Appendix is. What a file gives replaces
// the property or class of that code; the rest of a class stays as it was.
#pragma once

#include <string>

// Loads every file of dir. Returns 0, or -1 with *error naming the file and the place in it
// ("/x/devices/0x0130.json: elProperties[3].data.enum[0].edt: expected a hex string like 0x41");
// then nothing of dir is taken. Files above 4 MB and nesting deeper than 64 are refused, and so
// is a load of more than 20000 data types; each definition is converted once per load. Data that
// does not fit its layout (a date of other than 4 bytes, a multiple outside 1e-9..1e9, a minimum
// its format cannot hold, more than a property's 255 bytes) and names that cannot be part of an
// MQTT topic (+ # / or control characters) are refused the same way.
int describe_load_mra_dir(const char* dir, std::string* error);

// Loads /etc/tavrisk/mra, then $HOME/.config/tavrisk/mra (whose files win), those that exist.
// Returns 0, or -1 with the first error; a directory that fails leaves the other loaded.
int describe_load_default_dirs(std::string* error);

// Has describe_load_default_dirs run just before the first lookup or load that follows (a run
// that needs no description reads nothing); report (when not null) is given its error.
void describe_load_default_dirs_later(void (*report)(const std::string& error));
