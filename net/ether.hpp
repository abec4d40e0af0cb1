// The IPv4 transport: UDP sockets joined to the multicast group, TCP client
// and listening sockets, described by caller-owned contexts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

#include "net/node_address.hpp"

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
};

int32_t ether_open(ether_ctx_t* ctx);
// ether_open, except that a local port held by another socket (EADDRINUSE)
// returns ETHER_PORT_HELD with nothing printed and the context closed: the
// caller may reach the nodes another way, or say so with ether_report_port_held.
constexpr int32_t ETHER_PORT_HELD = 1;
int32_t ether_open_or_held(ether_ctx_t* ctx);
void ether_report_port_held(const ether_ctx_t* ctx);
int32_t ether_close(ether_ctx_t* ctx);
// Where the transport's messages and address lines go: the stream of the
// run's human text (null: standard output). Chosen once at start-up.
void ether_set_message_stream(FILE* stream);
FILE* ether_message_stream();
// The transport's failure messages, for every link that sends or receives frames.
void ether_report_send_error(int error);
void ether_report_recv_error(int error);
// The group a context sends to: its mp_addr, or 224.0.23.0.
const char* ether_group(const ether_ctx_t* ctx);

// A context whose socket is open.
inline bool ether_is_open(const ether_ctx_t* ctx) { return ctx->sock >= 0; }

// Sends length bytes to destination (null: the context's group) at port (0: 3610).
int32_t ether_send(ether_ctx_t* ctx, const uint8_t* data, int32_t length, const char* destination, uint16_t port);
// Sends length bytes to target; a stream sends on its connection whatever the
// target. Null target: an address this transport cannot reach, refused as EINVAL.
int32_t ether_send_to(ether_ctx_t* ctx, const uint8_t* data, int32_t length, const sockaddr_in* target);
// Sends length bytes to the recorded peer's address at port (0: 3610); a
// stream sends on its connection. For answers: no address text is involved.
int32_t ether_send_peer(ether_ctx_t* ctx, const uint8_t* data, int32_t length, uint16_t port);
// Where ether_send_peer sends: the recorded peer's address at port (0: 3610).
sockaddr_in ether_peer_target(const ether_ctx_t* ctx, uint16_t port);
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
// One datagram to send: its bytes and where to.
struct ether_datagram_out {
    const uint8_t* data;
    int32_t length;
    sockaddr_in target;
};
// Sends count datagrams on a UDP context in as few calls as the kernel takes
// (sendmmsg). One that fails is reported as every failed send is, and those
// after it are still sent. The number sent.
int32_t ether_send_batch(ether_ctx_t* ctx, const ether_datagram_out* datagrams, int32_t count);
// Socket options, one each: 0, or the errno of the failure.
int ether_set_nonblocking(int sock, bool nonblocking);
int ether_set_reuse_addr(int sock);
int ether_set_receive_timeout(int sock, uint32_t timeout_ms);
// Membership of the group (dotted text) on the interface (network order, 0 = any).
int ether_join_group(int sock, const char* group, uint32_t interface);
// Outgoing multicast through the interface (network order).
int ether_set_multicast_interface(int sock, uint32_t interface);
// Connects an open client stream context to destination (dotted IPv4) at port,
// waiting at most timeout_ms for the handshake, and records the target as
// peer_addr. The socket blocks again afterwards. 0, or the errno of the failure
// (ETIMEDOUT when the time ran out, EINVAL for a destination that does not parse).
int ether_connect(ether_ctx_t* ctx, const char* destination, uint16_t port, uint32_t timeout_ms);
// peer_addr as dotted text into text (size bytes); null on failure.
char* ether_peer_ntop(const ether_ctx_t* ctx, char* text, size_t size);
void print_dst_addr(const ether_ctx_t* ctx, const char* destination, uint16_t port);
void print_src_addr(const ether_ctx_t* ctx);
// The banner of a frame about to go out: "[UDP] dst_addr:... dst_port:...".
void print_destination(bool stream, const char* shown, uint16_t port);
// The line before a received frame's trace: its sender's address and port.
void print_source(const node_address& from);
// 0 when a and b parse as the same IPv4 address, else -1.
int32_t addr_compare(const ether_ctx_t* ctx, const char* a, const char* b);
