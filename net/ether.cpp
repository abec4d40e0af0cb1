#include "net/ether.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// null: standard output, whatever it is at the time.
FILE* messages = nullptr;

FILE* message_stream() { return messages != nullptr ? messages : stdout; }

[[gnu::format(printf, 1, 2)]] void ether_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(message_stream(), format, args);
    va_end(args);
}

} // namespace

void ether_set_message_stream(FILE* stream) { messages = stream; }

FILE* ether_message_stream() { return message_stream(); }

void ether_report_send_error(int error) { ether_printf("ether_send: send error. (%d)\n", error); }

void ether_report_recv_error(int error) { ether_printf("ether_recv: recv error. (%d)\n", error); }

const char* ether_group(const ether_ctx_t* ctx)
{
    return ctx->mp_addr != nullptr ? ctx->mp_addr : ECHONET_MULTICAST_ADDR;
}

namespace {

constexpr const char* BANNER_RULE = "################################\n";

bool is_open(const ether_ctx_t* ctx) { return ctx->sock > 0; }

uint16_t port_or_default(uint16_t port) { return port == 0 ? ECHONET_PORT : port; }

// The socket() type of a context's sock_type, or -1 for a value that names none.
int socket_type_of(int32_t sock_type)
{
    switch (sock_type) {
    case ETHER_SOCK_DGRAM: return SOCK_DGRAM;
    case ETHER_SOCK_STREAM: return SOCK_STREAM;
    default: return -1;
    }
}

// The set-up steps of ether_open, one each: 0, or the errno of the failure.

// A new IPv4 socket of the given sock_type, stored in *sock.
int create_socket(int32_t sock_type, int* sock)
{
    const int type = socket_type_of(sock_type);
    if (type < 0) {
        return EINVAL;
    }
    *sock = socket(AF_INET, type, 0);
    return *sock < 0 ? errno : 0;
}

// Any local address at port.
int bind_any(int sock, uint16_t port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    return bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0 ? errno : 0;
}

void report_recv_error() { ether_report_recv_error(errno); }

void report_bind_error(uint16_t port, int error) { ether_printf("ether_open: bind error. [port=%d] (%d)\n", port, error); }

timeval timeval_of(uint32_t ms)
{
    timeval time{};
    time.tv_sec = static_cast<time_t>(ms / 1000);
    time.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return time;
}

// The handshake of a non-blocking connect, awaited for at most timeout_ms:
// 0, or its errno (ETIMEDOUT when the time ran out first).
int wait_connected(int sock, uint32_t timeout_ms)
{
    if (sock >= FD_SETSIZE) {
        return EBADF; // select cannot watch it
    }
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(sock, &writable);
    timeval timeout = timeval_of(timeout_ms);
    const int ready = select(sock + 1, nullptr, &writable, nullptr, &timeout);
    if (ready < 0) {
        return errno;
    }
    if (ready == 0) {
        return ETIMEDOUT;
    }
    int error = 0;
    socklen_t error_size = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &error_size) < 0) {
        return errno;
    }
    return error;
}

// Sends all of data: on the connection of a stream, else to target (null: a
// destination that did not parse, refused as EINVAL).
int32_t send_all(ether_ctx_t* ctx, const uint8_t* data, int32_t length, const sockaddr_in* target)
{
    const bool stream = ctx->sock_type == ETHER_SOCK_STREAM;
    int32_t sent = 0;
    while (sent < length) {
        const size_t remaining = static_cast<size_t>(length - sent);
        ssize_t n;
        if (stream) {
            // A peer that has gone must give an error here, not a SIGPIPE that ends the process.
            n = send(ctx->sock, data + sent, remaining, MSG_NOSIGNAL);
        } else if (target != nullptr) {
            n = sendto(ctx->sock, data + sent, remaining, 0, reinterpret_cast<const sockaddr*>(target),
                       sizeof *target);
        } else {
            errno = EINVAL;
            n = -1;
        }
        if (n < 0) {
            ether_report_send_error(errno);
            return sent > 0 ? sent : -1;
        }
        sent += static_cast<int32_t>(n);
    }
    return sent;
}

} // namespace

