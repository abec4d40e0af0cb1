// Measures the bridge and the metrics endpoint from outside, run in the
// controller's namespace:
//
//   bridge_probe latency --from-netns=NS --to=ADDR --topic=TOPIC [--broker-port=1883]
//                        [--eoj=0x027D01] [--epc=0xE4] [--count=200]
//       sends announcements (INF) of the object's EPC with a new value each time
//       from a socket in namespace NS to ADDR:3610, and times each until the value
//       arrives on TOPIC at the broker on 127.0.0.1: p50, p99 and the worst.
//   bridge_probe scrape [--port=9100] [--count=50]
//       GETs /metrics over a new connection each time: the first (which renders
//       every object), then p50, p99 and the size.
//
// Not part of tavrisk: it links libmosquitto directly and uses a second thread
// (libmosquitto's own loop) as any client may.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Looks from argv[2] on, since argv[1] holds the mode, and takes the first match. An option with
// nothing after its "=" counts as absent. Absent with a null fallback ends the process with status
// 2, so callers never see a required option missing.
std::string option(int argc, char** argv, std::string_view name, const char* fallback)
{
    for (int i = 2; i < argc; ++i) {
        std::string_view arg(argv[i]);
        // For "--to=X" the name sits at 2..3, the "=" at 4 and the value starts at 5, which is
        // name.size() + 3. Testing for the "=" keeps "to" from matching "--topic=...".
        if (arg.size() > name.size() + 3 && arg.substr(2, name.size()) == name && arg[2 + name.size()] == '=') {
            return std::string(arg.substr(name.size() + 3));
        }
    }
    if (fallback == nullptr) {
        std::fprintf(stderr, "bridge_probe: --%.*s= is needed\n", static_cast<int>(name.size()), name.data());
        std::exit(2);
    }
    return fallback;
}

// Takes its own copy of the samples because it sorts them. Lost attempts are only counted, so they
// do not raise the percentiles.
void report(const char* what, std::vector<double> ms, size_t lost)
{
    if (ms.empty()) {
        std::printf("%s: no sample (%zu lost)\n", what, lost);
        return;
    }
    std::sort(ms.begin(), ms.end());
    // The rank is p times the count, cut to an integer and held to the last index. With 50 samples
    // p50 is ms[25] and p99 is ms[49], the same sample as the maximum.
    auto rank = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))]; };
    std::printf("%s: samples %zu, lost %zu, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(), lost, rank(0.50),
                rank(0.99), ms.back());
}

// The last message seen, shared between libmosquitto's loop thread, which writes it, and
// latency(), which waits on it. Access goes through lock once the loop runs.
struct arrival {
    std::mutex lock;
    std::condition_variable changed;
    std::string topic;
    std::string payload;
    clock_type::time_point at;
    unsigned serial = 0;
};

// Runs on libmosquitto's thread; self is the arrival given to mosquitto_new. Topic and payload are
// copied because the library frees the message after the callback.
void on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* seen = static_cast<arrival*>(self);
    std::lock_guard<std::mutex> hold(seen->lock);
    seen->topic = message->topic;
    seen->payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    seen->at = clock_type::now();
    ++seen->serial;
    seen->changed.notify_all();
}

