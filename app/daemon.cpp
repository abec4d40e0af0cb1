#include "app/daemon.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <sys/select.h>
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

namespace {

constexpr uint8_t DAEMON_ACCESS_FLAGS = 0x07; // Get and Set access enforced, Anno served to notification requests

int32_t send_to_group(ether_ctx_t* ctx, const uint8_t* frame, int32_t length, uint16_t port)
{
    return ether_send(ctx, frame, length, nullptr, port);
}

constexpr daemon_sender socket_sender = {send_to_group, ether_send_peer};
daemon_sender sender = socket_sender;

daemon_extension* extension = nullptr;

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

void close_idle_slots(ether_ctx_t* tcp)
{
    uint64_t now = now_msec();
    for (int i = 1; tcp != nullptr && i < TCP_CONTEXTS; ++i) {
        if (ether_is_open(&tcp[i]) && tcp[i].expire_ms < now) {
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

void watch(int fd, fd_set* set, int* max_fd)
{
    FD_SET(fd, set);
    if (fd > *max_fd) {
        *max_fd = fd;
    }
}

void accept_connection(ether_ctx_t* listener, ether_ctx_t* slot)
{
    socklen_t peer_length = sizeof slot->peer_addr;
    // Non-blocking, so that a peer that never reads cannot stop the loop in a send.
    int fd = accept4(listener->sock, reinterpret_cast<sockaddr*>(&slot->peer_addr), &peer_length, SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    if (fd >= FD_SETSIZE) {
        close(fd); // select cannot watch it
        return;
    }
    slot->sock = fd;
    slot->expire_ms = now_msec() + TCP_IDLE_TIMEOUT_MS;
}

// The sockets the loop serves: UDP, and with --tcp the listener and its
// connection slots.
struct daemon_sockets {
    ether_ctx_t* udp;
    ether_ctx_t* tcp;      // TCP_CONTEXTS contexts, or null
    ether_ctx_t* listener; // tcp[0], or null
    uint16_t remote_port;
};

// What one turn of the loop waits for.
struct watch_sets {
    fd_set readable;
    fd_set writable;
    int max_fd = -1;
};

// When each closed socket may next be reopened, in now_msec units.
struct reopen_times {
    uint64_t udp = 0;
    uint64_t listener = 0;
};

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

// Opens ctx when it is closed and its pause is over. A failed open is tried
// again REOPEN_PAUSE_MS later, while the loop serves whatever is open.
void reopen_when_due(ether_ctx_t* ctx, uint64_t* next_try, int32_t (*open)(ether_ctx_t*))
{
    if (ctx == nullptr || ether_is_open(ctx)) {
        return;
    }
    uint64_t now = now_msec();
    if (now >= *next_try && open(ctx) != 0) {
        *next_try = now + REOPEN_PAUSE_MS;
    }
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

// Reopens the UDP socket and the listener when they are closed and due.
void reopen_closed(const daemon_sockets& sockets, reopen_times* times)
{
    reopen_when_due(sockets.udp, &times->udp, open_udp);
    reopen_when_due(sockets.listener, &times->listener, open_listener);
}

// True when ctx is open and in the set.
bool is_ready(const ether_ctx_t* ctx, const fd_set& set) { return ether_is_open(ctx) && FD_ISSET(ctx->sock, &set); }

// The sockets this turn waits on: the UDP socket, the listener while a slot
// is free, and the open connections. A socket still closed is left out.
void build_watch_sets(const daemon_sockets& sockets, watch_sets* sets)
{
    FD_ZERO(&sets->readable);
    FD_ZERO(&sets->writable);
    sets->max_fd = -1;
    const int udp_sock = sockets.udp->sock;
    if (announce_length > 0) {
        // Nothing is read before the announcement has gone.
        if (udp_sock >= 0) {
            watch(udp_sock, &sets->writable, &sets->max_fd);
        }
        return;
    }
    if (udp_sock >= 0) {
        watch(udp_sock, &sets->readable, &sets->max_fd);
    }
    ether_ctx_t* tcp = sockets.tcp;
    for (int i = 0; tcp != nullptr && i < TCP_CONTEXTS; ++i) {
        // With every slot taken the listener is left alone, so a waiting
        // connection stays in the backlog instead of waking the loop.
        bool listening_in_vain = i == 0 && free_slot(tcp) == nullptr;
        if (ether_is_open(&tcp[i]) && !listening_in_vain) {
            watch(tcp[i].sock, &sets->readable, &sets->max_fd);
        }
    }
}

// Waits at most update_interval for the watched sockets: select's result.
int wait_ready(watch_sets* sets)
{
    timeval timeout = update_interval_timeout();
    if (extension != nullptr) {
        uint64_t now = now_msec();
        uint64_t due = extension->next_due();
        uint64_t wait = due <= now ? 0 : due - now;
        uint64_t interval = static_cast<uint64_t>(timeout.tv_sec) * 1000u + static_cast<uint64_t>(timeout.tv_usec) / 1000u;
        if (wait < interval) {
            timeout.tv_sec = static_cast<time_t>(wait / 1000u);
            timeout.tv_usec = static_cast<suseconds_t>(wait % 1000u) * 1000;
        }
    }
    return select(sets->max_fd + 1, &sets->readable, &sets->writable, nullptr, &timeout);
}

// Sends the start-up announcement; false when the UDP socket failed and was closed.
bool send_announcement(const daemon_sockets& sockets)
{
    int32_t sent = send_to_group_traced(sockets.udp, frame_buf, announce_length, sockets.remote_port);
    announce_length = 0;
    if (sent < 0) {
        ether_close(sockets.udp);
        return false;
    }
    return true;
}

// Serves each connection that is readable; closes those idle past their deadline.
void serve_connections(const daemon_sockets& sockets, const fd_set& readable)
{
    ether_ctx_t* tcp = sockets.tcp;
    for (int i = 1; tcp != nullptr && i < TCP_CONTEXTS; ++i) {
        if (!ether_is_open(&tcp[i])) {
            continue;
        }
        if (is_ready(&tcp[i], readable)) {
            (void)hostApp_daemon_recv(&tcp[i], sockets.remote_port);
            tcp[i].expire_ms = now_msec() + TCP_IDLE_TIMEOUT_MS;
        } else if (tcp[i].expire_ms < now_msec()) {
            ether_close(&tcp[i]);
        }
    }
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
void serve_udp(const daemon_sockets& sockets, bool wait)
{
    ether_ctx_t* udp = sockets.udp;
    ether_datagram_slot slots[UDP_BATCH];
    for (int32_t i = 0; i < UDP_BATCH; ++i) {
        slots[i] = {udp_batch[i], static_cast<int32_t>(FRAME_BUF_SIZE), 0, {}};
    }
    int32_t received = ether_recv_batch(udp, slots, UDP_BATCH, wait);
    if (received < 0) {
        ether_close(udp); // reopened by the next turn
        return;
    }
    for (int32_t i = 0; i < received; ++i) {
        udp->peer_addr = slots[i].source;
        (void)handle_received(udp, udp_batch[i], slots[i].length, sockets.remote_port);
    }
}

// Serves what select found ready: the announcement first, then the
// connections, a new connection, and the UDP socket.
void serve_ready(const daemon_sockets& sockets, const watch_sets& sets)
{
    ether_ctx_t* udp = sockets.udp;
    if (announce_length > 0 && is_ready(udp, sets.writable) && !send_announcement(sockets)) {
        return;
    }
    serve_connections(sockets, sets.readable);
    ether_ctx_t* listener = sockets.listener;
    if (listener != nullptr && is_ready(listener, sets.readable)) {
        ether_ctx_t* slot = free_slot(sockets.tcp);
        if (slot != nullptr) {
            accept_connection(listener, slot);
        }
    }
    if (is_ready(udp, sets.readable)) {
        serve_udp(sockets, false);
    }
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

// Shows a response or notification from another node through the chosen output.
int32_t show_notification(const ether_ctx_t* ctx, const frame_view& view)
{
    frame_output& output = chosen_output();
    if (!output.shows_own_frames() && is_own_datagram(ctx)) {
        return 0;
    }
    return output.notification(receive_frame(view, ctx));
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
    const daemon_sockets sockets{udp, tcp, tcp != nullptr ? &tcp[0] : nullptr, remote_port};
    reopen_times reopen;
    bool told_ready = daemon_ready_hook == nullptr;
    if (extension != nullptr) {
        extension->started(udp, remote_port);
    }
    while (extension == nullptr || extension->running()) {
        reopen_closed(sockets, &reopen);
        if (!told_ready && ether_is_open(udp) && (sockets.listener == nullptr || ether_is_open(sockets.listener))) {
            told_ready = true;
            daemon_ready_hook();
        }
        if (extension == nullptr && tcp == nullptr && announce_length == 0 && ether_is_open(udp)) {
            // UDP alone: the receive itself waits, so a datagram costs no select.
            serve_udp(sockets, true);
            continue;
        }
        watch_sets sets;
        build_watch_sets(sockets, &sets);
        if (extension != nullptr) {
            extension->watch(&sets.readable, &sets.writable, &sets.max_fd);
        }
        int ready = wait_ready(&sets);
        if (ready < 0 && errno == EINTR) {
            continue; // a signal for the extension: it says whether to go on
        }
        if (ready < 0) {
            ether_close(udp); // the next turn reopens the UDP socket and the listener
            close_streams(tcp);
            continue;
        }
        if (ready == 0) {
            close_idle_slots(tcp);
        } else {
            serve_ready(sockets, sets);
        }
        if (extension != nullptr) {
            if (ready > 0) {
                extension->serve(sets.readable, sets.writable);
            }
            if (uint64_t now = now_msec(); now >= extension->next_due()) {
                extension->run_due(now);
            }
            // Changes the extension made, once the start-up announcement has gone
            // first; while the socket is closed they wait in their records.
            if (announce_length == 0 && ether_is_open(udp)) {
                announce_status_changes(udp, remote_port);
            }
        }
    }
    node_udp = nullptr;
    ether_close(udp);
    close_streams(tcp);
    return 0;
}

void set_daemon_extension(daemon_extension* replacement) { extension = replacement; }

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
    bool answers_extension = false;
    if (extension != nullptr && view.has_header()) {
        answers_extension = extension->received(view, ctx, is_own_datagram(ctx));
    }
    if (kind != FRAME_KIND_REQUEST && answers_extension) {
        return 0;
    }
    if (kind != FRAME_KIND_REQUEST) {
        if (!view.has_header()) {
            return -1; // cut off before its property count: nothing to show, so nothing is said
        }
        if (show_notification(ctx, view) != 0) {
            console_printf("tavrisk_responce_daemon Error! \n");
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
