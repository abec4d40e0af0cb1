/*
 * Turns a manufacturer's code into a name from two sources: a table compiled in and the rows of a
 * user's file. Loading runs in one direction: load_maker_rows reads the file whole within a bound
 * and hands the text to parse_maker_rows, which checks each row with read_code and name_fault,
 * then sorts the rows. The sorting matters because maker_name finds codes by binary search in both
 * sources, the user's rows first. Nothing here is changed at run time: the table is constant, and
 * the user's rows belong to the caller, who passes them to each lookup.
 */
#include "service/maker_codes.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/utf8_text.hpp"

namespace {

// The makers the ECHONET Consortium publishes (a part of its list), by code; users add
// newer ones in a file of their own.
constexpr maker_code published_makers[] = {
    // code     name
    {  0x000001, "Hitachi" },
    {  0x000005, "Sharp" },
    {  0x000006, "Mitsubishi Electric" },
    {  0x000008, "DAIKIN INDUSTRIES" },
    {  0x000009, "NEC" },
    {  0x00000B, "Panasonic" },
    {  0x00000D, "Panasonic System Networks" },
    {  0x000012, "Oi" },
    {  0x000015, "Daikin Systems & Solutions Laboratory" },
    {  0x000016, "Toshiba" },
    {  0x000017, "Toshiba Carrier" },
    {  0x00001B, "Toshiba Lighting & Technology" },
    {  0x000022, "Hitachi Appliance" },
    {  0x000023, "NTT Comware" },
    {  0x000025, "LIXIL" },
    {  0x00002C, "AFT" },
    {  0x00002E, "SHIKOKU INSTRUMENTATION" },
    {  0x00002F, "AIPHONE" },
    {  0x000034, "MITSUBISHI ELECTRIC ENGINEERING" },
    {  0x000035, "Toshiba Toko Meter Systems" },
    {  0x000036, "NISSIN SYSTEMS" },
    {  0x000038, "Adosol Nissin" },
    {  0x000039, "Sanden" },
    {  0x00003A, "Sekisui House" },
    {  0x00003B, "Kyocera" },
    {  0x00003C, "Denso" },
    {  0x00003D, "Sumitomo Electric Industries" },
    {  0x00003E, "Sumitomo Electric Networks" },
    {  0x000040, "Hitachi Hi-Tech Solutions" },
    {  0x000041, "Enegate" },
    {  0x000043, "Toshiba Digital Media Engineering" },
    {  0x000044, "Hitachi Industrial Equipment Systems" },
    {  0x000045, "TIS" },
    {  0x000047, "NTT East" },
    {  0x000048, "Oki Electric Industry" },
    {  0x00004D, "INABA DENKI SANGYO" },
    {  0x00004E, "Fujitsu" },
    {  0x00004F, "Daiwa House Industry" },
    {  0x000050, "TOTO" },
    {  0x000051, "Fuji IT" },
    {  0x000052, "Osaki Electric" },
    {  0x000053, "Ubiquitous" },
    {  0x000054, "Noritz" },
    {  0x000055, "Familynet Japan" },
    {  0x000056, "iND" },
    {  0x000057, "Elii Power" },
    {  0x000058, "Mediotech" },
    {  0x000059, "Rinnai" },
    {  0x00005C, "Transboot" },
    {  0x00005E, "GWSOLAR" },
    {  0x000060, "Sony CSL" },
    {  0x000061, "NTT Data Intellilink" },
    {  0x000063, "Kawamura Electric" },
    {  0x000064, "OMRON" },
    {  0x000067, "CORONA" },
    {  0x000068, "Aisin Seiki" },
    {  0x000069, "Toshiba Lifestyle Products & Services" },
    {  0x00006A, "Okaya" },
    {  0x00006B, "ISB" },
    {  0x00006C, "Nichicon" },
    {  0x00006E, "Soundvision" },
    {  0x00006F, "Buffalo" },
    {  0x000070, "CEC" },
    {  0x000071, "Nihon Sangyo" },
    {  0x000072, "Eneres" },
    {  0x000073, "NEC Platforms" },
    {  0x000075, "RICOH IT Solutions" },
    {  0x000076, "TSP" },
    {  0x000077, "Kanagawa Institute of Technology" },
    {  0x000078, "Hitachi Maxell" },
    {  0x000079, "ANRITSU Engineering" },
    {  0x00007A, "Zuken Elmic" },
    {  0x00007C, "Nihon Systemware" },
    {  0x00007E, "SMK" },
    {  0x00007F, "Anritsu Customer Support" },
    {  0x000080, "Tabuchi Electric" },
    {  0x000081, "Iwatsu Electric" },
    {  0x000082, "Purpose" },
    {  0x000083, "Melco Techno Yokohama" },
    {  0x000084, "Rohm" },
    {  0x000085, "Takaoka Toko" },
    {  0x000086, "NTT West" },
    {  0x000087, "IO Data Device" },
    {  0x000088, "Chofu Seisakusho" },
    {  0x000089, "Hokkaido Electric Industries" },
    {  0x00008A, "Fujitsu General" },
    {  0x00008C, "Kyuden Technosystems" },
    {  0x00008D, "NTT" },
    {  0x00008E, "Yamaha" },
    {  0x00008F, "Glamo" },
    {  0x000090, "Fujitsu Component" },
    {  0x000091, "NEC Engineering" },
    {  0x000092, "LSIS" },
    {  0x000093, "Satori Electric" },
    {  0x000095, "Yamato Denki" },
    {  0x000096, "Azbil" },
    {  0x000097, "Future Technology Laboratories" },
    {  0x000099, "Tokyo Electric Power Company Holdings" },
    {  0x00009A, "The Kansai Electric Power Company" },
    {  0x00009B, "Gastar" },
    {  0x00009C, "Diamond Electric Mfg" },
    {  0x00009E, "Yaskawa Electric" },
    {  0x00009F, "GS Yuasa International" },
    {  0x0000A0, "NTT Advance Technology" },
    {  0x0000A1, "Honda R&D" },
    {  0x0000A2, "Renaissance" },
    {  0x0000A3, "Chubu Electric Power Company" },
    {  0x0000A5, "Nichibei" },
    {  0x0000A7, "Jel System" },
    {  0x0000A8, "Smart Power System" },
    {  0x0000A9, "Onkyo Development & Manufacturing" },
    {  0x0000AA, "Ten Feet Wright" },
    {  0x0000AC, "IDEC" },
    {  0x0000AD, "Delta Electronics" },
    {  0x0000AE, "Shikoku Electric Power Company" },
    {  0x0000AF, "Takara Standard" },
    {  0x0000B0, "Naltec" },
    {  0x0000B1, "Internet Initiative Japan" },
    {  0x0000B2, "NF" },
    {  0x0000B3, "Toppers Project" },
    {  0x0000B4, "4R Energy" },
    {  0x0000B5, "The Chugoku Electric Power Company" },
    {  0x0000B6, "Bunka Shutter" },
    {  0x0000B7, "Nitto Kogyo" },
    {  0x0000B8, "Hokkaido Electric Power Company" },
    {  0x0000B9, "Energy Demand Side Service Development" },
    {  0x0000BA, "Sankyo Tateyama" },
    {  0x0000BB, "Hokuriku Electric Power Company" },
    {  0x0000BC, "Tohoku Electric Power Company" },
    {  0x0000BE, "Denken" },
    {  0x0000BF, "Kyushu Electric Power Company" },
    {  0x0000C1, "Tsuken Electric Ind" },
    {  0x0000C2, "Tohoku Electric Meter Industry" },
    {  0x0000C3, "JEMIC" },
    {  0x0000C5, "Sanwa Shutter" },
    {  0x0000C9, "Kikusui" },
    {  0x0000CA, "JSP" },
    {  0x0000CB, "Fuji Electric" },
    {  0x0000CC, "Hitach-Johnson Controls Air Conditioning" },
    {  0x0000CD, "Toclas" },
    {  0x0000CE, "Shindengen Electric Manufacturing" },
    {  0x0000D0, "Tsubamoto Chain" },
    {  0x0000D1, "Takebishi" },
    {  0x0000D2, "Chofukosan" },
    {  0x0000D4, "Murata Manufacturing" },
    {  0x0000D5, "Chosyu Industry" },
    {  0x0000D6, "Sassor" },
    {  0x0000D7, "Kaga Electronics" },
    {  0x0000D8, "Osaki Datatech" },
    {  0x0000D9, "Toshiba IT Control Systems" },
    {  0x0000DA, "Panasonic Commercial Equipment Systems" },
    {  0x0000DB, "Santech Power Japan" },
    {  0x0000DC, "Nihon Techno" },
    {  0x0000DD, "EneStone" },
    {  0x0000DE, "Fuji Xerox Hokkaido" },
    {  0x0000E0, "Looop" },
    {  0x0000E1, "Softbank" },
    {  0x0000E2, "NextDrive" },
    {  0x0000E3, "DDL" },
    {  0x0000E4, "Technoeyes" },
    {  0x0000E5, "Hitachi Power Solutions" },
    {  0x0000E6, "Hokkaido Electrical Safety Services Foundation" },
    {  0x0000E7, "Infometis" },
    {  0x0000E8, "Koizumi Lighting Technology" },
    {  0x0000E9, "NTT Smile Energy" },
    {  0x0000EA, "SI Solar" },
    {  0x0000EB, "Nichicon Kameoka" },
    {  0x0000EC, "Toshiba Energy Systems & Solutions" },
    {  0x0000ED, "Infini" },
    {  0x0000EE, "Tessera Technology" },
    {  0x0000EF, "Toyoda industories" },
    {  0x0000F0, "Kaneka" },
    {  0x0000F1, "Laplace Systems" },
    {  0x0000F2, "Energy Solutions" },
    {  0x0000F3, "Energy Gateway" },
    {  0x0000F4, "Denso Aircool" },
    {  0x0000F6, "Field Logic" },
    {  0x0000F7, "JCity" },
    {  0x0000F8, "Avenir" },
    {  0x0000F9, "Toho Electronics" },
    {  0x0000FA, "Plat Home" },
    {  0x0000FB, "CICO" },
    {  0x0000FC, "Fuji Industrial" },
    {  0x0000FD, "Bellnix" },
    {  0x0000FE, "Panasonic Ecology Systems" },
    {  0x0000FF, "TEPCO Energy Partner" },
    {  0x000100, "Smart Solar" },
    {  0x000101, "Sunpot" },
    {  0x000102, "NICHICON (KUSATSU)" },
    {  0x000103, "Data Technology" },
    {  0x000104, "Next Energy & Resources" },
    {  0x000105, "Mitsubishi Electric Lighting" },
    {  0x000106, "Nature" },
    {  0x000107, "SEIKO ELECTRIC" },
    {  0x000108, "SOUSEI Technology" },
    {  0x000109, "DENSO" },
    {  0x00010A, "ENERGY GAP" },
    {  0x00010B, "KITANIHON ELECTRIC CABLE" },
    {  0x00010C, "MAX" },
    {  0x00010D, "Shizen Energy" },
    {  0x00010E, "SANIX INCORPORATED" },
    {  0x00010F, "Iwatani" },
    {  0x000110, "ASUKA SOLUTION" },
    {  0x000111, "Topre" },
    {  0x000112, "NICHIEI INTEC" },
    {  0x000113, "EBARA JITSUGYO POWER" },
    {  0x000114, "OkayaKiden" },
    {  0x000115, "HUAWEI TECHNOLOGIES JAPAN" },
    {  0x000116, "Sungrow Power Supply" },
    {  0x000117, "WWB" },
    {  0x000118, "NEC Magnus Communications" },
    {  0x000119, "DAIHEN" },
    {  0x00011A, "ACCESS" },
    {  0x00011B, "SolaX Power Network Technology (Zhe jiang)" },
    {  0x00011C, "SANDEN RETAIL SYSTEMS" },
    {  0x00011D, "mui Lab" },
    {  0x00011E, "SAKAIGAWA" },
    {  0x00011F, "TOYOTA TSUSHO" },
    {  0x000120, "Meisei electric" },
    {  0x000121, "TOYOTA MOTOR" },
    {  0x000122, "Hanwha Q CELLS Japan" },
    {  0x000123, "Contec" },
    {  0x000125, "LiveSmart" },
    {  0x000126, "Togami Electric Mfg" },
    {  0x000127, "Paloma" },
    {  0x000128, "SAIKOH ENGINEERING" },
    {  0x000129, "GoodWe Japan" },
    {  0x00012A, "Monochrome" },
    {  0x00012B, "DENSO WAVE INCORPORATED" },
    {  0x00012C, "Onamba" },
    {  0x00012E, "Eneres" },
    {  0x00012F, "FORMOSA BIO AND ENERGY CORP JAPAN" },
    {  0x000131, "Sungrow" },
    {  0xFFFFFE, "Undefined" },
    {  0xFFFFFF, "Experimental" },
};

// Strictly rising order is required, so two equal codes fail as well as two swapped ones. Counting
// from 1 lets an empty or one-row span pass without reading outside it.
constexpr bool sorted_by_code(std::span<const maker_code> rows)
{
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i - 1].code >= rows[i].code) {
            return false;
        }
    }
    return true;
}
// Checked while compiling, so a row inserted in the wrong place stops the build instead of making
// some lookups miss at run time.
static_assert(sorted_by_code(published_makers), "the maker table is looked up by halves: keep it in code order");

