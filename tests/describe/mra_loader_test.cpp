/*
 * Loads JSON device descriptions from a directory and checks how they overlay the built-in ones,
 * and how bad ones are refused. A test writes files under its own scratch directory, runs
 * describe_load_mra_dir or describe_load_default_dirs, then looks at the result through
 * describe_find_property and its neighbours. What is loaded lives in program-wide state, not in
 * the fixture, so each test must end by dropping it or the next would see its classes. Refusals
 * are compared as whole strings: the path of the file, a colon and the place within it.
 */
#include "describe/mra_loader.hpp"

#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "support/test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// A fresh MRA directory per test; loaded classes are forgotten afterwards.
class MraLoader : public testing::Test {
  protected:
    // Installing an empty set leaves the built-in descriptions only. This also runs after a failed
    // ASSERT, so one broken test does not change what the others find.
    void TearDown() override { describe_install_classes({}); }
    // Returns the path of the written file, which the refusal tests put in front of the expected
    // place to form the whole error text.
    std::string write(const std::string& name, const std::string& text) { return scratch_.write(name, text); }
    tavrisk_test::ScratchDir scratch_;
    // Must stay declared below scratch_: members are initialised in declaration order, and this
    // one reads the path from scratch_.
    std::string root_ = scratch_.path();
};

// An air conditioner file: a narrower 0xB3 and a maker's 0xF0.
constexpr const char* air_conditioner = R"({
  "eoj": "0x0130", "className": {"en": "Home air conditioner"}, "shortName": "homeAirConditioner",
  "elProperties": [
    {"epc": "0xB3", "validRelease": {"from": "A", "to": "latest"}, "propertyName": {"en": "Set temperature value"},
     "shortName": "targetTemperature", "accessRule": {"get": "required", "set": "required", "inf": "optional"},
     "data": {"type": "number", "format": "uint8", "unit": "Celsius", "minimum": 16, "maximum": 30}},
    {"epc": "0xF0", "validRelease": {"from": "A", "to": "latest"}, "propertyName": {"en": "Quiet mode"},
     "shortName": "quietMode", "accessRule": {"get": "optional", "set": "optional", "inf": "notApplicable"},
     "data": {"$ref": "#/definitions/state_ON-OFF_3031"}}
  ]})";

} // namespace

TEST_F(MraLoader, OverridesOneEpcAndAddsAMakersOwn)
{
    // Looked up before the load, so that the same property can be compared with it afterwards.
    const desc_property* before = describe_find_property(0x0130, 0xB0);
    write("devices/0x0130.json", air_conditioner);
    std::string error;
    ASSERT_EQ(describe_load_mra_dir(root_.c_str(), &error), 0) << error;

    const desc_property* temp = describe_find_property(0x0130, 0xB3);
    ASSERT_NE(temp, nullptr);
    EXPECT_EQ(temp->data->minimum, 16);
    uint8_t out[4];
    // 31 fits a uint8 and lies within the built-in range of 0 to 50, so only the loaded maximum of
    // 30 can refuse it. The message also shows that "Celsius" from the file is written as a
    // symbol.
    EXPECT_EQ(describe_encode_property(*temp, "31", out, &error), -1);
    EXPECT_EQ(error, "value 31 is outside 16..30 \u00b0C for Set temperature value (0xB3)");

    const desc_property* quiet = describe_find_property(0x0130, 0xF0);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->name, "Quiet mode");
    // No definitions file is written in this test, so the $ref of 0xF0 has to resolve from what is
    // already known: 0x30 renders as "On".
    EXPECT_EQ(describe_render_text(describe_decode(*quiet->data, std::vector<uint8_t>{0x30})), "On");

    // The rest of the class is as compiled, and other classes are untouched.
    const desc_property* mode = describe_find_property(0x0130, 0xB0);
    ASSERT_NE(mode, nullptr);
    // Compares addresses, not contents: a property the file leaves out keeps the very same data
    // type as before the load.
    EXPECT_EQ(mode->data, before->data);
    EXPECT_EQ(describe_find_property(0x0290, 0xB0)->data->maximum, 100);
    size_t described = 0;
    for (const desc_class* c : describe_classes()) {
        // The comparison adds 1 for a match and 0 otherwise. A sum of 2 would mean the loaded
        // class was listed beside the built-in one instead of in its place.
        described += c->class_code == 0x0130;
    }
    EXPECT_EQ(described, 1u);
}

