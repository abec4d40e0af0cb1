/*
 * Keeps the names given to devices in a JSON file, each under an identity and an EOJ.
 * read_rename_file loads a bounded amount of text and hands it to parse_rename_file, which either
 * refuses the whole file through error or keeps the good entries and lists the others in skipped.
 * write_rename_file takes its text from rename_file_text and swaps the file in through a temporary
 * one, so a failed write leaves the earlier file in place. A file that does not exist reads as an
 * empty table without an error.
 */
#include "bridge/rename_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/hex_text.hpp"
#include "service/object_identity.hpp"
#include "service/service_settings.hpp"

namespace {

using json = nlohmann::json;

constexpr size_t FILE_OVERHEAD_BYTES = 64; // {"renames":[ ... ]} around the entries
constexpr int DEEPEST = 3;                 // the file's object, its array, an entry, an entry's field

// "0x" and exactly six hex digits, as an EOJ is written.
bool parse_eoj_text(std::string_view text, uint32_t* eoj)
{
    if (text.size() != 8 || !text.starts_with("0x")) {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [stop, fault] = std::from_chars(text.data() + 2, end, *eoj, 16);
    // The stop must be the end of the text, or "0x01300g" would pass as 0x1300. On such a failure
    // *eoj may already be changed, so use it only after true.
    return fault == std::errc() && stop == end;
}

// Line and column of the byte at offset (0-based), both from 1.
std::string place_in(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t last_line = before.rfind('\n');
    // Columns count bytes. In "a\nbc" offset 3 is the 'c': the last line end is at 1, so the place
    // is 2:2.
    const size_t column = last_line == std::string_view::npos ? offset + 1 : offset - last_line;
    return std::to_string(line) + ":" + std::to_string(column);
}

// Why one entry cannot be kept; empty when it can, with *key and *name.
std::string entry_fault(const json& entry, rename_key* key, std::string* name)
{
    // The checks stop at the first fault, so *key and *name may be half filled when a reason is
    // returned.
    if (!entry.is_object()) {
        return "expected an object with identity, eoj and name";
    }
    auto text_of = [&entry](const char* field, std::string* out) {
        auto it = entry.find(field);
        if (it == entry.end() || !it->is_string()) {
            return std::string(field) + ": expected text";
        }
        *out = it->get<std::string>();
        return std::string();
    };
    std::string eoj;
    for (auto [field, out] : {std::pair{"identity", &key->identity}, std::pair{"eoj", &eoj}, std::pair{"name", name}}) {
        if (std::string fault = text_of(field, out); !fault.empty()) {
            return fault;
        }
    }
    // An identity that topic_safe would alter is refused rather than altered, so that the key
    // stays exactly what the file says.
    if (key->identity.empty() || key->identity.size() > RENAME_IDENTITY_MAX || topic_safe(key->identity) != key->identity) {
        return "identity: expected an identification number in hex or an address and EOJ (letters, digits, '-' and '_', up to " +
               std::to_string(RENAME_IDENTITY_MAX) + ")";
    }
    // What a line shows of the file is cut short: a name past its longest is refused all the same.
    if (!parse_eoj_text(eoj, &key->eoj)) {
        return "eoj: " + quoted_value(eoj.substr(0, 16)) + " is not an EOJ like 0x013001";
    }
    if (std::string fault = device_name_fault(std::string_view(*name).substr(0, DEVICE_NAME_MAX + 1)); !fault.empty()) {
        return "name: " + fault;
    }
    return {};
}

} // namespace

// The fixed part leaves room for a list without entries, which rename_file_text writes in 16
// bytes.
size_t rename_file_limit(size_t entries) { return entries * RENAME_ENTRY_BYTES + FILE_OVERHEAD_BYTES; }

rename_file_read parse_rename_file(std::string_view text, const std::string& path, size_t entries)
{
    rename_file_read out;
    // Tested before parsing, so that the work and memory spent on a file are bounded by the number
    // of entries.
    if (text.size() > rename_file_limit(entries)) {
        out.error = path + ": larger than " + std::to_string(rename_file_limit(entries)) + " bytes, the most " +
                     std::to_string(entries) + " renames take";
        return out;
    }
    // What lies deeper than an entry's fields is never built: no nesting can exhaust the stack or memory.
    auto shallow = [](int depth, json::parse_event_t event, json&) {
        // Depth counts from 0 at the file's object: the array is 1, an entry 2, an object or array
        // in a field 3. One at 4 is discarded, and entry_fault refuses a field that is not text
        // anyway.
        return depth <= DEEPEST || (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start);
    };
    json file;
    try {
        file = json::parse(text, shallow, true);
    } catch (const json::parse_error& fault) {
        std::string why = fault.what();
        const size_t column = why.find(", column ");
        const size_t said = column != std::string::npos ? why.find(": ", column) : std::string::npos;
        why = said != std::string::npos ? why.substr(said + 2) : "not JSON";
        why = why.substr(0, why.find("; last read")); // the place is said; the file's bytes are not repeated
        // The library counts bytes from 1 and place_in from 0; a byte of 0 is kept from wrapping
        // around.
        out.error = path + ":" + place_in(text, fault.byte > 0 ? fault.byte - 1 : 0) + ": " + why;
        return out;
    }
    auto list = file.is_object() ? file.find("renames") : file.end();
    // The type is tested first, so the iterator is compared and followed only when the file is an
    // object.
    if (!file.is_object() || list == file.end() || !list->is_array()) {
        out.error = path + ": expected an object {\"renames\": [...]}";
        return out;
    }
    std::set<std::string> names;
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string place = path + ": renames[" + std::to_string(i) + "]: ";
        // Only kept renames count towards the limit, not those left out. One line in skipped then
        // speaks for the whole rest.
        if (out.renames.size() == entries) {
            out.skipped.push_back(place + "more than " + std::to_string(entries) +
                                   " renames, as many as the model holds objects; the rest left out");
            break;
        }
        rename_key key;
        std::string name;
        std::string fault = entry_fault((*list)[i], &key, &name);
        // The first rename of a key wins; a later one is reported and left out.
        if (fault.empty() && out.renames.contains(key)) {
            fault = "a second rename of " + key.identity + " " + hex_code(key.eoj, 6);
        }
        if (fault.empty() && names.contains(name)) {
            fault = "name: " + quoted_value(name) + " is given to another device before";
        }
        if (!fault.empty()) {
            out.skipped.push_back(place + fault + "; left out");
            continue;
        }
        // A name is reserved only once its entry is kept, so a faulty entry does not block a later
        // one. It is copied here before the next line moves it away.
        names.insert(name);
        out.renames.emplace(std::move(key), std::move(name));
    }
    return out;
}

