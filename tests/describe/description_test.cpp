/*
 * Checks the compiled-in property descriptions: that they equal what the conversion script writes,
 * that they are in order, and that chosen entries carry the expected values. The first test finds
 * the repository root, runs the script into a temporary file and compares the two texts. The
 * others look classes and properties up and follow the pointers from a property to its data and on
 * to its states or fields. Where a lookup falls back to class 0x0000, entries are compared by
 * pointer and not by content.
 */
#include "describe/description.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The repository's root, from this file's path; a relative path is the build directory's,
// which holds the test program in its tests/ folder.
std::string source_root()
{
    std::string file = __FILE__;
    // The compiler may have been given a relative path, and the test may run from another folder,
    // so the path is joined to the build directory found from the running program.
    if (file.front() != '/') {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        // readlink writes no terminating zero, so the string is built from the returned length. If
        // the link can't be read, "." is used; it has no slash, so the two cuts below leave it as
        // it is.
        std::string build = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
        // The first cut drops the program's name, the second its folder: /r/build/tests/prog
        // becomes /r/build/tests and then /r/build.
        build = build.substr(0, build.rfind('/'));
        build = build.substr(0, build.rfind('/'));
        file = build + "/" + file;
    }
    return file.substr(0, file.rfind("/tests/describe/"));
}

std::string read_all(const std::string& path)
{
    std::string text;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
            text.append(chunk, got);
        }
        std::fclose(in);
    }
    return text;
}

} // namespace

TEST(Description, GeneratedTablesAreWhatTheConverterWritesFromTheAppendix)
{
    std::string root = source_root();
    std::string mra = root + "/../shared/mra";
    struct stat st;
    // The appendix lies outside the repository, so a checkout without it skips the comparison
    // instead of failing.
    if (stat((mra + "/definitions/definitions.json").c_str(), &st) != 0) {
        GTEST_SKIP() << "no Machine Readable Appendix at " << mra;
    }
    char out[] = "/tmp/mra_data_XXXXXX";
    // mkstemp fills in the X's within out, which is why out is a writable array, and creates the
    // file. The descriptor isn't needed, since the script is given the name.
    int fd = mkstemp(out);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string command = "python3 '" + root + "/tools/mra_convert.py' '" + mra + "' '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string generated = read_all(out);
    std::remove(out);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both whole texts, as EXPECT_EQ
    // would.
    EXPECT_TRUE(generated == read_all(root + "/describe/mra_data.cpp"))
        << "describe/mra_data.cpp differs from a fresh conversion: run tools/mra_convert.py again";
}

TEST(Description, ClassesAreSortedAndIncludeSuperClassAndNodeProfile)
{
    auto classes = describe_classes();
    ASSERT_GE(classes.size(), 57u);
    // Strictly rising codes prove both the order and the absence of duplicates, for the classes
    // and for the EPCs within each.
    for (size_t i = 1; i < classes.size(); i++) {
        EXPECT_LT(classes[i - 1]->class_code, classes[i]->class_code);
        for (size_t j = 1; j < classes[i]->properties.size(); j++) {
            EXPECT_LT(classes[i]->properties[j - 1].epc, classes[i]->properties[j].epc);
        }
    }
    ASSERT_NE(describe_find_class(0x0000), nullptr);
    ASSERT_NE(describe_find_class(0x0EF0), nullptr);
    EXPECT_EQ(describe_find_class(0x0EF0)->name, "Node profile");
    EXPECT_EQ(describe_find_class(0x0130)->name, "Home air conditioner");
    EXPECT_EQ(describe_find_class(0x0130)->short_name, "homeAirConditioner");
    EXPECT_EQ(describe_find_class(0x0131), nullptr);
}

