// describe_load_mra_dir on a description written from the input, then every value the loaded
// type has through the codec: its default decoded, rendered, encoded back and checked. An input
// that begins with '{' is the "data" of one property as text, optionally followed by a NUL and
// the "definitions" object that its references use. Any other input is read as choices: each
// byte picks the next kind, size, bound or name of a description built well-formed, and of
// eight definitions d0..d7 whose "$ref"s to one another make chains, cycles and deep nesting,
// so that mutations reach the loader's checks rather than the JSON parser's.
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "describe/description.hpp"
#include "describe/mra_loader.hpp"
#include "describe/value_codec.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

// A directory of the process's own, removed at its exit (plain characters: no destructor runs
// before the removal).
char scratch[] = "/tmp/tavrisk_mra_fuzz_XXXXXX";

// Files go first because rmdir takes only empty directories, and the two subdirectories go before
// their parent. Results are ignored, so a run that wrote no file still cleans up. An abort or a
// trap skips exit handlers and leaves the directory behind.
void remove_scratch()
{
    for (const char* file : {"/devices/0x05FF.json", "/definitions/definitions.json"}) {
        std::remove((std::string(scratch) + file).c_str());
    }
    rmdir((std::string(scratch) + "/devices").c_str());
    rmdir((std::string(scratch) + "/definitions").c_str());
    rmdir(scratch);
}

// The static's initializer runs once per process, so every input overwrites the same two files
// instead of making a new directory.
const std::string& scratch_dir()
{
    static const std::string dir = [] {
        // mkdtemp replaces the X characters inside the array itself, which is how remove_scratch
        // later finds the real path.
        if (mkdtemp(scratch) == nullptr) {
            std::abort();
        }
        std::string d = scratch;
        mkdir((d + "/devices").c_str(), 0700);
        mkdir((d + "/definitions").c_str(), 0700);
        std::atexit(remove_scratch);
        return d;
    }();
    return dir;
}

