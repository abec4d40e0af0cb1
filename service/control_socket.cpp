#include "service/control_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "net/unix_socket.hpp"

namespace {

constexpr unsigned CONTROL_SOCKET_MODE = 0660;

// An ADDRESS word at port: "group" (empty) or an IPv4 address, the one
// family the node's socket reaches. False for anything else.
bool parse_address(std::string_view text, uint16_t port, node_address* address)
{
    std::optional<node_address> parsed = parse_control_address(text, port);
    if (!parsed || !(parsed->empty() || parsed->is_ipv4())) {
        return false;
    }
    *address = *parsed;
    if (address->is_ipv4() && address->ipv4_address() == 0) {
        *address = node_address{}; // 0.0.0.0 names no node: the group, as it always has
        address->port = port;
    }
    return true;
}

bool parse_code(std::string_view text, unsigned limit, unsigned* value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && *value <= limit;
}

std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size() && words.size() < 300) {
        size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

// A command word fit to be quoted back: printable and short.
std::string quoted(std::string_view word)
{
    std::string text;
    for (char c : word.substr(0, 32)) {
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

} // namespace

control_server::~control_server() { close_all(); }

int control_server::listen_at(const std::string& path)
{
    int error = 0;
    listener_ = unix_listen(path, CONTROL_SOCKET_MODE, &error);
    if (listener_ < 0) {
        return error;
    }
    path_ = path;
    return 0;
}

void control_server::close_all()
{
    for (auto& c : clients_) {
        close(c->fd);
    }
    clients_.clear();
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
        (void)unlink(path_.c_str());
    }
}

void control_server::watch(fd_set* readable, fd_set* writable, int* max_fd) const
{
    auto add = [&](int fd, fd_set* set) {
        if (fd >= 0 && fd < FD_SETSIZE) {
            FD_SET(fd, set);
            *max_fd = std::max(*max_fd, fd);
        }
    };
    add(listener_, readable);
    for (const auto& c : clients_) {
        if (!c->closing) {
            add(c->fd, readable);
        }
        if (!c->out.empty()) {
            add(c->fd, writable);
        }
    }
}

void control_server::serve(const fd_set& readable, const fd_set& /*writable*/)
{
    if (listener_ >= 0 && FD_ISSET(listener_, &readable)) {
        accept_clients();
    }
    // Reading may queue answers; writing drains them; the dropped go last.
    for (size_t i = 0; i < clients_.size(); ++i) {
        client& c = *clients_[i];
        if (c.fd >= 0 && !c.closing && FD_ISSET(c.fd, &readable)) {
            read_from(c);
        }
        // Answers just queued go out at once: the socket usually has room.
        if (c.fd >= 0 && !c.out.empty()) {
            write_to(c);
        }
    }
    drop_closed();
}

void control_server::drop_closed()
{
    std::erase_if(clients_, [](const std::unique_ptr<client>& c) {
        if (c->fd >= 0 && !(c->closing && c->out.empty())) {
            return false;
        }
        if (c->fd >= 0) {
            close(c->fd);
        }
        return true;
    });
}

size_t control_server::clients() const
{
    return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->fd >= 0; }));
}

void control_server::accept_clients()
{
    for (int taken = 0; taken < 8; ++taken) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (clients_.size() >= CONTROL_CLIENTS_MAX || fd >= FD_SETSIZE) {
            static constexpr char busy[] = "error busy\n";
            (void)!write(fd, busy, sizeof busy - 1);
            close(fd);
            continue;
        }
        auto c = std::make_unique<client>();
        c->fd = fd;
        c->id = next_id_++;
        clients_.push_back(std::move(c));
    }
}

