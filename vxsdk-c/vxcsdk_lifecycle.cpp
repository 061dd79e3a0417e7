// vxi_init, vxi_start and vxi_stop, and the polling threads of vxi_start.
#include "config.h"
#include "log.h"
#include "vxdata_poll_pause.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::seconds kStartWait(10);
// How long vxi_stop, and the end of the process, wait for the polling threads
// they stopped: one poll period and the callbacks under way, with room to
// spare.
constexpr std::chrono::seconds kStopWait(5);
// How long the end of the process waits for callbacks of the client library
// that are under way.
constexpr std::chrono::seconds kExitCallbackWait(2);

// A polling thread started by vxi_start. It runs in the stop generation it
// began in (g_polling_stops), so a stop never ends a loop that a later start
// began, and the loops take turns so that events keep their order while an
// old loop finishes its last poll.
struct PollingLoop {
    explicit PollingLoop(uint64_t stop_generation) : generation(stop_generation) {}
    const uint64_t generation;
    bool ended = false;  // guarded by PollingLoops::mutex
    std::thread thread;  // joined once ended (see join_ended_loops)
    ~PollingLoop() {
        if (thread.joinable()) thread.detach();
    }
};

// The polling threads of vxi_start not joined yet: running ones and stopped
// ones still finishing. Never destroyed: a polling thread that outlasts the
// wait at the end of the process still finds it when it ends.
// Lock order: mutex, then g_polling_stops's own lock (start_polling_thread);
// poll_turn is held only by a loop around its poll, with no other lock of
// this file.
struct PollingLoops {
    std::mutex mutex;  // guards loops and each loop's `ended`
    std::condition_variable loop_ended;
    std::vector<std::shared_ptr<PollingLoop>> loops;
    std::mutex poll_turn;
    std::atomic<int> running{0};
};

PollingLoops& polling_loops() {
    static PollingLoops* const loops = new PollingLoops;
    return *loops;
}

// The loop that runs on this thread, if it is a polling thread of vxi_start.
thread_local const PollingLoop* t_polling_loop = nullptr;
// Told on a polling thread of vxi_start that the thread is about to end.
std::atomic<vxdata_poll_thread_end_hook_t> g_thread_end_hook{nullptr};

// Marks the loop ended however its thread leaves it (cancellation included).
struct LoopEnd {
    PollingLoop& loop;
    ~LoopEnd() {
        g_polling_stops.end_loop(loop.generation);
        PollingLoops& all = polling_loops();
        all.running.fetch_sub(1);
        std::lock_guard<std::mutex> lock(all.mutex);
        loop.ended = true;
        all.loop_ended.notify_all();
    }
};

void run_polling_loop(std::shared_ptr<PollingLoop> loop) {
    t_polling_loop = loop.get();
    LoopEnd end{*loop};
    std::mutex& poll_turn = polling_loops().poll_turn;
    while (g_polling_stops.running(loop->generation)) {
        std::unique_lock<std::mutex> turn(poll_turn, std::try_to_lock);
        if (!turn.owns_lock()) {
            pause_polling_thread();
            turn.lock();
        }
        if (!g_polling_stops.running(loop->generation)) break;
        poll_one_event();
    }
    pause_polling_thread();
    if (const vxdata_poll_thread_end_hook_t hook = g_thread_end_hook.load()) hook();
}

bool start_polling_thread() {
    PollingLoops& all = polling_loops();
    std::lock_guard<std::mutex> lock(all.mutex);
    std::shared_ptr<PollingLoop> loop;
    try {
        // The loop begins here, so a stop made once vxi_start has returned
        // ends it, however late its thread gets going.
        loop = std::make_shared<PollingLoop>(g_polling_stops.begin_loop());
        all.running.fetch_add(1);
        all.loops.reserve(all.loops.size() + 1);  // the push below cannot fail
        loop->thread = std::thread(run_polling_loop, loop);
    } catch (...) {
        if (loop) {
            g_polling_stops.end_loop(loop->generation);
            all.running.fetch_sub(1);
        }
        log_error("cannot start the polling thread");
        return false;
    }
    all.loops.push_back(loop);
    return true;
}