void write_file(const std::string& path, std::string_view text)
{
    // Opening with "wb" truncates, so a short description leaves no tail of the longer one before
    // it.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// The loaded value's default, and what the codec makes of it and of a few typed texts.
void exercise(const desc_data& data)
{
    uint8_t out[256] = {};
    // The span offers 255 bytes, the most a one-byte length can state; a larger result would make
    // the span below cover bytes never offered.
    int n = describe_default(data, std::span<uint8_t>(out, 255));
    if (n > 255) {
        __builtin_trap();
    }
    // A negative result becomes an empty value, so decoding, rendering and checking also run on
    // zero bytes.
    std::span<const uint8_t> bytes(out, n < 0 ? 0 : static_cast<size_t>(n));
    desc_value v = describe_decode(data, bytes);
    (void)describe_render_json(v).dump();
    std::string text = describe_render_text(v);
    (void)describe_check(data, bytes, true);
    // The first text is the codec's own rendering of the default. The others are a number beyond
    // any integer format, a negative, a leap day with a time, and hex. A refusal is accepted and
    // the bytes aren't compared with the default; only a length above 255 traps.
    for (std::string_view typed : {std::string_view(text), std::string_view("1e300"), std::string_view("-1"),
                                   std::string_view("2024-02-29T12:30:00"), std::string_view("0xFF00")}) {
        uint8_t encoded[255];
        std::string error;
        if (describe_encode(data, typed, encoded, &error) > 255) {
            __builtin_trap();
        }
    }
}


// Builds well-formed description JSON from the input's bytes; when they run out, every open
// level closes with a raw type.
struct description_builder {
    // Held by reference, so the bytes one call to data() consumes are gone for the next: the
    // property's type is read first and the definitions get what remains.
    tavrisk_fuzz::input_reader& in;

    std::string number_text(int64_t value) { return std::to_string(value); }
    // Small numbers mostly, the edges of the formats sometimes.
    int64_t bound()
    {
        static constexpr int64_t edges[] = {0,      1,          -1,          127,        -128,       255,
                                            32767, -32768,      65535,       2147483647, -2147483648LL, 4294967295LL,
                                            4294967296LL, -4294967296LL, 9223372036854775807LL};
        const uint8_t b = in.take();
        // With the top bit set the byte itself picks an edge: 0x83 is 131, and 131 % 15 = 11 gives
        // 4294967295. Otherwise the next byte is the number, read as signed: 0xFE gives -2.
        return (b & 0x80) != 0 ? edges[b % std::size(edges)] : static_cast<int8_t>(in.take());
    }
    // Two hex digits per byte, quotes included: for two bytes 0x30 and 0xFF the result is
    // "0x30FF".
    std::string code(unsigned bytes)
    {
        std::string text = "0x";
        for (unsigned i = 0; i < bytes; ++i) {
            static constexpr char digits[] = "0123456789ABCDEF";
            const uint8_t b = in.take();
            text += digits[b >> 4];
            text += digits[b & 0x0F];
        }
        return "\"" + text + "\"";
    }
    std::string name()
    {
        // The last entry holds JSON escapes, not the letters, so the parser has to turn them into
        // UTF-8. Picks are independent, so siblings can share a name.
        static constexpr const char* names[] = {"on", "off", "noData", "auto", "level 1", "a+b", "x/y", "", "#", "\\u00e9t\\u00e9"};
        return std::string("\"") + names[in.take() % std::size(names)] + "\"";
    }

    std::string data(int depth)
    {
        // The depth limit bounds the recursion however long the input is; both stops return a
        // complete type, so the JSON around it stays well-formed.
        if (in.size == 0 || depth > 40) {
            return R"({"type": "raw", "minSize": 1, "maxSize": 2})";
        }
        const uint8_t kind = in.take();
        // From 1 to 4, and drawn for every kind, including those that don't use it.
        const unsigned size = 1u + in.take() % 4;
        switch (kind % 12) {
        case 0: case 1: {
            std::string states;
            // One to four states, each code exactly as wide as the stated size. Codes may repeat.
            for (unsigned n = 1 + in.take() % 4; n > 0; --n) {
                states += (states.empty() ? "" : ", ") + std::string(R"({"edt": )") + code(size) + R"(, "name": )" +
                          name() + R"(, "descriptions": {"en": )" + name() + "}" +
                          ((in.take() & 1) != 0 ? R"(, "readOnly": true})" : "}");
            }
            // The kind's top bit survives the modulo: 132 % 12 is 0 with the bit set, giving
            // "numericValue", while 0 gives "state".
            return std::string(R"({"type": ")") + ((kind & 0x80) != 0 ? "numericValue" : "state") + R"(", "size": )" +
                   number_text(size) + R"(, "enum": [)" + states + "]}";
        }
        case 2: {
            static constexpr const char* formats[] = {"int8", "int16", "int32", "uint8", "uint16", "uint32"};
            static constexpr const char* multiples[] = {"0.1", "0.01", "1", "10", "0.001", "0.5", "1e-9", "1e9", "0.25"};
            static constexpr const char* units[] = {"Celsius", "W", "kWh", "%", "", "m3", "digit"};
            const uint8_t flags = in.take();
            // The two limits are drawn independently of each other and of the format, so a minimum
            // above the maximum or a limit outside the format can occur.
            std::string text = std::string(R"({"type": "number", "format": ")") + formats[in.take() % 6] +
                               R"(", "minimum": )" + number_text(bound()) + R"(, "maximum": )" + number_text(bound());
            if ((flags & 1) != 0) {
                text += std::string(R"(, "multiple": )") + multiples[in.take() % std::size(multiples)];
            }
            if ((flags & 2) != 0) {
                text += std::string(R"(, "unit": ")") + units[in.take() % std::size(units)] + "\"";
            }
            text += (flags & 4) != 0 ? R"(, "overflowCode": true)" : "";
            text += (flags & 8) != 0 ? R"(, "underflowCode": true)" : "";
            // These codes name properties the generated device lacks, since it describes 0xF0
            // alone.
            text += (flags & 16) != 0 ? R"(, "coefficient": ["0xD3", "0xE1"])" : "";
            return text + "}";
        }
        case 3:
            return (in.take() & 1) != 0 ? R"({"type": "level", "base": )" + code(size) + R"(, "maximum": )" + number_text(bound()) + "}"
                                        : R"({"type": "level", "minimum": )" + number_text(bound()) + R"(, "maximum": )" +
                                              number_text(bound()) + "}";
        case 4: {
            std::string bits;
            for (unsigned n = 1 + in.take() % 3; n > 0; --n) {
                // The index runs from 0 to 4 while the size is 1 to 4, so a position can lie past
                // the last byte.
                bits += (bits.empty() ? "" : ", ") + std::string(R"({"name": )") + name() + R"(, "descriptions": {"en": )" +
                        name() + R"(}, "position": {"index": )" + number_text(in.take() % 5) + R"(, "bitMask": "0b)";
                const uint8_t mask = in.take();
                // Highest bit first: a mask of 0x06 is written 0b00000110, and 0 is possible too.
                for (int b = 7; b >= 0; --b) {
                    bits += ((mask >> b) & 1) != 0 ? '1' : '0';
                }
                bits += R"("}, "value": )" + data(depth + 1) + "}";
            }
            return R"({"type": "bitmap", "size": )" + number_text(size) + R"(, "bitmaps": [)" + bits + "]}";
        }
        case 5:
            // The minimum is 0 to 7 and the maximum 0 to 255, so they can be reversed.
            return R"({"type": "raw", "minSize": )" + number_text(in.take() % 8) + R"(, "maxSize": )" +
                   number_text(in.take()) + "}";
        case 6: {
            static constexpr const char* calendars[] = {"date", "time", "date-time"};
            return std::string(R"({"type": ")") + calendars[in.take() % 3] + R"(", "size": )" + number_text(in.take() % 9) +
                   (in.take() % 2 != 0 ? R"(, "maximumOfHour": 99)" : "") + "}";
        }
        case 7: {
            std::string fields;
            for (unsigned n = 1 + in.take() % 3; n > 0; --n) {
                fields += (fields.empty() ? "" : ", ") + std::string(R"({"elementName": {"en": )") + name() +
                          R"(}, "shortName": )" + name() + R"(, "element": )" + data(depth + 1) + "}";
            }
            return R"({"type": "object", "properties": [)" + fields + "]}";
        }
        case 8:
            // The item size is chosen apart from the item type that follows, so the two can
            // disagree.
            return R"({"type": "array", "itemSize": )" + number_text(in.take() % 6) + R"(, "minItems": )" +
                   number_text(in.take() % 4) + R"(, "maxItems": )" + number_text(in.take() % 40) + R"(, "items": )" +
                   data(depth + 1) + "}";
        case 9: {
            // The first alternative stands outside the loop, so the list has one to three entries
            // and is never empty.
            std::string alternatives = data(depth + 1);
            for (unsigned n = in.take() % 3; n > 0; --n) {
                alternatives += ", " + data(depth + 1);
            }
            return R"({"oneOf": [)" + alternatives + "]}";
        }
        default:
            // Two of the twelve kinds, 10 and 11, land here. All eight names are always defined,
            // so a reference can loop but never dangle.
            return R"({"$ref": "#/definitions/d)" + number_text(in.take() % 8) + "\"}";
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = scratch_dir();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string type;
    std::string definitions = "{\"definitions\": {}}";
    if (input.starts_with('{')) {
        size_t nul = input.find('\0');
        // Without a NUL the position is npos and substr takes the whole input.
        type = std::string(input.substr(0, nul));
        if (nul != std::string_view::npos) {
            definitions = "{\"definitions\": " + std::string(input.substr(nul + 1)) + "}";
        }
    } else {
        tavrisk_fuzz::input_reader in{data, size};
        description_builder build{in};
        type = build.data(0);
        std::string named;
        // Definitions start at depth 1, and once the input is used up the rest are plain raw
        // types.
        for (int i = 0; i < 8; ++i) {
            named += (i == 0 ? "" : ", ") + std::string("\"d") + std::to_string(i) + "\": " + build.data(1);
        }
        definitions = "{\"definitions\": {" + named + "}}";
    }
    write_file(dir + "/definitions/definitions.json", definitions);
    write_file(dir + "/devices/0x05FF.json",
               R"({"eoj": "0x05FF", "className": {"en": "Fuzzed"}, "shortName": "fuzzed", "elProperties": [)"
               R"({"epc": "0xF0", "propertyName": {"en": "Fuzzed value"}, "shortName": "fuzzedValue",)"
               R"( "accessRule": {"get": "required", "set": "optional", "inf": "optional"}, "data": )" +
                   std::string(type) + "}]}");
    // Taken before the load, so that the drop at the end covers what this input's load adds to the
    // pool.
    const desc_pool_mark mark = describe_pool_mark();
    std::string error;
    if (describe_load_mra_dir(dir.c_str(), &error) == 0) {
        // The class and property codes must match those in the device file written above.
        if (const desc_property* p = describe_find_property(0x05FF, 0xF0); p != nullptr && p->data != nullptr) {
            exercise(*p->data);
        }
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        __builtin_trap(); // a refusal says where, on one line
    }
    // Nothing of this input stays for the next.
    describe_install_classes({});
    // Follows the installation of an empty class set, so no class from this input is still
    // installed when the pool goes back to the mark.
    describe_pool_drop(mark);
    return 0;
}
