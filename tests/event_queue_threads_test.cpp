// ctest-labels: tsan
// Producers on several threads, one polling thread, and the running flag.
#include "message_queue.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "vxcsdk_session.h"
#include "vxdata_poll_pause.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

void drain_queue() {
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) release_message_payload(msg);
}

struct Tally {
    std::map<int, int> next_seq;  // producer -> next expected sequence number
    int delivered = 0;
    int out_of_order = 0;
};
Tally g_tally;  // touched by the polling thread only

void count_event(const char* type, void* data, int len) {
    if (std::strcmp(type, "load") != 0) return;
    int producer = -1, seq = -1;
    std::string text(static_cast<const char*>(data), static_cast<size_t>(len));
    if (std::sscanf(text.c_str(), "%d:%d", &producer, &seq) != 2) return;
    if (g_tally.next_seq[producer] != seq) ++g_tally.out_of_order;
    g_tally.next_seq[producer] = seq + 1;
    ++g_tally.delivered;
}

TEST(EventQueueThreads, SeveralProducersOneConsumerDeliverEveryEventOnceInOrder) {
    drain_queue();
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb(count_event);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = std::to_string(p) + ":" + std::to_string(i);
                // Every fourth event takes the path of live data; one in a
                // hundred is larger than a pool block.
                if (i % 100 == 99) {
                    std::string big = text;
                    big.resize(2000, ' ');
                    ASSERT_TRUE(post_back_live_message("load", big.data(), static_cast<int>(big.size())));
                } else if (i % 4 == 0) {
                    ASSERT_TRUE(post_back_live_message("load", text.data(), static_cast<int>(text.size())));
                } else {
                    ASSERT_TRUE(post_back_single_live_message("load", text.data(), static_cast<int>(text.size())));
                }
            }
        });
    }
    std::thread consumer([] {
        while (g_tally.delivered < kProducers * kEach) {
            if (vxi_poll() != 0) break;  // a second without events: producers are stuck
        }
    });
    for (std::thread& t : producers) t.join();
    consumer.join();

    EXPECT_EQ(g_tally.delivered, kProducers * kEach);
    EXPECT_EQ(g_tally.out_of_order, 0);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(g_tally.next_seq[p], kEach);
    EXPECT_EQ(g_message_queue.size(), 0u);
    vxi_set_event_callback_pb(nullptr);
}

TEST(EventQueueThreads, EventPostedDuringAWaitEndsItAtOnce) {
    drain_queue();
    std::thread producer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        post_back_single_live_message("late", "x", 1);
    });
    CLiveMessage msg;
    EXPECT_EQ(g_message_queue.pop_front(msg, 30000), 0);
    EXPECT_STREQ(msg.name, "late");
    release_message_payload(msg);
    producer.join();
}

// What vxi_stop relies on to end the waits of the loops it stopped without
// their poll period: a wake-up ends the wait whose end says so, and only that
// one. Another waiter (a loop that began after the stop) goes on waiting for
// the next event instead of returning at once again and again.
bool flag_is_set(const void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); }

TEST(EventQueueThreads, AWakeUpEndsOnlyTheWaitsWhoseEndHasCome) {
    drain_queue();
    std::atomic<bool> stopped{false};
    std::atomic<int> stopped_result{1}, other_result{1};
    std::atomic<int> other_waits{0};
    std::thread stopped_consumer([&] {
        CLiveMessage msg;
        stopped_result = g_message_queue.pop_front(msg, 30000, nullptr, {flag_is_set, &stopped});
    });
    std::thread other_consumer([&] {
        CLiveMessage msg;
        ++other_waits;
        other_result = g_message_queue.pop_front(msg, 30000);
        if (other_result.load() == 0) release_message_payload(msg);
    });
    while (other_waits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are waiting (or about to)
    stopped = true;
    g_message_queue.wake_waiters();
    stopped_consumer.join();
    EXPECT_EQ(stopped_result.load(), -1);
    EXPECT_EQ(other_result.load(), 1);  // still waiting

    ASSERT_TRUE(post_back_single_live_message("queued", "x", 1));
    other_consumer.join();
    EXPECT_EQ(other_result.load(), 0);

    // A wait whose end has come returns at once when nothing is queued, and
    // still takes an event that is.
    CLiveMessage msg;
    EXPECT_EQ(g_message_queue.pop_front(msg, 30000, nullptr, {flag_is_set, &stopped}), -1);
    ASSERT_TRUE(post_back_single_live_message("queued", "x", 1));
    ASSERT_EQ(g_message_queue.pop_front(msg, 30000, nullptr, {flag_is_set, &stopped}), 0);
    EXPECT_STREQ(msg.name, "queued");
    release_message_payload(msg);
}

TEST(EventQueueThreads, AnEventPostedAtTheFrontWhileTheConsumerIsBusyComesNext) {
    drain_queue();
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool holding = false, release = false;
    static std::vector<std::string> order;
    holding = release = false;
    order.clear();
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb([](const char* type, void*, int) {
        std::unique_lock<std::mutex> lock(mutex);
        order.push_back(type);
        if (order.size() == 1) {  // hold the consumer inside its first event
            holding = true;
            changed.notify_all();
            changed.wait(lock, [] { return release; });
        }
    });
    std::thread consumer([] {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(vxi_poll(), 0);
    });
    ASSERT_TRUE(post_back_single_live_message("held", "", 0));
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [] { return holding; });
    }
    ASSERT_TRUE(post_back_single_live_message("back-1", "", 0));
    ASSERT_TRUE(post_back_single_live_message("back-2", "", 0));
    ASSERT_TRUE(post_front_single_live_message("front", "", 0));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    consumer.join();
    vxi_set_event_callback_pb(nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"held", "front", "back-1", "back-2"}));
}

