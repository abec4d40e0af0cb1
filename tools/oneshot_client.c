/* The floor of a one-shot request: sends one unicast Get and waits for its
 * answer, nothing else. Compared start-to-exit with
 * `tavrisk --addr=ADDR --eoj=EOJ -r=EPC` against the same node.
 *
 *   oneshot_client --addr=ADDR [--port=3610] [--local-port=3610] [--eoj=0x05FF01]
 *                  [--epc=0x80] [--timeout-ms=1000]
 *
 * Exit status: 0 once a Get_Res or Get_SNA with the request's TID came from
 * ADDR, 1 at the time-out or on a socket error, 2 on a usage error.
 * Like a node it listens on port 3610, where answers are sent: run it only
 * inside a network namespace made for testing. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "el_wire.h"
#include "tool_common.h"

enum { CONTROLLER_EOJ = 0x05FF01 };

struct options {
    struct in_addr addr;
    unsigned long port;
    unsigned long local_port;
    unsigned long eoj;
    unsigned long epc;
    unsigned long timeout_ms;
};

static void put_eoj(uint8_t *at, unsigned long eoj)
{
    at[0] = (uint8_t)(eoj >> 16);
    at[1] = (uint8_t)(eoj >> 8);
    at[2] = (uint8_t)eoj;
}

static long long now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int parse_options(int argc, char **argv, struct options *o)
{
    int have_addr = 0;
    for (int i = 1; i < argc; ++i) {
        const char *v;
        int ok;
        if ((v = option_value(argv[i], "addr")) != NULL) {
            ok = have_addr = inet_pton(AF_INET, v, &o->addr) == 1;
        } else if ((v = option_value(argv[i], "port")) != NULL) {
            ok = parse_number(v, 65535, &o->port) == 0 && o->port != 0;
        } else if ((v = option_value(argv[i], "local-port")) != NULL) {
            ok = parse_number(v, 65535, &o->local_port) == 0;
        } else if ((v = option_value(argv[i], "eoj")) != NULL) {
            ok = parse_number(v, 0xFFFFFF, &o->eoj) == 0;
        } else if ((v = option_value(argv[i], "epc")) != NULL) {
            ok = parse_number(v, 0xFF, &o->epc) == 0;
        } else if ((v = option_value(argv[i], "timeout-ms")) != NULL) {
            ok = parse_number(v, 600000, &o->timeout_ms) == 0;
        } else {
            ok = 0;
        }
        if (!ok) {
            fprintf(stderr, "oneshot_client: bad option %s\n", argv[i]);
            return -1;
        }
    }
    if (!have_addr) {
        fprintf(stderr, "oneshot_client: --addr=ADDR is required\n");
        return -1;
    }
    return 0;
}

/* 1 when the datagram answers the request sent with tid from the node at addr. */
static int answers(const uint8_t *frame, size_t length, uint16_t tid, const struct sockaddr_in *from,
                   struct in_addr addr)
{
    return from->sin_addr.s_addr == addr.s_addr && el_is_frame(frame, length) && el_tid(frame) == tid &&
           (frame[EL_OFF_ESV] == EL_ESV_GET_RES || frame[EL_OFF_ESV] == EL_ESV_GET_SNA);
}

int main(int argc, char **argv)
{
    struct options o = {.port = EL_PORT, .local_port = EL_PORT, .eoj = CONTROLLER_EOJ, .epc = 0x80,
                        .timeout_ms = 1000};
    if (parse_options(argc, argv, &o) != 0) {
        fprintf(stderr, "usage: oneshot_client --addr=ADDR [--port=N] [--local-port=N] [--eoj=0xGGCCII] "
                        "[--epc=0xNN] [--timeout-ms=N]\n");
        return 2;
    }

    int sock = bind_udp_port((uint16_t)o.local_port);
    if (sock < 0) {
        fprintf(stderr, "oneshot_client: port %lu: %s\n", o.local_port, strerror(errno));
        return 1;
    }

    const uint16_t tid = (uint16_t)getpid();
    uint8_t request[EL_GET_SIZE] = {EL_EHD1, EL_EHD2, (uint8_t)(tid >> 8), (uint8_t)tid};
    put_eoj(request + EL_OFF_SEOJ, CONTROLLER_EOJ);
    put_eoj(request + EL_OFF_DEOJ, o.eoj);
    request[EL_OFF_ESV] = EL_ESV_GET;
    request[EL_OFF_OPC] = 1;
    request[EL_OFF_EPC] = (uint8_t)o.epc;
    request[EL_OFF_PDC] = 0;

    struct sockaddr_in node;
    memset(&node, 0, sizeof node);
    node.sin_family = AF_INET;
    node.sin_addr = o.addr;
    node.sin_port = htons((uint16_t)o.port);
    if (sendto(sock, request, sizeof request, 0, (const struct sockaddr *)&node, sizeof node) < 0) {
        fprintf(stderr, "oneshot_client: sendto: %s\n", strerror(errno));
        close(sock);
        return 1;
    }

    const long long deadline = now_ms() + (long long)o.timeout_ms;
    uint8_t frame[2048];
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            break;
        }
        struct pollfd watch = {.fd = sock, .events = POLLIN};
        int ready = poll(&watch, 1, (int)left);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "oneshot_client: poll: %s\n", strerror(errno));
            break;
        }
        if (ready <= 0) {
            continue;
        }
        struct sockaddr_in from;
        socklen_t from_length = sizeof from;
        ssize_t received = recvfrom(sock, frame, sizeof frame, 0, (struct sockaddr *)&from, &from_length);
        if (received >= 0 && answers(frame, (size_t)received, tid, &from, o.addr)) {
            close(sock);
            return 0;
        }
    }
    fprintf(stderr, "oneshot_client: no answer within %lu ms\n", o.timeout_ms);
    close(sock);
    return 1;
}
