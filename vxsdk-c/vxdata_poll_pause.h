/*
 * vxdata_poll_pause.h - internal interface of libvxdata for its Python
 * module; not part of the public headers.
 *
 * An event callback that takes a costly resource for every event (the Python
 * module: the interpreter lock) may keep it from one event to the next while
 * events come back to back, provided it lets go of it whenever the polling
 * thread stops delivering. The library says when, by calling the pause hook
 * on the polling thread:
 * - when the event queue is found empty, before the thread spins or blocks
 *   waiting for the next event (also when it then returns without one);
 * - before a polling thread of vxi_start waits for its turn to poll;
 * - when a polling loop (vxi_run, the thread of vxi_start) ends;
 * - before vxi_poll returns to its caller;
 * - before an event goes to the C event callback after the protobuf callback,
 *   or to another protobuf callback than the event before it on this thread.
 * So nothing kept across events outlives a run of events that the protobuf
 * callback receives back to back inside one polling loop.
 *
 * The hook is called with no lock of the library held, on the polling thread
 * only, possibly when nothing is kept; it must not throw.
 */
#ifndef VXDATA_POLL_PAUSE_H
#define VXDATA_POLL_PAUSE_H

#include "vxdata_csdk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vxdata_poll_pause_hook_t)(void);

/* Replaces the pause hook; null: none. */
VXDATA_API void vxdata_set_poll_pause_hook(vxdata_poll_pause_hook_t hook);

#ifdef __cplusplus
}
#endif

#endif /* VXDATA_POLL_PAUSE_H */
