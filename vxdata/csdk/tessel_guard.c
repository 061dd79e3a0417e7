/*
 * tessel_guard.c - the module lock, the interpreter lock of polling threads,
 * the hand-over of events and of exceptions that end polling, the polling
 * calls, the hand-over of requests to end the program and the clean-up of a
 * failed load (see tessel_guard.h).
 */
#include "tessel_guard.h" /* Python.h first: it also asks for the GNU extensions (pthread_sigqueue) */

#include <opcode.h>

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vxdata_csdk.h"
#include "vxdata_poll_pause.h"

enum poll_mode { POLL_NONE, POLL_ONCE, POLL_LOOP };

struct poll_scope {
    unsigned long ident;
    enum poll_mode mode;
};

/* Module lock. */
static pthread_mutex_t g_flat_mutex = PTHREAD_MUTEX_INITIALIZER;

/* The Python thread that polls and how; read and written under the
 * interpreter lock. */
static struct poll_scope g_poller = {0, POLL_NONE};
/* The first exception that ends g_poller's call: a KeyboardInterrupt or
 * SystemExit of the event callable, or what a signal handler raised; under
 * the interpreter lock. */
static PyObject* g_poll_exc = NULL;

/* State of py_vxi_run's loop, under its own lock: ending the loop must not
 * wait for the module lock. */
static pthread_mutex_t g_loop_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_loop_running = 0;
static int g_loop_stop_sent = 0;

/* tessel's SIGINT hook (on_sigint) and what it chains to; installed and
 * removed under g_hook_mutex. */
static pthread_mutex_t g_hook_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct sigaction g_previous_sigint;
/* Set once a wake-up was sent: the hook then stays, so that a wake-up still
 * on its way never reaches Python's handler as a Ctrl-C. */
static int g_hook_kept = 0;
/* Value carried by the SIGINT that only wakes the main thread. */
static const int kWakeUpValue = 0x7e55e1;

/* SIGINT watch of py_vxi_run. */
static sem_t g_watch_wake;
static pthread_once_t g_watch_once = PTHREAD_ONCE_INIT;
static volatile sig_atomic_t g_watching = 0;
static volatile sig_atomic_t g_sigint_seen = 0;

void tessel_flat_lock(void) { pthread_mutex_lock(&g_flat_mutex); }

void tessel_flat_unlock(void) { pthread_mutex_unlock(&g_flat_mutex); }

int tessel_interpreter_running(void) { return !_Py_IsFinalizing(); }

/* ---- The interpreter lock of polling threads ------------------------------ */

/* A thread state that tessel made for a thread the interpreter does not know
 * (a polling thread of the library, or of the host), and whether it is kept
 * for the thread's whole life: the library then says when the thread is about
 * to end (vxdata_poll_pause.h). A state made for any other thread lasts one
 * run of events, as one the interpreter makes for a callback would. */
static __thread PyThreadState* t_made_state = NULL;
static __thread int t_made_state_for_life = 0;
/* When this thread last let the interpreter switch threads (CLOCK_MONOTONIC,
 * microseconds). */
static __thread uint64_t t_switch_point_us = 0;
/* How often a thread that keeps the lock lets the interpreter switch. */
static const uint64_t kSwitchPointPeriodUs = 1000;
/* Code whose run is a switch point (under the interpreter lock). */
static PyObject* g_switch_code = NULL;
static PyObject* g_switch_globals = NULL;

static uint64_t monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* Whether this thread holds the interpreter lock. The interpreter's own
 * record is the only one kept: code of any kind that lets go of the lock
 * around a call (a nested poll from the event callable among it) leaves
 * nothing here to go stale. Needs no interpreter lock. */
