// ctest-labels: tsan
// ctest-split: cases
// The live feed end to end against a real mosquitto broker: start, stream,
// subscriptions, outages, stops and restarts.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace livetest;

// Only this token is admitted by the fixture's broker; WrongTokenIsRefusedAndEveryAttemptReported
// replaces it with another to be refused.
const char kToken[] = "live-token-1";

class LiveFeed : public LiveBrokerTest {
protected:
    LiveFeed() : LiveBrokerTest(kToken) {}

    // Waits until the broker has logged `n` subscriptions of a topic after
    // the first `mark` bytes of its log (the log survives restarts).
    bool broker_saw_subscription(const std::string& topic, size_t n = 1, size_t mark = 0) {
        // The tab before the topic and the " (QoS 0)" after it anchor both ends, so a topic that
        // is a prefix or suffix of a longer one is not counted for it.
        const std::string needle = "\t" + topic + " (QoS 0)";
        return events.wait_for([&] {
            std::string log = broker.log_text();
            // Counting starts at `mark` so subscriptions logged before a broker restart are
            // skipped; min() keeps substr from throwing when `mark` lies past the end of the log.
            return count_of(log.substr(std::min(mark, log.size())), needle) >= n;
        });
    }
};

TEST_F(LiveFeed, StartStreamsTicksAndBarsToBothCallbacksUntilUnsubscribed) {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") == 1; }));

    // Symbols are comma-separated, so one call subscribes two tick topics.
    ASSERT_EQ(vxi_subscribe("SHSE.600000,SZSE.000001", "tick", false), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "1m", false), 0);
    // Published messages reach only subscriptions the broker already holds, so publishing waits
    // until the broker has logged them; "1m" appears as the 60s bar topic.
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Tick/SZSE/000001"));
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Bar/60s/SHSE/600000"));

    // The last argument adds nanoseconds: 1700000000 s plus 250000000 ns gives the created_at of
    // 1700000000.25 checked below.
    const std::string tick1 = tick_bytes("SHSE.600000", 10.5f, 1700000000, 250000000);
    const std::string tick2 = tick_bytes("SZSE.000001", 20.25f, 1700000001);
    const std::string bar1 = bar_bytes("SHSE.600000", "60s", 11.5f, 1700000040);
    ASSERT_TRUE(connect_publisher());
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000", tick1));
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SZSE/000001", tick2));
    ASSERT_TRUE(publisher.publish("pb/data.api.Bar/60s/SHSE/600000", bar1));
    ASSERT_TRUE(publisher.flush());
    ASSERT_TRUE(events.wait_for([&] { return events.ticks().size() == 2 && events.bars().size() == 1; }));

    std::vector<Tick> ticks = events.ticks();
    EXPECT_STREQ(ticks[0].symbol, "SHSE.600000");
    EXPECT_FLOAT_EQ(ticks[0].price, 10.5f);
    EXPECT_DOUBLE_EQ(ticks[0].created_at, 1700000000.25);
    EXPECT_DOUBLE_EQ(ticks[0].cum_volume, 1000);
    // Volumes and quote values not passed here are the ones tick_bytes fills in; only the first
    // quote level is set, so level 1 stays zero.
    EXPECT_EQ(ticks[0].last_volume, 7);
    EXPECT_FLOAT_EQ(ticks[0].quotes[0].bid_p, 10.0f);
    EXPECT_EQ(ticks[0].quotes[0].ask_v, 12);
    EXPECT_EQ(ticks[0].quotes[1].bid_v, 0);
    EXPECT_STREQ(ticks[1].symbol, "SZSE.000001");
    Bar bar = events.bars()[0];
    EXPECT_STREQ(bar.symbol, "SHSE.600000");
    EXPECT_STREQ(bar.frequency, "60s");
    EXPECT_FLOAT_EQ(bar.close, 11.5f);
    EXPECT_DOUBLE_EQ(bar.bob, 1700000040);
    // eob is 60 seconds after bob for a "60s" bar: 1700000040 + 60 = 1700000100.
    EXPECT_DOUBLE_EQ(bar.eob, 1700000100);
    EXPECT_DOUBLE_EQ(bar.volume, 500);

    // The protobuf callback gets the published bytes unchanged and in publish order, tagged with
    // their type.
    std::vector<std::string> live_bytes;
    for (const RecordedEvent& e : events.pb_events()) {
        if (e.type == "data.api.Tick" || e.type == "data.api.Bar") live_bytes.push_back(e.type + ":" + e.payload);
    }
    EXPECT_EQ(live_bytes, (std::vector<std::string>{"data.api.Tick:" + tick1, "data.api.Tick:" + tick2,
                                                    "data.api.Bar:" + bar1}));

    ASSERT_EQ(vxi_unsubscribe("SZSE.000001", "tick"), 0);
    ASSERT_EQ(vxi_unsubscribe("SHSE.600000", "1m"), 0);
    // Unsubscribing a symbol that was never subscribed still returns 0; the last check shows the
    // broker never heard of it.
    ASSERT_EQ(vxi_unsubscribe("SZSE.999999", "tick"), 0);
    // One request or two (the second call's may join the first's); nothing
    // for a topic the broker never held.
    ASSERT_TRUE(broker.wait_for_log("\tpb/data.api.Tick/SZSE/000001\n"));
    ASSERT_TRUE(broker.wait_for_log("\tpb/data.api.Bar/60s/SHSE/600000\n"));
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SZSE/000001", tick2));
    ASSERT_TRUE(publisher.publish("pb/data.api.Bar/60s/SHSE/600000", bar1));
    // Published last, this SHSE tick marks the point by which the unsubscribed topics would have
    // arrived.
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000", tick1));
    ASSERT_TRUE(publisher.flush());
    // The broker keeps one publisher's order: once the last tick is in, the
    // unsubscribed ones would have come before it.
    ASSERT_TRUE(events.wait_for([&] { return events.ticks().size() == 3; }));
    // The third tick is SHSE.600000, so the repeated SZSE tick was not delivered.
    EXPECT_STREQ(events.ticks()[2].symbol, "SHSE.600000");
    EXPECT_EQ(events.bars().size(), 1u);
    EXPECT_EQ(g_subscribe_manage.topic_list(), (std::list<std::string>{"pb/data.api.Tick/SHSE/600000"}));
    EXPECT_EQ(count_of(broker.log_text(), "SZSE/999999"), 0u);
}

