#include "text/property_decoder.hpp"

#include <gtest/gtest.h>

#include "engine/frame_view.hpp"
#include "support/test_support.hpp"

namespace {

using json = nlohmann::json;

struct decode_case {
    const char* what;
    uint32_t eoj;
    uint8_t epc;
    const char* edt;
    double factor; // what the coefficients give: 0 none known
    const char* key;
    const char* value; // the value object as JSON, "null" for none
    bool truncated;
};

// clang-format off
constexpr decode_case decode_cases[] = {
    // what                           eoj       epc   edt            factor key                                        value                                                        truncated
    { "a number in its unit",         0x013001, 0xB3, "1A",          0,     "targetTemperature",                         R"({"value":26,"unit":"°C"})",                                false },
    { "a number scaled",              0x027D01, 0xD4, "FF9C",        0,     "instantaneousChargingAndDischargingCurrent", R"({"value":-10.0,"unit":"A"})",                             false },
    { "a state",                      0x013001, 0xB0, "42",          0,     "operationMode",                             R"({"value":"0x42","state":"cooling","label":"Cooling"})",   false },
    { "a code not listed",            0x013001, 0xB0, "99",          0,     "operationMode",                             R"({"value":null,"code":"0x99","invalid":true})",            false },
    { "a special code",               0x013001, 0xBB, "7E",          0,     "roomTemperature",                           R"({"value":null,"special":"unmeasurable","label":"Unmeasurable"})", false },
    { "a code standing for a factor", 0x028801, 0xE1, "01",          0,     "unitForCumulativeElectricEnergy",           R"({"value":"0x01","scale":0.1})",                           false },
    { "an energy, its scale unknown", 0x028801, 0xE0, "000003E8",    0,     "normalDirectionCumulativeElectricEnergy",   R"({"value":1000,"scaled_by":["0xD3","0xE1"]})",             false },
    { "an energy scaled",             0x028801, 0xE0, "000003E8",    0.1,   "normalDirectionCumulativeElectricEnergy",   R"({"value":100.0,"unit":"kWh"})",                           false },
    { "a class table count",          0x0EF001, 0xD3, "000002",      0,     "selfNodeInstances",                         R"({"value":2})",                                            false },
    { "cut short of its definition",  0x027D01, 0xE2, "0012",        0,     "remainingCapacity1",                        "null",                                                      true  },
    { "nothing describes it",         0x0FF001, 0xB0, "42",          0,     "0xB0",                                      "null",                                                      false },
};
// clang-format on

TEST(PropertyDecoder, DecodesEachKindOfValueOnce)
{
    for (const decode_case& c : decode_cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> edt = tavrisk_test::frame(c.edt);
        const property_block block{c.epc, static_cast<uint8_t>(edt.size()), 0, edt};
        const double factor = c.factor;
        const uint64_t before = property_decode_count();
        decoded_property d = decode_property(c.eoj, block, [factor](std::span<const uint8_t>) { return factor; });
        EXPECT_EQ(property_decode_count() - before, 1u);
        EXPECT_EQ(d.epc, c.epc);
        EXPECT_EQ(d.key, c.key);
        EXPECT_EQ(json(d.value), json::parse(c.value));
        EXPECT_EQ(d.truncated, c.truncated);
        EXPECT_EQ(d.invalid(), d.has_value() && d.value.contains("code"));
    }
}

TEST(PropertyDecoder, AStoredValueGivesBackWhatWasDecodedWrittenTheSame)
{
    for (const decode_case& c : decode_cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> edt = tavrisk_test::frame(c.edt);
        const double factor = c.factor;
        decoded_property d = decode_property(c.eoj, {c.epc, static_cast<uint8_t>(edt.size()), 0, edt},
                                             [factor](std::span<const uint8_t>) { return factor; });
        const stored_property kept(d);
        EXPECT_EQ(kept.key(), d.key);
        EXPECT_EQ(kept.title(), d.title);
        EXPECT_EQ(kept.state(), d.state());
        EXPECT_EQ(kept.unit(), d.unit());
        EXPECT_EQ(kept.number(), d.number());
        EXPECT_EQ(kept.special(), d.special());
        EXPECT_EQ(kept.invalid(), d.invalid());
        EXPECT_TRUE(kept.same_value(d));
        // Byte for byte as the decoded tree writes it (26 stays 26, -10.0 stays -10.0).
        EXPECT_EQ(kept.value().dump(), d.value.dump());
        EXPECT_EQ(kept.decoded().value.dump(), d.value.dump());
        EXPECT_EQ(kept.plain_value().dump(), d.has_value() ? d.value["value"].dump() : "null");
    }
    std::vector<uint8_t> one = {0x1A};
    std::vector<uint8_t> other = {0x1B};
    const stored_property kept(decode_property(0x013001, {0xB3, 1, 0, one}, {}));
    EXPECT_FALSE(kept.same_value(decode_property(0x013001, {0xB3, 1, 0, other}, {})));
}

TEST(PropertyDecoder, SaysWhatTheOutputsNeedOfAValue)
{
    std::vector<uint8_t> edt = {0x00, 0x00, 0x03, 0xE8};
    decoded_property energy =
        decode_property(0x028801, {0xE0, 4, 0, edt}, [](std::span<const uint8_t>) { return 0.01; });
    EXPECT_EQ(energy.number(), 10.0);
    EXPECT_EQ(energy.unit(), "kWh");
    EXPECT_TRUE(energy.scaled_by_epc(0xD3));
    EXPECT_TRUE(energy.scaled_by_epc(0xE1));
    EXPECT_FALSE(energy.scaled_by_epc(0xE0));
    EXPECT_EQ(energy.title, "Measured cumulative amount of electric energy (normal direction)");

    std::vector<uint8_t> mode = {0x42};
    decoded_property state = decode_property(0x013001, {0xB0, 1, 0, mode}, {});
    EXPECT_EQ(state.state(), "cooling");
    EXPECT_EQ(state.number(), std::nullopt);

    std::vector<uint8_t> room = {0x7E};
    decoded_property special = decode_property(0x013001, {0xBB, 1, 0, room}, {});
    EXPECT_TRUE(special.special());
    EXPECT_EQ(special.number(), std::nullopt);
}

TEST(PropertyDecoder, CoefficientsComeFromTheSameAnswer)
{
    // A meter's answer with its coefficient (10) and unit (0x02: 0.01 kWh), and one that refuses the coefficient.
    std::vector<uint8_t> answer = tavrisk_test::frame("10 81 00 01 02 88 01 05 FF 01 72 02 D3 04 00 00 00 0A E1 01 02");
    frame_view view(answer);
    EXPECT_EQ(coefficient_in_answer(view.first_section(), 0x0288, false, 0xD3), 10.0);
    EXPECT_EQ(coefficient_in_answer(view.first_section(), 0x0288, false, 0xE1), 0.01);
    EXPECT_EQ(coefficient_in_answer(view.first_section(), 0x0288, false, 0xE0), std::nullopt);
    std::vector<uint8_t> refusal = tavrisk_test::frame("10 81 00 01 02 88 01 05 FF 01 52 01 D3 00");
    frame_view refused(refusal);
    EXPECT_EQ(coefficient_in_answer(refused.first_section(), 0x0288, true, 0xD3), 1.0);
}

} // namespace