static int holds_interpreter_lock(void) {
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != NULL && _PyThreadState_UncheckedGet() == mine;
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

/* Runs a line of Python code: where the interpreter hands the lock to a
 * thread that has asked for it, and runs what else is due (pending calls,
 * signal handlers on the main thread). */
static int run_switch_point(void) {
    PyObject* result;
    if (g_switch_code == NULL) {
        g_switch_globals = PyDict_New();
        if (g_switch_globals == NULL) return -1;
        g_switch_code = Py_CompileString("None", "<tessel>", Py_eval_input);
        if (g_switch_code == NULL) {
            Py_CLEAR(g_switch_globals);
            return -1;
        }
    }
    result = PyEval_EvalCode(g_switch_code, g_switch_globals, g_switch_globals);
    if (result == NULL) return -1;
    Py_DECREF(result);
    return 0;
}

void tessel_register_event_callback(void (*callback)(const char*, void*, int)) {
    vxdata_set_poll_pause_hook(pause_python);
    vxdata_set_poll_thread_end_hook(end_polling_thread);
    vxi_set_event_callback_pb(callback);
}

/* ---- Exceptions that end polling ------------------------------------------ */

static void raise_in_main_thread_soon(PyObject* exc);

/* Stops of the library that tessel made (py_vxi_stop among them). */
static atomic_uint g_stops;

int tessel_stop(void) {
    atomic_fetch_add(&g_stops, 1);
    return vxi_stop();
}

/* Ends py_vxi_run's loop unless it has ended or was told to already. Takes
 * neither the module lock nor the interpreter lock: the library's stop may
 * run beside a query or a start of another thread. */
static void stop_loop_once(void) {
    int send;
    pthread_mutex_lock(&g_loop_mutex);
    send = g_loop_running && !g_loop_stop_sent;
    if (send) g_loop_stop_sent = 1;
    pthread_mutex_unlock(&g_loop_mutex);
    if (send) tessel_stop();
}

static int is_exit_request(PyObject* exc) {
    return PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(exc, PyExc_SystemExit);
}

/* Reports an exception that reaches no Python caller the way an exception of
 * the event callable is reported. */
static void report_unraisable(PyObject* exc) {
    PyObject* context = PyUnicode_FromString("tessel.callback_wrapper");
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}

/* When a Python call polls on this thread (py_vxi_run, the module attribute
 * vxi_poll), makes it raise exc when it returns, ends py_vxi_run's loop and
 * returns 1; else returns 0. The first exception wins; a later request to end
 * the program adds nothing, any other later exception is reported. */
static int end_python_poll(PyObject* exc) {
    if (g_poller.mode == POLL_NONE || g_poller.ident != PyThread_get_thread_ident()) return 0;
    if (g_poll_exc == NULL) {
        Py_INCREF(exc);
        g_poll_exc = exc;
    } else if (!is_exit_request(exc)) {
        report_unraisable(exc);
    }
    if (g_poller.mode == POLL_LOOP) {
        Py_BEGIN_ALLOW_THREADS
        stop_loop_once();
        Py_END_ALLOW_THREADS
    }
    return 1;
}

void tessel_exit_requested(PyObject* exc) {
    if (end_python_poll(exc)) return;
    /* The library's own polling thread: nobody polls from Python, so the loop
     * ends here and the main thread raises the exception. */
    Py_BEGIN_ALLOW_THREADS
    tessel_stop();
    Py_END_ALLOW_THREADS
    raise_in_main_thread_soon(exc);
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

/* The exception set now came from what the interpreter ran between events or
 * while a poll waited (a signal handler, a pending call): it ends the Python
 * call that polls on this thread, as it would have ended the Python code
 * running there. A request to end the program goes its own way; anything
 * else that reaches no Python caller is reported. */
static void route_interpreter_exception(void) {
    PyObject* exc = take_exception();
    if (exc == NULL) return;
    if (is_exit_request(exc)) {
        tessel_exit_requested(exc);
    } else if (!end_python_poll(exc)) {
        report_unraisable(exc);
    }
    Py_DECREF(exc);
}

void tessel_take_turns(void) {
    uint64_t now = monotonic_us();
    if (now - t_switch_point_us < kSwitchPointPeriodUs) return;
    t_switch_point_us = now;
    if (run_switch_point() < 0) route_interpreter_exception();
}

/* ---- Handing an event to the callable ------------------------------------- */

/* The code that runs first when obj is called: that of a Python function, of
 * a method's function, of a class's __call__, or of what a functools.partial
 * wraps. New reference; NULL for code that is not Python's. */
static PyCodeObject* entry_code(PyObject* obj, int depth) {
    PyObject* inner = NULL;
    PyCodeObject* code = NULL;
    if (obj == NULL || depth > 4) return NULL;
    if (PyFunction_Check(obj)) {
        code = (PyCodeObject*)PyFunction_GET_CODE(obj);
        Py_INCREF(code);
        return code;
    }
    if (PyMethod_Check(obj)) return entry_code(PyMethod_GET_FUNCTION(obj), depth + 1);
    if (PyType_Check(obj) || PyCFunction_Check(obj)) return NULL;
    inner = PyObject_GetAttrString((PyObject*)Py_TYPE(obj), "__call__");
    if (inner != NULL && PyFunction_Check(inner)) {
        code = entry_code(inner, depth + 1);
    } else {
        Py_XDECREF(inner);
        PyErr_Clear();
        inner = PyObject_GetAttrString(obj, "func");  /* functools.partial */
        if (inner != NULL && PyCallable_Check(inner)) code = entry_code(inner, depth + 1);
    }
    Py_XDECREF(inner);
    PyErr_Clear();
    return code;
}

/* Byte offset of the instruction that begins the body of code (RESUME): the
 * interpreter runs pending signal handlers there as a call begins. -1 when
 * there is none. */
static int body_start_offset(PyCodeObject* code) {
    int offset = -1;
    Py_ssize_t i, size;
    const unsigned char* bytes;
    PyObject* raw = PyCode_GetCode(code);
    if (raw == NULL) {
        PyErr_Clear();
        return -1;
    }
    bytes = (const unsigned char*)PyBytes_AS_STRING(raw);
    size = PyBytes_GET_SIZE(raw);
    for (i = 0; i + 1 < size; i += 2) {
        if (bytes[i] == RESUME) {
            offset = (int)i;
            break;
        }
    }
    Py_DECREF(raw);
    return offset;
}

/* Whether exc, raised by the call of callable, came before any code of the
 * callable ran: the interpreter raised it as the call began (a signal
 * handler or a pending call that it ran there), so the event has not reached
 * the callable. */
static int raised_as_the_call_began(PyObject* callable, PyObject* exc) {
    int began = 0;
    PyCodeObject* own = entry_code(callable, 0);
    PyObject* traceback = PyException_GetTraceback(exc);
    if (own != NULL && traceback != NULL && PyTraceBack_Check(traceback)) {
        PyTracebackObject* entry = (PyTracebackObject*)traceback;
        PyCodeObject* code = PyFrame_GetCode(entry->tb_frame);
        began = code == own && entry->tb_lasti == body_start_offset(code);
        Py_DECREF(code);
    }
    Py_XDECREF(traceback);
    Py_XDECREF(own);
    return began;
}

/* Whether a Python signal handler now installed raised exc, or passed it on:
 * its code is among the frames the exception went through. Signal handlers
 * run on the main thread only. */
static int raised_in_signal_handler(PyObject* exc) {
    int found = 0;
    PyObject* traceback = NULL;
    PyObject* signal_module = NULL;
    PyObject* numbers = NULL;
    PyObject* iterator = NULL;
    PyObject* number;
    if (!_PyOS_IsMainThread()) return 0;
    traceback = PyException_GetTraceback(exc);
    signal_module = PyImport_ImportModule("signal");
    numbers = signal_module ? PyObject_CallMethod(signal_module, "valid_signals", NULL) : NULL;
    iterator = numbers ? PyObject_GetIter(numbers) : NULL;
    while (!found && traceback != NULL && iterator != NULL && (number = PyIter_Next(iterator)) != NULL) {
        PyObject* handler = PyObject_CallMethod(signal_module, "getsignal", "O", number);
        /* None, SIG_DFL, SIG_IGN and Python's default SIGINT handler have no
         * Python code. */
        int has_code = handler != NULL && handler != Py_None && !PyLong_Check(handler) &&
                       !PyCFunction_Check(handler);
        PyCodeObject* handler_code = has_code ? entry_code(handler, 0) : NULL;
        PyObject* entry;
        PyErr_Clear();
        for (entry = traceback; handler_code != NULL && entry != NULL && PyTraceBack_Check(entry);
             entry = (PyObject*)((PyTracebackObject*)entry)->tb_next) {
            PyCodeObject* code = PyFrame_GetCode(((PyTracebackObject*)entry)->tb_frame);
            found = code == handler_code;
            Py_DECREF(code);
            if (found) break;
        }
        Py_XDECREF(handler_code);
        Py_XDECREF(handler);
        Py_DECREF(number);
    }
    PyErr_Clear();
    Py_XDECREF(iterator);
    Py_XDECREF(numbers);
    Py_XDECREF(signal_module);
    Py_XDECREF(traceback);
    return found;
}

int tessel_hand_over(PyObject* callable, PyObject* name, PyObject* payload) {
    PyObject* args[2] = {name, payload};
    for (;;) {
        PyObject* exc;
        int not_reached;
        PyObject* result = PyObject_Vectorcall(callable, args, 2, NULL);
        if (result != NULL) {
            Py_DECREF(result);
            return 0;
        }
        exc = take_exception();
        if (exc == NULL) return 0;
        not_reached = raised_as_the_call_began(callable, exc);
        if (is_exit_request(exc)) {
            /* The program is to end: stop polling and raise it where Python
             * polls, instead of swallowing it or exiting from a thread of
             * the library. */
            tessel_exit_requested(exc);
        } else if (!(not_reached || raised_in_signal_handler(exc)) || !end_python_poll(exc)) {
            /* The callable's own exception. */
            PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
            Py_DECREF(exc);
            return -1;
        }
        Py_DECREF(exc);
        /* The event is handed over once more, now that what was due at the
         * call's beginning has run: it must not be lost. */
        if (!not_reached) return 0;
    }
}

/* ---- The polling calls ---------------------------------------------------- */

/* What a Python call that polls changes, to be put back when it returns (the
 * call may be nested in the event callable of another one). */
struct poll_call {
    struct poll_scope outer;
    vxdata_poll_idle_hook_t outer_idle_hook;
};

/* The idle hook of a poll on the main thread: runs the signal handlers and
 * pending calls that came meanwhile, under the interpreter lock, as the
 * interpreter would between two instructions. Ends the wait when one of them
 * raised or stopped the library. */
static int run_pending_while_idle(void) {
    PyThreadState* tstate = PyGILState_GetThisThreadState();
    unsigned stops = atomic_load(&g_stops);
    int end_wait;
    if (tstate == NULL || !tessel_interpreter_running()) return 0;
    PyEval_RestoreThread(tstate);
    if (Py_MakePendingCalls() < 0) route_interpreter_exception();
    end_wait = g_poll_exc != NULL || atomic_load(&g_stops) != stops;
    PyEval_SaveThread();
    return end_wait;
}

static struct poll_call enter_poll(enum poll_mode mode) {
    struct poll_call call;
    call.outer = g_poller;
    call.outer_idle_hook = vxdata_set_poll_idle_hook(_PyOS_IsMainThread() ? run_pending_while_idle : NULL);
    g_poller.ident = PyThread_get_thread_ident();
    g_poller.mode = mode;
    return call;
}

static void restore_poll(struct poll_call call) {
    vxdata_set_poll_idle_hook(call.outer_idle_hook);
    g_poller = call.outer;
}

/* Leaves a polling call: raises what ended it (an exception of a signal
 * handler, a request of the event callable to end the program), else runs
 * pending signal handlers (Ctrl-C gives KeyboardInterrupt here). */
static int leave_poll(struct poll_call call, int status) {
    restore_poll(call);
    if (g_poll_exc != NULL) {
        PyObject* exc = g_poll_exc;
        g_poll_exc = NULL;
        PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
        Py_DECREF(exc);
        return -1;
    }
    if (PyErr_CheckSignals() < 0) return -1;
    return status;
}

int tessel_vxi_init(void) {
    int status;
    Py_BEGIN_ALLOW_THREADS
    tessel_flat_lock();
    status = vxi_init();
    tessel_flat_unlock();
    Py_END_ALLOW_THREADS
    return status;
}

int tessel_vxi_poll(void) {
    int status;
    struct poll_call call = enter_poll(POLL_ONCE);
    Py_BEGIN_ALLOW_THREADS
    status = vxi_poll();
    Py_END_ALLOW_THREADS
    return leave_poll(call, status);
}

/* ---- The SIGINT hook ------------------------------------------------------ */

static void init_watch(void) { sem_init(&g_watch_wake, 0, 0); }

static int is_own_wake_up(const siginfo_t* info) {
    return info != NULL && info->si_code == SI_QUEUE && info->si_pid == getpid() &&
           info->si_value.sival_int == kWakeUpValue;
}

/* A wake-up that tessel sent only interrupts the main thread's wait. Any
 * other SIGINT goes to the handler that was installed before (Python's, which
 * records the signal for its handler) and wakes py_vxi_run's watcher.
 * Async-signal-safe. */
static void on_sigint(int signo, siginfo_t* info, void* context) {
    int saved_errno = errno;
    if (!is_own_wake_up(info)) {
        if (g_previous_sigint.sa_flags & SA_SIGINFO) {
            if (g_previous_sigint.sa_sigaction != NULL) g_previous_sigint.sa_sigaction(signo, info, context);
        } else if (g_previous_sigint.sa_handler != SIG_DFL && g_previous_sigint.sa_handler != SIG_IGN) {
            g_previous_sigint.sa_handler(signo);
        }
        if (g_watching) {
            g_sigint_seen = 1;
            sem_post(&g_watch_wake);
        }
    }
    errno = saved_errno;
}

static int handler_is_ours(const struct sigaction* action) {
    return (action->sa_flags & SA_SIGINFO) && action->sa_sigaction == on_sigint;
}

static int handler_is_default(const struct sigaction* action) {
    return !(action->sa_flags & SA_SIGINFO) && action->sa_handler == SIG_DFL;
}

static int handler_is_ignore(const struct sigaction* action) {
    return !(action->sa_flags & SA_SIGINFO) && action->sa_handler == SIG_IGN;
}

/* Puts the hook in front of the current SIGINT handler unless it is there
 * already. Returns 0 when SIGINT has no handler to chain to: ignored, or the
 * default action that ends the process. g_hook_mutex held. */
static int install_sigint_hook(void) {
    struct sigaction current, ours;
    if (sigaction(SIGINT, NULL, &current) != 0) return 0;
    if (handler_is_ours(&current)) return 1;
    if (handler_is_default(&current) || handler_is_ignore(&current)) return 0;
    g_previous_sigint = current;
    memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_sigint;
    ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_ONSTACK);
    sigemptyset(&ours.sa_mask);
    return sigaction(SIGINT, &ours, NULL) == 0;
}

/* Puts the previous SIGINT handler back, unless someone replaced the hook in
 * the meantime or a wake-up was sent. g_hook_mutex held. */
static void remove_sigint_hook(void) {
    struct sigaction current;
    if (g_hook_kept) return;
    if (sigaction(SIGINT, NULL, &current) == 0 && handler_is_ours(&current))
        sigaction(SIGINT, &g_previous_sigint, NULL);
}

/* ---- py_vxi_run ----------------------------------------------------------- */

/* Waits for a SIGINT or for the end of the loop; a SIGINT ends the loop. */
static void* watch_sigint(void* unused) {
    (void)unused;
    while (sem_wait(&g_watch_wake) != 0 && errno == EINTR) {
    }
    if (g_sigint_seen) stop_loop_once();
    return NULL;
}

/* Starts the watcher and installs the SIGINT hook; 0 when SIGINT has no
 * handler to chain to or another loop watches already. */
static int start_sigint_watch(pthread_t* watcher) {
    int watching = 0;
    int started = 0;
    pthread_once(&g_watch_once, init_watch);
    pthread_mutex_lock(&g_hook_mutex);
    if (!g_watching) {
        while (sem_trywait(&g_watch_wake) == 0) {
        }
        g_sigint_seen = 0;
        started = pthread_create(watcher, NULL, watch_sigint, NULL) == 0;
        watching = started && install_sigint_hook();
        g_watching = watching;
    }
    pthread_mutex_unlock(&g_hook_mutex);
    if (started && !watching) {
        sem_post(&g_watch_wake);
        pthread_join(*watcher, NULL);
    }
    return watching;
}

/* Ends the watch, takes the hook away and ends the watcher. */
static void end_sigint_watch(pthread_t watcher) {
    pthread_mutex_lock(&g_hook_mutex);
    g_watching = 0;
    remove_sigint_hook();
    pthread_mutex_unlock(&g_hook_mutex);
    sem_post(&g_watch_wake);
    pthread_join(watcher, NULL);
}

/* Marks the end of py_vxi_run's loop and ends the SIGINT watch; returns
 * whether the loop was told to stop. No interpreter lock held. */
static int end_loop(int watching, pthread_t watcher) {
    int stop_sent;
    if (watching) end_sigint_watch(watcher);
    pthread_mutex_lock(&g_loop_mutex);
    g_loop_running = 0;
    stop_sent = g_loop_stop_sent;
    pthread_mutex_unlock(&g_loop_mutex);
    return stop_sent;
}

int tessel_vxi_run(int end_on_sigint) {
    int status;
    int watching = 0;
    pthread_t watcher = (pthread_t)0;
    struct poll_call call = enter_poll(POLL_LOOP);
    Py_BEGIN_ALLOW_THREADS
    pthread_mutex_lock(&g_loop_mutex);
    g_loop_running = 1;
    g_loop_stop_sent = 0;
    pthread_mutex_unlock(&g_loop_mutex);
    if (end_on_sigint) watching = start_sigint_watch(&watcher);
    Py_END_ALLOW_THREADS
    /* A Ctrl-C that came before the watch began is still pending here. */
    if (PyErr_CheckSignals() < 0) {
        Py_BEGIN_ALLOW_THREADS
        /* A stop sent meanwhile is consumed by a loop that ends at once, so
         * that the library's next loop runs. */
        if (end_loop(watching, watcher)) vxi_run();
        Py_END_ALLOW_THREADS
        restore_poll(call);
        return -1;
    }
    Py_BEGIN_ALLOW_THREADS
    status = vxi_run();
    end_loop(watching, watcher);
    Py_END_ALLOW_THREADS
    return leave_poll(call, status);
}

/* ---- Handing an exception to the main thread ------------------------------ */

/* Pending call run by the main thread: raises the exception it is given. */
static int raise_in_main_thread(void* exc) {
    PyErr_SetObject((PyObject*)Py_TYPE((PyObject*)exc), (PyObject*)exc);
    Py_DECREF((PyObject*)exc);
    return -1;
}

/* The identifier of the interpreter's main thread (a pthread_t on this
 * platform); 0 when unknown. Interpreter lock held. */
static unsigned long main_thread_ident(void) {
    unsigned long ident = 0;
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main_thread = threading ? PyObject_CallMethod(threading, "main_thread", NULL) : NULL;
    PyObject* value = main_thread ? PyObject_GetAttrString(main_thread, "ident") : NULL;
    if (value != NULL && value != Py_None) ident = PyLong_AsUnsignedLong(value);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        ident = 0;
    }
    Py_XDECREF(value);
    Py_XDECREF(main_thread);
    Py_XDECREF(threading);
    return ident;
}

