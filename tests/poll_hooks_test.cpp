// ctest-labels: tsan
// The hooks through which a callback keeps something per polling thread: the
// idle hook that a thread's polls run while they wait, and the end hook that a
// polling thread of vxi_start runs before it ends.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "vxcsdk.h"
#include "vxcsdk_session.h"
#include "vxcsdk_live.h"
#include "vxdata_poll_pause.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace livetest;

// ---- The idle hook ------------------------------------------------------------

std::mutex g_idle_mutex;
std::vector<std::thread::id> g_idle_threads;  // thread of each call
std::atomic<int> g_idle_end_at{0};            // the call that ends the wait; 0: none
std::atomic<int> g_idle_post_at{0};           // the call that posts an event; 0: none

int idle_calls() {
    std::lock_guard<std::mutex> lock(g_idle_mutex);
    return static_cast<int>(g_idle_threads.size());
}

int on_idle() {
    int call = 0;
    {
        std::lock_guard<std::mutex> lock(g_idle_mutex);
        g_idle_threads.push_back(std::this_thread::get_id());
        call = static_cast<int>(g_idle_threads.size());
    }
    if (call == g_idle_post_at.load()) post_back_single_live_message("timer", "1000|1", 6);
    return call == g_idle_end_at.load() ? 1 : 0;
}

int other_idle_hook() { return 0; }

std::atomic<int> g_delivered{0};
void count_event(const char*, void*, int) { ++g_delivered; }

class PollIdleHook : public ::testing::Test {
protected:
    void SetUp() override {
        drain_queue();
        g_idle_threads.clear();
        g_idle_end_at = 0;
        g_idle_post_at = 0;
        g_delivered = 0;
        vxi_set_event_callback(nullptr);
        vxi_set_event_callback_pb(count_event);
    }
    void TearDown() override {
        vxi_set_event_callback_pb(nullptr);
        drain_queue();
    }
};

TEST_F(PollIdleHook, AWaitRunsTheHookOnItsOwnThreadAndEndsWhenItSaysSo) {
    g_idle_end_at = 3;
    std::thread::id poller_id;
    int status = 0;
    std::thread poller([&] {
        poller_id = std::this_thread::get_id();
        EXPECT_EQ(vxdata_set_poll_idle_hook(on_idle), nullptr);
        status = vxi_poll();
        EXPECT_EQ(vxdata_set_poll_idle_hook(nullptr), on_idle);
    });
    poller.join();
    // The third call ended the wait, well before the poll period of 1 s
    // would have (three periods of 50 ms); no event came.
    EXPECT_EQ(status, -1);
    EXPECT_EQ(g_delivered.load(), 0);
    std::lock_guard<std::mutex> lock(g_idle_mutex);
    ASSERT_EQ(g_idle_threads.size(), 3u);
    for (const auto& id : g_idle_threads) EXPECT_EQ(id, poller_id);
}

TEST_F(PollIdleHook, AnEventThatTheHookCausesComesOutOfTheSameWait) {
    g_idle_post_at = 2;
    int status = -1;
    std::thread poller([&] {
        vxdata_set_poll_idle_hook(on_idle);
        status = vxi_poll();
        vxdata_set_poll_idle_hook(nullptr);
    });
    poller.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(g_delivered.load(), 1);
    EXPECT_EQ(idle_calls(), 2);
}

TEST_F(PollIdleHook, TheHookBelongsToTheThreadThatSetItAndANestedPollPutsTheOuterOneBack) {
    // Set here, not on the thread that polls: that thread's wait is not cut
    // into periods.
    vxdata_set_poll_idle_hook(on_idle);
    std::thread poller([] {
        EXPECT_EQ(vxdata_set_poll_idle_hook(other_idle_hook), nullptr);
        EXPECT_EQ(vxdata_set_poll_idle_hook(nullptr), other_idle_hook);
        EXPECT_EQ(vxi_poll(), -1);
    });
    poller.join();
    EXPECT_EQ(idle_calls(), 0);
    EXPECT_EQ(vxdata_set_poll_idle_hook(nullptr), on_idle);
}

