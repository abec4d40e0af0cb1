// Commands from the broker become bytes only when every value is one the
// object takes; anything else is refused with the reason, and nothing is sent.
#include <gtest/gtest.h>

#include "bridge/model_fixture.hpp"
#include "bridge/set_command.hpp"

namespace {

using bridge_test::AIRCON_ANSWER;
using bridge_test::model_fixture;

// One row of the table below. When bytes is null, because must be set, since the loop then
// searches the refusal for it.
struct single_case {
    const char* key;
    const char* payload;
    const char* bytes;   // hex when written, null when refused
    const char* because; // a part of the refusal
};

TEST(SetCommand, AValueOfOnePropertyBecomesItsBytesOrIsRefusedWithTheReason)
{
    model_fixture fixture;
    const model_object& aircon = fixture.take({AIRCON_ANSWER});
    // A value may be a number, a number with its unit, a state name or raw hex. 26 becomes 0x1A,
    // while 0x1B is taken as the byte itself. Raw hex gets no way round the range: 0x33 is 51 and
    // is refused just as "51" is. "undefined" is understood as 0xFD, yet may not be written. State
    // names match regardless of case and of a final dot.
    const single_case cases[] = {
        {"targetTemperature", "26", "1A", nullptr},
        {"targetTemperature", "26 °C", "1A", nullptr},
        {"0xB3", "0x1B", "1B", nullptr},
        {"operationMode", "Cooling", "42", nullptr},
        {"operationStatus", "false", "31", nullptr},
        {"targetTemperature", "51", nullptr, "outside 0..50"},
        {"targetTemperature", "25.5", nullptr, "not a multiple"},
        {"targetTemperature", "warm", nullptr, "not a number"},
        {"targetTemperature", "0x1B1B", nullptr, "has 2 bytes"},
        {"operationMode", "turbo", nullptr, "unknown state 'turbo'"},
        {"operationMode", "cooling.", "42", nullptr},
        {"operationMode", "0x00", nullptr, "0x00 is not a value that may be written to Operation mode setting"},
        {"targetTemperature", "0x33", nullptr, "0x33 is not a value that may be written"},
        {"targetTemperature", "undefined", nullptr, "0xFD is not a value that may be written"},
        {"operationStatus", "0x00", nullptr, "0x00 is not a value that may be written"},
        {"operationMode", "", nullptr, "no value given"},
        {"roomTemperature", "20", nullptr, "cannot be set"},
        {"0x8F", "0x41", nullptr, "cannot be set"},
        {"fanSpeed", "3", nullptr, "no property fanSpeed"},
        {"0x7F", "0x00", nullptr, "no property 0x7F"},
    };
    for (const single_case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.payload);
        set_command command = parse_property_set(aircon, c.key, c.payload);
        // A single set yields one item even when the property is unknown, and the checks below
        // read items[0], so the test must stop here if it is absent.
        ASSERT_EQ(command.items.size(), 1u);
        EXPECT_EQ(command.writable(), c.bytes != nullptr) << command.items[0].refusal;
        if (c.bytes != nullptr) {
            EXPECT_EQ(tavrisk_test::hex(command.items[0].bytes), c.bytes);
        } else {
            EXPECT_NE(command.items[0].refusal.find(c.because), std::string::npos) << command.items[0].refusal;
        }
    }
}

TEST(SetCommand, AnObjectOfSeveralIsWrittenWholeOrNotAtAll)
{
    model_fixture fixture;
    const model_object& aircon = fixture.take({AIRCON_ANSWER});

    set_command both = parse_object_set(aircon, R"({"operationMode":"heating","targetTemperature":22,"operationStatus":true})");
    ASSERT_TRUE(both.writable());
    ASSERT_EQ(both.items.size(), 3u);
    std::string written;
    for (const command_item& item : both.items) {
        written += epc_text(item.epc) + "=" + tavrisk_test::hex(item.bytes) + " ";
    }
    // The items keep the order of the payload, not that of the property codes. Heating is 0x43,
    // true is 0x30 and 22 is 0x16.
    EXPECT_EQ(written, "0xB0=43 0x80=30 0xB3=16 ");

    // The good item carries no refusal of its own, but the command as a whole is not writable
    // because of the other one.
    set_command one_bad = parse_object_set(aircon, R"({"operationMode":"heating","targetTemperature":99})");
    EXPECT_FALSE(one_bad.writable());
    EXPECT_TRUE(one_bad.items[0].refusal.empty());
    EXPECT_NE(one_bad.items[1].refusal.find("outside"), std::string::npos);

    // The last payload names one property twice, by name and by code, with different values. The
    // empty object is refused too, as it asks for nothing.
    const char* malformed[] = {"", "not json", "[1,2]", "{}", R"({"targetTemperature":[26]})",
                               R"({"targetTemperature":26,"0xB3":27})"};
    for (const char* payload : malformed) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(parse_object_set(aircon, payload).writable());
    }
    EXPECT_FALSE(parse_object_set(aircon, std::string(COMMAND_PAYLOAD_MAX + 1, ' ')).writable());
}

TEST(SetCommand, NothingIsWrittenBeforeTheObjectsMapsAreKnown)
{
    model_fixture fixture;
    // This announcement carries only 0x80. Without the property maps nothing says whether the
    // object accepts a write, so even a valid value for operationStatus is refused.
    const model_object& bare = fixture.take({"10 81 00 01 01 30 01 05 FF 01 72 01 80 01 30"});
    set_command command = parse_property_set(bare, "operationStatus", "false");
    EXPECT_FALSE(command.writable());
    EXPECT_NE(command.items[0].refusal.find("maps are not known"), std::string::npos);
}

} // namespace
