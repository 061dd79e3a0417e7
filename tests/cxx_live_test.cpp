// ctest-labels: tsan
// The class interface end to end: a vxdata::Data subclass starts the library
// against a discovery stand-in and a real mosquitto broker, subscribes, and
// receives live ticks and bars through its event methods on the polling
// thread until it stops.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_support.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "platform_server.h"
#include "query_support.h"
#include "vxdata_cxx.h"

namespace {

using namespace std::chrono_literals;

// The broker accepts the library only with this token and the user name below, so connecting at
// all shows that Data set the c++ identity.
const char kToken[] = "class-interface-token";
// The broker user name of a process whose identity the class interface set.
const char kClassInterfaceUser[] = "sdk-lang=c++|sdk-version=3.0.6|sdk-arch=64|sdk-os=linux-x86_64";

// Event methods run on the polling thread; record() changes state under the mutex and wakes the
// test thread waiting in wait_for.
class LiveReceiver : public vxdata::Data {
public:
    explicit LiveReceiver(const char* token) : vxdata::Data(token) {}

    void on_tick(Tick* tick) override {
        record([&] { ticks.push_back(*tick); });
        // Throws after recording, so this tick still counts in ticks and the dispatcher logs
        // exactly one error.
        if (std::string(tick->symbol) == "SZSE.000666") throw std::runtime_error("strategy failed on a tick");
    }
    void on_bar(Bar* bar) override {
        record([&] { bars.push_back(*bar); });
    }
    void on_error(int code, const char* message) override {
        record([&] { errors.push_back(std::to_string(code) + "|" + message); });
    }
    void on_market_data_connected() override {
        record([&] { ++connected; });
    }

    // Checks the predicate under the mutex and returns false if it is still false after 10
    // seconds.
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Tick> ticks;
    std::vector<Bar> bars;
    std::vector<std::string> errors;
    int connected = 0;

private:
    // Notifying while the lock is held makes a waiting predicate see the completed change.
    void record(const std::function<void()>& change) {
        std::lock_guard<std::mutex> lock(mutex);
        change();
        changed.notify_all();
    }
};

TEST(ClassInterfaceLive, StartSubscribeReceiveAndStop) {
    vxstandin::MosquittoBroker broker;
    broker.allow_library(kToken, kClassInterfaceUser);
    ASSERT_TRUE(broker.start());
    vxstandin::PlatformServer platform;
    ASSERT_TRUE(livetest::point_library_at(platform, broker.address()));

    querytest::LogReader log;
    LiveReceiver receiver(kToken);
    // start() returning 0 does not mean connected; the connection is reported later through
    // on_market_data_connected.
    ASSERT_EQ(receiver.start(), 0);
    ASSERT_TRUE(receiver.wait_for([&] { return receiver.connected == 1; }));
    ASSERT_EQ(receiver.subscribe("SHSE.600000,SZSE.000666", "tick", false), 0);
    ASSERT_EQ(receiver.subscribe("SHSE.600000", "1m", false), 0);
    // Waiting for the broker to log the subscription comes before publishing, because a QoS 0
    // message published before the subscription exists is not delivered to it.
    ASSERT_TRUE(broker.wait_for_log("\tpb/data.api.Tick/SZSE/000666 (QoS 0)"));
    // The "1m" frequency is subscribed on the 60s bar topic.
    ASSERT_TRUE(broker.wait_for_log("\tpb/data.api.Bar/60s/SHSE/600000 (QoS 0)"));

    vxstandin::MqttPublisher publisher;
    ASSERT_TRUE(publisher.connect(broker.port(), broker.publisher_user(), broker.publisher_password()));
    // The first tick makes on_tick throw: polling must go on to the next.
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SZSE/000666", livetest::tick_bytes("SZSE.000666", 3.5f, 1)));
    // The seconds and nanoseconds given here arrive as one double, 1700000000.25, in created_at.
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000",
                                  livetest::tick_bytes("SHSE.600000", 10.5f, 1700000000, 250000000)));
    ASSERT_TRUE(publisher.publish("pb/data.api.Bar/60s/SHSE/600000",
                                  livetest::bar_bytes("SHSE.600000", "60s", 11.5f, 1700000040)));
    ASSERT_TRUE(publisher.flush());
    // Two ticks are expected, including the one whose method threw.
    ASSERT_TRUE(receiver.wait_for([&] { return receiver.ticks.size() == 2 && receiver.bars.size() == 1; }));

    {
        // The polling thread may still write these vectors, so they are read under the lock.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        EXPECT_STREQ(receiver.ticks[0].symbol, "SZSE.000666");
        const Tick& tick = receiver.ticks[1];
        EXPECT_STREQ(tick.symbol, "SHSE.600000");
        EXPECT_FLOAT_EQ(tick.price, 10.5f);
        EXPECT_DOUBLE_EQ(tick.created_at, 1700000000.25);
        EXPECT_EQ(tick.last_volume, 7);
        EXPECT_FLOAT_EQ(tick.quotes[0].bid_p, 10.0f);
        EXPECT_EQ(tick.quotes[0].ask_v, 12);
        const Bar& bar = receiver.bars[0];
        EXPECT_STREQ(bar.symbol, "SHSE.600000");
        EXPECT_STREQ(bar.frequency, "60s");
        EXPECT_FLOAT_EQ(bar.close, 11.5f);
        EXPECT_DOUBLE_EQ(bar.eob, 1700000100);
        EXPECT_TRUE(receiver.errors.empty());
    }
    const std::vector<std::string> logged = log.error_messages();
    // The tick that threw is logged exactly once under its event type.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "event method for data.api.Tick threw: strategy failed on a tick"),
              1);

    EXPECT_EQ(receiver.unsubscribe("SZSE.000666", "tick"), 0);
    // stop() is followed by stop_and_settle, so the test ends with the library fully stopped.
    EXPECT_EQ(receiver.stop(), 0);
    EXPECT_TRUE(livetest::stop_and_settle());
}

}  // namespace