TEST(Description, AirConditionerPropertiesAsTheAppendixGivesThem)
{
    const desc_property* on = describe_find_property(0x0130, 0x80);
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->name, "Operation status");
    EXPECT_EQ(on->set, desc_access::required);
    ASSERT_EQ(on->data->kind, desc_kind::state);
    ASSERT_EQ(on->data->states.size(), 2u);
    EXPECT_EQ(on->data->states[0].code, 0x30u);
    EXPECT_EQ(on->data->states[0].key, "true");
    EXPECT_EQ(on->data->states[1].code, 0x31u);

    const desc_property* mode = describe_find_property(0x0130, 0xB0);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->short_name, "operationMode");
    struct {
        uint64_t code;
        const char* key;
        const char* label;
    } modes[] = {{0x41, "auto", "Automatic"}, {0x42, "cooling", "Cooling"}, {0x43, "heating", "Heating"},
                 {0x44, "dehumidification", "Dehumidification"}, {0x45, "circulation", "Air circulation"}};
    // More states may follow the five; only these first ones and their order are fixed here.
    ASSERT_GE(mode->data->states.size(), std::size(modes));
    for (size_t i = 0; i < std::size(modes); i++) {
        EXPECT_EQ(mode->data->states[i].code, modes[i].code);
        EXPECT_EQ(mode->data->states[i].key, modes[i].key);
        EXPECT_EQ(mode->data->states[i].label, modes[i].label);
    }

    // 0xB3: 0..50 °C, or 0xFD when undefined.
    const desc_data* temp = describe_find_property(0x0130, 0xB3)->data;
    ASSERT_EQ(temp->kind, desc_kind::one_of);
    const desc_data* number = temp->fields[0].data;
    EXPECT_EQ(number->kind, desc_kind::number);
    EXPECT_EQ(number->format, desc_format::uint8);
    EXPECT_EQ(number->minimum, 0);
    EXPECT_EQ(number->maximum, 50);
    EXPECT_EQ(describe_unit_symbol(number->unit), "\u00b0C");
    EXPECT_EQ(temp->fields[1].data->states[0].code, 0xFDu);

    // 0xBB: signed -127..125 °C, 0x7E when it cannot be measured.
    const desc_data* room = describe_find_property(0x0130, 0xBB)->data;
    EXPECT_EQ(room->fields[0].data->format, desc_format::int8);
    EXPECT_EQ(room->fields[0].data->minimum, -127);
    EXPECT_EQ(room->fields[0].data->maximum, 125);
    // 0x7E is 126, one above the maximum of 125, so the special code can't be mistaken for a
    // temperature.
    EXPECT_EQ(room->fields[1].data->states[0].code, 0x7Eu);
    EXPECT_EQ(room->fields[1].data->states[0].key, "unmeasurable");
    EXPECT_TRUE(room->fields[1].data->states[0].read_only);
}

TEST(Description, EpcsTheClassDoesNotListComeFromTheSuperClass)
{
    // The EV charger/discharger lists no 0x80 of its own.
    const desc_property* p = describe_find_property(0x027E, 0x80);
    ASSERT_NE(p, nullptr);
    // Equal pointers show that the very entry of class 0x0000 is returned, while a class with its
    // own 0x80, such as 0x0130, gets its own.
    EXPECT_EQ(p, describe_find_property(0x0000, 0x80));
    EXPECT_NE(describe_find_property(0x0130, 0x80), describe_find_property(0x0000, 0x80));
    EXPECT_EQ(describe_find_property(0x027E, 0xA0), nullptr);
    // Even a class code that has no description falls back to 0x0000; an EPC that 0x0000 lacks as
    // well gives null.
    EXPECT_EQ(describe_find_property(0x0131, 0x8A), describe_find_property(0x0000, 0x8A));
    EXPECT_EQ(describe_find_property(0x0131, 0xB0), nullptr);

    const desc_property* mode = describe_find_property(0x027E, 0xDA);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->name, "Operation mode setting");
    EXPECT_EQ(mode->data->states[0].key, "charge");
    const desc_property* energy = describe_find_property(0x027E, 0xD6);
    // The raw integer is scaled by this factor: 12345 stands for 12.345 kWh.
    EXPECT_EQ(energy->data->multiple, 0.001);
    EXPECT_EQ(energy->data->unit, "kWh");

    const desc_property* level = describe_find_property(0x0290, 0xB0);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->data->maximum, 100);
    EXPECT_EQ(describe_unit_symbol(level->data->unit), "%");
}
