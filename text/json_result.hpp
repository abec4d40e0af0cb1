// Received frames as JSON Lines: one object per answer or notification, with
// its time, source, header fields and every property decoded by its
// definition, through the same tables as the text printers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/object_model.hpp"
#include "engine/received_frame.hpp"
#include "describe/name_tables.hpp"

// The JSON object (one line, no line end) of the frame's first length bytes,
// received at the given time; empty when no line could be built (no whole
// header, or no memory).
std::string json_frame_line(const uint8_t* frame, int32_t length, const frame_source& source,
                            std::chrono::system_clock::time_point received_at);
std::string json_frame_line(const received_frame& frame);
// The object that line holds, for outputs that show the same values otherwise;
// null when the frame has no whole header.
nlohmann::ordered_json json_frame_object(const received_frame& frame);

// A decoded value (length bytes of value, in host form) laid out by its type
// code as the JSON object {"value": ..., "unit": ...}, with the unit of the
// name row where the layout shows one; count is the definition's element count.
std::string json_decoded_value(uint8_t type, int count, std::span<const uint8_t, PROPERTY_VALUE_MAX> value,
                               int length, const name_entry_t* name);

// The object of one property read and decoded (edt: its bytes): "epc", "name" (the
// catalogue's key), "title", "pdc", "edt" and the value, or the marker why it has none.
struct decoded_property;
nlohmann::ordered_json json_reading(const decoded_property& decoded, std::span<const uint8_t> edt);

// The object of a node profile's search answer, its "instances" taken from the
// instance list pages (0xD5) of the node's other answer where there is one.
nlohmann::ordered_json json_node_object(const received_frame& answer, const received_frame* pages);

// Writes the frame's line to standard output. 0, or -1 when no line could be built.
int32_t print_json_frame(const received_frame& frame);
// Writes the line of json_node_object. 0, or -1 when no line could be built.
int32_t print_json_node(const received_frame& answer, const received_frame* pages);

// JSON Lines on standard output: one line per received frame, whatever its
// role; the node's own looped-back multicast is left out.
class json_lines_output final : public frame_output {
public:
    int32_t answer(const received_frame& frame, const asked_properties&) override
    {
        (void)print_json_frame(frame);
        return 0;
    }
    void node_found(const received_frame& frame) override { (void)print_json_frame(frame); }
    int32_t notification(const received_frame& frame) override
    {
        (void)print_json_frame(frame);
        return 0;
    }
    bool shows_own_frames() const override { return false; }
    bool lists_every_instance() const override { return true; }
    void node_with_pages(const received_frame& answer, const received_frame* pages) override
    {
        (void)print_json_node(answer, pages);
    }
};
