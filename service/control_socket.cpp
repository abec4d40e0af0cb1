/*
 * Serves text commands to local clients from the event loop, with one client object per
 * connection. Bytes read collect in in, serve_lines cuts them into lines, handle_line acts on
 * each, and queue puts the answer in out for write_to to send. A state answer comes through
 * streaming instead: pump pulls it into out piece by piece while other lines wait in held. drop
 * closes a client but leaves it in clients_ with fd -1, and drop_closed erases it afterwards, so
 * that references and loops over the list hold until then.
 */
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

// Reads a hexadecimal code with or without 0x: "0x80" and "80" both give 128. The whole text must
// be digits, so "80g" fails, and so does "100" under a limit of 0xFF. *value may be written even
// when the answer is false.
bool parse_code(std::string_view text, unsigned limit, unsigned* value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && *value <= limit;
}

// Splits at spaces, a run of them counting as one. The words are views into line, which must
// outlive them.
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
std::string quoted_word(std::string_view word)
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
    listener_io_ = loop_.add_io(listener_, LOOP_READ, [this](int, uint32_t) { accept_clients(); }, &error);
    if (listener_io_ == 0) {
        // Undoes the listen: without the unlink the socket file would stay behind with nobody
        // listening at it.
        close(listener_);
        listener_ = -1;
        (void)unlink(path.c_str());
        return error;
    }
    // One timer serves all clients. It is added idle, and serve_lines and pump set it when a
    // client has lines left over.
    waiting_timer_ = loop_.add_timer(LOOP_NEVER, 0, [this] { serve_waiting(); });
    path_ = path;
    return 0;
}

void control_server::close_all()
{
    for (auto& c : clients_) {
        if (c->fd >= 0) {
            drop(*c);
        }
    }
    clients_.clear();
    if (sinks_ != nullptr) {
        sinks_->remove(this);
    }
    loop_.remove(waiting_timer_);
    waiting_timer_ = 0;
    if (listener_ >= 0) {
        loop_.remove(listener_io_);
        listener_io_ = 0;
        close(listener_);
        listener_ = -1;
        (void)unlink(path_.c_str());
    }
}

// Closes the connection but does not erase the client, since callers still hold a reference to it
// or are looping over clients_. Afterwards fd is -1, which the other methods test before they
// touch the socket.
void control_server::drop(client& c)
{
    loop_.remove(c.io);
    c.io = 0;
    close(c.fd);
    c.fd = -1;
    // Nothing more is computed for it: lines it sent are not served.
    c.in.clear();
    c.out.clear();
    c.held.clear();
    c.streaming = nullptr;
}

void control_server::update_interest(client& c)
{
    if (c.fd >= 0) {
        // Lines left from an earlier read, or a state line on its way: read no more till they are done.
        const bool reads = !c.closing && !c.streaming && !lines_waiting(c);
        (void)loop_.set_interest(c.io, (reads ? LOOP_READ : 0u) | (c.out.empty() && !c.streaming ? 0u : LOOP_WRITE));
    }
}

// The loop's callback carries the id and not a pointer, so an event for a client already gone
// finds nothing and is ignored.
void control_server::serve_client(uint64_t id, uint32_t events)
{
    client* c = find(id);
    if (c == nullptr) {
        return;
    }
    if ((events & LOOP_CLOSED) != 0) {
        c->io = 0; // the loop has let it go
        close(c->fd);
        c->fd = -1;
    } else if (!c->closing && (events & (LOOP_READ | LOOP_ERROR)) != 0) {
        read_from(*c);
    }
    // Answers just queued go out at once: the socket usually has room.
    write_to(*c);
    // The first write may have made room in out, so pump tops it up from the stream and the second
    // write sends that. drop_closed comes last because it may free *c.
    pump(*c);
    write_to(*c);
    update_interest(*c);
    drop_closed();
}

// False for a closing client too, so lines sent after quit or after a line too long are not
// served.
bool control_server::lines_waiting(const client& c) const
{
    return c.fd >= 0 && !c.closing && c.in.find('\n') != std::string::npos;
}

void control_server::serve_lines(client& c)
{
    // The condition is tested afresh for each line, because handle_line may start a stream, mark
    // the client closing or drop it.
    for (size_t served = 0; served < CONTROL_LINES_PER_TURN && !c.streaming && lines_waiting(c); ++served) {
        size_t line_end = c.in.find('\n');
        if (line_end > CONTROL_LINE_MAX) {
            refuse_long_line(c); // also one whose end came in a later read
            return;
        }
        std::string line = c.in.substr(0, line_end);
        c.in.erase(0, line_end + 1);
        // Lines ended by CR LF are taken as well; the CR has already counted towards the length
        // tested above.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        handle_line(c, line);
    }
    // The rest after a turn of everything else; a state line being written holds them.
    if (!c.streaming && lines_waiting(c)) {
        (void)loop_.set_timer(waiting_timer_, now_msec() + 1);
    }
}

