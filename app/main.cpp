/*
 * Passes the process arguments to tavrisk_main and returns its result as the exit status.
 */
#include "app/command_line.hpp"

int main(int argc, char** argv) { return tavrisk_main(argc, argv); }