TEST_F(LiveFeed, SubscriptionsBeforeInitAndBeforeTheFirstConnectAreDelivered) {
    // With the broker down, the first connect of vxi_init fails.
    broker.stop();
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);  // no client yet
    ASSERT_EQ(vxi_init(), 0);                                     // connecting, broker down
    ASSERT_EQ(vxi_subscribe("SZSE.000001", "60s", false), 0);    // client exists, not connected
    // vxi_run serves as the host's loop on its own thread; vxi_stop below ends it before the join.
    std::thread host([] { vxi_run(); });

    // Waiting for a failed attempt makes sure the subscription above was made while the client
    // existed but was not connected.
    ASSERT_TRUE(events.wait_for([&] { return events.count_errors(connect_failed()) >= 1; }));
    ASSERT_TRUE(broker.start_again());
    ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") == 1; }));
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Bar/60s/SZSE/000001"));
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Tick/SHSE/600000"));

    ASSERT_TRUE(connect_publisher());
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000", tick_bytes("SHSE.600000", 1, 1)));
    ASSERT_TRUE(publisher.publish("pb/data.api.Bar/60s/SZSE/000001", bar_bytes("SZSE.000001", "60s", 2, 60)));
    ASSERT_TRUE(publisher.flush());
    EXPECT_TRUE(events.wait_for([&] { return events.ticks().size() == 1 && events.bars().size() == 1; }));

    vxi_stop();
    host.join();
}

