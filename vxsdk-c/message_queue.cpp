#include "message_queue.h"

#include "vxcsdk.h"

#include <chrono>

CLiveMessageQueue g_message_queue VXDATA_INIT_ORDER(VXDATA_ORDER_MESSAGE_QUEUE);

CLiveMessageQueue* get_message_queue() { return &g_message_queue; }

CLiveMessageQueue::~CLiveMessageQueue() {
    // Pool blocks go with the pool, which is destroyed before the queue; only
    // blocks of their own size still need releasing here.
    for (CLiveMessage& msg : messages) {
        if (msg.own_block) release_message_payload(msg);
    }
}

void CLiveMessageQueue::post_back(const CLiveMessage& msg) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(msg);
    cond.notify_one();
}

void CLiveMessageQueue::post_front(const CLiveMessage& msg) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_front(msg);
    cond.notify_one();
}

int CLiveMessageQueue::pop_front(CLiveMessage& msg, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!cond.wait_until(lock, deadline, [this] { return !messages.empty(); })) return -1;
    msg = messages.front();
    messages.pop_front();
    return 0;
}

size_t CLiveMessageQueue::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
}
