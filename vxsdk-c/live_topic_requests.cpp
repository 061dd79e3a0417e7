// The requests of one live connection and the record of what its broker
// holds (see live_topic_requests.h).
#include "live_topic_requests.h"

#include "subscribe_manage.h"

void TopicRequests::start_connection(const std::list<std::string>& book_topics) {
    clear();
    for (const std::string& topic : book_topics) mark(topic, true);
}

void TopicRequests::clear() {
    order_.clear();
    marked_.clear();
    held_.clear();
}

void TopicRequests::mark(const std::string& topic, bool resend) {
    mark_at(topic, resend, false);
    // Amortised: after a drop only the topics that the book or the broker
    // wants wait, so the next one comes after as many marks again.
    if (order_.size() > 2 * (book_.size() + held_.size()) + kNeedlessSlack) drop_needless();
}

bool TopicRequests::needless(const std::string& topic) const { return !held(topic) && !book_.contains(topic); }

void TopicRequests::drop_needless() {
    std::deque<std::string> kept;
    for (std::string& topic : order_) {
        if (needless(topic)) {
            marked_.erase(topic);
        } else {
            kept.push_back(std::move(topic));
        }
    }
    order_.swap(kept);
}

void TopicRequests::mark_at(const std::string& topic, bool resend, bool at_front) {
    auto found = marked_.find(topic);
    if (found != marked_.end()) {
        found->second = found->second || resend;
        return;
    }
    marked_.emplace(topic, resend);
    if (at_front) {
        order_.push_front(topic);
    } else {
        order_.push_back(topic);
    }
}

bool TopicRequests::next(TopicRequest& request, size_t batch) {
    while (!order_.empty()) {
        const std::string topic = take_front();
        const bool wanted = book_.contains(topic);
        const bool is_held = held(topic);
        if (wanted && (!is_held || resend_)) {
            request = TopicRequest{true, {topic}, ++last_serial_};
            note_subscription(topic, request.serial);
            return true;
        }
        if (!wanted && is_held) {
            request = TopicRequest{false, {topic}, 0};
            held_.erase(topic);
            while (request.topics.size() < batch && !order_.empty() && needs_unsubscribe(order_.front())) {
                request.topics.push_back(take_front());
                held_.erase(request.topics.back());
            }
            return true;
        }
    }
    return false;
}

void TopicRequests::put_back(const TopicRequest& request) {
    for (auto topic = request.topics.rbegin(); topic != request.topics.rend(); ++topic) {
        if (request.subscribe) {
            withdraw(*topic, request.serial);
        } else {
            held_.emplace(*topic, Hold{});
        }
        // A subscription goes out again even where the topic is held: it was
        // a re-send the caller asked for.
        mark_at(*topic, request.subscribe, true);
    }
}

void TopicRequests::retry_first(const std::string& topic) { mark_at(topic, true, true); }

void TopicRequests::refused(const std::string& topic, uint64_t serial) { withdraw(topic, serial); }

void TopicRequests::note_subscription(const std::string& topic, uint64_t serial) {
    auto found = held_.find(topic);
    if (found == held_.end()) {
        held_.emplace(topic, Hold{serial, 1});
    } else if (found->second.first != 0) {
        ++found->second.unrefused;
    }
}

void TopicRequests::withdraw(const std::string& topic, uint64_t serial) {
    auto found = held_.find(topic);
    // A subscription sent before the topic last entered the set has no say.
    if (found == held_.end() || found->second.first == 0 || serial < found->second.first) return;
    if (--found->second.unrefused == 0) held_.erase(found);
}

std::string TopicRequests::take_front() {
    std::string topic = std::move(order_.front());
    order_.pop_front();
    auto found = marked_.find(topic);
    resend_ = found != marked_.end() && found->second;
    if (found != marked_.end()) marked_.erase(found);
    return topic;
}

bool TopicRequests::needs_unsubscribe(const std::string& topic) { return held(topic) && !book_.contains(topic); }
