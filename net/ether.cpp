#include "net/ether.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* BANNER_RULE = "################################\n";

bool is_open(const ether_ctx_t* ctx) { return ctx->sock > 0; }

uint16_t port_or_default(uint16_t port) { return port == 0 ? ECHONET_PORT : port; }

const char* group_of(const ether_ctx_t* ctx)
{
    return ctx->mp_addr != nullptr ? ctx->mp_addr : ECHONET_MULTICAST_ADDR;
}

// Closes a socket whose set-up failed; returns the errno of the failure, which close() could overwrite.
int closed_with_error(int sock)
{
    const int error = errno;
    close(sock);
    return error;
}

// The socket() type of a context's sock_type, or -1 for a value that names none.
int socket_type_of(int32_t sock_type)
{
    switch (sock_type) {
    case ETHER_SOCK_DGRAM:
        return SOCK_DGRAM;
    case ETHER_SOCK_STREAM:
        return SOCK_STREAM;
    default:
        return -1;
    }
}

} // namespace

int32_t ether_open(ether_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    if (is_open(ctx)) {
        std::printf("ether_open: already opend. (%d)\n", ctx->sock);
        return -1;
    }
    if (ctx->sock_type == 0) {
        ctx->sock_type = ETHER_SOCK_DGRAM;
    }

    const int type = socket_type_of(ctx->sock_type);
    const int sock = type >= 0 ? socket(AF_INET, type, 0) : -1;
    if (sock < 0) {
        std::printf("ether_open: socket(AF_INET) error.(%d)\n", type >= 0 ? errno : EINVAL);
        return -1;
    }

    const uint16_t port = port_or_default(ctx->local_port);
    const bool stream = ctx->sock_type == ETHER_SOCK_STREAM;
    if (!stream || ctx->tcp_client != 1) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(port);
        if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
            std::printf("ether_open: bind error. [port=%d] (%d)\n", port, closed_with_error(sock));
            return -1;
        }
    }
    if (stream) {
        ctx->sock = sock;
        return 0;
    }

    ip_mreq membership{};
    membership.imr_interface.s_addr = ctx->mp_if_addr;
    int joined = -1;
    if (inet_pton(AF_INET, group_of(ctx), &membership.imr_multiaddr) == 1) {
        joined = setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    } else {
        errno = EINVAL;
    }
    if (joined < 0) {
        std::printf("ether_open: setsockopt IP_ADD_MEMBERSHIP error. (%d)\n", closed_with_error(sock));
        return -1;
    }

    if (ctx->mp_if_addr != 0) {
        in_addr interface_addr{};
        interface_addr.s_addr = ctx->mp_if_addr;
        if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface_addr, sizeof interface_addr) < 0) {
            std::printf("ether_open: setsockopt IP_MULTICAST_IF error. (%d)\n", closed_with_error(sock));
            return -1;
        }
    }

    ctx->sock = sock;
    return 0;
}

int32_t ether_close(ether_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    if (is_open(ctx)) {
        close(ctx->sock);
        ctx->sock = -1;
    }
    return 0;
}

int32_t ether_send(ether_ctx_t* ctx, const uint8_t* data, int32_t length, const char* destination, uint16_t port)
{
    if (ctx == nullptr || data == nullptr) {
        return -1;
    }
    const bool stream = ctx->sock_type == ETHER_SOCK_STREAM;

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_or_default(port));
    const bool target_ok =
        inet_pton(AF_INET, destination != nullptr ? destination : group_of(ctx), &target.sin_addr) == 1;

    int32_t sent = 0;
    while (sent < length) {
        const size_t remaining = static_cast<size_t>(length - sent);
        ssize_t n;
        if (stream) {
            // A peer that has gone must give an error here, not a SIGPIPE that ends the process.
            n = send(ctx->sock, data + sent, remaining, MSG_NOSIGNAL);
        } else if (target_ok) {
            n = sendto(ctx->sock, data + sent, remaining, 0, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target);
        } else {
            errno = EINVAL;
            n = -1;
        }
        if (n < 0) {
            std::printf("ether_send: send error. (%d)\n", errno);
            return sent > 0 ? sent : -1;
        }
        sent += static_cast<int32_t>(n);
    }
    return sent;
}

int32_t ether_recv(ether_ctx_t* ctx, uint8_t* buffer, int32_t size)
{
    if (ctx == nullptr || buffer == nullptr || size < 0) {
        return -1;
    }
    ssize_t n;
    if (ctx->sock_type == ETHER_SOCK_STREAM) {
        n = recv(ctx->sock, buffer, static_cast<size_t>(size), 0);
        if (n == 0) {
            return -1; // the peer closed the connection
        }
    } else {
        sockaddr_in source{};
        socklen_t source_size = sizeof source;
        n = recvfrom(ctx->sock, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&source),
                     &source_size);
        if (n >= 0) {
            ctx->peer_addr = source;
        }
    }
    if (n < 0) {
        std::printf("ether_recv: recv error. (%d)\n", errno);
        return -1;
    }
    return static_cast<int32_t>(n);
}

char* ether_peer_ntop(const ether_ctx_t* ctx, char* text, size_t size)
{
    if (ctx == nullptr || text == nullptr) {
        return nullptr;
    }
    const char* written = inet_ntop(AF_INET, &ctx->peer_addr.sin_addr, text, static_cast<socklen_t>(size));
    return written != nullptr ? text : nullptr;
}

void print_dst_addr(const ether_ctx_t* ctx, const char* destination, uint16_t port)
{
    if (ctx == nullptr) {
        return;
    }
    const bool stream = ctx->sock_type == ETHER_SOCK_STREAM;
    char peer[INET_ADDRSTRLEN] = "";
    const char* shown;
    if (destination != nullptr) {
        shown = destination;
    } else if (stream) {
        shown = ether_peer_ntop(ctx, peer, sizeof peer) != nullptr ? peer : "";
    } else {
        shown = group_of(ctx);
    }
    std::fputs(BANNER_RULE, stdout);
    std::printf("[%s] dst_addr:%s dst_port:%d\n", stream ? "TCP" : "UDP", shown, port);
    std::fputs(BANNER_RULE, stdout);
}

void print_src_addr(const ether_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    char peer[INET_ADDRSTRLEN] = "";
    ether_peer_ntop(ctx, peer, sizeof peer);
    std::printf("\n**** from device addr[%s] port[%d] ****\n", peer, ntohs(ctx->peer_addr.sin_port));
}

int32_t addr_compare(const ether_ctx_t* ctx, const char* a, const char* b)
{
    if (ctx == nullptr || a == nullptr || b == nullptr) {
        return -1;
    }
    in_addr first{};
    in_addr second{};
    if (inet_pton(AF_INET, a, &first) != 1 || inet_pton(AF_INET, b, &second) != 1) {
        return -1;
    }
    return first.s_addr == second.s_addr ? 0 : -1;
}
