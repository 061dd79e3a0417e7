// vxi_init, vxi_start and vxi_stop: a session (vxcsdk_session.h) from its
// parts, the live feed, the timer worker and the polling threads, each made
// and ended whole under the lifecycle lock; and the end of the process, which
// ends the library's threads before anything of the library is destroyed.
#include "config.h"
#include "log.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "vxcsdk_session.h"
#include "worker.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace {

// The lifecycle lock: a session is composed (vxi_init) and ended (vxi_stop,
// vxdata_stop_session) whole under it, and vxi_start starts its polling
// thread under it (see vxcsdk_session.h). The outermost lock of the library:
// the live feed's, the timer worker's, the sessions' and the polling threads'
// locks are taken under it, and nothing that holds one of those, nor any
// callback of the client library, takes it. Never held across a wait for a
// connection, a discovery call or a polling thread (vxcsdk_session.h says
// what it is held across: vxi_init's composition takes the broker's address
// that the last discovery found, and gives the lock back to discover again
// when it is not known any more), nor while the caller's idle hook runs: the
// hook may call into the library (CIdleHookOff). Held by the forking thread
// across a fork of a process that has not used the library (fork_state.h).
// Never destroyed (the rule at CNeverDestroyed, vxcsdk.h).
CNeverDestroyed<std::mutex> g_lifecycle_storage;
std::mutex& g_lifecycle_mutex = g_lifecycle_storage.object;

constexpr std::chrono::seconds kStartWait(10);
// How long vxi_stop, and the end of the process, wait for the polling threads
// they stopped: one poll period and the callbacks under way, with room to
// spare.
constexpr std::chrono::seconds kStopWait(5);
// How long the end of the process waits for callbacks of the client library
// that are under way.
constexpr std::chrono::seconds kExitCallbackWait(2);

