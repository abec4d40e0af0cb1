#include "bridge/mqtt_link.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <mqtt_protocol.h>

#include "service/loaded_libraries.hpp"

namespace {

constexpr int KEEPALIVE_SECONDS = 30;
constexpr uint64_t MISC_INTERVAL_MS = 1000;    // libmosquitto's keepalive work
constexpr uint64_t BACKOFF_FIRST_MS = 1000;
constexpr uint64_t BACKOFF_LAST_MS = 60000;
constexpr uint64_t CONNECT_TIMEOUT_MS = 10000; // from the attempt to the broker's answer
constexpr size_t MAX_PAYLOAD_BYTES = 268435455; // MQTT's largest packet
constexpr uint64_t REFUSAL_REPEAT_MS = 60000;
constexpr uint64_t INTERRUPT_EVERY_MS = 10;    // a connecting thread told to give up, until it has
constexpr size_t TOPIC_LEVEL_ROOM = 128;       // a level a wildcard matches: longer than any id or key
constexpr size_t PACKET_HEADER_ROOM = 512;     // fixed header, topic length, packet id, properties
constexpr size_t LOGGED_TOPIC_MAX = 200;
constexpr int INTERRUPT_SIGNAL = SIGURG;       // ignored by default: one sent astray ends nothing
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// libmosquitto sends CONNECT properties only from its blocking connect. It runs on a thread
// of its own while the loop leaves the client alone (so the client needs no locking of its
// own: the loop takes it back after the thread is joined); a signal without SA_RESTART ends
// the thread's connect(2) when the attempt is given up.
bool catch_interrupt_signal()
{
    static const bool caught = [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        return sigaction(INTERRUPT_SIGNAL, &action, nullptr) == 0;
    }();
    return caught;
}

class mosquitto_link final : public mqtt_link {
public:
    mosquitto_link(event_loop& loop, mqtt_link_settings settings, mqtt_log_fn log)
        : loop_(loop), settings_(std::move(settings)), log_(std::move(log)), queue_(settings_.queue_limit),
          protocol_(settings_.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311)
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
        out.protocol = protocol_ == MQTT_PROTOCOL_V5 ? "5" : "3.1.1";
        return out;
    }

private:
    // handed_over: the connecting thread holds the client, and nothing else touches it.
    enum class link_state : uint8_t { waiting, handed_over, connecting, connected };

