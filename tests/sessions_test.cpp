// ctest-labels: tsan
// A session (vxi_init or vxi_start to vxi_stop) owns its live feed, its timer
// worker and its polling loops, and what ends something acts only on what it
// owns: the end of an old loop never drops a newer session's feed, a stop
// waits only for the polling threads it ended, a stop made while no loop runs
// ends exactly one of the loops that begin after it, a stop ends the wait of a
// vxi_start of the session it ends, and a stop of a session by its number
// ends that session and never a later one.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "vxcsdk.h"
#include "vxcsdk_session.h"
#include "vxdata_poll_pause.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace livetest;

const char kToken[] = "sessions-token";

// Callbacks that hold a polling thread: an event "hold" keeps the thread that
// takes it in its callback until the test lets it go. With a target thread
// set, another thread that takes it passes it on (posts it again).
struct Holds {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    int released = 0;  // holds let go so far
    bool targeted = false;
    std::thread::id target;

    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        if (targeted && std::this_thread::get_id() != target) {
            lock.unlock();
            post_back_single_live_message("hold", "", 0);
            return;
        }
        const int mine = ++entered;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released >= mine; });
    }
    void hold_only_on_this_thread() {
        std::lock_guard<std::mutex> lock(mutex);
        targeted = true;
        target = std::this_thread::get_id();
    }
    int entered_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
    }
    void release_all() {
        std::lock_guard<std::mutex> lock(mutex);
        released = entered + 1000;
        changed.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        entered = released = 0;
        targeted = false;
    }
};
Holds g_holds;

void hold_on_hold_event(const char* type, void*, int) {
    if (std::strcmp(type, "hold") == 0) g_holds.hold();
}

class Sessions : public LiveBrokerTest {
protected:
    Sessions() : LiveBrokerTest(kToken) {}

    void SetUp() override {
        LiveBrokerTest::SetUp();
        if (HasFatalFailure()) return;
        g_holds.reset();
        // The recorder keeps the C callback (ticks); the protobuf callback holds.
        vxi_set_event_callback_pb(hold_on_hold_event);
    }

    void TearDown() override {
        g_holds.release_all();
        vxdata_set_poll_pause_hook(nullptr);
        LiveBrokerTest::TearDown();
        for (std::thread* t : {&old_host, &new_host}) {
            if (t->joinable()) t->join();
        }
        events.install();
    }

    // A tick on a topic of the book reaches the C callback.
    bool ticks_arrive() {
        const size_t before = events.ticks().size();
        if (!publisher.connected() && !connect_publisher()) return false;
        return events.wait_for([&] {
            publisher.publish("pb/data.api.Tick/SHSE/600000", tick_bytes("SHSE.600000", 10.5f, 1700000000));
            publisher.flush();
            return events.ticks().size() > before;
        });
    }

    bool broker_saw_subscriptions(size_t n) {
        return broker.wait_for_log("pb/data.api.Tick/SHSE/600000 (QoS 0)", n);
    }

    std::thread old_host;
    std::thread new_host;
};

// ---- The end of an old loop and the next session's feed ---------------------------

enum class OldLoop { host_run, host_run_beside_start };
enum class NewSession { init_and_run, start };

struct SessionCase {
    OldLoop old_loop;
    NewSession next;
    const char* name;
};

class OldLoopEnd : public Sessions, public ::testing::WithParamInterface<SessionCase> {};

