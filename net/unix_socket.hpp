// Local stream sockets for the service's control socket: a listener at a
// path and a client that connects to one.
#pragma once

#include <cstddef>
#include <string>

// Listens at path (a stale socket file left by a dead process is replaced;
// a live one is not), non-blocking, with the given file mode. The descriptor,
// or -1 with *error set to the errno (EADDRINUSE when a service answers there).
int unix_listen(const std::string& path, unsigned mode, int* error);
// Connects to the socket at path, blocking. The descriptor, or -1 (errno set).
int unix_connect(const std::string& path);
// True when something listens at path.
bool unix_socket_answers(const std::string& path);
// Writes all size bytes to a blocking descriptor. False on an error.
bool write_all(int fd, const char* data, size_t size);
