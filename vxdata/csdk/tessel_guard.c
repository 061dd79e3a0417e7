/*
 * tessel_guard.c - what tessel keeps below Python (tessel_guard.h): the module
 * lock, the interpreter lock of polling threads, the hand-over of events and
 * of exceptions, the reports, the polling calls and the load.
 */
#include "tessel_guard.h" /* Python.h first: it also asks for the GNU extensions (pthread_sigqueue) */
#include "tessel_compat.h"
#include "tessel_origin.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "vxdata_csdk.h"
#include "vxdata_poll_pause.h"

/* What a Python call of this thread waits for in the library: nothing, one
 * event (vxi_poll), the events of a loop (py_vxi_run), or the end of any
 * other call (vxi_init, a start, a stop, a query). */
enum wait_kind { NO_WAIT, WAIT_POLL, WAIT_RUN, WAIT_CALL };

/* Which Python call waits in the library on this thread, and the exception
 * that ends it: a KeyboardInterrupt or SystemExit of the event callable, or
 * what a signal handler raised. Used under the interpreter lock. py_vxi_run's
 * loop is the innermost vxi_run of its thread, which the library ends alone. */
static __thread enum wait_kind t_wait = NO_WAIT;
static __thread PyObject* t_wait_exc = NULL;

/* The interpreter's main thread, the only one that runs signal handlers and
 * pending calls; noted at load. */
static unsigned long g_main_thread = 0;

/* Set in a child of fork() that the library refuses (vxdata_in_refused_child),
 * by the thread that forked: tessel calls nothing of the library there, and
 * the child ends where the callable that forked it leaves it
 * (end_forked_child). A child that is a new process for the library stays
 * NOT_FORKED and is served as any process is. */
static enum { NOT_FORKED, FORKED_ON_MAIN_THREAD, FORKED_ON_OTHER_THREAD } g_forked = NOT_FORKED;

/* tessel's SIGINT hook (on_sigint) and what it chains to. Put in front of the
 * handler there the first time the main thread is woken, under g_hook_mutex,
 * and kept, so that a wake-up still on its way never reaches Python's handler
 * as a Ctrl-C. Once chained, it is put in front again only of that same
 * handler (Python's, which signal.signal puts back): a handler installed
 * after the hook may chain to it (faulthandler.register(chain=True) does),
 * and the hook in front of that one would make each SIGINT go round between
 * the two until the stack overflows. g_hook_chained: under g_hook_mutex. */
static pthread_mutex_t g_hook_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct sigaction g_previous_sigint;
static int g_hook_chained = 0;
/* Value carried by the SIGINT that only wakes the main thread. */
static const int kWakeUpValue = 0x7e55e1;

int tessel_interpreter_running(void) { return !tessel_is_finalizing(); }

static int is_main_thread(void) { return PyThread_get_thread_ident() == g_main_thread; }

/* ---- The interpreter lock of polling threads ------------------------------ */

/* A thread state that tessel made for a thread the interpreter does not know
 * (a polling thread of the library, or of the host), and whether it is kept
 * for the thread's whole life: the library then says when the thread is about
 * to end (vxdata_poll_pause.h). A state made for any other thread lasts one
 * run of events, as one the interpreter makes for a callback would. */
static __thread PyThreadState* t_made_state = NULL;
static __thread int t_made_state_for_life = 0;
/* When this thread last let other threads take the interpreter lock
 * (CLOCK_MONOTONIC, microseconds). */
static __thread uint64_t t_switch_point_us = 0;
/* How often a thread that keeps the lock lets the others take it. */
static const uint64_t kSwitchPointPeriodUs = 1000;

static uint64_t monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* Whether this thread holds the interpreter lock, by the interpreter's own
 * record only: code that lets go of the lock around a call (a nested poll
 * from the event callable among it) leaves nothing here to go stale. Like
 * all of PyGILState it serves the main interpreter only. No lock needed. */
static int holds_interpreter_lock(void) {
    return PyGILState_GetThisThreadState() != NULL && PyGILState_Check();
}

/* Deletes the thread state tessel made for this thread, current and holding
 * the interpreter lock, and so lets go of the lock. What the state held (the
 * thread's threading.local values) is released here, on its own thread. */
static void delete_made_state(void) {
    PyThreadState* tstate = t_made_state;
    t_made_state = NULL;
    PyThreadState_Clear(tstate);
    PyThreadState_DeleteCurrent();
}

/* The pause hook: lets go of the interpreter lock that this thread kept since
 * its last event. Called by the library on the polling thread; no interpreter
 * lock needed. */
static void pause_python(void) {
    if (!holds_interpreter_lock()) return;
    if (t_made_state != NULL && !t_made_state_for_life) {
        delete_made_state();
    } else {
        PyEval_SaveThread();
    }
}

/* The end hook: a polling thread of the library is about to end; its thread
 * state goes now, while the thread is still one the interpreter can serve.
 * While the interpreter is shutting down the state is left to it: taking the
 * lock then would end the thread on the spot. */
