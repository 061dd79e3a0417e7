/*
 * exit_with_backlog DISCOVERY_ADDRESS TOKEN HOW
 *
 * Starts the library with live ticks subscribed and a 1 ms timer, behind an
 * event callback slower than the timer, so that events pile up in the
 * library's queue; then ends the process while the polling thread of
 * vxi_start is still delivering them. HOW says how it ends:
 *   return            main returns without vxi_stop
 *   exit-in-callback  the callback calls exit(0)
 *   stop-then-return  main calls vxi_stop, then returns
 * Prints "ending" right before it ends; exits 0 when the start worked.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "helper_program.h"
#include "vxdata_csdk.h"

/* Events the callback delivers before the process ends. */
#define EVENTS_BEFORE_END 20

static atomic_int g_delivered;
static int g_exit_in_callback;

static double now_s(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void on_event(const char* type, void* data, int len) {
    (void)data;
    (void)len;
    /* The first event holds the thread while a backlog of timer events piles
     * up; the later ones each take a little while, so the polling thread is
     * busy taking and giving back events when the process ends. */
    if (strcmp(type, "md-connected") == 0) {
        sleep_ms(400);
    } else {
        const double until = now_s() + 50e-6;
        while (now_s() < until) {
        }
    }
    if (atomic_fetch_add(&g_delivered, 1) + 1 == EVENTS_BEFORE_END && g_exit_in_callback) {
        printf("ending\n");
        fflush(stdout);
        exit(0);
    }
}

int main(int argc, char** argv) {
    if (use_platform_arguments(argc, argv, 4, " return|exit-in-callback|stop-then-return") != 0) return 2;
    const char* how = argv[3];
    g_exit_in_callback = strcmp(how, "exit-in-callback") == 0;
    vxi_set_event_callback(on_event);
    vxi_subscribe("SHSE.600000,SZSE.000001", "tick", false);
    vxi_set_timer(1);
    int rc = vxi_start();
    if (rc != 0) {
        printf("start failed: %d\n", rc);
        return 1;
    }
    for (int i = 0; i < 15000 && atomic_load(&g_delivered) < EVENTS_BEFORE_END; ++i) sleep_ms(1);
    if (g_exit_in_callback) {
        /* The callback ends the process; this is reached only if it did not. */
        sleep_ms(10000);
        printf("the callback did not end the process\n");
        return 1;
    }
    if (strcmp(how, "stop-then-return") == 0) vxi_stop();
    printf("ending\n");
    fflush(stdout);
    return 0;
}
