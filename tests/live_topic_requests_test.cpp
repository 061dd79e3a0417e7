// The requests of one live connection and its record of what the broker may
// hold: a topic counts as held whenever the broker may hold it, so that
// unsubscribing it always reaches the broker, and a topic the broker refused
// is never unsubscribed.
#include "live_topic_requests.h"
#include "subscribe_manage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kTopic = "pb/data.api.Tick/SHSE/600000";
constexpr size_t kBatch = 1000;

class LiveTopicRequests : public ::testing::Test {
protected:
    // The book wants kTopic, or no longer does.
    void want(bool wanted) {
        if (wanted) {
            book.subscribe({kTopic});
        } else {
            book.unsubscribe(std::list<std::string>{kTopic});
        }
        requests.mark(kTopic, wanted);
    }

    // The next request, which must exist.
    TopicRequest next() {
        TopicRequest request;
        EXPECT_TRUE(requests.next(request, kBatch));
        return request;
    }
    bool nothing_to_send() {
        TopicRequest request;
        return !requests.next(request, kBatch);
    }
    // The subscription of kTopic that the connect sends, answered.
    TopicRequest subscribed_on_connect() {
        want(true);
        requests.start_connection({kTopic});
        TopicRequest first = next();
        EXPECT_TRUE(first.subscribe);
        return first;
    }

    CSubscribeManage book;
    TopicRequests requests{book};
};

TEST_F(LiveTopicRequests, ATopicTheBrokerRefusedIsNotUnsubscribed) {
    requests.start_connection({});
    want(true);
    const TopicRequest subscription = next();
    requests.refused(kTopic, subscription.serial);
    EXPECT_FALSE(requests.held(kTopic));
    want(false);
    EXPECT_TRUE(nothing_to_send());
}

TEST_F(LiveTopicRequests, ARefusedResendOfAHeldTopicLeavesItHeldAndItIsUnsubscribed) {
    subscribed_on_connect();
    want(true);  // subscribed again: a re-send
    const TopicRequest resend = next();
    ASSERT_TRUE(resend.subscribe);
    requests.refused(kTopic, resend.serial);
    EXPECT_TRUE(requests.held(kTopic));
    want(false);
    const TopicRequest unsubscription = next();
    EXPECT_FALSE(unsubscription.subscribe);
    EXPECT_EQ(unsubscription.topics, std::list<std::string>{kTopic});
}

TEST_F(LiveTopicRequests, ARefusalOfAnEarlierSubscriptionDoesNotUndoALaterOne) {
    const TopicRequest first = subscribed_on_connect();
    want(false);
    EXPECT_FALSE(next().subscribe);
    want(true);
    const TopicRequest again = next();
    requests.refused(kTopic, first.serial);  // the first one's answer comes late
    EXPECT_TRUE(requests.held(kTopic));
    requests.refused(kTopic, again.serial);
    EXPECT_FALSE(requests.held(kTopic));
}