void control_server::read_from(client& c)
{
    char buffer[4096];
    ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    if (n < 0) {
        return;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    size_t line_end;
    while (!c.closing && (line_end = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, line_end);
        c.in.erase(0, line_end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        handle_line(c, line);
    }
    if (c.in.size() > CONTROL_LINE_MAX) {
        c.in.clear();
        queue(c, "error line too long\n");
        c.closing = true;
    }
}

void control_server::write_to(client& c)
{
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n <= 0) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
}

void control_server::queue(client& c, const std::string& line)
{
    if (c.fd < 0) {
        return;
    }
    // A client that never reads is not worth the memory.
    if (c.out.size() + line.size() > CONTROL_OUTPUT_MAX) {
        close(c.fd);
        c.fd = -1;
        c.out.clear();
        return;
    }
    c.out += line;
}

control_server::client* control_server::find(uint64_t id)
{
    for (auto& c : clients_) {
        if (c->id == id && c->fd >= 0) {
            return c.get();
        }
    }
    return nullptr;
}

void control_server::forward(std::span<const uint8_t> frame, const node_address& address)
{
    std::string line;
    for (auto& c : clients_) {
        if (c->watching && !c->closing) {
            if (line.empty()) {
                line = format_frame_line("frame", address, frame);
            }
            queue(*c, line);
        }
    }
    drop_closed();
}

void control_server::handle_line(client& c, const std::string& line)
{
    std::vector<std::string_view> words = words_of(line);
    if (words.empty()) {
        return;
    }
    std::string_view command = words[0];
    auto reply = [&](const std::string& error) { queue(c, error.empty() ? "ok\n" : "error " + error + "\n"); };
    if (command == "watch" && words.size() == 1) {
        c.watching = true;
        reply("");
    } else if (command == "quit") {
        c.closing = true;
    } else if (command == "state" && words.size() == 1) {
        queue(c, "state " + (handlers_.state_json ? handlers_.state_json() : std::string("{}")) + "\n");
    } else if (command == "send") {
        control_frame_line frame;
        node_address address;
        if (!parse_frame_line(line, &frame, FRAME_BUF_SIZE)) {
            reply("usage: send ADDRESS|group PORT HEX");
        } else if (!parse_address(frame.address, frame.port, &address)) {
            reply("not an IPv4 address: " + quoted(frame.address));
        } else if (frame.bytes.size() < FRAME_HEADER_SIZE || frame.bytes[0] != FRAME_EHD1 ||
                   frame.bytes[1] != FRAME_EHD2) {
            reply("not an ECHONET Lite frame");
        } else {
            reply(handlers_.send ? handlers_.send(frame.bytes, address) : "not served");
        }
    } else if ((command == "get" && words.size() == 3) || (command == "write" && words.size() >= 4)) {
        node_address address;
        unsigned eoj = 0;
        if (!parse_address(words[1], 0, &address) || address.empty()) {
            reply("not an IPv4 address: " + quoted(words[1]));
            return;
        }
        if (!parse_code(words[2], 0xFFFFFF, &eoj)) {
            reply("not an EOJ: " + quoted(words[2]));
            return;
        }
        if (command == "get") {
            reply(handlers_.refresh ? handlers_.refresh(address, eoj) : "not served");
            return;
        }
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
        for (size_t i = 3; i < words.size(); ++i) {
            size_t equals = words[i].find('=');
            unsigned epc = 0;
            std::vector<uint8_t> bytes;
            if (equals == std::string_view::npos || !parse_code(words[i].substr(0, equals), 0xFF, &epc) || epc < 0x80 ||
                !parse_hex(words[i].substr(equals + 1), &bytes, 255) || bytes.empty()) {
                reply("not EPC=HEX: " + quoted(words[i]));
                return;
            }
            values.emplace_back(static_cast<uint8_t>(epc), std::move(bytes));
        }
        uint64_t id = c.id;
        auto done = [this, id](const std::string& result) {
            if (client* waiting = find(id)) {
                queue(*waiting, "result " + result + "\n");
            }
        };
        reply(handlers_.write ? handlers_.write(address, eoj, values, done) : "not served");
    } else {
        reply("unknown command: " + quoted(command));
    }
}