// Takes the loops that have ended out of the list; with all.mutex held.
std::vector<std::shared_ptr<PollingLoop>> take_ended_loops(PollingLoops& all) {
    const auto first_ended = std::partition(all.loops.begin(), all.loops.end(),
                                            [](const std::shared_ptr<PollingLoop>& loop) { return !loop->ended; });
    std::vector<std::shared_ptr<PollingLoop>> ended(first_ended, all.loops.end());
    all.loops.erase(first_ended, all.loops.end());
    return ended;
}

void join(const std::vector<std::shared_ptr<PollingLoop>>& ended) {
    for (const auto& loop : ended) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

// Joins the polling threads that have ended, such as those that a stop made
// inside an event callback ended: that stop could not wait for its own
// thread, and an ended thread keeps its stack until it is joined.
void join_ended_loops() {
    PollingLoops& all = polling_loops();
    std::vector<std::shared_ptr<PollingLoop>> ended;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        ended = take_ended_loops(all);
    }
    join(ended);
}

// Makes a stop, which ends every polling loop (g_polling_stops), and, unless
// called from a polling thread of vxi_start (an event callback), waits up to
// `wait` until those threads have ended. Joins those that have ended; a
// thread that outlasts the wait, or that the stop could not wait for, is
// joined by the next vxi_init, vxi_start or vxi_stop. A host's vxi_run sees
// the stop after its poll under way; it is not waited for.
void stop_polling_loops(std::chrono::milliseconds wait) {
    PollingLoops& all = polling_loops();
    std::vector<std::shared_ptr<PollingLoop>> ended;
    g_polling_stops.stop();
    {
        std::unique_lock<std::mutex> lock(all.mutex);
        // The caller's own loop ends only after its callback returns, and the
        // other loops wait for the poll turn that this thread holds.
        if (t_polling_loop == nullptr) {
            // A loop waiting for an event sees its stop at once, not after
            // the rest of its poll period.
            g_message_queue.begin_interrupt();
            all.loop_ended.wait_for(lock, wait, [&all] {
                return std::all_of(all.loops.begin(), all.loops.end(),
                                   [](const std::shared_ptr<PollingLoop>& loop) { return loop->ended; });
            });
            g_message_queue.end_interrupt();
        }
        ended = take_ended_loops(all);
    }
    join(ended);
}

// Runs when the process ends (exit(), or a return from main), before any
// object of the library is destroyed: stops and joins the polling threads of
// vxi_start, so that no event is delivered while the process takes down what
// the callbacks use, and quiets the callbacks of the client library. A child
// of fork() has none of those threads, and waits for none.
void end_library_threads_at_exit() {
    if (in_forked_child()) return;
    try {
        stop_polling_loops(kStopWait);
    } catch (...) {
    }
    live_quiet_for_exit(kExitCallbackWait);
}

void end_library_threads_at_exit_once_started() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(end_library_threads_at_exit); });
}

}  // namespace

// Polling threads of vxi_start still running (for tests).
int live_start_loops_running() { return polling_loops().running.load(); }

extern "C" {

VXDATA_API void vxdata_set_poll_thread_end_hook(vxdata_poll_thread_end_hook_t hook) {
    g_thread_end_hook.store(hook);
}

VXDATA_API int vxdata_on_start_polling_thread(void) { return t_polling_loop != nullptr ? 1 : 0; }

VXDATA_API int vxi_init(void) {
    try {
        end_library_threads_at_exit_once_started();
        join_ended_loops();
        // A stop made before this init ends no loop; one made from here on
        // ends the next loop that begins if no loop sees it.
        g_polling_stops.spend_unseen_stop();
        int rc = g_config.query_data_service_addr();
        if (rc != 0) return rc;
        rc = vxi_connect();
        if (rc != 0) return rc;
        if (!g_work.start()) {
            log_error("cannot start the timer worker thread");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

VXDATA_API int vxi_start(void) {
    try {
        start_monitor_begin();
        int rc = vxi_init();
        if (rc != 0) {
            start_monitor_end();
            return rc;
        }
        if (!start_monitor_wait(kStartWait)) return -1;
        return start_polling_thread() ? 0 : -1;
    } catch (...) {
        start_monitor_end();
        return -1;
    }
}

VXDATA_API int vxi_stop(void) {
    try {
        g_work.stop();
    } catch (...) {
    }
    try {
        _vxi_destroy_connection();
    } catch (...) {
    }
    try {
        stop_polling_loops(kStopWait);
    } catch (...) {
    }
    return 0;
}

}  // extern "C"
