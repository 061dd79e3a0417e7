// Sessions of the library and their polling loops.
//
// A session runs from the vxi_init (or vxi_start, which calls it) that begins
// it to the vxi_stop that ends it; a vxi_init made while a session runs joins
// that session. A session owns:
// - its live feed (vxcsdk_live.h), made by its first vxi_init;
// - its timer worker threads (worker.h), one more for each vxi_init;
// - its polling loops: every vxi_run of the host and every polling thread of
//   vxi_start belongs to the session in which it began.
//
// A session is made and ended whole, under the lifecycle lock
// (vxcsdk_lifecycle.cpp), so that neither sees the other half done:
// - vxi_init's composition: it joins the current session or begins one,
//   makes the session's feed unless the session has one, and starts one more
//   worker thread. Concurrent inits of one session share its one feed.
// - vxi_stop's end: the worker stops, the session ends and its feed (or a
//   feed of an earlier session) is dropped.
// - vxi_start's last step: it starts its polling thread only while its
//   session is still current.
// No long wait runs under the lock: vxi_init discovers before it takes it
// (when the endpoint was set again after that discovery and the session's
// feed is to be made, the composition does nothing and vxi_init discovers
// again first), and waits there too for the clients that the last stop
// dropped to go (so that none of them connects under the process's client
// identifier after the new one); vxi_start waits for its connection without
// it (a stop ends that wait at once), and vxi_stop waits for its polling
// threads after it. The caller's idle hook can cut each of those waits short
// (vxdata_poll_pause.h); it never runs under the lock. Under it a composition
// waits at most for clients that a stop dropped meanwhile, within the same
// bound, and an end for the worker's threads and the callbacks under way. So
// once a stop has returned, nothing of the session it ended goes on but the
// callbacks under way, and a later init begins a new session with a feed of
// its own.
//
// What ends or stops something acts only on what it owns:
// - vxi_stop ends the current session: its loops see the stop before their
//   next poll (a loop that waits for an event sees it at once), its worker
//   stops and its feed is dropped; it waits for the polling threads of
//   vxi_start that its stop ended, never for a loop of a later session.
//   vxdata_stop_session(n) does the same for session n while n is current,
//   and nothing once a later session has begun.
// - The end of a loop touches nothing but the loop: the stop that ended it
//   has dropped its session's feed already, and a vxi_run ended alone
//   (vxdata_end_run_on_this_thread) leaves the session running.
// - The end of the process ends the current session's polling threads; a
//   child of fork() touches nothing that belongs to a session of its parent:
//   a refused child (fork_state.h) runs no loop and stops nothing, and a
//   child that is a new process has no session of its parent's running.
//
// The stop rule (vxdata_csdk.h): a stop ends every polling loop that runs
// when it is made, and only those; a stop made while no loop runs ends
// exactly one loop, the first that begins after it, unless a vxi_init comes
// first, which spends it.
//
// Sessions are numbered by the stops: the current session is number n after
// n stops. A loop runs in the session that is open when it begins and goes on
// while that session is current. The open session is the current one, except
// after a stop made while no loop ran: it is then the session that the stop
// ended, until one loop has begun in it (and ended at once) or a vxi_init has
// spent that stop. g_sessions is the only owner of this numbering; nothing
// else writes it.
#pragma once

#include "message_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class CSessions {
public:
    // vxi_init: spends a stop that no loop saw; the session it joins or
    // begins.
    uint64_t enter();
    // vxi_stop (and the end of the process): ends the current session, whose
    // waiting loops are woken to see it; the number of the session it ended.
    uint64_t end_current();
    // The current session (its live feed belongs to it).
    uint64_t current() const { return stops_.load(); }
    bool is_current(uint64_t session) const { return stops_.load() == session; }

    // A polling loop begins: the session it runs in. Pair with end_loop.
    uint64_t begin_loop();
    void end_loop();
    // Loops that have begun and not ended (for tests).
    int loops();
    // A stop made while no loop ran waits for the next loop (for tests).
    bool stop_awaits_loop();
    // Around fork(), as CLiveMessageQueue::lock_for_fork.
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

private:
    // Guards open_ and loops_; stops are made under it. A leaf lock: held
    // while taking no other (end_current wakes the waiting loops after it).
    std::mutex mutex_;
    std::atomic<uint64_t> stops_{0};
    uint64_t open_ = 0;  // the session the next loop begins in
    int loops_ = 0;
};
// Never destroyed (the rule at CNeverDestroyed, vxcsdk.h).
extern CSessions& g_sessions;

// ---- Polling loops --------------------------------------------------------

// Starts a polling thread of vxi_start in the open session; false when no
// thread could be started.
bool start_polling_thread();
// Joins the polling threads of vxi_start that have ended, such as those that
// a stop made inside an event callback ended: that stop could not wait for
// its own thread, and an ended thread keeps its stack until it is joined.
void join_ended_polling_threads();
// After the stop that ended `session`: waits up to `wait` until the polling
// threads of vxi_start that run in that session or an earlier one have ended
// (not for the caller's own thread, nor for threads of later sessions), then
// joins those that have ended. The calling thread's idle hook can cut the
// wait short (vxdata_poll_pause.h).
void wait_for_polling_threads_of(uint64_t session, std::chrono::milliseconds wait);
// Polling threads of vxi_start still running (for tests).
int live_start_loops_running();

// ---- fork() ------------------------------------------------------------------
// Around fork() in a process that has not used the library (fork_state.h):
// the lifecycle lock (vxcsdk_lifecycle.cpp) and the polling threads' list.
void lifecycle_lock_for_fork();
void lifecycle_unlock_after_fork();
void polling_threads_lock_for_fork();
void polling_threads_unlock_after_fork();
