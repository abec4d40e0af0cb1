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
const std::vector<sim_value>* initial_values = nullptr;

transport_contexts contexts{};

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
const char* epcs_problem(std::string_view text, sim_epcs* epcs)
{
    constexpr const char* FORM = "properties are EOJ:EPC,EPC,... or EOJ:+EPC,-EPC,...";
    size_t colon = text.find(':');
    unsigned long eoj = 0;
    if (colon == std::string_view::npos || colon + 1 == text.size() ||
        !parse_whole_number(text.substr(0, colon), 0, 0, EOJ_MASK, &eoj)) {
        return FORM;
    }
    epcs->eoj = static_cast<uint32_t>(eoj);
    if (!is_described_only_class(epcs->eoj)) {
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

bool starts_with(std::string_view arg, std::string_view prefix) { return arg.substr(0, prefix.size()) == prefix; }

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
        sim_value value{};
        if (const char* problem = value_problem(value_of("--set="), &value)) {
            return problem;
        }
        value.option = arg;
        s->values.push_back(std::move(value));
    } else if (starts_with(whole, "--epcs=")) {
        sim_epcs epcs{};
        if (const char* problem = epcs_problem(value_of("--epcs="), &epcs)) {
            return problem;
        }
        if (std::any_of(s->epcs.begin(), s->epcs.end(),
                        [&](const sim_epcs& e) { return eoj_class(e.eoj) == eoj_class(epcs.eoj); })) {
            return "the class's properties are already chosen";
        }
        epcs.option = arg;
        s->epcs.push_back(std::move(epcs));
    } else {
        return "unknown option";
    }
    return nullptr;
}

int32_t store_initial_values() { return initial_values != nullptr ? sim_store_values(*initial_values) : 0; }

bool has_object(uint32_t eoj)
{
    return std::any_of(node_objects.begin(), node_objects.end(),
                       [eoj](const local_object_t& row) { return row.eoj == eoj; });
}

int32_t refuse_value(const sim_value& value, const char* why)
{
    std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, value.option.c_str(), why);
    return -1;
}

int32_t refuse_by_check(const sim_value& value, int32_t status)
{
    char why[64];
    std::snprintf(why, sizeof why, "value refused by the class check (status %d)", static_cast<int>(status));
    return refuse_value(value, why);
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

// A value of a described property: written as its description reads it, then stored with the class check.
int32_t store_described_value(const sim_value& value, const desc_property& property)
{
    uint8_t bytes[PROPERTY_VALUE_MAX] = {};
    std::string error;
    int length = describe_encode_property(property, value.text, bytes, &error);
    if (length <= 0) {
        return refuse_value(value, error.empty() ? "not a value of the property's type" : error.c_str());
    }
    int32_t status = MidSetPropertyLocal(value.eoj, value.epc, static_cast<uint8_t>(length), bytes, 0);
    return status == MID_OK ? 0 : refuse_by_check(value, status);
}

// One value: parsed to wire form as a write would be, turned to host form and stored with the class check.
int32_t store_value(const sim_value& value)
{
    const anlz_entry_t* table = nullptr;
    const anlz_entry_t* row = nullptr;
    if (!has_object(value.eoj)) {
        return refuse_value(value, "this node has no such object");
    }
    if (const desc_property* property = described_property_of(value.eoj, value.epc)) {
        return store_described_value(value, *property);
    }
    if (MidGetAnlzTable(value.eoj, &table) != MID_OK ||
        MidFindPropertyDef(value.eoj, value.epc, 0, table, &row) != MID_OK) {
        return refuse_value(value, "the object's class has no such property");
    }
    std::string text = value.text;
    uint8_t wire[PROPERTY_VALUE_MAX] = {};
    uint8_t length = 0;
    if (tavrisk_check_write_text(text.c_str(), row) != 0 ||
        tavrisk_parse_write_value(text.data(), row, &length, wire) != 0 || length == 0) {
        return refuse_value(value, "not a value of the property's type");
    }
    uint8_t host[PROPERTY_VALUE_MAX] = {};
    int32_t count = is_byte_string_type(row->type) ? length : row->count;
    if (MidEndianConvert(row->type, count, CONV_TO_HOST, wire, host) <= 0) {
        return refuse_value(value, "not a value of the property's type");
    }
    uint8_t stored[PROPERTY_VALUE_MAX] = {};
    std::memcpy(stored, host, length);
    int32_t status = MidSetPropertyLocal(value.eoj, value.epc, length, stored, 0);
    // An overflow or underflow code is a value of its own when it was asked for,
    // a refusal when the check put it in place of the value given.
    bool code_asked =
        (status == MID_RANGE_OVERFLOW || status == MID_RANGE_UNDERFLOW) && std::memcmp(stored, host, length) == 0;
    if (status != MID_OK && !code_asked) {
        return refuse_by_check(value, status);
    }
    return 0;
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

void sim_build_objects(const std::vector<uint32_t>& objects, const std::vector<sim_epcs>& epcs)
{
    std::vector<local_object_t> rows;
    std::vector<object_record> records;
    std::vector<std::unique_ptr<described_class>> classes;
    std::vector<const device_class_t*> entries;
    rows.reserve(objects.size() + 1);
    records.reserve(objects.size() + 1);
    // The described class of eoj, built the first time one of its objects comes.
    auto described = [&](uint32_t eoj) -> const described_class* {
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
        if (is_described_only_class(eoj)) {
            records.emplace_back(described(eoj)->make_record().release(),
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

    sim_build_objects(settings->objects, settings->epcs);
    initial_values = &settings->values;
    hostApp_initial_values = store_initial_values;
    // A first filling finds a refused value before anything is opened; the
    // daemon fills again from the start and so stores the same.
    if (hostApp_fill_defaults() != 0) {
        return SIM_EXIT_FAILURE;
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
    if (hostApp_daemon(contexts.udp, settings.tcp ? contexts.tcp : nullptr, settings.remote_port) != 0) {
        return SIM_EXIT_FAILURE;
    }
    return 0;
}