/* Whether a SIGINT now gives the main thread a KeyboardInterrupt: Python's
 * default handler is in place at the Python level and a handler at the
 * process level. Interpreter lock held. */
static int sigint_raises_keyboard_interrupt(void) {
    int is_default = 0;
    struct sigaction current;
    PyObject* signal_module = PyImport_ImportModule("signal");
    PyObject* handler = signal_module ? PyObject_CallMethod(signal_module, "getsignal", "i", SIGINT) : NULL;
    PyObject* default_handler = signal_module ? PyObject_GetAttrString(signal_module, "default_int_handler") : NULL;
    if (handler != NULL && default_handler != NULL) is_default = handler == default_handler;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        is_default = 0;
    }
    Py_XDECREF(default_handler);
    Py_XDECREF(handler);
    Py_XDECREF(signal_module);
    if (!is_default || sigaction(SIGINT, NULL, &current) != 0) return 0;
    return !handler_is_default(&current) && !handler_is_ignore(&current);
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
    if (hooked) g_hook_kept = 1;
    pthread_mutex_unlock(&g_hook_mutex);
    if (!hooked) return;
    value.sival_int = kWakeUpValue;
    pthread_sigqueue((pthread_t)ident, SIGINT, value);
}

/* Raises exc in the main thread as soon as it can take it. A KeyboardInterrupt
 * arrives as a Ctrl-C would, by a SIGINT, so it ends any wait (a sleep
 * included). Any other exception goes as a pending call, which the main thread
 * runs at its next Python instruction or when a wait on a lock or an Event is
 * interrupted. Interpreter lock held. */
static void raise_in_main_thread_soon(PyObject* exc) {
    unsigned long ident = main_thread_ident();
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

/* ---- Loading -------------------------------------------------------------- */

/* The module that load_begin took out of sys.modules["tessel"], to be put
 * back by load_end. */
static PyObject* g_bare_name_module = NULL;

static int is_module_of(PyObject* module, PyObject* globals) {
    return module != NULL && PyModule_Check(module) && PyModule_GetDict(module) == globals;
}

int tessel_load_begin(PyObject* globals) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    PyObject* entry = PyDict_GetItemString(modules, "tessel");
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
