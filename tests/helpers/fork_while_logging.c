/*
 * fork_while_logging DISCOVERY_ADDRESS TOKEN
 *
 * One thread has the library write ERROR lines without a pause (it asks for
 * a symbol with a control character, a subscription the library drops with
 * an ERROR line; no server is needed for that), while main forks children
 * one after another. Each child ends at once: every other one by exit(0),
 * the others by a return from main. Each child gets a bounded wait; one that
 * overruns it is killed, reported as "child I did not end", and no more
 * children are made. Prints "children ended N of M"; exits 0 when every child
 * ended with status 0.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "helper_program.h"
#include "vxdata_csdk.h"

#define CHILDREN 100
#define CHILD_WAIT_SECONDS 20

static atomic_long g_lines;

static void* log_forever(void* arg) {
    (void)arg;
    for (;;) {
        vxi_subscribe("SHSE.\x01" "600000", "tick", false);
        atomic_fetch_add(&g_lines, 1);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (use_platform_arguments(argc, argv, 3, "") != 0) return 2;
    pthread_t thread;
    if (pthread_create(&thread, NULL, log_forever, NULL) != 0) return 1;
    pthread_detach(thread);
    while (atomic_load(&g_lines) == 0) sleep_ms(1);

    int ended = 0;
    for (int i = 0; i < CHILDREN; ++i) {
        const long lines_before = atomic_load(&g_lines);
        const pid_t child = fork();
        if (child < 0) {
            printf("fork failed\n");
            return 1;
        }
        if (child == 0) {
            if (i % 2 == 0) exit(0);
            return 0;
        }
        const int status = wait_child(child, CHILD_WAIT_SECONDS);
        if (status == 0) {
            ++ended;
        } else if (status < 0) {
            printf("child %d did not end\n", i);
            break;
        } else {
            printf("child %d ended with %d\n", i, status);
        }
        /* The next fork comes while the logging thread is writing again. */
        while (atomic_load(&g_lines) == lines_before) sleep_ms(1);
    }
    printf("children ended %d of %d\n", ended, CHILDREN);
    fflush(stdout);
    return ended == CHILDREN ? 0 : 1;
}
