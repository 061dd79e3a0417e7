/*
 * tessel_guard.c - the module lock, the polling calls and the hand-over of
 * requests to end the program (see tessel_guard.h).
 */
#include "tessel_guard.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>

#include "vxdata_csdk.h"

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

/* State of py_vxi_run's loop, under the module lock. */
static int g_loop_running = 0;
static int g_loop_stop_sent = 0;

/* SIGINT watch of py_vxi_run. */
static sem_t g_watch_wake;
static pthread_once_t g_watch_once = PTHREAD_ONCE_INIT;
static volatile sig_atomic_t g_sigint_seen = 0;
static struct sigaction g_previous_sigint;

void tessel_flat_lock(void) { pthread_mutex_lock(&g_flat_mutex); }

void tessel_flat_unlock(void) { pthread_mutex_unlock(&g_flat_mutex); }

int tessel_interpreter_running(void) { return !_Py_IsFinalizing(); }

/* Ends py_vxi_run's loop unless it has ended or was told to already. Module
 * lock held. */
static void stop_loop_once_locked(void) {
    if (g_loop_running && !g_loop_stop_sent) {
        g_loop_stop_sent = 1;
        vxi_stop();
    }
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

static void init_watch(void) { sem_init(&g_watch_wake, 0, 0); }

/* Chains to the handler that was installed before (Python's, which records
 * the signal for its handler), then wakes the watcher. Async-signal-safe. */
static void on_sigint(int signo, siginfo_t* info, void* context) {
    int saved_errno = errno;
    if (g_previous_sigint.sa_flags & SA_SIGINFO) {
        if (g_previous_sigint.sa_sigaction != NULL) g_previous_sigint.sa_sigaction(signo, info, context);
    } else if (g_previous_sigint.sa_handler != SIG_DFL && g_previous_sigint.sa_handler != SIG_IGN) {
        g_previous_sigint.sa_handler(signo);
    }
    g_sigint_seen = 1;
    sem_post(&g_watch_wake);
    errno = saved_errno;
}

/* Waits for a SIGINT or for the end of the loop; a SIGINT ends the loop. */
static void* watch_sigint(void* unused) {
    (void)unused;
    while (sem_wait(&g_watch_wake) != 0 && errno == EINTR) {
    }
    if (g_sigint_seen) {
        tessel_flat_lock();
        stop_loop_once_locked();
        tessel_flat_unlock();
    }
    return NULL;
}

static int handler_is_ours(const struct sigaction* action) {
    return (action->sa_flags & SA_SIGINFO) && action->sa_sigaction == on_sigint;
}

/* Installs the SIGINT hook and starts its watcher; 0 when SIGINT has no
 * handler to chain to (ignored, or the default that ends the process). */
static int start_sigint_watch(pthread_t* watcher) {
    struct sigaction ours;
    pthread_once(&g_watch_once, init_watch);
    while (sem_trywait(&g_watch_wake) == 0) {
    }
    g_sigint_seen = 0;
    if (sigaction(SIGINT, NULL, &g_previous_sigint) != 0 || handler_is_ours(&g_previous_sigint)) return 0;
    if (!(g_previous_sigint.sa_flags & SA_SIGINFO) &&
        (g_previous_sigint.sa_handler == SIG_DFL || g_previous_sigint.sa_handler == SIG_IGN))
        return 0;
    if (pthread_create(watcher, NULL, watch_sigint, NULL) != 0) return 0;
    memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_sigint;
    ours.sa_flags = SA_SIGINFO | (g_previous_sigint.sa_flags & SA_ONSTACK);
    sigemptyset(&ours.sa_mask);
    sigaction(SIGINT, &ours, NULL);
    return 1;
}

/* Puts the previous SIGINT handler back (unless someone replaced ours in the
 * meantime) and ends the watcher. */
static void end_sigint_watch(pthread_t watcher) {
    struct sigaction current;
    if (sigaction(SIGINT, NULL, &current) == 0 && handler_is_ours(&current))
        sigaction(SIGINT, &g_previous_sigint, NULL);
    sem_post(&g_watch_wake);
    pthread_join(watcher, NULL);
}

/* Marks the end of py_vxi_run's loop and ends the SIGINT watch; returns
 * whether the loop was told to stop. No interpreter lock held. */
static int end_loop(int watching, pthread_t watcher) {
    int stop_sent;
    if (watching) end_sigint_watch(watcher);
    tessel_flat_lock();
    g_loop_running = 0;
    stop_sent = g_loop_stop_sent;
    tessel_flat_unlock();
    return stop_sent;
}

int tessel_vxi_run(int end_on_sigint) {
    int status;
    int watching = 0;
    pthread_t watcher = (pthread_t)0;
    struct poll_scope previous = enter_poll(POLL_LOOP);
    Py_BEGIN_ALLOW_THREADS
    tessel_flat_lock();
    g_loop_running = 1;
    g_loop_stop_sent = 0;
    tessel_flat_unlock();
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

/* Pending call run by the main thread: raises the exception it is given. */
static int raise_in_main_thread(void* exc) {
    PyErr_SetObject((PyObject*)Py_TYPE((PyObject*)exc), (PyObject*)exc);
    Py_DECREF((PyObject*)exc);
    return -1;
}

void tessel_exit_requested(PyObject* exc) {
    if (g_poller.mode != POLL_NONE && g_poller.ident == PyThread_get_thread_ident()) {
        if (g_exit_exc == NULL) {
            Py_INCREF(exc);
            g_exit_exc = exc;
        }
        if (g_poller.mode == POLL_LOOP) {
            Py_BEGIN_ALLOW_THREADS
            tessel_flat_lock();
            stop_loop_once_locked();
            tessel_flat_unlock();
            Py_END_ALLOW_THREADS
        }
        return;
    }
    /* The library's own polling thread: nobody polls from Python, so the loop
     * ends here and the main thread raises the exception. */
    Py_BEGIN_ALLOW_THREADS
    tessel_flat_lock();
    vxi_stop();
    tessel_flat_unlock();
    Py_END_ALLOW_THREADS
    Py_INCREF(exc);
    if (Py_AddPendingCall(raise_in_main_thread, exc) != 0) Py_DECREF(exc);
}
