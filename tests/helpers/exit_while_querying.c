/*
 * exit_while_querying DISCOVERY_ADDRESS TOKEN
 *
 * Starts detached threads that query again and again, half of their queries
 * refused by the server (so that each of those logs a line), and returns from
 * main while they are still querying. Prints "ending" right before main
 * returns; exits 0 when every thread's first query worked.
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "helper_program.h"
#include "vxdata_csdk.h"

#define THREADS 8

static atomic_int g_failed;
static atomic_int g_queried;

static void* query_forever(void* arg) {
    (void)arg;
    for (int round = 0;; ++round) {
        Bar* bars = NULL;
        int count = 0;
        const int rc = vxi_history_bars("SHSE.600000", "60s", "2024-01-02 09:30:00",
                                        "2024-01-02 09:50:00", false, NULL, 0, &bars, &count);
        if (round == 0) {
            if (rc != 0) atomic_fetch_add(&g_failed, 1);
            atomic_fetch_add(&g_queried, 1);
        }
        /* An unknown frequency: the server refuses it and the library logs it. */
        vxi_history_bars("SHSE.600000", "bogus", "2024-01-02 09:30:00", "2024-01-02 09:50:00",
                         false, NULL, 0, &bars, &count);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (use_platform_arguments(argc, argv, 3, "") != 0) return 2;
    for (int i = 0; i < THREADS; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, query_forever, NULL) != 0) return 1;
        pthread_detach(thread);
    }
    while (atomic_load(&g_queried) < THREADS) sleep_ms(1);
    printf("ending\n");
    fflush(stdout);
    return atomic_load(&g_failed) == 0 ? 0 : 1;
}
