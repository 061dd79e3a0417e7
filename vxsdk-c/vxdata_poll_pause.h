/*
 * vxdata_poll_pause.h - internal interface of libvxdata for its Python
 * module; not part of the public headers.
 *
 * An event callback that takes a costly resource for every event (the Python
 * module: the interpreter lock) may keep it from one event to the next while
 * events come back to back, provided it lets go of it whenever the polling
 * thread stops delivering. The library says when, by calling the pause hook
 * on the polling thread:
 * - when the event queue is found empty, before the thread spins or blocks
 *   waiting for the next event (also when it then returns without one);
 * - before a polling thread of vxi_start waits for its turn to poll;
 * - when a polling loop (vxi_run, the thread of vxi_start) ends;
 * - before vxi_poll returns to its caller;
 * - before an event goes to the C event callback after the protobuf callback,
 *   or to another protobuf callback than the event before it on this thread.
 * So nothing kept across events outlives a run of events that the protobuf
 * callback receives back to back inside one polling loop.
 *
 * The hook is called with no lock of the library held, on the polling thread
 * only, possibly when nothing is kept; it must not throw. A callback may poll
 * again from inside an event (a nested vxi_poll or vxi_run): the pauses of
 * that inner poll come on the same thread, inside the outer event.
 *
 * Two more hooks serve a callback that keeps something for the life of a
 * polling thread, or that must do work of its own on the polling thread while
 * it waits (the Python module: a thread state; the signal handlers that only
 * the main thread may run). Neither may throw; both are called with no lock
 * of the library held.
 */
#ifndef VXDATA_POLL_PAUSE_H
#define VXDATA_POLL_PAUSE_H

#include "vxdata_csdk.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vxdata_poll_pause_hook_t)(void);

/* Replaces the pause hook; null: none. */
VXDATA_API void vxdata_set_poll_pause_hook(vxdata_poll_pause_hook_t hook);

/* The end hook: called on a polling thread of vxi_start once its loop has
 * ended (after the loop's last pause), before the thread ends and before a
 * vxi_stop that waits for the thread sees it ended. Replaces the hook; null:
 * none. */
typedef void (*vxdata_poll_thread_end_hook_t)(void);
VXDATA_API void vxdata_set_poll_thread_end_hook(vxdata_poll_thread_end_hook_t hook);

/* Nonzero on a polling thread of vxi_start, whose end the end hook is told
 * of; 0 on any other thread. */
VXDATA_API int vxdata_on_start_polling_thread(void);

/* Ends the innermost polling loop that runs on the calling thread, when it is
 * a vxi_run, and that loop alone, once the poll under way has returned (from
 * inside an event callback or the idle hook of that loop's thread): the loop
 * returns 0 without dropping anything at its end; no other loop, the live
 * feed, the timer worker and the event queue go on as they were, and events
 * keep queuing for the next poll. Returns 1 when it did so, else 0 (no loop
 * runs on the thread, or the innermost one is the loop of a polling thread of
 * vxi_start, which only a stop ends). */
VXDATA_API int vxdata_end_run_on_this_thread(void);

/* The idle hook of the calling thread: while a poll of this thread waits for
 * an event, the library calls it on this thread every
 * VXDATA_POLL_IDLE_PERIOD_MS milliseconds (after the pause hook). When it
 * returns nonzero the wait ends at once without an event: vxi_poll returns
 * -1, vxi_run looks whether it is to end. Every other wait of a flat function
 * on the network or on another thread's work calls it the same way, so that
 * work of the caller's own (a Python signal handler) can cut them short:
 * - vxi_start's wait for the first connection: vxi_start then returns -1
 *   and starts no polling thread; its session goes on (the caller stops it
 *   if it means to: vxdata_last_joined_session).
 * - vxi_stop's wait for the polling threads that its stop ended: vxi_stop
 *   then returns 0 at once; the session has ended, and those threads finish
 *   the callback under way behind it.
 * - Each gRPC call: the discovery call (of vxi_init, vxi_start,
 *   vxi_get_serv_addr and every query), each attempt of a history, current
 *   or fundamental query; and the wait of a thread for another thread that
 *   makes a service's stub. A call cut short is cancelled and has ended
 *   before the function returns (nothing writes into its result
 *   afterwards), no further attempt is made, no failure is logged, and the
 *   function returns VXDATA_CUT_SHORT with its out-parameters untouched.
 *   Threads that need the service addresses while a discovery call that
 *   sends the endpoint and token they would send is under way all wait for
 *   that one call, whichever thread started it, and never for that thread:
 *   one whose hook runs (and waits there for other threads) holds none of
 *   them up. A thread whose hook cuts its wait short leaves the call to the
 *   others; the last one to leave cancels it. When vxi_set_serv_addr names
 *   another endpoint meanwhile, the call is cancelled and its threads
 *   discover again at that endpoint at once. The hook's turns run on across
 *   those discoveries, one every idle period of the whole function call,
 *   however often the endpoint is set: a function whose hook asks to cut
 *   returns right after that turn. (Each discovery has its own deadline, so
 *   without a hook the function waits for as long as the endpoint keeps
 *   being set.) A call made with the hook uses the memory that the same call
 *   made without one uses: its reply is parsed by the calling thread once it
 *   completed.
 *   In a child of fork() made by the hook while such a call or wait was
 *   under way, nothing but the child can end it: there the wait ends as
 *   soon as the hook has returned, whatever it returned, and the function
 *   returns VXDATA_CUT_SHORT. On its way out the child destroys and locks
 *   nothing of gRPC's (the call's context and reply, a channel of the
 *   call's own), which a thread of the parent may have held at the fork:
 *   they are left to the child's end.
 * - vxi_init's (and vxi_start's) wait for the live clients that the last
 *   stop dropped to go: VXDATA_CUT_SHORT.
 * vxi_init or vxi_start cut short before its connection wait has made
 * nothing: no session joined or begun, no feed, no worker thread (a stop
 * made before it that no loop saw is spent all the same, as by any vxi_init
 * that fails). The short, bounded steps of vxi_init that run under the lock
 * that makes and ends sessions whole do not run the hook (nor are they cut
 * short), so that the hook may stop or start the library itself; they never
 * discover: when vxi_set_serv_addr came after vxi_init's discovery, they do
 * nothing, and vxi_init discovers again without that lock, with the hook in
 * force, before it tries them again. A call of the library that the hook
 * makes while its thread waits for a discovery call waits for that call
 * too, as any other thread would.
 * Without an idle hook these waits do not end early (the discovery call is
 * made with gRPC's callback API whatever the hook, the other calls are
 * blocking calls).
 * Set for the calling thread only; returns the hook it replaces (null:
 * none), so that a nested poll can put the outer one's back. */
