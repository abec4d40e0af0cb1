#include "app/simulator.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "app/daemon.hpp"
#include "app/option_number.hpp"
#include "app/request_exchange.hpp"
#include "classes/local_objects.hpp"
#include "classes/record_factory.hpp"
#include "describe/mra_loader.hpp"
#include "describe/value_codec.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/value_conversion.hpp"
#include "text/write_value_parser.hpp"

namespace {

constexpr const char* PROGRAM = "tavrisk-sim";
constexpr uint32_t INSTANCE_MIN = 0x01;
constexpr uint32_t INSTANCE_MAX = 0x7F;

// The node: its rows and the records they point to. Rebuilt whole, never resized in place.
std::vector<local_object_t> node_objects;
std::vector<object_record> node_records;
// The described classes of its objects, and their entries as the registry finds them.
std::vector<std::unique_ptr<described_class>> node_classes;
std::vector<const device_class_t*> node_class_entries;

// What the daemon's defaults step stores over the defaults on every run.
const sim_settings* initial_settings = nullptr;

// The values that move, once start-up has found them all good.
std::unique_ptr<value_motion> motion;

transport_contexts contexts{};

// Whether eoj's objects are built from their class's description: a class
// outside the class table, or one of the class table that --described= names.
bool from_description(uint32_t eoj, const std::vector<uint16_t>& described)
{
    return is_described_only_class(eoj) ||
           std::find(described.begin(), described.end(), static_cast<uint16_t>(eoj >> 8)) != described.end();
}

// A device object of a class in the class table or described, with an instance code of 1 to 0x7F.
const char* object_problem(std::string_view text, uint32_t* eoj)
{
    unsigned long value = 0;
    if (!parse_whole_number(text, 0, 0, EOJ_MASK, &value)) {
        return "an object is a number 0xGGCCII";
    }
    *eoj = static_cast<uint32_t>(value);
    const device_class_t* cls = nullptr;
    if (MidFindDeviceClass(*eoj, &cls) != MID_OK && !is_described_only_class(*eoj)) {
        return "no such class in the class table or the descriptions";
    }
    if (is_node_profile_class(*eoj)) {
        return "the node profile 0x0EF001 is always there";
    }
    uint32_t instance = *eoj & 0xFF;
    if (instance < INSTANCE_MIN || instance > INSTANCE_MAX) {
        return "the instance code must be 0x01 to 0x7F";
    }
    return nullptr;
}

// EOJ:EPC=TEXT
const char* value_problem(std::string_view text, sim_value* value)
{
    size_t colon = text.find(':');
    size_t equals = text.find('=', colon == std::string_view::npos ? 0 : colon);
    if (colon == std::string_view::npos || equals == std::string_view::npos || equals + 1 == text.size()) {
        return "a value is EOJ:EPC=TEXT";
    }
    unsigned long eoj = 0;
    unsigned long epc = 0;
    if (!parse_whole_number(text.substr(0, colon), 0, 0, EOJ_MASK, &eoj) ||
        !parse_whole_number(text.substr(colon + 1, equals - colon - 1), 0, 0, 0xFF, &epc)) {
        return "a value is EOJ:EPC=TEXT, EOJ and EPC numbers";
    }
    value->eoj = static_cast<uint32_t>(eoj);
    value->epc = static_cast<uint8_t>(epc);
    value->text = std::string(text.substr(equals + 1));
    return nullptr;
}

// EOJ:EPC,EPC,... or EOJ:+EPC,-EPC,...
const char* epcs_problem(std::string_view text, const std::vector<uint16_t>& described, sim_epcs* epcs)
{
    constexpr const char* FORM = "properties are EOJ:EPC,EPC,... or EOJ:+EPC,-EPC,...";
    size_t colon = text.find(':');
    unsigned long eoj = 0;
    if (colon == std::string_view::npos || colon + 1 == text.size() ||
        !parse_whole_number(text.substr(0, colon), 0, 0, EOJ_MASK, &eoj)) {
        return FORM;
    }
    epcs->eoj = static_cast<uint32_t>(eoj);
    if (!from_description(epcs->eoj, described)) {
        return "only an object of a described class has properties to choose";
    }
    bool plain = false;
    bool relative = false;
    for (std::string_view rest = text.substr(colon + 1); !rest.empty();) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (comma != std::string_view::npos && rest.empty()) {
            return FORM; // a trailing comma
        }
        char sign = !item.empty() && (item[0] == '+' || item[0] == '-') ? item[0] : 0;
        unsigned long epc = 0;
        if (!parse_whole_number(item.substr(sign != 0 ? 1 : 0), 0, 0, 0xFF, &epc)) {
            return FORM;
        }
        (sign != 0 ? relative : plain) = true;
        (sign == '-' ? epcs->choice.dropped : epcs->choice.added).set(epc);
    }
    if (plain && relative) {
        return FORM;
    }
    epcs->choice.only_listed = plain;
    return described_choice_problem(static_cast<uint16_t>(epcs->eoj >> 8), epcs->choice);
}

