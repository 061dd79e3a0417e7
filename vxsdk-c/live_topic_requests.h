// The requests that bring the broker of one live connection to the
// subscription book, and the record of what that broker holds.
//
// The book (subscribe_manage.h) is the one truth of what should be
// subscribed. TopicRequests holds the topics whose subscription on the broker
// may differ from the book, each once, in the order they were first marked,
// and the held set: the topics that the broker may hold. What a topic's
// request is gets decided when it is sent, from the book as it is then:
// changes that cancel out before then send nothing, and however often callers
// change the book, what waits to be sent is bounded by the topics of the book
// and of the broker: a topic that neither of them wants any more (subscribed
// and unsubscribed again before its request left, or unsubscribed without
// being held) would send nothing, and once such topics outnumber the others
// they are dropped from the order, so that callers who keep changing the book
// while no request can leave (the broker does not answer, and the requests
// waiting for an answer fill the window) do not make it grow.
//
// The held set says what the broker may hold; when in doubt a topic counts
// as held, since an UNSUBSCRIBE too many costs nothing and a topic wrongly
// dropped from the set costs ticks nobody asked for until the connection
// ends:
// - a subscription sent makes its topic held, and each subscription of a
//   held topic (a re-send) has its own serial too; the topic leaves the set
//   again only once the broker has refused every subscription of it sent
//   since it entered: a refused re-send leaves an earlier subscription in
//   place, and the refusal of an earlier request leaves a later one, whatever
//   the order of their answers;
// - a request that the client library did not take changes nothing: its
//   topics are held, or not, as before it;
// - a subscription that failed without a refusal (the broker may or may not
//   hold it) leaves its topic held;
// - an unsubscription sent takes its topics out.
//
// Not thread-safe: the live feed guards it with its channel lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

class CSubscribeManage;

// One request to the broker: a subscription of one topic, or an
// unsubscription of any number.
struct TopicRequest {
    bool subscribe = true;
    std::list<std::string> topics;
    // A subscription's number on its connection, which its answer names.
    uint64_t serial = 0;
};

class TopicRequests {
public:
    explicit TopicRequests(CSubscribeManage& book) : book_(book) {}

    // A new connection, whose broker holds nothing: the whole book.
    void start_connection(const std::list<std::string>& book_topics);
    void clear();
    // The book changed for `topic`. With `resend` (a caller subscribed it) a
    // subscription is sent even when the broker holds the topic already.
    // Drops the topics that need no request any more when more than
    // twice the book and the held set (plus kNeedlessSlack) wait.
    void mark(const std::string& topic, bool resend);
    // The next request that brings the broker closer to the book (an
    // unsubscription takes up to `batch` topics in a row); false when the
    // broker holds the book.
    bool next(TopicRequest& request, size_t batch);
    // The client library did not take `request`: its topics go back to the
    // front, to be sent as they would have been.
    void put_back(const TopicRequest& request);
    // A subscription of `topic` failed without a refusal on a connection
    // that is still up: the topic stays held, and its subscription is sent
    // again first, while the book wants it.
    void retry_first(const std::string& topic);
    // The broker refused subscription `serial` of `topic`.
    void refused(const std::string& topic, uint64_t serial);

    size_t waiting() const { return order_.size(); }
    bool held(const std::string& topic) const { return held_.count(topic) > 0; }

    // Topics that wait beyond twice the book and the held set before the
    // needless ones are dropped: a few, so that a small book is not looked
    // through at every change.
    static constexpr size_t kNeedlessSlack = 64;

private:
    // Marks `topic` at the back (or the front) of the order, or sets its
    // resend flag where it waits already.
    void mark_at(const std::string& topic, bool resend, bool at_front);
    std::string take_front();
    bool needs_unsubscribe(const std::string& topic);
    // A topic that the book does not want and the broker does not hold: its
    // turn would send nothing.
    bool needless(const std::string& topic) const;
    // Takes the needless topics out of the order (the others keep theirs).
    void drop_needless();

    // A held topic's subscriptions since it entered the held set.
    struct Hold {
        uint64_t first = 0;    // serial of the first (0: held whatever the answers)
        size_t unrefused = 0;  // how many of them the broker has not refused
    };

    // A subscription of `topic` went out.
    void note_subscription(const std::string& topic, uint64_t serial);
    // Subscription `serial` of `topic` holds it no longer (refused, or never
    // sent): the topic leaves the set when it was the last that did.
    void withdraw(const std::string& topic, uint64_t serial);

    CSubscribeManage& book_;
    std::deque<std::string> order_;
    std::unordered_map<std::string, bool> marked_;  // topic -> resend
    std::unordered_map<std::string, Hold> held_;
    uint64_t last_serial_ = 0;
    bool resend_ = false;  // of the topic take_front took last
};
