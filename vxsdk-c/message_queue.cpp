#include "message_queue.h"

#include "vxcsdk.h"

#include <algorithm>
#include <thread>

namespace {
CNeverDestroyed<CLiveMessageQueue> g_queue_storage VXDATA_INIT_ORDER(VXDATA_ORDER_MESSAGE_QUEUE);
}  // namespace

CLiveMessageQueue& g_message_queue = g_queue_storage.object;

CLiveMessageQueue* get_message_queue() { return &g_message_queue; }

namespace {

constexpr size_t kInitialCapacity = 256;
// How long a consumer in the middle of a stream spins for the next event
// before it blocks. Longer than the gap between ticks of a fast stream, short
// enough that a stream that stops costs next to nothing.
constexpr std::chrono::microseconds kSpin(50);
// Past this part of the spin the consumer lets other threads of its processor
// run between its checks (on a small machine, the receive thread among them).
constexpr std::chrono::microseconds kSpinWithoutYield(10);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

CLiveMessageQueue::~CLiveMessageQueue() {
    // Pool blocks go with the pool, which is destroyed before the queue; only
    // blocks of their own size still need releasing here.
    for (size_t i = 0; i < count; ++i) {
        CLiveMessage& msg = ring[(head + i) & (capacity - 1)];
        if (msg.own_block) release_message_payload(msg);
    }
}

void CLiveMessageQueue::make_room() {
    if (count < capacity) return;
    const size_t grown = capacity == 0 ? kInitialCapacity : capacity * 2;
    std::unique_ptr<CLiveMessage[]> bigger(new CLiveMessage[grown]);
    for (size_t i = 0; i < count; ++i) bigger[i] = ring[(head + i) & (capacity - 1)];
    ring = std::move(bigger);
    capacity = grown;
    head = 0;
}

void CLiveMessageQueue::take_front(CLiveMessage& msg) {
    msg = ring[head];
    head = (head + 1) & (capacity - 1);
    --count;
    published_count.store(count, std::memory_order_relaxed);
}

void CLiveMessageQueue::after_post(std::unique_lock<std::mutex>& lock) {
    published_count.store(count, std::memory_order_release);
    const bool wake = sleepers > 0;
    lock.unlock();
    if (wake) cond.notify_one();
}

void CLiveMessageQueue::post_back(const CLiveMessage& msg) {
    std::unique_lock<std::mutex> lock(mutex);
    make_room();
    ring[(head + count) & (capacity - 1)] = msg;
    ++count;
    after_post(lock);
}

void CLiveMessageQueue::post_front(const CLiveMessage& msg) {
    std::unique_lock<std::mutex> lock(mutex);
    make_room();
    head = (head + capacity - 1) & (capacity - 1);
    ring[head] = msg;
    ++count;
    after_post(lock);
}

bool CLiveMessageQueue::spin_for_event(Clock::time_point deadline, const WaitEnd& end) const {
    const Clock::time_point yield_from = Clock::now() + kSpinWithoutYield;
    for (unsigned i = 1;; ++i) {
        if (published_count.load(std::memory_order_acquire) > 0) return true;
        if (end.now()) return false;
        cpu_relax();
        if (i % 64 == 0) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return false;
            if (now >= yield_from) std::this_thread::yield();
        }
    }
}

int CLiveMessageQueue::pop_front(CLiveMessage& msg, int timeout_ms, IdleHook idle, WaitEnd end) {
    std::unique_lock<std::mutex> lock(mutex);
    if (count > 0) {
        take_front(msg);
        // The consumer was busy while this event came: a stream is running.
        busy_stream = true;
        return 0;
    }
    if (const WaitHook hook = wait_hook()) {
        lock.unlock();
        hook();
        lock.lock();
        if (count > 0) {
            take_front(msg);
            return 0;
        }
    }
    if (timeout_ms <= 0 || end.now()) return -1;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms);
    if (busy_stream) {
        lock.unlock();
        const bool arrived = spin_for_event(std::min(deadline, start + kSpin), end);
        lock.lock();
        if (arrived && count > 0) {
            take_front(msg);
            return 0;
        }
        busy_stream = false;
    }
    const auto ready = [this, &end] { return count > 0 || end.now(); };
    ++sleepers;
    bool woken = false;
    for (;;) {
        const Clock::time_point wake_at = idle ? std::min(deadline, Clock::now() + kIdlePeriod) : deadline;
        woken = cond.wait_until(lock, wake_at, ready);
        if (woken || wake_at >= deadline) break;
        lock.unlock();
        const bool end_wait = idle() != 0;
        lock.lock();
        if (end_wait) break;
    }
    --sleepers;
    if (!woken || count == 0) return -1;
    take_front(msg);
    // An event that came soon after the wait began: the next one may too.
    busy_stream = Clock::now() - start < kSpin;
    return 0;
}

void CLiveMessageQueue::wake_waiters() {
    // Taking the lock orders this wake-up after any waiter's last look at
    // its WaitEnd: a waiter either saw the change or sleeps and is woken.
    { std::lock_guard<std::mutex> lock(mutex); }
    cond.notify_all();
}

size_t CLiveMessageQueue::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}
