// tavrisk_parse_write_value for every property definition of every class: the
// first two bytes choose the row, the rest is the text as typed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "classes/class_table.hpp"
#include "fuzz/fuzz_support.hpp"
#include "text/write_value_parser.hpp"

namespace {

std::vector<anlz_entry_t> every_row()
{
    std::vector<anlz_entry_t> rows;
    auto add_table = [&rows](const anlz_entry_t* table) {
        for (const anlz_entry_t* row = table; row != nullptr && row->epc != 0; ++row) {
            rows.push_back(*row);
        }
    };
    add_table(super_t.anlz_tbl);
    for (const device_class_t* cls : echonet_device_table) {
        if (cls != nullptr) {
            add_table(cls->anlz_tbl);
        }
    }
    // The row the command line makes for a user-defined EPC.
    rows.push_back(anlz_entry_t{0, 0xF0, 253, PROP_TYPE_BYTES, 253, 0});
    return rows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<anlz_entry_t> rows = every_row();
    tavrisk_fuzz::input_reader in{data, size};
    size_t pick = (static_cast<size_t>(in.take()) << 8 | in.take()) % rows.size();
    // The text as the command line keeps it: at most 1023 bytes, terminated.
    std::vector<char> text(in.data, in.data + (in.size < 1023 ? in.size : 1023));
    text.push_back('\0');
    uint8_t out[PROPERTY_VALUE_MAX] = {};
    uint8_t length = 0;
    // The command line checks the text first; the parser must hold either way.
    (void)tavrisk_check_write_text(text.data(), &rows[pick]);
    if (tavrisk_parse_write_value(text.data(), &rows[pick], &length, out) == 0 && length > PROPERTY_VALUE_MAX) {
        __builtin_trap();
    }
    return 0;
}
