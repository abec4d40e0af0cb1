/* The socket limit of the machine: a UDP server that answers every ECHONET
 * Lite Get with a Get_Res of its first EPC and a one-byte value, using nothing
 * but recvfrom and sendto. No select, no parsing beyond the header, no output
 * per datagram: what a node costs above this is its own.
 *
 *   echo_server [--port=N]      (default 3610; answers go to the sender's address and port)
 *
 * Run it only inside a network namespace made for testing. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "el_wire.h"
#include "tool_common.h"

enum { ANSWER_VALUE = 0x30, ANSWER_SIZE = EL_GET_SIZE + 1 };

/* Writes the answer to a Get into answer; returns its length, or 0 for a frame it does not answer. */
static size_t make_answer(const uint8_t *request, size_t length, uint8_t *answer)
{
    if (length < EL_GET_SIZE || !el_is_frame(request, length) || request[EL_OFF_ESV] != EL_ESV_GET ||
        request[EL_OFF_OPC] == 0) {
        return 0;
    }
    memcpy(answer, request, EL_OFF_SEOJ);                /* EHD and TID */
    memcpy(answer + EL_OFF_SEOJ, request + EL_OFF_DEOJ, 3);
    memcpy(answer + EL_OFF_DEOJ, request + EL_OFF_SEOJ, 3);
    answer[EL_OFF_ESV] = EL_ESV_GET_RES;
    answer[EL_OFF_OPC] = 1;
    answer[EL_OFF_EPC] = request[EL_OFF_EPC];
    answer[EL_OFF_PDC] = 1;
    answer[EL_OFF_EDT] = ANSWER_VALUE;
    return ANSWER_SIZE;
}

int main(int argc, char **argv)
{
    unsigned long port = EL_PORT;
    for (int i = 1; i < argc; ++i) {
        const char *value = option_value(argv[i], "port");
        if (value == NULL || parse_number(value, 65535, &port) != 0 || port == 0) {
            fprintf(stderr, "usage: echo_server [--port=N]\n");
            return 2;
        }
    }

    int sock = bind_udp_port((uint16_t)port);
    if (sock < 0) {
        fprintf(stderr, "echo_server: port %lu: %s\n", port, strerror(errno));
        return 1;
    }
    printf("echo_server: port %lu\n", port);
    fflush(stdout);

    uint8_t request[2048];
    uint8_t answer[ANSWER_SIZE];
    for (;;) {
        struct sockaddr_in peer;
        socklen_t peer_length = sizeof peer;
        ssize_t received = recvfrom(sock, request, sizeof request, 0, (struct sockaddr *)&peer, &peer_length);
        if (received < 0) {
            if (errno == EINTR || errno == ECONNREFUSED) {
                continue;
            }
            fprintf(stderr, "echo_server: recvfrom: %s\n", strerror(errno));
            close(sock);
            return 1;
        }
        size_t length = make_answer(request, (size_t)received, answer);
        if (length > 0) {
            /* A lost answer is the load generator's to count; nothing to do here. */
            (void)sendto(sock, answer, length, 0, (const struct sockaddr *)&peer, peer_length);
        }
    }
}
