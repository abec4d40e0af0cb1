#include "bridge/mqtt_link.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/loaded_libraries.hpp"

namespace {

constexpr int KEEPALIVE_SECONDS = 30;
constexpr uint64_t MISC_INTERVAL_MS = 1000;    // libmosquitto's keepalive work
constexpr uint64_t BACKOFF_FIRST_MS = 1000;
constexpr uint64_t BACKOFF_LAST_MS = 60000;
constexpr uint64_t CONNECT_TIMEOUT_MS = 10000; // from the attempt to the broker's answer
constexpr size_t MAX_PAYLOAD_BYTES = 268435455; // MQTT's largest packet
constexpr uint64_t REFUSAL_REPEAT_MS = 60000;
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

class mosquitto_link final : public mqtt_link {
public:
    mosquitto_link(event_loop& loop, mqtt_link_settings settings, mqtt_log_fn log)
        : loop_(loop), settings_(std::move(settings)), log_(std::move(log)), queue_(settings_.queue_limit)
    {
    }
    ~mosquitto_link() override;
    mosquitto_link(const mosquitto_link&) = delete;
    mosquitto_link& operator=(const mosquitto_link&) = delete;

    void set_events(mqtt_link_events events) override { events_ = std::move(events); }
    bool start(std::string* error) override;
    void publish(const std::string& topic, std::string payload, bool retain) override;
    void stop() override;
    bool stopped() const override;
    mqtt_link_figures figures() const override
    {
        mqtt_link_figures out = figures_;
        out.dropped = queue_.dropped() + queue_.refused();
        return out;
    }

private:
    enum class link_state : uint8_t { waiting, connecting, connected };

    static void on_connect(mosquitto*, void* self, int rc) { static_cast<mosquitto_link*>(self)->connected(rc); }
    static void on_disconnect(mosquitto*, void* self, int rc)
    {
        static_cast<mosquitto_link*>(self)->lost("the connection ended", rc == 0 ? 0 : MOSQ_ERR_CONN_LOST);
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    void attempt();
    void connected(int rc);
    void lost(const char* why, int rc);
    void drain();
    void serve(uint32_t events);
    void misc();
    // The library's socket, watched while there is one, for writing while it has something to write.
    void watch_socket();
    void publish_state(const char* state);
    std::string broker_text() const
    {
        return settings_.broker.host + ":" + std::to_string(settings_.broker.port);
    }

    event_loop& loop_;
    mqtt_link_settings settings_;
    mqtt_log_fn log_;
    mqtt_link_events events_;
    const mosquitto_library* library_ = nullptr;
    mosquitto* client_ = nullptr;
    link_state state_ = link_state::waiting;
    bool ever_connected_ = false;
    bool ever_tried_ = false;
    bool stopping_ = false;
    uint64_t backoff_ms_ = BACKOFF_FIRST_MS;
    std::string last_failure_; // said once until it changes
    int last_refusal_ = MOSQ_ERR_SUCCESS;
    uint64_t last_refusal_said_ = 0;
    loop_id attempt_timer_ = 0;
    loop_id misc_timer_ = 0;
    loop_id deadline_timer_ = 0;
    loop_id io_ = 0;
    int watched_fd_ = -1;
    uint32_t watched_for_ = 0;
    mqtt_outgoing_queue queue_;
    mqtt_link_figures figures_;
};

mosquitto_link::~mosquitto_link()
{
    for (loop_id id : {attempt_timer_, misc_timer_, deadline_timer_, io_}) {
        loop_.remove(id);
    }
    if (client_ != nullptr) {
        library_->destroy(client_);
    }
    explicit_bzero(settings_.broker.password.data(), settings_.broker.password.size());
}

bool mosquitto_link::start(std::string* error)
{
    std::string why;
    library_ = open_mosquitto(&why);
    if (library_ == nullptr) {
        *error = "the MQTT bridge needs libmosquitto (Debian's libmosquitto1): " + why;
        return false;
    }
    client_ = library_->create(settings_.client_id.empty() ? nullptr : settings_.client_id.c_str(), true, this);
    if (client_ == nullptr) {
        *error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return false;
    }
    const mqtt_endpoint& broker = settings_.broker;
    if (!broker.user.empty() &&
        library_->username_pw_set(client_, broker.user.c_str(), broker.has_password ? broker.password.c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS) {
        *error = "the MQTT user or password is not valid UTF-8";
        return false;
    }
    // The client holds its own copy: ours is not kept longer than needed.
    explicit_bzero(settings_.broker.password.data(), settings_.broker.password.size());
    settings_.broker.password.clear();
    if (broker.tls) {
        const char* ca = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
        int rc = library_->tls_set(client_, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "TLS for the broker: " + std::string(library_->strerror(rc)) +
                     (ca != nullptr ? " (CA file " + settings_.ca_file + ")" : "");
            return false;
        }
    }
    library_->will_set(client_, settings_.state_topic.c_str(), static_cast<int>(std::strlen(OFFLINE)), OFFLINE, 1, true);
    library_->connect_callback_set(client_, on_connect);
    library_->disconnect_callback_set(client_, on_disconnect);
    library_->message_callback_set(client_, on_message);
    attempt_timer_ = loop_.add_timer(0, 0, [this] { attempt(); }); // the first try at the loop's first turn
    misc_timer_ = loop_.add_timer(LOOP_NEVER, MISC_INTERVAL_MS, [this] { misc(); });
    deadline_timer_ = loop_.add_timer(LOOP_NEVER, 0, [this] {
        if (state_ == link_state::connecting) {
            lost("the broker did not answer", 0);
            watch_socket();
        }
    });
    return true;
}

void mosquitto_link::attempt()
{
    if (state_ != link_state::waiting || stopping_) {
        return;
    }
    const mqtt_endpoint& broker = settings_.broker;
    int rc = ever_tried_ ? library_->reconnect_async(client_)
                         : library_->connect_async(client_, broker.host.c_str(), broker.port, KEEPALIVE_SECONDS);
    ever_tried_ = true;
    state_ = link_state::connecting; // on failure too, so that lost() says why and waits
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : library_->strerror(rc), 0);
        return;
    }
    const uint64_t now = now_msec();
    (void)loop_.set_timer(deadline_timer_, now + CONNECT_TIMEOUT_MS);
    (void)loop_.set_timer(misc_timer_, now + MISC_INTERVAL_MS);
    watch_socket();
}

void mosquitto_link::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* link = static_cast<mosquitto_link*>(self);
    if (message == nullptr || message->topic == nullptr || message->payloadlen < 0 || !link->events_.message) {
        return;
    }
    std::string topic = message->topic;
    std::string_view payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    link->events_.message(topic, payload, message->retain);
}

