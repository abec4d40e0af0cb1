/*
 * Converts between hex text and bytes, captures what a function prints, and sets up files and
 * global state that are put back when a helper object goes out of scope. Before the tests run, an
 * environment registered at static initialisation installs the shipped local objects. The scoped
 * helpers save the earlier value in their constructor and restore it in their destructor, so
 * nested ones must end in reverse order. The SQLite query helper reports failures as text, so a
 * test can compare its result directly.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "classes/class_table.hpp"
#include "classes/local_objects.hpp"
#include "engine/object_registry.hpp"
#include "service/loaded_libraries.hpp"
#include "engine/status.hpp"

namespace tavrisk_test {

namespace {

// Every test runs with the shipped local objects in the table, as the program does from its start.
class ShippedLocalObjects : public ::testing::Environment {
public:
    void SetUp() override { set_local_object_table(shipped_local_objects()); }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const shipped_local_objects_environment =
    ::testing::AddGlobalTestEnvironment(new ShippedLocalObjects);

} // namespace

// A high of -1 means that no digit is pending. Characters other than hex digits are skipped even
// between the two digits of a byte, so "4 A:0f" gives 4A 0F.
std::vector<uint8_t> frame(std::string_view text)
{
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char ch : text) {
        int nibble;
        if (ch >= '0' && ch <= '9') {
            nibble = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            nibble = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            nibble = ch - 'A' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) {
        std::abort(); // an odd number of digits is a broken fixture
    }
    return bytes;
}

std::string hex(const uint8_t* data, size_t length)
{
    std::string text;
    char digits[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        if (i > 0) {
            text += ' ';
        }
        text += digits;
    }
    return text;
}

namespace {

// Runs fn with the descriptor fd (and its stdio stream) going to a file; returns what was written.
std::string capture(int fd, FILE* stream, const std::function<void()>& fn)
{
    // Text buffered before the switch must go to the real descriptor, or it would count as output
    // of fn.
    std::fflush(stream);
    FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        std::abort();
    }
    int saved = dup(fd);
    dup2(fileno(sink), fd);
    fn();
    // Output of fn still in the stdio buffer must reach the file before fd points back to its old
    // target.
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);

    std::string text;
    // The duplicated descriptor shares its file offset with sink, which therefore stands after the
    // written text.
    std::rewind(sink);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(sink);
    return text;
}

} // namespace

std::string capture_stdout(const std::function<void()>& fn) { return capture(STDOUT_FILENO, stdout, fn); }

std::string capture_stderr(const std::function<void()>& fn) { return capture(STDERR_FILENO, stderr, fn); }

ScratchDir::ScratchDir()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/tavrisk_test_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        // path_ stays empty, and the destructor then removes nothing.
        return;
    }
    path_ = dir;
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string ScratchDir::write(const std::string& name, const std::string& text) const
{
    std::filesystem::path file = path_ + "/" + name;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the caller gets the path.
    std::ofstream(file) << text;
    return file.string();
}

DebugMask::DebugMask(uint16_t mask) : saved_(echonet_debug) { echonet_debug = mask; }
DebugMask::~DebugMask() { echonet_debug = saved_; }

// The earlier mode is read before the body replaces the fallback class.
AnyClassMode::AnyClassMode(bool on) : saved_(served_by_any_class(0x013001))
{
    set_fallback_class(on ? &any_class_t : nullptr);
}
AnyClassMode::~AnyClassMode() { set_fallback_class(saved_ ? &any_class_t : nullptr); }

MraDirectory::MraDirectory(const std::string& name, const std::string& json)
{
    char dir[] = "/tmp/tavrisk-mra-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    path_ = dir;
    std::filesystem::create_directory(path_ + "/devices");
    file_ = path_ + "/devices/" + name;
    std::ofstream(file_) << json;
}

MraDirectory::~MraDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string sqlite_answer(const std::string& path, const char* query)
{
    const sqlite_library* sql = open_sqlite(nullptr);
    if (sql == nullptr) {
        return "no SQLite";
    }
    sqlite3* db = nullptr;
    sql->open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sql->prepare_v2(db, query, -1, &stmt, nullptr);
    const unsigned char* text = sql->step(stmt) == SQLITE_ROW ? sql->column_text(stmt, 0) : nullptr;
    // The text belongs to the statement, so it is copied before finalize. If prepare fails, stmt
    // stays null, step gives no row and the result is "no answer".
    std::string result = text != nullptr ? reinterpret_cast<const char*>(text) : "no answer";
    sql->finalize(stmt);
    sql->close_v2(db);
    return result;
}

std::string sqlite_integrity(const std::string& path) { return sqlite_answer(path, "PRAGMA integrity_check"); }

} // namespace tavrisk_test
