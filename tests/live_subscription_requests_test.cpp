// ctest-labels: tsan
// ctest-split: cases
// Subscription requests as a scripted broker sees and answers them: one topic
// per request, the whole book after every connect, answers of any shape,
// refused topics reported as "error" events (requests that fail with their
// connection are not refused: the next connect requests them again),
// requests the client library refuses sent again, and book changes racing
// connects.
#include "live_support.h"
#include "live_topic_requests.h"
#include "message_queue.h"
#include "mqtt_peer.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <MQTTAsync.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

using namespace livetest;

using Topics = std::vector<std::string>;

const Topics kBook = {"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SHSE/600001",
                      "pb/data.api.Tick/SZSE/000002"};
const char kBookSymbols[] = "SHSE.600000,SHSE.600001,SZSE.000002";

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
        live_set_subscribe_hook(nullptr);
        CLiveMessage msg;  // events no loop took
        while (g_message_queue.pop_front(msg, 0) == 0) release_message_payload(msg);
        g_subscribe_manage.remove_all();
    }

    // vxi_start, then waits until the (empty or not) book was requested.
    void start_connected() {
        ASSERT_EQ(vxi_start(), 0);
        ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") >= 1; }));
    }

    // The topics of requests [from, to), in the order they arrived.
    Topics requested(size_t from, size_t to) {
        Topics topics;
        std::vector<vxstandin::MqttSubscribeRecord> all = peer.subscriptions();
        for (size_t i = from; i < to && i < all.size(); ++i) {
            topics.insert(topics.end(), all[i].topics.begin(), all[i].topics.end());
        }
        return topics;
    }

    // The topics requested on one session of the peer, in order.
    Topics requested_in_session(size_t session) {
        Topics topics;
        for (const auto& r : peer.subscriptions()) {
            if (r.session == session) topics.insert(topics.end(), r.topics.begin(), r.topics.end());
        }
        return topics;
    }

    // True when a session after `after` requested the whole book.
    bool book_requested_after(size_t after, const Topics& book) {
        for (size_t session = after + 1; session <= peer.accepted_sessions(); ++session) {
            if (requested_in_session(session) == book) return true;
        }
        return false;
    }

    size_t log_count_since(size_t mark, const std::string& needle) {
        return count_of(library_log_since(mark), needle);
    }

    Recorder& events = Recorder::get();
    vxstandin::ScriptedMqttPeer peer;
    vxstandin::PlatformServer platform;
};

