// Which child of fork() the library serves, and the fork handlers that hold
// its locks across a fork (fork_state.h).
#include "fork_state.h"

#include <grpc/grpc.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "config.h"
#include "log.h"
#include "query_memory.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "vxcsdk_session.h"
#include "vxdata_poll_pause.h"
#include "worker.h"

namespace {

// Set before the library's first thread or gRPC object; copied into every
// child, where it makes the child refused.
std::atomic<bool> g_library_in_use{false};
// Set in a refused child by the fork handler, before any code of the child
// runs; copied into its children.
std::atomic<bool> g_refused{false};
// Whether this process logged its refusal; each child begins without.
std::atomic<bool> g_refusal_logged{false};
std::atomic<unsigned> g_fork_generation{0};

// The exit-work lock (register_exit_work): held across a registration of
// exit work and by the forking thread across a fork. A leaf lock.
std::mutex g_exit_work_mutex;

// Whether the parent held no state that a child cannot inherit when its fork
// began, and so whether the locks of a new process were taken for the child.
// Written and read by the forking thread alone, between its prepare handler
// and its parent or child handler.
bool g_child_may_be_new = false;

bool parent_holds_unforkable_state() {
    // gRPC that the host initialised itself is as much the parent's as the
    // library's own.
    return g_library_in_use.load() || grpc_is_initialized() != 0;
}

void lock_process_state() {
    lifecycle_lock_for_fork();
    g_work.lock_for_fork();
    live_lock_for_fork();
    polling_threads_lock_for_fork();
}

void unlock_process_state() {
    polling_threads_unlock_after_fork();
    live_unlock_after_fork();
    g_work.unlock_after_fork();
    lifecycle_unlock_after_fork();
}

void lock_leaf_state() {
    g_exit_work_mutex.lock();
    g_sessions.lock_for_fork();
    g_config.lock_for_fork();
    identity_lock_for_fork();
    query_memory_lock_for_fork();
    payload_pool_lock_for_fork();
    g_message_queue.lock_for_fork();
    CIdleHookLock::lock_all_for_fork();
}

void unlock_leaf_state() {
    CIdleHookLock::unlock_all_after_fork();
    g_message_queue.unlock_after_fork();
    payload_pool_unlock_after_fork();
    query_memory_unlock_after_fork();
    identity_unlock_after_fork();
    g_config.unlock_after_fork();
    g_sessions.unlock_after_fork();
    g_exit_work_mutex.unlock();
}

void prepare_fork() {
    try {
        log_before_fork();
    } catch (...) {
    }
    g_child_may_be_new = !parent_holds_unforkable_state();
    if (g_child_may_be_new) lock_process_state();
    lock_leaf_state();
}

void unlock_after_fork() {
    unlock_leaf_state();
    if (g_child_may_be_new) unlock_process_state();
}

void enter_child() {
    g_fork_generation.fetch_add(1);
    // The child's own copy of the mark decides: one set on another thread
    // after the prepare handler looked, but before the fork, counts.
    if (!g_child_may_be_new || g_library_in_use.load()) g_refused.store(true);
    // A refused child says why once, whether its parent had said so or not.
    g_refusal_logged.store(false);
    unlock_after_fork();
}

// Registered at load, after the log's own handlers (whose lock is taken after
// log_before_fork); a library that is unloaded takes them with it.
const int g_fork_handlers_registered = pthread_atfork(prepare_fork, unlock_after_fork, enter_child);

}  // namespace

void note_library_in_use() {
    // Read first: every query marks, and a store to a mark already set would
    // still take its cache line from every other querying processor.
    if (!g_library_in_use.load()) g_library_in_use.store(true);
}

bool in_refused_child() { return g_refused.load(); }

bool refused_in_child() {
    if (!g_refused.load()) return false;
    if (!g_refusal_logged.exchange(true)) {
        log_error(
            "this process is a child of fork() made after the library started its threads or gRPC "
            "was used: the library cannot serve it (a process that has not used it yet, or exec, can)");
    }
    return true;
}

bool register_exit_work(void (*work)()) {
    std::lock_guard<std::mutex> no_fork_meanwhile(g_exit_work_mutex);
    return std::atexit(work) == 0;
}

unsigned fork_generation() { return g_fork_generation.load(); }

extern "C" VXDATA_API int vxdata_in_refused_child(void) { return in_refused_child() ? 1 : 0; }
