#include "app/command_line.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon.hpp"
#include "app/device_search.hpp"
#include "app/option_number.hpp"
#include "app/request_exchange.hpp"
#include "app/response_reception.hpp"
#include "classes/class_table.hpp"
#include "classes/local_objects.hpp"
#include "describe/description.hpp"
#include "describe/mra_loader.hpp"
#include "describe/value_codec.hpp"
#include "engine/console.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/request_builder.hpp"
#include "engine/status.hpp"
#include "text/describe_output.hpp"
#include "text/write_value_parser.hpp"

#ifndef TAVRISK_VERSION
#error "TAVRISK_VERSION comes from project(... VERSION) in CMakeLists.txt"
#endif
const char* const tavrisk_version = TAVRISK_VERSION;

namespace {

constexpr uint32_t DEFAULT_EOJ = EOJ_NODE_PROFILE;
constexpr uint8_t DEFAULT_ESV = ESV_Get;
constexpr uint8_t SEARCH_EPC = EPC_INSTANCE_LIST_S;
constexpr int STREAM_CONTEXTS = 4;

// The request lists live for the whole run.
uint8_t read_epc[REQUEST_LIST_SIZE];
uint8_t read_count;
uint8_t write_epc[REQUEST_LIST_SIZE];
uint8_t write_count;
uint8_t write_len[REQUEST_LIST_SIZE];
char write_text[REQUEST_LIST_SIZE][WRITE_TEXT_SIZE];
const char* write_arg[REQUEST_LIST_SIZE]; // the value argument as typed, for the error banner
uint8_t write_data[REQUEST_LIST_SIZE][PROPERTY_VALUE_MAX];

ether_ctx_t udp_context;
ether_ctx_t tcp_contexts[STREAM_CONTEXTS];

// The shared options, then tavrisk's own.
struct run_settings : shared_options {
    uint32_t eoj = DEFAULT_EOJ;
    uint8_t esv = DEFAULT_ESV;
    bool esv_given = false;
    bool eoj_given = false;
    bool read_given = false;
    const char* addr = nullptr;
    bool daemon = false;
    bool any_class = false;
    bool quiet = false; // no banner, no hints
    bool bad_address = false;
    bool describe = false;      // --describe: list the described classes, or one class
    uint32_t describe_code = 0; // the class of --describe=, 0 for all
    const char* mra_dir = nullptr;
    bool strict = false; // a write value cut to its field's width is an input error
    output_format format = output_format::text;
    service_request service;
    const char* service_only_option = nullptr; // the first of --poll= and --log-changes, which need -D
    const char* bridge_option = nullptr;       // the first --mqtt... or --metrics= option, which needs -D
    bool bridge_detail = false;                // an --mqtt-... or --ha-... option, which needs a broker
    bool no_request_arguments = true;          // only options that ask nothing: the all-device search
    std::string option_error;                  // why an option's value was refused
};

bool starts_with(const char* arg, std::string_view prefix)
{
    return std::strncmp(arg, prefix.data(), prefix.size()) == 0;
}

// How an option's number is read and what it may be.
struct number_rule {
    int base; // 0: decimal, 0x hexadecimal, leading-0 octal; 10: decimal
    unsigned long min;
    unsigned long max;
};

constexpr number_rule EOJ_NUMBER = {0, 0, EOJ_MASK};
constexpr number_rule CODE_NUMBER = {0, 0, 0xFF}; // ESV and EPC

// The number after the option's name, when it fits the rule.
bool option_number(const char* arg, std::string_view name, const number_rule& rule, unsigned long* value)
{
    return parse_whole_number(arg + name.size(), rule.base, rule.min, rule.max, value);
}

// A request that reads: without -r= it reads the class's properties.
bool wants_default_read_list(uint8_t esv)
{
    esv_action action = esv_action_of(esv);
    return esv_class_of(esv) == esv_class::request &&
           (action == esv_action::read || action == esv_action::write_then_read);
}

void print_line(char ch, int width)
{
    for (int i = 0; i < width; ++i) {
        std::fputc(ch, console_stream());
    }
    std::fputc('\n', console_stream());
}

bool quiet_run = false; // -q: no banner, no hints

// Said on standard error, never in place of the program's own messages.
[[gnu::format(printf, 1, 2)]] void hint(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("tavrisk: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Options that choose how answers are shown or named and ask nothing of the
// network: a run with no other argument is a run without arguments, the
// all-device search.
bool asks_nothing(std::string_view arg)
{
    return arg == "--json" || arg == "--brief" || arg == "-q" || arg == "--quiet" || arg == "--any-class" ||
           arg == "--strict" || arg.starts_with("--mra=") || arg.starts_with("--control=") ||
           arg.starts_with("--via=");
}

// Descriptions the system or the user added: a bad file is said and left out.
void report_description_error(const std::string& error) { hint("%s", error.c_str()); }

// Hides the password of an --mqtt= argument from the process list.
void mask_url_password(char* url)
{
    if (size_t begin = 0, end = 0; url_password_span(url, &begin, &end)) {
        std::memset(url + begin, '*', end - begin);
    }
}

// One of the service's options, read through the settings' table: 1 when
// taken, 0 for an input error (the reason in run.option_error).
int parse_service_option(char* arg, const setting_option& option, run_settings& run, const char** bad)
{
    const bool url = option.command == "--mqtt=";
    if (url) {
        *bad = "--mqtt="; // the banner names the option only: the URL may hold a password
    }
    given_setting given;
    if (!read_command_option(option, arg, &given, &run.option_error)) {
        return 0;
    }
    if (url) {
        mask_url_password(arg + option.command.size());
    }
    run.service.given.push_back(std::move(given));
    if (option.section.empty() || option.section == "model") {
        if (option.command != "--control=" && run.service_only_option == nullptr) {
            run.service_only_option = option.command.data();
        }
    } else {
        if (run.bridge_option == nullptr) {
            run.bridge_option = option.section == "metrics" ? "--metrics=" : option.section == "broute" ? "--broute=" : "--mqtt=";
            run.bridge_option = option.section == "metrics" ? "--metrics="
                                : option.section == "web"   ? "--web="
                                                            : "--mqtt=";
        }
        run.bridge_detail = run.bridge_detail || (option.section == "mqtt" && !url);
    }
    return 1;
}

// Parses one option: the number of arguments it consumed, or 0 when it is an
// input error, with the argument to name in *bad.
int parse_option(char** argv, int argc, int i, run_settings& run, const char** bad)
{
    const char* arg = argv[i];
    std::string_view whole(arg);
    *bad = arg;
    if (arg[0] != '-') {
        return 0;
    }
    const char* why = nullptr;
    switch (parse_shared_option(arg, true, &run, &why)) {
    case option_verdict::taken: return 1;
    case option_verdict::refused: return 0;
    case option_verdict::not_shared: break;
    }
    unsigned long number = 0;
    if (whole == "-D") {
        run.daemon = true;
    } else if (whole == "--allsearch") {
        allsearch_mode = true;
    } else if (whole == "--search") {
        search_mode = true;
    } else if (starts_with(arg, "--addr=")) {
        in_addr parsed{};
        if (inet_pton(AF_INET, arg + 7, &parsed) != 1) {
            run.bad_address = true;
            return 0; // host names are not looked up: nothing may leave for a guess
        }
        run.addr = arg + 7;
    } else if (starts_with(arg, "--eoj=")) {
        if (!option_number(arg, "--eoj=", EOJ_NUMBER, &number)) {
            return 0;
        }
        run.eoj = static_cast<uint32_t>(number);
        run.eoj_given = true;
    } else if (starts_with(arg, "--esv=")) {
        if (!option_number(arg, "--esv=", CODE_NUMBER, &number)) {
            return 0;
        }
        run.esv = static_cast<uint8_t>(number);
        run.esv_given = true;
    } else if (starts_with(arg, "-r=")) {
        if (!option_number(arg, "-r=", CODE_NUMBER, &number)) {
            return 0;
        }
        read_epc[read_count++] = static_cast<uint8_t>(number);
        run.read_given = true;
    } else if (starts_with(arg, "-w=")) {
        if (!option_number(arg, "-w=", CODE_NUMBER, &number) || i + 1 >= argc) {
            return 0; // a bad EPC, or a write without its value
        }
        const char* value = argv[i + 1];
        if (value[0] == '-' && !std::isdigit(static_cast<unsigned char>(value[1]))) {
            return 0; // the next argument is an option: the write has no value
        }
        // A longer text would be cut, perhaps inside a number: refused, never sent cut.
        const size_t length = std::strlen(value);
        if (length >= WRITE_TEXT_SIZE) {
            *bad = value;
            return 0;
        }
        write_epc[write_count] = static_cast<uint8_t>(number);
        std::memcpy(write_text[write_count], value, length + 1);
        write_arg[write_count] = value;
        ++write_count;
        return 2;
    } else if (whole == "--any-class") {
        run.any_class = true;
    } else if (whole == "--json" || whole == "--brief") {
        // Chosen at once, so that whatever is printed from here on finds its stream.
        run.format = whole == "--json" ? output_format::json : output_format::brief;
        choose_output(run.format);
    } else if (whole == "--describe" || starts_with(arg, "--describe=")) {
        run.describe = true;
        if (whole != "--describe") {
            if (!option_number(arg, "--describe=", EOJ_NUMBER, &number)) {
                return 0;
            }
            // 0xGGCC or a whole EOJ 0xGGCCII
            run.describe_code = static_cast<uint32_t>(number > 0xFFFF ? number >> 8 : number);
        }
    } else if (starts_with(arg, "--mra=")) {
        run.mra_dir = arg + 6;
        std::string error;
        if (describe_load_mra_dir(run.mra_dir, &error) != 0) {
            hint("%s", error.c_str());
            return 0;
        }
    } else if (whole == "-q" || whole == "--quiet") {
        run.quiet = true;
    } else if (whole == "--strict") {
        run.strict = true;
    } else if (starts_with(arg, "--history=") && arg[10] != '\0') {
        run.service.history = arg + 10;
    } else if (whole == "--energy") {
        run.service.energy = true;
    } else if (starts_with(arg, "--since=") && arg[8] != '\0') {
        run.service.since = arg + 8;
    } else if (starts_with(arg, "--until=") && arg[8] != '\0') {
        run.service.until = arg + 8;
    } else if (starts_with(arg, "--every=") && arg[8] != '\0') {
        run.service.every = arg + 8;
    } else if (whole == "--csv") {
        run.service.csv = true;
    } else if (const setting_option* option = find_command_option(whole)) {
        return parse_service_option(argv[i], *option, run, bad);
    } else if (starts_with(arg, "--via=") && arg[6] != '\0') {
        run.service.via_path = arg + 6;
    } else if (whole == "--state") {
        run.service.state = true;
    } else if (starts_with(arg, "--config=") && arg[9] != '\0') {
        run.service.config_path = arg + 9;
    } else if (starts_with(arg, "--device=") && arg[9] != '\0') {
        run.service.device = arg + 9;
    } else {
        return 0;
    }
    return 1;
}

// The bridge's options together: each needs -D, the details need a broker,
// and what the settings refuse together (a password file is read now). The
// option to name when refused (why in run.option_error), else null.
const char* bridge_options_refused(run_settings& run)
{
    if (run.bridge_option != nullptr && !run.daemon) {
        run.option_error = std::string(run.bridge_option) + " belongs to the service: tavrisk -D " + run.bridge_option +
                           "...";
        return run.bridge_option;
    }
    if (run.bridge_detail && !run.service.settings.bridge.mqtt) {
        run.option_error = "the --mqtt-... and --ha-... options go with --mqtt=URL";
        return "--mqtt=";
    }
    return refused_service_setting(&run.service, &run.option_error);
}

// A described EPC that the class table's class of eoj lacks: sent only by a controller that
// reads and writes every described property (--any-class, --json, --brief).
bool described_beyond_table(uint32_t eoj, const anlz_entry_t* table, uint8_t epc)
{
    const anlz_entry_t* row = nullptr;
    if (epc >= EPC_USER_FIRST || served_by_any_class(eoj) || MidFindPropertyDefByTable(epc, 0, table, &row) == MID_OK) {
        return false;
    }
    const desc_property* described = describe_find_property(static_cast<uint16_t>(eoj >> 8), epc);
    return described != nullptr && described->data != nullptr;
}

// Tells the request builder which EPCs beyond the class table it may send to eoj.
void choose_extra_epcs(uint32_t eoj, bool beyond_table)
{
    uint8_t extra[256];
    size_t count = 0;
    const anlz_entry_t* table = nullptr;
    if (beyond_table && MidGetAnlzTable(eoj, &table) == MID_OK) {
        for (unsigned epc = 0x01; epc < EPC_USER_FIRST; ++epc) {
            if (described_beyond_table(eoj, table, static_cast<uint8_t>(epc))) {
                extra[count++] = static_cast<uint8_t>(epc);
            }
        }
    }
    set_request_extra_epcs(static_cast<uint16_t>(eoj >> 8), std::span<const uint8_t>(extra, count));
}

// Whether the request builder sends epc to eoj's class (table: the class's rows).
bool builder_takes(uint32_t eoj, const anlz_entry_t* table, uint8_t epc, bool beyond_table)
{
    const anlz_entry_t* row = nullptr;
    return epc >= EPC_USER_FIRST || MidFindPropertyDefByTable(epc, 0, table, &row) == MID_OK ||
           (beyond_table && described_beyond_table(eoj, table, epc));
}

// A single request that would carry no property is an input error, said before anything is
// sent: null, or the argument to name (the first that is left out).
const char* empty_request(const run_settings& run, int sendable_writes, bool beyond_table)
{
    const anlz_entry_t* table = nullptr;
    if (run.daemon || search_mode || allsearch_mode || esv_class_of(run.esv) != esv_class::request ||
        MidGetAnlzTable(run.eoj, &table) != MID_OK) {
        return nullptr;
    }
    static char named[8];
    const char* first_left_out = nullptr;
    int sendable_reads = 0;
    for (int i = 0; i < read_count; ++i) {
        if (builder_takes(run.eoj, table, read_epc[i], beyond_table)) {
            ++sendable_reads;
        } else if (first_left_out == nullptr) {
            std::snprintf(named, sizeof named, "-r=0x%02X", static_cast<unsigned>(read_epc[i]));
            first_left_out = named;
        }
    }
    for (int n = 0; n < write_count && first_left_out == nullptr; ++n) {
        if (!builder_takes(run.eoj, table, write_epc[n], beyond_table)) {
            first_left_out = write_arg[n];
        }
    }
    bool empty = false;
    switch (esv_action_of(run.esv)) {
    case esv_action::read: empty = run.read_given && sendable_reads == 0; break;
    case esv_action::write: empty = write_count != 0 && sendable_writes == 0; break;
    case esv_action::write_then_read: empty = sendable_writes == 0 && sendable_reads == 0; break;
    case esv_action::none: break;
    }
    if (!empty) {
        return nullptr;
    }
    if (!run.quiet) {
        hint("nothing to send: class 0x%04lX has none of the properties given",
             static_cast<unsigned long>((run.eoj >> 8) & 0xFFFF));
    }
    return first_left_out != nullptr ? first_left_out : "-w=";
}

// Parses every write value into write_data: null, or the value argument that cannot be written.
// A described property's value is read by its description first; a class table row's value the
// description does not take goes to the parser (a number cut to its field's width is said,
// strict: refused). Whatever the bytes, the description then checks them before anything is sent.
const char* prepare_write_values(uint32_t eoj, bool strict, bool beyond_table, int* sendable)
{
    *sendable = 0;
    const anlz_entry_t* table = nullptr;
    if (MidGetAnlzTable(eoj, &table) != MID_OK) {
        write_count = 0;
        return nullptr;
    }
    const uint16_t class_code = static_cast<uint16_t>(eoj >> 8);
    for (int n = 0; n < write_count; ++n) {
        anlz_entry_t user_row = raw_property_row(write_epc[n]);
        const anlz_entry_t* row = &user_row;
        const desc_property* described = describe_find_property(class_code, write_epc[n]);
        const bool has_description = described != nullptr && described->data != nullptr;
        if (write_epc[n] < EPC_USER_FIRST && MidFindPropertyDefByTable(write_epc[n], 0, table, &row) != MID_OK) {
            row = &user_row;
            if (!builder_takes(eoj, table, write_epc[n], beyond_table)) {
                write_len[n] = 0; // the builder leaves it out
                continue;
            }
        }
        ++*sendable;
        std::string error; // the description's reason
        if (has_description) {
            int length = describe_encode_write(*described, write_text[n], write_data[n], &error);
            if (length >= 0) {
                write_len[n] = static_cast<uint8_t>(length);
                continue;
            }
            if (is_raw_property_row(*row)) {
                hint("%s", error.c_str());
                return write_arg[n];
            }
        }
        // A value that cannot be written stops the run before anything is sent.
        if (tavrisk_check_write_text(write_text[n], row) != 0 ||
            tavrisk_parse_write_value(write_text[n], row, &write_len[n], write_data[n]) != 0) {
            return write_arg[n];
        }
        const write_value_cut& cut = tavrisk_last_cut();
        if (cut.cut) {
            hint("-w=0x%02X: %s does not fit the property's %d-byte field: 0x%0*lX (%lu) would be sent",
                 static_cast<unsigned>(write_epc[n]), cut.field, static_cast<int>(cut.width), 2 * cut.width,
                 static_cast<unsigned long>(cut.sent), static_cast<unsigned long>(cut.sent));
            if (strict) {
                return write_arg[n];
            }
        }
        // What the class table lets through, the description may still forbid.
        if (has_description &&
            !describe_check_write(*described, std::span<const uint8_t>(write_data[n], write_len[n]), &error)) {
            hint("%s", error.c_str());
            return write_arg[n];
        }
    }
    return nullptr;
}

void print_summary(const char* destination, const run_settings& run)
{
    print_line('-', 32);
    console_printf("DEVICE ADDR=%s remote_port:%u\n", destination, static_cast<unsigned>(run.remote_port));
    print_line('-', 32);
    console_printf(" EOJ=0x%06lX ESV=0x%02X\n", static_cast<unsigned long>(run.eoj), run.esv);
    console_printf(" EPC(R)=");
    for (int i = 0; i < read_count; ++i) {
        if (i > 0) {
            console_printf(",");
        }
        if (i % 8 == 0) {
            console_printf("\n ");
        }
        console_printf("0x%02X", read_epc[i]);
    }
    console_printf("\n");
    console_printf(" EPC(W)=\n");
    for (int n = 0; n < write_count; ++n) {
        console_printf(" 0x%02X=0x", write_epc[n]);
        if (write_len[n] == 0) {
            console_printf("00");
        }
        for (int k = 0; k < write_len[n]; ++k) {
            console_printf("%02X", write_data[n][k]);
        }
        console_printf("\n");
    }
    console_printf("\n");
}

// The three indented lines under each search mode of the usage text.
void print_search_defaults()
{
    console_printf("                                (address:%s)\n", ECHONET_MULTICAST_ADDR);
    console_printf("                                (eoj:0x%06lX)\n", static_cast<unsigned long>(DEFAULT_EOJ));
    console_printf("                                (esv:0x%02X)\n", DEFAULT_ESV);
}

// After the message of a failed request: what most likely went wrong.
void explain_failure(const command_request& request)
{
    const anlz_entry_t* table = nullptr;
    if (!request.allsearch && !search_mode && MidGetAnlzTable(request.eoj, &table) != MID_OK) {
        const desc_class* described = describe_find_class(static_cast<uint16_t>(request.eoj >> 8));
        std::string name = described != nullptr ? " (" + std::string(described->name) + ")" : "";
        hint("class 0x%04lX%s is not in the class table: --any-class reaches it",
             static_cast<unsigned long>(request.eoj >> 8), name.c_str());
        return;
    }
    if (unanswered_destination != nullptr) {
        hint("no answer from %s within %u ms (--time= waits longer)", unanswered_destination,
             static_cast<unsigned>(update_interval));
    }
}

} // namespace

transport_contexts build_transport_contexts(uint16_t local_port, const char* mp_addr, uint32_t mp_if_addr,
                                            bool daemon)
{
    udp_context = ether_ctx_t{};
    udp_context.sock = -1;
    udp_context.sock_type = ETHER_SOCK_DGRAM;
    udp_context.local_port = local_port;
    udp_context.mp_addr = mp_addr;
    udp_context.mp_if_addr = mp_if_addr;
    for (ether_ctx_t& ctx : tcp_contexts) {
        ctx = ether_ctx_t{};
        ctx.sock = -1;
        ctx.sock_type = ETHER_SOCK_STREAM;
        ctx.local_port = local_port;
    }
    if (!daemon) {
        tcp_contexts[0].tcp_client = 1;
    }
    ether_t = &udp_context;
    return {&udp_context, tcp_contexts};
}

void print_usage_head()
{
    console_printf("--help -h                    Show this help.\n");
    console_printf("--mp_addr=[mp address]       Multicast ip address.(default:%s)\n", ECHONET_MULTICAST_ADDR);
    console_printf("--mp_if_addr=[address]       Interface IP address for multicast\n");
    console_printf("--port=[Recv Port] --local_port=[Recv port]\n");
    console_printf("                             Recv port number.(default:%d)\n", ECHONET_PORT);
    console_printf("--remote_port[Send Port]     Send port number.(default:%d)\n", ECHONET_PORT);
    console_printf("--time=[interval time]       Data update interval time(msec). (default:500)\n");
}

void print_usage_tail()
{
    console_printf("-d=[debug mask]              Debug mode.\n");
    console_printf("                                 ERROR : 0x0001.\n");
    console_printf("                                 INFO  : 0x0002.\n");
    console_printf("                                 FUNC  : 0x0400.\n");
    console_printf("                                 DUMP  : 0x8000.\n");
    console_printf("--tcp                        Support TCP/IP.\n");
}

void print_usage(char** argv, int code, const char* arg)
{
    if (code == -1) {
        print_line('*', 51);
        if (arg != nullptr) {
            console_printf("  tavrisk command line input error! [%s]\n", arg);
        } else {
            console_printf("  tavrisk command line input error!\n");
        }
        print_line('*', 51);
    }
    console_printf("Usage: %s [options] eoj epc\n", argv[0]);
    console_printf("\n");
    console_printf("[options]\n");
    print_usage_head();
    console_printf("--allsearch                  ALL Device Search Run\n");
    print_search_defaults();
    console_printf("--addr=[IP address]          Destination address.(default:%s)\n", ECHONET_MULTICAST_ADDR);
    console_printf("--search                     Device Search Run\n");
    print_search_defaults();
    console_printf("-D                           Daemon Mode\n");
    console_printf("--eoj=[EOJ code]             Request EOJ code (default:0x%06lX)\n",
                   static_cast<unsigned long>(DEFAULT_EOJ));
    console_printf("--esv=[ESV code]             Request ESV code (default:0x%02X)\n", DEFAULT_ESV);
    console_printf("-r=[read  EPC]               Read  Epc Code\n");
    console_printf("-w=[write EPC] [write EDT]   Write Epc Code\n");
    print_usage_tail();
    console_printf("--any-class                  Reach classes outside the class table.\n");
    console_printf("--json                       Answers and notifications as JSON lines.\n");
    console_printf("--brief                      One line per received property.\n");
    console_printf("--strict                     A write value cut to its field is an error.\n");
    console_printf("-q --quiet                   No banner and no hints.\n");
    console_printf("--describe[=0xGGCC]          The described classes, or one class's properties.\n");
    console_printf("--mra=[directory]            Load descriptions in the Appendix's format.\n");
    console_printf("--poll=[seconds]             With -D: a service that polls every device.\n");
    console_printf("--control=[path]             The service's control socket.\n");
    console_printf("--via=[path]                 Send through a service's control socket.\n");
    console_printf("--state                      Show the service's live model.\n");
    console_printf("--history=DEVICE[:PROPERTY]  Show the service's history of a device's property\n");
    console_printf("                             (--since=, --until=: ISO 8601 or -24h; --every=raw|5m|1h|1d; --csv).\n");
    console_printf("--energy                     Show the home's energy per day (--every=1h: per hour) from the history.\n");
    console_printf("--history=PATH|off           With -D: where the history is kept (default under the state directory).\n");
    console_printf("--history-series=[count]     With -D: series the history holds.(default:4096)\n");
    console_printf("--config=[file]              The service's configuration (TOML).\n");
    console_printf("--device=[name]              A device the configuration names.\n");
    console_printf("--log-changes                With -D: log every changed value.\n");
    console_printf("--mqtt=[mqtt://user@host:port]\n");
    console_printf("                             With -D: publish to an MQTT broker (or mqtts://).\n");
    console_printf("--mqtt-ca=[file]             The mqtts:// broker's CA certificates.\n");
    console_printf("--mqtt-password-file=[file]  The broker's password, from a file.\n");
    console_printf("--mqtt-base=[topic]          Topic prefix.(default:tavrisk)\n");
    console_printf("--ha-prefix=[topic]          Home Assistant's discovery prefix.(default:homeassistant)\n");
    console_printf("--no-ha                      No Home Assistant discovery.\n");
    console_printf("--ha-named-only              Home Assistant entities only for the configured devices.\n");
    console_printf("--mqtt-remove-after=[seconds]\n");
    console_printf("                             Entities of an object gone this long are removed.\n");
    console_printf("                             (default:86400, 0: never)\n");
    console_printf("--metrics=[addr:port]        With -D: Prometheus metrics at /metrics.\n");
    console_printf("--model-nodes=[count]        With -D: nodes the live model holds.(default:256)\n");
    console_printf("--model-objects-per-node=[count]\n");
    console_printf("                             Objects of one node.(default:64)\n");
    console_printf("--model-value-bytes=[bytes]  Bytes of the values of one object.(default:4096)\n");
    console_printf("--model-total-bytes=[bytes]  Bytes of the whole model.(default:16777216)\n");
    console_printf("--mqtt-client-id=[id]        The MQTT client id.\n");
    console_printf("--maker-codes=[file]         Maker names of your own (code, tab, name).\n");
    console_printf("--broute=[device]            With -D: the smart meter over route B (a Wi-SUN module).\n");
    console_printf("--broute-id=[id]             The route-B ID (32 characters).\n");
    console_printf("--broute-password-file=[file]\n");
    console_printf("                             The route-B password, from a file.\n");
    console_printf("--broute-poll=[seconds]      How often power and currents are read.(default:60)\n");
    console_printf("--broute-dialect=[name]      detect, single-hop or dual.(default:detect)\n");
    console_printf("--broute-output=[form]       How the module writes datagrams: hex or binary.(default:hex)\n");
    console_printf("--broute-republish           The meter as an object of this node on the LAN.\n");
    console_printf("--broute-cache=[file]        Where the meter's PAN is kept between starts.\n");
    console_printf("--web=[addr:port]            With -D: the home page and its API.(default:127.0.0.1:9611)\n");
    console_printf("--web-read-only              The page shows the home and writes nothing.\n");
    console_printf("--web-password-file=[file]   The page's password, from a file (needed beyond the loopback).\n");
    console_printf("--web-cert=[file] --web-key=[file]\n");
    console_printf("                             The page over HTTPS, with this certificate and key (PEM).\n");
    console_printf("--version                    Show the version.\n");
    console_printf("\n");
    std::fflush(console_stream());
}

void print_version(const char* program)
{
    console_printf("%s %s\n", program, tavrisk_version);
    std::fflush(console_stream());
}

namespace {

// Every setting starts from its default, so the front end can run more than once.
void reset_front_end()
{
    echonet_debug = DEBUG_ERROR;
    set_unknown_classes_quiet(false);
    debug_mode = false;
    search_mode = false;
    allsearch_mode = false;
    set_fallback_class(nullptr);
    choose_output(output_format::text);
    update_interval = DEFAULT_UPDATE_INTERVAL;
    // The lists start zeroed in a new process: clearing their 320 kB there
    // would only fault in pages a one-shot request never uses.
    static bool lists_used = false;
    if (lists_used) {
        std::memset(write_text, 0, sizeof write_text);
        std::memset(write_data, 0, sizeof write_data);
        std::memset(read_epc, 0, sizeof read_epc);
        std::memset(write_epc, 0, sizeof write_epc);
        std::memset(write_len, 0, sizeof write_len);
        std::memset(write_arg, 0, sizeof write_arg);
    }
    lists_used = true;
    read_count = 0;
    write_count = 0;
    // Read only by a run that needs a description, just before the first; --mra= loads over them.
    static bool defaults_loaded = false;
    if (!defaults_loaded) {
        defaults_loaded = true;
        describe_load_default_dirs_later(report_description_error);
    }
}

// Every argument, in order; the end of the run for an input error, --help or --version.
std::optional<int> parse_arguments(int argc, char** argv, run_settings& run)
{
    for (int i = 1; i < argc;) {
        run.no_request_arguments = run.no_request_arguments && asks_nothing(argv[i]);
        const char* bad = nullptr;
        int consumed = parse_option(argv, argc, i, run, &bad);
        if (consumed == 0) {
            print_usage(argv, -1, bad);
            // The argument as a terminal may show it: control bytes and what is not UTF-8 escaped.
            const std::string shown = escaped_value(bad);
            if (run.bad_address && !run.quiet) {
                hint("%s: not an IPv4 address", shown.c_str());
            }
            if (!run.option_error.empty() && !run.quiet) {
                hint("%s: %s", shown.c_str(), run.option_error.c_str());
            }
            return EXIT_STATUS_USAGE;
        }
        if (run.help) {
            print_usage(argv, 0, nullptr);
            return EXIT_STATUS_OK;
        }
        if (run.version) {
            print_version("tavrisk");
            return EXIT_STATUS_OK;
        }
        i += consumed;
    }
    run.service.json = run.format == output_format::json;
    return std::nullopt;
}

// The configuration file under the command line's settings, and --device='s
// address and object. A bad configuration stops everything before anything starts.
std::optional<int> load_service_settings(run_settings& run)
{
    if (load_configuration(&run.service) != 0) {
        return EXIT_STATUS_USAGE;
    }
    if (run.service.device.empty()) {
        return std::nullopt;
    }
    const configured_device* device = find_configured_device(run.service.settings, run.service.device);
    if (device == nullptr) {
        hint("no device %s in %s", quoted_value(run.service.device).c_str(),
             escaped_value(run.service.config_path).c_str());
        return EXIT_STATUS_USAGE;
    }
    // The device's address and object, unless the command line names them.
    static std::string device_address;
    device_address = device->address;
    if (run.addr == nullptr) {
        run.addr = device_address.c_str();
    }
    if (!run.eoj_given) {
        run.eoj = device->eoj;
    }
    return std::nullopt;
}

// The service's options need -D and must fit together; with them -D runs the service.
std::optional<int> check_service_options(char** argv, run_settings& run)
{
    if (run.service_only_option != nullptr && !run.daemon) {
        print_usage(argv, -1, run.service_only_option);
        if (!run.quiet) {
            hint("--poll= and --log-changes belong to the service: tavrisk -D --poll=SECONDS");
        }
        return EXIT_STATUS_USAGE;
    }
    if (const char* refused = bridge_options_refused(run)) {
        print_usage(argv, -1, refused);
        if (!run.quiet) {
            hint("%s", run.option_error.c_str());
        }
        return EXIT_STATUS_USAGE;
    }
    const service_request& service = run.service;
    auto starts_service = [](const given_setting& g) {
        return g.option->command == "--poll=" || g.option->command == "--control=";
    };
    run.service.enabled = run.daemon && (service.has_config || service.settings.bridge.mqtt || !service.history.empty() ||
                                         service.settings.bridge.metrics || service.settings.broute.enabled ||
                                         service.settings.bridge.web ||
                                         std::any_of(service.given.begin(), service.given.end(), starts_service));
    return std::nullopt;
}

// --describe: the classes, or one class; the end of the run.
int describe_classes(const run_settings& run)
{
    bool as_json = run.format == output_format::json;
    if (run.describe_code == 0) {
        print_described_classes(as_json);
        return EXIT_STATUS_OK;
    }
    if (print_described_class(static_cast<uint16_t>(run.describe_code), as_json) != 0) {
        hint("class 0x%04lX is not described", static_cast<unsigned long>(run.describe_code));
        return EXIT_STATUS_USAGE;
    }
    return EXIT_STATUS_OK;
}

// A request the builder cannot make is an input error, said once, before anything is sent.
std::optional<int> check_request_esv(int argc, char** argv, const run_settings& run)
{
    if (run.daemon || !run.esv_given || search_mode || argc <= 1 || request_esv_buildable(run.esv)) {
        return std::nullopt;
    }
    const char* given = nullptr;
    for (int i = 1; i < argc; ++i) {
        given = starts_with(argv[i], "--esv=") ? argv[i] : given; // the last one counts
    }
    print_usage(argv, -1, given);
    if (!run.quiet) {
        hint("ESV 0x%02X is not one tavrisk can build a frame for", static_cast<unsigned>(run.esv));
    }
    return EXIT_STATUS_USAGE;
}

// The run's switches into the settings other units read, and the banner. The
// multicast group, or null for the default.
const char* apply_run_switches(const run_settings& run)
{
    quiet_run = run.quiet;
    echonet_debug = run.debug_mask;
    debug_mode = run.debug;
    update_interval = run.update_interval;
    set_fallback_class(run.any_class ? &any_class_t : nullptr);
    if (!run.quiet) {
        print_line('-', 40);
        console_printf("             tavrisk Start.             \n");
        print_line('-', 40);
    }
    if (run.no_request_arguments) {
        allsearch_mode = true;
    }
    choose_output(run.format); // now that the trace switches are known
    // The group's text outlives this call: the transport contexts point at it.
    static std::string group_text;
    group_text = run.mp_addr;
    return group_text.empty() ? nullptr : group_text.c_str();
}

// What is read: the search's instance list, the class's properties where -r=
// names none, or what -r= names. The destination.
const char* choose_read_list(run_settings& run, const char* group)
{
    const char* destination = run.addr != nullptr ? run.addr : group != nullptr ? group : ECHONET_MULTICAST_ADDR;
    if (run.daemon) {
        if (run.esv_given && !run.read_given && wants_default_read_list(run.esv)) {
            (void)get_epc_list(run.eoj, read_epc, &read_count);
        }
    } else if (search_mode || allsearch_mode) {
        read_count = 0;
        write_count = 0;
        std::memset(read_epc, 0, sizeof read_epc);
        std::memset(write_epc, 0, sizeof write_epc);
        std::memset(write_len, 0, sizeof write_len); // write_data is still untouched here
        read_epc[read_count++] = SEARCH_EPC;
        run.eoj = DEFAULT_EOJ;
        run.esv = DEFAULT_ESV;
        if (group != nullptr) {
            destination = group;
        }
    } else if (!run.read_given && wants_default_read_list(run.esv)) {
        (void)get_epc_list(run.eoj, read_epc, &read_count);
    }
    return destination;
}

void fill_request(const run_settings& run, const char* destination, const transport_contexts& contexts,
                  command_request* request)
{
    *request = command_request{};
    request->eoj = run.eoj;
    request->esv = run.esv;
    request->destination = destination;
    request->remote_port = run.remote_port;
    request->daemon = run.daemon;
    request->allsearch = allsearch_mode;
    request->read_count = read_count;
    request->read_epc = read_epc;
    request->write_count = write_count;
    request->write_epc = write_epc;
    request->write_len = write_len;
    request->write_data = write_data;
    request->udp = contexts.udp;
    request->tcp = run.tcp ? contexts.tcp : nullptr;
    request->service = run.service;
    request->service.interfaces = run.mp_if_addrs;
    request->read_from_map = !run.daemon && !search_mode && !allsearch_mode && !run.read_given &&
                             run.esv == ESV_Get && served_by_any_class(run.eoj);
}

} // namespace

std::optional<int> tavrisk_prepare(int argc, char** argv, command_request* request)
{
    reset_front_end();
    run_settings run;
    if (std::optional<int> end = parse_arguments(argc, argv, run)) {
        return end;
    }
    if (std::optional<int> end = load_service_settings(run)) {
        return end;
    }
    if (run.service.state || (!run.daemon && (!run.service.history.empty() || run.service.energy))) {
        // Asked of the service by tavrisk_main: nothing here opens a socket.
        *request = command_request{};
        request->service = run.service;
        return std::nullopt;
    }
    if (std::optional<int> end = check_service_options(argv, run)) {
        return end;
    }
    if (run.describe) {
        return describe_classes(run);
    }
    if (std::optional<int> end = check_request_esv(argc, argv, run)) {
        return end;
    }
    const char* group = apply_run_switches(run);
    const char* destination = choose_read_list(run, group);
    const bool beyond_table = run.any_class || run.format != output_format::text;
    choose_extra_epcs(run.eoj, beyond_table);
    int sendable_writes = 0;
    const char* bad = write_count != 0 ? prepare_write_values(run.eoj, run.strict, beyond_table, &sendable_writes)
                                       : nullptr;
    if (bad == nullptr) {
        bad = empty_request(run, sendable_writes, beyond_table);
    }
    if (bad != nullptr) {
        print_usage(argv, -1, bad);
        return EXIT_STATUS_USAGE;
    }
    if (debug_mode) {
        print_summary(destination, run);
    }
    fill_request(run, destination, build_transport_contexts(run.local_port, group, run.mp_if_addr, run.daemon),
                 request);
    return std::nullopt;
}

void open_standard_descriptors()
{
    // Started with 0, 1 or 2 closed, the first socket would take one of them
    // and a message meant for a terminal would go into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);
            }
        }
    }
}

