// The control socket against real clients on a Unix socket in a scratch
// directory: commands, bad input and clients that misbehave.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "net/unix_socket.hpp"
#include "service/control_socket.hpp"

namespace {

// Gives each test a listening server on its own socket, with handlers that record calls instead of
// reaching a network. Nothing runs in the background: the server acts when a test turns the loop,
// so the tests decide what has been served at each point.
class ControlSocket : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/tavrisk-control-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/tavrisk.sock";
        control_handlers handlers;
        // An empty string from a handler is answered as "ok"; other text goes to the client after
        // "error ", as the refresh handler below shows.
        handlers.send = [this](std::span<const uint8_t> frame, const node_address& address) {
            sent_.assign(frame.begin(), frame.end());
            sent_to_ = address;
            return std::string();
        };
        // Returns a generator rather than the finished text. states_ counts the generators handed
        // out, which is the number of state commands begun.
        handlers.state = [this]() -> control_pieces {
            ++states_;
            // A model of model_pieces_ objects of piece_size_ bytes each, one piece at a time.
            return [this, sent = size_t{0}](std::string* out) mutable {
                // The calls run from sent 0 to model_pieces_, and the one after returns false.
                // With 2 pieces the first call writes the opening and one string, the second a
                // comma and a string, the third the closing brackets. With 0 pieces the first call
                // writes {"nodes":[]} whole.
                if (sent > model_pieces_) {
                    return false;
                }
                *out += sent == 0 ? "{\"nodes\":[" : "";
                if (sent < model_pieces_) {
                    *out += std::string(sent == 0 ? "\"" : ",\"") + std::string(piece_size_, 'x') + "\"";
                }
                *out += sent == model_pieces_ ? "]}" : "";
                ++sent;
                return true;
            };
        };
        handlers.refresh = [this](const node_address&, uint32_t) {
            ++refreshes_;
            return std::string("no such object in the model");
        };
        server_.set_handlers(handlers);
        ASSERT_EQ(server_.listen_at(path_), 0);
    }
    void TearDown() override
    {
        // The server is closed first because rmdir removes a directory only when it is empty.
        server_.close_all();
        rmdir(dir_.c_str());
    }

    // One turn of the service's loop.
    void turn() { loop_.run_once(20); }

    int client()
    {
        // The turn after connecting lets the server accept the client, or refuse it, before the
        // test goes on. The caller owns the descriptor and closes it.
        int fd = unix_connect(path_);
        EXPECT_GE(fd, 0);
        turn();
        return fd;
    }

    // What the server answers to text, read after a few turns.
    std::string ask(int fd, const std::string& text)
    {
        EXPECT_TRUE(write_all(fd, text.data(), text.size()));
        std::string answer;
        // Server and test take turns here, so the read must not block: with MSG_DONTWAIT an empty
        // socket just leads to another turn. With empty text nothing is sent and this merely
        // collects output. After 20 turns without a line end, what has arrived is returned,
        // possibly nothing.
        for (int i = 0; i < 20; ++i) {
            turn();
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                answer.append(buffer, static_cast<size_t>(n));
            }
            // Stops when the server has closed the connection or the data so far ends in a
            // newline. When several answers are due, this may return after the first, and the
            // caller has to ask again.
            if (n == 0 || (!answer.empty() && answer.back() == '\n')) {
                break;
            }
        }
        return answer;
    }

    std::string dir_;
    std::string path_;
    event_loop loop_;
    frame_sinks sinks_;
    // Declared after the loop and the sinks it is given, so it is built after them and destroyed
    // before them.
    control_server server_{loop_, &sinks_, control_handlers{}};
    size_t model_pieces_ = 0;
    size_t piece_size_ = 0;
    size_t states_ = 0;
    size_t refreshes_ = 0;
    std::vector<uint8_t> sent_;
    // Starts as a real address, so that finding it empty after "send group" proves that the
    // handler was called with the group.
    node_address sent_to_ = *node_address::parse("192.0.2.1", 0);
};

} // namespace