// ---- Ending one vxi_run alone ---------------------------------------------------

std::atomic<int> g_run_events{0};
std::atomic<int> g_end_run_at{0};    // the event on which the callback ends its run
std::atomic<int> g_nest_run_at{0};   // the event on which the callback runs vxi_run again
std::atomic<int> g_end_answer{-1};   // what vxdata_end_run_on_this_thread answered

void end_run_on_event(const char*, void*, int) {
    const int event = ++g_run_events;
    if (event == g_nest_run_at.load()) {
        EXPECT_EQ(vxi_run(), 0);
    }
    if (event == g_end_run_at.load()) {
        g_end_answer = vxdata_end_run_on_this_thread();
        g_end_run_at = 0;
    }
}

class EndRunAlone : public ::testing::Test {
protected:
    void SetUp() override {
        drain_queue();
        g_run_events = 0;
        g_end_run_at = 0;
        g_nest_run_at = 0;
        g_end_answer = -1;
        vxi_set_event_callback(nullptr);
        vxi_set_event_callback_pb(end_run_on_event);
    }
    void TearDown() override {
        vxi_set_event_callback_pb(nullptr);
        drain_queue();
    }
    static void post_timers(int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
        }
    }
};

TEST_F(EndRunAlone, ACallbackEndsItsOwnRunAndTheRestStaysQueued) {
    post_timers(5);
    g_end_run_at = 2;
    EXPECT_EQ(vxi_run(), 0);
    EXPECT_EQ(g_end_answer.load(), 1);
    EXPECT_EQ(g_run_events.load(), 2);
    EXPECT_EQ(g_message_queue.size(), 3u);
    EXPECT_EQ(g_sessions.loops(), 0);
    EXPECT_EQ(vxi_poll(), 0);  // the next poll takes up where the run ended
    EXPECT_EQ(g_run_events.load(), 3);
}

TEST_F(EndRunAlone, ANestedRunEndsAloneAndTheOuterOneGoesOn) {
    post_timers(4);
    g_nest_run_at = 1;  // the outer run's first event runs the inner one
    g_end_run_at = 2;   // the inner run's first event ends it
    std::thread outer([] {
        EXPECT_EQ(vxi_run(), 0);  // ended by the stop below
    });
    ASSERT_TRUE(Recorder::get().wait_for([] { return g_run_events.load() == 4; }));
    EXPECT_EQ(g_sessions.loops(), 1);
    g_sessions.end_current();
    outer.join();
    EXPECT_EQ(g_end_answer.load(), 1);
}

int end_run_while_idle() { return vxdata_end_run_on_this_thread(); }

TEST_F(EndRunAlone, TheIdleHookEndsTheRunWhileItWaits) {
    vxdata_set_poll_idle_hook(end_run_while_idle);
    EXPECT_EQ(vxi_run(), 0);
    vxdata_set_poll_idle_hook(nullptr);
    EXPECT_EQ(g_run_events.load(), 0);
}

TEST_F(EndRunAlone, OnAThreadWithoutARunItDoesNothing) {
    EXPECT_EQ(vxdata_end_run_on_this_thread(), 0);
    post_timers(1);
    std::thread run([] { EXPECT_EQ(vxi_run(), 0); });
    ASSERT_TRUE(Recorder::get().wait_for([] { return g_run_events.load() == 1; }));
    g_sessions.end_current();  // the run went on until the stop
    run.join();
}

// A callback of a loop that a stop has ended polls again: its vxi_poll waits
// for an event as any poll does (its idle hook runs), instead of returning at
// once again and again. Only the loop's own polls end with the loop.
std::atomic<int> g_nested_idle_calls{0};
int end_nested_wait() { return ++g_nested_idle_calls; }

