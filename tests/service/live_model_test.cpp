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
    EXPECT_EQ(one.object_count(), model_budget{}.objects_per_node);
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

namespace {

// One frame from one sender at a time (seconds after heard_at).
struct timed_frame {
    uint8_t sender; // 10.0.0.<sender>
    int seconds;
    const char* hex;
};

struct budget_case {
    const char* name;
    model_budget budget;      // total_bytes 0: room for two and a half nodes of AIRCON
    std::vector<uint8_t> configured;
    std::vector<timed_frame> frames;
    std::vector<uint8_t> kept; // senders still in the model, in its order
    std::array<uint64_t, MODEL_REFUSALS> refused;
    uint64_t evicted;
};

node_address sender_address(uint8_t sender) { return node_address::ipv4(htonl(0x0A000000u | sender), 3610); }

model_budget budget_of(size_t nodes, size_t objects, size_t value_bytes, size_t total)
{
    model_budget budget;
    budget.nodes = nodes;
    budget.objects_per_node = objects;
    budget.value_bytes_per_object = value_bytes;
    budget.total_bytes = total;
    return budget;
}

constexpr const char* HEATER = "10 81 00 01 01 30 02 05 FF 01 72 01 80 01 30";

TEST(LiveModel, ItsBudgetEvictsTheLeastRecentlyHeardUnknownObjectsAndCountsWhatItRefuses)
{
    // What one node with AIRCON's object costs, for the cases bounded by bytes.
    live_model scratch;
    take(scratch, AIRCON);
    const size_t one_node = scratch.held_bytes();
    using r = std::array<uint64_t, MODEL_REFUSALS>; // nodes, objects, value_bytes, total_bytes
    const budget_case cases[] = {
        {"a configured node stays, the unknown one gives way", budget_of(2, 64, 4096, 1u << 30), {1},
         {{1, 0, AIRCON}, {2, 1, AIRCON}, {3, 2, AIRCON}}, {1, 3}, r{0, 0, 0, 0}, 1},
        {"the node heard longest ago gives way", budget_of(2, 64, 4096, 1u << 30), {},
         {{1, 0, AIRCON}, {2, 1, AIRCON}, {1, 2, AIRCON}, {3, 3, AIRCON}}, {1, 3}, r{0, 0, 0, 0}, 1},
        {"configured nodes are never evicted for another", budget_of(1, 64, 4096, 1u << 30), {1, 2},
         {{1, 0, AIRCON}, {2, 1, AIRCON}}, {1}, r{1, 0, 0, 0}, 0},
        {"an object beyond the node's share is refused", budget_of(8, 1, 4096, 1u << 30), {},
         {{1, 0, AIRCON}, {1, 1, HEATER}}, {1}, r{0, 1, 0, 0}, 0},
        {"values beyond the object's bytes are refused", budget_of(8, 64, 2, 1u << 30), {},
         {{1, 0, AIRCON}}, {1}, r{0, 0, 1, 0}, 0},
        {"the bytes of the model evict the oldest object", budget_of(8, 64, 4096, 0), {},
         {{1, 0, AIRCON}, {2, 1, AIRCON}, {3, 2, AIRCON}}, {2, 3}, r{0, 0, 0, 0}, 1},
        {"bytes no unknown object can free are refused", budget_of(8, 64, 4096, 0), {1, 2, 3},
         {{1, 0, AIRCON}, {2, 1, AIRCON}, {3, 2, AIRCON}}, {1, 2, 3}, r{0, 0, 0, 1}, 0},
    };
    for (const budget_case& c : cases) {
        SCOPED_TRACE(c.name);
        live_model model;
        model_budget budget = c.budget;
        if (budget.total_bytes == 0) {
            budget.total_bytes = one_node * 5 / 2;
        }
        model.set_budget(budget);
        std::vector<node_address> configured;
        for (uint8_t sender : c.configured) {
            configured.push_back(sender_address(sender));
        }
        model.set_configured(configured);
        size_t removed = 0;
        model.set_removals({[&](const model_node&, const model_object&) { ++removed; }, {}});
        for (const timed_frame& f : c.frames) {
            std::vector<uint8_t> bytes = tavrisk_test::frame(f.hex);
            (void)model.take(frame_view(bytes), sender_address(f.sender), value_origin::announcement,
                             heard_at + std::chrono::seconds(f.seconds));
        }
        std::vector<uint8_t> kept;
        for (const auto& node : model.nodes()) {
            kept.push_back(static_cast<uint8_t>(ntohl(node->address.ipv4_address()) & 0xFF));
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(model.counters().refused, c.refused);
        EXPECT_EQ(model.counters().evicted, c.evicted);
        EXPECT_EQ(removed, c.evicted);
        EXPECT_LE(model.held_bytes(), budget.total_bytes);
    }
}

TEST(LiveModel, ASmallerBudgetEvictsAtOnceAndTheBytesComeBackToNothing)
{
    live_model model;
    for (uint8_t sender = 1; sender <= 6; ++sender) {
        std::vector<uint8_t> bytes = tavrisk_test::frame(AIRCON);
        (void)model.take(frame_view(bytes), sender_address(sender), value_origin::poll,
                         heard_at + std::chrono::seconds(sender));
    }
    const size_t six = model.held_bytes();
    model_budget smaller;
    smaller.nodes = 2;
    model.set_budget(smaller);
    ASSERT_EQ(model.nodes().size(), 2u);
    EXPECT_EQ(ntohl(model.nodes()[0]->address.ipv4_address()) & 0xFF, 5u); // the two heard last
    EXPECT_EQ(model.counters().evicted, 4u);
    EXPECT_EQ(model.held_bytes(), six / 3);
    smaller.nodes = 0;
    model.set_budget(smaller);
    EXPECT_EQ(model.held_bytes(), 0u);
}

TEST(LiveModel, AnInstanceListBeyondTheBudgetNeverEvictsTheNodeProfileThatListsIt)
{
    live_model scratch;
    take(scratch, AIRCON);
    live_model model;
    model_budget budget;
    budget.total_bytes = scratch.held_bytes() * 2;
    model.set_budget(budget);
    // Eight objects listed: the budget holds a few of them beside the profile.
    model_update update = take(model, "10 81 00 01 0E F0 01 05 FF 01 72 01 D6 19 08"
                                      " 01 30 01 01 30 02 01 30 03 01 30 04 01 30 05 01 30 06 01 30 07 01 30 08");
    ASSERT_NE(update.object, nullptr);
    ASSERT_EQ(model.nodes().size(), 1u);
    const model_node& node = *model.nodes()[0];
    EXPECT_EQ(node.find(0x0EF001), update.object);
    EXPECT_NE(update.object->value(0xD6), nullptr);
    EXPECT_GT(model.counters().evicted, 0u);
    EXPECT_LT(node.objects.size(), 9u);
    EXPECT_LE(model.held_bytes(), budget.total_bytes);
}

} // namespace
