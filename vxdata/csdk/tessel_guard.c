/*
 * tessel_guard.c - the module lock, the polling calls, the hand-over of
 * requests to end the program and the clean-up of a failed load (see
 * tessel_guard.h).
 */
#include "tessel_guard.h" /* Python.h first: it also asks for the GNU extensions (pthread_sigqueue) */

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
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
/* First KeyboardInterrupt or SystemExit that the event callable raised while
 * g_poller polled; under the interpreter lock. */
static PyObject* g_exit_exc = NULL;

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

/* The thread state under which this thread keeps the interpreter lock between
 * events; NULL while it keeps none. */
static __thread PyThreadState* t_kept_state = NULL;
/* When this thread last let the interpreter switch threads (CLOCK_MONOTONIC,
 * microseconds). */
static __thread uint64_t t_switch_point_us = 0;
/* How often a thread that keeps the lock lets the interpreter switch. */
static const uint64_t kSwitchPointPeriodUs = 1000;
/* Code whose run is a switch point (under the interpreter lock). */
static PyObject* g_switch_code = NULL;
static PyObject* g_switch_globals = NULL;

/* Thread states that tessel made for threads of the library, deleted when
 * their thread ends. */
static pthread_key_t g_made_state_key;
static pthread_once_t g_made_state_once = PTHREAD_ONCE_INIT;
static int g_made_state_key_ok = 0;

static uint64_t monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* The pause hook: lets go of the interpreter lock kept since the last event.
 * Called by the library on the polling thread; no interpreter lock needed. */
static void release_kept_lock(void) {
    if (t_kept_state == NULL) return;
    t_kept_state = NULL;
    PyEval_SaveThread();
}

/* Thread-exit destructor of a thread state tessel made. While the interpreter
 * is shutting down the state is left to it: taking the lock then would end
 * the thread inside its own exit. */
static void delete_made_state(void* state) {
    PyThreadState* tstate = (PyThreadState*)state;
    if (!tessel_interpreter_running()) return;
    if (t_kept_state != tstate) PyEval_RestoreThread(tstate);
    t_kept_state = NULL;
    PyThreadState_Clear(tstate);
    PyThreadState_DeleteCurrent();
}

static void make_state_key(void) {
    g_made_state_key_ok = pthread_key_create(&g_made_state_key, delete_made_state) == 0;
}

/* This thread's thread state: its own for a Python thread (py_vxi_run, the
 * module attribute vxi_poll), else one made once for the thread's life, which
 * spares the making and unmaking of a state (and of its frame memory) per
 * event. NULL when none can be made. */
static PyThreadState* this_thread_state(void) {
    PyThreadState* tstate = PyGILState_GetThisThreadState();
    if (tstate != NULL) return tstate;
    pthread_once(&g_made_state_once, make_state_key);
    tstate = PyThreadState_New(PyInterpreterState_Main());
    if (tstate != NULL && g_made_state_key_ok) pthread_setspecific(g_made_state_key, tstate);
    return tstate;
}

int tessel_enter_python(void) {
    PyThreadState* tstate;
    if (t_kept_state != NULL) return 1;
    if (!tessel_interpreter_running()) return 0;
    tstate = this_thread_state();
    if (tstate == NULL) return 0;
    PyEval_RestoreThread(tstate);
    t_kept_state = tstate;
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

int tessel_switch_point(void) {
    uint64_t now;
    if (t_kept_state == NULL) return 0;
    now = monotonic_us();
    if (now - t_switch_point_us < kSwitchPointPeriodUs) return 0;
    t_switch_point_us = now;
    return run_switch_point();
}

void tessel_register_event_callback(void (*callback)(const char*, void*, int)) {
    vxdata_set_poll_pause_hook(release_kept_lock);
    vxi_set_event_callback_pb(callback);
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
    if (send) vxi_stop();
}

static struct poll_scope enter_poll(enum poll_mode mode) {
    struct poll_scope previous = g_poller;
    g_poller.ident = PyThread_get_thread_ident();
    g_poller.mode = mode;
    return previous;
}

/* Leaves a polling call: raises what the event callable asked for, else runs
 * pending signal handlers (Ctrl-C gives KeyboardInterrupt here). */
static int leave_poll(struct poll_scope previous, int status) {
    g_poller = previous;
    if (g_exit_exc != NULL) {
        PyObject* exc = g_exit_exc;
        g_exit_exc = NULL;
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
    struct poll_scope previous = enter_poll(POLL_ONCE);
    Py_BEGIN_ALLOW_THREADS
    status = vxi_poll();
    Py_END_ALLOW_THREADS
    return leave_poll(previous, status);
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
    struct poll_scope previous = enter_poll(POLL_LOOP);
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
        g_poller = previous;
        return -1;
    }
    Py_BEGIN_ALLOW_THREADS
    status = vxi_run();
    end_loop(watching, watcher);
    Py_END_ALLOW_THREADS
    return leave_poll(previous, status);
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

void tessel_exit_requested(PyObject* exc) {
    if (g_poller.mode != POLL_NONE && g_poller.ident == PyThread_get_thread_ident()) {
        if (g_exit_exc == NULL) {
            Py_INCREF(exc);
            g_exit_exc = exc;
        }
        if (g_poller.mode == POLL_LOOP) {
            Py_BEGIN_ALLOW_THREADS
            stop_loop_once();
            Py_END_ALLOW_THREADS
        }
        return;
    }
    /* The library's own polling thread: nobody polls from Python, so the loop
     * ends here and the main thread raises the exception. */
    Py_BEGIN_ALLOW_THREADS
    vxi_stop();
    Py_END_ALLOW_THREADS
    raise_in_main_thread_soon(exc);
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
