/*
 * start_stop_return DISCOVERY_ADDRESS TOKEN
 *
 * The shortest program of the flat interface: starts the library, stops it
 * and returns from main. The stop comes right after the polling thread has
 * handed over the "md-connected" event, so that thread has just begun its
 * next wait for an event. Prints "polling thread ended" or "polling thread
 * still running" as it finds that thread once vxi_stop has returned, then
 * "stopped"; exits 0 when the start worked.
 */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "helper_program.h"
#include "vxdata_csdk.h"

static atomic_int g_polling_tid;

static void on_event(const char* type, void* data, int len) {
    (void)data;
    (void)len;
    if (strcmp(type, "md-connected") == 0) atomic_store(&g_polling_tid, (int)gettid());
}

static int thread_exists(int tid) {
    char path[64];
    struct stat info;
    snprintf(path, sizeof path, "/proc/self/task/%d", tid);
    return stat(path, &info) == 0;
}

int main(int argc, char** argv) {
    if (use_platform_arguments(argc, argv, 3, "") != 0) return 2;
    vxi_set_event_callback(on_event);
    int rc = vxi_start();
    if (rc != 0) {
        printf("start failed: %d\n", rc);
        return 1;
    }
    for (int i = 0; i < 500 && atomic_load(&g_polling_tid) == 0; ++i) sleep_ms(10);
    int tid = atomic_load(&g_polling_tid);
    if (tid == 0) {
        printf("no md-connected event\n");
        return 1;
    }
    vxi_stop();
    /* A thread that was joined can stay listed for a moment while the kernel
     * finishes it; an unjoined one waits for events for up to a second. */
    int running = thread_exists(tid);
    for (int i = 0; i < 20 && running; ++i) {
        sleep_ms(5);
        running = thread_exists(tid);
    }
    printf("polling thread %s\n", running ? "still running" : "ended");
    printf("stopped\n");
    fflush(stdout);
    return 0;
}
