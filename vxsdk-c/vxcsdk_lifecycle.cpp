// vxi_init, vxi_start and vxi_stop: a session (vxcsdk_session.h) from its
// parts, the live feed, the timer worker and the polling threads; and the end
// of the process, which ends the library's threads before anything of the
// library is destroyed.
#include "config.h"
#include "log.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "vxcsdk_session.h"
#include "worker.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace {

constexpr std::chrono::seconds kStartWait(10);
// How long vxi_stop, and the end of the process, wait for the polling threads
// they stopped: one poll period and the callbacks under way, with room to
// spare.
constexpr std::chrono::seconds kStopWait(5);
// How long the end of the process waits for callbacks of the client library
// that are under way.
constexpr std::chrono::seconds kExitCallbackWait(2);

// Ends the current session (its loops stop, a vxi_start waiting for its
// connection gives up) and returns its number.
uint64_t end_current_session() {
    const uint64_t ended = g_sessions.end_current();
    start_monitor_session_ended();
    return ended;
}

// Runs when the process ends (exit(), or a return from main), before any
// object of the library is destroyed: ends the current session's polling
// threads, so that no event is delivered while the process takes down what
// the callbacks use, quiets the callbacks of the client library and ends the
// library's own threads. A child of fork() has none of those threads, and
// waits for none.
void end_library_threads_at_exit() {
    if (in_forked_child()) return;
    try {
        wait_for_polling_threads_of(end_current_session(), kStopWait);
    } catch (...) {
    }
    live_quiet_for_exit(kExitCallbackWait);
    try {
        g_work.stop();
    } catch (...) {
    }
}

void end_library_threads_at_exit_once_started() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(end_library_threads_at_exit); });
}

// vxi_init: joins the current session, or begins one, and starts its parts;
// `session` is the session it joined.
int init_session(uint64_t& session) {
    if (in_forked_child()) return -1;  // the library's threads are the parent's
    try {
        end_library_threads_at_exit_once_started();
        join_ended_polling_threads();
        // A stop made before this init ends no loop; one made from here on
        // ends the next loop that begins if no loop sees it.
        session = g_sessions.enter();
        int rc = g_config.query_data_service_addr();
        if (rc != 0) return rc;
        rc = vxi_connect(session);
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

}  // namespace

extern "C" {

VXDATA_API int vxi_init(void) {
    uint64_t session = 0;
    return init_session(session);
}

VXDATA_API int vxi_start(void) {
    if (in_forked_child()) return -1;
    try {
        const uint64_t ticket = start_monitor_begin();
        uint64_t session = 0;
        const int rc = init_session(session);
        if (rc != 0) return rc;
        // A stop that ends the session ends the wait too.
        if (!start_monitor_wait(ticket, kStartWait, session)) return -1;
        return start_polling_thread() ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

VXDATA_API int vxi_stop(void) {
    // A forked child has none of the threads that the parent's session ran,
    // and the locks they held stay held: it touches nothing of it.
    if (in_forked_child()) return 0;
    // The worker first: a vxi_init of the next session, which may begin once
    // the session has ended, starts it afresh.
    try {
        g_work.stop();
    } catch (...) {
    }
    uint64_t ended = 0;
    try {
        ended = end_current_session();
    } catch (...) {
    }
    try {
        drop_session_feed(ended);
    } catch (...) {
    }
    try {
        wait_for_polling_threads_of(ended, kStopWait);
    } catch (...) {
    }
    return 0;
}

}  // extern "C"