static void end_polling_thread(void) {
    if (t_made_state == NULL) return;
    if (!tessel_interpreter_running()) {
        t_made_state = NULL;
        return;
    }
    if (!holds_interpreter_lock()) PyEval_RestoreThread(t_made_state);
    delete_made_state();
}

int tessel_enter_python(void) {
    PyThreadState* tstate;
    if (holds_interpreter_lock()) return 1;
    if (!tessel_interpreter_running()) return 0;
    /* A Python thread (py_vxi_run, the module attribute vxi_poll) has a state
     * of its own; a thread tessel made one for keeps it. */
    tstate = PyGILState_GetThisThreadState();
    if (tstate == NULL) {
        tstate = PyThreadState_New(PyInterpreterState_Main());
        if (tstate == NULL) return 0;
        t_made_state = tstate;
        t_made_state_for_life = vxdata_on_start_polling_thread();
    }
    PyEval_RestoreThread(tstate);
    t_switch_point_us = monotonic_us();
    return 1;
}

void tessel_register_event_callback(void (*callback)(const char*, void*, int)) {
    vxdata_set_poll_pause_hook(pause_python);
    vxdata_set_poll_thread_end_hook(end_polling_thread);
    vxi_set_event_callback_pb(callback);
}

/* ---- Handing an exception to the main thread ------------------------------ */

/* A wake-up that tessel sent only interrupts the main thread's wait. Any
 * other SIGINT goes to the handler that was installed before (Python's, which
 * records the signal for its handler). Async-signal-safe. */
static void on_sigint(int signo, siginfo_t* info, void* context) {
    int saved_errno = errno;
    if (info == NULL || info->si_code != SI_QUEUE || info->si_pid != getpid() ||
        info->si_value.sival_int != kWakeUpValue) {
        if (g_previous_sigint.sa_flags & SA_SIGINFO) {
            if (g_previous_sigint.sa_sigaction != NULL) g_previous_sigint.sa_sigaction(signo, info, context);
        } else if (g_previous_sigint.sa_handler != SIG_DFL && g_previous_sigint.sa_handler != SIG_IGN) {
            g_previous_sigint.sa_handler(signo);
        }
    }
    errno = saved_errno;
}

/* Whether action has no handler: the signal is ignored, or its default action
 * (for SIGINT: ending the process) is taken. */
static int handler_is_none(const struct sigaction* action) {
    return !(action->sa_flags & SA_SIGINFO) && (action->sa_handler == SIG_DFL || action->sa_handler == SIG_IGN);
}

/* Whether a and b name the same handler function. */
static int same_handler(const struct sigaction* a, const struct sigaction* b) {
    if ((a->sa_flags & SA_SIGINFO) != (b->sa_flags & SA_SIGINFO)) return 0;
    return (a->sa_flags & SA_SIGINFO) ? a->sa_sigaction == b->sa_sigaction : a->sa_handler == b->sa_handler;
}

/* Puts the hook in front of the current SIGINT handler unless it is there
 * already. Returns 0 when SIGINT has no handler to chain to, or when the
 * handler that took the hook's place is another than the one it chained to
 * (which may chain to the hook). g_hook_mutex held. */
static int install_sigint_hook(void) {
    struct sigaction current, ours = {.sa_sigaction = on_sigint};
    if (sigaction(SIGINT, NULL, &current) != 0) return 0;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigint) return 1;
    if (handler_is_none(&current)) return 0;
    if (g_hook_chained && !same_handler(&current, &g_previous_sigint)) return 0;
    g_previous_sigint = current;
    ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_ONSTACK);
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGINT, &ours, NULL) != 0) return 0;
    g_hook_chained = 1;
    return 1;
}

/* Pending call run by the main thread: raises the exception it is given. */
static int raise_in_main_thread(void* exc) {
    PyErr_SetObject((PyObject*)Py_TYPE((PyObject*)exc), (PyObject*)exc);
    Py_DECREF((PyObject*)exc);
    return -1;
}

/* module_name.name; NULL, and no exception set, when either is missing. */
static PyObject* lookup(const char* module_name, const char* name) {
    PyObject* module = PyImport_ImportModule(module_name);
    PyObject* value = module != NULL ? PyObject_GetAttrString(module, name) : NULL;
    Py_XDECREF(module);
    PyErr_Clear();
    return value;
}

/* signal.getsignal and signal.default_int_handler of the C module, taken at
 * load: signal.getsignal runs Python code, where a pending handler runs. */
static PyObject* g_getsignal = NULL;
static PyObject* g_default_int_handler = NULL;

/* Whether a SIGINT now gives the main thread a KeyboardInterrupt: Python's
 * default handler is in place at the Python level and a handler at the
 * process level. Interpreter lock held. */
static int sigint_raises_keyboard_interrupt(void) {
    struct sigaction current;
    PyObject* handler = g_getsignal != NULL ? PyObject_CallFunction(g_getsignal, "i", SIGINT) : NULL;
    int is_default = handler != NULL && handler == g_default_int_handler;
    PyErr_Clear();
    Py_XDECREF(handler);
    return is_default && sigaction(SIGINT, NULL, &current) == 0 && !handler_is_none(&current);
}