TEST_F(LiveFeed, BrokerOutageReportsLossRetriesWithGrowingPausesAndResubscribes) {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Tick/SHSE/600000"));
    ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") == 1; }));
    // Clearing here makes the order check at the end start with the loss.
    events.clear();

    broker.stop();
    ASSERT_TRUE(events.wait_for([&] { return events.count("md-disconnected") == 1; }));
    const Clock::time_point lost_at = Clock::now();
    ASSERT_TRUE(events.wait_for([&] { return events.count_errors(connect_failed()) >= 3; }));
    std::this_thread::sleep_until(lost_at + 1200ms);
    // Retried at once, then after growing pauses (0, 0, 100, 250, 500 ms):
    // a handful of attempts in 1.2 seconds, where retrying without a pause
    // would fail hundreds of times.
    const size_t failed_while_down = events.count_errors(connect_failed());
    // Following the pauses tested in ReconnectPause, attempts fall at about 0, 0, 100, 350 and 850
    // ms, the next at 1850 ms: five failures in 1.2 s, with slack up to eight for attempt time.
    EXPECT_LE(failed_while_down, 8u);

    // Only log text after this mark counts, so the subscription must be sent again on the new
    // connection.
    const size_t mark = broker.log_text().size();
    ASSERT_TRUE(broker.start_again());
    ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") == 1; }));
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Tick/SHSE/600000", 1, mark));

    ASSERT_TRUE(connect_publisher());
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000", tick_bytes("SHSE.600000", 3, 3)));
    ASSERT_TRUE(publisher.flush());
    ASSERT_TRUE(events.wait_for([&] { return events.ticks().size() == 1; }));

    // In order: the loss, then only failed attempts, then the new connection.
    std::vector<std::string> seen;
    for (const RecordedEvent& e : events.c_events()) seen.push_back(e.type == "error" ? e.payload : e.type);
    // At least the loss error, md-disconnected, three failed attempts and md-connected.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[0], connection_lost());
    EXPECT_EQ(seen[1], "md-disconnected");
    const size_t connected_at = std::find(seen.begin(), seen.end(), "md-connected") - seen.begin();
    for (size_t i = 2; i < connected_at; ++i) EXPECT_EQ(seen[i], connect_failed()) << i;
    // Every failure counted at 1.2 s came before the reconnect, and failures went on after it.
    EXPECT_GE(connected_at, 2 + failed_while_down);
}

// The longest pause stays below two seconds with room for an attempt, so that
// a broker that is back for two seconds is always met.
TEST(ReconnectPause, IsNoneAfterTheFirstFailureThenGrowsToOneSecond) {
    // Pairs of failure count and expected pause; 1 << 30 checks that a huge count stays capped at
    // one second.
    const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
        {0, 0ms},     {1, 0ms},     {2, 100ms},   {3, 250ms},   {4, 500ms},
        {5, 1000ms},  {6, 1000ms},  {7, 1000ms},  {40, 1000ms}, {1 << 30, 1000ms},
    };
    for (const auto& c : cases) EXPECT_EQ(reconnect_pause(c.first), c.second) << c.first;
}

TEST_F(LiveFeed, WrongTokenIsRefusedAndEveryAttemptReported) {
    vxi_set_token("not-the-token");
    ASSERT_EQ(vxi_init(), 0);
    std::thread host([] { vxi_run(); });
    EXPECT_TRUE(events.wait_for([&] { return events.count_errors(connect_failed()) >= 2; }));
    EXPECT_EQ(events.count("md-connected"), 0u);
    // The broker refuses the connect itself, not just a later request.
    EXPECT_TRUE(broker.wait_for_log("not authorised"));
    vxi_stop();
    host.join();
}