    static void on_connect(mosquitto*, void* self, int rc) { static_cast<mosquitto_link*>(self)->connected(rc); }
    static void on_disconnect(mosquitto*, void* self, int rc)
    {
        auto* link = static_cast<mosquitto_link*>(self);
        if (link->state_ != link_state::handed_over) {
            link->lost("the connection ended", rc == 0 ? 0 : MOSQ_ERR_CONN_LOST);
        }
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    void attempt();
    bool hand_over();
    void connect_on_thread();
    void handed_back();
    void interrupt_thread();
    void connected(int rc);
    void fall_back(const std::string& why);
    void leave();
    void lost(const char* why, int rc);
    void oversized(const char* topic, size_t bytes);
    void drain();
    void serve(uint32_t events);
    void misc();
    // The library's socket, watched while there is one, for writing while it has something to write.
    void watch_socket();
    void publish_state(const char* state);
    std::string failure_text(int rc, int error) const
    {
        return rc == MOSQ_ERR_ERRNO ? std::strerror(error) : library_->strerror(rc);
    }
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
    uint64_t last_oversized_said_ = 0;
    loop_id attempt_timer_ = 0;
    loop_id misc_timer_ = 0;
    loop_id deadline_timer_ = 0;
    loop_id io_ = 0;
    int watched_fd_ = -1;
    uint32_t watched_for_ = 0;
    mqtt_outgoing_queue queue_;
    mqtt_link_figures figures_;
    int protocol_;
    mosquitto_property* properties_ = nullptr; // MQTT 5's CONNECT: the largest packet taken
    // The connecting thread: it writes the outcome, then done_, then wakes the loop.
    std::thread thread_;
    std::atomic<bool> done_{false};
    int thread_rc_ = MOSQ_ERR_SUCCESS;
    int thread_errno_ = 0;
    bool given_up_ = false; // the attempt was interrupted (stop or deadline)
    int wake_fd_ = -1;
    loop_id wake_io_ = 0;
    loop_id interrupt_timer_ = 0;
};

mosquitto_link::~mosquitto_link()
{
    if (thread_.joinable()) {
        while (!done_.load(std::memory_order_acquire)) {
            pthread_kill(thread_.native_handle(), INTERRUPT_SIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(INTERRUPT_EVERY_MS));
        }
        thread_.join();
    }
    for (loop_id id : {attempt_timer_, misc_timer_, deadline_timer_, io_, wake_io_, interrupt_timer_}) {
        loop_.remove(id);
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
    if (properties_ != nullptr) {
        library_->property_free_all(&properties_);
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
    if (settings_.mqtt5) {
        if (library_->int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5) != MOSQ_ERR_SUCCESS ||
            library_->property_add_int32(&properties_, MQTT_PROP_MAXIMUM_PACKET_SIZE, mqtt_packet_limit(settings_)) !=
                MOSQ_ERR_SUCCESS) {
            *error = "cannot make an MQTT 5 client";
            return false;
        }
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0 || !catch_interrupt_signal()) {
            *error = std::string("cannot prepare the MQTT 5 connection: ") + std::strerror(errno);
            return false;
        }
        wake_io_ = loop_.add_io(wake_fd_, LOOP_READ, [this](int, uint32_t) { handed_back(); });
        interrupt_timer_ = loop_.add_timer(LOOP_NEVER, INTERRUPT_EVERY_MS, [this] {
            if (thread_.joinable() && !done_.load(std::memory_order_acquire)) {
                pthread_kill(thread_.native_handle(), INTERRUPT_SIGNAL);
            }
        });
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
        if (state_ == link_state::handed_over) {
            interrupt_thread(); // said once the thread is back
        } else if (state_ == link_state::connecting) {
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
    const uint64_t now = now_msec();
    // A link that asked for MQTT 5 connects on the thread also once fallen back to 3.1.1: the
    // blocking connect without properties is what clears the ones the client keeps.
    if (settings_.mqtt5) {
        // The connecting thread may close and open the client's socket: nothing of it stays watched.
        loop_.remove(io_);
        io_ = 0;
        watched_fd_ = -1;
        if (!hand_over()) {
            state_ = link_state::connecting;
            lost("cannot start a thread to connect", 0);
            return;
        }
        (void)loop_.set_timer(deadline_timer_, now + CONNECT_TIMEOUT_MS);
        return;
    }
    const mqtt_endpoint& broker = settings_.broker;
    int rc = ever_tried_ ? library_->reconnect_async(client_)
                         : library_->connect_async(client_, broker.host.c_str(), broker.port, KEEPALIVE_SECONDS);
    ever_tried_ = true;
    state_ = link_state::connecting; // on failure too, so that lost() says why and waits
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(failure_text(rc, errno).c_str(), 0);
        return;
    }
    (void)loop_.set_timer(deadline_timer_, now + CONNECT_TIMEOUT_MS);
    (void)loop_.set_timer(misc_timer_, now + MISC_INTERVAL_MS);
    watch_socket();
}

bool mosquitto_link::hand_over()
{
    done_.store(false, std::memory_order_relaxed);
    given_up_ = false;
    // The thread takes none of the process's signals (the loop's own): only the interrupt.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // Set before the thread runs: from then on only the thread touches the client.
    state_ = link_state::handed_over;
    bool started = true;
    try {
        thread_ = std::thread([this] { connect_on_thread(); });
    } catch (const std::system_error&) {
        started = false;
        state_ = link_state::waiting;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

// On the connecting thread: the blocking connect, which sends the CONNECT with its properties.
void mosquitto_link::connect_on_thread()
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, INTERRUPT_SIGNAL);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    const mqtt_endpoint& broker = settings_.broker;
    thread_rc_ = library_->connect_bind_v5(client_, broker.host.c_str(), broker.port, KEEPALIVE_SECONDS, nullptr,
                                           protocol_ == MQTT_PROTOCOL_V5 ? properties_ : nullptr);
    thread_errno_ = errno;
    done_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The loop takes the client back once the thread has ended.
void mosquitto_link::handed_back()
{
    uint64_t count = 0;
    while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    if (!thread_.joinable() || !done_.load(std::memory_order_acquire)) {
        return;
    }
    thread_.join();
    (void)loop_.set_timer(interrupt_timer_, LOOP_NEVER);
    state_ = link_state::connecting;
    if (stopping_ || given_up_ || thread_rc_ != MOSQ_ERR_SUCCESS) {
        lost(given_up_ ? "the broker did not answer" : failure_text(thread_rc_, thread_errno_).c_str(), 0);
        watch_socket();
        return;
    }
    (void)loop_.set_timer(misc_timer_, now_msec() + MISC_INTERVAL_MS);
    watch_socket();
}

void mosquitto_link::interrupt_thread()
{
    given_up_ = true;
    (void)loop_.set_timer(interrupt_timer_, now_msec());
}

void mosquitto_link::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* link = static_cast<mosquitto_link*>(self);
    if (message == nullptr || message->topic == nullptr || message->payloadlen < 0 || !link->events_.message) {
        return;
    }
    if (static_cast<size_t>(message->payloadlen) > link->settings_.payload_limit) {
        link->oversized(message->topic, static_cast<size_t>(message->payloadlen));
        return;
    }
    std::string topic = message->topic;
    std::string_view payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    link->events_.message(topic, payload, message->retain);
}

// Counted always, said once a minute: a flood of them costs no more than the count.
void mosquitto_link::oversized(const char* topic, size_t bytes)
{
    ++figures_.oversized;
    const uint64_t now = now_msec();
    if (figures_.oversized > 1 && now < last_oversized_said_ + REFUSAL_REPEAT_MS) {
        return;
    }
    last_oversized_said_ = now;
    log_("mqtt_message_oversized", {{"topic", std::string(topic, strnlen(topic, LOGGED_TOPIC_MAX))},
                                    {"bytes", std::to_string(bytes)},
                                    {"limit", std::to_string(settings_.payload_limit)},
                                    {"oversized", std::to_string(figures_.oversized)}});
}

void mosquitto_link::publish_state(const char* state)
{
    library_->publish(client_, nullptr, settings_.state_topic.c_str(), static_cast<int>(std::strlen(state)), state, 1,
                      true);
}

void mosquitto_link::connected(int rc)
{
    if (rc != 0 && protocol_ == MQTT_PROTOCOL_V5 &&
        (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        fall_back(library_->reason_string(MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION));
        return;
    }
    if (rc != 0) {
        const char* refusal = protocol_ == MQTT_PROTOCOL_V5 ? library_->reason_string(rc) : library_->connack_string(rc);
        lost(("the broker refused the connection: " + std::string(refusal)).c_str(), 0);
        return;
    }
    state_ = link_state::connected;
    (void)loop_.set_timer(deadline_timer_, LOOP_NEVER);
    figures_.connected = true;
    figures_.reconnects += ever_connected_ ? 1 : 0;
    ever_connected_ = true;
    backoff_ms_ = BACKOFF_FIRST_MS;
    last_failure_.clear();
    log_("mqtt_connected", {{"broker", broker_text()}, {"protocol", figures().protocol}});
    for (const std::string& pattern : settings_.subscriptions) {
        library_->subscribe(client_, nullptr, pattern.c_str(), 1);
    }
    publish_state(ONLINE);
    if (events_.connected) {
        events_.connected();
    }
    drain();
}

// A broker that does not speak MQTT 5 is asked again at once in 3.1.1, for the rest of the run.
void mosquitto_link::fall_back(const std::string& why)
{
    leave();
    protocol_ = MQTT_PROTOCOL_V311;
    library_->int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    log_("mqtt_protocol_fallback", {{"broker", broker_text()}, {"protocol", "3.1.1"}, {"reason", why}});
    if (!stopping_) {
        (void)loop_.set_timer(attempt_timer_, now_msec());
    }
}

// The connection, or the attempt, is over: nothing of it is served until the next attempt.
void mosquitto_link::leave()
{
    state_ = link_state::waiting;
    figures_.connected = false;
    (void)loop_.set_timer(misc_timer_, LOOP_NEVER);
    (void)loop_.set_timer(deadline_timer_, LOOP_NEVER);
}

void mosquitto_link::lost(const char* why, int rc)
{
    if (state_ == link_state::waiting) {
        return;
    }
    const bool was_connected = state_ == link_state::connected;
    leave();
    if (stopping_) {
        return;
    }
    std::string reason = why;
    if (rc != 0) {
        reason += ": " + failure_text(rc, errno);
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
    if (state_ == link_state::handed_over) {
        return; // the connecting thread's
    }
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
    if (state_ == link_state::handed_over) {
        return;
    }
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
    if (state_ == link_state::waiting || state_ == link_state::handed_over) {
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
    if (client_ != nullptr && state_ == link_state::handed_over && !stopping_) {
        stopping_ = true; // done once the thread is back
        interrupt_thread();
        return;
    }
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
    if (state_ == link_state::handed_over) {
        return !stopping_;
    }
    return !stopping_ || state_ == link_state::waiting || client_ == nullptr || library_->socket(client_) < 0 ||
           !library_->want_write(client_);
}

} // namespace

uint32_t mqtt_packet_limit(const mqtt_link_settings& settings)
{
    size_t topic = 0;
    for (const std::string& pattern : settings.subscriptions) {
        const auto wildcards = static_cast<size_t>(std::count_if(pattern.begin(), pattern.end(),
                                                                 [](char c) { return c == '+' || c == '#'; }));
        topic = std::max(topic, pattern.size() + wildcards * (TOPIC_LEVEL_ROOM - 1));
    }
    return static_cast<uint32_t>(std::min(settings.payload_limit + topic + PACKET_HEADER_ROOM, MAX_PAYLOAD_BYTES));
}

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
