// Internal interface of the SDK core shared by its modules: event posting and
// the payload block pool, the poll of one event, the SDK identity, the result
// buffer and the error texts.
//
// Sessions, the polling loops that belong to them and the stop rule are in
// vxcsdk_session.h; vxi_init, vxi_start and vxi_stop (vxcsdk_lifecycle.cpp)
// compose a session from its parts there. Live callbacks post with
// post_back_live_message (payload as received) and post_error_event /
// post_back_single_live_message (text payloads).
#pragma once

#include "fork_state.h"
#include "message_queue.h"
#include "vxdata_csdk.h"
#include "vxdata_poll_pause.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <MQTTAsync.h>

// ---- Order of the process-wide objects at load ------------------------------
// Objects are made in ascending order of these priorities (across all sources)
// and destroyed in the reverse order. Everything without a priority comes
// after them (so after the log), in link order: the other globals of the
// hand-written sources, the class interface's query lock among them, then
// the schema registration of the generated sources. Give a process-wide
// object of the core the priority of its slot with VXDATA_INIT_ORDER(...).
#define VXDATA_INIT_ORDER(priority) __attribute__((init_priority(priority)))
#define VXDATA_ORDER_IDENTITY 201        // identity strings (never destroyed)
#define VXDATA_ORDER_MESSAGE_QUEUE 206   // g_message_queue (never destroyed)
#define VXDATA_ORDER_MEM_POOL 207        // g_mem_pool (never destroyed)
#define VXDATA_ORDER_MQTT_CLIENT_ID 208  // live feed client identifier (never destroyed)
#define VXDATA_ORDER_START_MONITOR 209   // start monitor of vxi_start (never destroyed)
#define VXDATA_ORDER_SUBSCRIBE 211       // g_subscribe_manage (never destroyed)
#define VXDATA_ORDER_CONFIG 212          // g_config (never destroyed)
#define VXDATA_ORDER_WORKER 213          // g_work (never destroyed)
#define VXDATA_ORDER_CHANNELS 214        // terminal-service channel
#define VXDATA_ORDER_LOG 230             // loggerA (never destroyed) and the log file

// The rule for process-wide objects: a process-wide object that a library
// call may touch from another thread is never destroyed.
//
// The end of the process (exit(), or a return from main) destroys static
// objects while threads that the library cannot join (a host's own querying
// or polling threads, the client library's threads) may still be inside a
// library call. An object destroyed under such a call hangs the end of the
// process (a mutex or condition variable destroyed while a thread waits on
// it), makes the call throw, or is used after its end. So such an object is
// held in CNeverDestroyed, made at load (with its VXDATA_INIT_ORDER slot when
// other objects use it at load), or, when it is made on first use, as a
// function-local `static T* const object = new T`. Its memory stays reachable
// to the end, so no leak is reported. Neither form registers exit work on a
// caller's thread, which a fork on another thread could cut into
// (register_exit_work, fork_state.h).
//
// The only process-wide object with a destructor that runs is the log's
// closing (log.cpp), which says so where it is declared. The library's own
// threads (timer worker, polling threads of vxi_start, the live feed's
// background thread) are ended by the end of the process before any static
// object is destroyed (vxcsdk_lifecycle.cpp), not by a destructor, and a
// child of fork() ends none of them: they are its parent's.
template <class T>
union CNeverDestroyed {
    CNeverDestroyed() : object() {}
    ~CNeverDestroyed() {}
    T object;
};

// Inside a catch (...) that ends what it caught: true when that is the forced
// unwinding of a cancelled thread, which has to go on (rethrow it). Only a C++
// exception has a current exception there.
inline bool is_forced_unwinding() { return !std::current_exception(); }

// ---- Payload blocks --------------------------------------------------------

// Size of a pool block; longer payloads (and texts of exactly this length,
// whose NUL would not fit) get a block of their own size.
constexpr int kPayloadBlockSize = 1024;

// Takes one 1024-byte block from g_mem_pool (the block returned last comes
// first); nullptr when memory is exhausted.
void* MallocBuffer();
// Returns a block taken with MallocBuffer; nullptr and foreign pointers are
// ignored.
void FreeBuffer(void* block);
// Releases an event's payload, whatever kind of block holds it.
void release_message_payload(CLiveMessage& msg);
// Around fork(): the pool's lock (fork_state.h).
void payload_pool_lock_for_fork();
void payload_pool_unlock_after_fork();
// Diagnostics: pool blocks taken and not returned yet.
size_t payload_blocks_in_use();