void poll_again_after_stop(const char*, void*, int) {
    g_sessions.end_current();
    const vxdata_poll_idle_hook_t outer = vxdata_set_poll_idle_hook(end_nested_wait);
    EXPECT_EQ(vxi_poll(), -1);
    vxdata_set_poll_idle_hook(outer);
}

TEST_F(EndRunAlone, APollInsideALoopThatAStopEndedStillWaits) {
    vxi_set_event_callback_pb(poll_again_after_stop);
    g_nested_idle_calls = 0;
    post_timers(1);
    EXPECT_EQ(vxi_run(), 0);
    EXPECT_EQ(g_nested_idle_calls.load(), 1);
}

// ---- The end hook of the polling threads of vxi_start -------------------------

const char kToken[] = "poll-hooks-token";

std::mutex g_end_mutex;
std::set<std::thread::id> g_event_threads;  // start threads that delivered an event
std::vector<std::thread::id> g_ended_threads;
std::atomic<int> g_start_thread_answers{0};  // events on which the thread knew it was one

void note_event_thread(const char*, void*, int) {
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_event_threads.insert(std::this_thread::get_id());
    if (vxdata_on_start_polling_thread() == 1) ++g_start_thread_answers;
}

void note_end() {
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_ended_threads.push_back(std::this_thread::get_id());
}

class PollThreadEndHook : public LiveBrokerTest {
protected:
    PollThreadEndHook() : LiveBrokerTest(kToken) {}

    void SetUp() override {
        LiveBrokerTest::SetUp();
        if (HasFatalFailure()) return;
        g_event_threads.clear();
        g_ended_threads.clear();
        g_start_thread_answers = 0;
        vxi_set_event_callback(nullptr);
        vxi_set_event_callback_pb(note_event_thread);
        vxdata_set_poll_thread_end_hook(note_end);
    }

    void TearDown() override {
        vxdata_set_poll_thread_end_hook(nullptr);
        LiveBrokerTest::TearDown();
        events.install();
    }
};

TEST_F(PollThreadEndHook, EachPollingThreadOfStartRunsItOnItselfBeforeTheStopReturns) {
    EXPECT_EQ(vxdata_on_start_polling_thread(), 0);
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(vxi_start(), 0);
    constexpr int kEvents = 50;
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
    ASSERT_TRUE(Recorder::get().wait_for([] { return g_start_thread_answers.load() >= kEvents; }));
    EXPECT_EQ(vxi_stop(), 0);
    std::lock_guard<std::mutex> lock(g_end_mutex);
    ASSERT_EQ(g_ended_threads.size(), 2u);
    EXPECT_NE(g_ended_threads[0], g_ended_threads[1]);
    EXPECT_NE(g_ended_threads[0], std::this_thread::get_id());
    for (const auto& id : g_event_threads) {
        EXPECT_NE(std::find(g_ended_threads.begin(), g_ended_threads.end(), id), g_ended_threads.end());
    }
}

std::atomic<int> g_end_answer_on_start_thread{-1};
void try_to_end_run(const char*, void*, int) { g_end_answer_on_start_thread = vxdata_end_run_on_this_thread(); }

// Only a stop ends the loop of a polling thread of vxi_start.
TEST_F(PollThreadEndHook, APollingThreadOfStartCannotBeEndedAlone) {
    vxi_set_event_callback_pb(try_to_end_run);
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
    ASSERT_TRUE(Recorder::get().wait_for([] { return g_end_answer_on_start_thread.load() != -1; }));
    EXPECT_EQ(g_end_answer_on_start_thread.load(), 0);
    EXPECT_EQ(live_start_loops_running(), 1);
    EXPECT_EQ(vxi_stop(), 0);
    EXPECT_EQ(live_start_loops_running(), 0);
}

TEST_F(PollThreadEndHook, AThreadOfTheHostThatPollsIsNoneOfThem) {
    ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
    std::thread host([] { EXPECT_EQ(vxi_poll(), 0); });
    host.join();
    EXPECT_EQ(g_start_thread_answers.load(), 0);
    EXPECT_TRUE(g_ended_threads.empty());
}

}  // namespace