static_assert(MOVING_SECONDS_MAX == 86400, "the message and the usage text name the largest");

// EOJ:EPC=FROM..TO/SECONDS
const char* variation_problem(std::string_view text, sim_variation* variation)
{
    constexpr const char* FORM = "a moving value is EOJ:EPC=FROM..TO/SECONDS";
    size_t colon = text.find(':');
    size_t equals = text.find('=', colon == std::string_view::npos ? 0 : colon);
    size_t slash = text.rfind('/');
    if (colon == std::string_view::npos || equals == std::string_view::npos || slash == std::string_view::npos ||
        slash < equals) {
        return FORM;
    }
    std::string_view ends = text.substr(equals + 1, slash - equals - 1);
    size_t dots = ends.find("..");
    if (dots == std::string_view::npos || dots == 0 || dots + 2 == ends.size()) {
        return FORM;
    }
    unsigned long eoj = 0;
    unsigned long epc = 0;
    if (!parse_whole_number(text.substr(0, colon), 0, 0, EOJ_MASK, &eoj) ||
        !parse_whole_number(text.substr(colon + 1, equals - colon - 1), 0, 0, 0xFF, &epc)) {
        return "a moving value is EOJ:EPC=FROM..TO/SECONDS, EOJ and EPC numbers";
    }
    unsigned long seconds = 0;
    if (!parse_whole_number(text.substr(slash + 1), 10, 1, MOVING_SECONDS_MAX, &seconds)) {
        return "the seconds are a decimal number from 1 to 86400";
    }
    variation->eoj = static_cast<uint32_t>(eoj);
    variation->epc = static_cast<uint8_t>(epc);
    variation->from = std::string(ends.substr(0, dots));
    variation->to = std::string(ends.substr(dots + 2));
    variation->seconds = static_cast<uint32_t>(seconds);
    return nullptr;
}

bool starts_with(std::string_view arg, std::string_view prefix) { return arg.substr(0, prefix.size()) == prefix; }

// Parses an option's text into a new item of list, which keeps the whole
// argument for messages; the reason it is refused, or null.
template <typename Item>
const char* add_item(const char* arg, std::string_view text, const char* (*parse)(std::string_view, Item*),
                     std::vector<Item>* list)
{
    Item item{};
    if (const char* problem = parse(text, &item)) {
        return problem;
    }
    item.option = arg;
    list->push_back(std::move(item));
    return nullptr;
}

void print_option_error(const char* arg, const char* why)
{
    std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, arg, why);
    std::fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
}

// Parses one option; the reason it is refused, or null.
const char* option_problem(const char* arg, sim_settings* s)
{
    std::string_view whole(arg);
    auto value_of = [&](std::string_view prefix) { return whole.substr(prefix.size()); };
    const char* why = nullptr;
    switch (parse_shared_option(arg, false, s, &why)) {
    case option_verdict::taken: return nullptr;
    case option_verdict::refused: return why;
    case option_verdict::not_shared: break;
    }
    if (starts_with(whole, "--object=")) {
        uint32_t eoj = 0;
        if (const char* problem = object_problem(value_of("--object="), &eoj)) {
            return problem;
        }
        if (std::find(s->objects.begin(), s->objects.end(), eoj) != s->objects.end()) {
            return "the object is already there";
        }
        s->objects.push_back(eoj);
    } else if (starts_with(whole, "--set=")) {
        return add_item(arg, value_of("--set="), value_problem, &s->values);
    } else if (starts_with(whole, "--vary=")) {
        return add_item(arg, value_of("--vary="), variation_problem, &s->variations);
    } else if (starts_with(whole, "--epcs=")) {
        sim_epcs epcs{};
        if (const char* problem = epcs_problem(value_of("--epcs="), s->described, &epcs)) {
            return problem;
        }
        if (std::any_of(s->epcs.begin(), s->epcs.end(),
                        [&](const sim_epcs& e) { return eoj_class(e.eoj) == eoj_class(epcs.eoj); })) {
            return "the class's properties are already chosen";
        }
        epcs.option = arg;
        s->epcs.push_back(std::move(epcs));
    } else if (!starts_with(whole, "--mra=") && !starts_with(whole, "--described=")) {
        return "unknown option"; // those two are read first, by early_option_problem
    }
    return nullptr;
}

