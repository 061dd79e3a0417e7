/*
 * fork_before_use DISCOVERY_ADDRESS TOKEN fresh|configured
 *
 * Forks before it uses the library, as a program that starts as a daemon
 * does, and uses the library in the child: a query, vxi_init with live ticks
 * and timer events taken by vxi_poll, vxi_stop, then vxi_start with ticks
 * and timer events from its polling thread, and vxi_stop again. The child
 * prints one line per step ("child: <step> <result>") and exits 0. With
 * "fresh" the child sets everything up itself; with "configured" the parent
 * sets the token, the endpoint, the callback, a subscription and a timer
 * before it forks, and uses the library itself once the child has ended
 * ("parent: <step> <result>"). The parent waits for the child (so that a
 * child that hangs is killed) and prints "child exited STATUS", or "child did
 * not end".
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

#define SYMBOL "SHSE.600000"
#define WAIT_SECONDS 30

static atomic_int g_ticks;
static atomic_int g_timers;

static void on_event(const char* type, void* data, int len) {
    (void)len;
    if (strcmp(type, "data.api.Tick") == 0 && strcmp(((const Tick*)data)->symbol, SYMBOL) == 0) {
        atomic_fetch_add(&g_ticks, 1);
    } else if (strcmp(type, "timer") == 0) {
        atomic_fetch_add(&g_timers, 1);
    }
}

static int both_came(void) { return atomic_load(&g_ticks) > 0 && atomic_load(&g_timers) > 0; }

static void set_up(const char* discovery, const char* token) {
    vxi_set_serv_addr(discovery);
    vxi_set_token(token);
    vxi_set_event_callback(on_event);
    vxi_subscribe(SYMBOL, "tick", false);
    vxi_set_timer(20);
}

static void report(const char* who, const char* step, int result) {
    printf("%s: %s %d\n", who, step, result);
    fflush(stdout);
}

static double now_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Polls on this thread until a tick and a timer event came, or the bound
 * (a poll returns with each timer event, long before the first tick). */
static void poll_for_both(void) {
    const double until = now_seconds() + WAIT_SECONDS;
    while (!both_came() && now_seconds() < until) vxi_poll();
}

/* Waits until the polling thread of vxi_start delivered both, or the bound. */
static void wait_for_both(void) {
    for (long i = 0; i < WAIT_SECONDS * 1000L && !both_came(); ++i) sleep_ms(1);
}

static void use_library(const char* who, int with_init) {
    if (with_init) {
        Tick* ticks = NULL;
        int count = 0;
        report(who, "current", vxi_current(SYMBOL, &ticks, &count));
        report(who, "init", vxi_init());
        poll_for_both();
        report(who, "events by polling", both_came());
        report(who, "stop", vxi_stop());
    }
    atomic_store(&g_ticks, 0);
    atomic_store(&g_timers, 0);
    report(who, "start", vxi_start());
    wait_for_both();
    report(who, "events by the polling thread", both_came());
    report(who, "stop", vxi_stop());
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s DISCOVERY_ADDRESS TOKEN fresh|configured\n", argv[0]);
        return 2;
    }
    const int configured = strcmp(argv[3], "configured") == 0;
    if (configured) set_up(argv[1], argv[2]);

    const pid_t child = fork();
    if (child < 0) {
        printf("fork failed\n");
        return 1;
    }
    if (child == 0) {
        if (!configured) set_up(argv[1], argv[2]);
        use_library("child", 1);
        return 0;
    }
    const int code = wait_child(child, 3 * WAIT_SECONDS);
    if (code < 0) {
        printf("child did not end\n");
    } else {
        printf("child exited %d\n", code);
    }
    fflush(stdout);
    if (configured) use_library("parent", 0);
    return 0;
}
