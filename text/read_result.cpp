// Decoding and printing of received property values. Every walk over the
// frame is bounded by the bytes received; values are decoded from a cleared
// copy of the received EDT, so bytes that did not arrive read as zero.
#include "text/read_result.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/bytes.hpp"
#include "engine/console.hpp"
#include "engine/date_time.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_type.hpp"
#include "engine/request_builder.hpp"
#include "engine/status.hpp"
#include "engine/value_conversion.hpp"
#include "text/decoded_value.hpp"

namespace {

// 1 + 84 x 3 bytes: the list goes on in the next 0xD5 property.
constexpr uint8_t FULL_INSTANCE_LIST = 253;

// ---- finding and decoding -------------------------------------------------

enum class block_search { found, no_data, absent };

// The property with epc; after (if given) skips those whose EDT position (from
// the first block) is not past it, so that a repeated search always moves
// forward. In a SetGet answer only the get section counts.
block_search find_property_block(const frame_view& view, uint32_t epc, const uint16_t* after, property_block& found)
{
    // The ESV is read straight from the view, so a caller must have tested has_header first, as
    // recv_device_prop_get and tavrisk_read_result do.
    std::optional<block_section> section =
        is_setget_answer_esv(*view.esv()) ? view.get_section() : view.first_section();
    if (!section) {
        return block_search::absent;
    }
    for (const property_block& block : *section) {
        if (block.epc != epc) {
            continue;
        }
        // An empty block with this EPC ends the search at once, before after is looked at and even
        // if a later block of the same EPC holds data.
        if (block.pdc == 0) {
            return block_search::no_data;
        }
        // Positions count from the first block, and EDT starts behind its EPC and PDC bytes, so a
        // start position of 0 skips nothing. The strict comparison keeps the block found last time
        // from being found again.
        if (after == nullptr || *after < block.edt_pos - FRAME_OFF_BLOCKS) {
            found = block;
            return block_search::found;
        }
    }
    return block_search::absent;
}

// ---- value layouts ----------------------------------------------------------

struct value_view : decoded_value {
    const char* unit; // null: the formats without unit
};

// The format strings use %lu and %ld, whose arguments must be of type long, while uint32_t can be
// a different type. sl goes through int32_t to keep the sign: 0xFFFFFFFF becomes -1 even where
// long has 64 bits.
unsigned long ul(uint32_t value) { return value; }
long sl(uint32_t value) { return static_cast<int32_t>(value); }

void print_break(int i)
{
    // The break goes before each row but the first, so a value ends without one and
    // print_decoded_property adds the closing newline.
    if (i != 0) {
        console_printf("\n");
    }
}

void print_hex_byte(unsigned value) { console_printf("%02X", value); }

void print_u32_blank(uint32_t value, const char* unit)
{
    // The three unsigned printers differ only in what follows the number: a blank, nothing or a
    // comma. 300 with unit W prints as "300[W](0x0000012C)", with 300 right-aligned to ten places.
    if (unit != nullptr) {
        console_printf("%10lu[%s](0x%08lX) ", ul(value), unit, ul(value));
    } else {
        console_printf("%10lu(0x%08lX) ", ul(value), ul(value));
    }
}

void print_u32_bare(uint32_t value, const char* unit)
{
    if (unit != nullptr) {
        console_printf("%10lu[%s](0x%08lX)", ul(value), unit, ul(value));
    } else {
        console_printf("%10lu(0x%08lX)", ul(value), ul(value));
    }
}

void print_u32_comma(uint32_t value, const char* unit)
{
    if (unit != nullptr) {
        console_printf("%10lu[%s](0x%08lX),", ul(value), unit, ul(value));
    } else {
        console_printf("%10lu(0x%08lX),", ul(value), ul(value));
    }
}

void print_s32_blank(uint32_t value, const char* unit)
{
    // The decimal is signed while the hex shows the same 32 bits unsigned: 0xFFFFFFFE prints as
    // -2(0xFFFFFFFE).
    if (unit != nullptr) {
        console_printf("%10ld[%s](0x%08lX) ", sl(value), unit, ul(value));
    } else {
        console_printf("%10ld(0x%08lX) ", sl(value), ul(value));
    }
}

void print_byte_field(unsigned value) { console_printf("%4d(0x%02X) ", static_cast<int>(value), value); }

void print_b16_field(int value) { console_printf("%5d(0x%04X) ", value, static_cast<unsigned>(value)); }

// 0x01, 0x11 with a unit: four bytes a line.
void print_bytes_with_unit(const value_view& v)
{
    // The unit goes straight to %s, so it must not be null; print_integers calls this only when
    // there is one. Six bytes give a row of four and a row of two.
    for (int i = 0; i < v.length; ++i) {
        if (i % 4 == 0) {
            print_break(i);
            console_printf("      ");
        }
        console_printf("%4d[%s](0x%02X) ", static_cast<int>(v.u8(i)), v.unit, v.u8(i));
    }
}

// Hex digit pairs, 32 bytes a line, each line after prefix.
void print_hex_rows(const value_view& v, const char* prefix)
{
    for (int i = 0; i < v.length; ++i) {
        if (i % 32 == 0) {
            print_break(i);
            console_puts(prefix);
        }
        print_hex_byte(v.u8(i));
    }
}

// 0x02, 0x12: eight numbers a line; the hex shows the raw 16 bits.
void print_16bit_rows(const value_view& v, bool is_signed)
{
    for (int i = 0; v.fits(i, 2); i += 2) {
        // i counts bytes, not numbers, so 16 of them make the row of eight.
        if (i % 16 == 0) {
            print_break(i);
            console_printf("     ");
        }
        int value = is_signed ? v.s16(i) : static_cast<int>(v.u16(i));
        unsigned raw = v.u16(i);
        if (v.unit != nullptr) {
            console_printf("%5d[%s](0x%04X) ", value, v.unit, raw);
        } else {
            console_printf("%5d(0x%04X) ", value, raw);
        }
    }
}

// 0x04, 0x14: two numbers a line, no indentation.
void print_32bit_rows(const value_view& v, bool is_signed)
{
    for (int i = 0; v.fits(i, 4); i += 4) {
        // Eight bytes are two numbers. The break is written here without print_break because no
        // indentation follows it.
        if (i != 0 && i % 8 == 0) {
            console_printf("\n");
        }
        if (is_signed) {
            print_s32_blank(v.u32(i), v.unit);
        } else {
            print_u32_blank(v.u32(i), v.unit);
        }
    }
}

// 0xF1: records of a code byte and a number, all on one line.
void print_unit_records(const value_view& v)
{
    // Each record takes five bytes, the code at i and its number from i + 1, so ten bytes give
    // records at 0 and 5.
    for (int i = 0; v.fits(i, 5); i += 5) {
        console_printf("        0x%02X,", v.u8(i));
        uint32_t value = v.u32(i + 1);
        if (v.unit != nullptr) {
            console_printf("%lu[%s](0x%08lX) ", ul(value), v.unit, ul(value));
        } else {
            console_printf("%lu(0x%08lX) ", ul(value), ul(value));
        }
    }
}

// 0xF2: a day number, then 48 numbers two a line.
void print_day_numbers(const value_view& v)
{
    int day = v.s16(0);
    console_printf("     %5d(0x%04X),\n", day, static_cast<unsigned>(day));
    // The numbers start right behind the two-byte day, so the last of the 48 sits at 2 + 4 x 47 =
    // 190. The offsets are fixed and v.length is not consulted; a short value shows zeros because
    // print_listed_property clears its buffer.
    for (int k = 0; k < DAY_NUMBERS; ++k) {
        print_u32_blank(v.u32(2 + 4 * k), v.unit);
        if (k % 2 == 1) {
            console_printf("\n");
        }
    }
}

// 0xF3: energy and two currents with their own units.
void print_energy_currents(const value_view& v)
{
    uint32_t energy = v.u32(0);
    int first = v.s16(4);
    int second = v.s16(6);
    // The units are fixed by the layout, so v.unit is ignored. The currents stay in tenths: 125
    // with [0.1A] means 12.5 A.
    console_printf("%10lu[kWh](0x%08lX) ", ul(energy), ul(energy));
    console_printf("%5d[0.1A](0x%04X) ", first, static_cast<unsigned>(first));
    console_printf("%5d[0.1A](0x%04X)\n", second, static_cast<unsigned>(second));
}

void print_date_time_start(const value_view& v)
{
    // What the seventh field holds depends on the layout: here it is printed as seconds, while
    // print_dated_pairs takes it as the number of pairs.
    date_time t = read_date_time(v);
    console_printf("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute, t.seventh);
}

// 0xF4: date-time and one number.
void print_dated_number(const value_view& v)
{
    print_date_time_start(v);
    uint32_t value = v.u32(DATED_NUMBER_AT);
    if (v.unit != nullptr) {
        console_printf("%10lu[%s](0x%08lX)\n", ul(value), v.unit, ul(value));
    } else {
        console_printf("%10lu(0x%08lX)\n", ul(value), ul(value));
    }
}

// 0xF5: date-time, 24 numbers, a total and minutes.
void print_hourly_record(const value_view& v)
{
    print_date_time_start(v);
    for (int k = 0; k < HOURLY_VALUES; ++k) {
        print_u32_bare(v.u32(DATED_NUMBER_AT + 4 * k), v.unit);
    }
    // The total has a trailing blank only in its form without unit.
    if (v.unit != nullptr) {
        print_u32_bare(v.u32(HOURLY_TOTAL_AT), v.unit);
    } else {
        print_u32_blank(v.u32(HOURLY_TOTAL_AT), nullptr);
    }
    unsigned minutes = v.u16(HOURLY_MINUTES_AT);
    console_printf("%5d[minutes](0x%04X)", static_cast<int>(minutes), minutes);
}

// 0xF6: date-time with the pair count N, then at most N received pairs.
void print_dated_pairs(const value_view& v)
{
    date_time t = read_date_time(v);
    console_printf("%04d/%02d/%02d %02d:%02d %02d\n", t.year, t.month, t.day, t.hour, t.minute, t.seventh);
    // The smaller of what the length has room for and what the count declares: 20 bytes behind the
    // head hold two whole pairs, even if the count says 3. A value shorter than the head gives no
    // positive number, so the loop does not run.
    int pairs = std::min((v.length - DATED_NUMBER_AT) / 8, t.seventh);
    for (int k = 0; k < pairs; ++k) {
        uint32_t first = v.u32(DATED_NUMBER_AT + 8 * k);
        uint32_t second = v.u32(DATED_NUMBER_AT + 8 * k + 4);
        console_printf("%10lu[kWh](0x%08lX) ", ul(first), ul(first));
        console_printf("%10lu[kWh](0x%08lX)\n", ul(second), ul(second));
    }
}

// 0xF7: date-time with a count.
void print_date(const value_view& v)
{
    date_time t = read_date_time(v);
    console_printf("%04d/%02d/%02d %02d:%02d %02d ", t.year, t.month, t.day, t.hour, t.minute, t.seventh);
}

// 0xF8..0xFB: a first byte, a count byte M, then at most M received items:
// numbers four a line, or pairs two a line.
void print_counted_list(const property_type_desc& t, const value_view& v)
{
    print_byte_field(v.u8(0));
    unsigned declared = v.u8(1);
    print_byte_field(declared);
    // An item is one number or a pair, depending on t.group. With a two-byte head and pairs of
    // four-byte numbers an item is 8 bytes, so a length of 20 has room for (20 - 2) / 8 = 2 items,
    // whatever the count byte declares.
    const int item_size = t.element_width * t.group;
    const int items = std::min((v.length - t.head_size) / item_size, counted_list_count(declared));
    for (int k = 0; k < items; ++k) {
        const int at = t.head_size + item_size * k;
        // At k = 0 this also ends the line that holds the two head bytes. After that a row starts
        // at every fourth single number or every second pair.
        if (k % (t.group == 1 ? 4 : 2) == 0) {
            console_printf("\n");
        }
        if (t.group == 1) {
            if (t.is_signed) {
                print_s32_blank(v.u32(at), v.unit);
            } else {
                print_u32_blank(v.u32(at), v.unit);
            }
        } else if (t.element_width == 4) {
            print_u32_bare(v.u32(at), v.unit);
            print_u32_comma(v.u32(at + 4), v.unit);
        } else if (v.unit != nullptr) {
            console_printf("%6d[%s](0x%04X)", v.s16(at), v.unit, static_cast<unsigned>(v.u16(at)));
            console_printf("%6d[%s](0x%04X),", v.s16(at + 2), v.unit, static_cast<unsigned>(v.u16(at + 2)));
        } else {
            console_printf("%6d(0x%04X)", v.s16(at), static_cast<unsigned>(v.u16(at)));
            console_printf("%6d(0x%04X),", v.s16(at + 2), static_cast<unsigned>(v.u16(at + 2)));
        }
    }
}

// 0xFC: month, day, hour, then one signed number a line.
void print_prediction(const value_view& v)
{
    // Without a whole head of month, day and hour nothing is printed here, not even the part that
    // arrived.
    if (v.length < PREDICTION_AT) {
        return;
    }
    console_printf("%02d/%02d %02d\n", static_cast<int>(v.u8(0)), static_cast<int>(v.u8(1)),
                   static_cast<int>(v.u8(2)));
    // An empty unit text counts as no unit here, which avoids an empty "[]". The other layouts
    // test only for null.
    bool with_unit = v.unit != nullptr && v.unit[0] != '\0';
    for (int i = PREDICTION_AT; v.fits(i, 2); i += 2) {
        auto value = static_cast<unsigned>(v.s16(i));
        if (with_unit) {
            console_printf("%5u[%s](0x%04X)\n", value, v.unit, value);
        } else {
            console_printf("%5u(0x%04X)\n", value, value);
        }
    }
}

void print_integers(const property_type_desc& t, const value_view& v)
{
    // For single bytes the unit decides the form: with one they are separate decimal numbers,
    // without one they run together as a hex string. Any width other than 1 and 2 is read as
    // four-byte numbers.
    switch (t.element_width) {
    case 1:
        if (v.unit != nullptr) {
            print_bytes_with_unit(v);
        } else {
            print_hex_rows(v, "        0x");
        }
        break;
    case 2: print_16bit_rows(v, t.is_signed); break;
    default: print_32bit_rows(v, t.is_signed); break;
    }
}

void print_value_layout(const property_type_desc* t, const value_view& v)
{
    // A type code without a type description has no known layout, so its bytes are printed as bare
    // hex digits on one line, without the 0x and the rows of print_hex_rows.
    if (t == nullptr) {
        for (int i = 0; i < v.length; ++i) {
            print_hex_byte(v.u8(i));
        }
        return;
    }
    // There is no default case, so a compiler that checks enum switches can point out a layout
    // added without a printer.
    switch (t->layout) {
    case value_layout::integers: print_integers(*t, v); break;
    case value_layout::byte_string: print_hex_rows(v, "         0x"); break;
    case value_layout::unit_records: print_unit_records(v); break;
    case value_layout::day_numbers: print_day_numbers(v); break;
    case value_layout::energy_currents: print_energy_currents(v); break;
    case value_layout::dated_number: print_dated_number(v); break;
    case value_layout::hourly_record: print_hourly_record(v); break;
    case value_layout::dated_pairs: print_dated_pairs(v); break;
    case value_layout::date_only: print_date(v); break;
    case value_layout::counted_list: print_counted_list(*t, v); break;
    case value_layout::prediction: print_prediction(v); break;
    case value_layout::byte_and_number:
        print_byte_field(v.u8(0));
        print_b16_field(t->is_signed ? v.s16(1) : static_cast<int>(v.u16(1)));
        break;
    }
}

// A property the fallback class carries as bytes alone, printed in the same
// layout with the name and value its class's description gives: true when
// the description could say it.
bool print_described_property(const frame_view& view, uint32_t seoj, uint32_t epc)
{
    // The shift drops the instance byte and leaves the class code: 0x013001 becomes 0x0130.
    const desc_property* described =
        describe_find_property(static_cast<uint16_t>((seoj >> 8) & 0xFFFF), static_cast<uint8_t>(epc));
    std::optional<block_section> section =
        is_setget_answer_esv(*view.esv()) ? view.get_section() : view.first_section();
    if (described == nullptr || described->data == nullptr || !section) {
        return false;
    }
    for (const property_block& block : *section) {
        // Empty and truncated blocks are passed over in case a later one with this EPC is whole.
        // If none is, nothing has been printed when false is returned, so the caller can still
        // print the property another way.
        if (block.epc != epc || block.pdc == 0 || block.truncated()) {
            continue;
        }
        std::string name(described->short_name);
        console_printf(" EPC=0x%02X (%d) <%s>\n", static_cast<unsigned>(epc), static_cast<int>(block.pdc),
                       name.c_str());
        std::string value = describe_render_text(describe_decode(*described->data, block.edt));
        console_printf("        %s (0x", value.c_str());
        // The received bytes follow the rendered text in hex, so the raw value can be read even
        // where the description reduces it to a word.
        for (uint8_t byte : block.edt) {
            console_printf("%02X", static_cast<unsigned>(byte));
        }
        console_printf(")\n");
        return true;
    }
    return false;
}

// Every occurrence the frame holds of one listed property. The node profile's
// instance list report continues in a further 0xD5 property while each is full.
void print_listed_property(const frame_view& view, uint32_t seoj, uint32_t epc, const name_entry_t* name,
                           int32_t quiet)
{
    // Only the node profile's instance list is followed through repeated blocks; other properties
    // pass a null position and print their first occurrence. 100 instances arrive as 84 in a full
    // list of 253 bytes and 16 in one of 1 + 16 x 3 = 49 bytes, which ends the loop.
    bool continued_lists = is_node_profile_class(seoj) && epc == EPC_INSTANCE_LIST;
    uint16_t position = 0;
    std::array<uint8_t, PROPERTY_VALUE_MAX> value;
    for (bool first = true;; first = false) {
        // Cleared in each round, or a shorter second list would leave bytes of the first behind
        // it.
        value.fill(0);
        uint8_t type = 0;
        uint8_t size = 0;
        if (recv_device_prop_get(view, epc, &type, &size, value.data(), continued_lists ? &position : nullptr) !=
            MID_OK) {
            // Only a failure of the first lookup is an error. After a full list, finding no
            // further block is just the end of the list. A nonzero quiet suppresses this message
            // but no values.
            if (quiet == 0 && first) {
                console_printf(" EPC=0x%02X << PROPERTY GET ERROR>>\n", static_cast<unsigned>(epc));
            }
            return;
        }
        print_decoded_property(epc, type, size, value, name);
        if (!continued_lists || size != FULL_INSTANCE_LIST) {
            return;
        }
    }
}

} // namespace

void print_decoded_property(uint32_t epc, uint8_t type, uint8_t length,
                            std::span<const uint8_t, PROPERTY_VALUE_MAX> value, const name_entry_t* name)
{
    // name may be null, or its unit may be; both select the formats without a unit. The buffer has
    // a fixed size and length tells how much of it counts, but the layouts with fixed offsets read
    // past length, so callers should clear the rest.
    if (name != nullptr && name->name != nullptr) {
        console_printf(" EPC=0x%02X (%d) <%s>\n", static_cast<unsigned>(epc), static_cast<int>(length), name->name);
    } else {
        console_printf(" EPC=0x%02X (%d)\n", static_cast<unsigned>(epc), static_cast<int>(length));
    }
    const char* unit = name != nullptr ? name->unit : nullptr;
    print_value_layout(property_type_of(type), value_view{{value, length}, unit});
    console_printf("\n");
}

int32_t decode_property_block(const anlz_entry_t& def, const property_block& block, uint8_t* value_out)
{
    std::array<uint8_t, PROPERTY_VALUE_MAX> edt{};
    std::copy(block.edt.begin(), block.edt.end(), edt.begin());
    // The count comes from the declared length pdc, not from the bytes that arrived. A truncated
    // block is therefore decoded at its declared size, with zeros from the cleared copy in place
    // of what is missing.
    int32_t count = received_element_count(def.type, def.count, block.pdc);
    int32_t decoded = MidDecodeRecvValue(value_out, edt.data(), def.type, count);
    // 0 is the one failure result: error codes from the decoder and lengths above
    // PROPERTY_VALUE_MAX are folded into it, so a caller needs a single test.
    return decoded >= 1 && decoded <= PROPERTY_VALUE_MAX ? decoded : 0;
}

int32_t MidRecvDevicePropGet(const uint8_t* frame, uint32_t epc, uint8_t* type_out, uint8_t* size_out,
                             uint8_t* value_out, uint16_t* offset_inout, int32_t length)
{
    // Only the frame pointer is tested here, because a view is built from it before the call; null
    // outputs are caught in recv_device_prop_get.
    if (frame == nullptr) {
        return MID_ERR_PARAM;
    }
    return recv_device_prop_get(frame_view::received(frame, length), epc, type_out, size_out, value_out,
                                offset_inout);
}

int32_t recv_device_prop_get(const frame_view& view, uint32_t epc, uint8_t* type_out, uint8_t* size_out,
                             uint8_t* value_out, uint16_t* offset_inout)
{
    // offset_inout is missing from this test because null is allowed: it means the first block
    // with data, and no position is handed back.
    if (type_out == nullptr || size_out == nullptr || value_out == nullptr || !view.has_header()) {
        return MID_ERR_PARAM;
    }
    uint32_t seoj = *view.seoj();
    const anlz_entry_t* table = nullptr;
    int32_t status = MidGetAnlzTable(seoj, &table);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "<MidRecvDevicePropGet>:invalid recv SEOJ code [0x%06X]\n",
                  static_cast<unsigned>(seoj));
        return status;
    }
    const anlz_entry_t* def = nullptr;
    // The EPC must be defined for the sender's class before the frame is searched, since the
    // definition supplies the type for decoding. A property that is in the frame but not in the
    // table therefore fails here.
    status = MidFindPropertyDef(seoj, epc, 0, table, &def);
    if (status != MID_OK) {
        debug_log(DEBUG_ERROR, "<MidRecvDevicePropGet>: invalid EPC code. [0x%02X]\n", static_cast<unsigned>(epc));
        return status;
    }

    property_block block;
    // Both failures return the same status. A block without data also sets the size to 0, while an
    // absent one leaves it as the caller had it.
    switch (find_property_block(view, epc, offset_inout, block)) {
    case block_search::found: break;
    case block_search::no_data: *size_out = 0; return MID_ERR_PARAM;
    case block_search::absent: return MID_ERR_PARAM;
    }

    int32_t decoded = decode_property_block(*def, block, value_out);
    if (decoded == 0) {
        *size_out = 0;
        return MID_ERR_PARAM;
    }
    *type_out = def->type;
    *size_out = static_cast<uint8_t>(decoded);
    // The position moves only after a successful decode. Passed back in on the next call, it makes
    // the search go on behind this block.
    if (offset_inout != nullptr) {
        *offset_inout = static_cast<uint16_t>(block.edt_pos - FRAME_OFF_BLOCKS);
    }
    return MID_OK;
}