void control_server::serve_waiting()
{
    for (auto& c : clients_) {
        if (c->streaming || !lines_waiting(*c)) {
            continue;
        }
        serve_lines(*c);
        write_to(*c);
        pump(*c);
        write_to(*c);
        update_interest(*c);
    }
    drop_closed();
}

// Refills out from the stream up to CONTROL_STREAM_AHEAD, 65536 bytes. The test comes before each
// pull, so out can pass that mark by one piece. When the stream ends, its newline goes first and
// the held lines follow, which keeps them out of the JSON.
void control_server::pump(client& c)
{
    while (c.fd >= 0 && c.streaming && c.out.size() < CONTROL_STREAM_AHEAD) {
        if (!c.streaming(&c.out)) {
            c.streaming = nullptr;
            c.out += '\n';
            c.out += c.held;
            c.held.clear();
            // serve_lines stopped when the stream began and reading is off while lines wait, so
            // the timer is what gets them served.
            if (lines_waiting(c)) {
                (void)loop_.set_timer(waiting_timer_, now_msec() + 1);
            }
        }
    }
}

// Erases clients whose descriptor is closed, and closing ones once out is empty and no stream is
// running. A client reference must not be used after this call.
void control_server::drop_closed()
{
    std::erase_if(clients_, [this](const std::unique_ptr<client>& c) {
        if (c->fd >= 0 && !(c->closing && c->out.empty() && !c->streaming)) {
            return false;
        }
        if (c->fd >= 0) {
            drop(*c);
        }
        return true;
    });
    // Nobody watches: the node's frames need not come here.
    if (sinks_ != nullptr && std::none_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->watching; })) {
        sinks_->remove(this);
    }
}

size_t control_server::clients() const
{
    // Dropped clients may still be in the list, so its size would count too many.
    return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->fd >= 0; }));
}

void control_server::accept_clients()
{
    // At most eight connections are taken per call, so that a burst of them does not hold up the
    // rest of the loop.
    for (int taken = 0; taken < 8; ++taken) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // The callback needs the id before the client exists. next_id_ moves on only when the
        // client is kept, so both get the same number.
        uint64_t id = next_id_;
        loop_id io = clients_.size() >= CONTROL_CLIENTS_MAX
                         ? 0
                         : loop_.add_io(fd, LOOP_READ, [this, id](int, uint32_t events) { serve_client(id, events); });
        // Reached when the server is full and also when the loop could not watch the descriptor;
        // both are told busy.
        if (io == 0) {
            static constexpr char busy[] = "error busy\n";
            (void)!write(fd, busy, sizeof busy - 1);
            close(fd);
            continue;
        }
        auto c = std::make_unique<client>();
        c->fd = fd;
        c->io = io;
        c->id = next_id_++;
        clients_.push_back(std::move(c));
    }
}

void control_server::read_from(client& c)
{
    if (c.streaming || lines_waiting(c)) {
        return; // an error or hang-up reported meanwhile: seen once these are done
    }
    char buffer[4096];
    ssize_t n = read(c.fd, buffer, sizeof buffer);
    // Zero bytes means the peer has closed its end. EAGAIN and EINTR only mean nothing was read
    // this time, so the client stays.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(c);
        return;
    }
    if (n < 0) {
        return;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    serve_lines(c);
    // No newline is left here, so in holds one unfinished line. It is refused as soon as it is too
    // long, without waiting for its end, which keeps in from growing.
    if (c.fd >= 0 && !c.closing && !lines_waiting(c) && c.in.size() > CONTROL_LINE_MAX) {
        refuse_long_line(c);
    }
}

void control_server::refuse_long_line(client& c)
{
    c.in.clear();
    queue(c, "error line too long\n");
    // The error line still goes out: drop_closed keeps a closing client until its output is
    // written.
    c.closing = true;
}