// Despite its name this bounds the bytes of the file, not its rows: 1u << 20 is 1048576.
constexpr size_t max_rows_file = 1u << 20;
constexpr size_t max_maker_name = 128;
constexpr uint32_t max_maker_code = 0xFFFFFF;

// "0x" and one to six hex digits.
bool read_code(std::string_view text, uint32_t* code)
{
    // The length test comes first, as it makes text[0] and text[1] valid to read. "0xB" has the
    // shortest length taken, 3, and "0x00000B" the longest, 8.
    if (text.size() < 3 || text.size() > 8 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    const char* end = text.data() + text.size();
    // from_chars knows no "0x" prefix: given the whole text it would read the 0 and stop at the x,
    // so it starts two characters in.
    auto [stop, error] = std::from_chars(text.data() + 2, end, *code, 16);
    // Requiring stop == end refuses trailing text: "0x12G" parses as 0x12 but stops at the G. In
    // that case *code has already been written, so a caller must not use it after false.
    return error == std::errc{} && stop == end && *code <= max_maker_code;
}

// Why a name cannot go into a device block, or null.
const char* name_fault(std::string_view name)
{
    if (name.empty() || name.size() > max_maker_name) {
        return "expected a name of 1 to 128 bytes after the tab";
    }
    // Compared, not repaired: a name that utf8_replaced would alter is refused, so the stored name
    // is exactly what the file holds.
    if (utf8_replaced(name) != name) {
        return "the name is not UTF-8";
    }
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative there and count as below 0x20. A second tab on the line is part of the name and is
    // refused here.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return "the name holds a control character";
    }
    // front() and back() need a name that is not empty, which the first test of this function has
    // settled.
    if (name.front() == ' ' || name.back() == ' ') {
        return "the name begins or ends with a blank";
    }
    return nullptr;
}

} // namespace