TEST_F(ControlSocket, TheSocketFileAllowsOwnerAndGroupOnly)
{
    struct stat info{};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    // A second service at the same place is refused while the first answers.
    control_server second{loop_, nullptr, control_handlers{}};
    // listen_at reports failure as an errno value and success as 0.
    EXPECT_EQ(second.listen_at(path_), EADDRINUSE);
}

TEST_F(ControlSocket, CommandsAndTheirAnswers)
{
    int fd = client();
    // One client runs the rows in order. "watch" stands last, since a watching client also
    // receives frame lines, which would mix with the answers. Control characters come back as
    // question marks, so a client's bytes are not echoed raw.
    struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"state\n", "state {\"nodes\":[]}\n"},
        {"send group 3610 1081000105FF010EF0016201D600\n", "ok\n"},
        {"send 10.0.0.2 0 1081\n", "error not an ECHONET Lite frame\n"},
        {"send 10.0.0.2 3610 10810001zz\n", "error usage: send ADDRESS|group PORT HEX\n"},
        {"send nosuchhost 3610 1081000105FF010EF0016201D600\n", "error not an IPv4 address: nosuchhost\n"},
        {"send fe80::1 3610 1081000105FF010EF0016201D600\n", "error not an IPv4 address: fe80::1\n"},
        {"get group 0x027D01\n", "error not an IPv4 address: group\n"},
        {"get 10.0.0.2 0x027D01\n", "error no such object in the model\n"},
        {"get 10.0.0.2 0x1027D01\n", "error not an EOJ: 0x1027D01\n"},
        {"write 10.0.0.2 0x027D01 0xDA\n", "error not EPC=HEX: 0xDA\n"},
        {"\x01\x02garbage\n", "error unknown command: ??garbage\n"},
        {"watch\n", "ok\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ask(fd, c.line), c.answer);
    }
    EXPECT_TRUE(sent_to_.empty()); // the group
    EXPECT_EQ(sent_to_.port, 3610);
    // The 28 hex digits of the command are 14 bytes.
    EXPECT_EQ(sent_.size(), 14u);
    // A watching client gets every frame the node receives: the server is a
    // sink of the node's frames while someone watches, and only then.
    ASSERT_TRUE(sinks_.has(&server_));
    const uint8_t frame[] = {0x10, 0x81, 0x00, 0x01, 0x0E, 0xF0, 0x01, 0x05, 0xFF, 0x01, 0x72, 0x00};
    ether_ctx_t ctx{};
    ctx.sock = -1;
    ctx.peer_addr.sin_family = AF_INET;
    ctx.peer_addr.sin_port = htons(3610);
    inet_pton(AF_INET, "10.0.0.2", &ctx.peer_addr.sin_addr);
    const frame_view view = frame_view::received(frame, sizeof frame);
    node_frame received(view, &ctx, FRAME_KIND_RESPONSE, nullptr);
    // Not claimed: the server passes the frame on to its watcher and leaves it to the other sinks.
    EXPECT_FALSE(sinks_.deliver(received).claimed);
    EXPECT_EQ(ask(fd, ""), "frame 10.0.0.2 3610 108100010EF00105FF017200\n");
    // Called directly, without the sinks, to show that the sender is printed as an IPv6 address
    // too.
    server_.forward(frame, *node_address::parse("fe80::1", 3610));
    EXPECT_EQ(ask(fd, ""), "frame fe80::1 3610 108100010EF00105FF017200\n");
    close(fd);
    // The server finds out about the closed connection from its loop, so the checks wait for two
    // turns. With the last watcher gone it must also have left the sinks.
    turn();
    turn();
    EXPECT_EQ(server_.clients(), 0u);
    EXPECT_FALSE(sinks_.has(&server_));
}

