/*
 * Carries frames over the ether context given at construction. A node_address becomes a socket
 * address on the way out, and the context's peer address becomes a node_address on the way in.
 */
#include "net/udp_link.hpp"

#include <cerrno>

int32_t udp_link::send(const uint8_t* data, int32_t length, const node_address& to)
{
    if (!to.is_ipv4()) {
        return ether_send_to(ctx_, data, length, nullptr); // no IPv6 socket on this link yet
    }
    sockaddr_in target = to.socket_address();
    // Port 0 stands for a node whose port was not given, so the frame goes to ECHONET_PORT.
    if (to.port == 0) {
        target.sin_port = htons(ECHONET_PORT);
    }
    return ether_send_to(ctx_, data, length, &target);
}

int32_t udp_link::send_group(const uint8_t* data, int32_t length, uint16_t port)
{
    return ether_send(ctx_, data, length, nullptr, port);
}

int32_t udp_link::receive(uint8_t* buffer, int32_t size, node_address* from)
{
    const int32_t length = ether_recv(ctx_, buffer, size);
    // On a failed read *from keeps what the caller had in it.
    if (length >= 0 && from != nullptr) {
        *from = node_address::from(ctx_->peer_addr);
    }
    return length;
}

int32_t udp_link::send_group_via(const uint8_t* data, int32_t length, uint16_t port, uint32_t interface)
{
    if (int error = ether_set_multicast_interface(ctx_->sock, interface); error != 0) {
        ether_report_send_error(error);
        // Set after the report, so that nothing done there can overwrite the errno the caller
        // reads.
        errno = error;
        return -1;
    }
    return send_group(data, length, port);
}

int udp_link::join_group_on(uint32_t interface) { return ether_join_group(ctx_->sock, ether_group(ctx_), interface); }
