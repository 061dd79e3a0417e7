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
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::seconds kStartWait(10);
// How long vxi_stop waits for the polling threads it stopped: one poll period
// and the callbacks under way, with room to spare.
constexpr std::chrono::seconds kStopWait(5);

// A polling thread started by vxi_start. It ends when vxi_stop sets its own
// stop flag, so a stop never ends a loop that a later start began, and the
// loops take turns so that events keep their order while an old loop finishes
// its last poll.
struct PollingLoop {
    std::atomic<bool> stop{false};
    bool ended = false;  // guarded by g_loops_mutex
    std::thread thread;  // joined by the vxi_stop that sees it ended
    ~PollingLoop() {
        if (thread.joinable()) thread.detach();
    }
};

// Loops not joined yet: running ones and stopped ones still finishing.
std::mutex g_loops_mutex;
std::condition_variable g_loop_ended;
std::vector<std::shared_ptr<PollingLoop>> g_loops;
std::mutex g_poll_turn;
std::atomic<int> g_start_loops_running{0};
// The loop that runs on this thread, if it is a polling thread of vxi_start.
thread_local const PollingLoop* t_polling_loop = nullptr;
// Told on a polling thread of vxi_start that the thread is about to end.
std::atomic<vxdata_poll_thread_end_hook_t> g_thread_end_hook{nullptr};

// Marks the loop ended however its thread leaves it (cancellation included).
struct LoopEnd {
    PollingLoop& loop;
    ~LoopEnd() {
        g_start_loops_running.fetch_sub(1);
        std::lock_guard<std::mutex> lock(g_loops_mutex);
        loop.ended = true;
        g_loop_ended.notify_all();
    }
};

void run_polling_loop(std::shared_ptr<PollingLoop> loop) {
    t_polling_loop = loop.get();
    LoopEnd end{*loop};
    while (!loop->stop.load()) {
        std::unique_lock<std::mutex> turn(g_poll_turn, std::try_to_lock);
        if (!turn.owns_lock()) {
            pause_polling_thread();
            turn.lock();
        }
        if (loop->stop.load()) break;
        poll_one_event();
    }
    pause_polling_thread();
    if (const vxdata_poll_thread_end_hook_t hook = g_thread_end_hook.load()) hook();
    // This loop consumed the stop that ended it.
    g_running.store(true);
}

bool start_polling_thread() {
    auto loop = std::make_shared<PollingLoop>();
    // A stop that no loop consumed must not end the loop of this start.
    g_running.store(true);
    std::lock_guard<std::mutex> lock(g_loops_mutex);
    g_start_loops_running.fetch_add(1);
    try {
        g_loops.reserve(g_loops.size() + 1);  // the push below cannot fail
        loop->thread = std::thread(run_polling_loop, loop);
    } catch (...) {
        g_start_loops_running.fetch_sub(1);
        log_error("cannot start the polling thread");
        return false;
    }
    g_loops.push_back(loop);
    return true;
}

// Stops every polling thread of vxi_start and, unless called from one of them
// (an event callback), waits up to kStopWait until they have ended. A thread
// that outlasts the wait, or that the stop could not wait for, is waited for
// again by the next vxi_stop.
void stop_polling_loops() {
    std::vector<std::shared_ptr<PollingLoop>> ended;
    {
        std::unique_lock<std::mutex> lock(g_loops_mutex);
        for (auto& loop : g_loops) loop->stop.store(true);
        // The caller's own loop ends only after its callback returns, and the
        // other loops wait for the poll turn that this thread holds.
        if (t_polling_loop != nullptr) return;
        // A loop waiting for an event sees its stop at once, not after the
        // rest of its poll period.
        g_message_queue.begin_interrupt();
        g_loop_ended.wait_for(lock, kStopWait, [] {
            return std::all_of(g_loops.begin(), g_loops.end(),
                               [](const std::shared_ptr<PollingLoop>& loop) { return loop->ended; });
        });
        g_message_queue.end_interrupt();
        const auto first_ended = std::partition(
            g_loops.begin(), g_loops.end(),
            [](const std::shared_ptr<PollingLoop>& loop) { return !loop->ended; });
        ended.assign(first_ended, g_loops.end());
        g_loops.erase(first_ended, g_loops.end());
    }
    for (auto& loop : ended) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

}  // namespace

// Polling threads of vxi_start still running (for tests).
int live_start_loops_running() { return g_start_loops_running.load(); }

extern "C" {

VXDATA_API void vxdata_set_poll_thread_end_hook(vxdata_poll_thread_end_hook_t hook) {
    g_thread_end_hook.store(hook);
}

VXDATA_API int vxdata_on_start_polling_thread(void) { return t_polling_loop != nullptr ? 1 : 0; }

VXDATA_API int vxi_init(void) {
    try {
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
    g_running.store(false);
    try {
        stop_polling_loops();
    } catch (...) {
    }
    return 0;
}

}  // extern "C"
