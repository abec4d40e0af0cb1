// The IPv4 transport: UDP sockets joined to the multicast group, TCP client
// and listening sockets, described by caller-owned contexts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

constexpr uint16_t ECHONET_PORT = 3610;
constexpr const char* ECHONET_MULTICAST_ADDR = "224.0.23.0";

enum : int32_t {
    ETHER_SOCK_STREAM = 1,
    ETHER_SOCK_DGRAM = 2,
};

struct ether_ctx_t {
    int32_t sock;          // -1 when closed
    int32_t sock_type;     // ETHER_SOCK_DGRAM or ETHER_SOCK_STREAM; 0 becomes DGRAM on open
    uint32_t tcp_client;   // 1: a stream socket that connects, never bound
    uint64_t expire_ms;    // idle deadline of an accepted connection (now_msec units)
    uint16_t local_port;   // host order; 0 means 3610
    uint32_t mp_if_addr;   // multicast interface, network order; 0 = any
    sockaddr_in peer_addr; // last datagram's source, or the connection's peer
    const char* mp_addr;   // multicast group text; null means 224.0.23.0
    uint32_t relay;        // 1: a UDP context that speaks through a local service's control socket
};

int32_t ether_open(ether_ctx_t* ctx);
int32_t ether_close(ether_ctx_t* ctx);
// Sends length bytes to destination (null: the context's group) at port (0: 3610).
// Where the transport's messages and address lines go: the stream of the
// run's human text (null: standard output). Chosen once at start-up.
void ether_set_message_stream(FILE* stream);

// Where a UDP context goes when port 3610 is held by a tavrisk service on
// this host: the service's control socket at path. With always, every UDP
// context opens through it; otherwise only when the port is taken and the
// socket answers. Null path: never.
void ether_set_relay(const char* path, bool always);
// True when a relayed context already holds a whole received line, which a
// wait on its socket would not see.
bool ether_pending(const ether_ctx_t* ctx);

// A context whose socket is open.
inline bool ether_is_open(const ether_ctx_t* ctx) { return ctx->sock >= 0; }

int32_t ether_send(ether_ctx_t* ctx, const uint8_t* data, int32_t length, const char* destination, uint16_t port);
// Sends length bytes to the recorded peer's address at port (0: 3610); a
// stream sends on its connection. For answers: no address text is involved.
int32_t ether_send_peer(ether_ctx_t* ctx, const uint8_t* data, int32_t length, uint16_t port);
// Receives one datagram or one read of a stream; records the datagram's source.
int32_t ether_recv(ether_ctx_t* ctx, uint8_t* buffer, int32_t size);
// Where ether_recv_batch puts one datagram: its bytes, length and source.
struct ether_datagram_slot {
    uint8_t* buffer;
    int32_t size;
    int32_t length;
    sockaddr_in source;
};
// Receives the datagrams waiting on a UDP context, up to count, in one call.
// With wait, blocks for the first one (bounded by the socket's receive
// time-out); without, takes only what is already there. The number received,
// 0 when none came, -1 on a socket error.
int32_t ether_recv_batch(ether_ctx_t* ctx, ether_datagram_slot* slots, int32_t count, bool wait);
// Socket options, one each: 0, or the errno of the failure.
int ether_set_nonblocking(int sock, bool nonblocking);
int ether_set_reuse_addr(int sock);
int ether_set_receive_timeout(int sock, uint32_t timeout_ms);
// Connects an open client stream context to destination (dotted IPv4) at port,
// waiting at most timeout_ms for the handshake, and records the target as
// peer_addr. The socket blocks again afterwards. 0, or the errno of the failure
// (ETIMEDOUT when the time ran out, EINVAL for a destination that does not parse).
int ether_connect(ether_ctx_t* ctx, const char* destination, uint16_t port, uint32_t timeout_ms);
// peer_addr as dotted text into text (size bytes); null on failure.
char* ether_peer_ntop(const ether_ctx_t* ctx, char* text, size_t size);
void print_dst_addr(const ether_ctx_t* ctx, const char* destination, uint16_t port);
void print_src_addr(const ether_ctx_t* ctx);
// 0 when a and b parse as the same IPv4 address, else -1.
int32_t addr_compare(const ether_ctx_t* ctx, const char* a, const char* b);