// The view returned points into extra or into the compiled table, so a name from a user's row
// lasts only as long as that row does. Copy it to keep it longer. extra.rows must be sorted by
// code, as parse_maker_rows leaves it.
std::string_view maker_name(uint32_t code, const maker_rows& extra)
{
    // The user's rows are searched first, so a row there also replaces the published name of the
    // same code.
    auto own = std::lower_bound(extra.rows.begin(), extra.rows.end(), code,
                                [](const auto& row, uint32_t wanted) { return row.first < wanted; });
    if (own != extra.rows.end() && own->first == code) {
        return own->second;
    }
    std::span<const maker_code> table = published_maker_codes();
    auto known = std::lower_bound(table.begin(), table.end(), code,
                                  [](const maker_code& row, uint32_t wanted) { return row.code < wanted; });
    // lower_bound gives the first row not below the code, which may be a neighbour: 0x000002 lands
    // on the row of 0x000005. Only an equal code counts as found.
    return known != table.end() && known->code == code ? known->name : std::string_view();
}

// All or nothing: the first bad line refuses the whole text. Rows gather in a local object that is
// moved to *out only at the end, which is what leaves *out untouched on failure.
bool parse_maker_rows(std::string_view text, const std::string& path, maker_rows* out, std::string* error)
{
    maker_rows read;
    read.path = path;
    size_t line_number = 0;
    // A last line without a newline is still read, and a final newline starts no extra line. For
    // "a\nb" start goes 0, 2, 4, and 4 is past the size of 3.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // Moved on before any continue below, or a skipped line would be read again without end.
        // Skipped lines are counted too, so the number in an error matches an editor's.
        start = end + 1;
        ++line_number;
        // Takes files with CRLF line ends; otherwise the carriage return would end up in the name
        // and be refused as a control character.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Only a '#' in the first column starts a comment, and only a line with nothing in it is
        // blank: one of spaces alone goes on and fails for want of a tab.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto fail = [&](const std::string& why) {
            *error = path + ":" + std::to_string(line_number) + ": " + why;
            return false;
        };
        const size_t tab = line.find('\t');
        uint32_t code = 0;
        if (tab == std::string_view::npos || !read_code(line.substr(0, tab), &code)) {
            return fail("expected a maker code like 0x00000B (up to 0xFFFFFF), a tab and the maker's name");
        }
        // With nothing after the tab, tab + 1 equals the line's size, for which substr gives an
        // empty view; name_fault then refuses it.
        if (const char* fault = name_fault(line.substr(tab + 1))) {
            return fail(fault);
        }
        // The rows are still in file order here, so this looks through them one by one. Codes are
        // compared as numbers: 0xB and 0x00000B are the same code.
        if (std::any_of(read.rows.begin(), read.rows.end(), [code](const auto& row) { return row.first == code; })) {
            // The code is written afresh from its number, not quoted from the file. "0x" and six
            // digits with the closing NUL take 9 of the 16 bytes.
            char shown[16];
            std::snprintf(shown, sizeof shown, "0x%06lX", static_cast<unsigned long>(code));
            return fail(std::string(shown) + " is given twice");
        }
        // The name is copied because line only views text, which load_maker_rows drops when it
        // returns.
        read.rows.emplace_back(code, std::string(line.substr(tab + 1)));
    }
    // maker_name's binary search relies on this order. No code repeats by now, so the names never
    // decide it.
    std::sort(read.rows.begin(), read.rows.end());
    *out = std::move(read);
    return true;
}

