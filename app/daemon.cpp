#include "app/daemon.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>
#include <span>
#include <vector>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/run_state.hpp"
#include "app/request_exchange.hpp"
#include "app/response_reception.hpp"
#include "engine/console.hpp"
#include "engine/bytes.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/notification_builder.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_map.hpp"
#include "engine/receive_processing.hpp"
#include "engine/status.hpp"
#include "text/text_output.hpp"

namespace {

constexpr uint8_t DAEMON_ACCESS_FLAGS = 0x07; // Get and Set access enforced, Anno served to notification requests

int32_t send_to_group(ether_ctx_t* ctx, const uint8_t* frame, int32_t length, uint16_t port)
{
    return ether_send(ctx, frame, length, nullptr, port);
}

constexpr daemon_sender socket_sender = {send_to_group, ether_send_peer};
daemon_sender sender = socket_sender;

// The UDP context while hostApp_daemon runs: where announcements go whatever
// context a request came on.
ether_ctx_t* node_udp = nullptr;

// Length of the start-up announcement waiting in frame_buf; 0 when none waits.
int16_t announce_length = 0;

// How long the host's own addresses are trusted before they are read again.
constexpr uint64_t OWN_ADDRESSES_TTL_MS = 5000;

// The datagrams one wake-up takes from the UDP socket.
constexpr int32_t UDP_BATCH = 16;
uint8_t udp_batch[UDP_BATCH][FRAME_BUF_SIZE];

bool is_stream(const ether_ctx_t* ctx) { return ctx->sock_type == ETHER_SOCK_STREAM; }

// The answers to one batch of datagrams, sent together when the batch is done:
// a request costs its share of one sendmmsg rather than a sendto of its own.
// Anything for the group goes after the answers before it, so that the order
// of what the node sends stays as it was.
struct udp_outbox {
    static constexpr int32_t CAPACITY = 2 * UDP_BATCH;
    ether_ctx_t* udp = nullptr;
    int32_t count = 0;
    std::array<ether_datagram_out, CAPACITY> datagrams{};
    uint8_t frames[CAPACITY][FRAME_BUF_SIZE];
};
udp_outbox outbox;

void flush_outbox()
{
    if (outbox.count > 0) {
        (void)ether_send_batch(outbox.udp, outbox.datagrams.data(), outbox.count);
    }
    outbox.count = 0;
}

int32_t queue_to_peer(ether_ctx_t* ctx, const uint8_t* frame, int32_t length, uint16_t port)
{
    if (ctx != outbox.udp || length <= 0 || static_cast<size_t>(length) > FRAME_BUF_SIZE) {
        flush_outbox();
        return ether_send_peer(ctx, frame, length, port);
    }
    if (outbox.count == udp_outbox::CAPACITY) {
        flush_outbox();
    }
    const auto slot = static_cast<size_t>(outbox.count++);
    std::memcpy(outbox.frames[slot], frame, static_cast<size_t>(length));
    ether_datagram_out& out = outbox.datagrams[slot];
    out.data = outbox.frames[slot];
    out.length = length;
    out.target = ether_peer_target(ctx, port);
    return length;
}

int32_t flush_then_to_group(ether_ctx_t* ctx, const uint8_t* frame, int32_t length, uint16_t port)
{
    flush_outbox();
    return send_to_group(ctx, frame, length, port);
}

constexpr daemon_sender batching_sender = {flush_then_to_group, queue_to_peer};

// A bad frame costs a TCP peer its connection. The shared UDP socket stays
// open: closing it would throw away every request other nodes have queued.
void drop_frame(ether_ctx_t* ctx)
{
    if (is_stream(ctx)) {
        ether_close(ctx);
    }
}

void clear_change_record(local_object_t* object)
{
    object->change_count = 0;
    std::memset(object->change_map, 0, sizeof object->change_map);
}

// The changes recorded on one local object: which EPCs, ascending.
struct recorded_changes {
    uint32_t eoj = 0;
    uint8_t count = 0;
    std::array<uint8_t, 128> epcs{};
};

// Takes the changes recorded on the object at index, clearing its record;
// false when it is disabled or has none.
bool take_changes(int32_t index, recorded_changes* changes)
{
    local_object_walk walk;
    local_object_t& object = echonet_local_object[index];
    if (object.enabled == 0 || object.change_count == 0) {
        return false;
    }
    changes->eoj = object.eoj;
    changes->count = 0;
    for (int epc = 0x80; epc <= 0xFF; ++epc) {
        if (property_map_has(object.change_map, static_cast<uint8_t>(epc))) {
            changes->epcs[changes->count++] = static_cast<uint8_t>(epc);
        }
    }
    clear_change_record(&object);
    return changes->count > 0;
}

// A frame to the group at the remote port, traced as every sent frame is.
int32_t send_to_group_traced(ether_ctx_t* udp, const uint8_t* frame, int32_t length, uint16_t remote_port)
{
    if (debug_mode) {
        print_dst_addr(udp, nullptr, remote_port);
    }
    return sender.to_group(udp, frame, length, remote_port);
}

void build_announcement()
{
    const uint8_t epcs[] = {EPC_INSTANCE_LIST};
    int16_t length = FRAME_BUF_SIZE;
    std::memset(frame_buf, 0, sizeof frame_buf);
    if (MidCreateNotification(EOJ_NODE_PROFILE, EOJ_NODE_PROFILE, ESV_INF, epcs, 1, send_tid, frame_buf, &length) ==
        0) {
        ++send_tid;
        announce_length = length;
    } else {
        announce_length = 0;
    }
}

// Processes the frame for one local object and sends the answer, if one is due.
int32_t answer_request(ether_ctx_t* ctx, std::span<const uint8_t> frame, uint16_t remote_port, bool single)
{
    auto length = static_cast<int32_t>(frame.size());
    // frame_buf is not cleared: the answer is written whole over it and sent by its length.
    int16_t response_length = FRAME_BUF_SIZE;
    int32_t r = MidRecvProcess(frame.data(), length, frame_buf, &response_length, DAEMON_ACCESS_FLAGS);
    if (r != 0) {
        if (single) {
            console_printf("MidRecvProcess call Error -2[ret=%d]", static_cast<int>(r));
            std::fflush(console_stream()); // the message has no line end: push it out now
        }
        drop_frame(ctx);
        return -1;
    }
    if (response_length <= 0) {
        return 0; // no answer due (a SetI that succeeded)
    }
    // An INF answering INF_REQ goes to the group; everything else back to the sender.
    const bool to_group = frame_buf[FRAME_OFF_ESV] == ESV_INF;
    if (debug_mode) {
        char peer[INET_ADDRSTRLEN] = {};
        print_dst_addr(ctx, to_group ? nullptr : ether_peer_ntop(ctx, peer, sizeof peer), remote_port);
    }
    int32_t sent = to_group ? sender.to_group(ctx, frame_buf, response_length, remote_port)
                            : sender.to_peer(ctx, frame_buf, response_length, remote_port);
    // A connection sends without blocking: one whose peer does not read has
    // taken only part of the answer, or none, and is closed.
    if (sent < 0 || (is_stream(ctx) && sent < response_length)) {
        drop_frame(ctx);
        return -1;
    }
    return 0;
}

void close_streams(ether_ctx_t* tcp)
{
    for (int i = 0; tcp != nullptr && i < TCP_CONTEXTS; ++i) {
        if (ether_is_open(&tcp[i])) {
            ether_close(&tcp[i]);
        }
    }
}

ether_ctx_t* free_slot(ether_ctx_t* tcp)
{
    for (int i = 1; i < TCP_CONTEXTS; ++i) {
        if (!ether_is_open(&tcp[i])) {
            return &tcp[i];
        }
    }
    return nullptr;
}

void accept_connection(ether_ctx_t* listener, ether_ctx_t* slot)
{
    socklen_t peer_length = sizeof slot->peer_addr;
    // Non-blocking, so that a peer that never reads cannot stop the loop in a send.
    int fd = accept4(listener->sock, reinterpret_cast<sockaddr*>(&slot->peer_addr), &peer_length, SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    slot->sock = fd;
    slot->expire_ms = now_msec() + TCP_IDLE_TIMEOUT_MS;
}

// The listener: bound, non-blocking (a connection that is gone before it is
// accepted must not stop the loop in accept) and listening. 0 or -1.
int32_t open_listener(ether_ctx_t* listener)
{
    if (ether_open(listener) != 0) {
        return -1;
    }
    if (ether_set_nonblocking(listener->sock, true) != 0 || listen(listener->sock, TCP_LISTEN_BACKLOG) != 0) {
        ether_close(listener);
        return -1;
    }
    return 0;
}

// The UDP socket, its receive wait bounded by the update interval.
int32_t open_udp(ether_ctx_t* udp)
{
    if (ether_open(udp) != 0) {
        return -1;
    }
    if (ether_set_receive_timeout(udp->sock, update_interval) != 0) {
        ether_close(udp);
        return -1;
    }
    return 0;
}

// Sends the start-up announcement; false when the UDP socket failed and was closed.
bool send_announcement(ether_ctx_t* udp, uint16_t remote_port)
{
    int32_t sent = send_to_group_traced(udp, frame_buf, announce_length, remote_port);
    announce_length = 0;
    if (sent < 0) {
        ether_close(udp);
        return false;
    }
    return true;
}

// Handles a frame just received on ctx, whose peer is its sender.
int32_t handle_received(ether_ctx_t* ctx, const uint8_t* buffer, int32_t length, uint16_t remote_port)
{
    if (debug_mode) {
        print_src_addr(ctx);
    }
    return daemon_handle_frame(ctx, buffer, length, remote_port);
}

// Takes every datagram waiting on the UDP socket in one call (with wait, the
// call first waits up to the update interval for one) and handles each.
void serve_udp(ether_ctx_t* udp, uint16_t remote_port, bool wait)
{
    ether_datagram_slot slots[UDP_BATCH];
    for (int32_t i = 0; i < UDP_BATCH; ++i) {
        slots[i] = {udp_batch[i], static_cast<int32_t>(FRAME_BUF_SIZE), 0, {}};
    }
    int32_t received = ether_recv_batch(udp, slots, UDP_BATCH, wait);
    if (received < 0) {
        ether_close(udp); // reopened later
        return;
    }
    // Only the sockets' own sender batches: a sender put here by a test sees every frame as sent.
    const bool batching = received > 1 && sender.to_peer == socket_sender.to_peer &&
                          sender.to_group == socket_sender.to_group;
    if (batching) {
        outbox.udp = udp;
        sender = batching_sender;
    }
    for (int32_t i = 0; i < received; ++i) {
        udp->peer_addr = slots[i].source;
        (void)handle_received(udp, udp_batch[i], slots[i].length, remote_port);
    }
    if (batching) {
        flush_outbox();
        sender = socket_sender;
        outbox.udp = nullptr;
    }
}

// Opens ctx when it is closed and its pause is over; a failed open is tried
// again REOPEN_PAUSE_MS later. True when ctx is open.
bool reopen_when_due(ether_ctx_t* ctx, uint64_t* next_try, int32_t (*open)(ether_ctx_t*))
{
    if (ether_is_open(ctx)) {
        return true;
    }
    uint64_t now = now_msec();
    if (now >= *next_try && open(ctx) != 0) {
        *next_try = now + REOPEN_PAUSE_MS;
    }
    return ether_is_open(ctx);
}

// UDP alone and nothing else in the loop: the receive itself waits, so a
// datagram costs no poll. Never returns.
[[noreturn]] void serve_udp_alone(ether_ctx_t* udp, uint16_t remote_port)
{
    uint64_t next_try = 0;
    bool told_ready = false;
    for (;;) {
        if (!reopen_when_due(udp, &next_try, open_udp)) {
            uint64_t now = now_msec();
            poll(nullptr, 0, static_cast<int>(std::min<uint64_t>(next_try - std::min(next_try, now), update_interval)));
            continue;
        }
        if (!told_ready && daemon_ready_hook != nullptr) {
            daemon_ready_hook();
        }
        told_ready = true;
        if (announce_length > 0) {
            // Nothing is read before the announcement has gone.
            pollfd writable{udp->sock, POLLOUT, 0};
            if (poll(&writable, 1, static_cast<int>(update_interval)) > 0) {
                (void)send_announcement(udp, remote_port);
            }
            continue;
        }
        serve_udp(udp, remote_port, true);
    }
}

// The node in the loop: its sockets, each registered while it is open, the
// timers that reopen them and close idle connections.
struct node_sockets {
    event_loop* loop = nullptr;
    ether_ctx_t* udp = nullptr;
    ether_ctx_t* tcp = nullptr;      // TCP_CONTEXTS contexts, or null
    ether_ctx_t* listener = nullptr; // tcp[0], or null
    uint16_t remote_port = 0;
    loop_id udp_io = 0;
    loop_id udp_reopen = 0;
    uint64_t udp_next_try = 0;
    loop_id listener_io = 0;
    loop_id listener_reopen = 0;
    uint64_t listener_next_try = 0;
    std::array<loop_id, TCP_CONTEXTS> slot_io{};
    std::array<loop_id, TCP_CONTEXTS> slot_idle{};
    loop_id after_turn = 0;
    bool told_ready = false;
};
node_sockets node;

void watch_udp();
void watch_listener();

// The listener is watched once the announcement has gone and while a slot is
// free: with every slot taken a waiting connection stays in the backlog
// instead of waking the loop.
void update_listener_interest()
{
    if (node.listener_io != 0) {
        bool wanted = announce_length == 0 && free_slot(node.tcp) != nullptr;
        (void)node.loop->set_interest(node.listener_io, wanted ? LOOP_READ : 0u);
    }
}

// Once every socket the node serves is open, the ready hook is told.
void tell_ready_once()
{
    if (!node.told_ready && ether_is_open(node.udp) && (node.listener == nullptr || ether_is_open(node.listener))) {
        node.told_ready = true;
        if (daemon_ready_hook != nullptr) {
            daemon_ready_hook();
        }
    }
}

// A socket found closed leaves the loop, and its reopen timer is armed.
void settle_udp()
{
    if (!ether_is_open(node.udp)) {
        node.loop->remove(node.udp_io);
        node.udp_io = 0;
        (void)node.loop->set_timer(node.udp_reopen, node.udp_next_try);
    }
}

void on_udp(int, uint32_t events)
{
    ether_ctx_t* udp = node.udp;
    if ((events & LOOP_CLOSED) != 0) {
        node.udp_io = 0; // the loop has let it go
        ether_close(udp);
    } else if (announce_length > 0) {
        if (send_announcement(udp, node.remote_port)) {
            (void)node.loop->set_interest(node.udp_io, LOOP_READ);
            update_listener_interest();
        }
    } else {
        serve_udp(udp, node.remote_port, false);
    }
    settle_udp();
}

void watch_udp()
{
    if (!ether_is_open(node.udp) || node.udp_io != 0) {
        return;
    }
    node.udp_io = node.loop->add_io(node.udp->sock, announce_length > 0 ? LOOP_WRITE : LOOP_READ, on_udp);
    if (node.udp_io == 0) {
        ether_close(node.udp);
        (void)node.loop->set_timer(node.udp_reopen, now_msec() + REOPEN_PAUSE_MS);
    }
}

void close_slot(int i)
{
    if (ether_is_open(&node.tcp[i])) {
        ether_close(&node.tcp[i]);
    }
    node.loop->remove(node.slot_io[static_cast<size_t>(i)]);
    node.loop->remove(node.slot_idle[static_cast<size_t>(i)]);
    node.slot_io[static_cast<size_t>(i)] = 0;
    node.slot_idle[static_cast<size_t>(i)] = 0;
    update_listener_interest();
}

void on_connection(int i, uint32_t events)
{
    ether_ctx_t* slot = &node.tcp[i];
    if ((events & LOOP_CLOSED) != 0) {
        node.slot_io[static_cast<size_t>(i)] = 0;
        close_slot(i);
        return;
    }
    (void)hostApp_daemon_recv(slot, node.remote_port);
    if (!ether_is_open(slot)) {
        close_slot(i);
        return;
    }
    slot->expire_ms = now_msec() + TCP_IDLE_TIMEOUT_MS;
    (void)node.loop->set_timer(node.slot_idle[static_cast<size_t>(i)], slot->expire_ms + 1);
}

void watch_connection(int i)
{
    ether_ctx_t* slot = &node.tcp[i];
    const auto index = static_cast<size_t>(i);
    node.slot_io[index] = node.loop->add_io(slot->sock, LOOP_READ, [i](int, uint32_t events) { on_connection(i, events); });
    if (node.slot_io[index] == 0) {
        close_slot(i);
        return;
    }
    // Closed once idle past its deadline.
    node.slot_idle[index] = node.loop->add_timer(slot->expire_ms + 1, 0, [i] {
        if (node.tcp[i].expire_ms < now_msec()) {
            close_slot(i);
        }
    });
}

void on_listener(int, uint32_t events)
{
    if ((events & LOOP_CLOSED) != 0) {
        node.listener_io = 0;
        ether_close(node.listener);
        (void)node.loop->set_timer(node.listener_reopen, now_msec());
        return;
    }
    ether_ctx_t* slot = free_slot(node.tcp);
    if (slot == nullptr) {
        return;
    }
    accept_connection(node.listener, slot);
    if (ether_is_open(slot)) {
        watch_connection(static_cast<int>(slot - node.tcp));
    }
    update_listener_interest();
}

void watch_listener()
{
    if (node.listener == nullptr || !ether_is_open(node.listener) || node.listener_io != 0) {
        return;
    }
    node.listener_io = node.loop->add_io(node.listener->sock, 0, on_listener);
    if (node.listener_io == 0) {
        ether_close(node.listener);
        (void)node.loop->set_timer(node.listener_reopen, now_msec() + REOPEN_PAUSE_MS);
        return;
    }
    update_listener_interest();
}

// Reopens a closed socket when its pause is over and registers it; else its timer waits for the next try.
void reopen(ether_ctx_t* ctx, uint64_t* next_try, int32_t (*open)(ether_ctx_t*), void (*watch)(), loop_id timer)
{
    if (reopen_when_due(ctx, next_try, open)) {
        watch();
        tell_ready_once();
    } else {
        (void)node.loop->set_timer(timer, *next_try);
    }
}

void reopen_udp() { reopen(node.udp, &node.udp_next_try, open_udp, watch_udp, node.udp_reopen); }

void reopen_listener()
{
    reopen(node.listener, &node.listener_next_try, open_listener, watch_listener, node.listener_reopen);
}

// After a failed wait every socket is closed; the timers reopen them.
void close_every_socket()
{
    ether_close(node.udp);
    settle_udp();
    if (node.listener != nullptr) {
        node.loop->remove(node.listener_io);
        node.listener_io = 0;
        for (int i = 1; i < TCP_CONTEXTS; ++i) {
            close_slot(i);
        }
        close_streams(node.tcp);
        (void)node.loop->set_timer(node.listener_reopen, now_msec());
    }
    (void)node.loop->set_timer(node.udp_reopen, now_msec());
}

// Registers the node's sockets and serves them with everything else in the
// loop until it is stopped.
void serve_in_loop(event_loop& loop, ether_ctx_t* udp, ether_ctx_t* tcp, uint16_t remote_port)
{
    node = node_sockets{};
    node.loop = &loop;
    node.udp = udp;
    node.tcp = tcp;
    node.listener = tcp != nullptr ? &tcp[0] : nullptr;
    node.remote_port = remote_port;
    node.udp_reopen = loop.add_timer(LOOP_NEVER, 0, reopen_udp);
    if (node.listener != nullptr) {
        node.listener_reopen = loop.add_timer(LOOP_NEVER, 0, reopen_listener);
        reopen_listener();
    }
    watch_udp();
    tell_ready_once();
    // Changes the other parts made (a moving value, a write), once the
    // start-up announcement has gone first; while the socket is closed they
    // wait in their records.
    node.after_turn = loop.add_post([] {
        if (announce_length == 0 && ether_is_open(node.udp)) {
            announce_status_changes(node.udp, node.remote_port);
        }
    });
    while (!loop.stopped()) {
        // Every wait lasts at most the update interval, as the receive's own does.
        if (loop.run_once(update_interval) < 0 && errno != EINTR) {
            close_every_socket();
        }
    }
    for (int i = 1; tcp != nullptr && i < TCP_CONTEXTS; ++i) {
        close_slot(i);
    }
    for (loop_id id : {node.udp_io, node.udp_reopen, node.listener_io, node.listener_reopen, node.after_turn}) {
        loop.remove(id);
    }
    node = node_sockets{};
}


// A datagram this node sent to the group and got back through multicast
// loopback: it comes from one of this host's addresses and from the very port
// the socket is bound to, which no other socket here can hold.
bool is_own_datagram(const ether_ctx_t* ctx)
{
    if (is_stream(ctx)) {
        return false;
    }
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(ctx->sock, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 ||
        bound.sin_port != ctx->peer_addr.sin_port) {
        return false;
    }
    // The host's addresses change rarely; every frame a service watches would
    // otherwise cost a walk of the interfaces.
    static std::vector<in_addr_t> own_addresses;
    static uint64_t read_at = 0;
    const uint64_t now = now_msec();
    if (read_at == 0 || now - read_at > OWN_ADDRESSES_TTL_MS) {
        read_at = now;
        own_addresses.clear();
        ifaddrs* addresses = nullptr;
        if (getifaddrs(&addresses) != 0) {
            return false;
        }
        for (const ifaddrs* it = addresses; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
                sockaddr_in address{};
                std::memcpy(&address, it->ifa_addr, sizeof address);
                own_addresses.push_back(address.sin_addr.s_addr);
            }
        }
        freeifaddrs(addresses);
    }
    return std::find(own_addresses.begin(), own_addresses.end(), ctx->peer_addr.sin_addr.s_addr) !=
           own_addresses.end();
}


// The frame's kind from its view: invalid unless EHD1, EHD2 and the ESV arrived and are right.
uint8_t frame_kind_of(const frame_view& view)
{
    std::optional<uint8_t> esv = view.esv();
    if (view.ehd1() != FRAME_EHD1 || view.ehd2() != FRAME_EHD2 || !esv) {
        return FRAME_KIND_INVALID;
    }
    return frame_kind_of_esv(*esv);
}

// Answers a request for each local object its DEOJ addresses. 0 or -1.
int32_t answer_addressed(ether_ctx_t* ctx, const frame_view& view, uint16_t remote_port)
{
    // A request's ESV arrived, so its DEOJ did too.
    uint32_t deoj = *view.deoj();
    uint8_t instance = static_cast<uint8_t>(deoj & 0xFF);
    if (instance == 0xFF) {
        console_printf("recv instance error\n");
        drop_frame(ctx);
        return -1;
    }
    if (instance != 0) {
        return answer_request(ctx, view.bytes(), remote_port, true);
    }
    // Instance 0 addresses every object of the class: each answers for itself,
    // from a copy whose DEOJ names it.
    std::array<uint8_t, FRAME_BUF_SIZE> copy;
    std::span<const uint8_t> received = view.bytes();
    std::copy(received.begin(), received.end(), copy.begin());
    const std::span<const uint8_t> addressed(copy.data(), received.size());
    uint32_t asked_class = eoj_class(deoj);
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        const local_object_t& object = echonet_local_object[i];
        if (object.enabled == 0 || eoj_class(object.eoj) != asked_class) {
            continue;
        }
        store_be24(&copy[FRAME_OFF_DEOJ], object.eoj);
        if (answer_request(ctx, addressed, remote_port, false) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

daemon_ready_fn daemon_ready_hook = nullptr;

void clear_change_records()
{
    local_object_walk walk;
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        local_object_t& object = echonet_local_object[i];
        if (object.enabled != 0 && object.change_count != 0) {
            clear_change_record(&object);
        }
    }
}

void announce_status_changes(ether_ctx_t* udp, uint16_t remote_port)
{
    for (int32_t i = 0; i < echonet_local_object_num; ++i) {
        recorded_changes changes;
        if (!take_changes(i, &changes)) {
            continue;
        }
        uint8_t frame[FRAME_BUF_SIZE];
        int16_t length = FRAME_BUF_SIZE;
        if (MidCreateNotification(changes.eoj, EOJ_NODE_PROFILE, ESV_INF, changes.epcs.data(), changes.count,
                                  send_tid, frame, &length) != MID_OK) {
            continue;
        }
        ++send_tid;
        // A failed send loses this announcement only; the next change is announced anew.
        if (udp != nullptr) {
            (void)send_to_group_traced(udp, frame, length, remote_port);
        }
    }
}

frame_sinks& daemon_sinks()
{
    // The chosen output is the node's own sink: it shows what no part claimed.
    static frame_sinks sinks = [] {
        frame_sinks made;
        made.add(&output_sink(), sink_rank::shows);
        return made;
    }();
    return sinks;
}

event_loop& daemon_loop()
{
    static event_loop loop;
    return loop;
}

int32_t hostApp_daemon(ether_ctx_t* udp, ether_ctx_t* tcp, uint16_t remote_port)
{
    if (udp == nullptr || hostApp_fill_defaults() != 0) {
        return -1;
    }
    clear_change_records();
    build_announcement();
    if (open_udp(udp) != 0) {
        console_printf("<hostApp_daemon>ether_open() error.\n");
        return -1;
    }
    node_udp = udp;
    daemon_sinks().started(udp, remote_port);
    event_loop& loop = daemon_loop();
    if (loop.empty() && tcp == nullptr) {
        serve_udp_alone(udp, remote_port);
    }
    serve_in_loop(loop, udp, tcp, remote_port);
    node_udp = nullptr;
    ether_close(udp);
    close_streams(tcp);
    return 0;
}

int32_t hostApp_daemon_recv(ether_ctx_t* ctx, uint16_t remote_port)
{
    uint8_t buffer[FRAME_BUF_SIZE];
    int32_t length = ether_recv(ctx, buffer, sizeof buffer);
    if (length < 0) {
        ether_close(ctx);
        return -1;
    }
    return handle_received(ctx, buffer, length, remote_port);
}

void set_daemon_sender(const daemon_sender* replacement)
{
    sender = replacement != nullptr ? *replacement : socket_sender;
}

int32_t daemon_handle_frame(ether_ctx_t* ctx, const uint8_t* buffer, int32_t length, uint16_t remote_port)
{
    // The one view of this frame; the fan-out below works on a copy.
    const frame_view view = frame_view::received(buffer, length);
    uint8_t kind = frame_kind_of(view);
    if (kind == FRAME_KIND_INVALID) {
        console_printf("<hostApp_daemon_recv>: recv data Error!\n");
        drop_frame(ctx);
        return -1;
    }
    uint8_t esv = *view.esv();
    delivery delivered;
    if (view.has_header()) {
        node_frame frame(view, ctx, kind, is_own_datagram);
        delivered = daemon_sinks().deliver(frame);
    }
    if (kind != FRAME_KIND_REQUEST) {
        if (delivered.claimed) {
            return 0; // the answer to a part's own request: that part shows it
        }
        if (!view.has_header()) {
            return -1; // cut off before its property count: nothing to show, so nothing is said
        }
        if (delivered.failed) {
            const anlz_entry_t* table = nullptr;
            const bool unknown_class = MidGetAnlzTable(*view.seoj(), &table) != MID_OK;
            say_of_unknown_class(unknown_class && unknown_classes_quiet(), "tavrisk_responce_daemon Error! \n");
            return -1;
        }
        if (esv != ESV_INFC) {
            return 0;
        }
    }

    int32_t answered = answer_addressed(ctx, view, remote_port);
    // What the request changed goes to the group after its answer, whatever it came on.
    announce_status_changes(is_stream(ctx) ? node_udp : ctx, remote_port);
    return answered;
}
