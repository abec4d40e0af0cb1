// The text output: answers and notifications printed with their
// names, values and units, and the received-frame trace while tracing.
#pragma once

#include <cstdint>

#include "engine/received_frame.hpp"

class text_frame_output final : public frame_output {
public:
    // trace: the received-frame header trace (debug, search or all-device search).
    explicit text_frame_output(bool trace) : trace_(trace) {}
    void set_trace(bool trace) { trace_ = trace; }

    // Prints one answer by its kind: 0, the failing printer's code, or 4.
    int32_t answer(const received_frame& frame, const asked_properties& asked) override;
    // Search answers are shown by the search that follows them, not here.
    void node_found(const received_frame&) override {}
    // Prints another node's response or notification with every property its
    // class can read: 0, or nonzero when the class is unknown or a printer failed.
    int32_t notification(const received_frame& frame) override;

private:
    bool trace_;
};