int ether_set_nonblocking(int sock, bool nonblocking)
{
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0) {
        return errno;
    }
    const int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return fcntl(sock, F_SETFL, wanted) < 0 ? errno : 0;
}

int ether_set_reuse_addr(int sock)
{
    const int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ? errno : 0;
}

int ether_set_receive_timeout(int sock, uint32_t timeout_ms)
{
    const timeval timeout = timeval_of(timeout_ms);
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ? errno : 0;
}

int ether_connect(ether_ctx_t* ctx, const char* destination, uint16_t port, uint32_t timeout_ms)
{
    if (ctx == nullptr || !is_open(ctx)) {
        return EBADF;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (destination == nullptr || inet_pton(AF_INET, destination, &target.sin_addr) != 1) {
        return EINVAL;
    }
    if (int error = ether_set_nonblocking(ctx->sock, true); error != 0) {
        return error;
    }
    int error = 0;
    if (connect(ctx->sock, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        error = errno == EINPROGRESS ? wait_connected(ctx->sock, timeout_ms) : errno;
    }
    if (error == 0) {
        // Connected: the exchange that follows works as on any blocking socket.
        error = ether_set_nonblocking(ctx->sock, false);
    }
    if (error == 0) {
        ctx->peer_addr = target;
    }
    return error;
}

int32_t ether_open(ether_ctx_t* ctx)
{
    const int32_t r = ether_open_or_held(ctx);
    if (r == ETHER_PORT_HELD) {
        ether_report_port_held(ctx);
        return -1;
    }
    return r;
}

// Membership of the group (dotted text) on the interface (network order, 0 = any).
int ether_join_group(int sock, const char* group, uint32_t interface)
{
    ip_mreq membership{};
    membership.imr_interface.s_addr = interface;
    if (inet_pton(AF_INET, group, &membership.imr_multiaddr) != 1) {
        return EINVAL;
    }
    return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0 ? errno : 0;
}

// Outgoing multicast through the interface (network order).
int ether_set_multicast_interface(int sock, uint32_t interface)
{
    in_addr interface_addr{};
    interface_addr.s_addr = interface;
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface_addr, sizeof interface_addr) < 0 ? errno : 0;
}

void ether_report_port_held(const ether_ctx_t* ctx)
{
    report_bind_error(port_or_default(ctx->local_port), EADDRINUSE);
}

int32_t ether_open_or_held(ether_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    if (is_open(ctx)) {
        ether_printf("ether_open: already opend. (%d)\n", ctx->sock);
        return -1;
    }
    if (ctx->sock_type == 0) {
        ctx->sock_type = ETHER_SOCK_DGRAM;
    }

    int sock = -1;
    if (int error = create_socket(ctx->sock_type, &sock); error != 0) {
        ether_printf("ether_open: socket(AF_INET) error.(%d)\n", error);
        return -1;
    }
    // A failed step closes the socket again: the context stays closed.
    const uint16_t port = port_or_default(ctx->local_port);
    const bool stream = ctx->sock_type == ETHER_SOCK_STREAM;
    if (!stream || ctx->tcp_client != 1) {
        if (stream) {
            // A listener must bind again at once after a restart, while
            // connections of the previous run linger in TIME_WAIT. Should the
            // option fail, the bind below reports what matters.
            (void)ether_set_reuse_addr(sock);
        }
        if (int error = bind_any(sock, port); error != 0) {
            close(sock);
            if (error == EADDRINUSE) {
                return ETHER_PORT_HELD;
            }
            report_bind_error(port, error);
            return -1;
        }
    }
    if (!stream) {
        if (int error = ether_join_group(sock, ether_group(ctx), ctx->mp_if_addr); error != 0) {
            close(sock);
            ether_printf("ether_open: setsockopt IP_ADD_MEMBERSHIP error. (%d)\n", error);
            return -1;
        }
        if (ctx->mp_if_addr != 0) {
            if (int error = ether_set_multicast_interface(sock, ctx->mp_if_addr); error != 0) {
                close(sock);
                ether_printf("ether_open: setsockopt IP_MULTICAST_IF error. (%d)\n", error);
                return -1;
            }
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
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_or_default(port));
    const bool target_ok =
        inet_pton(AF_INET, destination != nullptr ? destination : ether_group(ctx), &target.sin_addr) == 1;
    return send_all(ctx, data, length, target_ok ? &target : nullptr);
}

int32_t ether_send_to(ether_ctx_t* ctx, const uint8_t* data, int32_t length, const sockaddr_in* target)
{
    if (ctx == nullptr || data == nullptr) {
        return -1;
    }
    return send_all(ctx, data, length, target);
}

sockaddr_in ether_peer_target(const ether_ctx_t* ctx, uint16_t port)
{
    sockaddr_in target = ctx->peer_addr;
    target.sin_family = AF_INET;
    target.sin_port = htons(port_or_default(port));
    return target;
}

int32_t ether_send_peer(ether_ctx_t* ctx, const uint8_t* data, int32_t length, uint16_t port)
{
    if (ctx == nullptr || data == nullptr) {
        return -1;
    }
    const sockaddr_in target = ether_peer_target(ctx, port);
    return send_all(ctx, data, length, &target);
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
        report_recv_error();
        return -1;
    }
    return static_cast<int32_t>(n);
}

int32_t ether_recv_batch(ether_ctx_t* ctx, ether_datagram_slot* slots, int32_t count, bool wait)
{
    if (ctx == nullptr || slots == nullptr || count <= 0 || ctx->sock_type == ETHER_SOCK_STREAM) {
        return -1;
    }
    constexpr int32_t BATCH_MAX = 64;
    count = count < BATCH_MAX ? count : BATCH_MAX;
    mmsghdr headers[BATCH_MAX];
    iovec vectors[BATCH_MAX];
    for (int32_t i = 0; i < count; ++i) {
        vectors[i] = {slots[i].buffer, static_cast<size_t>(slots[i].size)};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = &slots[i].source;
        headers[i].msg_hdr.msg_namelen = sizeof slots[i].source;
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE: after the first datagram, take only what is already queued.
    const int flags = wait ? MSG_WAITFORONE : MSG_DONTWAIT;
    const int n = recvmmsg(ctx->sock, headers, static_cast<unsigned>(count), flags, nullptr);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return 0; // nothing waiting, or the receive time-out passed
        }
        report_recv_error();
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        slots[i].length = static_cast<int32_t>(headers[i].msg_len);
    }
    return n;
}

