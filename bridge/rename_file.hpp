// The renames the bridge was given through its requests, kept in a small file in
// the service's state directory so that a new id outlives a restart and a reload:
//
//   {"renames":[
//   {"identity":"fe00007701020304050607080c0d0e0f10","eoj":"0x013001","name":"kitchen_ac"}
//   ]}
//
// Each is filed under the object's rename root (its 0x83 in hex, else its address and
// EOJ) with its EOJ. The file is read back as untrusted: bounded in size and in entries,
// a bad file refused as a whole at its place, a bad entry left out with a line of its own.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* RENAME_FILE = "renames.json";
constexpr size_t RENAME_IDENTITY_MAX = 512;  // 0x83's bytes in hex at their longest, or an address and EOJ
constexpr size_t RENAME_ENTRY_BYTES = 1024;  // what one entry may take in the file, spaces included

struct rename_key {
    std::string identity; // rename_root() of the object
    uint32_t eoj = 0;
    auto operator<=>(const rename_key&) const = default;
};
using rename_table = std::map<rename_key, std::string>; // to the name given

struct rename_file_read {
    rename_table renames;
    std::string error;                // "FILE:LINE:COLUMN: ..." or "FILE: ...": the whole file was refused
    std::vector<std::string> skipped; // "FILE: renames[3]: ...", one line per entry left out
};

// The most bytes a file of at most entries renames may hold.
size_t rename_file_limit(size_t entries);

// Reads the text of a file of renames named path, keeping at most entries of them.
rename_file_read parse_rename_file(std::string_view text, const std::string& path, size_t entries);
// Reads the file at path the same way; a missing file holds none.
rename_file_read read_rename_file(const std::string& path, size_t entries);

// The file's text, one rename a line in the table's order.
std::string rename_file_text(const rename_table& renames);
// Writes the text beside path, syncs it and renames it over path, so that a cut-off write
// leaves the file as it was. Empty, or why not (the file and the system's reason).
std::string write_rename_file(const std::string& path, const rename_table& renames);
