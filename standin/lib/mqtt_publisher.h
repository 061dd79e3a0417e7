// A minimal blocking MQTT 3.1.1 publisher for tests: connect with a user
// name and password, publish with QoS 0, and flush (a ping round trip, after
// which the broker has read every earlier publish).
#pragma once

#include <string>

namespace vxstandin {

class MqttPublisher {
public:
    MqttPublisher() = default;
    ~MqttPublisher();  // disconnects
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects to 127.0.0.1:port; true when the broker accepted (CONNACK 0).
    bool connect(int port, const std::string& user, const std::string& password,
                 const std::string& client_id = "vx-test-publisher");
    bool publish(const std::string& topic, const std::string& payload);
    bool flush();
    void disconnect();
    bool connected() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace vxstandin