/* Interrupts whatever the main thread waits in, without a KeyboardInterrupt:
 * a SIGINT that the hook swallows makes a wait on a lock or an Event return
 * early, and such a wait runs the interpreter's pending calls before it goes
 * on waiting. */
static void wake_main_thread(unsigned long ident) {
    int hooked;
    union sigval value;
    pthread_mutex_lock(&g_hook_mutex);
    hooked = install_sigint_hook();
    pthread_mutex_unlock(&g_hook_mutex);
    if (!hooked) return;
    value.sival_int = kWakeUpValue;
    pthread_sigqueue((pthread_t)ident, SIGINT, value);
}

/* Raises exc in the main thread, as a pending call: the main thread runs it at
 * its next Python instruction, when a wait on a lock or an Event is
 * interrupted, or when it next runs its pending calls (the polling calls and
 * the end of a report do). With wake it comes as soon as it can: a
 * KeyboardInterrupt by a SIGINT, as from Ctrl-C, which ends any wait (a sleep
 * too); any other wakes a wait on a lock or an Event, unless another handler
 * took the place of tessel's SIGINT hook (install_sigint_hook). Interpreter
 * lock held. */
static void raise_in_main_thread_soon(PyObject* exc, int wake) {
    unsigned long ident = wake ? g_main_thread : 0;
    if (ident != 0 && PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) &&
        sigint_raises_keyboard_interrupt()) {
        if (pthread_kill((pthread_t)ident, SIGINT) == 0) return;
    }
    Py_INCREF(exc);
    if (Py_AddPendingCall(raise_in_main_thread, exc) != 0) {
        Py_DECREF(exc);
        return;
    }
    if (ident != 0) wake_main_thread(ident);
}

/* A moment one idle period of the library's waits from now (CLOCK_REALTIME). */
static struct timespec one_idle_period_ahead(void) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += VXDATA_POLL_IDLE_PERIOD_MS * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    return until;
}

/* ---- Reports -------------------------------------------------------------- */

static void route_exception(PyObject* exc, PyObject* callable);
static void route_if_raised(int status);
static int refuse_forked_child(void);

/* Sets exc, with its traceback, as the exception being raised. */
static void restore_exception(PyObject* exc) {
    Py_INCREF(Py_TYPE(exc));
    Py_INCREF(exc);
    PyErr_Restore((PyObject*)Py_TYPE(exc), exc, PyException_GetTraceback(exc));
}

/* The exception set now, taken with its traceback; NULL when none. */
static PyObject* take_exception(void) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == NULL) return NULL;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != NULL && traceback != NULL) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

static int is_exit_request(PyObject* exc) {
    return PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(exc, PyExc_SystemExit);
}

/* Prints exc as the interpreter prints an uncaught exception (sys.excepthook,
 * sys.last_type, last_value and last_traceback), but for a SystemExit or
 * KeyboardInterrupt that the hook raises, where the interpreter would end the
 * process on whatever thread: it is returned, to be routed as the callable's. */
static PyObject* print_as_uncaught(PyObject* exc) {
    PyObject* hook = PySys_GetObject("excepthook");
    PyObject* traceback = PyException_GetTraceback(exc);
    PyObject* result = NULL;
    PyObject* failure;
    if (traceback == NULL) traceback = Py_NewRef(Py_None);
    PySys_SetObject("last_type", (PyObject*)Py_TYPE(exc));
    PySys_SetObject("last_value", exc);
    PySys_SetObject("last_traceback", traceback);
    PyErr_Clear();
    if (hook != NULL && hook != Py_None) {
        result = PyObject_CallFunctionObjArgs(hook, (PyObject*)Py_TYPE(exc), exc, traceback, NULL);
    } else {
        PySys_WriteStderr("sys.excepthook is missing\n");
    }
    failure = take_exception();
    if (failure != NULL && !is_exit_request(failure)) {
        PySys_WriteStderr("Error in sys.excepthook:\n");
        PyErr_Display((PyObject*)Py_TYPE(failure), failure, NULL);
        PySys_WriteStderr("\nOriginal exception was:\n");
        Py_CLEAR(failure);
    }
    if (result == NULL && failure == NULL) PyErr_Display((PyObject*)Py_TYPE(exc), exc, traceback);
    Py_XDECREF(result);
    Py_DECREF(traceback);
    return failure;
}

/* Reports exc as an exception of the event callable is: with print_first,
 * printed as an uncaught one is, then as unraisable. Returns what a report
 * hook raised to end the program, which ends the report. */
static PyObject* write_report(PyObject* exc, int print_first) {
    PyObject* exit_request = print_first ? print_as_uncaught(exc) : NULL;
    PyObject* context;
    if (exit_request != NULL) return exit_request;
    context = PyUnicode_FromString("tessel.callback_wrapper");
    restore_exception(exc);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
    PyErr_Clear();
    return NULL;
}

