// ctest-labels: tsan
// ctest-split: cases
// Recovery from broker crashes: a real mosquitto is killed and restarted
// several times while a publisher streams numbered ticks. The library comes
// back after every restart, subscribes again, and misses no number while it
// is connected. How long each recovery took is printed, not asserted. With
// subscriptions changing all the while, no lost connection is reported as a
// refused subscription.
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
#include <string>
#include <vector>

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

    // What came since `since`, for a failure's message: each other event with
    // its time (ms), and how many ticks.
    std::string events_since(Clock::time_point since) {
        std::string text;
        size_t ticks = 0;
        for (const RecordedEvent& e : events.c_events()) {
            if (e.at < since) continue;
            if (e.type == "data.api.Tick") {
                ++ticks;
                continue;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - since).count();
            text += e.type + " at " + std::to_string(ms) + " ms; ";
        }
        return text + std::to_string(ticks) + " ticks";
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
        ASSERT_TRUE(first_tick_after(up, tick_at)) << "since the broker came back: " << events_since(up);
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

// Two threads subscribe and unsubscribe without pause while the broker is
// killed and restarted: the requests that each lost connection cuts short
// are not refusals (no 1202), and the book is subscribed again on the last
// connection.
TEST_F(LiveRecovery, SubscriptionChurnAcrossRestartsIsNeverReportedAsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kRestarts = 5;
#else
    constexpr int kRestarts = 10;
#endif
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_EQ(vxi_start(), 0);
    std::atomic<bool> churning{true};
    auto churn = [&churning](const char* symbols) {
        while (churning.load()) {
            vxi_subscribe(symbols, "tick", false);
            vxi_unsubscribe(symbols, "tick");
        }
    };
    std::thread first(churn, "SZSE.000001,SZSE.000002,SZSE.000003");
    std::thread second(churn, "SHSE.600010,SHSE.600011,SHSE.600012");
    for (int restart = 0; restart < kRestarts; ++restart) {
        const size_t connected = events.count("md-connected");
        const size_t log_mark = library_log_size();
        broker.kill();
        std::this_thread::sleep_for(restart % 2 == 0 ? 100ms : 400ms);
        if (!broker.start_again()) {
            ADD_FAILURE() << "the broker did not start again";
            break;
        }
        if (!events.wait_for([&] { return events.count("md-connected") > connected; }, 30s)) {
            std::string recent;
            const std::vector<std::string> types = events.types();
            for (size_t i = types.size() > 12 ? types.size() - 12 : 0; i < types.size(); ++i) recent += types[i] + " ";
            ADD_FAILURE() << "no connection after restart " << restart << "; recent events: " << recent
                          << "; clients: " << live_client_count() << "\n" << library_log_since(log_mark);
            break;
        }
    }
    churning = false;
    first.join();
    second.join();
    ASSERT_FALSE(HasFailure());

    // The book is subscribed on the connection that is up now.
    ASSERT_TRUE(connect_publisher());
    const size_t ticks_before = events.count("data.api.Tick");
    EXPECT_TRUE(events.wait_for([&] {
        publisher.publish(kTopic, tick_bytes("SHSE.600000", 1.0f, 1));
        return events.count("data.api.Tick") > ticks_before;
    }));

    size_t refused = 0;
    for (const std::string& error : events.errors()) refused += error.rfind("1202|", 0) == 0;
    std::printf("%zu lost connections, %zu events 1202\n", events.count("md-disconnected"), refused);
    EXPECT_EQ(refused, 0u);
}

}  // namespace
