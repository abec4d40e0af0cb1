/*
 * Opens, probes and writes to Unix stream sockets named by a filesystem path. Connecting and
 * listening both turn the path into a socket address first, and the listener uses the connecting
 * side as a probe, to tell a socket file with a live owner from a leftover one. The caller owns
 * each returned descriptor and must close it.
 */
#include "net/unix_socket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// False when path does not fit a socket address.
bool address_of(const std::string& path, sockaddr_un* address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    // The comparison keeps room for the terminating zero: on Linux, where sun_path has 108 bytes,
    // 107 characters fit and 108 do not.
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connect_to(const sockaddr_un& address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, from which the caller learns why the connect failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

int unix_connect(const std::string& path)
{
    sockaddr_un address;
    if (!address_of(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return connect_to(address);
}

bool unix_socket_answers(const std::string& path)
{
    int fd = unix_connect(path);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

int unix_listen(const std::string& path, unsigned mode, int* error)
{
    sockaddr_un address;
    if (!address_of(path, &address)) {
        *error = ENAMETOOLONG;
        return -1;
    }
    struct stat existing{};
    if (lstat(path.c_str(), &existing) == 0) {
        // Only a socket nobody answers on is ours to replace; any other file stays.
        if (!S_ISSOCK(existing.st_mode)) {
            *error = EEXIST;
            return -1;
        }
        if (unix_socket_answers(path)) {
            *error = EADDRINUSE;
            return -1;
        }
        (void)unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // The socket file is created with the mode asked for, never wider for a moment.
    mode_t old_mask = umask(static_cast<mode_t>(~mode & 0777));
    // For mode 0660 the mask is 0117, which leaves the new file 0777 & ~0117 = 0660. The mask
    // belongs to the whole process, so it is put back right after bind.
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int bind_error = errno;
    umask(old_mask);
    if (bound != 0 || listen(fd, 16) != 0) {
        *error = bound != 0 ? bind_error : errno;
        close(fd);
        return -1;
    }
    *error = 0;
    return fd;
}

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // write may take only part of the data, so the next round continues behind the bytes
        // already taken.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
