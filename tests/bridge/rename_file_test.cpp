// The file of renames: what is written reads back the same, and a file from disk is
// untrusted: a bad file is refused at its place, a bad entry is left out with its own
// line, and the entries and bytes read are bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bridge/rename_file.hpp"
#include "support/test_support.hpp"

namespace {

// Error and skip lines start with this name, and the round trip below also uses it as the real
// file name inside the scratch directory.
constexpr const char* FILE_NAME = "renames.json";

std::string entry(std::string_view identity, std::string_view eoj, std::string_view name)
{
    return R"({"identity":")" + std::string(identity) + R"(","eoj":")" + std::string(eoj) + R"(","name":")" +
           std::string(name) + R"("})";
}

// Puts each entry on its own line, indented by two spaces, with the comma before every entry but
// the first. No entries still gives a valid file with an empty list.
std::string file_of(const std::vector<std::string>& entries)
{
    std::string text = "{\"renames\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i == 0 ? "\n  " : ",\n  ") + entries[i];
    }
    return text + "\n]}\n";
}

// The two forms of identity a rename may have: an identification number in hex, and an address
// joined to an EOJ with underscores.
const std::string NUMBER = "fe00007701020304050607080c0d0e0f10";
const std::string PLACE = "10_0_0_5_013001";

} // namespace

TEST(RenameFile, WhatIsWrittenReadsBackTheSame)
{
    // PLACE stands here twice with different EOJs. The key is the pair of identity and EOJ, so
    // both entries must survive the round trip.
    const rename_table renames = {{{NUMBER, 0x013001}, "kitchen_ac"}, {{PLACE, 0x013001}, "den"}, {{PLACE, 0x027D01}, "battery-1"}};
    const rename_file_read parsed = parse_rename_file(rename_file_text(renames), FILE_NAME, 16);
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.skipped.empty());
    EXPECT_EQ(parsed.renames, renames);

    tavrisk_test::ScratchDir dir;
    // The state directory may not be there yet: it is made.
    const std::string path = dir.path() + "/state/" + FILE_NAME;
    // A file that does not exist reads as no renames and no error, so a first start is not
    // reported as a failure.
    EXPECT_EQ(read_rename_file(path, 16).renames.size(), 0u);
    EXPECT_EQ(read_rename_file(path, 16).error, "");
    // The writer returns the error as text, and an empty text means success. The read that follows
    // depends on it, hence the ASSERT.
    ASSERT_EQ(write_rename_file(path, renames), "");
    const rename_file_read read = read_rename_file(path, 16);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.renames, renames);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask leaves only the permission bits: the owner may read and write, and nobody else may
    // do anything.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_NE(stat((path + ".new").c_str(), &status), 0); // nothing left beside it
    // Written again with less, it holds less.
    ASSERT_EQ(write_rename_file(path, {}), "");
    EXPECT_TRUE(read_rename_file(path, 16).renames.empty());
    // A directory where the file should be is no file of renames, and cannot be replaced.
    EXPECT_EQ(read_rename_file(dir.path(), 16).error, dir.path() + ": not a regular file");
    // The target here is the directory that already holds renames.json, so the write has to come
    // back with an error text.
    EXPECT_NE(write_rename_file(dir.path() + "/state", renames), "");
}

