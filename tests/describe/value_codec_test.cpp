#include "describe/value_codec.hpp"

#include "support/test_support.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using tavrisk_test::frame;
using tavrisk_test::hex;

namespace {

// ASSERT can't be used in a function that returns a value, so EXPECT reports the class and EPC of
// a missing entry. The cast to int is needed because a uint8_t would print as a character.
const desc_data& data_of(uint16_t class_code, uint8_t epc)
{
    const desc_property* p = describe_find_property(class_code, epc);
    EXPECT_NE(p, nullptr) << std::hex << class_code << " " << int(epc);
    return *p->data;
}

std::string text_of(uint16_t class_code, uint8_t epc, std::string_view hex_bytes)
{
    // The bytes from frame are a temporary that lives to the end of the whole expression, so they
    // still exist while the decoded value is rendered.
    return describe_render_text(describe_decode(data_of(class_code, epc), frame(hex_bytes)));
}

nlohmann::json json_of(uint16_t class_code, uint8_t epc, std::string_view hex_bytes)
{
    return describe_render_json(describe_decode(data_of(class_code, epc), frame(hex_bytes)));
}

// Gives the encoded bytes as spaced hex or, for a negative result, the message after "error: ", so
// one column in the table covers both outcomes.
std::string encoded(uint16_t class_code, uint8_t epc, std::string_view text)
{
    uint8_t out[255];
    std::string error;
    int n = describe_encode_property(*describe_find_property(class_code, epc), text, out, &error);
    return n < 0 ? "error: " + error : hex(out, static_cast<size_t>(n));
}

} // namespace