TEST_F(SubscriptionRequests, EachTopicIsOneRequestAndEveryConnectRequestsTheWholeBook) {
    ASSERT_EQ(vxi_subscribe("SZSE.000001,SHSE.600000", "tick", false), 0);  // before any client
    start_connected();
    ASSERT_TRUE(peer.wait_for_subscriptions(2));
    // The book, in its byte order.
    EXPECT_EQ(requested(0, 2), (Topics{"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SZSE/000001"}));

    ASSERT_EQ(vxi_subscribe("SHSE.600000,SZSE.000002", "5m", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(4));
    // A call's topics, in the order of its symbol list.
    EXPECT_EQ(requested(2, 4), (Topics{"pb/data.api.Bar/300s/SHSE/600000", "pb/data.api.Bar/300s/SZSE/000002"}));

    ASSERT_EQ(vxi_subscribe("nothing-here", "tick", false), 0);  // no topic: no request
    ASSERT_EQ(vxi_unsubscribe("SZSE.000002", "5m"), 0);
    ASSERT_TRUE(peer.wait_for_unsubscriptions(1));
    EXPECT_EQ(peer.unsubscriptions()[0], (Topics{"pb/data.api.Bar/300s/SZSE/000002"}));

    // After a lost connection the whole book, in byte order.
    peer.drop_connections();
    ASSERT_TRUE(peer.wait_for_subscriptions(7));
    EXPECT_EQ(requested(4, 7), (Topics{"pb/data.api.Bar/300s/SHSE/600000", "pb/data.api.Tick/SHSE/600000",
                                       "pb/data.api.Tick/SZSE/000001"}));
    EXPECT_TRUE(events.wait_for([&] { return events.count("md-connected") == 2; }));
    EXPECT_EQ(events.count("md-disconnected"), 1u);
    const std::vector<vxstandin::MqttSubscribeRecord> all = peer.subscriptions();
    EXPECT_EQ(all.size(), 7u);
    for (const auto& r : all) {
        EXPECT_EQ(r.topics.size(), 1u);
        EXPECT_EQ(r.requested_qos, std::vector<int>{0});
    }
}

// The requests go out a window at a time, every answer letting the next one
// go, so a large book never runs the client library out of packet
// identifiers.
TEST_F(SubscriptionRequests, ABookOfTenThousandSymbolsIsRequestedWholeAfterEveryConnect) {
    std::string symbols;
    for (int i = 0; i < 10000; ++i) symbols += "SHSE." + std::to_string(100000 + i) + ",";
    ASSERT_EQ(vxi_subscribe(symbols.c_str(), "tick", false), 0);
    const std::list<std::string> book = g_subscribe_manage.topic_list();
    const Topics expected(book.begin(), book.end());
    ASSERT_EQ(expected.size(), 10000u);
    const size_t mark = library_log_size();

    auto granted_so_far = [&] { return log_count_since(mark, "[INFO] 成功订阅:"); };
    start_connected();
    ASSERT_TRUE(peer.wait_for_subscriptions(10000, 60s));
    EXPECT_EQ(requested_in_session(1), expected);
    // The connection goes once the library has taken every answer: a request
    // still waiting for its answer would fail with the connection.
    ASSERT_TRUE(events.wait_for([&] { return granted_so_far() == 10000; }, 60s)) << granted_so_far();
    peer.drop_connections();
    ASSERT_TRUE(peer.wait_for_subscriptions(20000, 60s));
    EXPECT_EQ(requested_in_session(2), expected);
    EXPECT_EQ(peer.subscriptions().size(), 20000u);
    EXPECT_TRUE(events.wait_for([&] { return granted_so_far() == 20000; }, 60s)) << granted_so_far();
    EXPECT_TRUE(events.wait_for([&] { return events.count("md-connected") == 2; }));
    EXPECT_EQ(events.errors(), std::vector<std::string>{connection_lost()});
}

TEST_F(SubscriptionRequests, ReplacingTheBookWhileConnectedDropsTheOldTopicsFirst) {
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    start_connected();
    ASSERT_TRUE(peer.wait_for_subscriptions(1));
    ASSERT_EQ(vxi_subscribe("SZSE.000001", "tick", true), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(2));
    ASSERT_EQ(peer.unsubscriptions().size(), 1u);
    EXPECT_EQ(peer.unsubscriptions()[0], (Topics{"pb/data.api.Tick/SHSE/600000"}));
    EXPECT_EQ(requested(1, 2), (Topics{"pb/data.api.Tick/SZSE/000001"}));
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
    ASSERT_TRUE(peer.wait_for_subscriptions(2, std::chrono::seconds(15)));
    EXPECT_EQ(requested(0, 2), (Topics{"pb/data.api.Bar/60s/SZSE/000003", "pb/data.api.Tick/SZSE/000001"}));
    vxi_stop();
    host.join();
}

TEST_F(SubscriptionRequests, RefusedTopicsAreLoggedAndReportedOncePerTopic) {
    peer.set_suback_policy([](const std::string& topic, int) {
        return topic.find("/SZSE/000002") != std::string::npos ? 0x80 : 0;
    });
    start_connected();
    const size_t log_start = library_log_size();

    ASSERT_EQ(vxi_subscribe("SHSE.600000,SZSE.000002,SHSE.600001", "tick", false), 0);
    ASSERT_EQ(vxi_subscribe("SZSE.000002,SHSE.600000", "60s", false), 0);
    ASSERT_TRUE(events.wait_for([&] { return events.errors().size() >= 2; }));
    EXPECT_TRUE(events.wait_for([&] {
        return log_count_since(log_start, "成功订阅:SHSE.600000") >= 2 &&
               log_count_since(log_start, "成功订阅:SHSE.600001") >= 1 &&
               log_count_since(log_start, "订阅失败:SZSE.000002") >= 2;
    }));

    EXPECT_EQ(events.errors(), (std::vector<std::string>{"1202|subscribe SZSE.000002 fail",
                                                         "1202|subscribe SZSE.000002 fail"}));
    EXPECT_EQ(log_count_since(log_start, "[INFO] subscribe msg successful!"), 3u);  // one per granted topic
    EXPECT_EQ(log_count_since(log_start, "[INFO] 成功订阅:SHSE.600000"), 2u);
    EXPECT_EQ(log_count_since(log_start, "[INFO] 成功订阅:SHSE.600001"), 1u);
    EXPECT_EQ(log_count_since(log_start, "[ERROR] 订阅失败:SZSE.000002"), 2u);
    EXPECT_EQ(log_count_since(log_start, "subscribe msg fail!"), 0u);
    // The refused topics stay in the book for the next connect.
    EXPECT_EQ(g_subscribe_manage.size(), 5u);
}

TEST_F(SubscriptionRequests, ARefusedSingleTopicNamesItsSymbolAndCostsNoConnect) {
    peer.set_suback_policy([](const std::string&, int) { return 0x80; });
    start_connected();
    const size_t log_start = library_log_size();
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "60s", false), 0);
    ASSERT_TRUE(events.wait_for([&] { return events.errors().size() >= 1; }));
    std::this_thread::sleep_for(300ms);  // a second event or a reconnect would show by now
    EXPECT_EQ(events.errors(), (std::vector<std::string>{"1202|subscribe SHSE.600000 fail"}));
    EXPECT_EQ(log_count_since(log_start, "[ERROR] 订阅失败:SHSE.600000"), 1u);
    EXPECT_EQ(log_count_since(log_start, "subscribe msg fail!"), 0u);
    EXPECT_EQ(peer.connects().size(), 1u);
}