// 0xGGCC: a described device class (one outside the class table is presented so anyway).
const char* described_problem(std::string_view text, std::vector<uint16_t>* described)
{
    unsigned long code = 0;
    if (!parse_whole_number(text, 0, 0, 0xFFFF, &code)) {
        return "a class is a number 0xGGCC";
    }
    auto class_code = static_cast<uint16_t>(code);
    if (described_choice_problem(class_code, described_choice{}) != nullptr) {
        return "no such described device class";
    }
    if (std::find(described->begin(), described->end(), class_code) == described->end()) {
        described->push_back(class_code);
    }
    return nullptr;
}

void report_description_error(const std::string& error) { std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str()); }

// The options every other one depends on, read before them whatever their place:
// descriptions to load (--mra=) and the classes presented from them (--described=).
const char* early_option_problem(const char* arg, sim_settings* s, std::string* error)
{
    std::string_view whole(arg);
    if (starts_with(whole, "--mra=")) {
        if (describe_load_mra_dir(arg + 6, error) != 0) {
            return error->c_str();
        }
    } else if (starts_with(whole, "--described=")) {
        return described_problem(whole.substr(12), &s->described);
    }
    return nullptr;
}

bool has_object(uint32_t eoj)
{
    return std::any_of(node_objects.begin(), node_objects.end(),
                       [eoj](const local_object_t& row) { return row.eoj == eoj; });
}

int32_t refuse_value(const std::string& option, const char* why)
{
    std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, option.c_str(), why);
    return -1;
}

int32_t refuse_by_check(const std::string& option, int32_t status)
{
    std::fprintf(stderr, "%s: %s: value refused by the class check (status %d)\n", PROGRAM, option.c_str(),
                 static_cast<int>(status));
    return -1;
}

// The description of a property of a described object; null for any other (a maker code included).
const desc_property* described_property_of(uint32_t eoj, uint8_t epc)
{
    for (const auto& cls : node_classes) {
        if (cls->entry().class_code == eoj_class(eoj)) {
            const described_property* property = cls->find(epc);
            return property != nullptr ? property->description : nullptr;
        }
    }
    return nullptr;
}

// Where a value of a property goes: its description for an object of a
// described class, else its definition row.
struct value_target {
    uint32_t eoj = 0;
    uint8_t epc = 0;
    const desc_property* described = nullptr;
    const anlz_entry_t* row = nullptr;
};

// The property of an object of this node; null, or why not.
const char* target_problem(uint32_t eoj, uint8_t epc, value_target* target)
{
    *target = value_target{eoj, epc, nullptr, nullptr};
    if (!has_object(eoj)) {
        return "this node has no such object";
    }
    target->described = described_property_of(eoj, epc);
    if (target->described != nullptr) {
        return nullptr;
    }
    const anlz_entry_t* table = nullptr;
    if (MidGetAnlzTable(eoj, &table) != MID_OK || MidFindPropertyDef(eoj, epc, 0, table, &target->row) != MID_OK) {
        return "the object's class has no such property";
    }
    return nullptr;
}

constexpr const char* NOT_OF_TYPE = "not a value of the property's type";

// A value's text as the property's bytes on the wire, as a write would send
// them (a described class: as its description reads it). Empty, or why not.
std::string wire_problem(const std::string& text, const value_target& target, uint8_t* wire, uint8_t* length)
{
    if (target.described != nullptr) {
        std::string error;
        int encoded =
            describe_encode_property(*target.described, text, std::span<uint8_t>(wire, PROPERTY_VALUE_MAX), &error);
        if (encoded <= 0) {
            return error.empty() ? NOT_OF_TYPE : error;
        }
        *length = static_cast<uint8_t>(encoded);
        return {};
    }
    std::string parsed = text;
    if (tavrisk_check_write_text(parsed.c_str(), target.row) != 0 ||
        tavrisk_parse_write_value(parsed.data(), target.row, length, wire) != 0 || *length == 0) {
        return NOT_OF_TYPE;
    }
    return {};
}

