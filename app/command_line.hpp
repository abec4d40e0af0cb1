// The command-line front end: options, defaults, usage text, the request
// summary and the choice between the request modes and daemon mode.
#pragma once

#include <cstdint>

#include "net/ether.hpp"

// Settings other units read.
extern bool debug_mode;        // a -d= option is present
extern bool search_mode;       // --search
extern bool allsearch_mode;    // --allsearch, or no argument at all
extern uint16_t update_interval; // every receive wait, in milliseconds
extern ether_ctx_t* ether_t;   // the UDP transport context

constexpr uint16_t DEFAULT_UPDATE_INTERVAL = 500;
constexpr int REQUEST_LIST_SIZE = 256;
constexpr int WRITE_TEXT_SIZE = 1024;

// The program: parses argv, prepares the request and hands over to a driver.
int tavrisk_main(int argc, char** argv);

// Prints the usage text (with the input-error banner for arg when code is -1)
// and ends the process with status 0.
[[noreturn]] void print_usage(char** argv, int code, const char* arg);

// 0x80 then the class's Get properties in ascending order (node profile: no 0x80).
// list holds 256 entries. 0, -1 (null argument) or 51 (unknown class).
int32_t get_epc_list(uint32_t eoj, uint8_t* list, uint8_t* count);
