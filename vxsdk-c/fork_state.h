// fork() and the library: which child of fork() the library serves.
//
// The one rule. What no child of fork() inherits whole is what runs on
// threads: the library's own threads (timer worker, polling threads of
// vxi_start, the live feed's background thread and the MQTT client's
// threads) and gRPC, whose threads, poller (its epoll set stays shared with
// the parent), channels, calls and locks remain the parent's. So:
// - A process uses the library from the moment the library starts one of
//   its threads or makes anything of gRPC's (a call, a channel); each of
//   those acts calls note_library_in_use() first, so that a fork on another
//   thread sees the mark whenever it comes. vxi_init (and so vxi_start)
//   marks it as it begins, and so does the class interface's query lock,
//   which is held across a whole query.
// - A child of fork() of a process that used the library, or in which the
//   host had initialised gRPC itself, is refused, and so is every child it
//   forks in turn: each function that would touch gRPC or wait for the
//   library's threads returns kRefusedInChild at once, touching neither, and
//   the first of them logs one ERROR line (refused_in_child). Settings,
//   callbacks and error texts still work; vxi_stop does nothing there.
// - A child of any other process is a new process for the library and is
//   served in full.
// The state is written only by the fork handlers (fork_state.cpp) and by
// note_library_in_use; the handlers are the only code that holds the locks
// below across a fork.
//
// Locks held by the forking thread across fork(), in this order:
// - when the child may be a new process (the parent has not used the
//   library): the lifecycle lock, the timer worker's locks, the live feed's
//   subscription locks (g_channel_mutex, g_current_mutex, the book's lock,
//   the start monitor), and the polling threads' list. A process that has
//   not used the library holds each of them only for short steps that wait
//   for no thread of its own, so the fork waits at most for those; in a
//   process that has, they may be held across joins and waits, and its
//   child never touches them.
// - always: the sessions' lock and the leaf locks (the log's, the
//   configuration's, the identity's, the query memory registry's, the
//   payload pool's, the event queue's, the inner locks of the idle-hook
//   locks and the exit-work lock), so that any child finds the settings and
//   the queue free, and can exit.
// None of them is held while the library runs code of the caller's (a
// callback, an idle or pause hook), so the forking thread holds none of them
// already.
#pragma once

// What a refused call returns: the code of vxi_init and vxi_start in a child
// that the library cannot serve.
constexpr int kRefusedInChild = -1;

// The calling thread is about to start a thread of the library or to make
// something of gRPC's: from now on every child of fork() is refused.
void note_library_in_use();

// True in a child of fork() that the library refuses (see above).
bool in_refused_child();

// in_refused_child(), logging the refusal (once per process) when true: the
// first check of a function that the refused child may not run.
bool refused_in_child();

// Registers `work` to run at the end of the process (std::atexit); false
// when it could not. The C library holds a lock of its own while it
// registers exit work (atexit, and the destructor of a function-local static
// as its first user makes it), and a child forked meanwhile inherits that
// lock held: its exit() then waits for ever. So the library registers exit
// work only at load or through this, which holds the exit-work lock, a leaf
// lock that every fork's prepare handler takes too: a fork waits for the
// registration to end. Objects that a library call makes on first use are
// never destroyed, and so register nothing (the rule at CNeverDestroyed,
// vxcsdk.h).
bool register_exit_work(void (*work)());

// How many forks made the process that runs this code since the library was
// loaded (0 in the process that loaded it, 1 in its child, ...): a wait or a
// call that reads another value at its end than at its start runs in a child
// forked meanwhile, where no thread of the parent will ever act.
unsigned fork_generation();