// Whatever a broker answers to a SUBSCRIBE, with as many return codes as it
// likes or none, the process lives on and the next connect requests the book.
TEST_F(SubscriptionRequests, AnswersOfAnyShapeAreSurvivedAndTheNextConnectRequestsTheBookAgain) {
    using Reply = vxstandin::SubackReply;
    enum class Outcome { granted, refused, connection_dropped, unanswered };
    struct Case {
        const char* what;
        std::function<Reply(size_t topics)> reply;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"one code 0", [](size_t) { return Reply{true, {0}}; }, Outcome::granted},
        {"one code 1", [](size_t) { return Reply{true, {1}}; }, Outcome::granted},
        // Fewer codes than topics: with one topic a SUBACK without a code,
        // which the client library takes for a broken connection.
        {"one code too few", [](size_t n) { return Reply{true, std::vector<int>(n - 1, 0)}; },
         Outcome::connection_dropped},
        {"more codes than topics", [](size_t n) { return Reply{true, std::vector<int>(n + 2, 0)}; },
         Outcome::granted},
        {"0x80 for its one topic", [](size_t n) { return Reply{true, std::vector<int>(n, 0x80)}; },
         Outcome::refused},
        {"no SUBACK at all", [](size_t) { return Reply{false, {}}; }, Outcome::unanswered},
    };
    ASSERT_EQ(vxi_subscribe(kBookSymbols, "tick", false), 0);

    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        peer.set_suback_script([&c](const Topics& topics, const std::vector<int>&) { return c.reply(topics.size()); });
        events.clear();
        const size_t mark = library_log_size();
        const size_t sessions = peer.accepted_sessions();
        if (k == 0) {
            start_connected();
        } else {
            // A new feed for each case, so that the pauses of earlier cases
            // do not add up; the polling thread goes on.
            _vxi_destroy_connection();
            ASSERT_EQ(vxi_connect(g_sessions.current()), 0);
            ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") >= 1; }));
        }
        ASSERT_TRUE(events.wait_for([&] { return !requested_in_session(sessions + 1).empty(); }));
        if (c.outcome != Outcome::connection_dropped) {
            ASSERT_TRUE(events.wait_for([&] { return requested_in_session(sessions + 1).size() >= kBook.size(); }));
            EXPECT_EQ(requested_in_session(sessions + 1), kBook);
        }
        switch (c.outcome) {
            case Outcome::granted:
                ASSERT_TRUE(events.wait_for([&] { return log_count_since(mark, "[INFO] 成功订阅:") == 3; }));
                EXPECT_EQ(log_count_since(mark, "[INFO] 成功订阅:SZSE.000002"), 1u);
                EXPECT_TRUE(events.errors().empty());
                break;
            case Outcome::refused:
                ASSERT_TRUE(events.wait_for([&] { return events.errors().size() == 3; }));
                EXPECT_EQ(events.errors(), (std::vector<std::string>{"1202|subscribe SHSE.600000 fail",
                                                                     "1202|subscribe SHSE.600001 fail",
                                                                     "1202|subscribe SZSE.000002 fail"}));
                EXPECT_EQ(log_count_since(mark, "[ERROR] 订阅失败:SHSE.600001"), 1u);
                EXPECT_EQ(log_count_since(mark, "subscribe msg fail!"), 0u);
                break;
            case Outcome::connection_dropped:
                // The requests under way fail with the connection: only the
                // loss is reported, none of them as refused.
                ASSERT_TRUE(events.wait_for([&] { return events.count_errors(connection_lost()) >= 1; }));
                for (const std::string& error : events.errors()) EXPECT_EQ(error, connection_lost());
                EXPECT_EQ(log_count_since(mark, "subscribe msg fail!"), 0u);
                break;
            case Outcome::unanswered:
                std::this_thread::sleep_for(200ms);
                EXPECT_TRUE(events.errors().empty());
                break;
        }
        EXPECT_EQ(log_count_since(mark, "[INFO] subscribe msg successful!"), log_count_since(mark, "成功订阅:"));

        // Answered properly again, the next connection holds the whole book.
        peer.set_suback_script(nullptr);
        events.clear();
        const size_t next = peer.accepted_sessions();
        const size_t before_next = library_log_size();
        peer.drop_connections();
        ASSERT_TRUE(events.wait_for([&] {
            return book_requested_after(next, kBook) && log_count_since(before_next, "[INFO] 成功订阅:") >= 3;
        }));
        // Requests that never got an answer failed with the connection,
        // which was not a refusal; the new connection requested them again.
        EXPECT_EQ(events.count_errors("1202|subscribe fail"), 0u);
        EXPECT_EQ(log_count_since(before_next, "subscribe msg fail!"), 0u);
    }
}