rename_file_read read_rename_file(const std::string& path, size_t entries)
{
    rename_file_read out;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can
    // refuse it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // No file yet means no renames, so this is not an error.
        if (errno != ENOENT) {
            out.error = path + ": " + std::strerror(errno);
        }
        return out;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        out.error = path + ": not a regular file";
        return out;
    }
    // One byte past the limit tells a file that is too large.
    std::string text(rename_file_limit(entries) + 1, '\0');
    size_t have = 0;
    while (have < text.size()) {
        // A read may return less than asked for, so it is repeated until the end of the file or a
        // full buffer.
        const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            out.error = path + ": " + std::strerror(errno);
            close(fd);
            return out;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(have);
    // A full buffer is one byte over the limit, so the parser's size check refuses it instead of
    // reading a truncated file.
    return parse_rename_file(text, path, entries);
}

std::string rename_file_text(const rename_table& renames)
{
    std::string text = "{\"renames\":[\n";
    size_t n = 0;
    for (const auto& [key, name] : renames) {
        // The ordered type keeps the fields as identity, eoj, name; the plain json type would sort
        // them.
        nlohmann::ordered_json entry;
        entry["identity"] = key.identity;
        entry["eoj"] = hex_code(key.eoj, 6);
        entry["name"] = name;
        text += entry.dump(-1, ' ', false, json::error_handler_t::replace);
        // JSON allows no comma after the last entry: of two renames the first ends with ",\n" and
        // the second with "\n".
        text += ++n < renames.size() ? ",\n" : "\n";
    }
    text += "]}\n";
    return text;
}

// Returns an empty string on success, else the reason.
std::string write_rename_file(const std::string& path, const rename_table& renames)
{
    const std::string text = rename_file_text(renames);
    const std::string temporary = path + ".new";
    auto failed = [&](const std::string& what) {
        // The reason is put together before unlink, which may set errno itself.
        const std::string why = what + ": " + std::strerror(errno);
        (void)unlink(temporary.c_str());
        return why;
    };
    make_parent_directories(path);
    // The temporary file lies beside the target, because rename cannot cross file systems. O_TRUNC
    // clears what an interrupted write left there, and a newly made file is open to its owner
    // only.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed(temporary);
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return failed(temporary);
        }
        done += static_cast<size_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (fsync(fd) != 0) {
        close(fd);
        return failed(temporary);
    }
    // A late write error can still show up at close, so the old file is not replaced until this
    // succeeds.
    if (close(fd) != 0) {
        return failed(temporary);
    }
    // The rename replaces the target in one step, so a reader finds either the old file or the new
    // one, never a part.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        return failed(path);
    }
    // The rename itself lasts once the directory is synced.
    const size_t slash = path.rfind('/');
    // "a/b.json" gives "a", "/b.json" gives "/", and "b.json" gives ".".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // A directory that cannot be opened or synced is not reported, as the new file is already in
    // place by then.
    if (const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return {};
}
