/*
 * tessel_guard.h - what the tessel module keeps below Python.
 *
 * - No lock of tessel's own stands between its callers and the library: the
 *   library keeps what its callers share (settings, sessions, subscriptions,
 *   discovered addresses, connections to its services) under locks of its
 *   own, and each thread's query results apart; tessel copies a result on
 *   the thread that queried, before it returns. So a call of the module
 *   waits for another thread's call only where the library makes it wait:
 *   for the bounded steps that make or end a session. A discovery that
 *   another thread made serves all threads, which wait for the discovery
 *   call, never for the thread that made it. So a signal handler that a wait
 *   of the main thread runs may call the module, and may wait for other
 *   threads that call it.
 * - The calls that neither wait nor poll (the settings, subscriptions, the
 *   event callable's registration) call the library without the interpreter
 *   lock and run no signal handler.
 * - Every call that waits in the library (vxi_init, vxi_poll, vxi_run,
 *   py_vxi_start, py_vxi_stop, the queries and discoveries) releases the
 *   interpreter lock meanwhile, and is the Python call that waits on its
 *   thread (wait_in_library).
 * - Events: a polling thread takes the interpreter lock once for a run of
 *   events that come back to back and keeps it between them, letting other
 *   threads take it there as Python code would: once a millisecond it passes
 *   the interpreter's own switch point. It lets go of the lock whenever the
 *   library pauses (vxdata_poll_pause.h), above all before it waits for an
 *   event. Whether the thread holds the lock is read from the interpreter
 *   itself, so an event callable may poll again (a nested vxi_poll): the
 *   inner poll lets go of the lock and takes it back like any call that
 *   releases it. A polling thread of the library keeps one Python thread
 *   state for its whole life instead of making one per event, and deletes it
 *   on that thread before the thread ends.
 * - Signal handlers: a call that waits on the main thread runs the pending
 *   ones while it waits (every VXDATA_POLL_IDLE_PERIOD_MS), and a poll also
 *   before it hands over each event; what one of them raised there ends the
 *   call (a poll after this event; the library cuts any other wait short and
 *   cancels a network call), and a stop (py_vxi_stop) made by one ends a
 *   poll's wait. A handler runs inside the event callable only when its
 *   signal came while the callable ran; what it raises there ends the poll as
 *   well, the event being the callable's. What is pending when a Python call
 *   that waits returns (an exception handed over by another thread among it)
 *   is raised by that call. Once a handler raised where tessel runs them, the
 *   others due run at the next instruction of that call's caller, as in plain
 *   Python; one that raises before the call returned takes the place of the
 *   earlier exception, which becomes its context.
 * - A start ended so leaves no session running: it stops the session it
 *   joined, without waiting for that session's callable. A stop ended so has
 *   ended its session, a callable under way on another thread finishing
 *   behind it.
 * - Exceptions bound for the program take one route (route_exception): what
 *   ends a Python call that waits (a handler's exception, Ctrl-C's
 *   KeyboardInterrupt, a KeyboardInterrupt or SystemExit of the event
 *   callable or of a report's hook) ends that call alone and is raised by
 *   it: py_vxi_run's loop is the innermost vxi_run of its thread, which the
 *   library ends without a stop. The live feed, the timer worker, the event
 *   queue and the other polling threads go on; only py_vxi_stop and the end
 *   of the program stop the library. A KeyboardInterrupt or SystemExit raised
 *   on the library's own polling thread is raised in the main thread, and the
 *   session of that thread's loop is stopped, never a later one, so that the
 *   thread delivers no more events. While the main thread waits in the
 *   library, that wait raises it, between events or when idle: never at an
 *   instruction of the main thread's callable. Any other main thread gets it
 *   only once the stop is made, so that a start made on getting it begins a
 *   new session.
 * - Reports of the callable's exceptions are made by tessel itself, with the
 *   signal handlers due run before and after a report, not inside it: the
 *   main thread has its reports made in order by a reporting thread while it
 *   waits without the interpreter lock, running the handlers that come
 *   meanwhile beside the report. No report ends the process.
 * - Which Python call waits on a thread, and what ends it, is kept per
 *   thread; a call nested in the event callable of another keeps the outer
 *   one's aside.
 * - A child of fork() that the library refuses (one forked after the library
 *   started its threads or made a gRPC call; vxdata_csdk.h) may not use the
 *   library, whichever thread forked: tessel calls nothing of it there and
 *   never goes back into its loop. Every call of the module that would use
 *   the library raises RuntimeError there instead, saying how to get a
 *   worker that is served (all but the error texts and the version
 *   text, which read constant text, and py_vxi_stop, which does nothing
 *   there, as the library's vxi_stop does), as does a call that waited in the
 *   library when a signal handler forked there (the child waits for no lock
 *   or thread of its parent). A child forked in the event callable ends
 *   where the callable returns or raises, as plain Python's ends once the
 *   exception left the thread that forked. On the main thread the exception
 *   is printed as uncaught, and the status is a SystemExit's, death by
 *   SIGINT for a KeyboardInterrupt, else 1; a callable that returns makes
 *   the Python call that polls below it raise RuntimeError. On another
 *   thread the status is 0, anything but a SystemExit printed; a callable
 *   that returns there ends the thread, and so the child, silently.
 *   A child of a process that had not used the library yet (one that only
 *   imported the module, or set its settings, subscriptions and timers) is
 *   a new process: tessel serves it in full, its forking thread being its
 *   main thread.
 * - Loading: a load that fails leaves no half-built module in sys.modules.
 */