TEST_F(ControlSocket, ALineTooLongIsRefusedAndTheClientDropped)
{
    const std::string longest(CONTROL_LINE_MAX, 'a');
    const std::string over(CONTROL_LINE_MAX + 1, 'a');
    // The limit counts the characters before the newline: CONTROL_LINE_MAX of them are served, one
    // more is refused. Cutting at 4000 makes the end arrive in a later read, so the length has to
    // be kept between reads. The unknown command is quoted back with its first 32 characters.
    const struct {
        const char* what;
        std::vector<std::string> pieces; // written one after the other, a turn between
        std::string answer;
        bool dropped;
    } cases[] = {
        {"no end yet", {std::string(CONTROL_LINE_MAX + 10, 'a')}, "error line too long\n", true},
        {"its end in a later read", {over.substr(0, 4000), over.substr(4000) + "\n"}, "error line too long\n", true},
        {"after a good line", {"state\n" + over + "\n"}, "state {\"nodes\":[]}\nerror line too long\n", true},
        {"the longest line served", {longest.substr(0, 4000), longest.substr(4000) + "\n"},
         "error unknown command: " + longest.substr(0, 32) + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = client();
        std::string answer;
        for (const std::string& piece : c.pieces) {
            answer += ask(fd, piece);
        }
        // ask may return after the good line's answer alone, so reading goes on until the refusal
        // shows up, for at most 20 more rounds.
        for (int i = 0; i < 20 && answer.find("too long") == std::string::npos && c.dropped; ++i) {
            answer += ask(fd, "");
        }
        EXPECT_EQ(answer, c.answer);
        turn();
        turn();
        EXPECT_EQ(server_.clients(), c.dropped ? 0u : 1u);
        close(fd);
        turn();
        turn();
    }
}

TEST_F(ControlSocket, ClientsPastTheLimitAreToldBusyAndAWatcherThatNeverReadsIsDropped)
{
    std::vector<int> fds;
    for (size_t i = 0; i < CONTROL_CLIENTS_MAX; ++i) {
        fds.push_back(client());
    }
    int extra = client();
    char buffer[64] = {};
    // This read blocks and no turn runs meanwhile, so the refusal must have been written during
    // the turn inside client().
    ssize_t n = recv(extra, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "error busy\n");
    close(extra);

    // The first client watches and never reads: once its backlog passes the
    // limit it is dropped, and the others are still served.
    EXPECT_EQ(ask(fds[0], "watch\n"), "ok\n");
    std::vector<uint8_t> frame(FRAME_BUF_SIZE, 0x10);
    // A frame takes two hex digits per byte, so the loop can produce about twice
    // CONTROL_OUTPUT_MAX. The surplus covers what the kernel's socket buffers take before a
    // backlog grows in the server. It stops as soon as a client is gone.
    for (size_t sent = 0; sent < 2 * CONTROL_OUTPUT_MAX / (2 * frame.size()) && server_.clients() == CONTROL_CLIENTS_MAX; ++sent) {
        server_.forward(frame, *node_address::parse("10.0.0.2", 3610));
        if (sent % 64 == 0) {
            turn();
        }
    }
    EXPECT_EQ(server_.clients(), CONTROL_CLIENTS_MAX - 1);
    EXPECT_EQ(ask(fds[1], "state\n"), "state {\"nodes\":[]}\n");
    for (int fd : fds) {
        close(fd);
    }
}

TEST_F(ControlSocket, AFloodOfStateLinesDoesNotHoldUpAnotherClient)
{
    // One answer is 64 strings of 1 KiB, about 64 KiB, so 700 of them come to some 44 MiB, far
    // more than a client that does not read can be sent.
    model_pieces_ = 64;
    piece_size_ = 1024;
    int flooder = client();
    int other = client();
    std::string flood;
    for (int i = 0; i < 700; ++i) {
        flood += "state\n";
    }
    ASSERT_TRUE(write_all(flooder, flood.data(), flood.size()));
    turn();
    // The flooder never reads: its lines wait, and the other client is answered at once.
    EXPECT_EQ(ask(other, "get 10.0.0.2 0x027D01\n"), "error no such object in the model\n");
    // Counts the state commands begun so far; the rest of the 700 must still be waiting.
    EXPECT_LE(states_, CONTROL_LINES_PER_TURN);
    // Read, the flood is answered whole, a bounded batch per turn.
    size_t answers = 0;
    std::string partial;
    for (int i = 0; i < 20000 && answers < 700; ++i) {
        turn();
        char buffer[65536];
        ssize_t n;
        while ((n = recv(flooder, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            partial.append(buffer, static_cast<size_t>(n));
        }
        // Takes whole lines off the front and leaves an unfinished one for the next read. The 17
        // characters compared are the start of an answer up to the first string's quote, so
        // answers that ran into each other would fail here.
        for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
            ASSERT_EQ(partial.compare(0, 17, "state {\"nodes\":[\""), 0);
            ++answers;
        }
    }
    EXPECT_EQ(answers, 700u);
    // One generator per command: no answer was started twice or skipped.
    EXPECT_EQ(states_, 700u);
    close(flooder);
    close(other);
}

TEST_F(ControlSocket, LinesOfADroppedClientAreNotServed)
{
    int fd = client();
    std::string lines = "watch\n";
    for (int i = 0; i < 200; ++i) {
        lines += "get 10.0.0.2 0x027D01\n";
    }
    ASSERT_TRUE(write_all(fd, lines.data(), lines.size()));
    // A single turn without waiting serves "watch" and part of the 200 lines. The checks below
    // make sure that lines are still queued; otherwise the rest of the test would prove nothing.
    loop_.run_once(0);
    ASSERT_EQ(server_.clients(), 1u);
    ASSERT_LT(refreshes_, 200u);
    // It never reads: its backlog passes the limit and it is dropped.
    std::vector<uint8_t> frame(FRAME_BUF_SIZE, 0x10);
    // No turn runs in this loop, so the drop happens inside forward itself, while the client's
    // unread commands are still held.
    for (size_t sent = 0; sent < 2 * CONTROL_OUTPUT_MAX / frame.size() && server_.clients() == 1; ++sent) {
        server_.forward(frame, *node_address::parse("10.0.0.2", 3610));
    }
    ASSERT_EQ(server_.clients(), 0u);
    const size_t served = refreshes_;
    for (int i = 0; i < 20; ++i) {
        turn();
    }
    // The count must stand still over 20 more turns: the lines queued by the dropped client are
    // discarded with it.
    EXPECT_EQ(refreshes_, served);
    EXPECT_LT(served, 200u);
    close(fd);
}

TEST_F(ControlSocket, AStateLargerThanTheOutputLimitIsAnsweredWhole)
{
    piece_size_ = 4096;
    // The strings alone exceed the output limit by about 1 MiB (256 times 4096 bytes), so the
    // answer cannot sit in the output buffer at once.
    model_pieces_ = CONTROL_OUTPUT_MAX / piece_size_ + 256;
    int fd = client();
    // "quit" is already waiting behind "state", so the connection may close only after the whole
    // answer has gone out. The 11 is the length of both commands with their newlines.
    ASSERT_TRUE(write_all(fd, "state\nquit\n", 11));
    std::string answer;
    // The server dropping the client ends the loop. The read comes after the turn in the same
    // round, so the bytes written just before the close are still collected.
    for (int i = 0; i < 20000 && server_.clients() > 0; ++i) {
        turn();
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ASSERT_GT(answer.size(), CONTROL_OUTPUT_MAX);
    ASSERT_EQ(answer.compare(0, 6, "state "), 0);
    ASSERT_EQ(answer.back(), '\n');
    // Skips the 6 characters of "state ". With exceptions off, broken JSON gives a discarded
    // value, which the next line turns into a plain test failure.
    nlohmann::json model = nlohmann::json::parse(answer.substr(6), nullptr, false);
    ASSERT_FALSE(model.is_discarded());
    EXPECT_EQ(model["nodes"].size(), model_pieces_);
    close(fd);
}
