#include "bridge/web_events.hpp"

#include <algorithm>
#include <chrono>

#include "engine/hex_text.hpp"

using json = nlohmann::ordered_json;

namespace {

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string sse_text(uint64_t seq, const std::string& kind, const json& data)
{
    return "id: " + std::to_string(seq) + "\nevent: " + kind + "\ndata: " + dump_json(data) + "\n\n";
}

} // namespace

// One open page: where it is in the ring.
class web_events::page_stream final : public http_stream {
public:
    explicit page_stream(web_events& events) : events_(events), next_(events.next_seq_) {}
    bool pull(std::string* out) override
    {
        if (!comment_.empty()) {
            *out += comment_;
            comment_.clear();
        }
        const auto& ring = events_.messages_;
        if (!ring.empty() && next_ < ring.front().seq) {
            // Fell behind what the ring holds: the page loads everything again.
            *out += "event: reset\ndata: {}\n\n";
            next_ = ring.front().seq;
        }
        for (const message& m : ring) {
            if (m.seq >= next_) {
                *out += m.text;
                next_ = m.seq + 1;
            }
        }
        return true;
    }
    void comment(const std::string& text) { comment_ = text; }

private:
    web_events& events_;
    uint64_t next_;
    std::string comment_;
};

void web_events::send(const std::string& kind, const json& data)
{
    messages_.push_back({next_seq_, sse_text(next_seq_, kind, data)});
    ++next_seq_;
    if (messages_.size() > WEB_MESSAGES_MAX) {
        messages_.pop_front();
    }
    if (!arm_) {
        wake_all();
    } else if (!pending_) {
        pending_ = true;
        arm_();
    }
}

void web_events::flush()
{
    pending_ = false;
    wake_all();
}

void web_events::note(json event)
{
    json kept;
    kept["id"] = next_id_++;
    kept["t"] = utc_text(std::chrono::system_clock::now());
    for (auto& [key, value] : event.items()) {
        kept[key] = std::move(value);
    }
    events_.push_back(kept);
    if (events_.size() > WEB_EVENTS_MAX) {
        events_.pop_front();
    }
    send("event", kept);
}

std::shared_ptr<http_stream> web_events::open_stream()
{
    if (open_streams() >= WEB_STREAMS_MAX) {
        return nullptr;
    }
    auto stream = std::make_shared<page_stream>(*this);
    // The page knows at once that it is connected.
    stream->comment(": connected\n\n");
    streams_.push_back(stream);
    return stream;
}

void web_events::keep_alive()
{
    for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) {
            stream->comment(": alive\n\n");
        }
    }
    wake_all();
}

void web_events::wake_all()
{
    std::erase_if(streams_, [](const std::weak_ptr<page_stream>& weak) {
        auto stream = weak.lock();
        if (stream == nullptr || !stream->open()) {
            return true;
        }
        stream->ready();
        return false;
    });
}

size_t web_events::open_streams()
{
    std::erase_if(streams_, [](const std::weak_ptr<page_stream>& weak) {
        auto stream = weak.lock();
        return stream == nullptr || !stream->open();
    });
    return streams_.size();
}

json web_events::events(uint64_t after) const
{
    json list = json::array();
    for (const json& event : events_) {
        if (event["id"].get<uint64_t>() > after) {
            list.push_back(event);
        }
    }
    return list;
}
