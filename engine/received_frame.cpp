#include "engine/received_frame.hpp"

#include "engine/frame.hpp"

answer_kind classify_answer(uint8_t esv)
{
    // A request, and an INFC that asks for nothing, report no results.
    if (esv_class_of(esv) == esv_class::request) {
        return answer_kind::none;
    }
    switch (esv_action_of(esv)) {
    case esv_action::write: return answer_kind::write;
    case esv_action::read: return answer_kind::read;
    case esv_action::write_then_read: return answer_kind::write_then_read;
    case esv_action::none: break;
    }
    return answer_kind::none;
}

frame_source frame_source_from(const node_address& sender, bool tcp)
{
    return {sender.node(), sender.port, tcp};
}
