// vxi_init, vxi_start and vxi_stop, and the polling threads of vxi_start.
#include "config.h"
#include "log.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "worker.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::seconds kStartWait(10);

// Polling threads started by vxi_start. Each ends when vxi_stop sets its own
// stop flag, so a stop never ends a loop that a later start began, and the
// loops take turns so that events keep their order while an old loop finishes
// its last poll.
std::mutex g_start_loops_mutex;
std::vector<std::shared_ptr<std::atomic<bool>>> g_start_loop_stops;
std::mutex g_poll_turn;
std::atomic<int> g_start_loops_running{0};

void start_polling_loop(std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
        std::lock_guard<std::mutex> turn(g_poll_turn);
        if (stop->load()) break;
        vxi_poll();
    }
    // This loop consumed the stop that ended it.
    g_running.store(true);
    g_start_loops_running.fetch_sub(1);
}

bool start_polling_thread() {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(g_start_loops_mutex);
        g_start_loop_stops.push_back(stop);
    }
    // A stop that no loop consumed must not end the loop of this start.
    g_running.store(true);
    g_start_loops_running.fetch_add(1);
    try {
        std::thread(start_polling_loop, stop).detach();
        return true;
    } catch (...) {
        g_start_loops_running.fetch_sub(1);
        log_error("cannot start the polling thread");
        return false;
    }
}

void stop_polling_loops() {
    std::lock_guard<std::mutex> lock(g_start_loops_mutex);
    for (auto& stop : g_start_loop_stops) stop->store(true);
    g_start_loop_stops.clear();
}

}  // namespace

// Polling threads of vxi_start still running (for tests).
int live_start_loops_running() { return g_start_loops_running.load(); }

extern "C" {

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