void mosquitto_link::publish_state(const char* state)
{
    library_->publish(client_, nullptr, settings_.state_topic.c_str(), static_cast<int>(std::strlen(state)), state, 1,
                      true);
}

void mosquitto_link::connected(int rc)
{
    if (rc != 0) {
        lost(("the broker refused the connection: " + std::string(library_->connack_string(rc))).c_str(), 0);
        return;
    }
    state_ = link_state::connected;
    (void)loop_.set_timer(deadline_timer_, LOOP_NEVER);
    figures_.connected = true;
    figures_.reconnects += ever_connected_ ? 1 : 0;
    ever_connected_ = true;
    backoff_ms_ = BACKOFF_FIRST_MS;
    last_failure_.clear();
    log_("mqtt_connected", {{"broker", broker_text()}});
    for (const std::string& pattern : settings_.subscriptions) {
        library_->subscribe(client_, nullptr, pattern.c_str(), 1);
    }
    publish_state(ONLINE);
    if (events_.connected) {
        events_.connected();
    }
    drain();
}

void mosquitto_link::lost(const char* why, int rc)
{
    if (state_ == link_state::waiting) {
        return;
    }
    const bool was_connected = state_ == link_state::connected;
    state_ = link_state::waiting;
    figures_.connected = false;
    (void)loop_.set_timer(misc_timer_, LOOP_NEVER);
    (void)loop_.set_timer(deadline_timer_, LOOP_NEVER);
    if (stopping_) {
        return;
    }
    std::string reason = why;
    if (rc != 0) {
        reason += std::string(": ") + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : library_->strerror(rc));
    }
    // A broker that stays away is said once, not at every attempt.
    if (was_connected || reason != last_failure_) {
        log_(was_connected ? "mqtt_disconnected" : "mqtt_unreachable",
             {{"broker", broker_text()}, {"reason", reason}, {"retry_ms", std::to_string(backoff_ms_)}});
    }
    last_failure_ = reason;
    (void)loop_.set_timer(attempt_timer_, now_msec() + backoff_ms_);
    backoff_ms_ = std::min(backoff_ms_ * 2, BACKOFF_LAST_MS);
}

void mosquitto_link::watch_socket()
{
    int fd = client_ != nullptr && state_ != link_state::waiting ? library_->socket(client_) : -1;
    uint32_t wanted = fd >= 0 ? LOOP_READ | (library_->want_write(client_) ? LOOP_WRITE : 0u) : 0u;
    if (fd != watched_fd_) {
        loop_.remove(io_);
        io_ = 0;
        watched_fd_ = -1;
        if (fd >= 0) {
            io_ = loop_.add_io(fd, wanted, [this](int, uint32_t events) { serve(events); });
            watched_fd_ = io_ != 0 ? fd : -1;
            watched_for_ = wanted;
        }
        return;
    }
    if (io_ != 0 && wanted != watched_for_) {
        (void)loop_.set_interest(io_, wanted);
        watched_for_ = wanted;
    }
}

void mosquitto_link::serve(uint32_t events)
{
    if ((events & LOOP_CLOSED) != 0) {
        io_ = 0; // the loop let it go
        watched_fd_ = -1;
        lost("the connection to the broker closed", 0);
    }
    if (state_ != link_state::waiting && (events & (LOOP_READ | LOOP_ERROR)) != 0) {
        if (int rc = library_->loop_read(client_, 1); rc != MOSQ_ERR_SUCCESS) {
            lost("reading from the broker failed", rc);
        }
    }
    if (state_ != link_state::waiting && (events & LOOP_WRITE) != 0) {
        if (int rc = library_->loop_write(client_, 1); rc != MOSQ_ERR_SUCCESS) {
            lost("writing to the broker failed", rc);
        }
    }
    drain();
    watch_socket();
}

