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
    // quiet: what a frame of a class outside the class table makes it say goes under DEBUG_INFO.
    void set_unknown_class_quiet(bool quiet) { unknown_class_quiet_ = quiet; }

    // Prints one answer by its kind: 0, the failing printer's code, or 4.
    int32_t answer(const received_frame& frame, const asked_properties& asked) override;
    // Search answers are shown by the search that follows them, not here.
    void node_found(const received_frame&) override {}
    // Prints another node's response or notification with every property its
    // class can read: 0, or nonzero when the class is unknown or a printer failed.
    int32_t notification(const received_frame& frame) override;

private:
    bool trace_;
    bool unknown_class_quiet_ = false;
};

// Says text, a message about a received frame of a class outside the class table: on
// the console, or, when quiet, only under DEBUG_INFO of the debug mask.
void say_of_unknown_class(bool quiet, const char* text);
