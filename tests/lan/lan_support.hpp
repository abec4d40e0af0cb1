// Helpers the end-to-end tests share: reading a process's output by lines, and
// waiting for a tavrisk node to serve.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "lan/virtual_lan.hpp"

namespace tavrisk_test {

// What tavrisk prints for an operation status of 0x30 (on).
inline const std::string operating_status_on = " EPC=0x80 (1) <operating_status>\n"
                                               "        0x30\n";

// The lines of text that start with prefix, in order.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// True once the node at node answers a Get sent from from; a daemon takes a moment
// to open its socket after it printed its banner. Bounded: at most 20 tries.
inline bool wait_until_serving(VirtualLan& lan, const Host& from, const Host& node)
{
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (lan.run(from, {TAVRISK_BINARY, "--addr=" + node.addr, "-r=0x80", "--time=100"}, 2000ms).status == 0) {
            return true;
        }
    }
    return false;
}

} // namespace tavrisk_test
