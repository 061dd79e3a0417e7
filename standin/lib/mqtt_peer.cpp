/*
 * Plays an MQTT server on a loopback port whose answers tests script. One acceptor thread accepts
 * connections and gives each a Session and a serve thread, which reads packets and answers
 * CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ and DISCONNECT. The CONNACK code, dropping after
 * CONNACK and the SUBACK codes are read under mutex_ as each packet arrives. Every CONNECT,
 * SUBSCRIBE and UNSUBSCRIBE that parses is appended to a record that the wait_for methods watch
 * through changed_. mutex_ guards settings, records and session state, while each session's
 * write_mutex keeps whole packets from interleaving on its socket, and packets are sent only after
 * mutex_ is released.
 */
#include "mqtt_peer.h"

#include "mqtt_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

namespace vxstandin {

// Held by shared_ptr so that publish and release_held_subacks can keep using a session after
// releasing mutex_.
struct ScriptedMqttPeer::Session {
    // Closed only by stop; serve and drop_connections merely shut it down, so a late send fails
    // instead of reaching a reused descriptor.
    int fd = -1;
    size_t number = 0;               // order of acceptance, from 1
    // Serializes whole packets on fd between the serve thread and callers of publish or
    // release_held_subacks.
    std::mutex write_mutex;
    bool accepted = false;           // guarded by the peer's mutex
    std::set<std::string> granted;   // guarded by the peer's mutex
    bool open = true;                // guarded by the peer's mutex
    // SUBACKs held back, with the topics each grants; guarded by the peer's mutex.
    std::vector<std::pair<std::string, std::vector<std::string>>> held_subacks;
};

ScriptedMqttPeer::ScriptedMqttPeer() = default;

ScriptedMqttPeer::~ScriptedMqttPeer() { stop(); }

std::string ScriptedMqttPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool ScriptedMqttPeer::start(int port) {
    if (running_) return false;
    listen_fd_ = mqtt::listen_loopback(port, port_);
    if (listen_fd_ < 0) return false;
    running_ = true;
    acceptor_ = std::thread(&ScriptedMqttPeer::accept_loop, this);
    return true;
}

void ScriptedMqttPeer::stop() {
    // The exchange makes stop run once, whether a test or the destructor calls it.
    if (!running_.exchange(false)) return;
    // The acceptor is joined first so that no session or thread is added after session_threads_ is
    // taken below.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Shutting the sockets makes each serve thread's read fail, so it ends without waiting for its
    // idle timeout.
    drop_connections();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Joined outside mutex_, because each serve thread takes mutex_ as it ends.
        threads.swap(session_threads_);
    }
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Descriptors are closed only after every thread using them has ended.
    for (auto& s : sessions_) ::close(s->fd);
    sessions_.clear();
}

void ScriptedMqttPeer::set_connack_code(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    connack_code_ = code;
}

void ScriptedMqttPeer::set_drop_after_connack(bool drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_after_connack_ = drop;
}

void ScriptedMqttPeer::set_suback_script(SubackScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void ScriptedMqttPeer::set_suback_policy(SubackPolicy policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_ = std::move(policy);
}

std::vector<MqttConnectRecord> ScriptedMqttPeer::connects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
}

std::vector<MqttSubscribeRecord> ScriptedMqttPeer::subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
}

std::vector<std::vector<std::string>> ScriptedMqttPeer::unsubscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsubscriptions_;
}

void ScriptedMqttPeer::clear_records() {
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.clear();
    subscriptions_.clear();
    unsubscriptions_.clear();
}

// done is evaluated with mutex_ held, so it may read the records directly; false if it still fails
// at timeout.
bool ScriptedMqttPeer::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
}

bool ScriptedMqttPeer::wait_for_connects(size_t n, std::chrono::milliseconds timeout) const {
    return wait_for([&] { return connects_.size() >= n; }, timeout);
}

bool ScriptedMqttPeer::wait_for_subscriptions(size_t n, std::chrono::milliseconds timeout) const {
    return wait_for([&] { return subscriptions_.size() >= n; }, timeout);
}

bool ScriptedMqttPeer::wait_for_unsubscriptions(size_t n, std::chrono::milliseconds timeout) const {
    return wait_for([&] { return unsubscriptions_.size() >= n; }, timeout);
}