// Stores a wire-form value through the local property access with the class
// check (a described record keeps the wire form; any other takes the host
// form). 0, MID_ERR_CONVERT, or the status the class refused it with; an
// overflow or underflow code asked for is a value unless code_asked_is_value is false.
int32_t store_wire(const value_target& target, const uint8_t* wire, uint8_t length, bool code_asked_is_value = true)
{
    uint8_t host[PROPERTY_VALUE_MAX] = {};
    if (target.described != nullptr) {
        std::memcpy(host, wire, length);
        return MidSetPropertyLocal(target.eoj, target.epc, length, host, 0);
    }
    int32_t count = is_byte_string_type(target.row->type) ? length : target.row->count;
    if (MidEndianConvert(target.row->type, count, CONV_TO_HOST, wire, host) <= 0) {
        return MID_ERR_CONVERT;
    }
    uint8_t stored[PROPERTY_VALUE_MAX] = {};
    std::memcpy(stored, host, length);
    int32_t status = MidSetPropertyLocal(target.eoj, target.epc, length, stored, 0);
    // An overflow or underflow code is a value of its own when it was asked for,
    // a refusal when the check put it in place of the value given.
    bool code_asked = code_asked_is_value && (status == MID_RANGE_OVERFLOW || status == MID_RANGE_UNDERFLOW) &&
                      std::memcmp(stored, host, length) == 0;
    return code_asked ? MID_OK : status;
}

// Parses text for the property and stores it; 0, or -1 after saying why, under option.
int32_t store_text(const std::string& option, const value_target& target, const std::string& text)
{
    uint8_t wire[PROPERTY_VALUE_MAX] = {};
    uint8_t length = 0;
    if (std::string why = wire_problem(text, target, wire, &length); !why.empty()) {
        return refuse_value(option, why.c_str());
    }
    int32_t status = store_wire(target, wire, length);
    if (status == MID_ERR_CONVERT) {
        return refuse_value(option, NOT_OF_TYPE);
    }
    return status == MID_OK ? 0 : refuse_by_check(option, status);
}

// One value: parsed as a write would be and stored with the class check.
int32_t store_value(const sim_value& value)
{
    value_target target;
    if (const char* why = target_problem(value.eoj, value.epc, &target)) {
        return refuse_value(value.option, why);
    }
    return store_text(value.option, target, value.text);
}

// Where the class's own start would make a device no real one is: a meter
// whose coefficient is 0 reads 0 kWh whatever it counts.
struct device_default {
    uint16_t class_code;
    uint8_t epc;
    const char* text; // written as for --set=
};
// clang-format off
constexpr device_default device_defaults[] = {
    // class   epc   value
    { 0x0288,  0xD3, "1" }, // smart meter: coefficient
};
// clang-format on

// The device defaults of every object of the node; an object without the property keeps its own.
void store_device_defaults()
{
    for (const local_object_t& row : node_objects) {
        for (const device_default& fixed : device_defaults) {
            value_target target;
            if (eoj_class(row.eoj) == static_cast<uint32_t>(fixed.class_code) << 8 &&
                target_problem(row.eoj, fixed.epc, &target) == nullptr) {
                (void)store_text("", target, fixed.text);
            }
        }
    }
}

// The device defaults, the --set= values, then the starting points of the --vary= ones.
int32_t store_initial_values()
{
    store_device_defaults();
    if (initial_settings == nullptr) {
        return 0;
    }
    if (sim_store_values(initial_settings->values) != 0) {
        return -1;
    }
    return sim_store_variations(initial_settings->variations, nullptr);
}

// How a property that holds one integer lays it out on the wire.
struct number_shape {
    int width = 0; // 1, 2 or 4 bytes
    bool is_signed = false;
    bool ranged = false; // a described number: it moves within minimum..maximum, never onto a code beside it
    int64_t minimum = 0;
    int64_t maximum = 0;
};