TEST_F(LiveFeed, StartCountsAConnectionMadeBeforeItsWait) {
    // vxi_init connects on its own, before any start.
    ASSERT_EQ(vxi_init(), 0);
    ASSERT_TRUE(broker.wait_for_log("New client connected"));
    // The md-connected event is queued but not yet dispatched when vxi_start begins, so start has
    // to count it instead of waiting for another.
    ASSERT_TRUE(Recorder::get().wait_for([] { return g_message_queue.size() >= 1; }));  // "md-connected" queued
    Clock::time_point before = Clock::now();
    ASSERT_EQ(vxi_start(), 0);
    EXPECT_LT(Clock::now() - before, 5s);
    EXPECT_TRUE(events.wait_for([&] { return events.count("md-connected") == 1; }));
}

TEST_F(LiveFeed, AStopThatNoLoopConsumedDoesNotEndTheNextStart) {
    ASSERT_EQ(vxi_init(), 0);
    // No loop is running to consume this stop; the next start must not end because of it.
    EXPECT_EQ(vxi_stop(), 0);  // no loop runs
    EXPECT_EQ(vxi_stop(), 0);  // nothing current any more
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Tick/SHSE/600000"));
    ASSERT_TRUE(connect_publisher());
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000", tick_bytes("SHSE.600000", 4, 4)));
    ASSERT_TRUE(publisher.flush());
    EXPECT_TRUE(events.wait_for([&] { return events.ticks().size() == 1; }));
    // Exactly one loop and one client remain after the stray stops.
    EXPECT_EQ(live_start_loops_running(), 1);
    EXPECT_EQ(live_client_count(), 1u);

    // A host that stops and then runs its own loop without a new start sees
    // that loop return at once.
    ASSERT_TRUE(stop_and_settle());
    // A further stop after settling makes the host's own vxi_run return at once, well under 900
    // ms.
    vxi_stop();
    Clock::time_point before = Clock::now();
    EXPECT_EQ(vxi_run(), 0);
    EXPECT_LT(Clock::now() - before, 900ms);
}

TEST_F(LiveFeed, AClientStoppedDuringAnOutageStaysSilentWhenTheBrokerReturns) {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Tick/SHSE/600000"));
    broker.stop();
    ASSERT_TRUE(events.wait_for([&] { return events.count_errors(connect_failed()) >= 2; }));

    // The client is stopped while it is still retrying against the down broker.
    ASSERT_TRUE(stop_and_settle());
    EXPECT_EQ(live_client_count(), 0u);
    drain_queue();
    events.clear();
    ASSERT_TRUE(broker.start_again());
    // Connects are counted only once the broker is back, then 1.5 s gives more than the longest
    // pause of one second for a surviving retry to show up.
    const size_t connects_before = count_of(broker.log_text(), "New client connected");
    std::this_thread::sleep_for(1500ms);

    EXPECT_EQ(g_message_queue.size(), 0u);
    EXPECT_TRUE(events.c_events().empty());
    EXPECT_EQ(count_of(broker.log_text(), "New client connected"), connects_before);
}

TEST_F(LiveFeed, RepeatedStartStopCyclesLeaveNoThreadOrClientBehind) {
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    // One start and stop before the baseline, so threads made once per process are already counted
    // in it.
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_TRUE(stop_and_settle());
    const size_t baseline = thread_count();

    // Each cycle stops without settling, so starts meet stops still being handled.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(vxi_start(), 0) << "cycle " << i;
        vxi_stop();
    }
    ASSERT_TRUE(stop_and_settle());
    EXPECT_EQ(live_client_count(), 0u);
    EXPECT_TRUE(events.wait_for([&] { return thread_count() <= baseline; }, 10s))
        << thread_count() << " threads, " << baseline << " before";
    // Every start connected and subscribed the book again.
    EXPECT_TRUE(broker_saw_subscription("pb/data.api.Tick/SHSE/600000", 21));
    // Stopping does not report a disconnection.
    EXPECT_EQ(events.count("md-disconnected"), 0u);
}

}  // namespace
