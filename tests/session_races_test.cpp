// ctest-labels: tsan
// ctest-split: cases
// A session is made and ended whole: vxi_init and vxi_start calls made on
// several threads at once join one session with one live feed, and a stop
// that races an init or a start leaves nothing of the session it ended
// running once one more stop has returned, whichever of them came first.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "rendezvous.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace livetest;

const char kToken[] = "session-races-token";
const char kTopic[] = "pb/data.api.Tick/SHSE/600000";

enum class Begin { init, start };

int begin_session(Begin how) { return how == Begin::init ? vxi_init() : vxi_start(); }

std::string name_of(Begin how) { return how == Begin::init ? "init" : "start"; }

class SessionRaces : public LiveBrokerTest, public ::testing::WithParamInterface<Begin> {
protected:
    SessionRaces() : LiveBrokerTest(kToken) {}

    void SetUp() override {
        LiveBrokerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
        // Discovery is done once here: the first discovery of a process holds
        // concurrent inits back one after the other, later ones do not.
        ASSERT_EQ(vxi_init(), 0);
        ASSERT_TRUE(stop_and_settle());
    }

    void TearDown() override {
        end_publishing();
        if (host.joinable()) {
            vxi_stop();
            host.join();
        }
        LiveBrokerTest::TearDown();
    }

    // Ticks on the book's topic every millisecond until end_publishing().
    void publish_ticks() {
        ASSERT_TRUE(connect_publisher());
        publishing = true;
        ticker = std::thread([this] {
            const std::string tick = tick_bytes("SHSE.600000", 10.5f, 1700000000);
            while (publishing.load()) {
                publisher.publish(kTopic, tick);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void end_publishing() {
        publishing = false;
        if (ticker.joinable()) ticker.join();
    }

    // After the last stop: no worker thread, no client of the library left,
    // and no event queued in a while (a leftover feed gets a tick, a leftover
    // worker a timer event, every millisecond).
    void expect_nothing_of_the_session_runs() {
        EXPECT_EQ(g_work.thread_count(), 0u);
        EXPECT_TRUE(live_wait_idle(15s));
        EXPECT_EQ(live_client_count(), 0u) << "a client outlived the stop";
        drain_queue();
        CLiveMessage msg;
        if (g_message_queue.pop_front(msg, 100) == 0) {
            ADD_FAILURE() << "an event came after the stop: " << msg.name;
            release_message_payload(msg);
        }
    }

    std::thread host;  // the host's vxi_run after vxi_init
    std::thread ticker;
    std::atomic<bool> publishing{false};
};

// Three threads begin a session at the same moment after a stop: one feed
// connects once, and nothing disconnects it.
TEST_P(SessionRaces, ConcurrentBeginsShareOneFeed) {
    const Begin how = GetParam();
    constexpr int kThreads = 3;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(stop_and_settle());
        if (host.joinable()) host.join();
        drain_queue();
        events.clear();

        Rendezvous together(kThreads);
        std::atomic<int> failed{0};
        std::vector<std::thread> beginners;
        for (int i = 0; i < kThreads; ++i) {
            beginners.emplace_back([&] {
                together.arrive_and_wait();
                if (begin_session(how) != 0) ++failed;
            });
        }
        for (std::thread& t : beginners) t.join();
        EXPECT_EQ(failed.load(), 0);
        if (how == Begin::init) host = std::thread([] { vxi_run(); });
        EXPECT_EQ(live_client_count(), 1u) << "more than one feed";

        // A tick's round trip through the broker: by then any second feed
        // would have connected and taken the client identifier over.
        if (!publisher.connected()) {
            ASSERT_TRUE(connect_publisher());
        }
        ASSERT_TRUE(events.wait_for([&] {
            publisher.publish(kTopic, tick_bytes("SHSE.600000", 10.5f, 1700000000));
            publisher.flush();
            return !events.ticks().empty();
        }));
        EXPECT_EQ(events.count("md-connected"), 1u);
        EXPECT_EQ(events.count_errors(connection_lost()), 0u);
        EXPECT_EQ(events.count("md-disconnected"), 0u);
    }
}

// One thread begins a session while another stops the library 0 to 8 ms
// later; then one more stop. Whatever the order, nothing of either session
// runs on: no worker, no client, no event. Each round begins right after a
// session's stop, as a program that restarts the library does: the begin
// then waits for the dropped client to go before it makes its own, and the
// racing stop falls into that wait.
TEST_P(SessionRaces, AStopRacingABeginLeavesNothingRunningAfterOneMoreStop) {
    const Begin how = GetParam();
    constexpr int kRounds = 18;
    vxi_set_timer(1);  // a leftover worker would post every millisecond
    publish_ticks();
    for (int round = 0; round < kRounds; ++round) {
        const int delay_ms = round % 9;
        SCOPED_TRACE("round " + std::to_string(round) + ", stop after " + std::to_string(delay_ms) + " ms");
        ASSERT_EQ(vxi_init(), 0);
        vxi_stop();
        std::thread beginner([how] { begin_session(how); });
        std::thread stopper([delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            vxi_stop();
        });
        beginner.join();
        stopper.join();
        EXPECT_EQ(vxi_stop(), 0);
        expect_nothing_of_the_session_runs();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(InitAndStart, SessionRaces, ::testing::Values(Begin::init, Begin::start),
                         [](const ::testing::TestParamInfo<Begin>& info) { return name_of(info.param); });

}  // namespace
