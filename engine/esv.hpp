// Service codes (ESV): what each one is (request, response, notification or
// refusal), what it does with its properties, and which answers pair which
// request. Every part that asks these questions asks this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

enum : uint8_t {
    ESV_SetI = 0x60,
    ESV_SetC = 0x61,
    ESV_Get = 0x62,
    ESV_INF_REQ = 0x63,
    ESV_SetGet = 0x6E,
    ESV_Set_Res = 0x71,
    ESV_Get_Res = 0x72,
    ESV_INF = 0x73,
    ESV_INFC = 0x74,
    ESV_INFC_Res = 0x7A,
    ESV_SetGet_Res = 0x7E,
    ESV_SetI_SNA = 0x50,
    ESV_SetC_SNA = 0x51,
    ESV_Get_SNA = 0x52,
    ESV_INF_SNA = 0x53,
    ESV_SetGet_SNA = 0x5E,
};

enum class esv_class : uint8_t { request, response, notification, refusal, unknown };

// What a request does with its properties, and so what its answers report.
enum class esv_action : uint8_t {
    none,            // a notification that asks for nothing (INFC)
    read,            // Get, INF_REQ and their answers
    write,           // SetI, SetC and their answers; INFC_Res, which acknowledges an INFC
    write_then_read, // SetGet and its answers
};

struct esv_row {
    uint8_t esv;
    const char* name;
    esv_class kind;
    esv_action action;
    uint8_t request; // an answer: the request it answers; 0 for none
    uint8_t answer;  // a request: its answer when every property is served; 0 for none (SetI)
    uint8_t refused; // a request: its answer when one is not
};

// clang-format off
inline constexpr esv_row esv_table[] = {
    // esv            name          kind                     action                       request      answer          refused
    { ESV_SetI,       "SetI",       esv_class::request,      esv_action::write,           0,           0,              ESV_SetI_SNA   },
    { ESV_SetC,       "SetC",       esv_class::request,      esv_action::write,           0,           ESV_Set_Res,    ESV_SetC_SNA   },
    { ESV_Get,        "Get",        esv_class::request,      esv_action::read,            0,           ESV_Get_Res,    ESV_Get_SNA    },
    { ESV_INF_REQ,    "INF_REQ",    esv_class::request,      esv_action::read,            0,           ESV_INF,        ESV_INF_SNA    },
    { ESV_SetGet,     "SetGet",     esv_class::request,      esv_action::write_then_read, 0,           ESV_SetGet_Res, ESV_SetGet_SNA },
    { ESV_Set_Res,    "Set_Res",    esv_class::response,     esv_action::write,           ESV_SetC,    0,              0              },
    { ESV_Get_Res,    "Get_Res",    esv_class::response,     esv_action::read,            ESV_Get,     0,              0              },
    { ESV_INF,        "INF",        esv_class::notification, esv_action::read,            ESV_INF_REQ, 0,              0              },
    { ESV_INFC,       "INFC",       esv_class::notification, esv_action::none,            0,           ESV_INFC_Res,   ESV_INFC_Res   },
    { ESV_INFC_Res,   "INFC_Res",   esv_class::response,     esv_action::write,           ESV_INFC,    0,              0              },
    { ESV_SetGet_Res, "SetGet_Res", esv_class::response,     esv_action::write_then_read, ESV_SetGet,  0,              0              },
    { ESV_SetI_SNA,   "SetI_SNA",   esv_class::refusal,      esv_action::write,           ESV_SetI,    0,              0              },
    { ESV_SetC_SNA,   "SetC_SNA",   esv_class::refusal,      esv_action::write,           ESV_SetC,    0,              0              },
    { ESV_Get_SNA,    "Get_SNA",    esv_class::refusal,      esv_action::read,            ESV_Get,     0,              0              },
    { ESV_INF_SNA,    "INF_SNA",    esv_class::refusal,      esv_action::read,            ESV_INF_REQ, 0,              0              },
    { ESV_SetGet_SNA, "SetGet_SNA", esv_class::refusal,      esv_action::write_then_read, ESV_SetGet,  0,              0              },
};
// clang-format on

// Row index + 1 of every code, 0 for none: a lookup on the receive path costs one load.
inline constexpr std::array<uint8_t, 256> esv_index = [] {
    std::array<uint8_t, 256> index{};
    for (size_t i = 0; i < std::size(esv_table); ++i) {
        index[esv_table[i].esv] = static_cast<uint8_t>(i + 1);
    }
    return index;
}();

// What a code no row names is.
inline constexpr esv_row unknown_esv{0, nullptr, esv_class::unknown, esv_action::none, 0, 0, 0};

// The row of esv, or unknown_esv. (By index, never by comparing pointers, so
// that the compiler can check the table whatever the build's options.)
constexpr const esv_row& esv_row_of(uint8_t esv)
{
    return esv_index[esv] != 0 ? esv_table[esv_index[esv] - 1] : unknown_esv;
}

constexpr esv_class esv_class_of(uint8_t esv) { return esv_row_of(esv).kind; }

// "Get_Res", or null for an unknown code.
constexpr const char* esv_name(uint8_t esv) { return esv_row_of(esv).name; }

constexpr esv_action esv_action_of(uint8_t esv) { return esv_row_of(esv).action; }

// The request an answer answers (INF answers an INF_REQ); 0 for none.
constexpr uint8_t esv_request_of(uint8_t answer) { return esv_row_of(answer).request; }

// The answer a request gets when refused is false, else its refusal; 0 when it gets none.
constexpr uint8_t esv_answer_of(uint8_t request, bool refused)
{
    const esv_row& row = esv_row_of(request);
    return refused ? row.refused : row.answer;
}

// True when answer is one a request with ESV request may be answered with.
constexpr bool esv_answers(uint8_t answer, uint8_t request) { return request != 0 && esv_request_of(answer) == request; }

// The code ranges by their high nibble, which is how a frame of an unknown ESV is still sorted.
constexpr bool esv_in_request_range(uint8_t esv) { return (esv & 0xF0) == 0x60; }
constexpr bool esv_in_answer_range(uint8_t esv) { return (esv & 0xF0) == 0x70; }
constexpr bool esv_in_refusal_range(uint8_t esv) { return (esv & 0xF0) == 0x50; }

// The table's invariants: each code in its range, each answer pointing back at its request.
constexpr bool esv_table_consistent()
{
    for (size_t i = 0; i < std::size(esv_table); ++i) {
        const esv_row& row = esv_table[i];
        bool in_range = row.kind == esv_class::request   ? esv_in_request_range(row.esv)
                        : row.kind == esv_class::refusal ? esv_in_refusal_range(row.esv)
                                                         : esv_in_answer_range(row.esv);
        if (!in_range || esv_index[row.esv] != i + 1) {
            return false; // out of its range, or a code named twice
        }
        const esv_row& asked = esv_row_of(row.request);
        if (row.request != 0 && asked.answer != row.esv && asked.refused != row.esv) {
            return false;
        }
        for (uint8_t answer : {row.answer, row.refused}) {
            if (answer != 0 && esv_request_of(answer) != row.esv) {
                return false;
            }
        }
    }
    return true;
}
static_assert(esv_table_consistent());
