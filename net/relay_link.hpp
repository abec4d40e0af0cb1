// A link through the control socket of a tavrisk service on this host, for
// a request made while the service holds port 3610: frames go out as
// "send ADDRESS PORT HEX" lines, and come back as the "frame ..." lines the
// service writes to a watcher.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/ether.hpp"
#include "net/link.hpp"
#include "net/udp_link.hpp"

// Where a request goes when port 3610 is held by a tavrisk service on this host.
struct relay_route {
    std::string path;    // the service's control socket; empty: never (unless more_paths finds one)
    bool always = false; // every request through it, held port or not
    // Where else a service may answer, asked only once the port is found held
    // (a start that never needs them reads no configuration).
    std::function<std::vector<std::string>()> more_paths = nullptr;
    // Told when the port is held and no service answered at any path tried.
    std::function<void(uint16_t port, const std::vector<std::string>& tried)> unreached = nullptr;
};

class relay_link final : public frame_link {
public:
    // group: what a frame to every node is addressed to ("224.0.23.0").
    relay_link(std::string path, std::string group) : path_(std::move(path)), group_(std::move(group)) {}
    ~relay_link() override { (void)close(); }
    relay_link(const relay_link&) = delete;
    relay_link& operator=(const relay_link&) = delete;

    // Connects to the service: 0, or -1 after saying no service answers there.
    int32_t open() override;
    // The same without a word: 0, or -1 with errno set.
    int32_t try_open();
    // Another socket to connect to, while the link is closed.
    void set_path(std::string path) { path_ = std::move(path); }
    // Speaks through fd, already connected to a service: asks it for the
    // frames it receives. The link owns fd from here on, also on failure.
    int32_t open_on(int fd);
    int32_t close() override;
    bool is_open() const override { return fd_ >= 0; }

    int32_t send(const uint8_t* data, int32_t length, const node_address& to) override;
    int32_t send_group(const uint8_t* data, int32_t length, uint16_t port) override;
    const char* group_text() const override { return group_.c_str(); }

    int descriptor() const override { return fd_; }
    bool pending() const override { return input_.find('\n') != std::string::npos; }
    // A "frame" line's bytes and sender; 0 for any other line, or for a line
    // not yet whole; -1 when the service went away or sent a line too long.
    int32_t receive(uint8_t* buffer, int32_t size, node_address* from) override;

private:
    int32_t send_line(const uint8_t* data, int32_t length, node_address to);

    std::string path_;
    std::string group_;
    int fd_ = -1;
    std::string input_; // read and not yet taken
};

// The link of a one-shot request over a UDP context: the context itself, or
// the relay when the route says always, or when port 3610 is held and a
// service answers at the route's path. A stream context is never relayed.
class request_link final : public frame_link {
public:
    request_link(ether_ctx_t* ctx, const relay_route& route)
        : udp_(ctx), relay_(route.path, ether_group(ctx)), route_(route), always_(route.always && !route.path.empty())
    {
    }

    int32_t open() override;
    int32_t close() override { return active_->close(); }
    bool is_open() const override { return active_->is_open(); }
    int32_t send(const uint8_t* data, int32_t length, const node_address& to) override
    {
        return active_->send(data, length, to);
    }
    int32_t send_group(const uint8_t* data, int32_t length, uint16_t port) override
    {
        return active_->send_group(data, length, port);
    }
    const char* group_text() const override { return active_->group_text(); }
    int descriptor() const override { return active_->descriptor(); }
    bool pending() const override { return active_->pending(); }
    int32_t receive(uint8_t* buffer, int32_t size, node_address* from) override
    {
        return active_->receive(buffer, size, from);
    }
    bool is_stream() const override { return active_->is_stream(); }

    // True while the request goes through a service.
    bool relayed() const { return active_ == &relay_; }

private:
    // Connects the relay to the first path of the route where a service answers: 0, or -1.
    int32_t relay_to_service(std::vector<std::string>* tried);

    udp_link udp_;
    relay_link relay_;
    relay_route route_;
    bool always_;
    frame_link* active_ = &udp_;
};