TEST_F(MraLoader, AddsAClassTheTablesLack)
{
    write("devices/0x05AB.json", R"({"eoj": "0x05AB", "className": {"en": "Test widget"}, "shortName": "testWidget",
        "elProperties": [{"epc": "0xE0", "propertyName": {"en": "Widget level"}, "shortName": "level",
        "accessRule": {"get": "required", "set": "optional", "inf": "optional"},
        "data": {"type": "level", "base": "0x31", "maximum": 8}}]})");
    std::string error;
    ASSERT_EQ(describe_load_mra_dir(root_.c_str(), &error), 0) << error;
    ASSERT_NE(describe_find_class(0x05AB), nullptr);
    EXPECT_EQ(describe_find_class(0x05AB)->name, "Test widget");
    // The file gives the base as the hex string "0x31"; here it must have become the number.
    EXPECT_EQ(describe_find_property(0x05AB, 0xE0)->data->base, 0x31u);
    // The file describes 0xE0 only. For 0x80 the lookup falls back to the super class, 0x0000, and
    // hands out the same pointer, so a class new to the tables gets the common properties too.
    EXPECT_EQ(describe_find_property(0x05AB, 0x80), describe_find_property(0x0000, 0x80));
}

TEST_F(MraLoader, MalformedFileNamesTheFileAndThePlaceAndChangesNothing)
{
    struct {
        const char* text;
        const char* place;
    } cases[] = {
        {R"({"eoj": "0x0130", "elProperties": [{"epc": "0xF1", "propertyName": {"en": "x"},
            "data": {"type": "state", "size": 1, "enum": [{"edt": "41", "name": "a"}]}}]})",
         "elProperties[0].data.enum[0].edt: expected a hex string like 0x41"},
        {R"({"eoj": "0x0130", "elProperties": [{"epc": "0xF1", "data": {"type": "number", "format": "uint7"}}]})",
         "elProperties[0].data.format: expected int8, int16, int32, uint8, uint16 or uint32"},
        {R"({"eoj": "0x0130", "elProperties": [{"epc": "0xF1", "data": {"$ref": "#/definitions/nothing_here"}}]})",
         "elProperties[0].data.$ref: unknown definition #/definitions/nothing_here"},
        {R"({"eoj": "0x0130", "elProperties": [{"epc": "0xF1", "data": {"oneOf": [{"type": "raw", "minSize": 1}, {"type": "blob"}]}}]})",
         "elProperties[0].data.oneOf[1].type: unknown data type \"blob\""},
        {R"({"eoj": "0x0130", "elProperties": [{"epc": "0x1F1", "data": {"type": "raw"}}]})",
         "elProperties[0].epc: expected an EPC like 0x80"},
        {R"({"eoj": "0x0130", "elProperties": {}})", "elProperties: expected an array"},
        {R"({"eoj": "0x0130", "elProperties": [)", "not valid JSON"},
        {R"({"elProperties": []})", "missing \"eoj\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        // Clears the files of the previous case, so each load sees just the two written below.
        std::filesystem::remove_all(root_ + "/devices");
        // A good file beside the bad one is not taken either.
        write("devices/0x0130.json", air_conditioner);
        std::string bad = write("devices/0x0131.json", c.text);
        std::string error;
        EXPECT_EQ(describe_load_mra_dir(root_.c_str(), &error), -1);
        EXPECT_EQ(error, bad + ": " + c.place);
        // 0xF0 comes only from the good file, so finding it would mean that a load which failed
        // had been taken in part.
        EXPECT_EQ(describe_find_property(0x0130, 0xF0), nullptr);
        // The built-in 0xB3 is a one_of, whereas the good file describes it as a plain number; the
        // kind tells which of the two is installed.
        EXPECT_EQ(describe_find_property(0x0130, 0xB3)->data->kind, desc_kind::one_of);
    }
}

