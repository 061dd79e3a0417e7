// ctest-labels: tsan
// Recovery from broker crashes: a real mosquitto is killed and restarted
// several times while a publisher streams numbered ticks. The library comes
// back after every restart, subscribes again, and misses no number while it
// is connected. How long each recovery took is printed, not asserted.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

using namespace livetest;

const char kToken[] = "recovery-token";
const char kTopic[] = "pb/data.api.Tick/SHSE/600000";

// Publishes ticks numbered 1, 2, ... (the number is the tick's time in
// seconds) about once a millisecond, reconnecting whenever the broker is
// gone.
class NumberedStream {
public:
    // The broker's port and publisher account, read once: a restart rewrites
    // them (with the same values) on the test's thread.
    explicit NumberedStream(const vxstandin::MosquittoBroker& broker)
        : port_(broker.port()), user_(broker.publisher_user()), password_(broker.publisher_password()) {}
    ~NumberedStream() { stop(); }

    void start() { thread_ = std::thread([this] { run(); }); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        vxstandin::MqttPublisher publisher;
        int64_t number = 0;
        while (!done_) {
            if (!publisher.connected() && !publisher.connect(port_, user_, password_)) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (!publisher.publish(kTopic, tick_bytes("SHSE.600000", 1.0f, ++number))) publisher.disconnect();
            std::this_thread::sleep_for(1ms);
        }
    }

    const int port_;
    const std::string user_;
    const std::string password_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class LiveRecovery : public LiveBrokerTest {
protected:
    LiveRecovery() : LiveBrokerTest(kToken) {}

    // The tick numbers received while connected, one list per connection.
    std::vector<std::vector<int64_t>> numbers_per_connection() {
        std::vector<std::vector<int64_t>> spans;
        const std::vector<Tick> ticks = events.ticks();
        size_t next_tick = 0;
        for (const RecordedEvent& e : events.c_events()) {
            if (e.type == "md-connected") spans.emplace_back();
            if (e.type == "data.api.Tick" && next_tick < ticks.size()) {
                const int64_t number = static_cast<int64_t>(ticks[next_tick++].created_at);
                if (!spans.empty()) spans.back().push_back(number);
            }
        }
        return spans;
    }

    // When the first tick after `since` arrived.
    bool first_tick_after(Clock::time_point since, Clock::time_point& at) {
        return events.wait_for([&] {
            for (const RecordedEvent& e : events.c_events()) {
                if (e.type == "data.api.Tick" && e.at >= since) {
                    at = e.at;
                    return true;
                }
            }
            return false;
        });
    }
};

// Outages of different lengths, each followed by two seconds of broker (more
// in a sanitizer build, whose threads run slower): the library must be back,
// subscribed, within every one of these windows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kWindow = 3000ms;
#else
constexpr auto kWindow = 2000ms;
#endif

TEST_F(LiveRecovery, EveryRestartIsRecoveredWithNoTickMissedWhileConnected) {
    const std::vector<std::chrono::milliseconds> outages = {1500ms, 400ms, 1000ms};
    const auto window = kWindow;
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_EQ(vxi_start(), 0);
    NumberedStream stream(broker);
    stream.start();
    Clock::time_point first;
    ASSERT_TRUE(first_tick_after(Clock::now(), first));
    std::this_thread::sleep_for(500ms);

    std::vector<double> recovery_ms;
    for (size_t restart = 0; restart < outages.size(); ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        broker.kill();
        std::this_thread::sleep_for(outages[restart]);
        ASSERT_TRUE(broker.start_again());
        const Clock::time_point up = Clock::now();
        std::this_thread::sleep_until(up + window);
        Clock::time_point tick_at;
        ASSERT_TRUE(first_tick_after(up, tick_at));
        EXPECT_LT(tick_at, up + window) << "the broker's window was missed";
        recovery_ms.push_back(std::chrono::duration<double, std::milli>(tick_at - up).count());
    }
    stream.stop();

    std::printf("broker up -> first tick (ms):");
    for (double ms : recovery_ms) std::printf(" %.0f", ms);
    std::printf("\n");

    const std::vector<std::vector<int64_t>> spans = numbers_per_connection();
    ASSERT_EQ(spans.size(), outages.size() + 1);
    for (size_t s = 0; s < spans.size(); ++s) {
        SCOPED_TRACE("connection " + std::to_string(s));
        ASSERT_FALSE(spans[s].empty()) << "no tick on this connection";
        for (size_t i = 1; i < spans[s].size(); ++i) {
            ASSERT_EQ(spans[s][i], spans[s][i - 1] + 1) << "gap after tick " << spans[s][i - 1];
        }
    }
    EXPECT_EQ(events.count("md-disconnected"), outages.size());
}

}  // namespace