void mosquitto_link::misc()
{
    if (state_ == link_state::waiting) {
        return;
    }
    if (int rc = library_->loop_misc(client_); rc != MOSQ_ERR_SUCCESS || library_->socket(client_) < 0) {
        lost("the connection to the broker closed", rc);
    }
    drain();
    watch_socket();
}

void mosquitto_link::publish(const std::string& topic, std::string payload, bool retain)
{
    queue_.push(topic, std::move(payload), retain);
    drain();
    watch_socket();
}

void mosquitto_link::drain()
{
    // Handed over while the library's own queue is empty, so that it never grows.
    auto ready = [this] { return state_ == link_state::connected && !library_->want_write(client_); };
    auto send = [this](const mqtt_outgoing_queue::message& message) {
        // Refused here what the library would narrow to an int.
        if (message.payload.size() > MAX_PAYLOAD_BYTES) {
            return static_cast<int>(MOSQ_ERR_PAYLOAD_SIZE);
        }
        const void* payload = message.payload.empty() ? nullptr : message.payload.data();
        const int rc = library_->publish(client_, nullptr, message.topic.c_str(),
                                         static_cast<int>(message.payload.size()), payload, 0, message.retain);
        figures_.published += rc == MOSQ_ERR_SUCCESS ? 1 : 0;
        return rc;
    };
    auto refused = [this](const mqtt_outgoing_queue::message& message, int rc) {
        // One bad name refuses every message of its object: said once a minute per reason.
        const uint64_t now = now_msec();
        if (rc == last_refusal_ && now < last_refusal_said_ + REFUSAL_REPEAT_MS) {
            return;
        }
        last_refusal_ = rc;
        last_refusal_said_ = now;
        log_("mqtt_publish_refused", {{"topic", message.topic},
                                      {"bytes", std::to_string(message.payload.size())},
                                      {"reason", library_->strerror(rc)},
                                      {"refused", std::to_string(queue_.refused())}});
    };
    if (int rc = queue_.hand_over(ready, send, refused); rc != MOSQ_ERR_SUCCESS) {
        lost("publishing failed", rc);
    }
}

void mosquitto_link::stop()
{
    if (client_ == nullptr || state_ != link_state::connected || stopping_) {
        return;
    }
    stopping_ = true;
    // A clean end leaves no will behind: the link says offline itself.
    publish_state(OFFLINE);
    library_->disconnect(client_);
    watch_socket();
}

bool mosquitto_link::stopped() const
{
    return !stopping_ || client_ == nullptr || library_->socket(client_) < 0 || !library_->want_write(client_);
}

} // namespace

std::unique_ptr<mqtt_link> make_mosquitto_link(event_loop& loop, mqtt_link_settings settings, mqtt_log_fn log)
{
    return std::make_unique<mosquitto_link>(loop, std::move(settings), std::move(log));
}

void mqtt_outgoing_queue::push(const std::string& topic, std::string payload, bool retain)
{
    // A retained topic holds one value: a newer one replaces what still waits.
    std::string key = retain ? topic : topic + '\n' + std::to_string(++serial_);
    if (auto it = waiting_.find(key); it != waiting_.end()) {
        it->second.payload = std::move(payload);
        return;
    }
    while (waiting_.size() >= limit_ && !order_.empty()) {
        waiting_.erase(order_.front());
        order_.pop_front();
        ++dropped_;
    }
    waiting_.emplace(key, message{topic, std::move(payload), retain});
    order_.push_back(std::move(key));
}

bool mqtt_outgoing_queue::front(message* out)
{
    while (!order_.empty()) {
        auto it = waiting_.find(order_.front());
        if (it != waiting_.end()) {
            *out = it->second;
            return true;
        }
        order_.pop_front();
    }
    return false;
}

namespace {

// What the library or the broker refuses in the message itself: sent again, it fails again.
bool refused_for_content(int rc)
{
    switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_MALFORMED_PACKET:
    case MOSQ_ERR_DUPLICATE_PROPERTY:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_RETAIN_NOT_SUPPORTED:
    case MOSQ_ERR_TOPIC_ALIAS_INVALID: return true;
    default: return false;
    }
}

} // namespace

int mqtt_outgoing_queue::hand_over(const std::function<bool()>& ready, const std::function<int(const message&)>& send,
                                   const std::function<void(const message&, int rc)>& refused)
{
    message waiting;
    while (ready() && front(&waiting)) {
        const int rc = send(waiting);
        if (rc != MOSQ_ERR_SUCCESS && !refused_for_content(rc)) {
            return rc;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            ++refused_;
            refused(waiting, rc);
        }
        pop();
    }
    return MOSQ_ERR_SUCCESS;
}

void mqtt_outgoing_queue::pop()
{
    if (!order_.empty()) {
        waiting_.erase(order_.front());
        order_.pop_front();
    }
}