// The number a description gives a property: the number itself, or the one
// number among a oneOf's alternatives whose others are codes (an air
// conditioner's 0..50 degrees beside 0xFD "undefined"). Null for anything else.
const desc_data* described_number(const desc_data& data)
{
    if (data.kind == desc_kind::number) {
        return &data;
    }
    if (data.kind != desc_kind::one_of) {
        return nullptr;
    }
    const desc_data* number = nullptr;
    for (const desc_field& alternative : data.fields) {
        const desc_data* d = alternative.data;
        if (d == nullptr || (d->kind != desc_kind::number && d->kind != desc_kind::state) ||
            (d->kind == desc_kind::number && number != nullptr)) {
            return nullptr;
        }
        number = d->kind == desc_kind::number ? d : number;
    }
    return number;
}

// The shape of the target's number; width 0 when it holds anything else.
number_shape number_shape_of(const value_target& target)
{
    if (target.described != nullptr) {
        const desc_data* data = described_number(*target.described->data);
        if (data == nullptr || data->min_size != data->max_size ||
            (data->max_size != 1 && data->max_size != 2 && data->max_size != 4)) {
            return {};
        }
        bool is_signed = data->format == desc_format::int8 || data->format == desc_format::int16 ||
                         data->format == desc_format::int32;
        return {data->max_size, is_signed, true, data->minimum, data->maximum};
    }
    const property_type_desc* type = property_type_of(target.row->type);
    if (type == nullptr || type->layout != value_layout::integers || target.row->size != type->element_width) {
        return {};
    }
    return {type->element_width, type->is_signed};
}

int64_t number_from_wire(const uint8_t* wire, const number_shape& shape)
{
    uint64_t bits = 0;
    for (int i = 0; i < shape.width; ++i) {
        bits = bits << 8 | wire[i];
    }
    const int unused = 64 - 8 * shape.width;
    if (shape.is_signed) {
        return static_cast<int64_t>(bits << unused) >> unused;
    }
    return static_cast<int64_t>(bits);
}

void number_to_wire(int64_t number, const number_shape& shape, uint8_t* wire)
{
    auto bits = static_cast<uint64_t>(number);
    for (int i = shape.width - 1; i >= 0; --i) {
        wire[i] = static_cast<uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
}

// A variation whose property holds one integer and takes both ends: its raw
// numbers, TO checked by storing it, FROM stored last. 0, or -1 after saying why.
int32_t store_variation(const sim_variation& variation, moving_value* moving)
{
    value_target target;
    if (const char* why = target_problem(variation.eoj, variation.epc, &target)) {
        return refuse_value(variation.option, why);
    }
    number_shape shape = number_shape_of(target);
    if (shape.width == 0) {
        return refuse_value(variation.option, "the property does not hold one number");
    }
    *moving = moving_value{variation.eoj, variation.epc, 0, 0, variation.seconds};
    for (const std::string* end : {&variation.to, &variation.from}) {
        uint8_t wire[PROPERTY_VALUE_MAX] = {};
        uint8_t length = 0;
        if (std::string why = wire_problem(*end, target, wire, &length); !why.empty()) {
            return refuse_value(variation.option, why.c_str());
        }
        if (length != shape.width) {
            return refuse_value(variation.option, NOT_OF_TYPE);
        }
        const int64_t number = number_from_wire(wire, shape);
        if (shape.ranged && (number < shape.minimum || number > shape.maximum)) {
            return refuse_value(variation.option, "an end is a code beside the number, not a number of its range");
        }
        int32_t status = store_wire(target, wire, length, false);
        if (status != MID_OK) {
            return refuse_by_check(variation.option, status);
        }
        (end == &variation.to ? moving->to : moving->from) = number;
    }
    return 0;
}

// A step of a moving value; one the class refuses leaves the value where it was.
void store_moving_number(const moving_value& value, int64_t number)
{
    value_target target;
    if (target_problem(value.eoj, value.epc, &target) != nullptr) {
        return;
    }
    number_shape shape = number_shape_of(target);
    if (shape.width == 0) {
        return;
    }
    uint8_t wire[sizeof(uint32_t)] = {};
    number_to_wire(number, shape, wire);
    (void)store_wire(target, wire, static_cast<uint8_t>(shape.width));
}

void print_ready_line()
{
    console_printf("%s: objects", PROGRAM);
    for (const local_object_t& row : node_objects) {
        console_printf(" 0x%06lX", static_cast<unsigned long>(row.eoj));
    }
    console_printf("\n");
}

} // namespace