// A consumer that keeps up hands each block back before the producer needs
// another: a long stream runs on a handful of blocks.
TEST(EventQueueThreads, AStreamTheConsumerKeepsUpWithRecyclesAFewBlocks) {
    drain_queue();
    static std::atomic<long> consumed{0};
    static std::set<void*> blocks;  // written by the polling thread only
    consumed = 0;
    blocks.clear();
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb([](const char*, void* data, int) {
        blocks.insert(data);
        ++consumed;
    });
    constexpr long kEvents = 5000;
    std::thread consumer([] {
        while (consumed.load() < kEvents) {
            if (vxi_poll() != 0) break;
        }
    });
    const std::string tick(130, 't');
    for (long i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(post_back_live_message("data.api.Tick", tick.data(), static_cast<int>(tick.size())));
        while (consumed.load() <= i) std::this_thread::yield();
    }
    consumer.join();
    vxi_set_event_callback_pb(nullptr);
    EXPECT_EQ(consumed.load(), kEvents);
    EXPECT_LE(blocks.size(), 8u);
}

// After a stream ends, a consumer with nothing to take waits without using
// the processor: at most a short spin, then it blocks.
TEST(EventQueueThreads, AConsumerLeftWithoutEventsBlocksInsteadOfSpinning) {
    drain_queue();
    std::atomic<bool> started{false};
    double cpu_seconds = -1;
    std::thread consumer([&] {
        CLiveMessage msg;
        for (int i = 0; i < 1000; ++i) {  // a stream: events come back to back
            if (g_message_queue.pop_front(msg, 5000) == 0) release_message_payload(msg);
        }
        started = true;
        timespec before{}, after{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
        EXPECT_EQ(g_message_queue.pop_front(msg, 500), -1);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
        cpu_seconds = static_cast<double>(after.tv_sec - before.tv_sec) +
                      static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(post_back_live_message("data.api.Tick", "x", 1));
    consumer.join();
    EXPECT_TRUE(started.load());
    // Half a second of waiting; a spinning consumer would use most of it.
    EXPECT_LT(cpu_seconds, 0.1);
}

TEST(EventQueueThreads, RunEndsAfterAStop) {
    drain_queue();
    static std::atomic<int> events{0};
    events = 0;
    vxi_set_event_callback([](const char*, void*, int) { ++events; });

    std::thread loop([] { EXPECT_EQ(vxi_run(), 0); });
    post_back_single_live_message("timer", "1000|1", 6);
    while (events.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_sessions.end_current();  // what stopping the library does
    loop.join();

    // A stop made while no loop runs ends the next loop at once, and only
    // that one.
    EXPECT_FALSE(g_sessions.stop_awaits_loop());
    g_sessions.end_current();
    EXPECT_TRUE(g_sessions.stop_awaits_loop());
    EXPECT_EQ(vxi_run(), 0);
    EXPECT_FALSE(g_sessions.stop_awaits_loop());
    std::thread next([] { EXPECT_EQ(vxi_run(), 0); });
    post_back_single_live_message("timer", "1000|1", 6);
    while (events.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_sessions.loops(), 1);
    g_sessions.end_current();
    next.join();
    vxi_set_event_callback(nullptr);
}

TEST(EventQueueThreads, CallbacksCanBeSwappedWhileAnotherThreadPolls) {
    drain_queue();
    static std::atomic<int> first{0}, second{0};
    first = second = 0;
    auto cb_first = [](const char*, void*, int) { ++first; };
    auto cb_second = [](const char*, void*, int) { ++second; };
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done.load()) vxi_poll();
    });
    for (int i = 0; i < 2000; ++i) {
        vxi_set_event_callback(i % 2 ? +cb_first : +cb_second);
        post_back_single_live_message("tick-tock", "x", 1);
    }
    while (g_message_queue.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    poller.join();
    vxi_set_event_callback(nullptr);
    EXPECT_EQ(first.load() + second.load(), 2000);
}

// ---- Pauses of the polling thread --------------------------------------------
// A callback may keep a resource from one event to the next while events come
// back to back; the pause hook says when to let go of it.

std::atomic<int> g_pauses{0};
std::atomic<std::thread::id> g_pause_thread{};
void count_pause() {
    g_pause_thread = std::this_thread::get_id();
    ++g_pauses;
}

// The pause count each callback saw, in the order of the calls.
std::mutex g_seen_mutex;
std::vector<std::pair<char, int>> g_seen;
void note_pause_count(char callback) {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.emplace_back(callback, g_pauses.load());
}
std::vector<std::pair<char, int>> seen_pause_counts() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen;
}

class PollPause : public ::testing::Test {
protected:
    void SetUp() override {
        drain_queue();
        g_pauses = 0;
        g_seen.clear();
        vxdata_set_poll_pause_hook(count_pause);
    }
    void TearDown() override {
        vxdata_set_poll_pause_hook(nullptr);
        vxi_set_event_callback_pb(nullptr);
        vxi_set_event_callback(nullptr);
        drain_queue();
    }
    static void post_events(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(post_back_single_live_message("timer", "1000|1", 6));
    }
};

TEST_F(PollPause, AConsumerRunsTheWaitHookOnItsOwnThreadOnlyWhenItFindsTheQueueEmpty) {
    CLiveMessageQueue queue;
    queue.set_wait_hook(count_pause);
    CLiveMessage msg;
    for (int i = 0; i < 3; ++i) queue.post_back(msg);
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        CLiveMessage out;
        for (int i = 0; i < 4; ++i) {
            if (queue.pop_front(out, 5000) == 0) ++taken;
        }
    });
    // The hook comes before the consumer waits: only then is the last event
    // posted.
    while (g_pauses.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(taken.load(), 3);
    EXPECT_EQ(g_pause_thread.load(), consumer.get_id());
    queue.post_back(msg);
    consumer.join();
    EXPECT_EQ(taken.load(), 4);
    EXPECT_EQ(g_pauses.load(), 1);
}

