// A scripted MQTT broker for the cases a real broker cannot be made to
// produce: it records every CONNECT exactly as sent (client identifier, user
// name, password, keep-alive, flags) and when it came, answers CONNECT with a
// chosen return code (or accepts and drops at once), answers each topic of a
// SUBSCRIBE with what a policy says (0x80 refuses it) or a whole SUBSCRIBE
// with what a script says (any number of codes, no SUBACK at all, or a
// SUBACK held back until the test releases it), publishes to sessions on
// request and drops them on request.
// MQTT 3.1 and 3.1.1, QoS 0, one thread per session, 127.0.0.1 only.
//
//   vxstandin::ScriptedMqttPeer peer;
//   peer.set_suback_policy([](const std::string& topic, int) {
//       return topic.find("SZSE") != std::string::npos ? 0x80 : 0; });
//   ASSERT_TRUE(peer.start());
//   server.set_service_address("ds-live-sub", peer.address());
//   ... peer.wait_for_connects(1); peer.connects()[0].user_name ...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxstandin {

struct MqttConnectRecord {
    std::chrono::steady_clock::time_point at;  // when the CONNECT arrived
    std::string protocol_name;  // "MQTT" (3.1.1) or "MQIsdp" (3.1)
    int protocol_level = 0;
    uint8_t flags = 0;
    bool clean_session = false;
    int keep_alive = 0;
    std::string client_id;
    bool has_will = false;
    bool has_user_name = false;
    bool has_password = false;
    std::string user_name;
    std::string password;
};

struct MqttSubscribeRecord {
    size_t session = 0;  // 1 for the first connection the peer accepted, and so on
    uint16_t packet_id = 0;
    std::vector<std::string> topics;
    std::vector<int> requested_qos;
    std::vector<int> granted;  // the codes of the SUBACK, as many as it held
    bool answered = true;      // false when no SUBACK was sent
};

// What the peer answers to one SUBSCRIBE under a script: the return codes of
// the SUBACK, however many, or no SUBACK at all. A held SUBACK goes out at
// release_held_subacks().
struct SubackReply {
    bool send = true;
    std::vector<int> codes;
    bool hold = false;
};

class ScriptedMqttPeer {
public:
    using SubackPolicy = std::function<int(const std::string& topic, int requested_qos)>;
    using SubackScript =
        std::function<SubackReply(const std::vector<std::string>& topics, const std::vector<int>& requested_qos)>;

    ScriptedMqttPeer();
    ~ScriptedMqttPeer();  // stops
    ScriptedMqttPeer(const ScriptedMqttPeer&) = delete;
    ScriptedMqttPeer& operator=(const ScriptedMqttPeer&) = delete;

    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string address() const;  // "127.0.0.1:<port>"

    // CONNACK return code for every later CONNECT (0 accepts; others refuse
    // and close the session).
    void set_connack_code(int code);
    // Accept every later CONNECT and close the session right after the
    // CONNACK (a broker that drops every connection at once).
    void set_drop_after_connack(bool drop);
    // Granted value per topic; the default grants the requested QoS.
    void set_suback_policy(SubackPolicy policy);
    // Answers whole SUBSCRIBEs instead of the per-topic policy while set
    // (null: back to the policy). Topic i counts as granted when code i
    // exists and is not 0x80.
    void set_suback_script(SubackScript script);

    std::vector<MqttConnectRecord> connects() const;
    std::vector<MqttSubscribeRecord> subscriptions() const;
    std::vector<std::vector<std::string>> unsubscriptions() const;
    bool wait_for_connects(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_subscriptions(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_unsubscriptions(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_records();

    // Sends a QoS 0 PUBLISH to every accepted session that was granted
    // exactly this topic; returns the number of sessions sent to.
    size_t publish(const std::string& topic, const std::string& payload);
    // Sends the SUBACKs held so far on the open sessions, in the order they
    // were held; their granted topics count as granted from then on. Returns
    // the number sent.
    size_t release_held_subacks();
    // Closes every open session (the client sees a lost connection).
    void drop_connections();
    size_t open_sessions() const;
    // The number of the newest session that is still open (0: none).
    size_t newest_open_session() const;
    // Every connection accepted so far, open or closed.
    size_t accepted_sessions() const;

private:
    struct Session;
    SubackReply answer_for(const MqttSubscribeRecord& record);
    void accept_loop();
    void serve(std::shared_ptr<Session> session);
    bool handle_connect(Session& session, const std::string& body);
    void handle_subscribe(Session& session, const std::string& body);
    void handle_unsubscribe(Session& session, const std::string& body);
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int connack_code_ = 0;
    bool drop_after_connack_ = false;
    SubackPolicy policy_;
    SubackScript script_;
    std::vector<MqttConnectRecord> connects_;
    std::vector<MqttSubscribeRecord> subscriptions_;
    std::vector<std::vector<std::string>> unsubscriptions_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::vector<std::thread> session_threads_;
};

}  // namespace vxstandin
