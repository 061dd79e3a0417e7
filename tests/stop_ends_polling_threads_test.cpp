// ctest-labels: tsan
// vxi_stop returns only once the polling thread of vxi_start has ended, so a
// program may return from main right after it; an event callback may call
// vxi_stop itself without waiting for its own thread.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace livetest;

const char kToken[] = "stop-token";

// What the test callback does with a "timer" event; set before each test.
std::atomic<int> g_callback_pause_ms{0};
std::atomic<bool> g_callback_stops{false};
std::atomic<bool> g_callback_entered{false};
std::atomic<bool> g_callback_done{false};
std::atomic<long long> g_stop_in_callback_ms{-1};

void on_event(const char* type, void*, int) {
    if (std::string(type) != "timer") return;
    g_callback_entered.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_callback_pause_ms.load()));
    if (g_callback_stops.load()) {
        const Clock::time_point before = Clock::now();
        vxi_stop();
        g_stop_in_callback_ms.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count());
    }
    g_callback_done.store(true);
}

class StopEndsPolling : public LiveBrokerTest {
protected:
    StopEndsPolling() : LiveBrokerTest(kToken) {}

    void SetUp() override {
        LiveBrokerTest::SetUp();
        if (HasFatalFailure()) return;
        g_callback_pause_ms = 0;
        g_callback_stops = false;
        g_callback_entered = false;
        g_callback_done = false;
        g_stop_in_callback_ms = -1;
        vxi_set_event_callback_pb(nullptr);
        vxi_set_event_callback(on_event);
    }

    void TearDown() override {
        LiveBrokerTest::TearDown();
        vxi_set_event_callback(nullptr);
    }

    // Starts the library and hands its polling thread one "timer" event.
    void start_and_post_timer_event() {
        ASSERT_EQ(vxi_start(), 0);
        ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
        ASSERT_TRUE(Recorder::get().wait_for([] { return g_callback_entered.load(); }));
    }
};

TEST_F(StopEndsPolling, StopReturnsOnceThePollingThreadHasEnded) {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(live_start_loops_running(), 1);
    EXPECT_EQ(vxi_stop(), 0);
    EXPECT_EQ(live_start_loops_running(), 0);

    // The same after a restart.
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(live_start_loops_running(), 1);
    EXPECT_EQ(vxi_stop(), 0);
    EXPECT_EQ(live_start_loops_running(), 0);
}

TEST_F(StopEndsPolling, ACallbackUnderWayHasReturnedWhenStopReturns) {
    g_callback_pause_ms = 300;
    start_and_post_timer_event();
    EXPECT_EQ(vxi_stop(), 0);
    EXPECT_TRUE(g_callback_done.load());
    EXPECT_EQ(live_start_loops_running(), 0);
}

TEST_F(StopEndsPolling, ACallbackMayStopTheLibraryWithoutWaitingForItsOwnThread) {
    g_callback_stops = true;
    start_and_post_timer_event();
    ASSERT_TRUE(Recorder::get().wait_for([] { return g_callback_done.load(); }));
    // Waiting for its own thread would have held the callback for the whole
    // bound of the wait.
    EXPECT_GE(g_stop_in_callback_ms.load(), 0);
    EXPECT_LT(g_stop_in_callback_ms.load(), 2000);
    EXPECT_TRUE(Recorder::get().wait_for([] { return live_start_loops_running() == 0; }));

    // A later stop from another thread still finds nothing running, and a new
    // start polls again.
    EXPECT_EQ(vxi_stop(), 0);
    g_callback_stops = false;
    g_callback_entered = false;
    start_and_post_timer_event();
    EXPECT_EQ(vxi_stop(), 0);
    EXPECT_EQ(live_start_loops_running(), 0);
}

}  // namespace