int32_t tavrisk_read_result(const uint8_t* frame, int32_t epc_count, const uint8_t* epc_list, int32_t quiet,
                            int32_t length)
{
    return tavrisk_read_result(frame_view::received(frame, length), epc_count, epc_list, quiet);
}

int32_t tavrisk_read_result(const frame_view& view, int32_t epc_count, const uint8_t* epc_list, int32_t quiet)
{
    // The header test covers the ESV and SEOJ read later on. Once past this test and the class
    // lookup the result is 0, even if single properties could not be printed.
    if (epc_list == nullptr || !view.has_header()) {
        return -1;
    }
    uint32_t seoj = *view.seoj();
    printed_class cls{};
    int32_t status = find_printed_class(seoj, &cls);
    if (status != MID_OK) {
        console_printf("<tavrisk_read_result>:invalid recv SEOJ code [0x%06X]\n", static_cast<unsigned>(seoj));
        return status;
    }
    // A missing name table is reported but does not end the run.
    if (cls.names == nullptr) {
        console_printf("<tavrisk_read_result>:find name table error  eoj[0x%06X]\n", static_cast<unsigned>(seoj));
    }
    // Output follows the order of epc_list, not that of the frame, and a count of 0 or less prints
    // no property.
    for (int32_t n = 0; n < epc_count; ++n) {
        uint32_t epc = epc_list[n];
        const anlz_entry_t* def = nullptr;
        const name_entry_t* name = nullptr;
        if (find_printed_property(cls, epc, &def, &name) != MID_OK) {
            // Asked for by its description, beyond the class table (--any-class): shown by it.
            if (request_extra_epc(static_cast<uint16_t>((seoj >> 8) & 0xFFFF), static_cast<uint8_t>(epc))) {
                (void)print_described_property(view, seoj, epc);
            }
            continue;
        }
        // For a row that carries bytes alone the description is tried first. If it prints nothing,
        // the property goes on to print_listed_property, which shows the bytes or the error line.
        if (cls.unnamed_shown && is_raw_property_row(*def) && print_described_property(view, seoj, epc)) {
            continue;
        }
        print_listed_property(view, seoj, epc, name, quiet);
    }
    return 0;
}