// The old session's vxi_run is held in a callback across the stop and the
// next session's start, then ends: the new session's feed stays connected and
// its ticks arrive.
TEST_P(OldLoopEnd, LeavesTheNextSessionsFeedAlone) {
    const SessionCase c = GetParam();
    if (c.old_loop == OldLoop::host_run_beside_start) {
        ASSERT_EQ(vxi_start(), 0);
    } else {
        ASSERT_EQ(vxi_init(), 0);
    }
    std::atomic<bool> old_returned{false};
    old_host = std::thread([&old_returned] {
        g_holds.hold_only_on_this_thread();
        vxi_run();
        old_returned = true;
    });
    ASSERT_TRUE(events.wait_for([&] {
        std::lock_guard<std::mutex> lock(g_holds.mutex);
        return g_holds.targeted && events.count("md-connected") == 1;
    }));
    ASSERT_TRUE(post_back_single_live_message("hold", "", 0));
    ASSERT_TRUE(g_holds.wait_entered(1));  // the host's loop is held

    EXPECT_EQ(vxi_stop(), 0);  // ends the old session; the host's loop is still in its callback
    EXPECT_FALSE(old_returned.load());
    if (c.next == NewSession::start) {
        ASSERT_EQ(vxi_start(), 0);
    } else {
        ASSERT_EQ(vxi_init(), 0);
        new_host = std::thread([] { vxi_run(); });
    }
    ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") == 2; }));
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(broker_saw_subscriptions(1));

    g_holds.release_all();
    old_host.join();  // the old loop has ended
    EXPECT_TRUE(old_returned.load());
    EXPECT_TRUE(ticks_arrive()) << "the new session's feed was dropped";
    EXPECT_EQ(events.count("md-disconnected"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EachOldAndNewSession, OldLoopEnd,
    ::testing::Values(SessionCase{OldLoop::host_run, NewSession::init_and_run, "run_then_init_and_run"},
                      SessionCase{OldLoop::host_run, NewSession::start, "run_then_start"},
                      SessionCase{OldLoop::host_run_beside_start, NewSession::start, "start_and_run_then_start"}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// ---- A stop waits only for the polling threads it ended --------------------------------

std::atomic<long> g_pauses{0};
void count_pause() { ++g_pauses; }

// An old polling thread of vxi_start is held in a callback while one thread
// stops the library and another starts it again. The stop returns once the
// old thread has ended; the new session's polling thread, which it does not
// wait for, waits for events meanwhile instead of polling without end.
TEST_F(Sessions, AStopDoesNotWaitForAPollingThreadThatBeganAfterIt) {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_TRUE(post_back_single_live_message("hold", "", 0));
    ASSERT_TRUE(g_holds.wait_entered(1));

    const uint64_t session = g_sessions.current();
    std::atomic<bool> stop_returned{false};
    std::thread stopper([&stop_returned] {
        vxi_stop();
        stop_returned = true;
    });
    ASSERT_TRUE(events.wait_for([&] { return !g_sessions.is_current(session); }));
    ASSERT_EQ(vxi_start(), 0);  // a new session, with a polling thread of its own
    ASSERT_EQ(live_start_loops_running(), 2);

    vxdata_set_poll_pause_hook(count_pause);  // every poll that finds the queue empty
    g_pauses = 0;
    g_holds.release_all();
    ASSERT_TRUE(events.wait_for([&] { return stop_returned.load(); }, std::chrono::seconds(20)));
    const long pauses = g_pauses.load();
    stopper.join();
    vxdata_set_poll_pause_hook(nullptr);
    // The new thread waits a poll period at a time; polling without waiting
    // finds the queue empty many thousands of times a second.
    EXPECT_LT(pauses, 100) << "the new session's polling thread polled without waiting";
    EXPECT_EQ(live_start_loops_running(), 1);  // the new session's thread runs on
}

// A stop ends the wait of a vxi_start for the first connection of the session
// that the stop ends: it returns -1 well before its 10 seconds.
TEST_F(Sessions, AStopEndsTheWaitOfAStartOfItsSession) {
    broker.stop();
    std::atomic<int> started{1};
    std::atomic<bool> returned{false};
    std::thread starter([&] {
        started = vxi_start();
        returned = true;
    });
    // The start has made its session's feed, which keeps failing to connect.
    ASSERT_TRUE(events.wait_for([&] { return live_client_count() >= 1; }));
    vxi_stop();
    const bool in_time = events.wait_for([&] { return returned.load(); }, std::chrono::seconds(8));
    starter.join();
    EXPECT_TRUE(in_time) << "vxi_start waited out its 10 seconds";
    EXPECT_EQ(started.load(), -1);
    EXPECT_EQ(live_start_loops_running(), 0);
}

// ---- The caller's idle hook in the waits of vxi_start and vxi_stop -------------------------

// Count their calls on the thread that set them. The first asks to end the
// wait at the third; the second too, but not before the session's feed is
// made (a start's discovery, which comes first, runs the hook as well).
thread_local int t_idle_calls = 0;
int end_wait_at_third_call() { return ++t_idle_calls >= 3 ? 1 : 0; }
int end_wait_at_third_call_with_feed() { return ++t_idle_calls >= 3 && live_client_count() >= 1 ? 1 : 0; }

// Runs `call` on a thread of its own with `hook` set there as its idle hook;
// its result and the idle hook's calls.
std::pair<int, int> with_idle_hook(int (*call)(), vxdata_poll_idle_hook_t hook) {
    std::pair<int, int> result{0, 0};
    std::thread caller([&result, call, hook] {
        vxdata_set_poll_idle_hook(hook);
        result.first = call();
        vxdata_set_poll_idle_hook(nullptr);
        result.second = t_idle_calls;
    });
    caller.join();
    return result;
}

// With the broker down, the idle hook ends the wait of vxi_start for its
// connection, not its 10 seconds: -1, no polling thread, and the session
// goes on (its feed keeps trying) until a stop.
TEST_F(Sessions, TheCallersIdleHookEndsTheWaitOfAStart) {
    broker.stop();
    const Clock::time_point begun = Clock::now();
    const std::pair<int, int> start = with_idle_hook(vxi_start, end_wait_at_third_call_with_feed);
    EXPECT_EQ(start.first, -1);
    EXPECT_GE(start.second, 3);
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(8)) << "the start waited out its 10 seconds";
    EXPECT_EQ(live_start_loops_running(), 0);
    EXPECT_GE(live_client_count(), 1u) << "the session's feed went with the start";
}

// A callback holds the polling thread of vxi_start; the idle hook ends the
// stop's wait for that thread: the stop returns with its session ended and
// the thread finishes its callback behind it.
TEST_F(Sessions, TheCallersIdleHookEndsTheWaitOfAStopForAThreadItEnded) {
    ASSERT_EQ(vxi_start(), 0);
    const uint64_t session = g_sessions.current();
    ASSERT_TRUE(post_back_single_live_message("hold", "", 0));
    ASSERT_TRUE(g_holds.wait_entered(1));

    const std::pair<int, int> stop = with_idle_hook(vxi_stop, end_wait_at_third_call);
    EXPECT_EQ(stop.first, 0);
    EXPECT_EQ(stop.second, 3);
    EXPECT_FALSE(g_sessions.is_current(session));
    EXPECT_EQ(live_start_loops_running(), 1);  // still in its callback
    g_holds.release_all();
    EXPECT_TRUE(events.wait_for([] { return live_start_loops_running() == 0; }));
}

// ---- Stopping one session by its number ------------------------------------------------------

// The session that vxi_start joined, the one a loop runs in, and a stop of
// an old session after a new one began: the new one runs on and its ticks
// arrive.
TEST_F(Sessions, StoppingAnOldSessionLeavesTheNewOneRunning) {
    std::thread([] {  // a thread that joined none, and runs no loop
        EXPECT_EQ(vxdata_last_joined_session(), VXDATA_NO_SESSION);
        EXPECT_EQ(vxdata_polling_loop_session(), VXDATA_NO_SESSION);
    }).join();
    ASSERT_EQ(vxi_start(), 0);
    const uint64_t old_session = vxdata_last_joined_session();
    EXPECT_EQ(old_session, g_sessions.current());
    EXPECT_EQ(vxi_stop(), 0);
    ASSERT_EQ(vxi_start(), 0);
    const uint64_t new_session = vxdata_last_joined_session();
    EXPECT_EQ(new_session, g_sessions.current());
    EXPECT_NE(new_session, old_session);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(broker_saw_subscriptions(1));

    EXPECT_EQ(vxdata_stop_session(old_session, 1), 0);
    EXPECT_EQ(vxdata_stop_session(VXDATA_NO_SESSION, 1), 0);
    EXPECT_TRUE(g_sessions.is_current(new_session));
    EXPECT_EQ(live_start_loops_running(), 1);
    EXPECT_TRUE(ticks_arrive()) << "the new session was stopped";
}

// Stopping the current session by its number ends it as vxi_stop does: its
// polling thread has ended when the call returns and its feed is dropped.
TEST_F(Sessions, StoppingTheCurrentSessionEndsItAsAStopDoes) {
    ASSERT_EQ(vxi_start(), 0);
    const uint64_t session = vxdata_last_joined_session();
    EXPECT_EQ(vxdata_stop_session(session, 1), 1);
    EXPECT_FALSE(g_sessions.is_current(session));
    EXPECT_EQ(live_start_loops_running(), 0);
    EXPECT_EQ(g_work.thread_count(), 0u);
    EXPECT_TRUE(live_wait_idle(std::chrono::seconds(15)));
    EXPECT_EQ(live_client_count(), 0u);
    const uint64_t after = g_sessions.current();
    EXPECT_EQ(vxdata_stop_session(session, 1), 0);  // ended already: nothing
    EXPECT_EQ(g_sessions.current(), after);
}

// With wait 0 the stop returns at once, the session ended, while a callback
// of its polling thread still runs; with wait it waits for that thread (its
// idle hook runs meanwhile and here cuts the wait short).
TEST_F(Sessions, AStopOfASessionWaitsForItsBusyPollingThreadOnlyWhenAskedTo) {
    for (const int wait : {0, 1}) {
        SCOPED_TRACE("wait " + std::to_string(wait));
        g_holds.reset();
        ASSERT_EQ(vxi_start(), 0);
        const uint64_t session = vxdata_last_joined_session();
        ASSERT_TRUE(post_back_single_live_message("hold", "", 0));
        ASSERT_TRUE(g_holds.wait_entered(1));

        t_idle_calls = 0;
        const vxdata_poll_idle_hook_t outer = vxdata_set_poll_idle_hook(end_wait_at_third_call);
        EXPECT_EQ(vxdata_stop_session(session, wait), 1);
        vxdata_set_poll_idle_hook(outer);
        EXPECT_EQ(t_idle_calls, wait != 0 ? 3 : 0);
        EXPECT_FALSE(g_sessions.is_current(session));
        EXPECT_EQ(live_start_loops_running(), 1);  // still in its callback
        g_holds.release_all();
        ASSERT_TRUE(events.wait_for([] { return live_start_loops_running() == 0; }));
    }
}

// An exit request of an old session's callback: a polling thread's callback
// is held across the stop of its session and the start of the next one,
// then stops the session its loop runs in. That session has ended: the new
// one runs on. A callback of the new session's polling thread then stops its
// own session, waiting as vxi_stop does (for no thread: it runs on one).
std::atomic<uint64_t> g_loop_session{VXDATA_NO_SESSION};
std::atomic<int> g_old_stop_answer{-1};
std::atomic<int> g_own_stop_answer{-1};

void stop_own_session(const char* type, void*, int) {
    if (std::strcmp(type, "hold") == 0) {
        g_loop_session = vxdata_polling_loop_session();
        g_holds.hold();
        g_old_stop_answer = vxdata_stop_session(g_loop_session.load(), 0);
    } else if (std::strcmp(type, "stop-own") == 0) {
        g_loop_session = vxdata_polling_loop_session();
        g_own_stop_answer = vxdata_stop_session(g_loop_session.load(), 1);
    }
}

TEST_F(Sessions, ACallbackStopsItsOwnSessionAndNoLaterOne) {
    vxi_set_event_callback_pb(stop_own_session);
    g_old_stop_answer = -1;
    g_own_stop_answer = -1;
    ASSERT_EQ(vxi_start(), 0);
    const uint64_t old_session = vxdata_last_joined_session();
    ASSERT_TRUE(post_back_single_live_message("hold", "", 0));
    ASSERT_TRUE(g_holds.wait_entered(1));
    EXPECT_EQ(g_loop_session.load(), old_session);

    EXPECT_EQ(vxdata_stop_session(old_session, 0), 1);  // the callback still holds its thread
    ASSERT_EQ(vxi_start(), 0);
    const uint64_t new_session = vxdata_last_joined_session();
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(broker_saw_subscriptions(1));

    g_holds.release_all();
    ASSERT_TRUE(events.wait_for([] { return g_old_stop_answer.load() != -1; }));
    EXPECT_EQ(g_old_stop_answer.load(), 0);
    EXPECT_TRUE(g_sessions.is_current(new_session));
    EXPECT_TRUE(ticks_arrive()) << "the old session's callback stopped the new session";
    EXPECT_TRUE(events.wait_for([] { return live_start_loops_running() == 1; }));

    ASSERT_TRUE(post_back_single_live_message("stop-own", "", 0));
    ASSERT_TRUE(events.wait_for([] { return g_own_stop_answer.load() != -1; }));
    EXPECT_EQ(g_own_stop_answer.load(), 1);
    EXPECT_EQ(g_loop_session.load(), new_session);
    EXPECT_FALSE(g_sessions.is_current(new_session));
    EXPECT_TRUE(events.wait_for([] { return live_start_loops_running() == 0; }));
}

// ---- A stop made while no loop runs ------------------------------------------------------
// No server needed: the loops only poll the queue.

// Four threads begin vxi_run together after a stop that no loop saw: the
// stop ends exactly one of them (before it polls); the other three poll, each
// held by an event, until the next stop.
TEST(StopWhileNoLoopRuns, EndsExactlyOneOfTheLoopsThatBeginTogether) {
    constexpr int kLoops = 4;
    constexpr int kRounds = 20;
    drain_queue();
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb(hold_on_hold_event);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        g_holds.reset();
        for (int i = 0; i < kLoops; ++i) ASSERT_TRUE(post_back_single_live_message("hold", "", 0));
        vxi_stop();
        std::atomic<bool> go{false};
        std::atomic<int> returned{0};
        std::vector<std::thread> loops;
        for (int i = 0; i < kLoops; ++i) {
            loops.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                vxi_run();
                ++returned;
            });
        }
        go = true;
        // Every loop either ended without polling or holds an event.
        EXPECT_TRUE(Recorder::get().wait_for([&] { return g_holds.entered_count() + returned.load() == kLoops; }));
        EXPECT_EQ(returned.load(), 1);
        EXPECT_EQ(g_holds.entered_count(), kLoops - 1);
        g_holds.release_all();
        vxi_stop();  // ends the three that run
        for (std::thread& t : loops) t.join();
        EXPECT_EQ(returned.load(), kLoops);
        drain_queue();
    }
    vxi_set_event_callback_pb(nullptr);
}

// A vxi_init spends a stop that no loop saw, also when it fails: the vxi_run
// that follows it runs.
TEST(StopWhileNoLoopRuns, AnInitThatFailsSpendsItToo) {
    vxi_set_serv_addr("127.0.0.1:1");  // nothing listens: discovery fails
    vxi_stop();
    ASSERT_TRUE(g_sessions.stop_awaits_loop());
    EXPECT_NE(vxi_init(), 0);
    EXPECT_FALSE(g_sessions.stop_awaits_loop());
}

}  // namespace
