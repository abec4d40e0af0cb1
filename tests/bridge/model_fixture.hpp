// A live model holding what one node answered, for the bridge's tests.
#pragma once

#include <arpa/inet.h>
#include <string_view>

#include "engine/frame_view.hpp"
#include "service/live_model.hpp"
#include "support/test_support.hpp"

namespace bridge_test {

constexpr const char* NODE_ADDRESS = "10.0.0.5";

// An air conditioner: on, cooling, set to 26 °C, 24 °C in the room; it may set
// 0x80, 0xB0 and 0xB3 and be read for those and 0xBB.
constexpr std::string_view AIRCON_ANSWER = "10 81 00 01 01 30 01 05 FF 01 72 06"
                                           " 80 01 30  B0 01 42  B3 01 1A  BB 01 18"
                                           " 9E 04 03 80 B0 B3  9F 05 04 80 B0 B3 BB";

struct model_fixture {
    live_model model;
    model_node* node = nullptr;

    // Takes each answer (hex) from the node; the object of the last one.
    model_object& take(std::initializer_list<std::string_view> answers)
    {
        const node_address address = *node_address::parse(NODE_ADDRESS, 3610);
        model_update update;
        for (std::string_view hex : answers) {
            std::vector<uint8_t> bytes = tavrisk_test::frame(hex);
            update = model.take(frame_view(bytes), address, value_origin::poll,
                                std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
        }
        node = update.node;
        return *update.object;
    }
};

} // namespace bridge_test
