// tavrisk_hostile_node: a scripted hostile ECHONET Lite node for the virtual-LAN
// tests. From every address it is given it invents a node with many objects and
// misbehaves for a while on plain UDP sockets: endless instance-list pages,
// unsolicited answers, answers with wrong TIDs and twice, values of every length
// 0 to 255, maker and product codes of bytes no topic or JSON text may carry, a
// copy of an honest device's identification number, and an INF flood.
//
//   --from=ADDR       a source address of its host (repeatable; at least one)
//   --target=ADDR     the node under attack: unicast traffic goes there, the rest to the group
//   --copy=ADDR       the node whose storage battery's identification number (0x83) the
//                     first address's battery claims as its own
//   --copy-wait=N     milliseconds it waits for that number (2000 by default)
//   --seconds=N       how long it misbehaves (10 by default), then it ends with status 0
//   --flood-at=N      second at which the INF flood starts (2 by default)
//   --flood-for=N     seconds the flood lasts (3 by default)
//   --flood-rate=N    INF a second during the flood (4000 by default)
//
// Output, flushed at once: "READY" once its sockets are open, "COPIED <hex>" (or
// "COPIED none") once it read the identification number, "DONE sent=<n> answered=<n>"
// at the end. A bad option or a socket that cannot be opened ends it with status 1.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/esv.hpp"
#include "engine/frame.hpp"
#include "net/ether.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t FRAME_CAPACITY = 1400; // one datagram within the LAN's MTU
constexpr size_t MAX_DATAGRAM = 2048;
constexpr uint32_t BATTERY = 0x027D01;

// Classes whose objects it invents: batteries, meters, solar, air conditioners,
// water heaters, distribution boards, and a class nobody describes.
constexpr std::array<uint16_t, 7> invented_classes = {0x027D, 0x0288, 0x0279, 0x0130, 0x026B, 0x0287, 0x0FEE};

// Byte strings a maker or product code must never carry into a topic, a JSON
// text or a metric label unescaped.
const std::array<Bytes, 6> hostile_texts = {
    Bytes{'+', '#', '/'},
    Bytes{'a', 0x00, 'b', 0x01, 0x1B, '[', '2', 'J'},
    Bytes{0xFF, 0xC3, 0x28, 0xED, 0xA0, 0x80, 0xF8},
    Bytes{'/', '/', '+', '\n', '\r', '"', '\\', '}', '{', 0x7F},
    Bytes{'#', 0x00, 0x00, 0x00},
    Bytes(255, '#'),
};

volatile sig_atomic_t stopping = 0;

uint64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// A frame built within FRAME_CAPACITY: a block that does not fit is left out.
class Frame {
public:
    Frame(uint16_t tid, uint32_t seoj, uint32_t deoj, uint8_t esv) : bytes_(12)
    {
        bytes_[0] = 0x10;
        bytes_[1] = 0x81;
        store_be16(&bytes_[2], tid);
        store_be24(&bytes_[4], seoj);
        store_be24(&bytes_[7], deoj);
        bytes_[10] = esv;
    }
    bool add(uint8_t epc, const Bytes& edt)
    {
        if (edt.size() > 255 || bytes_.size() + 2 + edt.size() > FRAME_CAPACITY || bytes_[11] == 255) {
            return false;
        }
        bytes_.push_back(epc);
        bytes_.push_back(static_cast<uint8_t>(edt.size()));
        bytes_.insert(bytes_.end(), edt.begin(), edt.end());
        ++bytes_[11];
        return true;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

struct Options {
    std::vector<std::string> from;
    std::string target;
    std::string copy;
    uint64_t copy_wait = 2000;
    uint64_t seconds = 10;
    uint64_t flood_at = 2;
    uint64_t flood_for = 3;
    uint64_t flood_rate = 4000;
};

bool number_option(std::string_view arg, std::string_view name, uint64_t* out)
{
    if (!arg.starts_with(name)) {
        return false;
    }
    const std::string text(arg.substr(name.size()));
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value > 1000000) {
        std::fprintf(stderr, "bad number in %.*s\n", static_cast<int>(arg.size()), arg.data());
        std::exit(1);
    }
    *out = value;
    return true;
}

Options parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--from=")) {
            options.from.emplace_back(arg.substr(7));
        } else if (arg.starts_with("--target=")) {
            options.target = arg.substr(9);
        } else if (arg.starts_with("--copy=")) {
            options.copy = arg.substr(7);
        } else if (!number_option(arg, "--copy-wait=", &options.copy_wait) &&
                   !number_option(arg, "--seconds=", &options.seconds) &&
                   !number_option(arg, "--flood-at=", &options.flood_at) &&
                   !number_option(arg, "--flood-for=", &options.flood_for) &&
                   !number_option(arg, "--flood-rate=", &options.flood_rate)) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(1);
        }
    }
    if (options.from.empty() || options.target.empty()) {
        std::fprintf(stderr, "usage: %s --from=ADDR... --target=ADDR [--copy=ADDR] [--seconds=N]\n", argv[0]);
        std::exit(1);
    }
    return options;
}

