// tavrisk-sim: an ECHONET Lite node whose local objects come from its command
// line (a node profile 0x0EF001 and the device objects named there, with
// their initial values), served by the daemon loop of tavrisk -D.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/shared_options.hpp"
#include "app/value_motion.hpp"
#include "classes/described_class.hpp"
#include "engine/status.hpp"
#include "net/ether.hpp"

// Exit statuses of a start-up that stops; 0 after --help or --version.
enum : int {
    SIM_EXIT_USAGE = EXIT_STATUS_USAGE,     // a bad option
    SIM_EXIT_FAILURE = EXIT_STATUS_FAILURE, // the node could not be set up, or a value was refused
};

// One --set=EOJ:EPC=TEXT.
struct sim_value {
    uint32_t eoj;
    uint8_t epc;
    std::string text;   // the value, written as for tavrisk -w=
    std::string option; // the whole argument, for messages
};

// One --vary=EOJ:EPC=FROM..TO/SECONDS: a number that moves from FROM to TO and back.
struct sim_variation {
    uint32_t eoj;
    uint8_t epc;
    std::string from; // the ends, written as for --set=
    std::string to;
    uint32_t seconds;   // from FROM to TO; as many again back
    std::string option; // the whole argument, for messages
};

// One --epcs=EOJ:LIST: the properties of the object's class (all its instances share them).
struct sim_epcs {
    uint32_t eoj;
    described_choice choice;
    std::string option; // the whole argument, for messages
};

// The options shared with tavrisk, then the simulator's own.
struct sim_settings : shared_options {
    std::vector<uint32_t> objects;         // device objects, in the order given
    std::vector<sim_value> values;         // in the order given
    std::vector<sim_epcs> epcs;            // at most one per class
    std::vector<sim_variation> variations; // in the order given
    std::vector<uint16_t> described;       // classes of the class table presented from their descriptions
};

// Parses argv into settings. 0, or -1 after printing why on standard error.
int32_t sim_parse_options(int argc, char** argv, sim_settings* settings);

// Points the local object table at a new one: the node profile 0x0EF001, then
// objects in order, each with a zeroed record of its class. A class outside the
// class table, or one that described names, is built from its description,
// with the properties epcs chooses for it, and registered with the object
// registry (where it stands in for the class table's own).
void sim_build_objects(const std::vector<uint32_t>& objects, const std::vector<sim_epcs>& epcs = {},
                       const std::vector<uint16_t>& described = {});

// Parses each value for its property's type (by its description, for a
// described class) and stores it through the local property access with the
// class check. 0, or -1 after printing why on
// standard error at the first value that is refused.
int32_t sim_store_values(const std::vector<sim_value>& values);

// Stores the starting point FROM of each variation, after checking that its
// property holds one integer and that the class takes both ends. Into moving
// (when not null) go the variations as raw numbers. 0, or -1 after printing
// why on standard error at the first variation that is refused.
int32_t sim_store_variations(const std::vector<sim_variation>& variations, std::vector<moving_value>* moving);

// The timed work of the values that move, or null when none does; made by sim_prepare.
value_motion* sim_value_motion();

// Everything before serving: options, the object table, its defaults and the
// values. The exit status when start-up stops (0 after --help or --version), nothing when
// the node is ready to open its sockets; it prints its ready line once they are
// open. settings must live as long as the node.
std::optional<int> sim_prepare(int argc, char** argv, sim_settings* settings);

// Prints the usage text on standard output.
void sim_print_usage(const char* program);

// The program: prepares the node and serves until killed.
int tavrisk_sim_main(int argc, char** argv);
