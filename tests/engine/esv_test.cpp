// The ESV classification: every code's class, name and pairing, and the
// questions the rest of the program asks of it answered from that one table.
#include "engine/esv.hpp"

#include <gtest/gtest.h>

#include "engine/frame.hpp"
#include "engine/received_frame.hpp"
#include "engine/status.hpp"
#include "support/test_support.hpp"

namespace {

struct esv_case {
    uint8_t esv;
    const char* name; // null: unknown
    esv_class kind;
    uint8_t request; // the request it answers, 0 for none
    answer_kind reports;
};

// clang-format off
constexpr esv_case esv_cases[] = {
    // esv   name          class                    answers     reports
    { 0x60, "SetI",       esv_class::request,      0,    answer_kind::none },
    { 0x61, "SetC",       esv_class::request,      0,    answer_kind::none },
    { 0x62, "Get",        esv_class::request,      0,    answer_kind::none },
    { 0x63, "INF_REQ",    esv_class::request,      0,    answer_kind::none },
    { 0x6E, "SetGet",     esv_class::request,      0,    answer_kind::none },
    { 0x71, "Set_Res",    esv_class::response,     0x61, answer_kind::write },
    { 0x72, "Get_Res",    esv_class::response,     0x62, answer_kind::read },
    { 0x73, "INF",        esv_class::notification, 0x63, answer_kind::read },
    { 0x74, "INFC",       esv_class::notification, 0,    answer_kind::none },
    { 0x7A, "INFC_Res",   esv_class::response,     0x74, answer_kind::write },
    { 0x7E, "SetGet_Res", esv_class::response,     0x6E, answer_kind::write_then_read },
    { 0x50, "SetI_SNA",   esv_class::refusal,      0x60, answer_kind::write },
    { 0x51, "SetC_SNA",   esv_class::refusal,      0x61, answer_kind::write },
    { 0x52, "Get_SNA",    esv_class::refusal,      0x62, answer_kind::read },
    { 0x53, "INF_SNA",    esv_class::refusal,      0x63, answer_kind::read },
    { 0x5E, "SetGet_SNA", esv_class::refusal,      0x6E, answer_kind::write_then_read },
    { 0x64, nullptr,      esv_class::unknown,      0,    answer_kind::none },
    { 0x55, nullptr,      esv_class::unknown,      0,    answer_kind::none },
    { 0x7F, nullptr,      esv_class::unknown,      0,    answer_kind::none },
    { 0x00, nullptr,      esv_class::unknown,      0,    answer_kind::none },
};
// clang-format on

TEST(EsvTable, ClassNamePairingAndWhatAnAnswerReports)
{
    for (const esv_case& c : esv_cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.esv));
        EXPECT_EQ(esv_class_of(c.esv), c.kind);
        if (c.name == nullptr) {
            EXPECT_EQ(esv_name(c.esv), nullptr);
        } else {
            EXPECT_STREQ(esv_name(c.esv), c.name);
        }
        EXPECT_EQ(esv_request_of(c.esv), c.request);
        EXPECT_EQ(classify_answer(c.esv), c.reports);
        EXPECT_EQ(is_refusal_esv(c.esv), c.kind == esv_class::refusal);
        EXPECT_EQ(is_setget_answer_esv(c.esv), c.request == 0x6E);
        EXPECT_EQ(is_setget_esv(c.esv), c.esv == 0x6E || c.request == 0x6E);
    }
}

// Every request, with the answer it gets served whole and refused in part, and
// MidCheckResponse accepting exactly the answers that pair it.
TEST(EsvTable, EachRequestIsAnsweredAndCheckedByItsPairs)
{
    struct {
        uint8_t request;
        uint8_t served;  // 0: no answer
        uint8_t refused;
    } requests[] = {
        {0x60, 0x00, 0x50}, {0x61, 0x71, 0x51}, {0x62, 0x72, 0x52},
        {0x63, 0x73, 0x53}, {0x6E, 0x7E, 0x5E}, {0x74, 0x7A, 0x7A},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(testing::Message() << std::hex << int(r.request));
        EXPECT_EQ(esv_answer_of(r.request, false), r.served);
        EXPECT_EQ(esv_answer_of(r.request, true), r.refused);
        auto request = tavrisk_test::frame("10 81 12 34 0E F0 01 02 7D 01 00 01 E2 00");
        auto response = tavrisk_test::frame("10 81 12 34 02 7D 01 0E F0 01 00 00");
        request[10] = r.request;
        for (int answer = 0; answer < 256; ++answer) {
            response[10] = static_cast<uint8_t>(answer);
            bool pairs = answer != 0 && (answer == r.served || answer == r.refused);
            EXPECT_EQ(MidCheckResponse(12, response.data(), request.data()), pairs ? MID_OK : MID_ERR_PARAM)
                << std::hex << answer;
        }
    }
    // What is no request pairs nothing.
    EXPECT_EQ(esv_answer_of(0x72, false), 0);
    EXPECT_FALSE(esv_answers(0x72, 0x72));
    EXPECT_FALSE(esv_answers(0x72, 0));
}

} // namespace
