// Event record and the process-wide event queue between the producers (live
// feed callbacks, timer worker) and the polling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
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

// What a consumer waiting on the queue asks to learn that it should give up
// waiting: `ended(context)` becomes true once (a polling loop that was
// stopped). Read without the queue's lock; whoever makes it true calls
// wake_waiters() afterwards. Null: nothing ends the wait early.
struct CQueueWaitEnd {
    bool (*ended)(const void* context) = nullptr;
    const void* context = nullptr;
    bool now() const { return ended != nullptr && ended(context); }
};

// Unbounded first-in first-out queue, made for a stream of live ticks:
// - The events sit in a ring of slots that doubles when full and is never
//   shrunk, so posting allocates only when the queue grows past every size it
//   had before.
// - A producer wakes the consumer only when it is blocked waiting.
// - A consumer that has been receiving events in quick succession first
//   spins briefly for the next one before it blocks, so that a burst passes
//   without a wake-up (a system call on both sides) per event.
// - A consumer that finds the queue empty first runs the wait hook, if one is
//   set, on its own thread and without the queue's lock: the polling loop lets
//   go there of what its callback kept across events.
class CLiveMessageQueue {
public:
    CLiveMessageQueue() = default;
    ~CLiveMessageQueue();  // frees the payloads of events still queued
    CLiveMessageQueue(const CLiveMessageQueue&) = delete;
    CLiveMessageQueue& operator=(const CLiveMessageQueue&) = delete;

    // Both throw std::bad_alloc when the ring cannot grow; the event is then
    // not queued.
    void post_back(const CLiveMessage& msg);
    void post_front(const CLiveMessage& msg);
    using IdleHook = int (*)();
    using WaitEnd = CQueueWaitEnd;
    // Takes the oldest event into msg: 0, or -1 when none came within
    // timeout_ms milliseconds (measured on the monotonic clock), or when
    // `end` says so before one came. While it waits, it runs idle, if given,
    // every kIdlePeriod on its own thread and without the queue's lock, and
    // returns -1 at once when idle returns nonzero.
    int pop_front(CLiveMessage& msg, int timeout_ms = 1000, IdleHook idle = nullptr, WaitEnd end = WaitEnd());
    static constexpr std::chrono::milliseconds kIdlePeriod{50};
    size_t size();

    // Has every waiting consumer look at its WaitEnd again at once. Events
    // still come out; a consumer whose wait has not ended goes on waiting.
    void wake_waiters();

    // Around fork(): the forking thread holds the queue's lock while the
    // process is copied, so that a child never finds it held by a thread it
    // does not have (a wait of the child that ends goes back through it).
    void lock_for_fork() { mutex.lock(); }
    void unlock_after_fork() { mutex.unlock(); }

    using WaitHook = void (*)();
    // Replaces the wait hook; null: none.
    void set_wait_hook(WaitHook hook) { wait_hook_.store(hook); }
    WaitHook wait_hook() const { return wait_hook_.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // Both with the mutex held.
    void make_room();
    void take_front(CLiveMessage& msg);
    // Publishes the count and wakes a blocked consumer; called with the
    // mutex held through `lock`, which it releases.
    void after_post(std::unique_lock<std::mutex>& lock);
    // Spins until an event may be there, `end` says so or the spin ends;
    // true when an event is.
    bool spin_for_event(Clock::time_point deadline, const WaitEnd& end) const;

    std::condition_variable cond;
    std::mutex mutex;
    std::unique_ptr<CLiveMessage[]> ring;  // capacity slots, a power of two
    size_t capacity = 0;
    size_t head = 0;   // slot of the oldest event
    size_t count = 0;  // events queued
    int sleepers = 0;  // consumers blocked on cond
    // count as last published, for the spinning consumer to read lock-free.
    std::atomic<size_t> published_count{0};
    // Set by the consumer while events come close together.
    bool busy_stream = false;
    std::atomic<WaitHook> wait_hook_{nullptr};
};

// The one queue of the process; made at load, never destroyed.
extern CLiveMessageQueue& g_message_queue;
CLiveMessageQueue* get_message_queue();
