// ctest-labels: tsan
// ctest-split: cases
// vxi_stop returns only once the polling thread of vxi_start has ended, so a
// program may return from main right after it; an event callback may call
// vxi_stop itself without waiting for its own thread, and the thread it ended
// is joined by the next start, init or stop. A stop made before vxi_init is
// spent by it; one made after it ends the next vxi_run at once. One stop ends
// every loop that runs when it is made: the polling thread of vxi_start and a
// host's vxi_run beside it, whichever way it is made.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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

// The process's address space in bytes (VmSize).
size_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Mappings shaped like the stack of a thread made with the default
// attributes: a stack stays mapped from its thread's start until the thread
// is joined (and then in a small cache for the next thread), whereas the
// address space also grows when the allocator adds an arena for a new
// thread, once per arena.
size_t thread_stack_mappings() {
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_default_np(&attr) != 0) return 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    size_t count = 0;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0, inode = 0;
        char perms[8] = {};
        char path[2] = {};
        const int fields = std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %lu %1s", &start, &end, perms, &inode, path);
        if (fields == 4 && std::string(perms) == "rw-p" && inode == 0 && end - start == stack) ++count;
    }
    return count;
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

// A host that only ever stops from event callbacks: each stop ends its own
// polling thread without joining it, and the next start joins it, so neither
// threads nor their stacks (a thread's stack stays mapped until it is joined)
// grow with the number of cycles.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kCallbackStopCycles = 30;
#else
constexpr int kCallbackStopCycles = 100;
#endif

TEST_F(StopEndsPolling, ThreadsStoppedFromCallbacksAreJoinedByTheNextStart) {
    g_callback_stops = true;
    auto cycle = [this] {
        g_callback_entered = false;
        g_callback_done = false;
        start_and_post_timer_event();
        ASSERT_TRUE(Recorder::get().wait_for([] { return g_callback_done.load(); }));
        ASSERT_TRUE(Recorder::get().wait_for([] { return live_start_loops_running() == 0; }));
    };
    cycle();  // the first cycle makes what every later one reuses
    const size_t threads_before = thread_count();
    const size_t stacks_before = thread_stack_mappings();
    const size_t bytes_before = address_space_bytes();
    for (int i = 0; i < kCallbackStopCycles && !HasFatalFailure(); ++i) cycle();
    ASSERT_FALSE(HasFatalFailure());
    // At most the thread of the last cycle is still to be joined, a few
    // stacks stay cached, and the threads of the client library may still be
    // ending.
    EXPECT_TRUE(Recorder::get().wait_for([&] { return thread_stack_mappings() <= stacks_before + 6; }))
        << thread_stack_mappings() - stacks_before << " more thread stacks after " << kCallbackStopCycles
        << " cycles";
    EXPECT_TRUE(Recorder::get().wait_for([&] { return thread_count() <= threads_before + 1; }))
        << thread_count() << " threads, " << threads_before << " before";
    std::printf("after %d start/stop-from-callback cycles: %+ld threads, %+ld thread stacks, %+ld KiB of address "
                "space\n",
                kCallbackStopCycles, static_cast<long>(thread_count()) - static_cast<long>(threads_before),
                static_cast<long>(thread_stack_mappings()) - static_cast<long>(stacks_before),
                (static_cast<long>(address_space_bytes()) - static_cast<long>(bytes_before)) / 1024);
}

// vxi_init, vxi_stop (no loop runs), vxi_init, vxi_run: the second init spent
// the stop, so the run polls the new connection until the next stop.
TEST_F(StopEndsPolling, AStopBeforeInitDoesNotEndTheRunAfterIt) {
    ASSERT_EQ(vxi_init(), 0);
    EXPECT_EQ(vxi_stop(), 0);
    ASSERT_EQ(vxi_init(), 0);
    std::atomic<bool> returned{false};
    std::thread host([&returned] {
        vxi_run();
        returned = true;
    });
    ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
    EXPECT_TRUE(Recorder::get().wait_for([] { return g_callback_done.load(); }));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(live_client_count(), 1u);  // the connection of the second init stays
    EXPECT_EQ(vxi_stop(), 0);
    host.join();
    EXPECT_TRUE(returned.load());
}