// ---- Event building and posting -------------------------------------------
// Every function here is safe on any thread. The type name is cut to 63
// characters; a payload longer than a block travels in a block of its own,
// and so does a text-style payload that would fill a block exactly (its NUL
// needs one byte more).
// The bool results say whether the event could be built (false only when
// memory is exhausted; the event is then dropped).

// Text-style event: the block is zeroed after the payload, so the payload can
// also be read as a NUL-terminated string.
bool convert_single_message(const char* name, const void* data, int len, CLiveMessage& msg);
// Live-data event: the payload is copied as is (nothing after it is zeroed).
bool convert_live_message(const char* name, const void* data, int len, CLiveMessage& msg);
// The payload of an MQTT message as a live-data event; msg.name is left to the
// caller.
bool convert_mqtt_message(MQTTAsync_message* message, CLiveMessage& msg);

// Build a text-style event and append it to / insert it before the queue.
bool post_back_single_live_message(const char* name, const void* data, int len);
bool post_front_single_live_message(const char* name, const void* data, int len);
// Build a live-data event and append it to the queue.
bool post_back_live_message(const char* name, const void* data, int len);
// Posts the event "error" with the payload "<code>|<text>".
bool post_error_event(int code, const std::string& text);
// Convenience: post_error_event(code, vxi_strerror(code)).
bool post_error_code_event(int code);

// ---- Polling loop ----------------------------------------------------------

// The sessions and their loops, vxi_run among them: vxcsdk_session.h.

// vxi_poll without its closing pause: takes one event (waiting at most one
// second, less when `end` says the loop that polls is to end) and delivers
// it; 0, or -1 when none came. For the library's own polling loops, which
// pause when they end (vxdata_poll_pause.h). A vxi_poll that a callback
// makes inside a loop waits its whole period: only the loop's own polls end
// with it.
int poll_one_event(CLiveMessageQueue::WaitEnd end = CLiveMessageQueue::WaitEnd());
// Runs the pause hook of vxdata_poll_pause.h, if one is set.
void pause_polling_thread();

// The calling thread's idle hook (vxdata_poll_pause.h); null: none.
vxdata_poll_idle_hook_t this_thread_idle_hook();

// The turns of the idle hook across one call of the caller's: the hook runs
// once per idle period of the whole call, however many waits the call makes
// (a discovery that starts again at an endpoint set meanwhile), so that a
// call whose waits each end within a period still asks it. Owned by the
// calling thread; the first turn comes one period after it is made.
class CIdleTurns {
public:
    using Clock = std::chrono::steady_clock;
    explicit CIdleTurns(vxdata_poll_idle_hook_t hook = this_thread_idle_hook())
        : hook_(hook), due_(Clock::now() + CLiveMessageQueue::kIdlePeriod) {}
    vxdata_poll_idle_hook_t hook() const { return hook_; }
    Clock::time_point due() const { return due_; }
    // Runs the hook and sets the next turn one period on; true when the hook
    // asks to cut the call short.
    bool run() {
        const bool cut = hook_() != 0;
        due_ = Clock::now() + CLiveMessageQueue::kIdlePeriod;
        return cut;
    }

private:
    vxdata_poll_idle_hook_t hook_;
    Clock::time_point due_;
};

// The waits of vxi_start and vxi_stop: waits on `cond`, with `lock` held,
// until `done()` or until `timeout` has passed, and returns done(). While it
// waits it runs the calling thread's idle hook every idle period, without the
// lock, and gives up at once when the hook returns nonzero; `cut_short`, when
// given, then says so.
template <class Done>
bool wait_running_idle_hook(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                            std::chrono::milliseconds timeout, Done done, bool* cut_short = nullptr) {
    using Clock = std::chrono::steady_clock;
    const vxdata_poll_idle_hook_t idle = this_thread_idle_hook();
    const Clock::time_point deadline = Clock::now() + timeout;
    if (cut_short != nullptr) *cut_short = false;
    while (!done()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const Clock::time_point wake_at =
            idle != nullptr ? std::min(deadline, now + CLiveMessageQueue::kIdlePeriod) : deadline;
        if (cond.wait_until(lock, wake_at, done)) return true;
        if (idle == nullptr || Clock::now() >= deadline) continue;
        lock.unlock();
        const bool give_up = idle() != 0;
        lock.lock();
        if (give_up) {
            if (cut_short != nullptr) *cut_short = true;
            return done();
        }
    }
    return true;
}