// A topic subscribed again before the broker answered its first request has
// two subscriptions in flight: it stays held while the broker may have
// granted either, whatever the order of the answers, so that unsubscribing it
// reaches the broker; only when both were refused is nothing sent.
TEST_F(LiveTopicRequests, ATopicStaysHeldUntilEverySubscriptionInFlightForItWasRefused) {
    enum class Resend { granted, refused, not_taken_by_the_client_library };
    struct Case {
        const char* what;
        bool first_refused;
        Resend resend;
        bool resend_answered_first;
        bool held;
    };
    const Case cases[] = {
        {"the first refused, the re-send granted", true, Resend::granted, false, true},
        {"the first granted, the re-send refused", false, Resend::refused, false, true},
        {"both refused, the first answered first", true, Resend::refused, false, false},
        {"both refused, the re-send answered first", true, Resend::refused, true, false},
        {"the first refused, the re-send never sent", true, Resend::not_taken_by_the_client_library, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        book.remove_all();
        requests.start_connection({});
        want(true);
        const TopicRequest first = next();
        want(true);  // subscribed again before the broker answered
        const TopicRequest resend = next();
        ASSERT_TRUE(first.subscribe);
        ASSERT_TRUE(resend.subscribe);
        EXPECT_NE(resend.serial, first.serial);
        if (c.resend == Resend::not_taken_by_the_client_library) requests.put_back(resend);

        std::vector<uint64_t> refusals;
        if (c.first_refused) refusals.push_back(first.serial);
        if (c.resend == Resend::refused) refusals.insert(c.resend_answered_first ? refusals.begin() : refusals.end(),
                                                         resend.serial);
        for (uint64_t serial : refusals) requests.refused(kTopic, serial);
        EXPECT_EQ(requests.held(kTopic), c.held);

        want(false);
        if (c.held) {
            const TopicRequest unsubscription = next();
            EXPECT_FALSE(unsubscription.subscribe);
            EXPECT_EQ(unsubscription.topics, std::list<std::string>{kTopic});
        }
        EXPECT_TRUE(nothing_to_send());
    }
}

// The client library did not take a request: the broker holds what it held
// before, and the request goes out again.
TEST_F(LiveTopicRequests, ARequestTheClientLibraryDidNotTakeChangesNothingAndGoesAgain) {
    struct Case {
        const char* what;
        bool held_before;  // the broker held the topic when the request was made
        bool subscribe;
    };
    for (const Case& c : {Case{"a first subscription", false, true}, Case{"a re-send", true, true},
                          Case{"an unsubscription", true, false}}) {
        SCOPED_TRACE(c.what);
        book.remove_all();
        requests.clear();
        if (c.held_before) {
            subscribed_on_connect();
        } else {
            requests.start_connection({});
        }
        want(c.subscribe);
        const TopicRequest refused_by_client = next();
        ASSERT_EQ(refused_by_client.subscribe, c.subscribe);
        requests.put_back(refused_by_client);
        EXPECT_EQ(requests.held(kTopic), c.held_before);
        const TopicRequest again = next();
        EXPECT_EQ(again.subscribe, c.subscribe);
        EXPECT_EQ(again.topics, std::list<std::string>{kTopic});
    }
}

// A subscription that failed without a refusal may or may not have reached
// the broker: the topic counts as held and its subscription goes again.
TEST_F(LiveTopicRequests, ASubscriptionThatFailedWithoutARefusalCountsAsHeldAndGoesAgain) {
    requests.start_connection({});
    want(true);
    next();
    requests.retry_first(kTopic);
    EXPECT_TRUE(requests.held(kTopic));
    EXPECT_TRUE(next().subscribe);
    want(false);
    EXPECT_FALSE(next().subscribe);
    EXPECT_TRUE(nothing_to_send());
}

// Callers who keep subscribing and unsubscribing while no request leaves
// (the broker does not answer and the window is full) do not make what waits
// grow with their calls: topics that would send nothing leave the order,
// and those that still need a request keep theirs.
TEST_F(LiveTopicRequests, TopicsThatNeedNoRequestAnyMoreDoNotPileUpWhileNothingIsSent) {
    const std::string wanted = "pb/data.api.Tick/SZSE/000001";
    subscribed_on_connect();  // held by the broker
    book.subscribe({wanted});
    requests.mark(wanted, true);
    want(false);  // kTopic needs an UNSUBSCRIBE
    for (int i = 0; i < 10000; ++i) {
        const std::string churned = "pb/data.api.Tick/SHSE/" + std::to_string(700000 + i);
        book.subscribe({churned});
        requests.mark(churned, true);
        book.unsubscribe(std::list<std::string>{churned});
        requests.mark(churned, false);
        requests.mark("pb/data.api.Tick/SZSE/" + std::to_string(800000 + i), false);  // never subscribed
        ASSERT_LE(requests.waiting(), 2 * (book.size() + 1) + TopicRequests::kNeedlessSlack) << "after " << i;
    }
    const TopicRequest subscription = next();
    EXPECT_TRUE(subscription.subscribe);
    EXPECT_EQ(subscription.topics, std::list<std::string>{wanted});
    const TopicRequest unsubscription = next();
    EXPECT_FALSE(unsubscription.subscribe);
    EXPECT_EQ(unsubscription.topics, std::list<std::string>{kTopic});
    EXPECT_TRUE(nothing_to_send());
}

}  // namespace
