/*
 * Passes the command line to tavrisk_sim_main and returns its exit status.
 */
#include "app/simulator.hpp"

int main(int argc, char** argv) { return tavrisk_sim_main(argc, argv); }
