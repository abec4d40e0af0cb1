#include "service/live_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.hpp"

namespace {

using clock_type = std::chrono::system_clock;

const clock_type::time_point heard_at = clock_type::time_point(std::chrono::seconds(1700000000));

model_update take(live_model& model, std::string_view hex, value_origin origin = value_origin::poll,
                  in_addr_t address = 0x0500000A)
{
    std::vector<uint8_t> bytes = tavrisk_test::frame(hex);
    return model.take(frame_view(bytes), node_address::ipv4(address, 3610), origin, heard_at);
}

bool has(const std::vector<uint8_t>& epcs, uint8_t epc) { return std::find(epcs.begin(), epcs.end(), epc) != epcs.end(); }

constexpr const char* AIRCON = "10 81 00 01 01 30 01 05 FF 01 72 03 80 01 30 B0 01 42 B3 01 1A";

TEST(LiveModel, KeepsTheDecodedValueBesideTheBytes)
{
    live_model model;
    model_update update = take(model, AIRCON, value_origin::poll);
    ASSERT_NE(update.object, nullptr);
    const model_value* mode = update.object->value(0xB0);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->edt, std::vector<uint8_t>{0x42});
    EXPECT_EQ(mode->decoded.key(), "operationMode");
    EXPECT_EQ(mode->decoded.state(), "cooling");
    EXPECT_EQ(mode->origin, value_origin::poll);
    EXPECT_EQ(mode->at, heard_at);
    EXPECT_EQ(update.object->value(0xB3)->decoded.number(), 26.0);
    EXPECT_EQ(update.object->value(0xB3)->decoded.unit(), "\u00b0C");
}

TEST(LiveModel, DecodesOnlyWhatChanged)
{
    live_model model;
    uint64_t before = property_decode_count();
    take(model, AIRCON);
    EXPECT_EQ(property_decode_count() - before, 3u);
    // The same answer again: nothing to decode.
    before = property_decode_count();
    model_update same = take(model, AIRCON);
    EXPECT_EQ(property_decode_count() - before, 0u);
    EXPECT_TRUE(same.changed.empty());
    // One value announced anew: that one alone.
    before = property_decode_count();
    model_update changed = take(model, "10 81 00 00 01 30 01 05 FF 01 73 01 B3 01 1B", value_origin::announcement);
    EXPECT_EQ(property_decode_count() - before, 1u);
    EXPECT_EQ(changed.changed, std::vector<uint8_t>{0xB3});
    EXPECT_EQ(changed.object->value(0xB3)->decoded.number(), 27.0);
    EXPECT_EQ(changed.object->value(0xB3)->origin, value_origin::announcement);
}

TEST(LiveModel, AChangedCoefficientRescalesTheMetersEnergy)
{
    live_model model;
    // The energy before the meter's coefficient and unit are known: a count that names them.
    model_update first = take(model, "10 81 00 01 02 88 01 05 FF 01 72 01 E0 04 00 00 03 E8");
    const model_value* energy = first.object->value(0xE0);
    ASSERT_NE(energy, nullptr);
    EXPECT_EQ(energy->decoded.number(), 1000.0);
    EXPECT_EQ(energy->decoded.unit(), "");
    // Coefficient 1 and unit 0.1 kWh arrive: the kept count is scaled, and counts as changed.
    uint64_t before = property_decode_count();
    model_update scale = take(model, "10 81 00 01 02 88 01 05 FF 01 72 02 D3 04 00 00 00 01 E1 01 01");
    EXPECT_EQ(property_decode_count() - before, 3u); // the two coefficients and the energy again
    EXPECT_TRUE(has(scale.changed, 0xE0));
    EXPECT_EQ(energy->decoded.number(), 100.0);
    EXPECT_EQ(energy->decoded.unit(), "kWh");
    // A new count alone is scaled by the coefficients the model keeps.
    take(model, "10 81 00 00 02 88 01 05 FF 01 73 01 E0 04 00 00 07 D0", value_origin::announcement);
    EXPECT_EQ(energy->decoded.number(), 200.0);
    // The unit changes to 0.01 kWh: the energy follows without being heard again.
    model_update unit = take(model, "10 81 00 00 02 88 01 05 FF 01 73 01 E1 01 02", value_origin::announcement);
    EXPECT_TRUE(has(unit.changed, 0xE0));
    EXPECT_EQ(energy->decoded.number(), 20.0);
}

TEST(LiveModel, StaysBoundedWhateverTheSendersAre)
{
    live_model model;
    for (uint32_t sender = 1; sender <= MODEL_NODES_MAX + 40; ++sender) {
        take(model, AIRCON, value_origin::poll, htonl(0x0A000000 | sender));
    }
    EXPECT_EQ(model.nodes().size(), MODEL_NODES_MAX);
    // One node claiming ever more objects (two classes of 255 instances) keeps at most its share.
    live_model one;
    for (uint8_t class_byte : {0x30, 0x31}) {
        for (uint32_t instance = 1; instance <= 255; ++instance) {
            std::string hex = "10 81 00 01 01 " +
                              tavrisk_test::hex(std::vector<uint8_t>{class_byte, static_cast<uint8_t>(instance)}) +
                              " 05 FF 01 72 01 80 01 30";
            take(one, hex);
        }
    }
    EXPECT_EQ(one.object_count(), MODEL_OBJECTS_MAX);
}

} // namespace

TEST(LiveModel, ItsJsonInPiecesStaysWholeWhileTheModelGrows)
{
    live_model model;
    take(model, AIRCON);
    model_json_pieces pieces(model);
    std::string text;
    // Between pieces, new objects and new nodes arrive: every piece is still placed right.
    for (uint32_t step = 0; step < 64 && pieces.next(&text); ++step) {
        const std::string eoj = tavrisk_test::hex(std::vector<uint8_t>{0x01, 0x30, static_cast<uint8_t>(step + 2)});
        take(model, "10 81 00 01 " + eoj + " 05 FF 01 72 01 80 01 30", value_origin::poll,
             htonl(0x0A000000 | (step % 3 + 1)));
    }
    EXPECT_FALSE(pieces.next(&text));
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_GE(parsed["nodes"].size(), 1u);
    EXPECT_EQ(parsed["nodes"][0]["objects"][0]["eoj"], "0x013001");
}
