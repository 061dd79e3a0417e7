// A broker nobody listens for: vxi_start gives up after its 10 seconds.
#include "live_support.h"
#include "message_queue.h"
#include "mqtt_wire.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

namespace {

using namespace livetest;

TEST(LiveUnreachableBroker, StartReturnsMinusOneAfterTenSecondsWithTheFailuresQueued) {
    vxstandin::PlatformServer platform;
    // Held for the whole test: a port that was merely free a moment ago can be
    // taken by a broker of a test running in parallel.
    const vxstandin::mqtt::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    ASSERT_TRUE(point_library_at(platform, "127.0.0.1:" + std::to_string(closed.port())));
    vxi_set_token("any");

    const size_t log_start = library_log().size();
    Clock::time_point before = Clock::now();
    EXPECT_EQ(vxi_start(), -1);
    EXPECT_GE(Clock::now() - before, 9500ms);
    EXPECT_EQ(live_start_loops_running(), 0);
    EXPECT_TRUE(stop_and_settle());
    EXPECT_EQ(live_client_count(), 0u);

    // Nothing polled: the failures wait in the queue, one event and one ERROR
    // line per failed attempt.
    size_t failures = 0;
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) {
        std::string payload(static_cast<const char*>(msg.data), static_cast<size_t>(msg.len));
        EXPECT_STREQ(msg.name, "error");
        failures += payload == connect_failed();
        release_message_payload(msg);
    }
    EXPECT_GE(failures, 3u);
    // Growing pauses: a client retrying without pause would fail thousands of
    // times in 10 seconds.
    EXPECT_LE(failures, 20u);
    EXPECT_EQ(count_of(library_log().substr(log_start),
                       "[ERROR] connect live server fail, start connect to msg server ..."),
              failures);
}

}  // namespace