#define VXDATA_POLL_IDLE_PERIOD_MS 50
typedef int (*vxdata_poll_idle_hook_t)(void);
VXDATA_API vxdata_poll_idle_hook_t vxdata_set_poll_idle_hook(vxdata_poll_idle_hook_t hook);

/* The result of a flat function whose wait the calling thread's idle hook cut
 * short (the same value as vxi_start's -1 for a connection that did not
 * come). */
#define VXDATA_CUT_SHORT (-1)

/* Sessions (vxi_init or vxi_start to the vxi_stop that ends it; see
 * vxdata_csdk.h), named by a number, so that a stop can end the session that
 * the caller means and never a later one. A session's number stays the same
 * after it ended; no later session has it. VXDATA_NO_SESSION names none. */
#define VXDATA_NO_SESSION UINT64_MAX

/* The session that the calling thread's last vxi_init or vxi_start joined or
 * began (also when that call failed afterwards, for instance when vxi_start's
 * connection did not come or its wait was cut short); VXDATA_NO_SESSION when
 * the thread made none, or its last one returned before it came to a session
 * (discovery failed or was cut short). Reads a value of the calling thread;
 * takes no lock. */
VXDATA_API uint64_t vxdata_last_joined_session(void);

/* The session of the innermost polling loop that runs on the calling thread
 * (a vxi_run, or the loop of a polling thread of vxi_start, from inside an
 * event callback or the idle hook of that loop's thread);
 * VXDATA_NO_SESSION when none runs there. A loop that began after a stop
 * that no loop saw names the session that stop ended. Takes no lock. */
VXDATA_API uint64_t vxdata_polling_loop_session(void);

/* Ends `session` when it is still the current session, exactly as vxi_stop
 * ends the current one (under the same lock, as one step with the look at
 * which session is current): its timer worker stops, its loops see the stop,
 * a vxi_start waiting in it gives up and its live feed is dropped. With
 * `wait` nonzero it then waits for the polling threads of vxi_start that the
 * stop ended, as vxi_stop does (at most 5 seconds; the idle hook of the
 * calling thread can cut that wait short; from an event callback of such a
 * thread it waits for none). With `wait` 0 it returns at once: the session has
 * ended, and callbacks under way finish behind it. When `session` has ended
 * already (or is VXDATA_NO_SESSION) it does nothing, whatever session runs
 * now. Returns 1 when it ended the session, else 0. Any thread, an event
 * callback included; not from a signal handler. In a refused child of fork()
 * (vxdata_csdk.h) it does nothing and returns 0. */
VXDATA_API int vxdata_stop_session(uint64_t session, int wait);

/* Nonzero in a child of fork() that the library refuses (vxdata_csdk.h,
 * fork()): its functions that would touch gRPC or wait for the library's
 * threads return -1 there. 0 in any other process, a child that is a new
 * process for the library among them. Set by the library's own fork handler
 * in the child, which runs before the handlers of a module loaded after the
 * library, so such a handler may read it. Takes no lock. */
VXDATA_API int vxdata_in_refused_child(void);

#ifdef __cplusplus
}
#endif

#endif /* VXDATA_POLL_PAUSE_H */
