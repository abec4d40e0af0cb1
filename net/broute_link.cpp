/*
 * Carries ECHONET Lite frames over a serial Wi-SUN module by moving bytes between the port, a line
 * reader and the session that talks to the module. What the port delivers goes through take into
 * the reader, whose lines drive the session; frames the session passes back wait in frames_ until
 * receive hands them out. Text the session wants sent is gathered by collect_output and written by
 * flush. When the port fails, lost closes it and sets the time at which run_due opens it again.
 */
#include "net/broute_link.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "net/event_loop.hpp"

namespace {

constexpr size_t READ_CHUNK = 1024;
constexpr size_t OUTPUT_MAX = 16384; // more unwritten than this: the module is not reading

// Raw 115200 8N1 without flow control; 0, or the errno.
int set_serial_raw(int fd)
{
    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        return errno == ENOTTY ? 0 : errno; // a FIFO or a file in a test: taken as it is
    }
    // Datagrams may come as raw bytes, so the terminal must neither translate line ends nor take
    // XON and XOFF bytes out of the stream.
    cfmakeraw(&tty);
    // CSIZE is a mask of bits, so it is cleared before CS8 is set; CLOCAL lets the port work
    // without a carrier signal.
    tty.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB | CSIZE);
    tty.c_cflag |= CS8 | CLOCAL | CREAD;
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    if (cfsetispeed(&tty, B115200) != 0 || cfsetospeed(&tty, B115200) != 0 || tcsetattr(fd, TCSANOW, &tty) != 0) {
        return errno;
    }
    return 0;
}

} // namespace

broute_link::broute_link(std::string device, broute_config config, broute_events events)
    : device_(std::move(device)), events_(events),
      session_(std::move(config), broute_events{
                                          [this](std::span<const uint8_t> frame, const skstack_address& from) {
                                              // The newest frame is dropped when 16 are held. The
                                              // bytes are copied because they wait in the queue
                                              // after this call has returned.
                                              if (frames_.size() < FRAMES_HELD) {
                                                  frames_.emplace_back(std::vector<uint8_t>(frame.begin(), frame.end()), from);
                                              }
                                          },
                                          events.log, events.joined})
{
}

int32_t broute_link::open()
{
    if (fd_ >= 0) {
        return 0;
    }
    const uint64_t now = now_msec();
    int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int error = fd < 0 ? errno : set_serial_raw(fd);
    if (error != 0) {
        // fd_ is not set yet, so close() inside lost would leave this descriptor open.
        if (fd >= 0) {
            ::close(fd);
        }
        lost(error);
        return -1;
    }
    fd_ = fd;
    reader_.reset();
    output_.clear();
    if (said_lost_ && events_.log) {
        events_.log("broute_port", device_ + ": open again");
    }
    said_lost_ = false;
    reopen_pause_ms_ = 0;
    // Prepares the session's first bytes; they reach the port at the next flush.
    session_.opened(now);
    collect_output();
    return 0;
}

// May be called on a closed port. Frames already received stay in frames_ and can still be taken.
int32_t broute_link::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    session_.closed();
    output_.clear();
    return 0;
}

void broute_link::lost(int error)
{
    (void)close();
    // The pauses run 1000, 2000, 4000, 8000, 16000, 32000 and then 60000 ms; a successful open
    // sets them back.
    reopen_pause_ms_ = reopen_pause_ms_ == 0 ? REOPEN_FIRST_MS : std::min(reopen_pause_ms_ * 2, REOPEN_LONGEST_MS);
    reopen_at_ = now_msec() + reopen_pause_ms_;
    if (!said_lost_ && events_.log) {
        said_lost_ = true;
        const char* hint = error == ENOENT || error == ENODEV || error == EIO || error == 0
                               ? "the module is unplugged or failed; plug it in (or name its /dev/serial/by-id/ path)"
                           : error == EACCES ? "add the service's user to the dialout group"
                                             : "check the device";
        events_.log("broute_port", device_ + ": " + (error != 0 ? std::strerror(error) : "closed by the module") +
                                       ": " + hint + "; opening it again until it answers");
    }
}

void broute_link::collect_output()
{
    if (session_.has_output()) {
        output_ += session_.take_output();
    }
    reader_.set_binary(session_.binary(), session_.binary_fields());
}

void broute_link::flush()
{
    collect_output();
    while (fd_ >= 0 && !output_.empty()) {
        ssize_t n = ::write(fd_, output_.data(), output_.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The port takes no more for now: the rest stays in output_, and wants_write asks for
        // another flush.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n <= 0) {
            lost(errno);
            return;
        }
        output_.erase(0, static_cast<size_t>(n));
    }
    if (output_.size() > OUTPUT_MAX) {
        lost(EIO); // a module that takes nothing is as good as gone
    }
}

void broute_link::take(std::span<const uint8_t> bytes, uint64_t now)
{
    reader_.feed(bytes, [&](const skstack_line& line) {
        session_.line(line, now);
        // The form of datagrams may change with the line just read (ROPT's answer).
        reader_.set_binary(session_.binary(), session_.binary_fields());
    });
}

int32_t broute_link::receive(uint8_t* buffer, int32_t size, node_address* from)
{
    // One read can bring several frames, so the port is not read again until those held are taken.
    if (fd_ >= 0 && frames_.empty()) {
        uint8_t chunk[READ_CHUNK];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            take(std::span<const uint8_t>(chunk, static_cast<size_t>(n)), now_msec());
            flush();
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            lost(n == 0 ? 0 : errno);
            return -1;
        }
    }
    if (frames_.empty()) {
        return 0;
    }
    auto& [frame, sender] = frames_.front();
    // A frame longer than the buffer is cut and its rest is lost: of 300 bytes with size 256, 256
    // are returned.
    int32_t length = static_cast<int32_t>(std::min<size_t>(frame.size(), static_cast<size_t>(std::max(size, 0))));
    std::memcpy(buffer, frame.data(), static_cast<size_t>(length));
    if (from != nullptr) {
        *from = node_address::broute(sender);
    }
    frames_.pop_front();
    return length;
}

// Success means the session queued the frame, not that the meter got it. Any refusal, a full queue
// included, shows as ENOTCONN.
int32_t broute_link::send(const uint8_t* data, int32_t length, const node_address&)
{
    if (data == nullptr || length <= 0 || !session_.send(std::span<const uint8_t>(data, static_cast<size_t>(length)), now_msec())) {
        errno = ENOTCONN;
        return -1;
    }
    flush();
    return length;
}

int32_t broute_link::send_group(const uint8_t* data, int32_t length, uint16_t) { return send(data, length, node_address{}); }

uint64_t broute_link::next_due() const
{
    return fd_ < 0 ? reopen_at_ : session_.next_due();
}

void broute_link::run_due(uint64_t now)
{
    if (fd_ < 0) {
        if (now >= reopen_at_) {
            (void)open();
        }
    } else {
        session_.run_due(now);
    }
    flush();
}

void broute_link::terminate()
{
    session_.terminate(now_msec());
    flush();
}
