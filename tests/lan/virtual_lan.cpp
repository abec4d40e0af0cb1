#include "lan/virtual_lan.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sched.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrisk_test {

namespace {

using Clock = std::chrono::steady_clock;

// The trailing slash matters, since netns_path() only joins the two strings.
constexpr const char* NETNS_DIR = "/run/netns/";
// sweep_stale_namespaces() reads the pid right behind this prefix, so a name must continue with
// the pid and then a dash.
constexpr std::string_view NAME_PREFIX = "tavlan-";
// These limits are for native runs: Process::wait() stretches what it is given, so they must not
// be scaled before being passed to it.
constexpr milliseconds IP_TIMEOUT{5000};
constexpr milliseconds STOP_GRACE{500};
constexpr milliseconds KILL_WAIT{2000};
constexpr milliseconds POLL_STEP{2};
constexpr size_t MAX_HOST_NAME = 12;
// A host's number becomes the last octet of its /24 address, where 0 is the network and 255 the
// broadcast address.
constexpr size_t MAX_HOSTS = 254;

// Reads errno when called, so failure paths build this text before they close descriptors, which
// could overwrite it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string netns_path(const std::string& ns) { return NETNS_DIR + ns; }

const std::string& ip_binary()
{
    // Looked up once per process. An empty path means no candidate was executable, which
    // unavailable() reports.
    static const std::string path = [] {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (access(candidate, X_OK) == 0) {
                return std::string(candidate);
            }
        }
        return std::string();
    }();
    return path;
}

// Reads with pread at an offset of its own. The child's standard output shares its file position
// with fd, so a plain read or lseek here would move the place where the child writes next.
std::string read_all(int fd)
{
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        // Zero is the end of what has been written so far; an error also ends the loop and returns
        // what was gathered.
        if (n <= 0) {
            return text;
        }
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
}