// A stop made after vxi_init and before vxi_run is not lost: the run ends
// before it polls.
TEST_F(StopEndsPolling, AStopAfterInitEndsTheRunAfterItAtOnce) {
    ASSERT_EQ(vxi_init(), 0);
    EXPECT_EQ(vxi_stop(), 0);
    drain_queue();
    ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
    std::atomic<bool> returned{false};
    std::thread host([&returned] {
        vxi_run();
        returned = true;
    });
    EXPECT_TRUE(Recorder::get().wait_for([&returned] { return returned.load(); }));
    if (!returned.load()) vxi_stop();
    host.join();
    EXPECT_FALSE(g_callback_entered.load());
    EXPECT_EQ(g_message_queue.size(), 1u);  // the event is still queued
}

// ---- One stop ends both kinds of loop ---------------------------------------

// How the stop of a run with both loops is made.
enum class StopBy {
    host_callback,             // an event callback inside the host's vxi_run
    start_thread_callback,     // an event callback on the polling thread of vxi_start
    slow_host_callback,        // the same as host_callback after 300 ms
    slow_start_callback,       // the same as start_thread_callback after 300 ms
    other_thread,              // the test's thread, both loops waiting for events
    other_thread_during_slow,  // the test's thread, while a callback takes 300 ms
};

const char* name_of(StopBy by) {
    switch (by) {
        case StopBy::host_callback: return "host_callback";
        case StopBy::start_thread_callback: return "start_thread_callback";
        case StopBy::slow_host_callback: return "slow_host_callback";
        case StopBy::slow_start_callback: return "slow_start_callback";
        case StopBy::other_thread: return "other_thread";
        case StopBy::other_thread_during_slow: return "other_thread_during_slow";
    }
    return "?";
}

// What the callback of the two loops sees and does. Events (posted by the
// test): "both-hello" marks the loop that takes it as polling and holds it
// until both loops were seen, so two of them reach one loop each;
// "stop-host" / "stop-start" make the targeted loop stop the library (after
// `slow_ms`), and hold the other loop until the target takes its event, so
// that the second of two reaches the target; "slow" takes 300 ms.
struct TwoLoops {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id host;
    bool host_seen = false;
    bool start_seen = false;
    bool stopping = false;  // the targeted loop is about to stop
    bool stop_made = false;
    bool slow_entered = false;
    int slow_ms = 0;

    void note_host(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex);
        host = id;
    }
    bool on_host() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::this_thread::get_id() == host;
    }
    void note(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    }
    // Waits (bounded, so that a broken library cannot hold a loop forever).
    template <typename Done>
    bool wait(Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), done);
    }
};
TwoLoops* g_two_loops = nullptr;

