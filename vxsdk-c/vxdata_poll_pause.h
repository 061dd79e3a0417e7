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
 * -1, vxi_run looks whether it is to end. The two other waits of the flat
 * interface call it the same way, so that work of the caller's own (a
 * Python signal handler) can cut them short:
 * - vxi_start's wait for the first connection: vxi_start then returns -1
 *   and starts no polling thread; its session goes on (the caller stops it
 *   if it means to).
 * - vxi_stop's wait for the polling threads that its stop ended: vxi_stop
 *   then returns 0 at once; the session has ended, and those threads finish
 *   the callback under way behind it.
 * Set for the calling thread only; returns the hook it replaces (null:
 * none), so that a nested poll can put the outer one's back. */
#define VXDATA_POLL_IDLE_PERIOD_MS 50
typedef int (*vxdata_poll_idle_hook_t)(void);
VXDATA_API vxdata_poll_idle_hook_t vxdata_set_poll_idle_hook(vxdata_poll_idle_hook_t hook);

#ifdef __cplusplus
}
#endif

#endif /* VXDATA_POLL_PAUSE_H */
