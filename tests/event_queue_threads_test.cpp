// ctest-labels: tsan
// Producers on several threads, one polling thread, and the running flag.
#include "message_queue.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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

std::atomic<int> g_disconnects{0};
int count_disconnect() {
    ++g_disconnects;
    return 0;
}

TEST(EventQueueThreads, RunEndsWhenTheFlagIsClearedDisconnectsAndRearmsTheFlag) {
    drain_queue();
    set_live_disconnect_hook(count_disconnect);
    g_disconnects = 0;
    static std::atomic<int> events{0};
    events = 0;
    vxi_set_event_callback([](const char*, void*, int) { ++events; });

    std::thread loop([] { EXPECT_EQ(vxi_run(), 0); });
    post_back_single_live_message("timer", "1000|1", 6);
    while (events.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_running = false;  // what stopping the library does
    loop.join();

    EXPECT_EQ(g_disconnects.load(), 1);
    EXPECT_TRUE(g_running.load());

    // A loop that starts with the flag already cleared returns at once, still
    // disconnecting and re-arming the flag.
    g_running = false;
    EXPECT_EQ(vxi_run(), 0);
    EXPECT_EQ(g_disconnects.load(), 2);
    EXPECT_TRUE(g_running.load());

    set_live_disconnect_hook(nullptr);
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

}  // namespace
