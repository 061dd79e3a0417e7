/*
 * fork_while_first_used DISCOVERY_ADDRESS TOKEN init|query ROUNDS
 *
 * Forks children that only call exit(0) while another thread makes the
 * process's first vxi_init ("init") or its first query ("query": a query with
 * a token that the platform refuses, so that it also logs its failure). No
 * such child may hang: the C library holds a lock of its own while it
 * registers exit work, and a child forked meanwhile inherits it held, so
 * exit work that the library registered on the calling thread while a fork
 * could come would hang that child's exit() for ever.
 *
 * Each round is a process of its own, forked by this one, which never uses
 * the library: a new process for the library, whose first vxi_init or query
 * is still to come. Its main thread forks children until the call has
 * returned, FORK_INTERVAL_MS apart (a fork stalls the parent's other
 * threads, gRPC's among them, and the call needs the gaps to go on), and
 * then waits for each child with a bound.
 *
 * The window of a registration is short. To meet it every round, this
 * program wraps the C library's __cxa_atexit, which atexit and the first
 * reach of a function-local static with a destructor call: a registration
 * made on another thread than the forking one while the round runs takes
 * REGISTRATION_PAUSE_MS, several forks long, and a child forked meanwhile
 * exits with FORKED_IN_WINDOW instead of 0. The library's fork handlers must
 * make such a fork wait for the registration to end, or the library must not
 * register there at all.
 *
 * Prints "children C ended 0 E forked during a registration F hung H other O"
 * (summed over the rounds) and exits 0 when the rounds ran.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "helper_program.h"

#define MAX_CHILDREN_PER_ROUND 500
#define CHILD_WAIT_SECONDS 20
#define REGISTRATION_PAUSE_MS 100
#define FORK_INTERVAL_MS 10
#define FORKED_IN_WINDOW 3

/* What one round reports back to the main process, as its exit code. */
enum { ROUND_CLEAN = 0, ROUND_SETUP_FAILED = 90 };

static pthread_t g_forking_thread;
static atomic_int g_watching;    /* a round runs: registrations on other threads are slowed */
static atomic_int g_registering; /* a watched registration is under way */
static atomic_int g_call_done;
static const char* g_mode;

typedef int (*cxa_atexit_fn)(void (*)(void*), void*, void*);

int __cxa_atexit(void (*func)(void*), void* arg, void* dso) {
    static _Atomic(cxa_atexit_fn) real;
    cxa_atexit_fn next = atomic_load(&real);
    if (next == NULL) {
        next = (cxa_atexit_fn)dlsym(RTLD_NEXT, "__cxa_atexit");
        atomic_store(&real, next);
    }
    const int watched = atomic_load(&g_watching) && !pthread_equal(pthread_self(), g_forking_thread);
    if (watched) {
        atomic_store(&g_registering, 1);
        sleep_ms(REGISTRATION_PAUSE_MS);
    }
    const int rc = next(func, arg, dso);
    if (watched) atomic_store(&g_registering, 0);
    return rc;
}

static void* first_use(void* unused) {
    (void)unused;
    if (strcmp(g_mode, "init") == 0) {
        vxi_init();
    } else {
        vxi_set_token("refused-token");
        Tick* ticks = NULL;
        int count = 0;
        vxi_current("SHSE.600000", &ticks, &count);
    }
    atomic_store(&g_call_done, 1);
    return NULL;
}

/* Counts of one round, or of all of them. */
struct Counts {
    int children, ended_zero, forked_in_window, hung, other;
};

static void count_child(struct Counts* counts, int code) {
    counts->children++;
    if (code == 0) {
        counts->ended_zero++;
    } else if (code == FORKED_IN_WINDOW) {
        counts->forked_in_window++;
    } else if (code == -1) {
        counts->hung++;
    } else {
        counts->other++;
    }
}

/* One round, in a process of its own; reports its counts through `out`. */
static void run_round(int out) {
    g_forking_thread = pthread_self();
    atomic_store(&g_watching, 1);
    pthread_t caller;
    if (pthread_create(&caller, NULL, first_use, NULL) != 0) _exit(ROUND_SETUP_FAILED);
    static pid_t children[MAX_CHILDREN_PER_ROUND];
    int forked = 0;
    while (!atomic_load(&g_call_done) && forked < MAX_CHILDREN_PER_ROUND) {
        const pid_t child = fork();
        if (child == 0) exit(atomic_load(&g_registering) ? FORKED_IN_WINDOW : 0);
        if (child > 0) children[forked++] = child;
        sleep_ms(FORK_INTERVAL_MS);
    }
    pthread_join(caller, NULL);
    atomic_store(&g_watching, 0);
    struct Counts counts = {0, 0, 0, 0, 0};
    for (int i = 0; i < forked; ++i) count_child(&counts, wait_child(children[i], CHILD_WAIT_SECONDS));
    if (strcmp(g_mode, "init") == 0) vxi_stop();
    const ssize_t written = write(out, &counts, sizeof counts);
    _exit(written == (ssize_t)sizeof counts ? ROUND_CLEAN : ROUND_SETUP_FAILED);
}

int main(int argc, char** argv) {
    const int rc = use_platform_arguments(argc, argv, 5, " init|query ROUNDS");
    if (rc != 0) return rc;
    g_mode = argv[3];
    const int rounds = atoi(argv[4]);
    struct Counts all = {0, 0, 0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return 1;
        const pid_t process = fork();
        if (process == 0) {
            close(pipe_ends[0]);
            run_round(pipe_ends[1]);
        }
        close(pipe_ends[1]);
        struct Counts counts;
        const int read_whole = read(pipe_ends[0], &counts, sizeof counts) == (ssize_t)sizeof counts;
        close(pipe_ends[0]);
        const int status = wait_child(process, 60 + CHILD_WAIT_SECONDS);
        if (!read_whole || status != ROUND_CLEAN) {
            printf("round %d ended with %d\n", round, status);
            return 1;
        }
        all.children += counts.children;
        all.ended_zero += counts.ended_zero;
        all.forked_in_window += counts.forked_in_window;
        all.hung += counts.hung;
        all.other += counts.other;
    }
    printf("children %d ended 0 %d forked during a registration %d hung %d other %d\n", all.children,
           all.ended_zero, all.forked_in_window, all.hung, all.other);
    return 0;
}