// A request the client library refuses (it has no packet identifier left,
// for instance) is reported and sent again shortly.
std::atomic<int> g_refusals_left{0};

int refuse_twice(const char* /*topic*/) { return g_refusals_left.fetch_sub(1) > 0 ? MQTTASYNC_NO_MORE_MSGIDS : 0; }

TEST_F(SubscriptionRequests, ARequestTheClientLibraryRefusesIsLoggedAndSentAgain) {
    start_connected();
    const size_t mark = library_log_size();
    g_refusals_left = 2;
    live_set_subscribe_hook(&refuse_twice);
    ASSERT_EQ(vxi_subscribe("SHSE.600000,SZSE.000001", "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(2));
    EXPECT_EQ(requested(0, 2), (Topics{"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SZSE/000001"}));
    EXPECT_EQ(log_count_since(mark, "[ERROR] the client library refused a subscription request, return code -10"),
              2u);
    EXPECT_EQ(peer.connects().size(), 1u);
}

// The library's record of what the broker holds decides whether an
// unsubscription is sent: a topic the broker may hold is unsubscribed,
// one the broker refused is not.
const char kHeldTopic[] = "pb/data.api.Tick/SHSE/600000";

int refuse_held_topic(const char* topic) {
    return std::string(topic) == kHeldTopic ? MQTTASYNC_NO_MORE_MSGIDS : 0;
}

TEST_F(SubscriptionRequests, ATopicWhoseResendTheClientLibraryRefusesIsStillUnsubscribed) {
    start_connected();
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(1));
    const size_t mark = library_log_size();
    live_set_subscribe_hook(&refuse_held_topic);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);  // a re-send, refused before it leaves
    ASSERT_TRUE(events.wait_for([&] {
        return log_count_since(mark, "the client library refused a subscription request") >= 1;
    }));
    ASSERT_EQ(vxi_unsubscribe("SHSE.600000", "tick"), 0);
    ASSERT_TRUE(peer.wait_for_unsubscriptions(1)) << "the broker keeps a topic the book dropped";
    EXPECT_EQ(peer.unsubscriptions()[0], (Topics{kHeldTopic}));
    EXPECT_EQ(peer.publish(kHeldTopic, "x"), 0u);
}

