// ctest-labels: tsan
// Callbacks of the client library at any time and in any order, against a
// real broker: a callback that comes after its handle is gone finds nothing
// to do, and a connection lost while (or before) its connect is handled
// leaves the feed's state and events in the right order.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "vxcsdk_session.h"

#include <MQTTAsync.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace livetest;

const char kToken[] = "callbacks-token";
const char kTopic[] = "pb/data.api.Tick/SHSE/600000";

// What the test hook does: at `g_trigger` (once), either keep the context of
// the callback, or run the connection-lost callback of the same handle on
// another thread and wait until it has returned.
enum class HookAction { keep_context, run_lost_callback };
std::atomic<LiveCallbackPoint> g_trigger{LiveCallbackPoint::message_entered};
std::atomic<HookAction> g_action{HookAction::keep_context};
std::atomic<bool> g_fired{false};
std::atomic<void*> g_kept_context{nullptr};

void test_hook(LiveCallbackPoint point, void* context) {
    if (point != g_trigger.load() || g_fired.exchange(true)) return;
    if (g_action.load() == HookAction::keep_context) {
        g_kept_context.store(context);
        return;
    }
    std::thread lost([context] { on_mqtt_connlost(context, nullptr); });
    lost.join();
}

class LiveCallbacks : public LiveBrokerTest {
protected:
    LiveCallbacks() : LiveBrokerTest(kToken) {}

    void SetUp() override {
        LiveBrokerTest::SetUp();
        g_fired = false;
        g_kept_context = nullptr;
    }

    void TearDown() override {
        LiveBrokerTest::TearDown();
        live_set_callback_hook(nullptr);
    }

    void arm(LiveCallbackPoint point, HookAction action) {
        g_trigger = point;
        g_action = action;
        g_fired = false;
        live_set_callback_hook(&test_hook);
    }

    // Event types other than ticks, with the payload for "error" events.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const RecordedEvent& e : events.c_events()) {
            if (e.type != "data.api.Tick") out.push_back(e.type == "error" ? e.payload : e.type);
        }
        return out;
    }

    // Ticks published from now on reach the callbacks (published again
    // until one does: the broker may not have the subscription yet).
    bool ticks_arrive() {
        const size_t before = events.ticks().size();
        const Clock::time_point deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if (!publisher.connected() && !connect_publisher()) return false;
            if (!publisher.publish(kTopic, tick_bytes("SHSE.600000", 1, 1)) || !publisher.flush()) return false;
            if (events.wait_for([&] { return events.ticks().size() > before; }, 200ms)) return true;
        }
        return false;
    }
};

// Text of a client library's message and topic, allocated as it allocates
// them (the arrival callback frees both).
MQTTAsync_message* library_message(const std::string& payload) {
    auto* message = static_cast<MQTTAsync_message*>(MQTTAsync_malloc(sizeof(MQTTAsync_message)));
    const MQTTAsync_message initial = MQTTAsync_message_initializer;
    *message = initial;
    message->payload = MQTTAsync_malloc(payload.size());
    std::memcpy(message->payload, payload.data(), payload.size());
    message->payloadlen = static_cast<int>(payload.size());
    return message;
}

char* library_text(const std::string& text) {
    auto* copy = static_cast<char*>(MQTTAsync_malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A callback held back at its entry (a thread of the client library that
// was descheduled there) comes only after the handle it names was dropped
// and destroyed: it finds nothing to do, touches nothing of the handle, and
// posts nothing.
TEST_F(LiveCallbacks, CallbacksThatComeAfterTheirHandleIsDestroyedDoNothing) {
    arm(LiveCallbackPoint::message_entered, HookAction::keep_context);
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(ticks_arrive());
    void* const context = g_kept_context.load();
    ASSERT_NE(context, nullptr);

    ASSERT_TRUE(stop_and_settle());  // the handle is dropped and destroyed
    ASSERT_EQ(live_client_count(), 0u);
    drain_queue();
    events.clear();

    std::thread late([context] {
        const std::string payload = tick_bytes("SHSE.600000", 2, 2);
        EXPECT_EQ(on_mqtt_msgarrvd(context, library_text(kTopic), static_cast<int>(std::strlen(kTopic)),
                                   library_message(payload)),
                  1);
        on_mqtt_connlost(context, nullptr);
        MQTTAsync_successData connected;
        std::memset(&connected, 0, sizeof connected);
        on_mqtt_connect(context, &connected);
    });
    late.join();
    EXPECT_EQ(g_message_queue.size(), 0u);
    EXPECT_EQ(live_client_count(), 0u);
}

// The client library reports a lost connection while, or before, the connect
// callback of the same handle is handled: the events come out as for a
// connection that was made and then lost (or as for a failed attempt, when
// the connect was not announced yet), the feed does not stay online on the
// handle that is gone, and it reconnects and delivers on a new one.
TEST_F(LiveCallbacks, AConnectionLostDuringOrBeforeItsConnectLeavesStateAndEventsRight) {
    struct Case {
        const char* what;
        LiveCallbackPoint point;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"lost while the connect is announced", LiveCallbackPoint::connect_announcing,
         {"md-connected", connection_lost(), "md-disconnected", "md-connected"}},
        {"lost before the connect is handled", LiveCallbackPoint::connect_entered,
         {connect_failed(), "md-connected"}},
    };
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        arm(c.point, HookAction::run_lost_callback);
        events.clear();
        if (live_start_loops_running() == 0) {
            ASSERT_EQ(vxi_start(), 0);
        } else {
            // A new feed; the polling thread goes on.
            _vxi_destroy_connection();
            ASSERT_EQ(vxi_connect(g_sessions.current()), 0);
        }
        const size_t connects = c.events.size() == 4 ? 2 : 1;
        ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") >= connects; }, 20s))
            << testing::PrintToString(seen());
        ASSERT_TRUE(ticks_arrive());
        EXPECT_EQ(seen(), c.events);
        EXPECT_TRUE(g_fired.load());
        events.clear();
    }
}

}  // namespace
