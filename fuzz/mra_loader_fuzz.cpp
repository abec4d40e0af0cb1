// describe_load_mra_dir on a description written from the input, then every value the loaded
// type has through the codec: its default decoded, rendered, encoded back and checked. The input
// is the "data" of one property, optionally followed by a NUL and the "definitions" object that
// its references use, so that mutations land in the description rather than in its wrapper.
#include <cstdint>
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

void remove_scratch()
{
    for (const char* file : {"/devices/0x05FF.json", "/definitions/definitions.json"}) {
        std::remove((std::string(scratch) + file).c_str());
    }
    rmdir((std::string(scratch) + "/devices").c_str());
    rmdir((std::string(scratch) + "/definitions").c_str());
    rmdir(scratch);
}

const std::string& scratch_dir()
{
    static const std::string dir = [] {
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
    int n = describe_default(data, std::span<uint8_t>(out, 255));
    if (n > 255) {
        __builtin_trap();
    }
    std::span<const uint8_t> bytes(out, n < 0 ? 0 : static_cast<size_t>(n));
    desc_value v = describe_decode(data, bytes);
    (void)describe_render_json(v).dump();
    std::string text = describe_render_text(v);
    (void)describe_check(data, bytes, true);
    for (std::string_view typed : {std::string_view(text), std::string_view("1e300"), std::string_view("-1"),
                                   std::string_view("2024-02-29T12:30:00"), std::string_view("0xFF00")}) {
        uint8_t encoded[255];
        std::string error;
        if (describe_encode(data, typed, encoded, &error) > 255) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = scratch_dir();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string_view type = input.substr(0, nul);
    std::string definitions = "{\"definitions\": {}}";
    if (nul != std::string_view::npos) {
        definitions = "{\"definitions\": " + std::string(input.substr(nul + 1)) + "}";
    }
    write_file(dir + "/definitions/definitions.json", definitions);
    write_file(dir + "/devices/0x05FF.json",
               R"({"eoj": "0x05FF", "className": {"en": "Fuzzed"}, "shortName": "fuzzed", "elProperties": [)"
               R"({"epc": "0xF0", "propertyName": {"en": "Fuzzed value"}, "shortName": "fuzzedValue",)"
               R"( "accessRule": {"get": "required", "set": "optional", "inf": "optional"}, "data": )" +
                   std::string(type) + "}]}");
    const desc_pool_mark mark = describe_pool_mark();
    std::string error;
    if (describe_load_mra_dir(dir.c_str(), &error) == 0) {
        if (const desc_property* p = describe_find_property(0x05FF, 0xF0); p != nullptr && p->data != nullptr) {
            exercise(*p->data);
        }
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        __builtin_trap(); // a refusal says where, on one line
    }
    // Nothing of this input stays for the next.
    describe_install_classes({});
    describe_pool_drop(mark);
    return 0;
}
