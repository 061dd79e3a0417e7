// ctest-labels: tsan
// Topic filters against a real mosquitto broker: a symbol that MQTT forbids
// in a topic is dropped before it can cost the connection, and wildcards
// that fill their level reach the broker and deliver.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace livetest;

// The token this fixture hands to LiveBrokerTest.
const char kToken[] = "filters-token";

class LiveTopicFilters : public LiveBrokerTest {
protected:
    LiveTopicFilters() : LiveBrokerTest(kToken) {}

    // The base SetUp runs first. A failed ASSERT there only returns from that call, so
    // HasFatalFailure stops this one too. Each test then starts with exactly one md-connected and
    // a connected publisher.
    void SetUp() override {
        LiveBrokerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(vxi_start(), 0);
        ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") == 1; }));
        ASSERT_TRUE(connect_publisher());
    }

    // The leading tab and the " (QoS 0)" suffix bound the match to the whole topic, so a filter is
    // not matched inside a longer topic.
    bool broker_saw_subscription(const std::string& topic) {
        return broker.wait_for_log("\t" + topic + " (QoS 0)");
    }

    // A multiset keeps duplicates, so a tick delivered twice fails the comparison.
    std::multiset<std::string> tick_symbols() {
        std::multiset<std::string> symbols;
        for (const Tick& t : events.ticks()) symbols.insert(t.symbol);
        return symbols;
    }
};

TEST_F(LiveTopicFilters, SymbolsWithForbiddenCharactersAreDroppedAndTheFeedStaysUp) {
    struct Bad {
        const char* what;
        std::string symbol;
        const char* reason;
    };
    // Each bad symbol has its own number, so a leaked one would show up as a distinct topic.
    const std::vector<Bad> bad = {
        {"tab", "SHSE.600\t001", "control character"},
        {"trailing CR", "SHSE.600002\r", "control character"},
        {"trailing LF", "SHSE.600003\n", "control character"},
        {"DEL", "SHSE.600004\x7f", "control character"},
        {"C1 control", "SHSE.600005\xc2\x85", "control character"},
        {"U+FDD0", "SHSE.600006\xef\xb7\x90", "non-character"},
        {"U+FFFE", "SHSE.600007\xef\xbf\xbe", "non-character"},
        {"U+FFFF", "SHSE.600008\xef\xbf\xbf", "non-character"},
    };
    // Later checks read only the log written after this point, so drop lines from earlier tests
    // are not counted.
    const size_t log_start = library_log().size();
    // Each bad symbol alone, and all of them in one list with good ones.
    std::string list = "SHSE.600000";
    for (const Bad& b : bad) {
        // Dropping a symbol still returns 0 to the caller.
        ASSERT_EQ(vxi_subscribe(b.symbol.c_str(), "tick", false), 0) << b.what;
        list += "," + b.symbol;
    }
    // The good symbols bracket the bad ones. Seeing SZSE.000001 at the broker shows the list went
    // out after the drops.
    ASSERT_EQ(vxi_subscribe((list + ",SZSE.000001").c_str(), "tick", false), 0);
    ASSERT_TRUE(broker_saw_subscription("pb/data.api.Tick/SZSE/000001"));

    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000", tick_bytes("SHSE.600000", 1, 1)));
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SZSE/000001", tick_bytes("SZSE.000001", 2, 2)));
    ASSERT_TRUE(publisher.flush());
    ASSERT_TRUE(events.wait_for([&] { return events.ticks().size() == 2; }));
    EXPECT_EQ(tick_symbols(), (std::multiset<std::string>{"SHSE.600000", "SZSE.000001"}));

    // One connection all along.
    EXPECT_EQ(events.count("md-connected"), 1u);
    EXPECT_EQ(events.count_errors(connection_lost()), 0u);
    // The expected lists in both tests are in sorted order, not in the order of subscription.
    EXPECT_EQ(g_subscribe_manage.topic_list(),
              (std::list<std::string>{"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SZSE/000001"}));
    // Every bad symbol dropped with its ERROR line, once alone and once in
    // the list.
    const std::string log = library_log().substr(log_start);
    // Each bad symbol is logged once alone and once in the list, so 5 control characters give 10
    // lines and 3 non-characters give 6.
    for (const char* reason : {"control character", "non-character"}) {
        const size_t expected = 2 * static_cast<size_t>(std::count_if(bad.begin(), bad.end(), [&](const Bad& b) {
                                        return std::string(b.reason) == reason;
                                    }));
        EXPECT_EQ(count_of(log, std::string("\" dropped: its topic holds a ") + reason), expected) << reason;
    }
}

TEST_F(LiveTopicFilters, WholeLevelWildcardsReachTheBrokerAndMalformedFiltersAreDropped) {
    // These become Tick/SHSE/+, Tick/+/000002 and Tick/SZSE/#.
    ASSERT_EQ(vxi_subscribe("SHSE.+,+.000002,SZSE.#", "tick", false), 0);
    // A frequency of "+" becomes its own level, giving Bar/+/BJSE/430001.
    ASSERT_EQ(vxi_subscribe("BJSE.430001", "+", false), 0);
    // "+" or "#" inside a level, and "#" before the last level.
    const size_t log_start = library_log().size();
    // The three symbols here plus the frequency "6#0s" give the 4 drop lines. The offset is taken
    // after the good subscriptions, so their log lines are excluded.
    ASSERT_EQ(vxi_subscribe("SHSE.6+0,#.600000,SZSE.00#", "tick", false), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "6#0s", false), 0);
    EXPECT_EQ(count_of(library_log().substr(log_start), "dropped: its topic holds a misplaced wildcard"), 4u);
    for (const char* topic : {"pb/data.api.Tick/SHSE/+", "pb/data.api.Tick/+/000002", "pb/data.api.Tick/SZSE/#",
                              "pb/data.api.Bar/+/BJSE/430001"}) {
        ASSERT_TRUE(broker_saw_subscription(topic)) << topic;
    }

    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600000", tick_bytes("SHSE.600000", 1, 1)));
    // XXXX/999999 matches no filter and must never arrive.
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/XXXX/999999", tick_bytes("XXXX.999999", 9, 9)));
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/BJSE/000002", tick_bytes("BJSE.000002", 2, 2)));
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SZSE/000001", tick_bytes("SZSE.000001", 3, 3)));
    ASSERT_TRUE(publisher.publish("pb/data.api.Bar/60s/BJSE/430001", bar_bytes("BJSE.430001", "60s", 4, 60)));
    ASSERT_TRUE(publisher.publish("pb/data.api.Tick/SHSE/600001", tick_bytes("SHSE.600001", 5, 5)));
    ASSERT_TRUE(publisher.flush());
    // One publisher's messages keep their order: the last tick comes last.
    ASSERT_TRUE(events.wait_for([&] { return tick_symbols().count("SHSE.600001") == 1; }));
    EXPECT_EQ(tick_symbols(),
              (std::multiset<std::string>{"SHSE.600000", "BJSE.000002", "SZSE.000001", "SHSE.600001"}));
    ASSERT_EQ(events.bars().size(), 1u);
    EXPECT_STREQ(events.bars()[0].symbol, "BJSE.430001");
    EXPECT_EQ(events.count("md-connected"), 1u);
    EXPECT_EQ(events.count_errors(connection_lost()), 0u);
    EXPECT_EQ(g_subscribe_manage.topic_list(),
              (std::list<std::string>{"pb/data.api.Bar/+/BJSE/430001", "pb/data.api.Tick/+/000002",
                                      "pb/data.api.Tick/SHSE/+", "pb/data.api.Tick/SZSE/#"}));
}

}  // namespace
