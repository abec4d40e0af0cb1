// What every fuzz target shares: printers write to /dev/null, and a received
// frame sits in a zeroed receive buffer the way the receive paths hand it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "describe/mra_loader.hpp"

#include "engine/frame.hpp"

namespace tavrisk_fuzz {

// Printing is most of the work of the printers under test; its text is of no use here.
inline void silence_stdout() { (void)std::freopen("/dev/null", "w", stdout); }

// The first size bytes of data (at most FRAME_BUF_SIZE) in a zeroed receive
// buffer, as ether_recv leaves them; the stored length.
inline int32_t fill_receive_buffer(uint8_t (&buffer)[FRAME_BUF_SIZE], const uint8_t* data, size_t size)
{
    std::memset(buffer, 0, sizeof buffer);
    size_t length = size < FRAME_BUF_SIZE ? size : FRAME_BUF_SIZE;
    if (length != 0) {
        std::memcpy(buffer, data, length);
    }
    return static_cast<int32_t>(length);
}

// A byte-by-byte reader of the fuzz input: the leading bytes choose options,
// the rest is the frame.
struct input_reader {
    const uint8_t* data;
    size_t size;

    uint8_t take(uint8_t fallback = 0)
    {
        if (size == 0) {
            return fallback;
        }
        --size;
        return *data++;
    }
    // The rest as a vector of exactly its size, so a read past it is caught.
    std::vector<uint8_t> rest() const { return std::vector<uint8_t>(data, data + size); }
};

// A class loaded at run time beside the compiled ones (0x05FF, "fuzzed"), its
// properties of the kinds a loaded file may bring: chained references, one_of,
// a wide level, a counted list of objects, a bitmap, a scaled signed number.
inline constexpr uint16_t LOADED_CLASS = 0x05FF;

inline void load_fuzz_descriptions()
{
    static const bool loaded = [] {
        char dir[] = "/tmp/tavrisk_fuzz_mra_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::abort();
        }
        const std::string root = dir;
        const std::string devices = root + "/devices", definitions = root + "/definitions";
        mkdir(devices.c_str(), 0700);
        mkdir(definitions.c_str(), 0700);
        auto write = [](const std::string& path, std::string_view text) {
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) {
                std::abort();
            }
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        };
        write(definitions + "/definitions.json", R"({"definitions": {
  "level_d": {"type": "level", "base": "0x31", "minimum": 1, "maximum": 8},
  "ref_d": {"$ref": "#/definitions/level_d"},
  "temp_d": {"type": "number", "format": "int16", "minimum": -2732, "maximum": 32766, "multiple": 0.1,
             "unit": "Celsius", "overflowCode": true, "underflowCode": true}}})");
        auto property = [](const char* epc, const char* name, const char* data) {
            return std::string(R"({"epc": ")") + epc + R"(", "propertyName": {"en": ")" + name + R"("}, "shortName": ")" +
                   name + R"(", "accessRule": {"get": "required", "set": "optional", "inf": "optional"}, "data": )" +
                   data + "}";
        };
        const std::string properties[] = {
            property("0xF0", "chained", R"({"$ref": "#/definitions/ref_d"})"),
            property("0xF1", "either", R"({"oneOf": [{"type": "state", "enum": [{"edt": "0xFD", "name": "noData",)"
                                       R"( "descriptions": {"en": "no data"}, "readOnly": true}]}, {"$ref": "#/definitions/temp_d"}]})"),
            property("0xF2", "counted", R"({"type": "object", "properties": [{"elementName": {"en": "count"}, "shortName": "count",)"
                                        R"( "element": {"type": "number", "format": "uint8"}}, {"elementName": {"en": "list"},)"
                                        R"( "shortName": "list", "element": {"type": "array", "itemSize": 2, "maxItems": 10,)"
                                        R"( "items": {"type": "number", "format": "uint16", "unit": "W"}}}]})"),
            property("0xF3", "flags", R"({"type": "bitmap", "size": 2, "bitmaps": [{"name": "low", "descriptions": {"en": "Low"},)"
                                      R"( "position": {"index": 1, "bitMask": "0b00000011"}, "value": {"type": "number",)"
                                      R"( "format": "uint8"}}, {"name": "high", "descriptions": {"en": "High"}, "position": {"index": 0,)"
                                      R"( "bitMask": "0b10000000"}, "value": {"type": "state", "enum": [{"edt": "0x00", "name": "off",)"
                                      R"( "descriptions": {"en": "Off"}}, {"edt": "0x01", "name": "on", "descriptions": {"en": "On"}}]}}]})"),
            property("0xF4", "stamp", R"({"type": "date-time", "size": 7})"),
            property("0xF5", "wide", R"({"type": "level", "minimum": 200, "maximum": 255})"),
            property("0xF6", "temperature", R"({"$ref": "#/definitions/temp_d"})"),
        };
        std::string list;
        for (const std::string& p : properties) {
            list += (list.empty() ? "" : ", ") + p;
        }
        const std::string device = devices + "/0x05FF.json";
        write(device, R"({"eoj": "0x05FF", "className": {"en": "Fuzzed"}, "shortName": "fuzzed", "elProperties": [)" + list +
                          "]}");
        std::string error;
        const int status = describe_load_mra_dir(root.c_str(), &error);
        std::remove(device.c_str());
        std::remove((definitions + "/definitions.json").c_str());
        rmdir(devices.c_str());
        rmdir(definitions.c_str());
        rmdir(root.c_str());
        if (status != 0) {
            std::fprintf(stderr, "fuzz descriptions refused: %s\n", error.c_str());
            std::abort();
        }
        return true;
    }();
    (void)loaded;
}

} // namespace tavrisk_fuzz
