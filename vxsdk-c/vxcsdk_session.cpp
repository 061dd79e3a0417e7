// Sessions and their polling loops (see vxcsdk_session.h): the numbering of
// sessions by stops, vxi_run, and the polling threads of vxi_start.
#include "vxcsdk_session.h"

#include "log.h"
#include "vxcsdk.h"
#include "vxdata_poll_pause.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

// ---- Session numbers -----------------------------------------------------------

namespace {
CNeverDestroyed<CSessions> g_sessions_storage;
}  // namespace
CSessions& g_sessions = g_sessions_storage.object;

uint64_t CSessions::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = stops_.load();
    return open_;
}

uint64_t CSessions::end_current() {
    uint64_t ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended = stops_.fetch_add(1);
        // Seen by the loops that run: no loop that begins later belongs to
        // the ended session. Made while none runs: the next loop to begin
        // takes it.
        if (loops_ > 0) open_ = stops_.load();
    }
    g_message_queue.wake_waiters();
    return ended;
}

uint64_t CSessions::begin_loop() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++loops_;
    const uint64_t session = open_;
    // A loop that begins in an ended session has seen its stop, so the loops
    // that begin with it or after it run in the current session.
    open_ = stops_.load();
    return session;
}

void CSessions::end_loop() {
    std::lock_guard<std::mutex> lock(mutex_);
    --loops_;
}

int CSessions::loops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loops_;
}

bool CSessions::stop_awaits_loop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ != stops_.load();
}

// ---- Loops on a thread ------------------------------------------------------------

namespace {

// One polling loop: a vxi_run, or the loop of a polling thread of vxi_start.
// From its beginning it counts among the session's loops; only the thread
// that runs it reads or writes it.
struct Loop {
    enum class Kind { run, start_thread };
    explicit Loop(Kind of_kind) : kind(of_kind), session(g_sessions.begin_loop()) {}
    ~Loop() { g_sessions.end_loop(); }  // also when the thread is cancelled
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // A refused child of fork() runs no loop: what it polls for comes from
    // threads it does not have.
    bool running() const { return !ended_alone && g_sessions.is_current(session) && !in_refused_child(); }
    // Its polls wait until an event comes or the loop is to end.
    CLiveMessageQueue::WaitEnd wait_end() const { return {&Loop::ended, this}; }
    static bool ended(const void* loop) { return !static_cast<const Loop*>(loop)->running(); }

    const Kind kind;
    const uint64_t session;
    bool ended_alone = false;  // vxdata_end_run_on_this_thread
};

// The innermost loop that runs on this thread: a callback that polls again
// nests loops on one thread.
thread_local Loop* t_innermost_loop = nullptr;

// Makes a loop the innermost one of this thread for its own lifetime, and
// puts the outer one back after it.
class InnermostLoop {
public:
    explicit InnermostLoop(Loop& loop) : outer_(t_innermost_loop) { t_innermost_loop = &loop; }
    ~InnermostLoop() { t_innermost_loop = outer_; }
    InnermostLoop(const InnermostLoop&) = delete;
    InnermostLoop& operator=(const InnermostLoop&) = delete;

private:
    Loop* const outer_;
};

}  // namespace

extern "C" {

VXDATA_API int vxdata_end_run_on_this_thread(void) {
    Loop* loop = t_innermost_loop;
    if (loop == nullptr || loop->kind != Loop::Kind::run) return 0;
    loop->ended_alone = true;
    return 1;
}

VXDATA_API uint64_t vxdata_polling_loop_session(void) {
    const Loop* loop = t_innermost_loop;
    return loop != nullptr ? loop->session : VXDATA_NO_SESSION;
}

VXDATA_API int vxi_run(void) {
    if (refused_in_child()) return kRefusedInChild;
    try {
        Loop loop(Loop::Kind::run);
        InnermostLoop on_this_thread(loop);
        while (loop.running()) poll_one_event(loop.wait_end());
        pause_polling_thread();
    } catch (...) {
        if (is_forced_unwinding()) throw;
    }
    // Forked inside one of its callbacks: the loop ended as refused.
    return in_refused_child() ? kRefusedInChild : 0;
}

}  // extern "C"