/* A report runs Python code (the hooks, a standard error written in Python),
 * where the main thread would run its pending signal handlers and the
 * interpreter drop what they raise. So the main thread has its reports made,
 * in order, by a thread of tessel's, and waits for each without the
 * interpreter lock: the handlers run beside the report, where tessel routes
 * what they raise; a hook's request to end the program comes as a pending
 * call. g_report_mutex guards g_reports and is never held while the
 * interpreter lock is taken; g_reporter_started is used under the latter. */
struct report {
    struct report* next;
    PyObject* exc; /* a reference of the report's own, released by the reporter */
    int print_first;
};
static pthread_mutex_t g_report_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_report_cond = PTHREAD_COND_INITIALIZER;
static struct {
    struct report* first; /* under way or waiting, in order; last: the latest */
    struct report* last;
    unsigned long handed; /* reports handed over so far */
    unsigned long made;   /* and made */
} g_reports;
static int g_reporter_started = 0;

static void make_reports(void* unused) {
    (void)unused;
    for (;;) {
        struct report* next;
        PyGILState_STATE state;
        PyObject* exit_request;
        pthread_mutex_lock(&g_report_mutex);
        while (g_reports.first == NULL) pthread_cond_wait(&g_report_cond, &g_report_mutex);
        next = g_reports.first;
        pthread_mutex_unlock(&g_report_mutex);
        state = PyGILState_Ensure();
        exit_request = write_report(next->exc, next->print_first);
        if (exit_request != NULL) {
            raise_in_main_thread_soon(exit_request, 0);
            Py_DECREF(exit_request);
        }
        Py_DECREF(next->exc);
        PyGILState_Release(state);
        pthread_mutex_lock(&g_report_mutex);
        g_reports.first = next->next;
        g_reports.made++;
        pthread_cond_broadcast(&g_report_cond);
        pthread_mutex_unlock(&g_report_mutex);
        free(next);
    }
}

/* Whether the reporting thread runs; started at the first report of the main
 * thread. Interpreter lock held. */
static int reporter_ready(void) {
    if (!g_reporter_started && tessel_interpreter_running())
        g_reporter_started = PyThread_start_new_thread(make_reports, NULL) != PYTHREAD_INVALID_THREAD_ID;
    return g_reporter_started;
}

/* Hands request to the reporting thread and waits, without the interpreter
 * lock, until it is made. Every idle period of a poll the handlers and pending
 * calls due run here, out of the report: what one raises ends the wait and is
 * returned, the report going on by itself. Interpreter lock held. */
static PyObject* have_report_made(struct report* request) {
    unsigned long ticket;
    Py_BEGIN_ALLOW_THREADS
    pthread_mutex_lock(&g_report_mutex);
    *(g_reports.first != NULL ? &g_reports.last->next : &g_reports.first) = request;
    g_reports.last = request;
    ticket = ++g_reports.handed;
    pthread_cond_broadcast(&g_report_cond);
    pthread_mutex_unlock(&g_report_mutex);
    Py_END_ALLOW_THREADS
    for (;;) {
        int made;
        Py_BEGIN_ALLOW_THREADS
        struct timespec until = one_idle_period_ahead();
        pthread_mutex_lock(&g_report_mutex);
        if (g_reports.made < ticket) pthread_cond_timedwait(&g_report_cond, &g_report_mutex, &until);
        made = g_reports.made >= ticket;
        pthread_mutex_unlock(&g_report_mutex);
        Py_END_ALLOW_THREADS
        if (made) return NULL;
        if (Py_MakePendingCalls() < 0) return take_exception();
        /* A handler forked: the reporting thread is the parent's. */
        if (g_forked != NOT_FORKED) return refuse_forked_child() < 0 ? take_exception() : NULL;
    }
}

/* write_report, with no signal handler running inside it; a hook's request
 * to end the program is routed as the callable's would be. Interpreter lock
 * held. */
static void report(PyObject* exc, int print_first) {
    struct report* request = NULL;
    PyObject* outcome;
    if (g_forked == NOT_FORKED && is_main_thread() && tessel_interpreter_running() && reporter_ready())
        request = (struct report*)calloc(1, sizeof *request);
    if (request == NULL) {
        outcome = write_report(exc, print_first);
    } else {
        Py_INCREF(exc);
        request->exc = exc;
        request->print_first = print_first;
        outcome = have_report_made(request);
    }
    if (outcome != NULL) route_exception(outcome, NULL);
    Py_XDECREF(outcome);
}

/* ---- Exceptions bound for the program ------------------------------------- */

/* Stops of the library that tessel made (py_vxi_stop). */
static atomic_uint g_stops;

/* Makes earlier the context of exc, raised while earlier was on its way to
 * the caller, as the interpreter does for an exception raised while another
 * is handled. No exception set. */
static void chain_context(PyObject* exc, PyObject* earlier) {
    PyObject* handled = PyErr_GetHandledException();
    PyErr_SetHandledException(earlier);
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    PyErr_SetHandledException(handled);
    Py_XDECREF(handled);
    PyErr_Clear();
}

/* Puts exc in *slot, where a later exception takes the place of an earlier
 * one, which becomes its context, as in plain Python. */
