/*
 * start_stop_return DISCOVERY_ADDRESS TOKEN
 *
 * The shortest program of the flat interface: starts the library, stops it
 * at once and returns from main. Prints "stopped" when vxi_stop has returned;
 * exits 0 when the start worked.
 */
#include <stdio.h>

#include "vxdata_csdk.h"

static void on_event(const char* type, void* data, int len) {
    (void)type;
    (void)data;
    (void)len;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DISCOVERY_ADDRESS TOKEN\n", argv[0]);
        return 2;
    }
    vxi_set_token(argv[2]);
    vxi_set_serv_addr(argv[1]);
    vxi_set_event_callback(on_event);
    int rc = vxi_start();
    if (rc != 0) {
        printf("start failed: %d\n", rc);
        return 1;
    }
    vxi_stop();
    printf("stopped\n");
    fflush(stdout);
    return 0;
}