int32_t ether_send_batch(ether_ctx_t* ctx, const ether_datagram_out* datagrams, int32_t count)
{
    if (ctx == nullptr || datagrams == nullptr || count <= 0) {
        return 0;
    }
    constexpr int32_t AT_ONCE = 64;
    int32_t sent = 0;
    for (int32_t first = 0; first < count;) {
        const int32_t n = std::min(count - first, AT_ONCE);
        mmsghdr headers[AT_ONCE] = {};
        iovec vectors[AT_ONCE] = {};
        sockaddr_in targets[AT_ONCE] = {};
        for (int32_t i = 0; i < n; ++i) {
            const ether_datagram_out& d = datagrams[first + i];
            vectors[i].iov_base = const_cast<uint8_t*>(d.data); // sendmsg does not write through it
            vectors[i].iov_len = static_cast<size_t>(d.length);
            targets[i] = d.target;
            headers[i].msg_hdr.msg_name = &targets[i];
            headers[i].msg_hdr.msg_namelen = sizeof targets[i];
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int done = sendmmsg(ctx->sock, headers, static_cast<unsigned>(n), 0);
        if (done <= 0) {
            // The first of them failed: say so, and go on with the next.
            ether_report_send_error(done < 0 ? errno : EIO);
            ++first;
            continue;
        }
        sent += done;
        first += done;
    }
    return sent;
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
        shown = ether_group(ctx);
    }
    print_destination(stream, shown, port);
}

void print_destination(bool stream, const char* shown, uint16_t port)
{
    std::fputs(BANNER_RULE, message_stream());
    ether_printf("[%s] dst_addr:%s dst_port:%d\n", stream ? "TCP" : "UDP", shown, port);
    std::fputs(BANNER_RULE, message_stream());
}

void print_src_addr(const ether_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    print_source(node_address::from(ctx->peer_addr));
}

void print_source(const node_address& from)
{
    ether_printf("\n**** from device addr[%s] port[%d] ****\n", from.text().c_str(), from.port);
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