void control_server::write_to(client& c)
{
    while (c.fd >= 0 && !c.out.empty()) {
        // MSG_NOSIGNAL makes a vanished peer an error return, which drops the client, where a
        // SIGPIPE could end the process.
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The socket is full. What is left stays in out, and update_interest asks for
            // LOOP_WRITE while out is not empty.
            return;
        }
        if (n <= 0) {
            drop(c);
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
}

// Adds a line to the client's output, or drops the client if the backlog would pass
// CONTROL_OUTPUT_MAX. Callers that go on using the client must check fd afterwards.
void control_server::queue(client& c, const std::string& line)
{
    if (c.fd < 0) {
        return;
    }
    // A client that never reads is not worth the memory.
    if (c.out.size() + c.held.size() + line.size() > CONTROL_OUTPUT_MAX) {
        drop(c);
        return;
    }
    if (c.streaming) {
        c.held += line; // not inside the state line
        return;
    }
    const bool was_empty = c.out.empty();
    c.out += line;
    // Only the step from empty to not empty changes what the loop must watch for. Lines from
    // forward or a late write result rely on this to be sent.
    if (was_empty) {
        update_interest(c);
    }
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
            // The line is formatted once, for the first watcher, and shared by the others; with no
            // watcher it is not built.
            if (line.empty()) {
                line = format_frame_line("frame", address, frame);
            }
            queue(*c, line);
        }
    }
    // queue may have dropped clients in the loop above; they are erased here, once the iteration
    // is over.
    drop_closed();
}

sink_verdict control_server::received(node_frame& frame)
{
    forward(frame.view.bytes(), frame.source());
    return sink_verdict::passed;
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
        if (sinks_ != nullptr) {
            sinks_->add(this, sink_rank::watches);
        }
        reply("");
    } else if (command == "quit") {
        // No answer is queued for quit; answers already waiting are written before the connection
        // closes.
        c.closing = true;
    } else if (command == "state" && words.size() == 1) {
        if (!handlers_.state) {
            queue(c, "state {}\n");
            return;
        }
        // Queued before streaming is set: afterwards the word would land in held and come out
        // behind the JSON.
        queue(c, "state ");
        // queue drops the client when its backlog is too large, and a dropped client must not be
        // given a stream.
        if (c.fd >= 0) {
            c.streaming = handlers_.state(); // pulled as the client takes it
        }
    } else if ((command == "history" || command == "energy") && words.size() <= 2) {
        std::string_view asked = words.size() == 2 ? words[1] : std::string_view();
        std::string answer = handlers_.history ? handlers_.history(command, asked)
                                               : std::string("{\"error\":\"the service keeps no history\"}");
        queue(c, std::string(command) + " " + answer + "\n");
    } else if (command == "send") {
        control_frame_line frame;
        node_address address;
        if (!parse_frame_line(line, &frame, FRAME_BUF_SIZE)) {
            reply("usage: send ADDRESS|group PORT HEX");
        } else if (!parse_address(frame.address, frame.port, &address)) {
            reply("not an IPv4 address: " + quoted_word(frame.address));
        } else if (frame.bytes.size() < FRAME_HEADER_SIZE || frame.bytes[0] != FRAME_EHD1 ||
                   frame.bytes[1] != FRAME_EHD2) {
            reply("not an ECHONET Lite frame");
        } else {
            reply(handlers_.send ? handlers_.send(frame.bytes, address) : "not served");
        }
    } else if ((command == "get" && words.size() == 3) || (command == "write" && words.size() >= 4)) {
        node_address address;
        unsigned eoj = 0;
        // Unlike send, get and write need one node, so the group is refused.
        if (!parse_address(words[1], 0, &address) || address.empty()) {
            reply("not an IPv4 address: " + quoted_word(words[1]));
            return;
        }
        if (!parse_code(words[2], 0xFFFFFF, &eoj)) {
            reply("not an EOJ: " + quoted_word(words[2]));
            return;
        }
        if (command == "get") {
            reply(handlers_.refresh ? handlers_.refresh(address, eoj) : "not served");
            return;
        }
        // Every pair is checked before the handler is called, so one bad word means nothing is
        // written. "B0=19" gives EPC 0xB0 with the single byte 0x19; "7F=01" is refused for its
        // EPC and "B0=" for having no value.
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
        for (size_t i = 3; i < words.size(); ++i) {
            size_t equals = words[i].find('=');
            unsigned epc = 0;
            std::vector<uint8_t> bytes;
            if (equals == std::string_view::npos || !parse_code(words[i].substr(0, equals), 0xFF, &epc) || epc < 0x80 ||
                !parse_hex(words[i].substr(equals + 1), &bytes, 255) || bytes.empty()) {
                reply("not EPC=HEX: " + quoted_word(words[i]));
                return;
            }
            values.emplace_back(static_cast<uint8_t>(epc), std::move(bytes));
        }
        // The result may come after the client has gone, so done keeps the id and looks it up
        // again. Ids count upwards and are not handed out again, so a late result cannot reach a
        // newer client.
        uint64_t id = c.id;
        auto done = [this, id](const std::string& result) {
            if (client* waiting = find(id)) {
                queue(*waiting, "result " + result + "\n");
            }
        };
        reply(handlers_.write ? handlers_.write(address, eoj, values, done) : "not served");
    } else {
        reply("unknown command: " + quoted_word(command));
    }
}