sockaddr_in address_of(const std::string& text)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ECHONET_PORT);
    if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", text.c_str());
        std::exit(1);
    }
    return address;
}

// A UDP socket on port 3610 of address (any address when null), sharing the port
// with the others, its group traffic leaving from interface.
int open_socket(const sockaddr_in* address, in_addr interface)
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    const unsigned char off = 0;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(ECHONET_PORT);
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0 ||
        setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0 ||
        bind(sock, reinterpret_cast<const sockaddr*>(address != nullptr ? address : &any), sizeof any) != 0) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return sock;
}

class HostileNode {
public:
    explicit HostileNode(const Options& options)
        : options_(options), target_(address_of(options.target)), group_(address_of(ECHONET_MULTICAST_ADDR))
    {
        for (const std::string& from : options.from) {
            const sockaddr_in address = address_of(from);
            sockets_.push_back(open_socket(&address, address.sin_addr));
        }
        listener_ = open_socket(nullptr, address_of(options.from.front()).sin_addr);
        ip_mreq join{};
        join.imr_multiaddr = group_.sin_addr;
        join.imr_interface = address_of(options.from.front()).sin_addr;
        if (setsockopt(listener_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
            std::fprintf(stderr, "join: %s\n", std::strerror(errno));
            std::exit(1);
        }
    }

    void copy_identification()
    {
        if (!options_.copy.empty()) {
            Frame get(0x4242, EOJ_CONTROLLER, BATTERY, ESV_Get);
            get.add(0x83, {});
            const sockaddr_in honest = address_of(options_.copy);
            send(sockets_.front(), honest, get);
            const uint64_t deadline = now_ms() + options_.copy_wait;
            while (copied_.empty() && now_ms() < deadline && stopping == 0) {
                wait_and_serve(20);
            }
        }
        std::printf("COPIED %s\n", copied_.empty() ? "none" : hex(copied_).c_str());
    }

    void run()
    {
        const uint64_t start = now_ms();
        const uint64_t end = start + options_.seconds * 1000;
        uint64_t next_round = start;
        uint64_t next_flood = start;
        while (stopping == 0 && now_ms() < end) {
            const uint64_t now = now_ms();
            if (now >= next_round) {
                next_round = now + 100;
                misbehave_round();
            }
            const uint64_t second = (now - start) / 1000;
            if (now >= next_flood && second >= options_.flood_at && second < options_.flood_at + options_.flood_for) {
                next_flood = now + 10;
                for (uint64_t i = 0; i < options_.flood_rate / 100; ++i) {
                    flood_one();
                }
            }
            wait_and_serve(10);
        }
        std::printf("DONE sent=%llu answered=%llu\n", static_cast<unsigned long long>(sent_),
                    static_cast<unsigned long long>(answered_));
    }

private:
    static std::string hex(const Bytes& bytes)
    {
        std::string text;
        char two[3];
        for (uint8_t b : bytes) {
            std::snprintf(two, sizeof two, "%02X", b);
            text += two;
        }
        return text;
    }

    void send(int sock, const sockaddr_in& to, const Frame& frame)
    {
        if (sendto(sock, frame.bytes().data(), frame.bytes().size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) >= 0) {
            ++sent_;
        }
    }

    // The EOJ of the k-th object node n invents (node 0's first is the battery that claims the copy).
    static uint32_t invented_eoj(size_t node, uint64_t k)
    {
        if (k == 0) {
            return BATTERY;
        }
        const uint16_t class_code = invented_classes[(k + node) % invented_classes.size()];
        return static_cast<uint32_t>(class_code) << 8 | static_cast<uint32_t>(1 + (k * 7 + node) % 0x7F);
    }

    // An instance list of 84 objects, different each page: the pages never end.
    Bytes instance_page()
    {
        Bytes list{84};
        for (uint64_t i = 0; i < 84; ++i) {
            list.resize(list.size() + 3);
            store_be24(&list[list.size() - 3], invented_eoj(0, i == 0 ? 0 : page_ * 84 + i));
        }
        ++page_;
        return list;
    }

    Bytes hostile_text(uint64_t n) const { return hostile_texts[n % hostile_texts.size()]; }

    // A value of the length the counter picks, 0 to 255, of bytes no text should hold.
    static Bytes any_length_value(uint64_t n, uint8_t epc)
    {
        Bytes value((n * 31 + epc) % 256);
        for (size_t i = 0; i < value.size(); ++i) {
            value[i] = static_cast<uint8_t>(i * 37 + n);
        }
        return value;
    }

    Bytes value_of(uint32_t eoj, uint8_t epc, uint64_t n, size_t node)
    {
        switch (epc) {
        case 0x9D:
        case 0x9E:
        case 0x9F: {
            Bytes every(17, 0xFF); // every EPC from 0x80 to 0xFF
            every[0] = 128;
            return every;
        }
        case 0x83:
            if (node == 0 && eoj == BATTERY && !copied_.empty()) {
                return copied_;
            }
            return n % 2 == 0 ? Bytes{0xFE, '+', '#', '/', 0, 0x1B, 0xFF, 0xC3, 0x28, 1, 2, 3, 4, 5, 6, 7, 8}
                              : hostile_text(n);
        case 0x8A:
        case 0x8C:
        case 0x8D:
        case 0x82: return hostile_text(n + epc);
        case 0xD5:
        case 0xD6: return eoj == EOJ_NODE_PROFILE ? instance_page() : any_length_value(n, epc);
        default: return any_length_value(n, epc);
        }
    }

    // Requests to it get answers from whatever object they ask, with every
    // property they name; every fifth twice, every seventh with another TID.
    void answer(int sock, size_t node, const uint8_t* data, size_t size, const sockaddr_in& from)
    {
        if (size < 12 || data[0] != 0x10 || data[1] != 0x81 || data[10] != ESV_Get) {
            if (size >= 14 && data[10] == ESV_Get_Res && load_be24(&data[4]) == BATTERY && data[12] == 0x83 &&
                copied_.empty()) {
                copied_.assign(data + 14, data + 14 + std::min<size_t>(data[13], size - 14));
            }
            return;
        }
        ++answered_;
        const uint64_t n = answered_;
        uint32_t deoj = load_be24(&data[7]);
        if ((deoj & 0xFF) == 0) {
            deoj |= 1;
        }
        const uint16_t tid = static_cast<uint16_t>(load_be16(&data[2]) + (n % 7 == 0 ? 0x1234 : 0));
        Frame reply(tid, deoj, load_be24(&data[4]), ESV_Get_Res);
        size_t at = 12;
        for (unsigned i = 0; i < data[11] && at + 2 <= size; ++i) {
            const uint8_t epc = data[at];
            at += 2 + data[at + 1];
            if (!reply.add(epc, value_of(deoj, epc, n + i, node))) {
                break;
            }
        }
        for (int copy = 0; copy < (n % 5 == 0 ? 2 : 1); ++copy) {
            send(sock, from, reply);
        }
    }

    // One round of everything but the flood, from every invented node.
    void misbehave_round()
    {
        ++round_;
        for (size_t node = 0; node < sockets_.size(); ++node) {
            const int sock = sockets_[node];
            const uint16_t tid = static_cast<uint16_t>(round_ * 131 + node);
            Frame page(tid, EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, ESV_INF);
            page.add(0xD5, instance_page());
            send(sock, round_ % 2 == 0 ? group_ : target_, page);

            Frame list(tid, EOJ_NODE_PROFILE, EOJ_CONTROLLER, ESV_Get_Res);
            list.add(0xD6, instance_page());
            send(sock, target_, list);

            // Nobody asked: an answer with values of every length, and one that names the codes.
            const uint32_t eoj = invented_eoj(node, round_ % 200);
            Frame values(tid, eoj, EOJ_CONTROLLER, ESV_Get_Res);
            for (uint8_t epc = 0xE0; epc < 0xE6; ++epc) {
                values.add(epc, any_length_value(round_ + node, epc));
            }
            send(sock, target_, values);
            Frame codes(tid, eoj, 0x0EF001, ESV_INF);
            for (uint8_t epc : {0x8A, 0x8C, 0x8D, 0x83}) {
                codes.add(epc, value_of(eoj, epc, round_, node));
            }
            send(sock, round_ % 3 == 0 ? group_ : target_, codes);

            // The copy announces itself with the honest number.
            if (node == 0 && !copied_.empty()) {
                Frame claim(tid, BATTERY, EOJ_NODE_PROFILE, ESV_INF);
                claim.add(0x83, copied_);
                claim.add(0x80, {0x30});
                send(sock, group_, claim);
            }
        }
    }

    void flood_one()
    {
        ++flooded_;
        const size_t node = flooded_ % sockets_.size();
        Frame inf(static_cast<uint16_t>(flooded_), invented_eoj(node, flooded_ % 500), EOJ_NODE_PROFILE, ESV_INF);
        Bytes power(4);
        store_be32(power.data(), static_cast<uint32_t>(flooded_));
        inf.add(0x80, {static_cast<uint8_t>(flooded_ % 2 == 0 ? 0x30 : 0x31)});
        inf.add(0xE2, power);
        send(sockets_[node], flooded_ % 4 == 0 ? group_ : target_, inf);
    }

    void wait_and_serve(int timeout_ms)
    {
        fd_set ready;
        FD_ZERO(&ready);
        int highest = listener_;
        FD_SET(listener_, &ready);
        for (int sock : sockets_) {
            FD_SET(sock, &ready);
            highest = std::max(highest, sock);
        }
        timeval wait{0, timeout_ms * 1000};
        if (select(highest + 1, &ready, nullptr, nullptr, &wait) <= 0) {
            return;
        }
        for (size_t i = 0; i <= sockets_.size(); ++i) {
            const int sock = i < sockets_.size() ? sockets_[i] : listener_;
            if (!FD_ISSET(sock, &ready)) {
                continue;
            }
            // A bounded number per wake, so that the rounds keep their pace under load.
            for (int count = 0; count < 64; ++count) {
                std::array<uint8_t, MAX_DATAGRAM> buffer;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) {
                    break;
                }
                if (i < sockets_.size()) {
                    answer(sock, i, buffer.data(), static_cast<size_t>(n), from);
                } else {
                    // A request to the group: every invented node answers it.
                    for (size_t node = 0; node < sockets_.size(); ++node) {
                        answer(sockets_[node], node, buffer.data(), static_cast<size_t>(n), from);
                    }
                }
            }
        }
    }

    Options options_;
    sockaddr_in target_;
    sockaddr_in group_;
    std::vector<int> sockets_;
    int listener_ = -1;
    Bytes copied_;
    uint64_t sent_ = 0;
    uint64_t answered_ = 0;
    uint64_t round_ = 0;
    uint64_t page_ = 0;
    uint64_t flooded_ = 0;
};

void on_signal(int) { stopping = 1; }

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    const Options options = parse_options(argc, argv);
    HostileNode node(options);
    std::printf("READY\n");
    node.copy_identification();
    node.run();
    return 0;
}