static void take_place_of_earlier(PyObject** slot, PyObject* exc) {
    PyObject* earlier = *slot;
    if (exc == earlier) return;
    Py_INCREF(exc);
    *slot = exc;
    if (earlier != NULL) chain_context(exc, earlier);
    Py_XDECREF(earlier);
}

/* When a Python call waits in the library on this thread (t_wait), makes it
 * raise exc, ends py_vxi_run's loop once the poll under way has returned, and
 * returns 1; else 0. Nothing else stops. */
static int end_python_wait(PyObject* exc) {
    if (t_wait == NO_WAIT) return 0;
    take_place_of_earlier(&t_wait_exc, exc);
    if (t_wait == WAIT_RUN) vxdata_end_run_on_this_thread();
    return 1;
}

/* An exit request of the library's own thread for a main thread that waits
 * in the library (g_main_thread_waits: how many of its Python calls do, one
 * nested in another's callable among them). That wait takes it at its next
 * point between events or idle period, or as it ends, and raises it: never
 * inside the main thread's own callable, where a pending call would raise it
 * at any instruction (between taking a lock and the `with` that frees it).
 * Both kept under the interpreter lock. */
static int g_main_thread_waits = 0;
static PyObject* g_main_exit_request = NULL;

static void hand_exit_request_to_main_thread(PyObject* exc) {
    if (g_main_thread_waits == 0) {
        raise_in_main_thread_soon(exc, 1);
    } else {
        take_place_of_earlier(&g_main_exit_request, exc);
    }
}

/* On the main thread, ends its innermost wait with the exit request handed
 * to it, if any. */
static void take_main_exit_request(void) {
    PyObject* exc = g_main_exit_request;
    if (exc == NULL || t_wait == NO_WAIT || !is_main_thread()) return;
    g_main_exit_request = NULL;
    end_python_wait(exc);
    Py_DECREF(exc);
}

/* Raises why a child of fork() waits in the library no more, and how to get
 * a worker process that it serves; returns -1. */
static int refuse_forked_child(void) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the library cannot serve a child of fork() made after it started its threads or made "
                    "a gRPC call: start worker processes with the 'spawn' or 'forkserver' start method, "
                    "chosen before the module is used, or exec a new program");
    return -1;
}

/* In a child of fork() (forked by a signal handler that ran in a wait, or
 * between two events), the Python call that waits on this thread raises
 * RuntimeError at once, unless it raises something already. */
static void end_wait_in_forked_child(void) {
    PyObject* exc;
    if (g_forked == NOT_FORKED || t_wait == NO_WAIT || t_wait_exc != NULL) return;
    refuse_forked_child();
    exc = take_exception();
    end_python_wait(exc);
    Py_XDECREF(exc);
}

/* Ends, with status 0, a child forked on a thread that was not the
 * interpreter's main thread (the library's own): that thread is the child's
 * main thread now. When Python code had asked threading for that thread
 * (logging does), threading took it for a thread of a C library and made it
 * the child's main thread without the lock that the end of the interpreter
 * releases for a main thread (threading._shutdown asserts it held); the
 * thread gets that lock first, as the main thread of any program has it.
 * Never returns. */
static void exit_child_of_other_thread(void) {
    PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
    PyObject* main_thread = threading != NULL ? PyObject_GetAttrString(threading, "_main_thread") : NULL;
    PyObject* lock = main_thread != NULL ? PyObject_GetAttrString(main_thread, "_tstate_lock") : NULL;
    if (lock == Py_None) Py_XDECREF(PyObject_CallMethod(main_thread, "_set_tstate_lock", NULL));
    Py_XDECREF(lock);
    Py_XDECREF(main_thread);
    PyErr_Clear();
    Py_Exit(0);
}

/* Ends the child in which Python code of the process (the callable, and what
 * tessel does for it) goes on, as plain Python's ends once exc (NULL: none)
 * has left the thread that forked: on the main thread, where a callable
 * that returned leaves the RuntimeError of a child that waits in the library,
 * exc printed as uncaught, then a SystemExit's status, the death by SIGINT
 * of a KeyboardInterrupt, or 1; on another thread (the library's own),
 * anything but a SystemExit printed, and status 0. Never returns. */
static void end_forked_child(PyObject* exc) {
    if (exc != NULL) {
        restore_exception(exc);
    } else if (g_forked == FORKED_ON_MAIN_THREAD && t_wait != NO_WAIT) {
        refuse_forked_child();
    } else if (g_forked == FORKED_ON_OTHER_THREAD) {
        exit_child_of_other_thread();
    } else {
        Py_Exit(0);
    }
    if (g_forked == FORKED_ON_OTHER_THREAD) {
        if (PyErr_ExceptionMatches(PyExc_SystemExit)) PyErr_Clear();
        PyErr_PrintEx(0);
        exit_child_of_other_thread();
    }
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_PrintEx(0);
        Py_FinalizeEx();
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        exit(128 + SIGINT);
    }
    PyErr_PrintEx(0);
    Py_Exit(1);
}