TEST_F(MraLoader, RefusesHugeAndDeeplyNestedFiles)
{
    std::string deep = std::string(100, '[') + std::string(100, ']');
    std::string file = write("devices/0x0130.json", deep);
    std::string error;
    EXPECT_EQ(describe_load_mra_dir(root_.c_str(), &error), -1);
    EXPECT_EQ(error, file + ": nested deeper than 64");
    // 64 levels, and brackets inside strings, are no nesting to refuse.
    for (const std::string& text : {std::string(64, '[') + std::string(64, ']'),
                                    R"({"eoj": "0x0130", "x": ")" + std::string(100, '[') + R"(\"{", "elProperties": []})"}) {
        // The second text also holds an escaped quote followed by a brace. A depth count that took
        // that quote for the end of the string would go wrong from there on.
        write("devices/0x0130.json", text);
        // The status is ignored because a bare array of 64 levels is no device description and may
        // be refused for that. Only the reason matters, and since error still holds the earlier
        // nesting refusal on the first pass, the load has to replace it.
        describe_load_mra_dir(root_.c_str(), &error);
        EXPECT_EQ(error.find("nested"), std::string::npos) << error;
    }
    // 5 << 20 is 5242880 bytes, above the 4194304 of 4 MB. Blanks alone are no valid JSON either,
    // so the expected message shows that the size is checked first.
    file = write("devices/0x0130.json", std::string(5u << 20, ' '));
    EXPECT_EQ(describe_load_mra_dir(root_.c_str(), &error), -1);
    EXPECT_EQ(error, file + ": larger than 4 MB");
}

namespace {

// Counts runs of the callback. It sits outside the test because the callback takes no arguments
// that could carry it; the test sets it to 0 before use.
int default_loads = 0;

// Handed to describe_load_later, which keeps it until descriptions are first needed. It does the
// real default load, so the tests can check both when it ran and what it brought.
void count_default_load()
{
    ++default_loads;
    std::string error;
    EXPECT_EQ(describe_load_default_dirs(&error), 0) << error;
}

} // namespace

