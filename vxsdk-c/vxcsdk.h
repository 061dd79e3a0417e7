// Internal interface of the SDK core shared by its modules: event posting and
// the payload block pool, the polling loops and their stops, the SDK
// identity, the result buffer and the error texts.
//
// How the lifecycle uses this machinery:
// - vxi_init starts one more timer worker thread with g_work.start()
//   (worker.h; false when no thread could be started).
// - vxi_init joins the polling threads of vxi_start that have ended, spends a
//   stop that no loop saw (g_polling_stops) and, the first time, has the end
//   of the process stop the library's threads before any object of the
//   library is destroyed.
// - vxi_stop calls g_work.stop(), which returns after every worker thread has
//   ended, drops the live client, makes a stop (g_polling_stops.stop()) and
//   waits (at most 5 seconds) until the polling threads of vxi_start have
//   ended, unless it runs on one of them; it joins every one that has ended.
// - The live module registers its disconnect with set_live_disconnect_hook at
//   load; vxi_run calls it when its loop ends.
// - Live callbacks post with post_back_live_message (payload as received) and
//   post_error_event / post_back_single_live_message (text payloads).
// - In a child of fork() the threads of the parent do not exist: objects that
//   wait for them are held in CParentOnly, and the end of the child's process
//   waits for none of them.
#pragma once

#include "message_queue.h"
#include "vxdata_csdk.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <MQTTAsync.h>

// ---- Order of the process-wide objects at load ------------------------------
// Objects are made in ascending order of these priorities (across all sources)
// and destroyed in the reverse order. Everything without a priority comes
// after them (so after the log), in link order: the other globals of the
// hand-written sources, the class interface's query lock among them, then
// the schema registration of the generated sources. Give a process-wide
// object of the core the priority of its slot with VXDATA_INIT_ORDER(...).
#define VXDATA_INIT_ORDER(priority) __attribute__((init_priority(priority)))
#define VXDATA_ORDER_IDENTITY 201        // identity strings (never destroyed)
#define VXDATA_ORDER_MESSAGE_QUEUE 206   // g_message_queue (never destroyed)
#define VXDATA_ORDER_MEM_POOL 207        // g_mem_pool (never destroyed)
#define VXDATA_ORDER_MQTT_CLIENT_ID 208  // live feed client identifier
#define VXDATA_ORDER_START_MONITOR 209   // start monitor of vxi_start
#define VXDATA_ORDER_SUBSCRIBE 211       // g_subscribe_manage
#define VXDATA_ORDER_CONFIG 212          // g_config (never destroyed)
#define VXDATA_ORDER_WORKER 213          // g_work
#define VXDATA_ORDER_CHANNELS 214        // terminal-service channel
#define VXDATA_ORDER_LOG 230             // loggerA (never destroyed) and the log file

// The rule for process-wide objects: a process-wide object that a library
// call may touch from another thread is never destroyed.
//
// The end of the process (exit(), or a return from main) destroys static
// objects while threads that the library cannot join (a host's own querying
// or polling threads, the client library's threads) may still be inside a
// library call. An object destroyed under such a call hangs the end of the
// process (a mutex or condition variable destroyed while a thread waits on
// it), makes the call throw, or is used after its end. So such an object is
// held in CNeverDestroyed, made at load (with its VXDATA_INIT_ORDER slot when
// other objects use it at load), or, when it is made on first use, as a
// function-local `static T* const object = new T`. Its memory stays reachable
// to the end, so no leak is reported.
//
// The only process-wide objects with a destructor that runs are those whose
// destructor has a job at the end: the log's closing, and the objects that
// join the library's own threads (CParentOnly below). Each says so where it
// is declared.
template <class T>
union CNeverDestroyed {
    CNeverDestroyed() : object() {}
    ~CNeverDestroyed() {}
    T object;
};

// True in a child of fork() made after the library was loaded (set by the
// library's fork handler in the child).
bool in_forked_child();

// Holds a process-wide object whose destructor joins or waits for threads of
// the library. The process that made those threads destroys it at its end; a
// child of fork() leaves it alone, since those threads exist only in the
// parent and destroying it there would wait for them forever.
template <class T>
union CParentOnly {
    CParentOnly() : object() {}
    ~CParentOnly() {
        if (!in_forked_child()) object.~T();
    }
    T object;
};

// Inside a catch (...) that ends what it caught: true when that is the forced
// unwinding of a cancelled thread, which has to go on (rethrow it). Only a C++
// exception has a current exception there.
inline bool is_forced_unwinding() { return !std::current_exception(); }

// ---- Payload blocks --------------------------------------------------------

// Size of a pool block; longer payloads get a block of their own size.
constexpr int kPayloadBlockSize = 1024;

