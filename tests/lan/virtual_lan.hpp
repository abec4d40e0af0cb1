// A virtual LAN of network namespaces for the end-to-end tests.
//
// Every line that tavrisk --json prints here is appended to the file that
// TAVRISK_JSON_LINES names, when it is set (CTest sets it; a test that runs
// after the LAN tests validates each line against the JSON schema).
//
// Layout: one namespace holds only a bridge (br0, no address, multicast
// snooping off so group traffic is flooded to every port); each host is a
// namespace of its own with lo up and one veth "eth0" plugged into the bridge,
// carrying the host's address 10.77.<lan>.<n>/24 and a route for 224.0.0.0/4.
// No host has a default route, and nothing at all is created in the machine's
// own namespace, so a crashed run cannot leave a route or address there.
// Namespace names carry the test process's pid ("tavlan-<pid>-<lan>[-<host>]"),
// so parallel and repeated runs never collide; namespaces whose pid is gone
// are swept when a new VirtualLan is made.
//
// Use from a GoogleTest test:
//
//   TEST(Daemon, AnswersGet) {
//       TAVRISK_REQUIRE_LAN();                        // skips unless root with ip netns
//       tavrisk_test::VirtualLan lan;
//       const auto& node = lan.add_host("node");
//       const auto& ctl = lan.add_host("ctl");
//       auto& daemon = lan.spawn(node, {TAVRISK_BINARY, "-D"});
//       ASSERT_TRUE(daemon.wait_for_output("...", 500ms));
//       auto result = lan.run(ctl, {TAVRISK_BINARY, "--addr=" + node.addr, ...}, 2s);
//       EXPECT_EQ(result.status, 0);
//       EXPECT_EQ(result.out, "...");
//   }                                                // everything is removed here
//
// In-process sockets: `auto inside = lan.enter(host);` moves the calling thread
// into the host's namespace until `inside` goes out of scope; sockets opened
// meanwhile stay in that namespace afterwards.
//
// Every wait is bounded by the time-out it is given, stretched by time_scale()
// when the programs run under a wrapper such as valgrind. Set-up failures throw
// std::runtime_error, which GoogleTest reports as a failure of the test; the
// destructor still removes whatever was made.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace tavrisk_test {

using std::chrono::milliseconds;

// Skips the current test, with the reason, when the virtual LAN cannot be built here.
#define TAVRISK_REQUIRE_LAN()                                                                                        \
    do {                                                                                                             \
        if (const std::string reason = ::tavrisk_test::VirtualLan::unavailable(); !reason.empty())                   \
            GTEST_SKIP() << reason;                                                                                  \
    } while (0)

// How many times slower than on an idle machine this project's programs may
// run here: TAVRISK_TIME_SCALE when set (CTest sets it: its tests run side by
// side on a loaded machine), else 30 under TAVRISK_WRAPPER (valgrind starts
// them many times slower), else 1. The waits below apply it themselves.
int time_scale();
// True in a build with AddressSanitizer (as the programs under test then are): they run
// some times slower, and their memory holds the sanitizer's shadow and quarantine.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool built_with_asan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool built_with_asan = true;
#else
inline constexpr bool built_with_asan = false;
#endif
#else
inline constexpr bool built_with_asan = false;
#endif
// True when the programs run under TAVRISK_WRAPPER (valgrind): slower, and measured with the wrapper's memory.
bool under_wrapper();
// A time limit of a native run, stretched by time_scale().
inline milliseconds scaled(milliseconds limit) { return limit * time_scale(); }

struct Host {
    std::string name; // as given to add_host
    std::string ns;   // its network namespace
    std::string addr; // its IPv4 address as dotted text
    uint32_t addr_be; // the same address in network order (for ether_ctx_t::mp_if_addr)
};

// A finished process: status is its exit code, or 128 + the signal that ended it.
struct RunResult {
    int status;
    bool timed_out; // it was still running at the time-out and was killed
    std::string out;
    std::string err;
};

// A process started in a host's namespace, in a process group of its own, with
// standard input from /dev/null and its output kept in memory files, so it
// never blocks on a full pipe and its output can be read at any time.
// It is killed if the test process dies.
class Process {
public:
    Process(pid_t pid, int out_fd, int err_fd);
    ~Process(); // stop()s a process still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const; // standard output so far
    std::string errors() const; // standard error so far
    // True once standard output contains text; false at the time-out.
    bool wait_for_output(std::string_view text, milliseconds timeout) const;
    // True once standard output holds at least count lines starting with prefix.
    bool wait_for_lines(std::string_view prefix, size_t count, milliseconds timeout) const;
    // The status once the process has ended, or nothing at the time-out.
    std::optional<int> wait(milliseconds timeout);
    // The same with a deadline as it stands (not stretched).
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
    bool running();
    // SIGTERM, then SIGKILL to the whole group if it has not ended within 500 ms (scaled).
    // Returns the status (also when the process had already ended).
    int stop();
    // Sends a signal to the process group (nothing once the process was reaped).
    void signal(int number);

private:
    friend class VirtualLan;
    bool reap(bool block);

    pid_t pid_;
    int out_fd_;
    int err_fd_;
    std::optional<int> status_;
    bool json_lines_ = false; // tavrisk --json: its lines are recorded when it ends
};

// Moves the calling thread into a namespace for its lifetime, then back.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& ns);
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

private:
    int home_fd_;
};

class VirtualLan {
public:
    // Empty when a LAN can be built (root, iproute2, namespaces allowed); otherwise why not.
    static std::string unavailable();

    VirtualLan();  // creates the bridge namespace
    ~VirtualLan(); // stops every process, then removes every namespace (and so every link)
    VirtualLan(const VirtualLan&) = delete;
    VirtualLan& operator=(const VirtualLan&) = delete;

    // A new host on the bridge; name is 1 to 12 of [a-z0-9], unique in the LAN.
    // The reference stays valid for the LAN's lifetime.
    const Host& add_host(std::string_view name);

    // Starts argv (argv[0] a path) in the host's namespace. The LAN owns the process. Its
    // state directory is its own, removed with it, unless state names one the test keeps
    // (to start a program again over the same state).
    Process& spawn(const Host& host, const std::vector<std::string>& argv, const std::string& state = "");
    // Runs argv to its end, killing it at the time-out.
    RunResult run(const Host& host, const std::vector<std::string>& argv, milliseconds timeout);
    // Runs `ip -n <host's namespace> args...` (to change a host's links or routes in a test).
    void ip(const Host& host, const std::vector<std::string>& args);
    // The calling thread works in the host's namespace while the result lives.
    [[nodiscard]] NetnsScope enter(const Host& host) const { return NetnsScope(host.ns); }

    const std::string& bridge_ns() const { return bridge_ns_; }
    // Every namespace this LAN made: the bridge's first, then the hosts' in order.
    std::vector<std::string> namespaces() const;

private:
    void remove_all() noexcept;

    std::string prefix_;
    int index_;
    std::string bridge_ns_;
    std::deque<Host> hosts_;
    std::deque<std::unique_ptr<Process>> processes_;
};

} // namespace tavrisk_test