TEST(RenameFile, ABadFileIsRefusedWholeAtItsPlace)
{
    const struct {
        const char* what;
        std::string text;
        size_t entries;
        std::string error;
    } cases[] = {
        {"cut off", "{\"renames\": [\n  " + entry(PLACE, "0x013001", "den"), 16,
         "renames.json:2:63: syntax error while parsing array - unexpected end of input; expected ']'"},
        {"not JSON", "\n\nrenames = []\n", 16,
         "renames.json:3:1: syntax error while parsing value - invalid literal"},
        {"empty", "", 16, "renames.json:1:1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"an array", "[]", 16, "renames.json: expected an object {\"renames\": [...]}"},
        {"no list", "{\"renames\": {}}", 16, "renames.json: expected an object {\"renames\": [...]}"},
        {"too large", file_of({entry(PLACE, "0x013001", std::string(2000, 'a'))}), 1,
         "renames.json: larger than 1088 bytes, the most 1 renames take"},
        {"nested deep", std::string(200000, '[') + std::string(200000, ']'), 1000,
         "renames.json: expected an object {\"renames\": [...]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const rename_file_read read = parse_rename_file(c.text, FILE_NAME, c.entries);
        EXPECT_EQ(read.error, c.error);
        // The cut off text holds one complete, valid entry before the break, and even that one
        // must not be kept.
        EXPECT_TRUE(read.renames.empty());
    }
}

TEST(RenameFile, ABadEntryIsLeftOutWithALineAndTheOthersKept)
{
    // Order matters in this table. The bad entries for PLACE and 0x013001 come before the good
    // "den" at index 17, which shows that a refused entry claims neither its key nor its name.
    // Only after it do "study" (same key) and the last row (same name, other EOJ) count as
    // duplicates. Overlong text is quoted only in part: 900 letters show as 65, and an EOJ of 900
    // digits shows as 16.
    const struct {
        std::string entry;
        std::string why; // empty: kept
    } cases[] = {
        {entry(NUMBER, "0x013001", "kitchen_ac"), ""},
        {entry(PLACE, "0x013001", "a/b"), "name: \"a/b\" is not a name of up to 64 letters, digits, '-' and '_'"},
        {entry(PLACE, "0x013001", "den+"), "name: \"den+\" is not a name of up to 64 letters, digits, '-' and '_'"},
        {entry(PLACE, "0x013001", "den\\u0000x"), "name: \"den\\x00x\" is not a name of up to 64 letters, digits, '-' and '_'"},
        {entry(PLACE, "0x013001", "den\\n"), "name: \"den\\x0A\" is not a name of up to 64 letters, digits, '-' and '_'"},
        {entry(PLACE, "0x013001", "bridge"), "name: \"bridge\" is a topic level of the bridge itself (reserved: \"bridge\")"},
        {entry(PLACE, "0x013001", std::string(65, 'n')),
         "name: \"" + std::string(65, 'n') + "\" is not a name of up to 64 letters, digits, '-' and '_'"},
        {entry(PLACE, "0x013001", std::string(900, 'n')),
         "name: \"" + std::string(65, 'n') + "\" is not a name of up to 64 letters, digits, '-' and '_'"},
        {entry(PLACE, std::string(900, '0'), "den"), "eoj: \"" + std::string(16, '0') + "\" is not an EOJ like 0x013001"},
        {entry(PLACE, "0x01300", "den"), "eoj: \"0x01300\" is not an EOJ like 0x013001"},
        {entry(PLACE, "0x01300G", "den"), "eoj: \"0x01300G\" is not an EOJ like 0x013001"},
        {entry("10.0.0.5/013001", "0x013001", "den"),
         "identity: expected an identification number in hex or an address and EOJ (letters, digits, '-' and '_', up to 512)"},
        {entry(std::string(513, 'f'), "0x013001", "den"),
         "identity: expected an identification number in hex or an address and EOJ (letters, digits, '-' and '_', up to 512)"},
        {R"({"identity":"10_0_0_5_013001","name":"den"})", "eoj: expected text"},
        {R"({"identity":7,"eoj":"0x013001","name":"den"})", "identity: expected text"},
        {R"({"identity":[[[[["deep"]]]]],"eoj":"0x013001","name":"den"})", "identity: expected text"},
        {R"("den")", "expected an object with identity, eoj and name"},
        {entry(PLACE, "0x013001", "den"), ""},
        {entry(PLACE, "0x013001", "study"), "a second rename of 10_0_0_5_013001 0x013001"},
        {entry(PLACE, "0x027D01", "den"), "name: \"den\" is given to another device before"},
    };
    std::vector<std::string> entries;
    std::vector<std::string> expected;
    rename_table kept;
    // The index in the message is the position in the file's array, counted from 0 and including
    // the entries that were left out. The row with "a/b" is therefore reported as renames[1].
    for (size_t i = 0; i < std::size(cases); ++i) {
        entries.push_back(cases[i].entry);
        if (!cases[i].why.empty()) {
            expected.push_back("renames.json: renames[" + std::to_string(i) + "]: " + cases[i].why + "; left out");
        }
    }
    // The limit of 64 is above the number of rows, so each entry left out here is left out for its
    // own fault.
    const rename_file_read read = parse_rename_file(file_of(entries), FILE_NAME, 64);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.skipped, expected);
    const rename_table wanted = {{{NUMBER, 0x013001}, "kitchen_ac"}, {{PLACE, 0x013001}, "den"}};
    EXPECT_EQ(read.renames, wanted);
}

TEST(RenameFile, NoMoreEntriesAreKeptThanTheModelHoldsObjects)
{
    const std::string text = file_of({entry(PLACE, "0x013001", "a"), entry(PLACE, "0x013002", "b"), entry(PLACE, "0x013003", "c")});
    // Three good entries meet a limit of 2: the first two in file order stay, and a single line
    // stands for the rest.
    const rename_file_read read = parse_rename_file(text, FILE_NAME, 2);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.renames.size(), 2u);
    EXPECT_EQ(read.renames.count({PLACE, 0x013003}), 0u);
    EXPECT_EQ(read.skipped, std::vector<std::string>{"renames.json: renames[2]: more than 2 renames, as many as the model "
                                                     "holds objects; the rest left out"});
    // A file of the most entries at their longest still reads.
    rename_table longest;
    // 0x013001 is 77825, five digits, so 59 letters and the number make a name of exactly 64, the
    // longest allowed. The number also keeps the four names different, as a name may be given only
    // once.
    for (uint32_t eoj = 0x013001; eoj < 0x013001 + 4; ++eoj) {
        longest.emplace(rename_key{std::string(RENAME_IDENTITY_MAX, 'f'), eoj}, std::string(59, 'n') + std::to_string(eoj));
    }
    // The limit equals the number of entries, so this text has to fit the byte limit with every
    // field at its longest.
    const rename_file_read full = parse_rename_file(rename_file_text(longest), FILE_NAME, longest.size());
    EXPECT_EQ(full.error, "");
    EXPECT_EQ(full.renames, longest);
}
