// What the page is told as it happens: a bounded ring of messages in
// Server-Sent Events form, read by every open page from its own place in it,
// and a shorter ring of the home's events (found, availability, writes,
// errors) that /api/events lists. A page that falls behind the ring is told to
// load again instead of being held an unbounded backlog.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/http_server.hpp"

constexpr size_t WEB_MESSAGES_MAX = 1024;
constexpr size_t WEB_EVENTS_MAX = 200;
constexpr size_t WEB_STREAMS_MAX = 96;

class web_events {
public:
    // Told once when a message waits to be sent, until flush(); without it every
    // message wakes the pages at once.
    void on_pending(std::function<void()> arm) { arm_ = std::move(arm); }
    // Wakes every open page for what waits.
    void flush();

    // Sends a message of kind (the SSE event name) with data to every open page.
    void send(const std::string& kind, const nlohmann::ordered_json& data);
    // Keeps an event (kind, device, text, more fields) for /api/events and sends it.
    void note(nlohmann::ordered_json event);

    // A stream for one page, from now on; null when as many pages are open as may be.
    std::shared_ptr<http_stream> open_stream();
    // A comment to every open page, so that proxies and the page know the stream lives.
    void keep_alive();

    // The events kept, oldest first; after: only those with a larger id.
    nlohmann::ordered_json events(uint64_t after = 0) const;
    size_t open_streams();
    uint64_t last_id() const { return next_id_ - 1; }

private:
    class page_stream;
    struct message {
        uint64_t seq;
        std::string text;
    };
    void wake_all();

    std::deque<message> messages_;
    uint64_t next_seq_ = 1;
    std::deque<nlohmann::ordered_json> events_;
    uint64_t next_id_ = 1;
    std::vector<std::weak_ptr<page_stream>> streams_;
    std::function<void()> arm_;
    bool pending_ = false;
};
