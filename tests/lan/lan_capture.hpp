// A witness of what goes out on the virtual LAN, unicast included.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <linux/if_ether.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "lan/virtual_lan.hpp"

namespace tavrisk_test {

// Every frame on the LAN's bridge, caught by a packet socket in the bridge's
// namespace: a witness of what was sent, unicast included.
class LanCapture {
public:
    explicit LanCapture(const VirtualLan& lan)
    {
        NetnsScope inside(lan.bridge_ns());
        // Every protocol: a bridged frame never reaches a socket of one protocol.
        sock_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL)); // from the IP header on
    }
    ~LanCapture()
    {
        if (sock_ >= 0) {
            close(sock_);
        }
    }
    bool open() const { return sock_ >= 0; }

    // ECHONET Lite write requests (SetI, SetC, SetGet) from source caught within limit.
    int writes_from(const std::string& source, std::chrono::milliseconds limit)
    {
        return count_from(source, limit, [](const uint8_t* data, size_t) {
            const uint8_t esv = data[10];
            return esv == 0x60 || esv == 0x61 || esv == 0x6E;
        });
    }

    // Gets from source, caught within limit, that ask for the property epc.
    int gets_of(const std::string& source, uint8_t epc, std::chrono::milliseconds limit)
    {
        return count_from(source, limit, [epc](const uint8_t* data, size_t size) {
            if (data[10] != 0x62) {
                return false;
            }
            // The blocks of a Get: EPC, PDC 0; bounded by what was caught.
            for (size_t at = 12, left = data[11]; left > 0 && at + 2 <= size; at += 2u + data[at + 1], --left) {
                if (data[at] == epc) {
                    return true;
                }
            }
            return false;
        });
    }

    // ECHONET Lite frames (at least their header) from source caught within limit for which counts is true.
    template <typename Counts> int count_from(const std::string& source, std::chrono::milliseconds limit, Counts counts)
    {
        int count = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        in_addr from{};
        inet_pton(AF_INET, source.c_str(), &from);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{sock_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            uint8_t packet[2048];
            sockaddr_ll link{};
            socklen_t length = sizeof link;
            ssize_t n = recvfrom(sock_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&link), &length);
            // Each frame crosses the bridge twice (in on one port, out on another): count it coming in.
            if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr) + 12) || link.sll_pkttype == PACKET_OUTGOING ||
                link.sll_protocol != htons(ETH_P_IP)) {
                continue;
            }
            iphdr ip{};
            std::memcpy(&ip, packet, sizeof ip);
            const size_t header = ip.ihl * 4u;
            if (ip.protocol != IPPROTO_UDP || ip.saddr != from.s_addr || static_cast<size_t>(n) < header + 8 + 12) {
                continue;
            }
            const uint8_t* data = packet + header + 8;
            if (data[0] == 0x10 && data[1] == 0x81 && counts(data, static_cast<size_t>(n) - header - 8)) {
                ++count;
            }
        }
        return count;
    }

private:
    int sock_ = -1;
};

} // namespace tavrisk_test
