// A live tick travels from the MQTT receive thread to the callbacks without
// a heap allocation of its own once the queue, the payload pool and the
// converters are warm: an allocation per tick on the receive thread slows it
// down, and a slow receive thread makes the broker drop ticks.
//
// This program replaces the global operator new to count the C++ heap
// allocations made while a window is open (by any thread).
#include "live_support.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
thread_local bool t_not_counted = false;  // a thread whose allocations are not the library's

void* counted_allocation(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed) && !t_not_counted) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(size == 0 ? 1 : size);
}

void counted_release(void* p) { std::free(p); }

// Counts the allocations that `work` and the threads it drives make.
template <typename Work>
long allocations_during(Work work) {
    g_allocations = 0;
    g_counting = true;
    work();
    g_counting = false;
    return g_allocations.load();
}

}  // namespace

#include "replaced_new.h"

namespace {

using namespace livetest;

void drain_queue() {
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) release_message_payload(msg);
}

std::atomic<long> g_ticks_seen{0};
void count_tick_record(const char* type, void*, int len) {
    if (std::strcmp(type, "data.api.Tick") == 0 && len == static_cast<int>(sizeof(Tick))) ++g_ticks_seen;
}
void count_tick_bytes(const char* type, void*, int) {
    if (std::strcmp(type, "data.api.Tick") == 0) ++g_ticks_seen;
}

TEST(LiveTickAllocations, PostingAndPollingATickAllocatesNothingOnceWarm) {
    drain_queue();
    vxi_set_event_callback(count_tick_record);
    vxi_set_event_callback_pb(count_tick_bytes);
    const std::string tick = tick_bytes("SHSE.600000", 10.5f, 1700000000, 250000000);
    auto post_and_poll = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(post_back_live_message("data.api.Tick", tick.data(), static_cast<int>(tick.size())));
            ASSERT_EQ(vxi_poll(), 0);
        }
    };
    post_and_poll(100);  // warm-up
    g_ticks_seen = 0;
    EXPECT_EQ(allocations_during([&] { post_and_poll(1000); }), 0);
    EXPECT_EQ(g_ticks_seen.load(), 2000);  // both callbacks saw every tick
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb(nullptr);
}

TEST(LiveTickAllocations, AStreamFromTheBrokerCostsNoAllocationPerTick) {
    const char token[] = "alloc-token";
    vxstandin::MosquittoBroker broker;
    vxstandin::PlatformServer platform;
    vxstandin::MqttPublisher publisher;
    broker.allow_library(token);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(point_library_at(platform, broker.address()));
    vxi_set_token(token);
    g_subscribe_manage.remove_all();
    vxi_set_event_callback(count_tick_record);
    vxi_set_event_callback_pb(count_tick_bytes);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_TRUE(publisher.connect(broker.port(), broker.publisher_user(), broker.publisher_password()));
    const std::string tick = tick_bytes("SHSE.600000", 10.5f, 1700000000, 250000000);
    const std::string topic = "pb/data.api.Tick/SHSE/600000";

    // Warm-up: publish until ticks come through (the subscription is made
    // after the connect), then let a few hundred more fill the caches.
    g_ticks_seen = 0;
    ASSERT_TRUE(Recorder::get().wait_for([&] {
        publisher.publish(topic, tick);
        return g_ticks_seen.load() > 0;
    }));
    auto stream = [&](long n) {
        const long target = g_ticks_seen.load() + 2 * n;
        for (long i = 0; i < n; ++i) ASSERT_TRUE(publisher.publish(topic, tick));
        ASSERT_TRUE(publisher.flush());
        ASSERT_TRUE(Recorder::get().wait_for([&] { return g_ticks_seen.load() >= target; }));
    };
    stream(300);

    constexpr long kTicks = 1000;
    // The test's own publishing allocates; only the library's threads count.
    t_not_counted = true;
    const long allocations = allocations_during([&] { stream(kTicks); });
    t_not_counted = false;
    // Nothing per tick; a little slack for what the client library's own
    // threads or the test's waiting may allocate now and then.
    EXPECT_LT(allocations, kTicks / 10);

    EXPECT_TRUE(stop_and_settle());
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb(nullptr);
    g_subscribe_manage.remove_all();
    drain_queue();
}

}  // namespace