void on_two_loops_event(const char* type, void*, int) {
    TwoLoops& loops = *g_two_loops;
    const bool host = loops.on_host();
    if (std::strcmp(type, "both-hello") == 0) {
        loops.note(host ? loops.host_seen : loops.start_seen);
        loops.wait([&loops] { return loops.host_seen && loops.start_seen; });
    } else if (std::strcmp(type, "stop-host") == 0 || std::strcmp(type, "stop-start") == 0) {
        const bool targeted = host == (std::strcmp(type, "stop-host") == 0);
        if (!targeted) {
            loops.wait([&loops] { return loops.stopping; });
            return;
        }
        loops.note(loops.stopping);
        std::this_thread::sleep_for(std::chrono::milliseconds(loops.slow_ms));
        vxi_stop();
        loops.note(loops.stop_made);
    } else if (std::strcmp(type, "slow") == 0) {
        loops.note(loops.slow_entered);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

class OneStopEndsBothLoops : public LiveBrokerTest, public ::testing::WithParamInterface<StopBy> {
protected:
    OneStopEndsBothLoops() : LiveBrokerTest(kToken) {}

    void SetUp() override {
        LiveBrokerTest::SetUp();
        if (HasFatalFailure()) return;
        g_two_loops = &loops;
        vxi_set_event_callback_pb(nullptr);
        vxi_set_event_callback(on_two_loops_event);
    }

    void TearDown() override {
        end_host_loop();
        LiveBrokerTest::TearDown();
        vxi_set_event_callback(nullptr);
        g_two_loops = nullptr;
    }

    // vxi_start's polling thread and a host thread in vxi_run, both seen
    // polling.
    void run_both_loops() {
        loops.host_seen = loops.start_seen = loops.stopping = loops.stop_made = loops.slow_entered = false;
        host_returned = false;
        // An ended host thread's identifier may come back for a new thread.
        loops.note_host(std::thread::id());
        ASSERT_EQ(vxi_start(), 0);
        host = std::thread([this] {
            loops.note_host(std::this_thread::get_id());
            vxi_run();
            host_returned = true;
        });
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(post_back_single_live_message("both-hello", "", 0));
        ASSERT_TRUE(loops.wait([this] { return loops.host_seen && loops.start_seen; }))
            << "host loop seen: " << loops.host_seen << ", start loop seen: " << loops.start_seen
            << ", vxi_run returned: " << host_returned.load();
    }

    void stop(StopBy by) {
        switch (by) {
            case StopBy::host_callback:
            case StopBy::slow_host_callback:
            case StopBy::start_thread_callback:
            case StopBy::slow_start_callback: {
                const bool slow = by == StopBy::slow_host_callback || by == StopBy::slow_start_callback;
                const bool on_host = by == StopBy::host_callback || by == StopBy::slow_host_callback;
                loops.slow_ms = slow ? 300 : 0;
                for (int i = 0; i < 2; ++i) post_back_single_live_message(on_host ? "stop-host" : "stop-start", "", 0);
                EXPECT_TRUE(loops.wait([this] { return loops.stop_made; }));
                break;
            }
            case StopBy::other_thread:
                vxi_stop();
                break;
            case StopBy::other_thread_during_slow:
                post_back_single_live_message("slow", "", 0);
                EXPECT_TRUE(loops.wait([this] { return loops.slow_entered; }));
                vxi_stop();
                break;
        }
    }

    bool both_loops_ended() {
        return Recorder::get().wait_for([this] { return host_returned.load() && live_start_loops_running() == 0; });
    }

    // A host loop that a stop missed is ended by more stops, so that a
    // failing run does not hang.
    void end_host_loop() {
        if (!host.joinable()) return;
        for (int i = 0; i < 30 && !host_returned.load(); ++i) {
            vxi_stop();
            Recorder::get().wait_for([this] { return host_returned.load(); }, std::chrono::milliseconds(1500));
        }
        if (host_returned.load()) {
            host.join();
        } else {
            host.detach();
        }
    }

    TwoLoops loops;
    std::thread host;
    std::atomic<bool> host_returned{false};
};

TEST_P(OneStopEndsBothLoops, AndNoLoopThatBeginsAfterIt) {
    ASSERT_NO_FATAL_FAILURE(run_both_loops());
    stop(GetParam());
    EXPECT_TRUE(both_loops_ended()) << "vxi_run returned: " << host_returned.load()
                                    << ", polling threads of vxi_start running: " << live_start_loops_running();
    end_host_loop();
    drain_queue();  // a second stop event that no loop took

    // The stop is spent: both loops of the next start run until the next stop.
    ASSERT_NO_FATAL_FAILURE(run_both_loops());
    EXPECT_FALSE(host_returned.load());
    EXPECT_EQ(live_start_loops_running(), 1);
    vxi_stop();
    EXPECT_TRUE(both_loops_ended());
}

INSTANTIATE_TEST_SUITE_P(EachWayOfStopping, OneStopEndsBothLoops,
                         ::testing::Values(StopBy::host_callback, StopBy::start_thread_callback,
                                           StopBy::slow_host_callback, StopBy::slow_start_callback,
                                           StopBy::other_thread, StopBy::other_thread_during_slow),
                         [](const ::testing::TestParamInfo<StopBy>& info) { return name_of(info.param); });

}  // namespace
