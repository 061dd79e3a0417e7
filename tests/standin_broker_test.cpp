// The stand-in broker itself: a start counts only when the broker it started
// is the program listening on the port, whoever else listens there.
#include <gtest/gtest.h>
#include <unistd.h>

#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "mqtt_wire.h"

namespace {

using vxstandin::MosquittoBroker;
using vxstandin::MqttPublisher;

// Another program's listener on a loopback port, for as long as it lives.
struct ForeignListener {
    explicit ForeignListener(int wanted_port = 0) { fd = vxstandin::mqtt::listen_loopback(wanted_port, port); }
    ~ForeignListener() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    int port = 0;
};

TEST(StandinBroker, AStartedBrokerAcceptsThePublisherAtOnce) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MqttPublisher publisher;
    EXPECT_TRUE(publisher.connect(broker.port(), broker.publisher_user(), broker.publisher_password()));
}

TEST(StandinBroker, AStartOnAPortThatAnotherProgramListensOnFails) {
    ForeignListener other;
    ASSERT_GE(other.fd, 0);
    MosquittoBroker broker;
    EXPECT_FALSE(broker.start(other.port));
    EXPECT_FALSE(broker.running());
}

TEST(StandinBroker, AStartAgainOnAPortTakenDuringAnOutageFails) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    broker.stop();
    ForeignListener other(broker.port());
    ASSERT_GE(other.fd, 0);
    EXPECT_FALSE(broker.start_again());
    EXPECT_FALSE(broker.running());
}

}  // namespace