int tavrisk_main(int argc, char** argv)
{
    open_standard_descriptors();
    // A daemon's output must reach a pipe or a log as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    set_local_object_table(shipped_local_objects());
    command_request request;
    if (std::optional<int> end = tavrisk_prepare(argc, argv, &request)) {
        return *end;
    }
    if (request.service.state) {
        return print_service_state(request.service);
    }
    if (!request.daemon && (!request.service.history.empty() || request.service.energy)) {
        return print_service_history(request.service);
    }
    if (request.daemon) {
        if (request.service.enabled) {
            return run_service(request.service, request.udp, request.tcp, request.remote_port);
        }
        return hostApp_daemon(request.udp, request.tcp, request.remote_port);
    }
    request_route = route_through_service(request.service);
    if (request.read_from_map) {
        // What the object says it has; one without a map keeps the super class's list.
        uint8_t listed[REQUEST_LIST_SIZE] = {};
        uint8_t count = 0;
        if (read_get_map(request.udp, request.destination, request.remote_port, request.eoj, listed, &count) == 0 &&
            count != 0) {
            std::memcpy(read_epc, listed, count);
            read_count = count;
            request.read_count = count;
        }
    }
    answer_refused = false;
    unanswered_destination = nullptr;
    int32_t r = hostApp_main(request.udp, request.tcp, request.destination, request.remote_port, request.eoj,
                             request.esv, request.read_count, request.read_epc, request.write_count,
                             request.write_epc, request.write_len, request.write_data, request.allsearch ? 1 : 0);
    if (r != 0 && !quiet_run) {
        explain_failure(request);
    }
    // Only the single request tells a refusal apart; the search modes keep their statuses.
    if (r == 0 && answer_refused && !request.allsearch && !search_mode) {
        return EXIT_STATUS_REFUSED;
    }
    return r;
}
