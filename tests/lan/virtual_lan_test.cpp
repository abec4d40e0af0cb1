/*
 * These tests build a small virtual network, start real programs on its hosts and check what comes
 * out: datagrams, routing tables, exit statuses and what is left afterwards. Each test makes its
 * own VirtualLan, adds hosts and then either runs a program to its end, spawns one in the
 * background or enters a host itself. Spawned programs are watched through their output, so a test
 * waits for a line before it relies on the program. Cleanup happens when the VirtualLan goes out
 * of scope, which the last test uses to compare the machine before and after.
 */
#include "lan/virtual_lan.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tavrisk_test::VirtualLan;

namespace {

std::string read_file(const char* path)
{
    // A file that cannot be opened gives an empty string, which alive() below takes as a process
    // that is gone.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names include "." and "..", which does no harm as sets are only compared with each other. A
// directory that cannot be opened gives an empty set.
std::set<std::string> directory(const char* path)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(path)) {
        while (const dirent* entry = readdir(dir)) {
            names.insert(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// Gone, or a zombie that no one reaps (a container's init may not).
bool alive(pid_t pid)
{
    const std::string stat = read_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
    // The program name stands in parentheses and may itself hold spaces or ")", so the last one is
    // searched for. In "123 (sleep) Z 1" it is at index 10 and the state letter at 12.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool namespace_exists(const std::string& ns) { return access(("/run/netns/" + ns).c_str(), F_OK) == 0; }

} // namespace

TEST(VirtualLan, ProcessInOneHostReceivesDatagramFromAnother)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const auto& a = lan.add_host("a");
    const auto& b = lan.add_host("b");
    ASSERT_NE(a.addr, b.addr);

    auto& listener = lan.spawn(b, {TAVRISK_RESPONDER});
    // A datagram sent before the listener has bound its port would be lost, so nothing is sent
    // until it reports ready.
    ASSERT_TRUE(listener.wait_for_output("READY\n", 1000ms)) << listener.errors();
    {
        // A socket belongs to the network namespace its thread is in when it is created, so
        // socket() must come after enter().
        auto inside = lan.enter(a);
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(3610);
        inet_pton(AF_INET, b.addr.c_str(), &target.sin_addr);
        const uint8_t datagram[] = {0x10, 0x81, 0x00, 0x07};
        EXPECT_EQ(sendto(sock, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 4);
        close(sock);
    }
    EXPECT_TRUE(listener.wait_for_lines("RECV", 1, 500ms));
    // Comparing the whole output also checks the sender's address and that no other datagram was
    // logged.
    EXPECT_EQ(listener.output(), "READY\nRECV " + a.addr + " 10 81 00 07\n");
}

TEST(VirtualLan, HostsHaveGroupRouteAndNoDefaultRoute)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const auto& a = lan.add_host("a");
    const auto routes = lan.run(a, {"/bin/cat", "/proc/net/route"}, 1000ms);
    ASSERT_EQ(routes.status, 0) << routes.err;
    // Columns: interface, destination, gateway, flags, refcnt, use, metric, mask (addresses in hex).
    std::set<std::string> found;
    std::istringstream lines(routes.out);
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, skip, mask;
        fields >> iface >> destination >> gateway >> skip >> skip >> skip >> skip >> mask;
        found.insert(iface + " " + destination + " " + gateway + " " + mask);
    }
    const uint8_t subnet = static_cast<uint8_t>(a.addr_be >> 16); // third octet, first in memory order
    char connected[64];
    std::snprintf(connected, sizeof connected, "eth0 00%02X4D0A 00000000 00FFFFFF", subnet);
    EXPECT_EQ(found, (std::set<std::string>{connected, "eth0 000000E0 00000000 000000F0"})) << routes.out;
}

TEST(VirtualLan, RunReportsStatusOutputAndTimeOut)
{
    TAVRISK_REQUIRE_LAN();
    VirtualLan lan;
    const auto& a = lan.add_host("a");

    const auto done = lan.run(a, {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 1000ms);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(done.out, "out\n");
    EXPECT_EQ(done.err, "err\n");

    const auto start = std::chrono::steady_clock::now();
    // The sleep grows with the time scale, so it stays far longer than the bound checked below: 10
    // s against 1 s at scale 1.
    const auto hung = lan.run(a, {"/bin/sleep", std::to_string(10 * tavrisk_test::time_scale())}, 100ms);
    EXPECT_TRUE(hung.timed_out);
    // A killed program is reported the way a shell does it, 128 plus the signal number, here 137.
    EXPECT_EQ(hung.status, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tavrisk_test::scaled(1000ms));

    const auto missing = lan.run(a, {"/nonexistent/program"}, 1000ms);
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("exec: "), std::string::npos);
}

TEST(VirtualLan, LeavesNothingBehindAndRootNamespaceUntouched)
{
    TAVRISK_REQUIRE_LAN();
    const std::string routes_before = read_file("/proc/net/route");
    const std::set<std::string> links_before = directory("/sys/class/net");
    std::vector<std::string> names;
    pid_t orphan = 0;
    pid_t stopped = 0;
    {
        VirtualLan lan;
        const auto& a = lan.add_host("a");
        lan.add_host("b");
        names = lan.namespaces();
        // Two hosts give three namespaces: the LAN keeps one besides those of its hosts.
        ASSERT_EQ(names.size(), 3u);
        for (const std::string& ns : names) {
            EXPECT_TRUE(namespace_exists(ns)) << ns;
        }
        EXPECT_EQ(read_file("/proc/net/route"), routes_before);
        EXPECT_EQ(directory("/sys/class/net"), links_before);

        // A process that outlives its parent stays in the namespace; cleanup must find it.
        auto& shell = lan.spawn(a, {"/bin/sh", "-c", "setsid sleep 30 & echo $!; exec sleep 30"});
        // stoi throws on empty output, so the pid must have been printed first. A background job
        // of a non-interactive shell leads no process group, so setsid need not fork and $! stays
        // the pid of the sleep.
        ASSERT_TRUE(shell.wait_for_lines("", 1, 1000ms));
        orphan = std::stoi(shell.output());
        stopped = shell.pid();
    }
    for (const std::string& ns : names) {
        EXPECT_FALSE(namespace_exists(ns)) << ns;
    }
    EXPECT_FALSE(alive(stopped));
    // Waits at most about 200 ms, 100 rounds of 2 ms.
    for (int i = 0; i < 100 && alive(orphan); ++i) {
        usleep(2000); // SIGKILL is delivered asynchronously
    }
    EXPECT_FALSE(alive(orphan));
}