TEST_F(MraLoader, DefaultDirsAreReadAtTheFirstNeedAndBeneathALoadedDirectory)
{
    write(".config/tavrisk/mra/devices/0x0130.json", air_conditioner);
    std::string narrower = air_conditioner;
    // The 13 characters replaced are exactly the searched text, quotes and blank included. The two
    // files then differ only in the minimum, 16 against 18, which tells later which one won.
    narrower.replace(narrower.find("\"minimum\": 16"), 13, "\"minimum\": 18");
    write("given/devices/0x0130.json", narrower);
    const char* old_home = std::getenv("HOME");
    // Copied at once, since setenv may invalidate the pointer that getenv returned.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", root_.c_str(), 1);

    default_loads = 0;
    describe_load_later(count_default_load);
    // Registering the callback must not run it.
    EXPECT_EQ(default_loads, 0);
    std::string error;
    // Loading a directory counts as a need: the default load runs first and the given directory
    // goes on top, so 18 replaces 16 below.
    EXPECT_EQ(describe_load_mra_dir((root_ + "/given").c_str(), &error), 0) << error;
    EXPECT_EQ(default_loads, 1);
    EXPECT_EQ(describe_find_property(0x0130, 0xB3)->data->minimum, 18);

    // Drops both loads and registers the callback again, this time to be set off by a plain
    // lookup.
    describe_install_classes({});
    describe_load_later(count_default_load);
    EXPECT_NE(describe_find_property(0x0130, 0xF0), nullptr);
    EXPECT_EQ(describe_find_property(0x0130, 0xB3)->data->minimum, 16);
    // The counter was not reset, so 2 means one further run: the first lookup triggered it and the
    // second did not.
    EXPECT_EQ(default_loads, 2);

    // A HOME that was unset is unset again rather than left as an empty string, which other code
    // could tell apart.
    if (old_home) {
        setenv("HOME", saved.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

TEST_F(MraLoader, DefaultDirsComeFromHome)
{
    write(".config/tavrisk/mra/devices/0x0130.json", air_conditioner);
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    setenv("HOME", root_.c_str(), 1);
    std::string error;
    // The status is kept and asserted only after HOME is restored, because a failing ASSERT leaves
    // the test at once.
    int status = describe_load_default_dirs(&error);
    if (old_home) {
        setenv("HOME", saved.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    ASSERT_EQ(status, 0) << error;
    EXPECT_NE(describe_find_property(0x0130, 0xF0), nullptr);
}

// Descriptions that would have the codec read or write past a value, overflow a conversion or
// break a topic are refused with the place that does not fit.
TEST_F(MraLoader, RefusesDescriptionsThatDoNotFitTheirLayout)
{
    // Each row breaks one limit, several with values picked to overflow careless arithmetic: 65535
    // items of 65535 bytes come to 4294836225 bytes against a property's 255, and the int32
    // maximum given is the largest 64-bit signed number. The place is relative to the property, as
    // the check adds "elProperties[0]." in front.
    struct {
        const char* data; // the "data" of property 0xF1
        const char* place;
    } cases[] = {
        {R"({"type": "date", "size": 7})", "data.size: a date takes 4 bytes"},
        {R"({"type": "date", "size": 0})", "data.size: a date takes 4 bytes"},
        {R"({"type": "time", "size": 65535})", "data.size: a time takes 2 or 3 bytes"},
        {R"({"type": "date-time", "size": 5})", "data.size: a date-time takes 6 or 7 bytes"},
        {R"({"type": "time", "maximumOfHour": 300})", "data.maximumOfHour: expected an hour from 0 to 255"},
        {R"({"type": "number", "format": "int16", "multiple": 1e300})",
         "data.multiple: expected a positive number from 1e-9 to 1e9"},
        {R"({"type": "number", "format": "int16", "multiple": 1e-300})",
         "data.multiple: expected a positive number from 1e-9 to 1e9"},
        {R"({"type": "number", "format": "uint8", "minimum": -1})", "data.minimum: outside what uint8 holds (0..255)"},
        {R"({"type": "number", "format": "int32", "maximum": 9223372036854775807})",
         "data.maximum: outside what int32 holds (-2147483648..2147483647)"},
        {R"({"type": "level", "minimum": -9223372036854775808, "maximum": 3})",
         "data.minimum: expected a first level from -4294967296 to 4294967296"},
        {R"({"type": "level", "base": "0x31", "maximum": 300})", "data.maximum: more levels than the level's bytes can code"},
        {R"({"type": "array", "itemSize": 65535, "minItems": 65535, "items": {"type": "raw", "minSize": 1, "maxSize": 1}})",
         "data.minItems: itemSize x minItems is more than a property's 255 bytes"},
        {R"({"type": "array", "minItems": 5, "maxItems": 2, "items": {"type": "raw", "minSize": 1, "maxSize": 1}})",
         "data.maxItems: below minItems"},
        {R"({"type": "raw", "minSize": 300, "maxSize": 400})", "data: takes more than a property's 255 bytes"},
        {R"({"type": "object", "properties": [{"elementName": {"en": "a"}, "shortName": "a/b", "element": {"type": "raw"}}]})",
         "data.properties[0].shortName: '+', '#' and '/' are not allowed in a name"},
        {R"({"type": "bitmap", "size": 1, "bitmaps": [{"name": "on#", "position": {"index": 0, "bitMask": "0b1"},
             "value": {"type": "raw"}}]})",
         "data.bitmaps[0].name: '+', '#' and '/' are not allowed in a name"},
        {R"({"type": "state", "enum": [{"edt": "0x30", "name": "on\u0000"}]})", "data.enum[0].name: control characters are not allowed"},
        {R"({"type": "da\nte"})", "data.type: unknown data type \"da?te\""}, // the refusal stays one line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        std::string bad = write("devices/0x0131.json", std::string(R"({"eoj": "0x0131", "elProperties": [{"epc": "0xF1",
            "propertyName": {"en": "x"}, "shortName": "x", "data": )") + c.data + "}]}");
        std::string error;
        EXPECT_EQ(describe_load_mra_dir(root_.c_str(), &error), -1);
        EXPECT_EQ(error, bad + ": elProperties[0]." + c.place);
        EXPECT_EQ(describe_find_property(0x0131, 0xF1), nullptr);
    }
    // Names outside a property's data follow the same rules: the first two rows test the class's
    // short name, the third a property's.
    struct {
        const char* short_name;
        const char* place;
    } names[] = {
        {R"("shortName": "power+")", "shortName: '+', '#' and '/' are not allowed in a name"},
        {R"("shortName": "a\nb")", "shortName: control characters are not allowed"},
        {R"("shortName": "x", "elProperties": [{"epc": "0xF1", "shortName": "level/1", "data": {"type": "raw"}}])",
         "elProperties[0].shortName: '+', '#' and '/' are not allowed in a name"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.place);
        std::string text = std::string(R"({"eoj": "0x0131", "className": {"en": "x"}, )") + c.short_name;
        // The third row brings its own elProperties; the others get an empty list, so that the
        // name is the only thing wrong with the file.
        if (text.find("elProperties") == std::string::npos) {
            text += R"(, "elProperties": [])";
        }
        std::string bad = write("devices/0x0131.json", text + "}");
        std::string error;
        EXPECT_EQ(describe_load_mra_dir(root_.c_str(), &error), -1);
        EXPECT_EQ(error, bad + ": " + c.place);
    }
}

