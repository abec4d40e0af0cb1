// Helpers shared by the unit tests: frames as hex text, captured standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrisk_test {

// "10 81 00 01" -> {0x10, 0x81, 0x00, 0x01}; blanks are ignored.
std::vector<uint8_t> frame(std::string_view hex);

// The bytes as "10 81 00 01" (upper case, single blanks), for readable failures.
std::string hex(const uint8_t* data, size_t length);
inline std::string hex(const std::vector<uint8_t>& bytes) { return hex(bytes.data(), bytes.size()); }

// The three lines tavrisk prints when it starts.
inline const std::string start_banner = "----------------------------------------\n"
                                        "             tavrisk Start.             \n"
                                        "----------------------------------------\n";

// Runs fn and returns everything it wrote to standard output (fd 1 and stdio).
std::string capture_stdout(const std::function<void()>& fn);
// The same for standard error (fd 2 and stdio).
std::string capture_stderr(const std::function<void()>& fn);

// A fresh directory under /tmp for one test, removed with everything in it afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes text to name below the directory (its folders made) and returns the file's path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// What SQLite's PRAGMA integrity_check says of the database at path ("ok" when whole).
std::string sqlite_integrity(const std::string& path);
// The first column of the first row query answers of the database at path, read only, as text.
std::string sqlite_answer(const std::string& path, const char* query);

// Sets echonet_debug for the lifetime of the object and restores it after.
class DebugMask {
public:
    explicit DebugMask(uint16_t mask);
    ~DebugMask();
    DebugMask(const DebugMask&) = delete;
    DebugMask& operator=(const DebugMask&) = delete;

private:
    uint16_t saved_;
};

// Sets the any-class fallback (--any-class) for the lifetime of the object and restores it after.
class AnyClassMode {
public:
    explicit AnyClassMode(bool on);
    ~AnyClassMode();
    AnyClassMode(const AnyClassMode&) = delete;
    AnyClassMode& operator=(const AnyClassMode&) = delete;

private:
    bool saved_;
};

// A temporary directory of descriptions in the Appendix's layout holding one device file
// (devices/<name>), for --mra=; removed with the object.
class MraDirectory {
public:
    MraDirectory(const std::string& name, const std::string& json);
    ~MraDirectory();
    MraDirectory(const MraDirectory&) = delete;
    MraDirectory& operator=(const MraDirectory&) = delete;
    const std::string& path() const { return path_; }
    const std::string& file() const { return file_; }

private:
    std::string path_;
    std::string file_;
};

} // namespace tavrisk_test