/* An exit request on a thread where no Python call waits (the library's
 * own): the library ends the session whose loop runs here, so this thread
 * delivers no more events, and nothing of a later session. */
static void stop_session_of_this_thread(void) {
    uint64_t session = vxdata_polling_loop_session();
    Py_BEGIN_ALLOW_THREADS
    vxdata_stop_session(session, 0);
    Py_END_ALLOW_THREADS
}

/* An exit request on the library's own thread: the session of this thread's
 * loop is stopped, and the request goes to the main thread. A main thread
 * that waits in the library is handed it first, so that a py_vxi_run there
 * that the stop ends raises it; any other gets it only once the stop is
 * made, so that a start it makes on getting it begins a new session instead
 * of joining the one about to be stopped. */
static void stop_session_and_hand_exit_request(PyObject* exc) {
    int handed_first = g_main_thread_waits > 0;
    if (handed_first) hand_exit_request_to_main_thread(exc);
    stop_session_of_this_thread();
    if (!handed_first) hand_exit_request_to_main_thread(exc);
}

/* The one route of an exception bound for the program, interpreter lock held
 * and no exception set. exc came from the event callable (callable: it, or
 * None before the call) or, with callable NULL, from what the interpreter ran
 * on its own behalf where tessel ran it (a signal handler, a pending call, a
 * report's hook): between events, while a call waited or beside a report.
 * - A KeyboardInterrupt or SystemExit, what the interpreter ran, and what a
 *   signal handler raised inside the callable end the Python call that waits
 *   on this thread, which raises it.
 * - An exit request on a thread where none waits (the library's own) stops
 *   the session of this thread's loop and goes to the main thread.
 * - Anything else is reported: the callable's own printed first, with the
 *   handlers and pending calls due run before and after the report. */
static void route_exception(PyObject* exc, PyObject* callable) {
    int exit_request = is_exit_request(exc);
    int ends_wait = exit_request || callable == NULL ||
                    (is_main_thread() && tessel_raised_in_signal_handler(callable, exc));
    if (ends_wait && end_python_wait(exc)) return;
    if (exit_request) {
        stop_session_and_hand_exit_request(exc);
    } else if (callable == NULL) {
        report(exc, 0);
    } else {
        route_if_raised(Py_MakePendingCalls());
        report(exc, 1);
        route_if_raised(Py_MakePendingCalls());
    }
}

/* Routes the exception that the interpreter's own work raised, when status
 * (that of PyErr_CheckSignals or Py_MakePendingCalls) says it did. */
static void route_if_raised(int status) {
    PyObject* exc = status < 0 ? take_exception() : NULL;
    if (exc == NULL) return;
    route_exception(exc, NULL);
    Py_DECREF(exc);
}

/* Code of no work, compiled at load: evaluating it is the interpreter's own
 * switch point, as between two instructions of Python code, where a thread
 * that waited its switch interval for the interpreter lock gets it first and
 * the main thread runs its pending calls. Letting go of the lock and taking
 * it back at once would not do: each such release restarts a waiting
 * thread's interval, so it never asks for the lock and starves. */
static PyObject* g_switch_point_code = NULL;

static int pass_switch_point(void) {
    PyObject* globals = PyEval_GetBuiltins();
    PyObject* result = g_switch_point_code != NULL ? PyEval_EvalCode(g_switch_point_code, globals, globals) : NULL;
    Py_XDECREF(result);
    if (g_switch_point_code == NULL) return Py_MakePendingCalls();
    return result == NULL ? -1 : 0;
}

/* The handlers run last, by PyErr_CheckSignals, those of signals that came
 * while another thread held the lock among them: after one that raised,
 * those still due wait for the caller of the poll that the raise ends
 * (poll_in_library). */
void tessel_take_turns(void) {
    uint64_t now = monotonic_us();
    int status = 0;
    if (now - t_switch_point_us >= kSwitchPointPeriodUs) {
        t_switch_point_us = now;
        status = pass_switch_point();
    }
    if (status == 0) status = PyErr_CheckSignals();
    route_if_raised(status);
    take_main_exit_request();
    end_wait_in_forked_child();
}

/* ---- Handing an event to the callable ------------------------------------- */

void tessel_event_failed(PyObject* callable, PyObject* exc) { route_exception(exc, callable); }

void tessel_hand_over(PyObject* callable, PyObject* name, PyObject* payload) {
    PyObject* args[2] = {name, payload};
    /* Forked by a signal handler before the event reached the callable: the
     * child's wait has ended, and no event goes to the callable there. */
    if (g_forked != NOT_FORKED) return;
    for (;;) {
        PyObject* result = PyObject_Vectorcall(callable, args, 2, NULL);
        PyObject* exc = result == NULL ? take_exception() : NULL;
        int began;
        Py_XDECREF(result);
        /* A child forked in the callable never goes back into the library. */
        if (g_forked != NOT_FORKED) end_forked_child(exc);
        if (exc == NULL) return;
        /* What the interpreter raised as the call began (a signal that came
         * after the last check) is no part of the callable's work: the event
         * has not reached it and goes once more. */
        began = tessel_raised_as_the_call_began(callable, exc);
        route_exception(exc, began ? NULL : callable);
        Py_DECREF(exc);
        if (!began) return;
    }
}