// Sends one QoS 0 PUBLISH to every open, accepted session granted exactly this topic string (no
// wildcard matching) and returns how many sends succeeded.
size_t ScriptedMqttPeer::publish(const std::string& topic, const std::string& payload) {
    std::string body;
    mqtt::put_string(body, topic);
    body += payload;
    std::string packet = mqtt::frame(mqtt::kPublish, 0, body);
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& s : sessions_) {
            if (s->open && s->accepted && s->granted.count(topic)) targets.push_back(s);
        }
    }
    // Sending happens outside mutex_ so that a slow socket does not stall the serve threads, which
    // need mutex_ for each packet.
    size_t sent = 0;
    for (auto& s : targets) {
        std::lock_guard<std::mutex> lock(s->write_mutex);
        if (mqtt::send_all(s->fd, packet)) ++sent;
    }
    return sent;
}

// Grants the topics of held SUBACKs only now, so earlier publishes miss them; SUBACKs of closed
// sessions stay queued. Returns the number sent.
size_t ScriptedMqttPeer::release_held_subacks() {
    std::vector<std::pair<std::shared_ptr<Session>, std::string>> packets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& s : sessions_) {
            if (!s->open) continue;
            for (auto& [packet, granted] : s->held_subacks) {
                s->granted.insert(granted.begin(), granted.end());
                packets.emplace_back(s, std::move(packet));
            }
            s->held_subacks.clear();
        }
    }
    size_t sent = 0;
    for (auto& [session, packet] : packets) {
        std::lock_guard<std::mutex> lock(session->write_mutex);
        if (mqtt::send_all(session->fd, packet)) ++sent;
    }
    return sent;
}

// Shutdown rather than close: each serve thread sees end of input and marks its session closed,
// while the descriptor stays valid until stop.
void ScriptedMqttPeer::drop_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sessions_) {
        if (s->open) ::shutdown(s->fd, SHUT_RDWR);
    }
}

size_t ScriptedMqttPeer::open_sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                             [](const std::shared_ptr<Session>& s) { return s->open; }));
}

// The number of the most recently accepted session still open, or 0 when none is.
size_t ScriptedMqttPeer::newest_open_session() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
        if ((*it)->open) return (*it)->number;
    }
    return 0;
}

// Counts sessions accepted since start, open or not; only stop clears them.
size_t ScriptedMqttPeer::accepted_sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

void ScriptedMqttPeer::accept_loop() {
    while (running_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 50 ms poll bounds how long the loop takes to notice running_ turning false.
        if (::poll(&pfd, 1, 50) != 1) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto session = std::make_shared<Session>();
        session->fd = fd;
        // The number equals the session's position in sessions_, from 1.
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.push_back(session);
        session->number = sessions_.size();
        session_threads_.emplace_back(&ScriptedMqttPeer::serve, this, session);
    }
}

void ScriptedMqttPeer::serve(std::shared_ptr<Session> session) {
    for (;;) {
        pollfd pfd{session->fd, POLLIN, 0};
        // The 100 ms idle poll lets the thread end after stop even when its client stays silent.
        int ready = ::poll(&pfd, 1, 100);
        if (ready == 0) {
            if (!running_) break;
            continue;
        }
        mqtt::Packet packet;
        // A poll error, end of input or a packet not read within 5 s ends the session.
        if (ready < 0 || !mqtt::read_packet(session->fd, packet, std::chrono::seconds(5))) break;
        bool keep = true;
        switch (packet.type) {
            case mqtt::kConnect:
                keep = handle_connect(*session, packet.body);
                break;
            case mqtt::kSubscribe:
                handle_subscribe(*session, packet.body);
                break;
            case mqtt::kUnsubscribe:
                handle_unsubscribe(*session, packet.body);
                break;
            case mqtt::kPingreq: {
                std::lock_guard<std::mutex> lock(session->write_mutex);
                mqtt::send_all(session->fd, mqtt::frame(mqtt::kPingresp, 0, ""));
                break;
            }
            case mqtt::kDisconnect:
                keep = false;
                break;
            // Other packet types, PUBLISH included, are read and ignored.
            default:
                break;
        }
        if (!keep) break;
    }
    ::shutdown(session->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    // Marking the session closed and notifying lets open_sessions and waiters see the end.
    session->open = false;
    changed_.notify_all();
}

// Returns whether the session continues; a body that does not parse ends it with no CONNACK and no
// record.
bool ScriptedMqttPeer::handle_connect(Session& session, const std::string& body) {
    MqttConnectRecord record;
    record.at = std::chrono::steady_clock::now();
    mqtt::BodyReader in(body);
    uint8_t level = 0;
    uint16_t keep_alive = 0;
    bool parsed = in.string(record.protocol_name) && in.u8(level) && in.u8(record.flags) &&
                  in.u16(keep_alive) && in.string(record.client_id);
    record.protocol_level = level;
    record.keep_alive = keep_alive;
    // CONNECT flag bits: 0x02 clean session, 0x04 will, 0x40 password, 0x80 user name; flags 0xC2
    // give user name, password and clean session.
    record.clean_session = (record.flags & 0x02) != 0;
    record.has_will = (record.flags & 0x04) != 0;
    record.has_user_name = (record.flags & 0x80) != 0;
    record.has_password = (record.flags & 0x40) != 0;
    if (parsed && record.has_will) {
        std::string will_topic, will_message;
        // The will is read only to reach the fields after it.
        parsed = in.string(will_topic) && in.string(will_message);
    }
    if (parsed && record.has_user_name) parsed = in.string(record.user_name);
    if (parsed && record.has_password) parsed = in.string(record.password);
    if (!parsed) return false;

    int code;
    bool drop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        code = connack_code_;
        drop = drop_after_connack_;
        connects_.push_back(record);
        // Only a session answered with code 0 can receive publishes.
        session.accepted = code == 0;
        changed_.notify_all();
    }
    std::string reply;
    reply += '\0';  // no session present
    reply += static_cast<char>(code);
    std::lock_guard<std::mutex> lock(session.write_mutex);
    // With code 5 the CONNACK body is 0x00 0x05 and the session then ends; a set drop flag ends it
    // even after code 0.
    return mqtt::send_all(session.fd, mqtt::frame(mqtt::kConnack, 0, reply)) && code == 0 && !drop;
}