#ifndef TESSEL_GUARD_H
#define TESSEL_GUARD_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* In a child of fork() that the library refuses: raises RuntimeError and
 * returns -1, before a call of the module would use the library; else
 * returns 0. Interpreter lock held. */
int tessel_refuse_in_forked_child(void);

/* Runs call(args), a call of the library that may wait on the network (a
 * query, a discovery), without the interpreter lock, running the signal
 * handlers while it waits as a poll does: what one raises (Ctrl-C among
 * them) cuts the call short (the library cancels it and it returns
 * VXDATA_CUT_SHORT) and is raised. Refuses in a child of fork(). Returns
 * call's status, or -1 with an exception set. Interpreter lock held. */
int tessel_call_library(int (*call)(void*), void* args);

/* The module attributes vxi_init and vxi_poll; called with the interpreter
 * lock held. vxi_init's discovery and its wait for the last session's
 * clients run the signal handlers as tessel_call_library's calls do. vxi_poll
 * returns -1 with an exception set when the event callable asked the program
 * to end or a signal handler raised. Both refuse in a child of fork(). */
int tessel_vxi_init(void);
int tessel_vxi_poll(void);

/* py_vxi_start and py_vxi_stop: the library's vxi_start and vxi_stop, whose
 * waits (the start's discovery too) run the signal handlers as a poll does;
 * what a handler raises (Ctrl-C among them) ends the wait and is raised. A
 * start ended so stops the session it joined, if any, without waiting for
 * that session's callable. A stop, counted so that one made by a signal
 * handler ends the wait of the poll that ran it, has ended its session when
 * it raises. In a child of fork() the start refuses and the stop does
 * nothing and returns 0 (there is nothing of the child's to stop). Return
 * the status, or -1 with an exception set; interpreter lock held. */
int tessel_vxi_start(void);
int tessel_vxi_stop(void);

/* Runs the library's polling loop on the calling thread (py_vxi_run). Returns
 * the loop's status, or -1 with an exception set as tessel_vxi_poll does: the
 * loop then ended alone, leaving the library running. Interpreter lock held
 * on entry. */
int tessel_vxi_run(void);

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
 * event callable: once a millisecond passes the interpreter's own switch
 * point, where a thread that waited its switch interval for the interpreter
 * lock takes it and the main thread runs its pending calls, then runs the
 * signal handlers that are due (one atomic read when none is). A thread that keeps the
 * lock across events runs no Python code between them, and a callable
 * written in C runs none either, so without this the interpreter would do
 * neither. What ran here and raised ends the Python call that polls on this
 * thread after this event, or is reported. Never raises. */
void tessel_take_turns(void);

/* Calls the event callable with the type name and the payload, interpreter
 * lock held; what it raises goes to tessel_event_failed. What the interpreter
 * raised as a Python callable's code was about to begin (a signal that came
 * after the last check) ends the polling the same way, and the callable gets
 * the event once more. Never raises; in a child forked by the callable, never
 * returns. */
void tessel_hand_over(PyObject* callable, PyObject* name, PyObject* payload);

/* Handling of exc, raised while an event was handed over to callable (None:
 * before the call), interpreter lock held and no exception set: a
 * KeyboardInterrupt or SystemExit ends the polling and is raised again by the
 * Python call that polls, or, when the library's own thread polls, in the
 * main thread; an exception that a signal handler raised inside the callable
 * ends the Python call that polls; any other is printed with its traceback
 * and then reported as unraisable with the context "tessel.callback_wrapper".
 * Never raises. */
void tessel_event_failed(PyObject* callable, PyObject* exc);

/* Registers the event callback and the library's pause and end hooks that go
 * with it. No interpreter lock held. */
void tessel_register_event_callback(void (*callback)(const char*, void*, int));

/* The first and the last statement of the module body (globals is the
 * module's namespace). The first also notes what tessel needs of the
 * interpreter later (its main thread among it). Cython enters the module in
 * sys.modules under its bare name too when a package imports it under a
 * longer one, and the import system removes only the longer name when the
 * body fails; the bare-name entry is therefore kept out of sys.modules until
 * the body has run. Return -1 with an exception set on failure. */
int tessel_load_begin(PyObject* globals);
int tessel_load_end(PyObject* globals);

#ifdef __cplusplus
}
#endif

#endif /* TESSEL_GUARD_H */