/* ---- Calls that wait in the library --------------------------------------- */

/* The idle hook of a Python call that waits in the library: on the main
 * thread (the only one that runs them) it runs the signal handlers and
 * pending calls due, as the interpreter would between two instructions.
 * Ends the wait when one of them raised (what ends py_vxi_run's loop has
 * ended it) or forked (the call raises RuntimeError in the child), and a
 * poll's when one of them stopped the library. */
static int wake_while_idle(void) {
    PyThreadState* tstate = PyGILState_GetThisThreadState();
    unsigned stops = atomic_load(&g_stops);
    int ending;
    if (tstate == NULL || !tessel_interpreter_running()) return 0;
    if (!is_main_thread() && g_forked == NOT_FORKED) return 0;
    PyEval_RestoreThread(tstate);
    route_if_raised(Py_MakePendingCalls());
    take_main_exit_request();
    end_wait_in_forked_child();
    ending = t_wait_exc != NULL || (t_wait != WAIT_CALL && atomic_load(&g_stops) != stops);
    PyEval_SaveThread();
    return ending;
}

/* Pending call: runs the signal handlers that are due. */
static int run_signal_handlers(void* unused) {
    (void)unused;
    return PyErr_CheckSignals();
}

/* Runs call(args), a call of the library that may wait, as the Python call
 * that waits on this thread (maybe nested in the event callable of another,
 * whose state it keeps aside), without the interpreter lock. Returns call's
 * status, or -1 raising what ended the wait, else what the handlers and
 * pending calls that came meanwhile raise (Ctrl-C, an exit request that
 * another thread handed over before the call ended). A handler that raised
 * where tessel ran it left the interpreter's mark of signals due cleared
 * (PyErr_CheckSignals does): the pending call sets it again, and the
 * handlers still due run at the caller's next instruction, as in Python. */
static int wait_in_library(int (*call)(void*), void* args, enum wait_kind kind) {
    enum wait_kind outer_wait = t_wait;
    PyObject* outer_exc = t_wait_exc;
    vxdata_poll_idle_hook_t outer_idle_hook = vxdata_set_poll_idle_hook(wake_while_idle);
    PyObject* exc;
    int status;
    int on_main_thread = is_main_thread();
    t_wait = kind;
    t_wait_exc = NULL;
    g_main_thread_waits += on_main_thread;
    Py_BEGIN_ALLOW_THREADS
    status = call(args);
    Py_END_ALLOW_THREADS
    vxdata_set_poll_idle_hook(outer_idle_hook);
    /* The call has returned: what is taken now has no loop left to end. */
    t_wait = WAIT_CALL;
    take_main_exit_request();
    g_main_thread_waits -= on_main_thread;
    exc = t_wait_exc;
    t_wait = outer_wait;
    t_wait_exc = outer_exc;
    if (exc == NULL) return Py_MakePendingCalls() >= 0 ? status : -1;
    restore_exception(exc);
    Py_DECREF(exc);
    if (is_main_thread()) Py_AddPendingCall(run_signal_handlers, NULL);
    return -1;
}

/* The flat calls that wait, in the form wait_in_library runs. */
static int init_library(void* unused) { (void)unused; return vxi_init(); }
static int poll_once(void* unused) { (void)unused; return vxi_poll(); }
static int run_loop(void* unused) { (void)unused; return vxi_run(); }
static int start_library(void* unused) { (void)unused; return vxi_start(); }
/* A stop of tessel's, counted (wake_while_idle). */
static int stop_library(void* unused) {
    (void)unused;
    atomic_fetch_add(&g_stops, 1);
    return vxi_stop();
}

int tessel_refuse_in_forked_child(void) { return g_forked != NOT_FORKED ? refuse_forked_child() : 0; }

int tessel_call_library(int (*call)(void*), void* args) {
    return tessel_refuse_in_forked_child() < 0 ? -1 : wait_in_library(call, args, WAIT_CALL);
}

int tessel_vxi_init(void) {
    return tessel_refuse_in_forked_child() < 0 ? -1 : wait_in_library(init_library, NULL, WAIT_CALL);
}

int tessel_vxi_poll(void) {
    return tessel_refuse_in_forked_child() < 0 ? -1 : wait_in_library(poll_once, NULL, WAIT_POLL);
}

int tessel_vxi_run(void) {
    if (tessel_refuse_in_forked_child() < 0) return -1;
    /* What is pending already ends the call before its loop begins. */
    if (Py_MakePendingCalls() < 0) return -1;
    return wait_in_library(run_loop, NULL, WAIT_RUN);
}

/* A start whose wait an exception ended leaves no session running, as one
 * that failed: the session it joined is stopped, without waiting for a
 * callable of that session under way. */
int tessel_vxi_start(void) {
    int status;
    if (tessel_refuse_in_forked_child() < 0) return -1;
    status = wait_in_library(start_library, NULL, WAIT_CALL);
    if (status == -1 && PyErr_Occurred()) {
        uint64_t joined = vxdata_last_joined_session();
        Py_BEGIN_ALLOW_THREADS
        vxdata_stop_session(joined, 0);
        Py_END_ALLOW_THREADS
    }
    return status;
}