// Exit code 3 stays 3, and death by SIGKILL (9) becomes 128 + 9 = 137, as in a shell.
int decode_status(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

// Only async-signal-safe calls: the child of a fork in a possibly threaded process.
[[noreturn]] void child_fail(const char* what)
{
    const char* reason = std::strerror(errno);
    ssize_t ignored = write(STDERR_FILENO, what, std::strlen(what));
    ignored = write(STDERR_FILENO, reason, std::strlen(reason));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    // _exit rather than exit: the child holds copies of the parent's stdio buffers and exit
    // handlers, which must not run a second time here.
    _exit(127);
}

// Where a process started here keeps its state (a service's history): its own
// directory, removed with it, never the machine's /var/lib/tavrisk.
std::string state_directory_of(pid_t pid) { return "/tmp/tavrisk-lan-state-" + std::to_string(pid); }

// A memory file holding text, read from its start.
int text_file(const std::string& text)
{
    const int fd = memfd_create("lan-stdin", MFD_CLOEXEC);
    // A short write counts as failure. The rewind is needed because writing left the position at
    // the end, and the child would inherit it and read nothing.
    if (fd >= 0 &&
        (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts argv in the namespace ns ("" stays in the caller's), with input as its standard input,
// keeping its state in state ("": a directory of its own).
std::unique_ptr<Process> start(const std::string& ns, const std::vector<std::string>& argv,
                               const std::string& input = "", const std::string& state = "")
{
    if (argv.empty()) {
        throw std::runtime_error("spawn: empty argv");
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    const int ns_fd = ns.empty() ? -1 : open(netns_path(ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int null_fd = input.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC) : text_file(input);
    const int out_fd = memfd_create("lan-stdout", MFD_CLOEXEC);
    const int err_fd = memfd_create("lan-stderr", MFD_CLOEXEC);
    auto close_all = [&] {
        for (int fd : {ns_fd, null_fd, out_fd, err_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    if ((!ns.empty() && ns_fd < 0) || null_fd < 0 || out_fd < 0 || err_fd < 0) {
        const std::string reason = errno_text("spawn " + argv[0] + " in " + ns);
        close_all();
        throw std::runtime_error(reason);
    }

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Dies with the test process, so a crashed run leaves nothing running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
            _exit(127);
        }
        if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) {
            child_fail("setns: ");
        }
        // Sockets the test holds must not live on in the child and keep their ports bound.
        close_range(3, ~0U, 0);
        if (!state.empty()) {
            setenv("STATE_DIRECTORY", state.c_str(), 1);
        } else if (const std::string own = state_directory_of(getpid()); mkdir(own.c_str(), 0700) == 0) {
            setenv("STATE_DIRECTORY", own.c_str(), 1);
        }
        execv(args[0], args.data());
        child_fail("exec: ");
    }
    if (pid < 0) {
        const std::string reason = errno_text("fork");
        close_all();
        throw std::runtime_error(reason);
    }
    setpgid(pid, pid); // also set here, so signalling the group works before the child ran
    for (int fd : {ns_fd, null_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return std::make_unique<Process>(pid, out_fd, err_fd);
}

std::string join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Runs ip with args; with batch, `ip args -b -` runs each line of it (one process, not many).
void run_ip(const std::vector<std::string>& args, const std::string& batch = "")
{
    std::vector<std::string> argv{ip_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!batch.empty()) {
        // The lone dash makes ip read its commands from standard input, where start() puts the
        // batch text.
        argv.insert(argv.end(), {"-b", "-"});
    }
    // Runs in the caller's own namespace; commands meant for another one name it with -n in args.
    auto process = start("", argv, batch);
    const std::optional<int> status = process->wait(IP_TIMEOUT);
    // Throwing destroys process, whose destructor stops the ip that is still running.
    if (!status) {
        throw std::runtime_error("timed out: " + join(argv));
    }
    if (*status != 0) {
        throw std::runtime_error(join(argv) + " failed (" + std::to_string(*status) + "): " + batch +
                                 process->errors());
    }
}

// Kills every process whose network namespace is ns (grandchildren a test's
// processes left behind, or what a crashed run left).
void kill_namespace_processes(const std::string& ns)
{
    // A namespace is identified by the device and inode of its file, so the name's entry can be
    // compared with the entries under /proc.
    struct stat target {};
    if (stat(netns_path(ns).c_str(), &target) != 0) {
        return;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Entries such as "self" leave end on a letter and are skipped; "812" is read to its end.
        // The test process itself is spared even if it is inside the namespace.
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        struct stat net {};
        const std::string path = "/proc/" + std::string(entry->d_name) + "/ns/net";
        // A process may end between readdir and stat; the failed stat then just passes over it.
        if (stat(path.c_str(), &net) == 0 && net.st_ino == target.st_ino && net.st_dev == target.st_dev) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    closedir(proc);
}

// What `ip netns del` does; the namespace and its links go once nothing holds it.
void delete_namespace(const std::string& ns)
{
    // Processes go first, because a namespace lives on while one is inside it, whatever happens to
    // its name.
    kill_namespace_processes(ns);
    const std::string path = netns_path(ns);
    // The name is a file with the namespace mounted on it, so it is unmounted before the unlink.
    // Results are ignored, which lets this run on a namespace that was never fully made.
    umount2(path.c_str(), MNT_DETACH);
    unlink(path.c_str());
}

// Removes the namespaces of earlier runs whose process is gone (a crash or a kill).
void sweep_stale_namespaces()
{
    DIR* dir = opendir(NETNS_DIR);
    if (dir == nullptr) {
        return;
    }
    // Names are collected first and deleted after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(NAME_PREFIX)) {
            continue;
        }
        char* end = nullptr;
        // For "tavlan-812-0-node" this gives 812 and leaves end on the dash that must follow.
        const long pid = std::strtol(entry->d_name + NAME_PREFIX.size(), &end, 10);
        // Signal 0 only tests whether the process exists. ESRCH means it is gone; EPERM means it
        // lives under another user, so its namespaces are kept.
        if (pid > 0 && *end == '-' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            stale.emplace_back(name);
        }
    }
    closedir(dir);
    for (const std::string& ns : stale) {
        delete_namespace(ns);
    }
}

const char* wrapper_text()
{
    const char* wrapper = std::getenv("TAVRISK_WRAPPER");
    // A variable that is set but empty counts as unset.
    return wrapper != nullptr && *wrapper != '\0' ? wrapper : nullptr;
}

// argv behind the words of TAVRISK_WRAPPER (say "valgrind --log-file=..."), when
// it names one of this project's programs (the responder too); others run as they are.
std::vector<std::string> wrapped(const std::vector<std::string>& argv)
{
    const char* wrapper = wrapper_text();
    if (wrapper == nullptr || argv.empty()) {
        return argv;
    }
    const std::string_view program = argv[0];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is taken whole.
    const std::string_view name = program.substr(program.rfind('/') + 1);
    if (name != "tavrisk" && name != "tavrisk-sim" && name != "tavrisk_responder") {
        return argv;
    }
    std::vector<std::string> command;
    // Splits at white space alone; quotes have no meaning, so a wrapper argument cannot contain a
    // space.
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) {
        command.push_back(word);
    }
    // A wrapper of nothing but blanks yields no words, and argv then runs unwrapped.
    if (!command.empty() && command[0].find('/') == std::string::npos) {
        command[0] = "/usr/bin/" + command[0]; // execv does not search PATH
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// tavrisk writing answers as JSON lines (not --describe's listing of classes).
bool prints_json_lines(const std::vector<std::string>& argv)
{
    // Expects argv as the test gave it, before wrapped() puts other words in front. The slash in
    // the suffix keeps out programs whose names merely end in "tavrisk".
    if (argv.empty() || !(argv[0] == "tavrisk" || argv[0].ends_with("/tavrisk"))) {
        return false;
    }
    bool json = false;
    for (const std::string& arg : argv) {
        // A class's description and the service's model are JSON of other shapes.
        if (arg.starts_with("--describe") || arg == "--state") {
            return false;
        }
        // The scan goes on after --json, since a later --describe or --state still rules the
        // output out.
        json = json || arg == "--json";
    }
    return json;
}

// Appends the whole lines of out to the file that TAVRISK_JSON_LINES names,
// when it is set: a test after the LAN tests checks each against the schema.
void record_json_lines(const std::string& out)
{
    const char* path = std::getenv("TAVRISK_JSON_LINES");
    // An unfinished last line is left out: for "a\nb" end is 1, and the two bytes "a\n" are
    // written.
    const size_t end = out.rfind('\n');
    if (path == nullptr || *path == '\0' || end == std::string::npos) {
        return;
    }
    // O_APPEND places each write at the file's current end, so test processes running in parallel
    // do not overwrite one another's lines.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    (void)!write(fd, out.data(), end + 1);
    close(fd);
}

// The name goes into a path, a namespace name and the text of an ip batch, so slashes, dashes,
// blanks and newlines must stay out.
bool valid_host_name(std::string_view name)
{
    if (name.empty() || name.size() > MAX_HOST_NAME) {
        return false;
    }
    for (char ch : name) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool under_wrapper() { return wrapper_text() != nullptr; }

int time_scale()
{
    static const int scale = [] {
        const char* text = std::getenv("TAVRISK_TIME_SCALE");
        char* end = nullptr;
        const long value = text != nullptr ? std::strtol(text, &end, 10) : 0;
        if (value > 0 && value <= 1000 && *end == '\0') {
            return static_cast<int>(value);
        }
        return wrapper_text() == nullptr ? 1 : 30;
    }();
    return scale;
}

// ---- Process ----

Process::Process(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

Process::~Process()
{
    stop();
    if (json_lines_) {
        record_json_lines(output());
    }
    close(out_fd_);
    close(err_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(state_directory_of(pid_), ignored);
}

std::string Process::output() const { return read_all(out_fd_); }

std::string Process::errors() const { return read_all(err_fd_); }

bool Process::wait_for_output(std::string_view text, milliseconds timeout) const
{
    const auto deadline = Clock::now() + scaled(timeout);
    for (;;) {
        // Looked at before the clock, so a time-out of zero still checks once.
        if (output().find(text) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
}

bool Process::wait_for_lines(std::string_view prefix, size_t count, milliseconds timeout) const
{
    const auto deadline = Clock::now() + scaled(timeout);
    for (;;) {
        const std::string text = output();
        size_t found = 0;
        // Takes one finished line per turn: with prefix "ok", the text "ok 1\nno\nok 2" counts 1,
        // since the last line has no newline yet.
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                break; // a line still being written does not count
            }
            if (std::string_view(text).substr(start, end - start).starts_with(prefix)) {
                ++found;
            }
            start = end + 1;
        }
        if (found >= count) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
}

bool Process::reap(bool block)
{
    // Once waitpid has collected the child, its pid may be given to another process, so it must
    // not be waited for again.
    if (status_) {
        return true;
    }
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // A result of 0 means the child is still running, and status_ stays empty.
    if (r == pid_) {
        status_ = decode_status(raw);
    } else if (r < 0) {
        status_ = -1; // not our child any more: nothing left to wait for
    }
    return status_.has_value();
}

std::optional<int> Process::wait(milliseconds timeout) { return wait_until(Clock::now() + scaled(timeout)); }

std::optional<int> Process::wait_until(Clock::time_point deadline)
{
    // Reaps before checking the clock, so a process that has already ended is collected even when
    // the deadline is past. remove_all() relies on this for the later processes in its list.
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return status_;
}

bool Process::running() { return !reap(false); }

void Process::signal(int number)
{
    // Reaping first keeps the signal from reaching an unrelated process that has taken over the
    // pid.
    if (reap(false)) {
        return;
    }
    // A negative pid addresses the whole group; the single process is tried if that fails.
    if (kill(-pid_, number) != 0) {
        kill(pid_, number);
    }
}

int Process::stop()
{
    signal(SIGTERM);
    if (!wait(STOP_GRACE)) {
        signal(SIGKILL);
        // Also bounded, so stop() returns -1 if even SIGKILL brings no status in time.
        wait(KILL_WAIT);
    }
    return status_.value_or(-1);
}

// ---- NetnsScope ----

NetnsScope::NetnsScope(const std::string& ns) : home_fd_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
{
    // setns moves one thread only, hence thread-self: /proc/self would name the main thread's
    // namespace. For the same reason the scope must end on the thread that created it.
    if (home_fd_ < 0) {
        throw std::runtime_error(errno_text("open own network namespace"));
    }
    const int target = open(netns_path(ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0) {
        // A constructor that throws gets no destructor call, so both descriptors are closed by
        // hand, after errno has been turned into text.
        const std::string reason = errno_text("enter " + ns);
        if (target >= 0) {
            close(target);
        }
        close(home_fd_);
        throw std::runtime_error(reason);
    }
    // Being inside keeps the namespace alive, so the descriptor is no longer needed.
    close(target);
}

NetnsScope::~NetnsScope()
{
    if (setns(home_fd_, CLONE_NEWNET) != 0) {
        // Carrying on in a test namespace would mislead every later test.
        std::perror("NetnsScope: cannot return to the original network namespace");
        std::abort();
    }
    close(home_fd_);
}

// ---- VirtualLan ----

std::string VirtualLan::unavailable()
{
    // Tried once per process and remembered. Creating a real namespace shows whether this machine
    // permits it, which being root alone does not prove.
    static const std::string reason = []() -> std::string {
        if (geteuid() != 0) {
            return "the virtual LAN needs root (network namespaces)";
        }
        if (ip_binary().empty()) {
            return "the virtual LAN needs iproute2's ip";
        }
        const std::string probe = std::string(NAME_PREFIX) + std::to_string(getpid()) + "-probe";
        try {
            run_ip({"netns", "add", probe});
        } catch (const std::exception& e) {
            return std::string("ip netns is not usable here: ") + e.what();
        }
        delete_namespace(probe);
        return {};
    }();
    return reason;
}

VirtualLan::VirtualLan()
{
    static std::atomic<int> lans{0};
    // Numbers the LANs of this process, so that several can exist at once under the same pid.
    index_ = lans++;
    prefix_ = std::string(NAME_PREFIX) + std::to_string(getpid());
    bridge_ns_ = prefix_ + "-" + std::to_string(index_);
    // This process is alive, so the sweep leaves its other LANs alone.
    sweep_stale_namespaces();
    try {
        run_ip({"netns", "add", bridge_ns_});
        // Snooping off: group traffic reaches every port, however late a host joined.
        run_ip({"-n", bridge_ns_}, "link add br0 type bridge mcast_snooping 0\n"
                                   "link set br0 up\n");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so cleaning up falls
        // to this handler.
        remove_all();
        throw;
    }
}

VirtualLan::~VirtualLan() { remove_all(); }

const Host& VirtualLan::add_host(std::string_view name)
{
    if (!valid_host_name(name)) {
        throw std::runtime_error("bad host name: " + std::string(name));
    }
    for (const Host& host : hosts_) {
        if (host.name == name) {
            throw std::runtime_error("host exists: " + std::string(name));
        }
    }
    if (hosts_.size() >= MAX_HOSTS) {
        throw std::runtime_error("too many hosts");
    }
    // Hosts are never removed singly, so counting from 1 gives each a number of its own in this
    // LAN.
    const size_t number = hosts_.size() + 1;
    const std::string ns = bridge_ns_ + "-" + std::string(name);
    // The third host of LAN 0 gets 10.77.0.3. LAN 256 would reuse LAN 0's addresses, but on a
    // separate bridge.
    const std::string addr = "10.77." + std::to_string(index_ % 256) + "." + std::to_string(number);
    const std::string port = "p" + std::to_string(number);
    uint32_t addr_be = 0;
    // Laying the octets out in written order and copying them gives network order whatever the
    // machine's byte order.
    const uint8_t octets[4] = {10, 77, static_cast<uint8_t>(index_ % 256), static_cast<uint8_t>(number)};
    std::memcpy(&addr_be, octets, sizeof addr_be);

    // Recorded first, so that the destructor removes a half-built host too.
    const Host& host = hosts_.emplace_back(Host{std::string(name), ns, addr, addr_be});
    // Must come before the veth is made, whose other end is created directly in this namespace.
    run_ip({"netns", "add", ns});
    run_ip({"-n", bridge_ns_}, "link add " + port + " type veth peer name eth0 netns " + ns + "\n" + "link set " +
                                   port + " master br0 up\n");
    // The order counts: the kernel refuses a route over a link that is down, so eth0 comes up
    // before the multicast route is added.
    run_ip({"-n", ns}, "addr add " + addr +
                           "/24 dev eth0\n"
                           "link set eth0 up\n"
                           "link set lo up\n"
                           "route add 224.0.0.0/4 dev eth0\n");
    // A deque does not move its elements when it grows at the end, so this reference outlasts
    // later add_host calls.
    return host;
}

Process& VirtualLan::spawn(const Host& host, const std::vector<std::string>& argv, const std::string& state)
{
    Process& process = *processes_.emplace_back(start(host.ns, wrapped(argv), "", state));
    process.json_lines_ = prints_json_lines(argv);
    return process;
}

RunResult VirtualLan::run(const Host& host, const std::vector<std::string>& argv, milliseconds timeout)
{
    auto process = start(host.ns, wrapped(argv));
    std::optional<int> status = process->wait(timeout);
    const bool timed_out = !status;
    if (timed_out) {
        // No SIGTERM first: the time is already up, and the group is killed outright.
        process->signal(SIGKILL);
        status = process->wait(KILL_WAIT);
    }
    // Output is read after the process has ended or been killed, so text written before a time-out
    // is still returned.
    RunResult result{status.value_or(-1), timed_out, process->output(), process->errors()};
    // Recorded here because json_lines_ stays false for this process, so its destructor does not
    // record the lines again.
    if (prints_json_lines(argv)) {
        record_json_lines(result.out);
    }
    return result;
}

void VirtualLan::ip(const Host& host, const std::vector<std::string>& args)
{
    std::vector<std::string> command{"-n", host.ns};
    command.insert(command.end(), args.begin(), args.end());
    run_ip(command);
}

std::vector<std::string> VirtualLan::namespaces() const
{
    std::vector<std::string> names{bridge_ns_};
    for (const Host& host : hosts_) {
        names.push_back(host.ns);
    }
    return names;
}

void VirtualLan::remove_all() noexcept
{
    // All processes get SIGTERM at once, so the grace period is paid once, not per process.
    for (auto& process : processes_) {
        process->signal(SIGTERM);
    }
    // One deadline for the whole list: three stubborn processes cost 500 ms together in a native
    // run, not 1500.
    const auto deadline = Clock::now() + scaled(STOP_GRACE);
    for (auto& process : processes_) {
        if (!process->wait_until(deadline)) {
            process->signal(SIGKILL);
        }
    }
    // The destructors reap the processes just killed and record their JSON lines.
    processes_.clear();
    // Deleting a host's namespace also kills descendants that had left their process group, and
    // takes its veth pair along. The bridge's namespace goes last.
    for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) {
        delete_namespace(it->ns);
    }
    delete_namespace(bridge_ns_);
}

} // namespace tavrisk_test
