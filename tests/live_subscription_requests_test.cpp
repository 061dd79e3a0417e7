// ctest-labels: tsan
// Subscription requests as a scripted broker sees and answers them: one
// request per call, the whole book after every connect, refused topics and
// failed requests reported as "error" events.
#include "live_support.h"
#include "mqtt_peer.h"
#include "subscribe_manage.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace livetest;

using Topics = std::vector<std::string>;

class SubscriptionRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.start());
        ASSERT_TRUE(point_library_at(platform, peer.address()));
        vxi_set_token("sub-token");
        g_subscribe_manage.remove_all();
        Recorder::get().install();
        events.clear();
    }

    void TearDown() override {
        EXPECT_TRUE(stop_and_settle());
        g_subscribe_manage.remove_all();
    }

    // vxi_start, then waits until the (empty or not) book was requested.
    void start_connected() {
        ASSERT_EQ(vxi_start(), 0);
        ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") >= 1; }));
    }

    Topics topics_of_request(size_t i) { return peer.subscriptions().at(i).topics; }

    Recorder& events = Recorder::get();
    vxstandin::ScriptedMqttPeer peer;
    vxstandin::PlatformServer platform;
};

TEST_F(SubscriptionRequests, EachCallIsOneRequestAndEveryConnectRequestsTheWholeBook) {
    ASSERT_EQ(vxi_subscribe("SZSE.000001,SHSE.600000", "tick", false), 0);  // before any client
    start_connected();
    ASSERT_TRUE(peer.wait_for_subscriptions(1));
    EXPECT_EQ(topics_of_request(0), (Topics{"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SZSE/000001"}));
    EXPECT_EQ(peer.subscriptions()[0].requested_qos, (std::vector<int>{0, 0}));

    ASSERT_EQ(vxi_subscribe("SHSE.600000,SZSE.000002", "5m", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(2));
    EXPECT_EQ(topics_of_request(1), (Topics{"pb/data.api.Bar/300s/SHSE/600000", "pb/data.api.Bar/300s/SZSE/000002"}));

    ASSERT_EQ(vxi_subscribe("nothing-here", "tick", false), 0);  // no topic: no request
    ASSERT_EQ(vxi_unsubscribe("SZSE.000002", "5m"), 0);
    ASSERT_TRUE(peer.wait_for_unsubscriptions(1));
    EXPECT_EQ(peer.unsubscriptions()[0], (Topics{"pb/data.api.Bar/300s/SZSE/000002"}));

    // After a lost connection the whole book, in byte order, in one request.
    peer.drop_connections();
    ASSERT_TRUE(peer.wait_for_subscriptions(3));
    EXPECT_EQ(topics_of_request(2), (Topics{"pb/data.api.Bar/300s/SHSE/600000", "pb/data.api.Tick/SHSE/600000",
                                            "pb/data.api.Tick/SZSE/000001"}));
    EXPECT_TRUE(events.wait_for([&] { return events.count("md-connected") == 2; }));
    EXPECT_EQ(events.count("md-disconnected"), 1u);
}

TEST_F(SubscriptionRequests, ReplacingTheBookWhileConnectedDropsTheOldTopicsFirst) {
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    start_connected();
    ASSERT_TRUE(peer.wait_for_subscriptions(1));
    ASSERT_EQ(vxi_subscribe("SZSE.000001", "tick", true), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(2));
    ASSERT_EQ(peer.unsubscriptions().size(), 1u);
    EXPECT_EQ(peer.unsubscriptions()[0], (Topics{"pb/data.api.Tick/SHSE/600000"}));
    EXPECT_EQ(topics_of_request(1), (Topics{"pb/data.api.Tick/SZSE/000001"}));
    EXPECT_EQ(g_subscribe_manage.topic_list(), (std::list<std::string>{"pb/data.api.Tick/SZSE/000001"}));
}

TEST_F(SubscriptionRequests, CallsWhileTheClientReconnectsAreKeptForTheNextConnect) {
    peer.set_connack_code(5);  // refuses every connect for now
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_EQ(vxi_init(), 0);
    std::thread host([] { vxi_run(); });
    ASSERT_TRUE(events.wait_for([&] { return events.count_errors(connect_failed()) >= 1; }));

    // Not connected: recorded and 0; replacing the book succeeds too.
    EXPECT_EQ(vxi_subscribe("SZSE.000001", "tick", true), 0);
    EXPECT_EQ(vxi_subscribe("SZSE.000002", "60s", false), 0);
    EXPECT_EQ(vxi_unsubscribe("SZSE.000002", "60s"), 0);
    EXPECT_EQ(vxi_subscribe("SZSE.000003", "1m", false), 0);

    peer.set_connack_code(0);
    ASSERT_TRUE(peer.wait_for_subscriptions(1, std::chrono::seconds(15)));
    EXPECT_EQ(topics_of_request(0), (Topics{"pb/data.api.Bar/60s/SZSE/000003", "pb/data.api.Tick/SZSE/000001"}));
    vxi_stop();
    host.join();
}

TEST_F(SubscriptionRequests, RefusedTopicsAreLoggedAndReportedOncePerTopic) {
    peer.set_suback_policy([](const std::string& topic, int) {
        return topic.find("/SZSE/000002") != std::string::npos ? 0x80 : 0;
    });
    start_connected();
    const size_t log_start = library_log().size();

    ASSERT_EQ(vxi_subscribe("SHSE.600000,SZSE.000002,SHSE.600001", "tick", false), 0);
    ASSERT_EQ(vxi_subscribe("SZSE.000002,SHSE.600000", "60s", false), 0);
    ASSERT_TRUE(events.wait_for([&] { return events.errors().size() >= 2; }));
    // Each answer logs its summary line before its per-topic lines, so wait
    // for the last per-topic lines too.
    EXPECT_TRUE(events.wait_for([&] {
        const std::string log = library_log().substr(log_start);
        return count_of(log, "subscribe msg successful!") >= 2 && count_of(log, "成功订阅:SHSE.600000") >= 2 &&
               count_of(log, "成功订阅:SHSE.600001") >= 1 && count_of(log, "订阅失败:SZSE.000002") >= 2;
    }));

    EXPECT_EQ(events.errors(), (std::vector<std::string>{"1202|subscribe SZSE.000002 fail",
                                                         "1202|subscribe SZSE.000002 fail"}));
    const std::string log = library_log().substr(log_start);
    EXPECT_EQ(count_of(log, "[INFO] subscribe msg successful!"), 2u);
    EXPECT_EQ(count_of(log, "[INFO] 成功订阅:SHSE.600000"), 2u);
    EXPECT_EQ(count_of(log, "[INFO] 成功订阅:SHSE.600001"), 1u);
    EXPECT_EQ(count_of(log, "[ERROR] 订阅失败:SZSE.000002"), 2u);
    // The refused topics stay in the book for the next connect.
    EXPECT_EQ(g_subscribe_manage.size(), 5u);
}

TEST_F(SubscriptionRequests, AFailedRequestGivesOneEventAndNoNewConnect) {
    // The client library reports a one-topic request that the broker refused
    // as a failed request.
    peer.set_suback_policy([](const std::string&, int) { return 0x80; });
    start_connected();
    const size_t log_start = library_log().size();
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(events.wait_for([&] { return events.errors().size() >= 1; }));
    std::this_thread::sleep_for(300ms);  // a second event or a reconnect would show by now
    EXPECT_EQ(events.errors(), (std::vector<std::string>{"1202|subscribe fail"}));
    EXPECT_EQ(count_of(library_log().substr(log_start), "[ERROR] subscribe msg fail!"), 1u);
    EXPECT_EQ(peer.connects().size(), 1u);
}

// The caller's thread changes the book while connect callbacks read it.
TEST_F(SubscriptionRequests, TheBookStaysWholeWhileConnectsRaceTheCaller) {
    start_connected();
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        while (!done) {
            peer.drop_connections();
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int i = 0; i < 300; ++i) {
        std::string symbol = "SHSE." + std::to_string(600000 + i % 40);
        vxi_subscribe(symbol.c_str(), i % 3 ? "tick" : "60s", false);
        if (i % 5 == 0) vxi_unsubscribe(symbol.c_str(), "tick");
    }
    done = true;
    dropper.join();

    // The next connect requests exactly the book. (Single requests of the
    // caller that were queued before the drop may still come in between.)
    const size_t before = peer.subscriptions().size();
    peer.drop_connections();
    std::list<std::string> book = g_subscribe_manage.topic_list();
    const Topics expected(book.begin(), book.end());
    EXPECT_TRUE(events.wait_for([&] {
        auto all = peer.subscriptions();
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i].topics == expected) return true;
        }
        return false;
    })) << expected.size() << " topics in the book";
}

}  // namespace
