// Fixture of the tests that run the library against a real broker: a
// mosquitto on a free loopback port that admits the library with the test's
// token, a discovery stand-in pointing "ds-live-sub" at it, a publisher for
// the test's ticks and the recorder behind both event callbacks. Each test
// ends with the library stopped and settled, its queue drained and its
// subscription book empty.
#pragma once

#include "live_support.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <string>

namespace livetest {

// Releases every event still queued; how many there were.
inline size_t drain_queue() {
    size_t n = 0;
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) {
        release_message_payload(msg);
        ++n;
    }
    return n;
}

class LiveBrokerTest : public ::testing::Test {
protected:
    explicit LiveBrokerTest(std::string token) : token(std::move(token)) {}

    void SetUp() override {
        broker.allow_library(token);
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(point_library_at(platform, broker.address()));
        vxi_set_token(token.c_str());
        g_subscribe_manage.remove_all();
        events.install();
        events.clear();
    }

    void TearDown() override {
        EXPECT_TRUE(stop_and_settle());
        drain_queue();
        g_subscribe_manage.remove_all();
    }

    bool connect_publisher() {
        return publisher.connect(broker.port(), broker.publisher_user(), broker.publisher_password());
    }

    const std::string token;
    Recorder& events = Recorder::get();
    vxstandin::MosquittoBroker broker;
    vxstandin::PlatformServer platform;
    vxstandin::MqttPublisher publisher;
};

}  // namespace livetest