// ---- Polling threads of vxi_start ---------------------------------------------------

namespace {

// How often a polling thread that waits for its turn looks whether its loop
// has ended.
constexpr std::chrono::milliseconds kTurnCheck(20);

// A polling thread of vxi_start, from its start until it is joined.
struct PollingThread {
    explicit PollingThread(uint64_t in_session) : session(in_session) {}
    ~PollingThread() {
        if (thread.joinable()) thread.detach();
    }
    const uint64_t session;  // where its loop runs (set before the thread starts)
    bool ended = false;      // guarded by PollingThreads::mutex
    std::thread thread;      // joined once ended
};

// The polling threads take turns, one poll at a time, so that events keep
// their order while an old thread finishes its last poll. A thread whose loop
// ends while it waits for the turn gives up waiting: a stopped thread never
// waits for a callback of a later session's thread.
class PollTurn {
public:
    // Takes the turn, or returns false once `loop` has ended. Taking a free
    // turn costs one atomic exchange; only a thread that has to wait locks.
    bool take(const Loop& loop) {
        if (try_take()) return true;
        pause_polling_thread();
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_.fetch_add(1);
        bool taken;
        while (!(taken = try_take()) && loop.running()) given_back_.wait_for(lock, kTurnCheck);
        waiting_.fetch_sub(1);
        return taken;
    }
    void give_back() {
        taken_.store(false);
        // A waiter counts itself before it tries the turn, and waits holding
        // the lock from that try on: it either finds the turn free or is
        // woken here.
        if (waiting_.load() == 0) return;
        { std::lock_guard<std::mutex> lock(mutex_); }
        given_back_.notify_one();
    }

private:
    bool try_take() {
        bool free = false;
        return taken_.compare_exchange_strong(free, true);
    }

    std::atomic<bool> taken_{false};
    std::atomic<int> waiting_{0};
    std::mutex mutex_;  // held by a waiter between its try and its wait; a leaf lock
    std::condition_variable given_back_;
};

// The polling threads of vxi_start not joined yet: running ones and stopped
// ones still finishing. Never destroyed: a polling thread that outlasts the
// wait at the end of the process still finds it when it ends.
// Lock order: `mutex`, then g_sessions's own lock (start_polling_thread).
struct PollingThreads {
    std::mutex mutex;  // guards `threads` and each thread's `ended`
    std::condition_variable thread_ended;
    std::vector<std::shared_ptr<PollingThread>> threads;
    PollTurn poll_turn;
    std::atomic<int> running{0};
};

PollingThreads& polling_threads() {
    static PollingThreads* const threads = new PollingThreads;
    return *threads;
}

// The polling thread of vxi_start that runs on this thread, if any.
thread_local const PollingThread* t_polling_thread = nullptr;
// Told on a polling thread of vxi_start that the thread is about to end.
std::atomic<vxdata_poll_thread_end_hook_t> g_thread_end_hook{nullptr};

// Marks the thread ended however it leaves its loop (cancellation included).
// In a refused child of fork() (forked in one of its callbacks) the list is
// the parent's, whose lock a thread of the parent may have held at the fork:
// the thread leaves it alone.
struct MarkEnded {
    PollingThread& thread;
    ~MarkEnded() {
        if (in_refused_child()) return;
        PollingThreads& all = polling_threads();
        all.running.fetch_sub(1);
        std::lock_guard<std::mutex> lock(all.mutex);
        thread.ended = true;
        all.thread_ended.notify_all();
    }
};

void poll_in_turn(const Loop& loop) {
    PollTurn& turn = polling_threads().poll_turn;
    if (!turn.take(loop)) return;
    struct GiveBack {
        PollTurn& turn;
        ~GiveBack() {
            // Also when the thread is cancelled. In a refused child nothing
            // waits for the turn, and its lock may be a thread's of the parent.
            if (!in_refused_child()) turn.give_back();
        }
    } give_back{turn};
    if (loop.running()) poll_one_event(loop.wait_end());
}

void run_polling_thread(std::shared_ptr<PollingThread> self, Loop* loop_begun) {
    t_polling_thread = self.get();
    MarkEnded mark{*self};
    {
        // The loop began on the starting thread; it belongs to this one now.
        std::unique_ptr<Loop> loop(loop_begun);
        InnermostLoop on_this_thread(*loop);
        while (loop->running()) poll_in_turn(*loop);
        pause_polling_thread();
    }
    if (const vxdata_poll_thread_end_hook_t hook = g_thread_end_hook.load()) hook();
}

// Takes the threads that have ended out of the list; with all.mutex held.
std::vector<std::shared_ptr<PollingThread>> take_ended(PollingThreads& all) {
    const auto first_ended = std::partition(all.threads.begin(), all.threads.end(),
                                            [](const std::shared_ptr<PollingThread>& t) { return !t->ended; });
    std::vector<std::shared_ptr<PollingThread>> ended(first_ended, all.threads.end());
    all.threads.erase(first_ended, all.threads.end());
    return ended;
}

void join(const std::vector<std::shared_ptr<PollingThread>>& ended) {
    for (const auto& t : ended) {
        if (t->thread.joinable()) t->thread.join();
    }
}

}  // namespace

