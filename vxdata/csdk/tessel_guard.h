/*
 * tessel_guard.h - what the tessel module keeps below Python.
 *
 * - The module lock: every call into the library except the polling ones and
 *   vxi_stop runs under it, one at a time. It is only ever waited for while
 *   the interpreter lock is released, so the two locks cannot deadlock: an
 *   event callable may call the module while another Python thread runs a
 *   query. A stop never waits for it, so Ctrl-C or py_vxi_stop ends polling
 *   at once even while another thread is inside a long query or start.
 * - The polling calls vxi_init/vxi_poll/vxi_run release the interpreter lock
 *   while the library waits.
 * - Events: a polling thread takes the interpreter lock once for a run of
 *   events that come back to back and keeps it between them, letting the
 *   interpreter switch threads there as Python code would; it lets go of it
 *   whenever the library pauses (vxdata_poll_pause.h), above all before it
 *   waits for an event. Whether the thread holds the lock is read from the
 *   interpreter itself, so an event callable may poll again (a nested
 *   vxi_poll): the inner poll lets go of the lock and takes it back like any
 *   call that releases it. A polling thread of the library keeps one Python
 *   thread state for its whole life instead of making one per event, and
 *   deletes it on that thread before the thread ends.
 * - Signal handlers: a poll on the main thread runs the pending ones while it
 *   waits for events (every VXDATA_POLL_IDLE_PERIOD_MS) and between events
 *   (every millisecond); what one of them raises ends the Python call that
 *   polls, and a stop (py_vxi_stop) made by one ends its wait. An event is
 *   never lost to such an exception: it is handed over before the call ends,
 *   again if the exception came where the callable's code was about to begin.
 * - Ending a program: Ctrl-C while py_vxi_run polls ends the loop, and a
 *   KeyboardInterrupt or SystemExit raised by the event callable ends the loop
 *   and is raised again in the Python code that polls, or, on the library's
 *   own polling thread, in the main thread.
 * - Loading: a load that fails leaves no half-built module in sys.modules.
 */
#ifndef TESSEL_GUARD_H
#define TESSEL_GUARD_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module lock. Never call these while holding the interpreter lock. */
void tessel_flat_lock(void);
void tessel_flat_unlock(void);

/* The module attributes vxi_init and vxi_poll; called with the interpreter
 * lock held. vxi_poll returns -1 with an exception set when the event callable
 * asked the program to end or a signal handler raised. */
int tessel_vxi_init(void);
int tessel_vxi_poll(void);

/* The library's vxi_stop, counted so that a stop made by a signal handler
 * ends the wait of the poll that ran it (py_vxi_stop). No interpreter lock
 * held. */
int tessel_stop(void);

/* Runs the library's polling loop on the calling thread (py_vxi_run). With
 * end_on_sigint, a SIGINT ends the loop. Returns the loop's status, or -1 with
 * an exception set as tessel_vxi_poll does. Interpreter lock held on entry. */
int tessel_vxi_run(int end_on_sigint);

/* Called with the interpreter lock held when the event callable (or the
 * conversion of an event) raised KeyboardInterrupt or SystemExit (exc). Ends
 * the polling loop and arranges for exc to be raised again: by the Python
 * call that polls on this thread, or, when the library's own thread polls, in
 * the main thread, which is woken from a wait on a lock, an Event or (for
 * KeyboardInterrupt, as by Ctrl-C) any other wait when SIGINT has a handler.
 */
void tessel_exit_requested(PyObject* exc);

/* False once the interpreter is shutting down: events are then dropped
 * instead of waiting for an interpreter lock that will never come. Needs no
 * interpreter lock. */
int tessel_interpreter_running(void);

/* Called by the event callback, without the interpreter lock or with the lock
 * that this thread kept since its last event. Returns 1 with the interpreter
 * lock held, kept after the event until the next pause; 0 when the
 * interpreter is shutting down (the event is then dropped). */
int tessel_enter_python(void);

/* Called by the event callback with the interpreter lock held, before the
 * event callable. A thread that keeps the lock across events runs no Python
 * code between them, and a callable written in C runs none either, so the
 * interpreter would never hand the lock to another thread that asks for it,
 * nor run the main thread's signal handlers; once a millisecond this lets it.
 * What it ran there and raised ends the Python call that polls on this
 * thread after this event (tessel_hand_over), or is reported. Never raises. */
void tessel_take_turns(void);

/* Calls the event callable with the type name and the payload, interpreter
 * lock held. Returns 0 when the event was handed over: the callable returned,
 * or it raised what ends the polling (a request to end the program, the
 * exception of a signal handler), which is then kept for the Python call that
 * polls or for the main thread. When that exception came as the call began,
 * before any code of the callable ran, the callable gets the event once more.
 * Returns -1 with the callable's own exception set, to be reported. */
int tessel_hand_over(PyObject* callable, PyObject* name, PyObject* payload);

/* Registers the event callback and the library's pause and end hooks that go
 * with it. No interpreter lock held. */
void tessel_register_event_callback(void (*callback)(const char*, void*, int));

/* The first and the last statement of the module body (globals is the
 * module's namespace). Cython enters the module in sys.modules under its bare
 * name too when a package imports it under a longer one, and the import
 * system removes only the longer name when the body fails; the bare-name
 * entry is therefore kept out of sys.modules until the body has run. Return
 * -1 with an exception set on failure. */
int tessel_load_begin(PyObject* globals);
int tessel_load_end(PyObject* globals);

#ifdef __cplusplus
}
#endif

#endif /* TESSEL_GUARD_H */
