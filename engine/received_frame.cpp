#include "engine/received_frame.hpp"

#include "engine/frame.hpp"

answer_kind classify_answer(uint8_t esv)
{
    switch (esv) {
    case ESV_SetI_SNA:
    case ESV_SetC_SNA:
    case ESV_Set_Res:
    case ESV_INFC_Res: return answer_kind::write;
    case ESV_Get_SNA:
    case ESV_INF_SNA:
    case ESV_Get_Res:
    case ESV_INF: return answer_kind::read;
    case ESV_SetGet_SNA:
    case ESV_SetGet_Res: return answer_kind::write_then_read;
    default: return answer_kind::none;
    }
}

frame_source frame_source_from(const node_address& sender, bool tcp)
{
    return {sender.node(), sender.port, tcp};
}