bool load_maker_rows(const std::string& path, maker_rows* out, std::string* error)
{
    // Only a regular file, read whole within a bound.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status{};
    // fstat asks about the descriptor already open, so the file checked is the file read.
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, which is then refused
    // here as not regular.
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = path + ": cannot read: " + (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // One byte more than the bound, so that a file too large shows itself by filling the buffer,
    // whatever size it had when opened.
    std::string text(max_rows_file + 1, '\0');
    size_t length = 0;
    for (;;) {
        ssize_t n = read(fd, text.data() + length, text.size() - length);
        // A signal interrupted the read before it gave any bytes; length is unchanged, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = path + ": cannot read: " + std::strerror(errno);
            close(fd);
            return false;
        }
        length += static_cast<size_t>(n);
        // A read may return less than asked, so only 0 means the end of the file. A full buffer
        // also ends the loop, as the bound is then passed.
        if (n == 0 || length == text.size()) {
            break;
        }
    }
    close(fd);
    // A file of exactly 1048576 bytes passes; one byte more fills the buffer and is refused.
    if (length > max_rows_file) {
        *error = path + ": larger than 1 MB";
        return false;
    }
    // Cuts the unused NUL bytes off the buffer, which would otherwise be parsed as a last line and
    // refused.
    text.resize(length);
    // path serves only for the messages and for out->path here; the file is not opened again.
    return parse_maker_rows(text, path, out, error);
}

std::span<const maker_code> published_maker_codes() { return published_makers; }