// The same without a time limit, for a wait that always ends (a call that
// completes, a lock that another thread lets go of): waits until `done()`,
// running the hook of `turns` (null: none) at each of its turns without the
// lock. False, at once, when the hook returns nonzero. False too when the
// process forked while the hook ran (the hook forked): in the child nothing
// that this waits for will happen, so the wait ends there whatever the hook
// said, and without taking the lock again, which a thread of the parent may
// have held at the fork; the caller finds `lock` not owned then.
template <class Done>
bool wait_unless_cut_short(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                           CIdleTurns& turns, Done done) {
    if (turns.hook() == nullptr) {
        cond.wait(lock, done);
        return true;
    }
    const unsigned forks = fork_generation();
    while (!cond.wait_until(lock, turns.due(), done)) {
        lock.unlock();
        const bool give_up = turns.run();
        if (fork_generation() != forks) return false;
        lock.lock();
        if (give_up) return false;
    }
    return true;
}

// The same for a call that makes this one wait alone.
template <class Done>
bool wait_unless_cut_short(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                           vxdata_poll_idle_hook_t idle, Done done) {
    CIdleTurns turns(idle);
    return wait_unless_cut_short(cond, lock, turns, done);
}

// A lock held across a call on the network (one discovery at a time, the
// making of a service's first stub), whose waiters wait for another thread's
// call: a waiter runs its idle hook every idle period and can give up.
// Recursive: the idle hook that runs while its thread holds the lock may call
// into the library again (a Python signal handler that queries), and such a
// call takes the lock again instead of waiting for itself. Its inner mutex is
// a leaf lock, held only to look at and change the owner (never while the
// idle hook runs), and held by the forking thread across fork(), so that a
// child that leaves a call that held the lock finds it free; what the lock
// itself guards says where it is declared. Every such lock lives for the
// life of the process (the fork handlers reach each one).
class CIdleHookLock {
public:
    CIdleHookLock();  // for an object that is never destroyed
    CIdleHookLock(const CIdleHookLock&) = delete;
    CIdleHookLock& operator=(const CIdleHookLock&) = delete;

    // Takes the lock; false, with the lock not taken, when the calling
    // thread's idle hook cut the wait short, or forked.
    bool lock_unless_cut_short();
    void unlock();

    // Around fork(): the inner mutex of every such lock.
    static void lock_all_for_fork();
    static void unlock_all_after_fork();

private:
    std::mutex mutex_;  // guards owner_ and depth_
    std::condition_variable released_;
    std::thread::id owner_;
    int depth_ = 0;  // 0: free
    CIdleHookLock* next_ = nullptr;  // the one before it among every such lock
};

// Keeps the calling thread's idle hook from running while it lives: for code
// under a lock that the hook's own calls into the library would take (the
// lifecycle lock), where the waits stay bounded instead.
class CIdleHookOff {
public:
    CIdleHookOff();
    ~CIdleHookOff();
    CIdleHookOff(const CIdleHookOff&) = delete;
    CIdleHookOff& operator=(const CIdleHookOff&) = delete;

private:
    const vxdata_poll_idle_hook_t kept_;
};

// The C-callback dispatch of one event (records for ticks and bars).
void handle_c_event(const char* type, void* data, int len);
void handle_c_event(CLiveMessage& msg);

// ---- SDK identity ----------------------------------------------------------

struct CSdkIdentity {
    std::string version = "3.0.0";      // "sdk-version"
    std::string language = "C";         // "sdk-lang"
    std::string arch = "64";            // "sdk-arch"
    std::string os = "linux-x86_64";    // "sdk-os"
};
// A consistent copy of the identity as it is now (safe on any thread).
CSdkIdentity get_sdk_identity();
// Around fork(): the identity's lock (fork_state.h).
void identity_lock_for_fork();
void identity_unlock_after_fork();
// The library's version text, "3.1.6".
extern const char* const g_sdk_c_version;

// ---- Result buffer ---------------------------------------------------------

// Size of the result buffer of the first versions, which held every result.
// Each querying thread's buffer now starts small and grows to the result it
// has to hold (reserve_result_space in query_memory.h).
constexpr size_t kReturnBufferSize = 20971520;
// The start of the calling thread's result buffer, made on the thread's first
// use, never another live thread's; a result goes there. Its size is what the
// thread's results needed (result_buffer_capacity in query_memory.h): write
// through reserve_result_space. Null when memory ran out.
char* get_returnbuf();
