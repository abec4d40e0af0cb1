// The command-line front end: options, defaults, usage text, the request
// summary and the choice between the request modes and daemon mode.
#pragma once

#include <cstdint>
#include <optional>

#include "app/run_state.hpp"
#include "app/service_front.hpp"
#include "app/shared_options.hpp"
#include "engine/object_model.hpp"
#include "net/ether.hpp"

// The settings other units read (update_interval, ether_t, the mode switches) are in app/run_state.hpp.

// The project's version, from CMakeLists.txt.
extern const char* const tavrisk_version;

// Exit statuses of tavrisk.
enum : int {
    EXIT_STATUS_OK = 0,        // done; also after --help, -h and --version
    EXIT_STATUS_REFUSED = 1,   // a single request whose answer refused at least one property
    EXIT_STATUS_USAGE = 2,     // an input error: nothing was sent
    EXIT_STATUS_FAILURE = 255, // a failed request or daemon set-up (the driver's -1)
};

constexpr int REQUEST_LIST_SIZE = 256;
constexpr int WRITE_TEXT_SIZE = 1024;

// What the front end prepared. The lists and contexts are static areas that
// live for the whole run.
struct command_request {
    uint32_t eoj = 0;
    uint8_t esv = 0;
    const char* destination = nullptr;
    uint16_t remote_port = 0;
    bool daemon = false;
    bool allsearch = false;
    bool read_from_map = false; // --any-class Get without -r=: the object's Get map names what to read
    uint8_t read_count = 0;
    const uint8_t* read_epc = nullptr;
    uint8_t write_count = 0;
    const uint8_t* write_epc = nullptr;
    const uint8_t* write_len = nullptr;
    const uint8_t (*write_data)[PROPERTY_VALUE_MAX] = nullptr;
    ether_ctx_t* udp = nullptr;
    ether_ctx_t* tcp = nullptr; // four stream contexts with --tcp, else null
    service_request service;
};

// Parses argv, prints the banner and (with -d=) the summary, prepares the
// lists and the transport contexts into *request. Nothing when the request is
// ready; otherwise the exit status of a run that ends before anything is sent,
// after its text: 0 for --help and --version, 2 for an input error (write
// values the parser refuses among them), named in the usage text.
std::optional<int> tavrisk_prepare(int argc, char** argv, command_request* request);

// The transport contexts of a run, static areas that live for the whole run:
// the UDP context and four stream contexts (the first one connects in the
// request modes; in daemon mode it listens and the others hold connections).
// Sets ether_t.
struct transport_contexts {
    ether_ctx_t* udp;
    ether_ctx_t* tcp;
};
transport_contexts build_transport_contexts(uint16_t local_port, const char* mp_addr, uint32_t mp_if_addr,
                                            bool daemon);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed.
void open_standard_descriptors();

// The program: prepares the request and hands over to a driver.
int tavrisk_main(int argc, char** argv);

// Prints the usage text, after the input-error banner for arg when code is -1.
void print_usage(char** argv, int code, const char* arg);
// "<program> <version>" on one line.
void print_version(const char* program);
// The option lines of the usage text that tavrisk-sim shares: --help to
// --time=, and -d= to --tcp.
void print_usage_head();
void print_usage_tail();
