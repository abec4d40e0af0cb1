// Output a person can scan: one line per received property with the time,
// the sender, the object and its class, the property's name and its value
// with its unit, the same decoded values the JSON output carries.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/received_frame.hpp"

class brief_output final : public frame_output {
public:
    int32_t answer(const received_frame& frame, const asked_properties&) override;
    void node_found(const received_frame& frame) override;
    int32_t notification(const received_frame& frame) override;
    bool shows_own_frames() const override { return false; }
    bool lists_every_instance() const override { return true; }
    void node_with_pages(const received_frame& answer, const received_frame* pages) override;
};

// The lines brief_output prints for one frame (each ends in a line end).
std::string brief_lines(const received_frame& frame);

// What one property of a JSON line says: its value with its unit (a state by
// its label), the raw bytes when it has no decoded value, or what became of a write.
std::string brief_value_text(const nlohmann::ordered_json& property, bool write_section);