// Takes one 1024-byte block from g_mem_pool (the block returned last comes
// first); nullptr when memory is exhausted.
void* MallocBuffer();
// Returns a block taken with MallocBuffer; nullptr and foreign pointers are
// ignored.
void FreeBuffer(void* block);
// Releases an event's payload, whatever kind of block holds it.
void release_message_payload(CLiveMessage& msg);
// Diagnostics: pool blocks taken and not returned yet.
size_t payload_blocks_in_use();

// ---- Event building and posting -------------------------------------------
// Every function here is safe on any thread. The type name is cut to 63
// characters; a payload longer than a block travels in a block of its own.
// The bool results say whether the event could be built (false only when
// memory is exhausted; the event is then dropped).

// Text-style event: the block is zeroed after the payload, so the payload can
// also be read as a NUL-terminated string.
bool convert_single_message(const char* name, const void* data, int len, CLiveMessage& msg);
// Live-data event: the payload is copied as is (nothing after it is zeroed).
bool convert_live_message(const char* name, const void* data, int len, CLiveMessage& msg);
// The payload of an MQTT message as a live-data event; msg.name is left to the
// caller.
bool convert_mqtt_message(MQTTAsync_message* message, CLiveMessage& msg);

// Build a text-style event and append it to / insert it before the queue.
bool post_back_single_live_message(const char* name, const void* data, int len);
bool post_front_single_live_message(const char* name, const void* data, int len);
// Build a live-data event and append it to the queue.
bool post_back_live_message(const char* name, const void* data, int len);
// Posts the event "error" with the payload "<code>|<text>".
bool post_error_event(int code, const std::string& text);
// Convenience: post_error_event(code, vxi_strerror(code)).
bool post_error_code_event(int code);

// ---- Polling loop ----------------------------------------------------------

// The one stop rule: a stop ends every polling loop that runs when it is
// made, and only those; a stop made while no loop runs ends the next loop
// that begins, unless vxi_init comes first, which spends it. A loop (vxi_run,
// or a polling thread of vxi_start) runs from the moment it begins until it
// sees a stop, which it looks for before every poll.
//
// g_polling_stops is the only owner of that state: a stop advances its
// generation, each loop takes the generation it runs in when it begins, and
// nothing else writes it (nothing re-arms anything when a loop ends).
class CPollingStops {
public:
    // A loop begins (on the thread that starts it, before it polls): the
    // generation it runs in. Pair with end_loop.
    uint64_t begin_loop();
    // True until a stop is made for the loop that runs in `generation`.
    bool running(uint64_t generation) const { return made_.load() == generation; }
    void end_loop(uint64_t generation);
    // vxi_stop (and the end of the process).
    void stop();
    // vxi_init: a stop made before it ends no loop.
    void spend_unseen_stop();
    // Loops that have begun and not ended (for tests).
    int loops();
    // A stop made while no loop ran waits for the next loop (for tests).
    bool stop_awaits_loop();

private:
    // Guards spent_ and loops_; stops are made under it. Taken by no other
    // lock's holder and held while taking none.
    std::mutex mutex_;
    std::atomic<uint64_t> made_{0};  // stops made so far
    // Stops that no loop beginning now may see: all of them but one made
    // while no loop ran.
    uint64_t spent_ = 0;
    int loops_ = 0;
};
extern CPollingStops g_polling_stops;

// Called at the end of vxi_run's loop to drop the current live-feed client
// (the live module registers its disconnect at load). Returns a code that
// vxi_run ignores. Null: nothing is called.
using live_disconnect_hook_t = int (*)();
void set_live_disconnect_hook(live_disconnect_hook_t hook);

// vxi_poll without its closing pause: takes one event (waiting at most one
// second) and delivers it; 0, or -1 when none came. For the library's own
// polling loops, which pause when they end (vxdata_poll_pause.h).
int poll_one_event();
// Runs the pause hook of vxdata_poll_pause.h, if one is set.
void pause_polling_thread();

// The C-callback dispatch of one event (records for ticks and bars).
void handle_c_event(const char* type, void* data, int len);
void handle_c_event(CLiveMessage& msg);

// ---- SDK identity ----------------------------------------------------------

struct CSdkIdentity {
    std::string version = "3.0.0";      // "sdk-version"
    std::string language = "C";         // "sdk-lang"
    std::string arch = "64";            // "sdk-arch"
    std::string os = "linux-x86_64";    // "sdk-os"
};
// A consistent copy of the identity as it is now (safe on any thread).
CSdkIdentity get_sdk_identity();
// The library's version text, "3.1.6".
extern const char* const g_sdk_c_version;

// ---- Result buffer ---------------------------------------------------------

// Size of the result buffer of the first versions, which held every result.
// Each querying thread's buffer now starts small and grows to the result it
// has to hold (reserve_result_space in query_memory.h).
constexpr size_t kReturnBufferSize = 20971520;
// The start of the calling thread's result buffer, made on the thread's first
// use, never another live thread's; a result goes there. Its size is what the
// thread's results needed (result_buffer_capacity in query_memory.h): write
// through reserve_result_space. Null when memory ran out.
char* get_returnbuf();