// The reply to one SUBSCRIBE; the caller holds the mutex.
SubackReply ScriptedMqttPeer::answer_for(const MqttSubscribeRecord& record) {
    // A script decides the whole reply, including whether it is sent or held. Otherwise each topic
    // gets the policy's code or its requested QoS, so topics at QoS 1 and 0 get 1 and 0.
    if (script_) return script_(record.topics, record.requested_qos);
    SubackReply reply;
    for (size_t i = 0; i < record.topics.size(); ++i) {
        reply.codes.push_back(policy_ ? policy_(record.topics[i], record.requested_qos[i]) : record.requested_qos[i]);
    }
    return reply;
}

void ScriptedMqttPeer::handle_subscribe(Session& session, const std::string& body) {
    MqttSubscribeRecord record;
    record.session = session.number;
    mqtt::BodyReader in(body);
    // A malformed SUBSCRIBE gets no record and no reply.
    if (!in.u16(record.packet_id)) return;
    while (!in.at_end()) {
        std::string topic;
        uint8_t qos = 0;
        if (!in.string(topic) || !in.u8(qos)) return;
        record.topics.push_back(topic);
        record.requested_qos.push_back(qos);
    }
    std::string reply;
    mqtt::put_u16(reply, record.packet_id);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const SubackReply answer = answer_for(record);
        record.answered = answer.send;
        record.granted = answer.codes;
        for (int code : answer.codes) reply += static_cast<char>(code);
        std::vector<std::string> granted;
        // Only sent codes other than 0x80 grant, and topics beyond the code count get nothing:
        // codes 0 and 0x80 for a and b grant only a.
        for (size_t i = 0; i < record.topics.size() && i < answer.codes.size(); ++i) {
            if (answer.send && answer.codes[i] != 0x80) granted.push_back(record.topics[i]);
        }
        subscriptions_.push_back(record);
        changed_.notify_all();
        // An unsent answer is still recorded, with answered false, but grants nothing.
        if (!answer.send) return;
        if (answer.hold) {
            session.held_subacks.emplace_back(mqtt::frame(mqtt::kSuback, 0, reply), std::move(granted));
            return;
        }
        session.granted.insert(granted.begin(), granted.end());
    }
    std::lock_guard<std::mutex> lock(session.write_mutex);
    mqtt::send_all(session.fd, mqtt::frame(mqtt::kSuback, 0, reply));
}

void ScriptedMqttPeer::handle_unsubscribe(Session& session, const std::string& body) {
    mqtt::BodyReader in(body);
    uint16_t packet_id = 0;
    if (!in.u16(packet_id)) return;
    std::vector<std::string> topics;
    while (!in.at_end()) {
        std::string topic;
        if (!in.string(topic)) return;
        topics.push_back(topic);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Grants go before the UNSUBACK, so later publish calls skip these topics.
        for (const std::string& t : topics) session.granted.erase(t);
        unsubscriptions_.push_back(topics);
        changed_.notify_all();
    }
    std::string reply;
    mqtt::put_u16(reply, packet_id);
    std::lock_guard<std::mutex> lock(session.write_mutex);
    mqtt::send_all(session.fd, mqtt::frame(mqtt::kUnsuback, 0, reply));
}

}  // namespace vxstandin
