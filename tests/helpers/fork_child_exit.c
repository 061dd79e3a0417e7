/*
 * fork_child_exit DISCOVERY_ADDRESS TOKEN [stop|exit|callback]
 *
 * Starts the library with everything that runs threads busy: the polling
 * thread of vxi_start, a timer, a subscription on the live connection and a
 * query (the query layer's channels). Then forks; the child ends at once with
 * exit(), as a program that forks a helper process does (with "stop", it
 * first calls vxi_stop, as an exit path shared with the parent may). With
 * "callback" the event callback forks, on the polling thread, and returns
 * at once in the child, which has no other thread: the child ends with that
 * thread, once the library has ended the thread's loop. Prints
 * "child exited STATUS" once the child has ended, then "child took MS ms"
 * (the test bounds the wait), or "child did not end" when it was still
 * running after 30 seconds and was killed; then stops the library. Exits 0
 * when everything before the fork worked.
 */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "helper_program.h"
#include "vxdata_csdk.h"

/* With "callback": the child the callback forked (0 until then), published
 * by the polling thread after the time of its fork. */
static int g_fork_in_callback = 0; /* set before the library starts */
static atomic_int g_callback_child = 0;
static struct timespec g_forked_at;

static void on_event(const char* type, void* data, int len) {
    (void)data;
    (void)len;
    if (!g_fork_in_callback || strcmp(type, "timer") != 0 || atomic_load(&g_callback_child) != 0) return;
    clock_gettime(CLOCK_MONOTONIC, &g_forked_at);
    const pid_t child = fork();
    if (child > 0) atomic_store(&g_callback_child, child);
}

int main(int argc, char** argv) {
    const int stop_in_child = argc == 4 && strcmp(argv[3], "stop") == 0;
    g_fork_in_callback = argc == 4 && strcmp(argv[3], "callback") == 0;
    if (use_platform_arguments(argc == 4 ? 3 : argc, argv, 3, " [stop|exit|callback]") != 0) return 2;
    vxi_set_event_callback(on_event);
    vxi_set_timer(20);
    int rc = vxi_start();
    if (rc != 0) {
        printf("start failed: %d\n", rc);
        return 1;
    }
    rc = vxi_subscribe("SHSE.600000", "tick", 0);
    if (rc != 0) printf("subscribe: %d\n", rc);
    Tick* ticks = NULL;
    int count = 0;
    rc = vxi_current("SHSE.600000", &ticks, &count);
    if (rc != 0) printf("query: %d\n", rc);
    fflush(stdout);

    pid_t child;
    struct timespec forked_at;
    if (g_fork_in_callback) {
        for (int i = 0; i < 30000 && atomic_load(&g_callback_child) == 0; ++i) sleep_ms(1);
        child = atomic_load(&g_callback_child);
        forked_at = g_forked_at;
    } else {
        clock_gettime(CLOCK_MONOTONIC, &forked_at);
        child = fork();
        if (child == 0) {
            if (stop_in_child) vxi_stop();
            exit(0);
        }
    }
    if (child <= 0) {
        printf("fork failed\n");
        return 1;
    }
    const int code = wait_child(child, 30);
    if (code < 0) {
        printf("child did not end\n");
    } else {
        struct timespec ended_at;
        clock_gettime(CLOCK_MONOTONIC, &ended_at);
        printf("child exited %d\n", code);
        printf("child took %ld ms\n", (long)(ended_at.tv_sec - forked_at.tv_sec) * 1000 +
                                          (ended_at.tv_nsec - forked_at.tv_nsec) / 1000000);
    }
    fflush(stdout);
    vxi_stop();
    return 0;
}
