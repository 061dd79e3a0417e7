/*
 * What the helper programs of the exit tests share: their first two
 * arguments name the stand-in platform (its discovery address and the
 * token), they wait in steps of milliseconds, and they wait for the children
 * they fork with a bound.
 */
#ifndef VXDATA_TEST_HELPER_PROGRAM_H
#define VXDATA_TEST_HELPER_PROGRAM_H

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include "vxdata_csdk.h"

static inline void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* The exit code of a child process (128 + the signal when a signal ended
 * it), or -1 when it was still running after `seconds` (it is then killed). */
static inline int wait_child(pid_t child, int seconds) {
    for (long i = 0; i < seconds * 1000L; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        sleep_ms(1);
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return -1;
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