/* In a child of fork() there is nothing of the child's own to stop: it does
 * nothing and returns 0, as the library's vxi_stop does there, so that a stop
 * run at the end of any process (an atexit function) ends a child quietly. */
int tessel_vxi_stop(void) {
    return g_forked != NOT_FORKED ? 0 : wait_in_library(stop_library, NULL, WAIT_CALL);
}

/* ---- Loading -------------------------------------------------------------- */

/* The module that load_begin took out of sys.modules["tessel"], to be put
 * back by load_end. */
static PyObject* g_bare_name_module = NULL;

static int is_module_of(PyObject* module, PyObject* globals) {
    return module != NULL && PyModule_Check(module) && PyModule_GetDict(module) == globals;
}

/* A child that is a new process for the library: its one thread, the one
 * that forked, is its main thread (the interpreter makes it so too), and
 * nothing of tessel's own thread (the reporting thread) or of the parent's
 * other threads came with it: the locks they may have held are made anew. */
static void begin_new_process(void) {
    unsigned long forking_thread = PyThread_get_thread_ident();
    if (forking_thread != g_main_thread) {
        /* The parent's main thread and its waits are gone. */
        g_main_thread_waits = 0;
        g_main_exit_request = NULL; /* its reference is the parent's to drop */
        g_main_thread = forking_thread;
    }
    pthread_mutex_init(&g_hook_mutex, NULL);
    pthread_mutex_init(&g_report_mutex, NULL);
    pthread_cond_init(&g_report_cond, NULL);
    g_reports.first = g_reports.last = NULL; /* the parent's reports stay with it */
    g_reports.handed = g_reports.made = 0;
    g_reporter_started = 0;
}

/* A forked child's one thread is the one that forked. Runs after the
 * library's own fork handler (the library was loaded first), which has said
 * whether it refuses the child. */
static void enter_forked_child(void) {
    if (!vxdata_in_refused_child()) {
        begin_new_process();
        return;
    }
    g_forked = PyThread_get_thread_ident() == g_main_thread ? FORKED_ON_MAIN_THREAD : FORKED_ON_OTHER_THREAD;
}

static void watch_forks(void) { pthread_atfork(NULL, NULL, enter_forked_child); }

/* What the module needs of the interpreter later, where it must run no Python
 * code: its main thread (a pthread_t here, as threading knows it), the C
 * functions of signal, the type of functools.partial. When a lookup fails, an
 * exception of a handler that ran inside the callable is taken for the
 * callable's own. */
static void note_interpreter(void) {
    static pthread_once_t forks_watched = PTHREAD_ONCE_INIT;
    PyObject* main_thread = lookup("threading", "main_thread");
    PyObject* thread = main_thread != NULL ? PyObject_CallNoArgs(main_thread) : NULL;
    PyObject* ident = thread != NULL ? PyObject_GetAttrString(thread, "ident") : NULL;
    PyObject* partial;
    g_main_thread = ident != NULL && ident != Py_None ? PyLong_AsUnsignedLong(ident) : 0;
    if (PyErr_Occurred()) g_main_thread = 0;
    PyErr_Clear();
    pthread_once(&forks_watched, watch_forks);
    Py_XSETREF(g_getsignal, lookup(TESSEL_SIGNAL_MODULE, "getsignal"));
    Py_XSETREF(g_default_int_handler, lookup(TESSEL_SIGNAL_MODULE, "default_int_handler"));
    if (g_switch_point_code == NULL) g_switch_point_code = Py_CompileString("None", "<tessel>", Py_eval_input);
    partial = lookup("functools", "partial");
    tessel_note_origins(partial, g_getsignal);
    Py_XDECREF(partial);
    Py_XDECREF(ident);
    Py_XDECREF(thread);
    Py_XDECREF(main_thread);
}

int tessel_load_begin(PyObject* globals) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    PyObject* entry = PyDict_GetItemString(modules, "tessel");
    note_interpreter();
    /* Loaded as "tessel" itself, the import system owns the entry. */
    if (name == NULL || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "tessel") == 0)
        return 0;
    if (!is_module_of(entry, globals)) return 0;
    Py_INCREF(entry);
    if (PyDict_DelItemString(modules, "tessel") < 0) {
        Py_DECREF(entry);
        return -1;
    }
    Py_XSETREF(g_bare_name_module, entry);
    return 0;
}

int tessel_load_end(PyObject* globals) {
    PyObject* module = g_bare_name_module;
    PyObject* modules = PyImport_GetModuleDict();
    int status = 0;
    if (module == NULL) return 0;
    g_bare_name_module = NULL;
    /* Another module took the name meanwhile: leave it. */
    if (is_module_of(module, globals) && PyDict_GetItemString(modules, "tessel") == NULL)
        status = PyDict_SetItemString(modules, "tessel", module);
    Py_DECREF(module);
    return status;
}