// A UDP socket opened in another namespace: it stays there once made.
int socket_in(const std::string& ns)
{
    // A handle on the current namespace has to be taken before leaving it, or there would be no
    // way back.
    int home = open("/proc/self/ns/net", O_RDONLY);
    int there = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (home < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) {
        std::perror("bridge_probe: namespace");
        std::exit(1);
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (setns(home, CLONE_NEWNET) != 0) {
        std::perror("bridge_probe: namespace");
        std::exit(1);
    }
    close(home);
    close(there);
    return sock;
}

// Sends one announcement at a time and waits up to a second for its value on the topic. Gives 0
// only when none was lost, so the exit status can serve as a test result.
int latency(int argc, char** argv)
{
    const std::string ns = option(argc, argv, "from-netns", nullptr);
    const std::string to = option(argc, argv, "to", nullptr);
    const std::string topic = option(argc, argv, "topic", nullptr);
    const int port = std::atoi(option(argc, argv, "broker-port", "1883").c_str());
    const unsigned long eoj = std::strtoul(option(argc, argv, "eoj", "0x027D01").c_str(), nullptr, 0);
    const unsigned long epc = std::strtoul(option(argc, argv, "epc", "0xE4").c_str(), nullptr, 0);
    const int count = std::atoi(option(argc, argv, "count", "200").c_str());

    int sock = socket_in(ns);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(3610);
    inet_pton(AF_INET, to.c_str(), &target.sin_addr);

    arrival seen;
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, &seen);
    mosquitto_message_callback_set(client, on_message);
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(client, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(client) != 0) {
        std::fprintf(stderr, "bridge_probe: no broker on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the retained value comes first

    std::vector<double> samples;
    size_t lost = 0;
    for (int i = 0; i < count; ++i) {
        // 1..100, never the value before, so that each announcement is a change.
        const unsigned value = static_cast<unsigned>(i % 100) + 1;
        // A frame with TID i, the object as sender, 0x05FF01 as destination and one property of
        // one byte. The default eoj 0x027D01 is split into 02 7D 01.
        const uint8_t frame[] = {0x10, 0x81, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                                 static_cast<uint8_t>(eoj >> 16), static_cast<uint8_t>(eoj >> 8), static_cast<uint8_t>(eoj),
                                 0x05, 0xFF, 0x01, 0x73, 0x01, static_cast<uint8_t>(epc), 0x01, static_cast<uint8_t>(value)};
        // Locked before the clock is read and the frame sent, so on_message cannot store an
        // arrival until wait_for releases the lock. No wake-up can slip in between sending and
        // waiting.
        std::unique_lock<std::mutex> hold(seen.lock);
        const clock_type::time_point sent = clock_type::now();
        sendto(sock, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        const std::string wanted = std::to_string(value);
        // The payload must be exactly the decimal text of the value. The time test rejects an
        // equal value stored before this send, such as a retained "1" in the first round.
        if (seen.changed.wait_for(hold, std::chrono::seconds(1), [&] { return seen.payload == wanted && seen.at >= sent; })) {
            samples.push_back(std::chrono::duration<double, std::milli>(seen.at - sent).count());
        } else {
            ++lost;
        }
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    report("announcement to MQTT publish", samples, lost);
    // Disconnecting makes the loop thread finish, and loop_stop without force waits for that. Only
    // then may the client, and after it seen, go away.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return lost == 0 ? 0 : 1;
}

// Times whole requests one after another, from creating the socket to the end of the answer. Gives
// 0 only when each of them was answered with status 200.
int scrape(int argc, char** argv)
{
    const int port = std::atoi(option(argc, argv, "port", "9100").c_str());
    const int count = std::atoi(option(argc, argv, "count", "50").c_str());
    std::vector<double> samples;
    size_t lost = 0;
    size_t bytes = 0;
    double first = -1;
    for (int i = 0; i < count; ++i) {
        const clock_type::time_point start = clock_type::now();
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        static constexpr char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            write(sock, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
            char buffer[65536];
            // The answer's end is the server closing the connection; its length header is not
            // looked at.
            for (ssize_t n; (n = read(sock, buffer, sizeof buffer)) > 0;) {
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
        close(sock);
        // A prefix test. A failed connection or write leaves answer empty, so it is counted as
        // lost here too.
        if (answer.rfind("HTTP/1.1 200", 0) != 0) {
            ++lost;
            continue;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        // The size of the latest good answer, its HTTP header included.
        bytes = answer.size();
        // Stays -1 if the very first request is lost, and then no first time is printed. The first
        // sample is also part of the percentiles.
        if (i == 0) {
            first = samples.back();
        }
    }
    if (first >= 0) {
        std::printf("first GET /metrics: %.3f ms\n", first);
    }
    report("GET /metrics", samples, lost);
    std::printf("page: %zu bytes\n", bytes);
    return lost == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "latency") {
        return latency(argc, argv);
    }
    if (mode == "scrape") {
        return scrape(argc, argv);
    }
    std::fprintf(stderr, "usage: bridge_probe latency|scrape [options]\n");
    return 2;
}