int32_t sim_parse_options(int argc, char** argv, sim_settings* settings)
{
    if (argv == nullptr || settings == nullptr) {
        return -1;
    }
    *settings = sim_settings{};
    // The system's and the user's descriptions, read once by the first run that needs one, as tavrisk does.
    static bool defaults_loaded = false;
    if (!defaults_loaded) {
        defaults_loaded = true;
        describe_load_default_dirs_later(report_description_error);
    }
    for (int i = 1; i < argc; ++i) {
        std::string error;
        if (const char* why = early_option_problem(argv[i], settings, &error)) {
            print_option_error(argv[i], why);
            return -1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (const char* why = option_problem(argv[i], settings)) {
            print_option_error(argv[i], why);
            return -1;
        }
    }
    for (const sim_epcs& epcs : settings->epcs) {
        const std::vector<uint32_t>& objects = settings->objects;
        if (std::find(objects.begin(), objects.end(), epcs.eoj) == objects.end()) {
            print_option_error(epcs.option.c_str(), "this node has no such object");
            return -1;
        }
    }
    return 0;
}

void sim_build_objects(const std::vector<uint32_t>& objects, const std::vector<sim_epcs>& epcs,
                       const std::vector<uint16_t>& described)
{
    std::vector<local_object_t> rows;
    std::vector<object_record> records;
    std::vector<std::unique_ptr<described_class>> classes;
    std::vector<const device_class_t*> entries;
    rows.reserve(objects.size() + 1);
    records.reserve(objects.size() + 1);
    // The described class of eoj, built the first time one of its objects comes.
    auto described_class_of = [&](uint32_t eoj) -> const described_class* {
        for (const auto& cls : classes) {
            if (cls->entry().class_code == eoj_class(eoj)) {
                return cls.get();
            }
        }
        described_choice choice;
        for (const sim_epcs& e : epcs) {
            if (eoj_class(e.eoj) == eoj_class(eoj)) {
                choice = e.choice;
            }
        }
        auto code = static_cast<uint16_t>(eoj >> 8);
        std::unique_ptr<described_class> cls = described_class::build(code, choice);
        // The options checked every choice; one that does not fit leaves every property in.
        classes.push_back(cls != nullptr ? std::move(cls) : described_class::build(code));
        entries.push_back(&classes.back()->entry());
        return classes.back().get();
    };
    auto add = [&](uint32_t eoj) {
        object_callback_fn callback = hostAppObjectCallback;
        if (from_description(eoj, described)) {
            records.emplace_back(described_class_of(eoj)->make_record().release(),
                                 [](void* record) { delete static_cast<described_record_t*>(record); });
            callback = describedObjectCallback;
        } else {
            records.push_back(make_object_record(eoj));
        }
        rows.push_back(local_object_t{eoj, records.back().get(), callback, 1, 0, {}});
    };
    add(EOJ_NODE_PROFILE);
    for (uint32_t eoj : objects) {
        add(eoj);
    }
    // The table and the registry move to the new rows and classes before the old ones go.
    node_objects.swap(rows);
    node_records.swap(records);
    node_classes.swap(classes);
    node_class_entries.swap(entries);
    set_local_object_table(node_objects);
    set_extra_classes(node_class_entries);
}

int32_t sim_store_values(const std::vector<sim_value>& values)
{
    for (const sim_value& value : values) {
        if (store_value(value) != 0) {
            return -1;
        }
    }
    return 0;
}

int32_t sim_store_variations(const std::vector<sim_variation>& variations, std::vector<moving_value>* moving)
{
    for (const sim_variation& variation : variations) {
        moving_value value{};
        if (store_variation(variation, &value) != 0) {
            return -1;
        }
        if (moving != nullptr) {
            moving->push_back(value);
        }
    }
    return 0;
}

value_motion* sim_value_motion() { return motion.get(); }

void sim_print_usage(const char* program)
{
    console_printf("Usage: %s [options]\n", program);
    console_printf("An ECHONET Lite node: a node profile 0x%06lX and the device objects given,\n",
                   static_cast<unsigned long>(EOJ_NODE_PROFILE));
    console_printf("answering requests like tavrisk -D until it is killed.\n");
    console_printf("\n");
    console_printf("[options]\n");
    print_usage_head();
    console_printf("--object=[EOJ]               Add a device object 0xGGCCII of a class of the class table\n");
    console_printf("                             or of any described class (repeatable).\n");
    console_printf("--set=[EOJ]:[EPC]=[value]    Initial value of a property, written as for tavrisk -w=\n");
    console_printf("                             (a described class: a state's name, a number in its unit\n");
    console_printf("                             or 0x hex) and checked by the object's class (repeatable).\n");
    console_printf("--epcs=[EOJ]:[EPC],...       Properties of a described class's objects: the required ones\n");
    console_printf("                             and those listed, or +[EPC] to add and -[EPC] to drop; a\n");
    console_printf("                             maker code 0xF0 to 0xFF is served as raw bytes.\n");
    console_printf("--described=[class]          Present the objects of a class of the class table\n");
    console_printf("                             0xGGCC as its description does: every property it\n");
    console_printf("                             lists, its ranges and states (repeatable).\n");
    console_printf("--mra=[directory]            Load descriptions in the Appendix's format.\n");
    console_printf("--vary=[EOJ]:[EPC]=[from]..[to]/[seconds]\n");
    console_printf("                             A number that moves from one end to the other in the\n");
    console_printf("                             seconds given (1 to 86400) and back, again and again, a\n");
    console_printf("                             whole step once a second through the class check; each\n");
    console_printf("                             change is announced when the property is. A cumulative\n");
    console_printf("                             amount runs down on the way back too. The ends are\n");
    console_printf("                             written as for --set= (repeatable); a number with codes\n");
    console_printf("                             beside it moves within its range, never onto a code.\n");
    print_usage_tail();
    console_printf("--version                    Show the version.\n");
    console_printf("\n");
    console_printf("Exit status: 0 after --help or --version, %d for a bad option, %d when the node cannot\n",
                   SIM_EXIT_USAGE, SIM_EXIT_FAILURE);
    console_printf("be set up or a value is refused. A running node does not exit on its own.\n");
}

std::optional<int> sim_prepare(int argc, char** argv, sim_settings* settings)
{
    if (sim_parse_options(argc, argv, settings) != 0) {
        return SIM_EXIT_USAGE;
    }
    if (settings->help) {
        sim_print_usage(argv[0]);
        return 0;
    }
    if (settings->version) {
        print_version(PROGRAM);
        return 0;
    }
    echonet_debug = settings->debug_mask;
    debug_mode = settings->debug;
    search_mode = false;
    allsearch_mode = false;
    update_interval = settings->update_interval;

    sim_build_objects(settings->objects, settings->epcs, settings->described);
    initial_settings = settings;
    hostApp_initial_values = store_initial_values;
    motion.reset();
    // A first filling finds a refused value before anything is opened; the
    // daemon fills again from the start and so stores the same.
    if (hostApp_fill_defaults() != 0) {
        return SIM_EXIT_FAILURE;
    }
    if (!settings->variations.empty()) {
        std::vector<moving_value> moving;
        if (sim_store_variations(settings->variations, &moving) != 0) {
            return SIM_EXIT_FAILURE;
        }
        motion = std::make_unique<value_motion>(std::move(moving), store_moving_number);
    }
    const char* group = settings->mp_addr.empty() ? nullptr : settings->mp_addr.c_str();
    contexts = build_transport_contexts(settings->local_port, group, settings->mp_if_addr, true);
    // Said only once the sockets are open: whoever waits for the line can send at once.
    daemon_ready_hook = print_ready_line;
    return std::nullopt;
}

int tavrisk_sim_main(int argc, char** argv)
{
    open_standard_descriptors();
    // A node's output must reach a pipe or a log as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    static sim_settings settings;
    if (std::optional<int> stop = sim_prepare(argc, argv, &settings)) {
        return *stop;
    }
    if (value_motion* moving = sim_value_motion()) {
        moving->attach(daemon_loop());
    }
    int32_t served = hostApp_daemon(contexts.udp, settings.tcp ? contexts.tcp : nullptr, settings.remote_port);
    motion.reset(); // out of the loop before the loop itself goes at exit
    return served != 0 ? SIM_EXIT_FAILURE : 0;
}