// The session that this thread's last vxi_init or vxi_start joined or began
// (vxdata_last_joined_session).
thread_local uint64_t t_last_joined_session = VXDATA_NO_SESSION;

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
// library's own threads. A refused child of fork() has none of those
// threads, and waits for none.
void end_library_threads_at_exit() {
    if (in_refused_child()) return;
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

// Registered by the first vxi_init, after every object of the library and of
// the libraries it uses that is made at load: exit work runs in the reverse
// order of its registration, so the threads end before those are destroyed.
void end_library_threads_at_exit_once_started() {
    static std::once_flag registered;
    std::call_once(registered, [] { register_exit_work(end_library_threads_at_exit); });
}

// The broker's address, as the last discovery against the current endpoint
// found it; nothing when the addresses are not known (vxi_set_serv_addr came
// after that discovery). Never discovers.
std::optional<std::string> known_broker_address() {
    std::string address;
    if (!g_config.known_data_server_addr("ds-live-sub", address)) return std::nullopt;
    return address;
}

// The composition step of vxi_init, with the lifecycle lock held: joins the
// current session, or begins one, and gives it its feed (waiting for dropped
// handles until `dropped_gone_by` at the latest) and one more worker thread;
// `session` is the session it joined. Nothing, before it has done anything,
// when the session's feed is to be made and the broker's address is not
// known any more: nothing under the lock discovers.
std::optional<int> compose_session(uint64_t& session,
                                   std::chrono::steady_clock::time_point dropped_gone_by) {
    const CIdleHookOff no_idle_hook_under_the_lock;
    const std::optional<std::string> broker = known_broker_address();
    if (!broker && live_feed_to_make(g_sessions.current())) return std::nullopt;
    // A stop made before this ends no loop (one made while the init
    // discovered included); one made from here on ends the next loop that
    // begins if no loop sees it.
    session = g_sessions.enter();
    t_last_joined_session = session;
    const int rc = vxi_connect(session, dropped_gone_by, broker);
    if (rc != 0) return rc;
    if (!g_work.start()) {
        log_error("cannot start the timer worker thread");
        return -1;
    }
    return 0;
}

// The steps of vxi_init after its first ones: discovers the service addresses
// (the caller's idle hook taking its `turns`) and composes the session;
// `session` is the session it joined. Nothing when the composition found the
// addresses not known any more, having made nothing: the endpoint was set
// again after the discovery.
std::optional<int> discover_and_compose(uint64_t& session, CIdleTurns& turns) {
    // Outside the lifecycle lock: a discovery call may take its whole
    // deadline, and a stop must not wait for it; the caller's idle hook can
    // cut it short.
    const int rc = g_config.query_data_service_addr(turns);
    if (rc != 0) return rc;
    // The same for the wait for the handles that the last stop dropped,
    // made here as far as it goes.
    const auto dropped_gone_by = std::chrono::steady_clock::now() + kDroppedHandlesWait;
    if (!wait_for_dropped_handles(dropped_gone_by)) return VXDATA_CUT_SHORT;
    std::lock_guard<std::mutex> whole(g_lifecycle_mutex);
    return compose_session(session, dropped_gone_by);
}

// vxi_init: discovers the service addresses, then composes the session,
// discovering again as long as the endpoint was set again in between;
// `session` is the session it joined.
int init_session(uint64_t& session) {
    t_last_joined_session = VXDATA_NO_SESSION;
    if (refused_in_child()) return kRefusedInChild;
    // From here on the process uses the library: a child forked while this
    // call is under way is refused, whatever step the call has reached.
    note_library_in_use();
    try {
        end_library_threads_at_exit_once_started();
        join_ended_polling_threads();
        // A stop made before this init ends no loop, also when the init
        // fails.
        g_sessions.enter();
        CIdleTurns turns;
        for (;;) {
            if (const std::optional<int> rc = discover_and_compose(session, turns)) return *rc;
        }
    } catch (...) {
        return -1;
    }
}

// The last step of vxi_start, once its connection came: a polling thread for
// its session, unless a stop has ended that session meanwhile.
int start_session_polling(uint64_t session) {
    std::lock_guard<std::mutex> whole(g_lifecycle_mutex);
    if (!g_sessions.is_current(session)) return -1;
    return start_polling_thread() ? 0 : -1;
}

// The end step of vxi_stop, with the lifecycle lock held: the worker stops,
// the current session ends (its loops and a vxi_start waiting in it see the
// stop) and its feed is dropped, with any of an earlier session; the number
// of the session it ended.
uint64_t end_session() {
    try {
        g_work.stop();
    } catch (...) {
    }
    const uint64_t ended = end_current_session();
    try {
        drop_feeds_up_to(ended);
    } catch (...) {
    }
    return ended;
}

// vxi_stop, or vxdata_stop_session when `only` names a session: ends the
// current session (only while it is `only`) and, with `wait`, waits for the
// polling threads that the stop ended. True when it ended a session.
bool stop_session(const uint64_t* only, bool wait) {
    // A refused child has none of the threads that the parent's session ran,
    // and the locks they held may stay held: it touches nothing of it.
    if (in_refused_child()) return false;
    uint64_t ended;
    try {
        std::lock_guard<std::mutex> whole(g_lifecycle_mutex);
        if (only != nullptr && !g_sessions.is_current(*only)) return false;
        ended = end_session();
    } catch (...) {
        return false;
    }
    // Without the lifecycle lock: a callback under way may begin the next
    // session.
    if (wait) {
        try {
            wait_for_polling_threads_of(ended, kStopWait);
        } catch (...) {
            if (is_forced_unwinding()) throw;
        }
    }
    return true;
}

}  // namespace

void lifecycle_lock_for_fork() { g_lifecycle_mutex.lock(); }

void lifecycle_unlock_after_fork() { g_lifecycle_mutex.unlock(); }

extern "C" {

VXDATA_API int vxi_init(void) {
    uint64_t session = 0;
    return init_session(session);
}

VXDATA_API int vxi_start(void) {
    if (refused_in_child()) return kRefusedInChild;
    try {
        const uint64_t ticket = start_monitor_begin();
        uint64_t session = 0;
        const int rc = init_session(session);
        if (rc != 0) return rc;
        // Without the lifecycle lock: a stop that ends the session ends the
        // wait too.
        if (!start_monitor_wait(ticket, kStartWait, session)) return -1;
        return start_session_polling(session);
    } catch (...) {
        return -1;
    }
}

VXDATA_API int vxi_stop(void) {
    stop_session(nullptr, true);
    return 0;
}

VXDATA_API uint64_t vxdata_last_joined_session(void) { return t_last_joined_session; }

VXDATA_API int vxdata_stop_session(uint64_t session, int wait) {
    if (session == VXDATA_NO_SESSION) return 0;
    return stop_session(&session, wait != 0) ? 1 : 0;
}

}  // extern "C"