TEST(ValueCodec, DecodesToTextAndJson)
{
    struct {
        uint16_t class_code;
        uint8_t epc;
        const char* edt;
        const char* text;
        const char* json;
    } cases[] = {
        {0x0130, 0x80, "30", "On", R"({"label":"On","state":"true","value":"0x30"})"},
        {0x0130, 0xB0, "42", "Cooling", R"({"label":"Cooling","state":"cooling","value":"0x42"})"},
        {0x0130, 0xB0, "44", "Dehumidification", R"({"label":"Dehumidification","state":"dehumidification","value":"0x44"})"},
        {0x0130, 0xB3, "1A", "26 \u00b0C", R"({"unit":"°C","value":26})"},
        {0x0130, 0xB3, "FD", "Undefined", R"({"label":"Undefined","special":"undefined","value":null})"},
        {0x0130, 0xBB, "F6", "-10 \u00b0C", R"({"unit":"°C","value":-10})"},
        {0x0130, 0xBB, "7E", "Unmeasurable", R"({"label":"Unmeasurable","special":"unmeasurable","value":null})"},
        {0x0130, 0xBB, "7F", "overflow", R"({"special":"overflow","value":null})"},
        {0x0130, 0xBB, "80", "underflow", R"({"special":"underflow","value":null})"},
        {0x0130, 0xB3, "", "truncated", R"({"truncated":true})"},
        {0x0130, 0xB3, "33", "invalid (0x33)", R"({"code":"0x33","invalid":true,"value":null})"},
        {0x0130, 0x80, "30 00", "extra bytes", R"({"oversized":true})"},
        {0x027E, 0xD6, "00 00 30 39", "12.345 kWh", R"({"unit":"kWh","value":12.345})"},
        {0x027E, 0xD3, "FF FF FA 24", "-1500 W", R"({"unit":"W","value":-1500})"},
        {0x027E, 0xD4, "00 7B", "12.3 A", R"({"unit":"A","value":12.3})"},
        {0x027E, 0xC0, "00 00 05", "truncated", R"({"truncated":true})"},
        {0x0290, 0xB0, "32", "50 %", R"({"unit":"%","value":50})"},
        {0x0000, 0x8E, "07 E8 02 1D", "2024-02-29", R"({"value":"2024-02-29"})"},
        {0x0000, 0x8E, "FF FF FF FF", "no data", R"({"special":"no_data","value":null})"},
        {0x0000, 0x97, "0C 1E", "12:30", R"({"value":"12:30"})"},
        {0x0279, 0xB1, "07 E8 06 01 0C 1E 00", "2024-06-01T12:30:00", R"({"value":"2024-06-01T12:30:00"})"},
        {0x0000, 0x8A, "00 00 77", "0x000077", R"({"value":"0x000077"})"},
        // A date that is no date is flagged, never shown as one.
        {0x0000, 0x98, "07 E8 0D 01", "2024-13-01", R"({"invalid":true,"value":null})"},
        // The meter's unit code is a code that stands for a factor.
        {0x0288, 0xE1, "01", "0.1", R"({"scale":0.1,"value":"0x01"})"},
        {0x0288, 0xE7, "7F FF FF FE", "Not measured", R"({"label":"Not measured","special":"no_data","value":null})"},
        {0x0288, 0xE8, "00 0A 7F FE", "R phase: 1.0 A, T phase: Not measured",
         R"({"value":{"rPhase":{"unit":"A","value":1.0},"tPhase":{"label":"Not measured","special":"no_data","value":null}}})"},
        // A count of digits is a number, not an amount in "digit".
        {0x0288, 0xD7, "06", "6 digit", R"({"value":6})"},
        {0x027E, 0xC8, "00 00 00 64 00 00 0B B8", "Minimum charging electric energy: 100 W, Maximum charging electric energy: 3000 W",
         R"({"value":{"maximumElectricPower":{"unit":"W","value":3000},"minimumElectricPower":{"unit":"W","value":100}}})"},
        {0x027E, 0xC8, "00 00 00 64 00 00", "Minimum charging electric energy: 100 W, Maximum charging electric energy: truncated (truncated)",
         R"({"truncated":true,"value":{"maximumElectricPower":{"truncated":true},"minimumElectricPower":{"unit":"W","value":100}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.class_code << " " << int(c.epc) << " " << c.edt);
        EXPECT_EQ(text_of(c.class_code, c.epc, c.edt), c.text);
        EXPECT_EQ(json_of(c.class_code, c.epc, c.edt).dump(), c.json);
    }
}

TEST(ValueCodec, BitmapFieldsAndArraysDecodeByName)
{
    // 0x02 has only bit 1 set, which turns the thermostat on; the compressor's part of the byte
    // reads 0.
    nlohmann::json j = json_of(0x0130, 0xCD, "02");
    EXPECT_EQ(j["value"]["thermostat"]["state"], "on");
    EXPECT_EQ(j["value"]["compressor"]["value"], "0x00");
    // 10 measured temperatures, one of them not measurable.
    nlohmann::json temps = json_of(0x0134, 0xD0, "14 15 16 17 18 19 1A 1B 1C 7E");
    ASSERT_EQ(temps["value"].size(), 10u);
    EXPECT_EQ(temps["value"][0]["value"], 20);
    EXPECT_EQ(temps["value"][9]["special"], "unmeasurable");
    // Three bytes of the ten needed mark the array as a whole.
    EXPECT_TRUE(json_of(0x0134, 0xD0, "14 15 16")["truncated"]);
}

TEST(ValueCodec, EncodesNamesInAnyCaseNumbersAndHex)
{
    struct {
        uint16_t class_code;
        uint8_t epc;
        const char* text;
        const char* result;
    } cases[] = {
        {0x0130, 0x80, "on", "30"},
        {0x0130, 0x80, "TRUE", "30"},
        {0x0130, 0x80, "Off", "31"},
        {0x0130, 0xB0, "cooling", "42"},
        {0x0130, 0xB0, "Cooling", "42"},
        {0x0130, 0xB0, "air circulation", "45"},
        {0x0130, 0xB3, "26", "1A"},
        {0x0130, 0xB3, "26 \u00b0C", "1A"},
        {0x0130, 0xB3, "undefined", "FD"},
        {0x0130, 0xB3, "0x1B", "1B"},
        {0x0130, 0xB3, "60", "error: value 60 is outside 0..50 \u00b0C (or one of: undefined) for Set temperature value (0xB3)"},
        {0x0130, 0xB3, "warm", "error: 'warm' is not a number (or one of: undefined) for Set temperature value (0xB3)"},
        {0x0130, 0xB0, "freezing", "error: unknown state 'freezing', expected one of: auto, cooling, heating, "
                                   "dehumidification, circulation, other for Operation mode setting (0xB0)"},
        {0x0130, 0xB0, "0x4243", "error: 0x4243 has 2 bytes, the value takes 1..1 for Operation mode setting (0xB0)"},
        {0x027E, 0xD6, "12.345", "00 00 30 39"},
        {0x027E, 0xD6, "12.3456", "error: value 12.3456 is not a multiple of 0.001 kWh for Measured cumulative amount of discharging electric energy (0xD6)"},
        {0x027E, 0xE0, "-1500", "FF FF FA 24"},
        {0x027E, 0xDA, "Discharge", "43"},
        {0x0290, 0xB0, "101", "error: value 101 is outside 0..100 % for Light level (0xB0)"},
        // An object's fields in order, each held to its own range; hex as for any value.
        {0x0290, 0xC0, "255, 128,0", "FF 80 00"},
        {0x0290, 0xC0, "0x0A0B0C", "0A 0B 0C"},
        {0x0290, 0xC0, "255,256,0", "error: green: value 256 is outside 0..255 for RGB setting for color lighting (0xC0)"},
        {0x0290, 0xC0, "255,-1,0", "error: green: value -1 is outside 0..255 for RGB setting for color lighting (0xC0)"},
        {0x0290, 0xC0, "255,128", "error: expected 3 values separated by commas (red, green, blue), or hex bytes for RGB setting for color lighting (0xC0)"},
        {0x0290, 0xC0, "1,2,3,4", "error: expected 3 values separated by commas (red, green, blue), or hex bytes for RGB setting for color lighting (0xC0)"},
        {0x0290, 0xC0, "1,,3", "error: green: no value given for RGB setting for color lighting (0xC0)"},
        {0x0290, 0xC0, "red", "error: expected 3 values separated by commas (red, green, blue), or hex bytes for RGB setting for color lighting (0xC0)"},
        {0x0000, 0x98, "2024-02-29", "07 E8 02 1D"},
        {0x0000, 0x98, "2024-13-01", "error: '2024-13-01' is not a valid value like 2024-02-29 for Current date setting (0x98)"},
        // A year of two bytes past 9999 reads as five digits and writes back from them.
        {0x0000, 0x98, "32770-01-09", "80 02 01 09"},
        {0x0000, 0x98, "65536-01-01", "error: '65536-01-01' is not a valid value like 2024-02-29 for Current date setting (0x98)"},
        {0x0000, 0x97, "12:30", "0C 1E"},
        // Numbers far beyond any range are refused before any conversion to an integer.
        {0x0130, 0xB3, "1e300", "error: value 1e300 is outside 0..50 \u00b0C (or one of: undefined) for Set temperature value (0xB3)"},
        {0x0130, 0xB3, "-1e300", "error: value -1e300 is outside 0..50 \u00b0C (or one of: undefined) for Set temperature value (0xB3)"},
        {0x027D, 0xD4, "9223372036854775808", "error: value 9223372036854775808 is outside -3276.7..3276.6 A for Measured instantaneous charging/discharging current (0xD4)"},
        {0x027E, 0xD6, "5622222222222222222222222222222222222222222222222222", "error: value 5622222222222222222222222222222222222222222222222222 is outside 0.000..999999.999 kWh for Measured cumulative amount of discharging electric energy (0xD6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.class_code << " " << int(c.epc) << " " << c.text);
        EXPECT_EQ(encoded(c.class_code, c.epc, c.text), c.result);
    }
}

TEST(ValueCodec, CheckRefusesWhatTheDescriptionDoesNotAllow)
{
    const desc_data& temp = data_of(0x0130, 0xB3);
    // 0x32 is 50, the maximum, and passes; 0x33 is one too many. An extra byte is refused here,
    // although decoding would still show the value.
    EXPECT_TRUE(describe_check(temp, frame("32")));
    EXPECT_FALSE(describe_check(temp, frame("33")));
    EXPECT_FALSE(describe_check(temp, frame("")));
    EXPECT_FALSE(describe_check(temp, frame("1A 00")));
    const desc_data& room = data_of(0x0130, 0xBB);
    EXPECT_TRUE(describe_check(room, frame("7E")));
    // With the third argument true, codes that may be reported but not set are refused, among them
    // 7F, which decodes as overflow.
    EXPECT_FALSE(describe_check(room, frame("7E"), true)) << "unmeasurable is only ever reported";
    EXPECT_TRUE(describe_check(room, frame("7F")));
    EXPECT_FALSE(describe_check(room, frame("7F"), true));
    EXPECT_FALSE(describe_check(data_of(0x0130, 0xB0), frame("47")));
}

// Every property of every described class: its default decodes to a value, passes the check,
// and reads back to the same bytes; every state of it survives encode(key) -> decode.
TEST(ValueCodec, EveryPropertyDefaultAndEveryStateRoundTrips)
{
    // Counted so that the closing checks fail if the tables come back empty or much reduced, when
    // the loops would pass without testing anything.
    size_t properties = 0, states = 0;
    for (const desc_class* c : describe_classes()) {
        for (const desc_property& p : c->properties) {
            SCOPED_TRACE(testing::Message() << std::hex << c->class_code << " " << int(p.epc) << " " << p.name.view());
            properties++;
            uint8_t def[255];
            int n = describe_default(*p.data, def);
            ASSERT_GE(n, 0);
            std::span<const uint8_t> bytes(def, static_cast<size_t>(n));
            desc_value v = describe_decode(*p.data, bytes);
            EXPECT_FALSE(v.truncated || v.oversized || v.invalid) << describe_render_text(v);
            EXPECT_TRUE(describe_check(*p.data, bytes));
            // Scalars read back from their own text, the rest from hex.
            std::string text = describe_render_text(v);
            // Only these forms are read back from their text. Other values, such as those made of
            // several fields, go back in as hex, with the spaces between the bytes removed.
            bool scalar = v.form == desc_form::number || v.form == desc_form::state ||
                          (v.form == desc_form::text && v.data->kind != desc_kind::raw);
            if (!scalar) {
                text = "0x" + hex(def, static_cast<size_t>(n));
                text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
            }
            if (n > 0) {
                uint8_t again[255];
                std::string error;
                // A state goes in by its key, as the rendered text is its label.
                int m = describe_encode(*p.data, v.form == desc_form::state ? std::string(v.state->key) : text, again, &error);
                EXPECT_EQ(m, n) << text << ": " << error;
                if (m == n) {
                    EXPECT_EQ(hex(again, static_cast<size_t>(m)), hex(def, static_cast<size_t>(n))) << text;
                }
            }
            const desc_data* d = p.data;
            // Finds the state list, which may be one alternative of a one_of value. The range is
            // evaluated once before the loop, so assigning d inside doesn't disturb it; if several
            // alternatives are state lists, the last is taken.
            for (const desc_field& alt : d->kind == desc_kind::one_of ? d->fields : std::span<const desc_field>{}) {
                if (alt.data->kind == desc_kind::state) {
                    d = alt.data;
                }
            }
            if (d->kind != desc_kind::state) {
                continue;
            }
            for (const desc_state& s : d->states) {
                uint8_t out[8];
                std::string error;
                // Encodes against the whole description and not just the list found above, so a
                // key must also be recognised beside a number alternative.
                int m = describe_encode(*p.data, s.key, out, &error);
                ASSERT_GT(m, 0) << s.key.view() << ": " << error;
                desc_value back = describe_decode(*p.data, std::span<const uint8_t>(out, static_cast<size_t>(m)));
                // Null would mean that the bytes were taken for something other than a state, such
                // as a number in range.
                ASSERT_NE(back.state, nullptr) << s.key.view();
                // Keys are unique within a state list, except where the Appendix repeats one.
                EXPECT_EQ(back.state->key, s.key);
                states++;
            }
        }
    }
    EXPECT_GT(properties, 900u);
    EXPECT_GT(states, 1000u);
}

TEST(ValueCodec, WritesAreCheckedByTheirBytesAndNamedByTheirProperty)
{
    const desc_data& date = data_of(0x0130, 0x98);
    EXPECT_TRUE(describe_check(date, frame("07 E8 02 1D")));  // 2024-02-29
    EXPECT_FALSE(describe_check(date, frame("07 E7 02 1D"))); // 2023-02-29 does not exist
    EXPECT_FALSE(describe_check(date, frame("07 E8 04 1F"))); // nor April 31
    EXPECT_TRUE(describe_check(date, frame("80 02 01 09")));  // 32770-01-09
    EXPECT_EQ(encoded(0x0130, 0xB0, "Cooling."), "42");        // a label copied with its full stop

    const desc_property& mode = *describe_find_property(0x0130, 0xB0);
    uint8_t out[255];
    std::string error;
    EXPECT_EQ(describe_encode_write(mode, "0x00", out, &error), -1);
    EXPECT_EQ(error, "0x00 is not a value that may be written to Operation mode setting (0xB0)");
    EXPECT_EQ(describe_encode_write(mode, "0x42", out, &error), 1);
    const desc_property& temperature = *describe_find_property(0x0130, 0xB3);
    EXPECT_TRUE(describe_check_write(temperature, frame("1A"), &error));
    EXPECT_FALSE(describe_check_write(temperature, frame("FD"), &error)) << "undefined is only ever reported";
    EXPECT_FALSE(describe_check_write(temperature, frame("1A 1A"), &error));
}

// Numbers no format holds are refused before any conversion to an integer (under UBSan a cast
// of 1e300 or 2^63 would stop the run), for a compiled property and for types at their extremes.
TEST(ValueCodec, HostileNumbersAreRefusedNotConverted)
{
    desc_data wide;
    wide.kind = desc_kind::number;
    wide.format = desc_format::int32;
    wide.min_size = wide.max_size = 4;
    wide.minimum = INT64_MIN;
    wide.maximum = INT64_MAX;
    wide.multiple = 0.001;
    desc_data level;
    level.kind = desc_kind::level;
    level.min_size = level.max_size = 1;
    level.minimum = INT64_MIN;
    level.maximum = INT64_MIN + 4;
    level.base = 0x31;
    const desc_property wide_property{0xF0, {}, {}, {}, {}, {}, describe_keep(wide)};
    const desc_property level_property{0xF1, {}, {}, {}, {}, {}, describe_keep(level)};
    const desc_property& temperature = *describe_find_property(0x0130, 0xB3);

    struct hostile_case {
        const desc_property* property;
        const char* text;
        const char* error; // how the refusal begins
    } cases[] = {
        {&temperature, "1e300", "value 1e300 is outside 0..50 \u00b0C"},
        {&temperature, "-1e300", "value -1e300 is outside"},
        {&temperature, "9223372036854775808", "value 9223372036854775808 is outside"},
        {&temperature, "18446744073709551616", "value 18446744073709551616 is outside"},
        {&temperature, "1e400", "'1e400' is not a number"},
        {&temperature, "inf", "'inf' is not a number"},
        {&temperature, "-infinity", "'-infinity' is not a number"},
        {&temperature, "nan", "'nan' is not a number"},
        {&wide_property, "1e300", "value 1e300 is outside"},
        {&wide_property, "9223372036854775807", "value 9223372036854775807 is outside"},
        {&wide_property, "-9.3e15", "value -9.3e15 is outside"},
        {&level_property, "9223372036854775807", "level 9223372036854775807 is outside"},
        {&level_property, "1e300", "level 1e300 is outside"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[8];
        std::string error;
        EXPECT_EQ(describe_encode_property(*c.property, c.text, out, &error), -1);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    // The extremes still encode what they hold: a level near the first, and a step of the wide number.
    uint8_t out[8];
    std::string error;
    ASSERT_EQ(describe_encode_property(level_property, std::to_string(INT64_MIN + 2), out, &error), 1) << error;
    EXPECT_EQ(out[0], 0x33);
    ASSERT_EQ(describe_encode_property(wide_property, "-1.5", out, &error), 4) << error;
    EXPECT_EQ(hex(out, 4), "FF FF FA 24");
}

// A data type with sizes its layout cannot have (as a careless load could make) is read, written
// and defaulted as invalid: never past the bytes given nor a buffer of the codec (ASan watches).
TEST(ValueCodec, TypesWithImpossibleSizesAreMarkedNotReadPast)
{
    struct bad_type {
        desc_kind kind;
        uint16_t size;
        const char* text;
    } cases[] = {
        {desc_kind::date, 9, "2024-01-01"},       {desc_kind::date, 2, "2024-01-01"},
        {desc_kind::time, 1, "12:30"},            {desc_kind::time, 200, "12:30:00"},
        {desc_kind::date_time, 65535, "2024-06-01T12:30:00"},
        {desc_kind::date_time, 5, "2024-06-01T12:30"},
        {desc_kind::number, 0, "1"},              {desc_kind::number, 12, "1"},
    };
    for (const bad_type& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " of " + std::to_string(c.size));
        desc_data d;
        d.kind = c.kind;
        d.min_size = d.max_size = c.size;
        d.maximum = 23;
        const std::vector<uint8_t> bytes(c.size, 0x01);
        desc_value v = describe_decode(d, bytes);
        EXPECT_TRUE(v.invalid);
        EXPECT_FALSE(describe_check(d, bytes));
        uint8_t out[16];
        std::string error;
        EXPECT_EQ(describe_encode(d, c.text, out, &error), -1);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(describe_default(d, out), -1);
    }
}