TEST_F(PollPause, ARunOfEventsHasNoPauseInsideItAndTheLoopPausesWhenItEnds) {
    static std::atomic<int> delivered{0};
    delivered = 0;
    vxi_set_event_callback_pb([](const char*, void*, int) {
        note_pause_count('p');
        if (++delivered == 5) g_sessions.end_current();  // what stopping the library does
    });
    post_events(5);
    std::thread::id loop_thread;
    std::thread loop([&loop_thread] {
        loop_thread = std::this_thread::get_id();
        EXPECT_EQ(vxi_run(), 0);
    });
    loop.join();
    const auto seen = seen_pause_counts();
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& call : seen) EXPECT_EQ(call.second, seen.front().second);
    EXPECT_GT(g_pauses.load(), seen.back().second);
    EXPECT_EQ(g_pause_thread.load(), loop_thread);
}

TEST_F(PollPause, VxiPollPausesBeforeItReturns) {
    vxi_set_event_callback_pb([](const char*, void*, int) { note_pause_count('p'); });
    post_events(2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(vxi_poll(), 0);
        EXPECT_GT(g_pauses.load(), seen_pause_counts().back().second) << "poll " << i;
    }
}

TEST_F(PollPause, TheCCallbackAndASwappedInCallbackComeAfterAPause) {
    static vxi_event_callback_t second = [](const char*, void*, int) { note_pause_count('s'); };
    vxi_set_event_callback_pb([](const char*, void*, int) {
        note_pause_count('p');
        vxi_set_event_callback_pb(second);
    });
    vxi_set_event_callback([](const char*, void*, int) { note_pause_count('c'); });
    post_events(2);
    std::thread poller([] {
        for (int i = 0; i < 2; ++i) EXPECT_EQ(poll_one_event(), 0);
    });
    poller.join();
    const auto seen = seen_pause_counts();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, 'p');
    EXPECT_EQ(seen[1], std::make_pair('c', seen[0].second + 1));
    EXPECT_EQ(seen[2], std::make_pair('s', seen[1].second + 1));
    EXPECT_EQ(seen[3], std::make_pair('c', seen[2].second + 1));
}

}  // namespace