TEST_F(SubscriptionRequests, ATopicTheBrokerRefusedIsNotUnsubscribed) {
    peer.set_suback_policy([](const std::string& topic, int) { return topic == kHeldTopic ? 0x80 : 0; });
    start_connected();
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(events.wait_for([&] { return events.errors().size() >= 1; }));
    ASSERT_EQ(vxi_unsubscribe("SHSE.600000", "tick"), 0);
    // A marker subscribed last: once it is requested, the unsubscription
    // would have gone before it.
    ASSERT_EQ(vxi_subscribe("MARK.1", "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(2));
    EXPECT_EQ(requested(0, 2), (Topics{kHeldTopic, "pb/data.api.Tick/MARK/1"}));
    EXPECT_TRUE(peer.unsubscriptions().empty());
}

// A broker whose rule changed between two requests for a topic: it refuses
// the first SUBSCRIBE and grants the re-send that went out before the first
// was answered, both answers coming after the re-send. The broker holds the
// topic then, so unsubscribing it sends an UNSUBSCRIBE.
TEST_F(SubscriptionRequests, AGrantedResendOutlivesTheRefusalOfTheRequestBeforeIt) {
    int answered = 0;  // under the peer's lock
    peer.set_suback_script([&answered](const Topics&, const std::vector<int>&) {
        return vxstandin::SubackReply{true, {answered++ == 0 ? 0x80 : 0}, true};
    });
    start_connected();
    const size_t mark = library_log_size();
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(1));
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);  // again, before any answer
    ASSERT_TRUE(peer.wait_for_subscriptions(2));
    EXPECT_EQ(requested(0, 2), (Topics{kHeldTopic, kHeldTopic}));
    ASSERT_EQ(peer.release_held_subacks(), 2u);
    ASSERT_TRUE(events.wait_for([&] {
        return events.errors().size() >= 1 && log_count_since(mark, "[INFO] 成功订阅:SHSE.600000") >= 1;
    }));
    EXPECT_EQ(events.errors(), std::vector<std::string>{"1202|subscribe SHSE.600000 fail"});
    EXPECT_EQ(peer.publish(kHeldTopic, "x"), 1u);  // the broker holds the topic

    peer.set_suback_script(nullptr);
    ASSERT_EQ(vxi_unsubscribe("SHSE.600000", "tick"), 0);
    // A marker subscribed last: once it is requested, the unsubscription
    // would have gone before it.
    ASSERT_EQ(vxi_subscribe("MARK.1", "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(3));
    EXPECT_EQ(peer.unsubscriptions(), std::vector<Topics>{{kHeldTopic}}) << "the broker keeps a topic the book dropped";
    EXPECT_EQ(peer.publish(kHeldTopic, "x"), 0u);
}

// A broker that accepts every connection and drops it at once: the attempts
// slow down to the longest pause instead of going on at full speed.
TEST_F(SubscriptionRequests, ABrokerThatDropsEveryConnectionAtOnceGetsGrowingPauses) {
    peer.set_drop_after_connack(true);
    ASSERT_EQ(vxi_init(), 0);
    ASSERT_TRUE(peer.wait_for_connects(7, std::chrono::seconds(20)));
    std::vector<vxstandin::MqttConnectRecord> connects = peer.connects();
    std::vector<Clock::duration> gaps;
    for (size_t i = 1; i < connects.size(); ++i) gaps.push_back(connects[i].at - connects[i - 1].at);
    // Lower bounds only: a slow machine makes gaps longer, never shorter.
    EXPECT_GE(gaps.back(), reconnect_pause(40));
    EXPECT_GE(gaps.back(), 2 * gaps.front());
    ASSERT_TRUE(stop_and_settle());
}

// A hook that holds the first request while `g_hold` is set.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_hold = false;
bool g_holding = false;

int hold_requests(const char* /*topic*/) {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    if (g_hold) {
        g_holding = true;
        g_hold_changed.notify_all();
        g_hold_changed.wait(lock, [] { return !g_hold; });
    }
    return 0;
}

// Book changes made while a connect's requests of the book are still going
// out are merged into them: a topic the book no longer wants is not
// requested at all when its request has not gone out yet, and is
// unsubscribed when it has; the broker ends up holding the book.
TEST_F(SubscriptionRequests, BookChangesDuringAConnectsResubscriptionAreMergedIntoIt) {
    ASSERT_EQ(vxi_subscribe("SHSE.600000,SHSE.600001", "tick", false), 0);
    {
        std::lock_guard<std::mutex> lock(g_hold_mutex);
        g_hold = true;
        g_holding = false;
    }
    live_set_subscribe_hook(&hold_requests);
    ASSERT_EQ(vxi_init(), 0);
    {
        // The connect callback is sending the book's first request.
        std::unique_lock<std::mutex> lock(g_hold_mutex);
        ASSERT_TRUE(g_hold_changed.wait_for(lock, 10s, [] { return g_holding; }));
    }
    ASSERT_EQ(vxi_subscribe("SZSE.000001,SZSE.000002", "tick", true), 0);
    ASSERT_EQ(vxi_unsubscribe("SZSE.000002", "tick"), 0);
    {
        std::lock_guard<std::mutex> lock(g_hold_mutex);
        g_hold = false;
    }
    g_hold_changed.notify_all();

    // A marker subscribed last: once it is requested, everything before it was.
    ASSERT_EQ(vxi_subscribe("MARK.1", "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(3));
    EXPECT_EQ(requested(0, 3), (Topics{"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SZSE/000001",
                                       "pb/data.api.Tick/MARK/1"}));
    EXPECT_EQ(peer.unsubscriptions(), (std::vector<Topics>{{"pb/data.api.Tick/SHSE/600000"}}));
    EXPECT_EQ(g_subscribe_manage.topic_list(),
              (std::list<std::string>{"pb/data.api.Tick/MARK/1", "pb/data.api.Tick/SZSE/000001"}));
    for (const char* topic : {"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SHSE/600001",
                              "pb/data.api.Tick/SZSE/000002"}) {
        EXPECT_EQ(peer.publish(topic, "x"), 0u) << topic;
    }
    EXPECT_EQ(peer.publish("pb/data.api.Tick/SZSE/000001", "x"), 1u);
}

// Two threads subscribe and unsubscribe the same symbols again and again
// while connected: what waits to be sent stays bounded by those topics, and
// once the churn stops a new subscription goes out behind at most one
// request per churned topic, not behind a request per call.
TEST_F(SubscriptionRequests, ChurnLeavesAtMostOneRequestPerTopicBeforeANewSubscription) {
    constexpr int kSymbols = 20;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kCallsPerThread = 20000;
#else
    constexpr int kCallsPerThread = 100000;
#endif
    start_connected();
    std::atomic<size_t> most_waiting{0};
    auto churn = [&](int first) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            const std::string symbol = "SHSE." + std::to_string(600000 + (first + i) % kSymbols);
            if (i % 2 == 0) {
                vxi_subscribe(symbol.c_str(), "tick", false);
            } else {
                vxi_unsubscribe(symbol.c_str(), "tick");
            }
            if (i % 1000 == 0) {
                const size_t waiting = live_topics_waiting();
                size_t seen = most_waiting.load();
                while (waiting > seen && !most_waiting.compare_exchange_weak(seen, waiting)) {
                }
            }
        }
    };
    std::thread first(churn, 0);
    std::thread second(churn, kSymbols / 2);
    first.join();
    second.join();
    EXPECT_LE(most_waiting.load(), static_cast<size_t>(kSymbols));

    const size_t subscriptions_before = peer.subscriptions().size();
    const size_t unsubscriptions_before = peer.unsubscriptions().size();
    ASSERT_EQ(vxi_subscribe("MARK.1", "tick", false), 0);
    const std::string marker = "pb/data.api.Tick/MARK/1";
    auto marker_requested = [&] {
        const Topics topics = requested(subscriptions_before, peer.subscriptions().size());
        return std::find(topics.begin(), topics.end(), marker) != topics.end();
    };
    ASSERT_TRUE(events.wait_for(marker_requested, 60s));
    const size_t since_churn = peer.subscriptions().size() - subscriptions_before - 1 +
                               peer.unsubscriptions().size() - unsubscriptions_before;
    // Requests the library had sent when the churn stopped (at most a window
    // of 512 waiting for their answers) still reach the broker after it.
    constexpr size_t kWindow = 512;
    EXPECT_LE(since_churn, kWindow + kSymbols) << "requests that reached the broker after the churn, before the "
                                                  "new subscription";

    // The broker holds the book: every churned topic the book has, none other.
    std::vector<std::string> wrong;
    for (int k = 0; k < kSymbols; ++k) {
        const std::string topic = "pb/data.api.Tick/SHSE/" + std::to_string(600000 + k);
        const bool in_book = g_subscribe_manage.contains(topic);
        ASSERT_TRUE(events.wait_for([&] { return peer.publish(topic, "x") == (in_book ? 1u : 0u); }))
            << topic << " (in the book: " << in_book << ")";
    }
}

// A broker that answers no SUBSCRIBE: once the window of requests waiting
// for their answer is full, nothing leaves. A strategy that keeps changing
// its symbols meanwhile does not make the library's queue grow with its
// calls, and once the broker answers, exactly the book is requested.
TEST_F(SubscriptionRequests, ChurnWhileTheBrokerAnswersNothingKeepsWhatWaitsBoundedByTheBook) {
    constexpr size_t kWindow = 512;
    constexpr int kBookSize = 600;
    constexpr int kChurned = 10000;
    peer.set_suback_script([](const Topics&, const std::vector<int>&) {
        return vxstandin::SubackReply{true, {0}, true};  // held back until released
    });
    start_connected();
    std::string book;
    for (int i = 0; i < kBookSize; ++i) book += "SHSE." + std::to_string(600000 + i) + ",";
    ASSERT_EQ(vxi_subscribe(book.c_str(), "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(kWindow));
    for (int i = 0; i < kChurned; ++i) {
        const std::string symbol = "SZSE." + std::to_string(100000 + i);
        vxi_subscribe(symbol.c_str(), "tick", false);
        vxi_unsubscribe(symbol.c_str(), "tick");
        vxi_unsubscribe(("CFFEX." + std::to_string(100000 + i)).c_str(), "tick");  // never subscribed
    }
    EXPECT_LE(live_topics_waiting(), 2 * (g_subscribe_manage.size() + kWindow) + TopicRequests::kNeedlessSlack);

    peer.set_suback_script(nullptr);
    peer.release_held_subacks();
    ASSERT_TRUE(peer.wait_for_subscriptions(kBookSize));
    // A marker subscribed last: once it is requested, everything before it was.
    ASSERT_EQ(vxi_subscribe("MARK.1", "tick", false), 0);
    ASSERT_TRUE(peer.wait_for_subscriptions(kBookSize + 1));
    const Topics sent = requested(0, peer.subscriptions().size());
    EXPECT_EQ(sent.size(), static_cast<size_t>(kBookSize + 1));
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
    EXPECT_EQ(sent.back(), "pb/data.api.Tick/MARK/1");
    EXPECT_TRUE(peer.unsubscriptions().empty());
}

// vxi_subscribe with unsubscribe_previous and vxi_unsubscribe race the
// connect callback's read of the book: afterwards the broker holds exactly
// the book. Fewer rounds where ThreadSanitizer slows every thread down.
#if defined(__SANITIZE_THREAD__)
constexpr int kRacingRounds = 10;
#else
constexpr int kRacingRounds = 16;
#endif

TEST_F(SubscriptionRequests, BookChangesRacingConnectsLeaveTheBrokerHoldingTheBook) {
    start_connected();
    // One processor for this thread and every thread made from now on (the
    // connect threads of the client library among them): a connect callback
    // then runs while this thread is suspended anywhere in a book change,
    // instead of only when the two happen to meet within microseconds.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    struct RestoreAffinity {
        cpu_set_t mask;
        ~RestoreAffinity() { sched_setaffinity(0, sizeof mask, &mask); }
    } restore{all};
    for (int round = 0; round < kRacingRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The topics to look at: the book so far and what this round uses.
        std::list<std::string> before = g_subscribe_manage.topic_list();
        std::set<std::string> used(before.begin(), before.end());
        // A new connect on a new feed (no pauses between rounds), made on
        // another thread while this one replaces a large book again and again
        // (dropping a large book takes a while).
        const size_t connects_before = peer.connects().size();
        // Two books in turn: a large one, and one symbol that replaces it.
        std::string symbols[2] = {"", "SZSE." + std::to_string(round)};
        used.insert("pb/data.api.Tick/SZSE/" + std::to_string(round));
        for (int k = 0; k < 2000; ++k) {
            const std::string code = std::to_string(100000 + round * 10000 + k);
            used.insert("pb/data.api.Tick/SHSE/" + code);
            symbols[0] += "SHSE." + code + ",";
        }
        std::thread reconnect([] {
            _vxi_destroy_connection();
            vxi_connect(g_sessions.current());
        });
        // Until the new connection has sent its first request.
        auto resubscribed = [&] {
            return peer.connects().size() > connects_before &&
                   !requested_in_session(peer.accepted_sessions()).empty();
        };
        for (int i = 0; !resubscribed(); ++i) {
            vxi_subscribe(symbols[i % 2].c_str(), "tick", true);
            if (i % 7 == 6) vxi_unsubscribe(symbols[i % 2].c_str(), "tick");
        }
        reconnect.join();
        // A marker subscribed last: once the newest session got it, that
        // session got every request before it.
        const std::string marker_topic = "pb/data.api.Tick/MARK/" + std::to_string(round);
        vxi_subscribe(("MARK." + std::to_string(round)).c_str(), "tick", false);
        used.insert(marker_topic);
        ASSERT_TRUE(events.wait_for([&] {
            const size_t session = peer.newest_open_session();
            if (session == 0) return false;
            const Topics topics = requested_in_session(session);
            return std::find(topics.begin(), topics.end(), marker_topic) != topics.end();
        }));
        std::list<std::string> book = g_subscribe_manage.topic_list();
        const std::set<std::string> in_book(book.begin(), book.end());
        std::vector<std::string> wrong;  // delivered but not in the book, or the other way round
        for (const std::string& topic : used) {
            if (peer.publish(topic, "x") != in_book.count(topic)) wrong.push_back(topic);
        }
        ASSERT_TRUE(wrong.empty()) << wrong.size() << " topics, such as " << wrong.front() << " (in the book: "
                                   << in_book.count(wrong.front()) << ")";
    }
}

}  // namespace
