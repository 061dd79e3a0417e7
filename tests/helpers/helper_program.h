/*
 * What the helper programs of the exit tests share: their first two
 * arguments name the stand-in platform (its discovery address and the
 * token), and they wait in steps of milliseconds.
 */
#ifndef VXDATA_TEST_HELPER_PROGRAM_H
#define VXDATA_TEST_HELPER_PROGRAM_H

#include <stdio.h>
#include <time.h>

#include "vxdata_csdk.h"

static inline void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* Points the library at the platform that argv[1] and argv[2] name. Returns
 * 0, or prints the usage (more_usage names the arguments after the first two)
 * and returns 2 when there are not argc_wanted arguments. */
static inline int use_platform_arguments(int argc, char** argv, int argc_wanted,
                                         const char* more_usage) {
    if (argc != argc_wanted) {
        fprintf(stderr, "usage: %s DISCOVERY_ADDRESS TOKEN%s\n", argv[0], more_usage);
        return 2;
    }
    vxi_set_serv_addr(argv[1]);
    vxi_set_token(argv[2]);
    return 0;
}

#endif /* VXDATA_TEST_HELPER_PROGRAM_H */
