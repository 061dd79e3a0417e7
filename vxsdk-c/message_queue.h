// Event record and the process-wide event queue between the producers (live
// feed callbacks, timer worker) and the polling thread.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

// Longest type name an event keeps; longer names are cut to this length.
constexpr int kEventNameMax = 63;

// One event, copied by value through the queue.
struct CLiveMessage {
    char name[kEventNameMax + 1] = {};  // type name, NUL-terminated
    void* data = nullptr;               // payload block (see vxcsdk.h)
    int len = 0;                        // payload length in bytes
    bool own_block = false;             // data is a block of its own size, not a pool block
};

// Unbounded first-in first-out queue; one mutex, one condition variable.
class CLiveMessageQueue {
public:
    CLiveMessageQueue() = default;
    ~CLiveMessageQueue();  // frees the payloads of events still queued
    CLiveMessageQueue(const CLiveMessageQueue&) = delete;
    CLiveMessageQueue& operator=(const CLiveMessageQueue&) = delete;

    void post_back(const CLiveMessage& msg);
    void post_front(const CLiveMessage& msg);
    // Takes the oldest event into msg: 0, or -1 when none came within
    // timeout_ms milliseconds (measured on the monotonic clock).
    int pop_front(CLiveMessage& msg, int timeout_ms = 1000);
    size_t size();

private:
    std::condition_variable cond;
    std::mutex mutex;
    std::list<CLiveMessage> messages;
};

extern CLiveMessageQueue g_message_queue;
CLiveMessageQueue* get_message_queue();