bool start_polling_thread() {
    PollingThreads& all = polling_threads();
    std::lock_guard<std::mutex> lock(all.mutex);
    std::unique_ptr<Loop> loop;
    std::shared_ptr<PollingThread> polling;
    bool counted = false;
    try {
        note_library_in_use();
        // The loop begins here, so a stop made once vxi_start has returned
        // ends it, however late its thread gets going.
        loop.reset(new Loop(Loop::Kind::start_thread));
        polling = std::make_shared<PollingThread>(loop->session);
        all.threads.reserve(all.threads.size() + 1);  // the push below cannot fail
        all.running.fetch_add(1);
        counted = true;
        polling->thread = std::thread(run_polling_thread, polling, loop.get());
    } catch (...) {
        if (counted) all.running.fetch_sub(1);
        log_error("cannot start the polling thread");
        return false;
    }
    loop.release();  // the thread owns it
    all.threads.push_back(polling);
    return true;
}

void join_ended_polling_threads() {
    PollingThreads& all = polling_threads();
    std::vector<std::shared_ptr<PollingThread>> ended;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        ended = take_ended(all);
    }
    join(ended);
}

void wait_for_polling_threads_of(uint64_t session, std::chrono::milliseconds wait) {
    PollingThreads& all = polling_threads();
    std::vector<std::shared_ptr<PollingThread>> ended;
    {
        std::unique_lock<std::mutex> lock(all.mutex);
        // From a callback of a polling thread, the stopped threads wait for
        // the poll turn that this thread holds: nothing is waited for.
        if (t_polling_thread == nullptr) {
            wait_running_idle_hook(all.thread_ended, lock, wait, [&all, session] {
                return std::none_of(all.threads.begin(), all.threads.end(),
                                    [session](const auto& t) { return t->session <= session && !t->ended; });
            });
        }
        ended = take_ended(all);
    }
    join(ended);
}

int live_start_loops_running() { return polling_threads().running.load(); }

void polling_threads_lock_for_fork() { polling_threads().mutex.lock(); }

void polling_threads_unlock_after_fork() { polling_threads().mutex.unlock(); }

extern "C" {

VXDATA_API void vxdata_set_poll_thread_end_hook(vxdata_poll_thread_end_hook_t hook) {
    g_thread_end_hook.store(hook);
}

VXDATA_API int vxdata_on_start_polling_thread(void) { return t_polling_thread != nullptr ? 1 : 0; }

}  // extern "C"
