/*
 * Drives one blocking MQTT 3.1.1 client session over a loopback socket. connect sends CONNECT and
 * waits for the CONNACK, publish writes QoS 0 PUBLISH packets that get no reply, flush waits for a
 * PINGREQ/PINGRESP round trip, and disconnect sends DISCONNECT and closes the socket. The
 * descriptor fd_ is the only state; -1 means not connected, and publish and flush then return
 * false.
 */
#include "mqtt_publisher.h"

#include "mqtt_wire.h"

#include <unistd.h>

namespace vxstandin {

namespace {
// Bounds each wait for a CONNACK or PINGRESP, so a broker that stays silent for 5 seconds makes
// connect or flush fail.
const std::chrono::milliseconds kReplyTimeout(5000);
}

MqttPublisher::~MqttPublisher() { disconnect(); }

bool MqttPublisher::connect(int port, const std::string& user, const std::string& password,
                            const std::string& client_id) {
    // Closes any earlier connection first, so a second connect on the same object does not leave
    // the old socket open.
    disconnect();
    fd_ = mqtt::connect_loopback(port);
    if (fd_ < 0) return false;
    std::string body;
    mqtt::put_string(body, "MQTT");
    body += static_cast<char>(4);     // protocol level 3.1.1
    body += static_cast<char>(0xc2);  // user name, password, clean session
    mqtt::put_u16(body, 60);
    mqtt::put_string(body, client_id);
    mqtt::put_string(body, user);
    mqtt::put_string(body, password);
    mqtt::Packet reply;
    // Only a two-byte CONNACK whose return code byte is 0 counts as accepted; a send failure, a
    // timeout or any other reply closes the socket, so connected() reports false.
    if (!mqtt::send_all(fd_, mqtt::frame(mqtt::kConnect, 0, body)) ||
        !mqtt::read_packet(fd_, reply, kReplyTimeout) || reply.type != mqtt::kConnack ||
        reply.body.size() != 2 || reply.body[1] != 0) {
        disconnect();
        return false;
    }
    return true;
}

bool MqttPublisher::publish(const std::string& topic, const std::string& payload) {
    if (fd_ < 0) return false;
    std::string body;
    mqtt::put_string(body, topic);
    body += payload;
    return mqtt::send_all(fd_, mqtt::frame(mqtt::kPublish, 0, body));
}

bool MqttPublisher::flush() {
    if (fd_ < 0) return false;
    mqtt::Packet reply;
    return mqtt::send_all(fd_, mqtt::frame(mqtt::kPingreq, 0, "")) &&
           mqtt::read_packet(fd_, reply, kReplyTimeout) && reply.type == mqtt::kPingresp;
}

void MqttPublisher::disconnect() {
    if (fd_ < 0) return;
    mqtt::send_all(fd_, mqtt::frame(mqtt::kDisconnect, 0, ""));
    ::close(fd_);
    fd_ = -1;
}

}  // namespace vxstandin