// Definitions that each use the next twice: converted once each, the load stays small and quick
// (expanded anew at every use, 30 links would make 2^30 data types).
TEST_F(MraLoader, AChainOfDefinitionsIsConvertedOnce)
{
    std::string defs = R"({"definitions": {"d30": {"type": "raw", "minSize": 0, "maxSize": 1})";
    // Builds d29 down to d0, each a oneOf with two references to the definition after it, ending
    // at the raw d30. The closing braces are added when the file is written.
    for (int i = 29; i >= 0; i--) {
        const std::string next = "#/definitions/d" + std::to_string(i + 1);
        defs += ", \"d" + std::to_string(i) + R"(": {"oneOf": [{"$ref": ")" + next + R"("}, {"$ref": ")" + next + "\"}]}";
    }
    write("definitions/definitions.json", defs + "}}");
    write("devices/0x0131.json", R"({"eoj": "0x0131", "elProperties": [{"epc": "0xF1", "propertyName": {"en": "x"},
        "data": {"$ref": "#/definitions/d0"}}]})");
    // Taken before the load, so the difference below counts only the data types this load added.
    const desc_pool_mark before = describe_pool_mark();
    std::string error;
    ASSERT_EQ(describe_load_mra_dir(root_.c_str(), &error), 0) << error;
    // There are 31 definitions and 60 references among them, 91 in all, so the bound leaves room
    // for one entry per reference but not for any repeated expansion.
    EXPECT_LT(describe_pool_mark().data - before.data, 100u);
    const desc_property* p = describe_find_property(0x0131, 0xF1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data->kind, desc_kind::one_of);
    // The size of d30, 1 byte at most, has to come up unchanged through all 30 links.
    EXPECT_EQ(p->data->max_size, 1);
}

// However the types are spread, one load makes at most 20000 of them.
TEST_F(MraLoader, ALoadOfTooManyDataTypesIsRefused)
{
    std::string elements;
    // Runs to 20000 inclusive, which makes 20001 elements, one more than a load may hold.
    for (int i = 0; i <= 20000; i++) {
        elements += i ? R"(,{"element":{"type":"raw"}})" : R"({"element":{"type":"raw"}})";
    }
    std::string bad = write("devices/0x0131.json", R"({"eoj": "0x0131", "elProperties": [{"epc": "0xF1",
        "propertyName": {"en": "x"}, "data": {"type": "object", "properties": [)" + elements + "]}}]}");
    std::string error;
    EXPECT_EQ(describe_load_mra_dir(root_.c_str(), &error), -1);
    // Index 20000 is the 20001st element, so the 20000 before it were accepted and the refusal
    // names the first one too many.
    EXPECT_EQ(error, bad + ": elProperties[0].data.properties[20000].element: more than 20000 data "
                           "types in one load");
    EXPECT_EQ(describe_find_property(0x0131, 0xF1), nullptr);
}
