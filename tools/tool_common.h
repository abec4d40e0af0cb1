/* Option parsing and the socket set-up shared by the measurement programs (C and C++). */
#ifndef TAVRISK_TOOLS_TOOL_COMMON_H
#define TAVRISK_TOOLS_TOOL_COMMON_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The C tools and the C++ load generator share this header. */
#ifdef __cplusplus
#define TOOL_SOCKADDR(p) reinterpret_cast<const struct sockaddr*>(p)
#else
#define TOOL_SOCKADDR(p) ((const struct sockaddr*)(p))
#endif

/* The text after "--NAME=" when arg is that option, else NULL. */
static inline const char* option_value(const char* arg, const char* name)
{
    size_t length = strlen(name);
    if (strncmp(arg, "--", 2) != 0 || strncmp(arg + 2, name, length) != 0 || arg[2 + length] != '=') {
        return NULL;
    }
    return arg + 3 + length;
}

/* Decimal, 0x hexadecimal or leading-0 octal, whole text, at most max: 0, else -1. */
static inline int parse_number(const char* text, unsigned long max, unsigned long* out)
{
    if (text == NULL || !(text[0] >= '0' && text[0] <= '9')) {
        return -1;
    }
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || value > max) {
        return -1;
    }
    *out = value;
    return 0;
}

/* A UDP socket bound to port on every local address; -1 with errno set on failure. */
static inline int bind_udp_port(uint16_t port)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (bind(sock, TOOL_SOCKADDR(&local), sizeof local) != 0) {
        int error = errno;
        close(sock);
        errno = error;
        return -1;
    }
    return sock;
}

/* The VmRSS of a process in kB, from /proc/<pid>/status; -1 when it cannot be read. */
static inline long process_rss_kb(unsigned long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%lu/status", pid);
    FILE* file = fopen(path, "r");
    if (file == NULL) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kb = strtol(line + 6, NULL, 10);
            break;
        }
    }
    fclose(file);
    return kb;
}

#endif
