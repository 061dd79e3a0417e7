/*
 * vxdata_csdk.h - the flat function interface of libvxdata.
 *
 * General rules
 * - Every function has C linkage and never lets an exception escape.
 * - Texts are NUL-terminated UTF-8 byte strings unless a function says
 *   otherwise.
 * - Results that can fail are int codes: 0 is success (VXI_OK); the other
 *   codes are listed below and vxi_strerror() gives their texts. -1 is used by
 *   vxi_poll (no event within 1 second), vxi_init and vxi_start (a thread of
 *   the library could not be started), vxi_start (no live connection within
 *   10 seconds, or a stop ended its session first), vxi_subscribe (the
 *   subscription could not be recorded), and by every function that a child
 *   of fork() which the library refuses calls (see fork() below).
 * - A required pointer argument that is NULL gives 1011 and sends nothing.
 * - Out-parameters are written only when the function returns 0.
 * - Memory handed out by a query (records, serialised replies, address texts)
 *   belongs to the library. A result stays valid until the calling thread's
 *   next query. Once the thread has ended, its result stays valid until a
 *   query that begins after the thread ended: such a query may give that
 *   thread's memory back, and nothing else does. A thread has ended once the
 *   last of its destructors (thread_local objects' and thread-specific
 *   values', the host's among them) has returned, so they may all still read
 *   its result. Never free it, and copy what you need before querying again.
 *   Several threads may query at once, each with results of its own.
 * - ThreadSanitizer: what orders an ended thread's last uses of its result
 *   before a later query's reuse of that memory is the system's record of
 *   the thread's end, which ThreadSanitizer does not follow. When the process
 *   runs under ThreadSanitizer, the library shows it that order through its
 *   annotation functions, so that thread_local destructors and the first
 *   round of thread-specific destructors may read a thread's last result, or
 *   query, without a report. Uses in later rounds (by a thread-specific
 *   destructor that set its value again) may still be reported as races
 *   with the next query that reuses the memory; they are not races.
 * - A thread must not be cancelled inside a query.
 * - Event payloads and records passed to the event callbacks are valid only
 *   while the callback runs.
 *
 * Events
 * Live data and state changes arrive as events: a type name, a payload and
 * its length. vxi_poll() (or vxi_run(), or the thread that vxi_start() starts)
 * takes one event at a time from the library's queue and hands it to the
 * callbacks ON THE POLLING THREAD, first the protobuf callback, then the C
 * callback. Types and payloads:
 *   "data.api.Tick"   protobuf callback: serialised data.api.Tick as received;
 *                     C callback: a Tick record, length 416 (no call at all
 *                     when the payload does not parse)
 *   "data.api.Bar"    as above with data.api.Bar, a Bar record, length 104
 *   "md-connected"    the live feed (re)connected; empty payload, length 0
 *   "md-disconnected" the live connection was lost; empty payload, length 0
 *   "error"           "<code>|<text>", e.g. "1200|..." after a failed connect,
 *                     "1201|..." after a lost connection, "1202|subscribe
 *                     SYMBOL fail" or "1202|subscribe fail" for subscriptions
 *                     the broker refused (a subscription cut short by a lost
 *                     connection is not refused: the next connect asks for
 *                     it again); the length excludes the NUL, and the text
 *                     is NUL-terminated
 *   "timer"           "<period ms>|<unix time in whole seconds>"
 * Other types are passed to both callbacks unchanged.
 */
#ifndef VXDATA_CSDK_H
#define VXDATA_CSDK_H

#include "vxdata_def.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define VXDATA_API __attribute__((visibility("default")))
#else
#define VXDATA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
    VXI_OK = 0,                          /* success */
    VXI_ERR_INVALID_TOKEN = 1000,        /* wrong or invalid token */
    VXI_ERR_TERMINAL_UNREACHABLE = 1001, /* cannot reach the discovery service */
    VXI_ERR_HISTORY_UNREACHABLE = 1002,  /* cannot reach the history service */
    VXI_ERR_NO_SERVER_LIST = 1010,       /* cannot get the server address list */
    VXI_ERR_BAD_REQUEST = 1011,          /* a serialised request does not parse */
    VXI_ERR_BAD_REPLY = 1012,            /* a reply does not parse */
    VXI_ERR_HISTORY_CALL = 1014,         /* history or current call failed */
    VXI_ERR_FUNDAMENTAL_CALL = 1017,     /* fundamental call failed */
    VXI_ERR_BAD_DATE = 1021,             /* invalid date format */
    VXI_ERR_TIMEOUT = 1022,              /* the call ran out of time */
    VXI_ERR_LIVE_CONNECT = 1200,         /* live feed connect failed */
    VXI_ERR_LIVE_LOST = 1201,            /* live feed connection lost */
    VXI_ERR_SUBSCRIBE = 1202             /* live subscription failed */
};

/* Event callback: type name, payload (or record) and its length. Runs on the
 * polling thread; the pointers are valid only during the call. */
typedef void (*vxi_event_callback_t)(const char* type, void* data, int len);

/* ---- Lifecycle ---------------------------------------------------------- */

/* Sessions. vxi_init (or vxi_start) begins a session, or joins the one that
 * runs; vxi_stop ends it. A session owns its live feed, its timer worker and
 * its polling loops: vxi_run and the polling threads of vxi_start, each of
 * which belongs to the session in which it began. A session is made and
 * ended whole: vxi_init and vxi_start calls on several threads at once join
 * one session with one live feed, and once vxi_stop has returned, the
 * session it ended queues no more events (no tick, no timer event), however
 * its call interleaved with theirs. What ends acts only on what it owns: the
 * end of a vxi_run disconnects nothing, and vxi_stop waits only for the
 * polling threads of vxi_start that its stop ended.
 *
 * The one stop rule: a stop ends every polling loop that runs when it is
 * made, and only those; a stop made while no loop runs ends exactly one loop,
 * the first that begins after it, unless vxi_init comes first, which spends
 * it. A loop runs from the moment it begins until it sees a stop, which it
 * looks for before every poll (a loop that waits for an event sees it at
 * once).
 *
 * Signals: no function of the library may be called from a signal handler.
 * They take locks and wait for threads: a handler that calls vxi_stop while
 * its thread is inside vxi_init, for instance, waits forever for a lock that
 * the interrupted call holds. To stop on a signal, the handler sets a flag
 * (volatile sig_atomic_t) that the program's own loop tests, or posts a
 * semaphore (sem_post is async-signal-safe) that a thread of the program
 * waits on; that thread then calls vxi_stop.
 *
 * fork(): which child the library serves depends on what the process had
 * done when it forked.
 * - A child of a process in which the library had started none of its
 *   threads (vxi_init, vxi_start) and made no gRPC call or channel (a query,
 *   a discovery, vxi_get_serv_addr), and in which the host had not
 *   initialised gRPC itself, is a new process for the library and is served
 *   in full: a program that forks before it uses the library (a daemon, a
 *   pool of worker processes made first) may use it in each child. What the
 *   parent set before the fork (token, endpoint, identity, callbacks,
 *   subscriptions, timers) holds in the child too.
 * - A child of any other process, and every child that it forks in turn, is
 *   refused: it has none of the library's threads, and gRPC's state (its
 *   threads, poller, channels and calls) is its parent's. It may end (exit,
 *   or a return from main), at once and without waiting for any of them,
 *   whatever the parent's threads were doing in the library at the fork (its
 *   first vxi_init or query among them), or exec another program. There
 *   every function that would touch gRPC or wait for the library's threads
 *   returns -1 at once, touching neither, and the first of them in each such
 *   process logs one ERROR line: the queries (records, serialised
 *   messages, fundamentals), vxi_get_serv_addr, vxi_init, vxi_start,
 *   vxi_poll, vxi_run, vxi_subscribe and vxi_unsubscribe; vxi_set_timer does
 *   nothing; a polling loop that was running on the forking thread (the
 *   child was forked in an event callback) ends after that callback, so a
 *   polling thread of vxi_start that forked ends, and with it the child.
 *   vxi_stop does nothing and returns 0. The settings, the callbacks'
 *   registration, vxi_get_c_version, vxi_strerror and the text conversions
 *   still work. */

/* Discovers the service addresses (unless an earlier discovery succeeded),
 * creates the live-feed client unless one exists, starts connecting and starts
 * a timer worker thread. Returns 0 or the code of the first failing step:
 * 1000, 1001 or 1010 from discovery, 1200 when no connect could be started,
 * -1 when the timer worker thread could not be started. After vxi_init the
 * caller runs vxi_poll or vxi_run on a thread of its own. A vxi_stop made
 * before vxi_init does not end the vxi_run that follows it; one made after
 * vxi_init, while no loop runs, does (the stop rule above). */
VXDATA_API int vxi_init(void);

/* vxi_init, then waits at most 10 seconds for the first live connection; on
 * success starts a polling thread and returns 0. Returns vxi_init's code when
 * that failed, -1 when no connection came in time, a vxi_stop ended the
 * session meanwhile (the wait then ends at once) or the polling thread could
 * not be started. */
VXDATA_API int vxi_start(void);

/* Ends the current session: stops its timer worker (once its threads have
 * ended), makes a stop, which ends every polling loop that runs (the stop
 * rule above) and the wait of a vxi_start of the session, and drops the
 * session's live-feed client. It returns once the polling threads of
 * vxi_start that its stop ended have ended, that is after the callback
 * under way, but after no more than 5 seconds; a polling thread that a later
 * vxi_start began meanwhile is not waited for. Called from an event callback
 * of a polling thread of vxi_start, it waits for none of them: its own
 * thread ends when the callback returns (the next vxi_init, vxi_start or
 * vxi_stop joins it). A loop that the host runs with vxi_run ends after the
 * callback under way; vxi_stop does not wait for it. Events still queued
 * stay queued. Keeps subscriptions, configuration, callbacks and timers.
 * Always 0. Not from a signal handler (see Signals above).
 * A program may also end without vxi_stop (returning from main, or calling
 * exit, from an event callback too): the polling threads of vxi_start are
 * then stopped after the callback under way, before the library's own
 * objects are destroyed; events still queued are dropped. */
VXDATA_API int vxi_stop(void);

/* Takes one event, waiting at most 1 second, and hands it to the callbacks on
 * the calling thread. 0 when an event was taken (also when no callback is
 * set: the event is dropped), -1 when none came. */
VXDATA_API int vxi_poll(void);

/* Polls until a stop ends it (the stop rule above) and returns 0; by then the
 * live feed of its session is dropped (the stop drops it; the end of the loop
 * drops nothing). A stop made before it began and after
 * the last vxi_init, while no loop ran, ends it at once; a later vxi_run runs
 * until the next stop. -1 in a refused child of fork() (see fork() above). */
VXDATA_API int vxi_run(void);

/* ---- Settings ----------------------------------------------------------- */

/* Stores "bearer " + token as the authorization value of later gRPC calls and
 * live connects. NULL changes nothing. Always 0. A discovery still under way
 * with the earlier value serves only the calls that asked before: a later
 * call that needs the addresses sends the new one. */
VXDATA_API int vxi_set_token(const char* token);

/* Sets the discovery endpoint "host:port"; the next call that needs an
 * address discovers again. NULL changes nothing. It fails no call that waits
 * for a discovery meanwhile: one under way at the same endpoint goes on and
 * serves its calls (and the next ones), and the calls that wait for one at
 * another endpoint discover again at this one, at once. Each such discovery
 * has its own deadline (30 s), so a call waits for as long as the endpoint
 * keeps being set to others. */
VXDATA_API void vxi_set_serv_addr(const char* addr);

/* Looks up the address "host:port" of a service by name ("ds-history-rpc",
 * "ds-history-rpcgw", "ds-fundamental-rpc", "ds-fundamental-rpcgw",
 * "ds-live-sub", "ds-backtest-rpc", "ds-backtest-rpcgw"), discovering first
 * when needed. On 0, *addr points into the result buffer. Other names: 1010. */
VXDATA_API int vxi_get_serv_addr(const char* name, char** addr);

/* Sets the SDK identity reported to the servers. NULL leaves an item as it is;
 * version and lang may be set to "", arch and os only to non-empty texts.
 * Defaults: "3.0.0", "C", "64", "linux-x86_64". The live feed reads it once,
 * at the first connect of the process. */
VXDATA_API void vxi_set_version(const char* version, const char* lang, const char* arch,
                                const char* os);

/* The library's own version text, "3.1.6"; static, never NULL. */
VXDATA_API const char* vxi_get_c_version(void);

/* Adds one more repeating timer with the given period in milliseconds; each
 * expiry posts a "timer" event. Timers run while the worker runs (after
 * vxi_init/vxi_start), pause after vxi_stop, and are never cancelled. A period
 * of 0 or less is ignored. */
VXDATA_API void vxi_set_timer(int ms);

/* Sets (or, with NULL, clears) the C event callback, which receives live ticks
 * and bars as Tick and Bar records. Takes effect with the next event. */
VXDATA_API void vxi_set_event_callback(vxi_event_callback_t cb);

/* Sets (or, with NULL, clears) the protobuf event callback, which receives
 * every payload as queued (live data as serialised messages). */
VXDATA_API void vxi_set_event_callback_pb(vxi_event_callback_t cb);

/* UTF-8 text of a result code; "" for an unknown code. Static, never NULL. */
VXDATA_API const char* vxi_strerror(int code);

/* Converts a GB2312 text to UTF-8 (invalid bytes are skipped). The result
 * lives in a library buffer shared with vxi_utf2gbk, valid until the next
 * conversion; one thread at a time. NULL gives "". A result longer than the
 * buffer's 1023 bytes is cut at a character boundary. */
VXDATA_API const char* vxi_gbk2utf(const char* text);

/* Converts a UTF-8 text to GB2312 (characters without a GB2312 form and
 * invalid bytes are skipped); same buffer rules as vxi_gbk2utf. */
VXDATA_API const char* vxi_utf2gbk(const char* text);

/* ---- Live data ---------------------------------------------------------- */

/* Subscribes live data of symbols ("SHSE.600000,SZSE.000001") at a frequency
 * ("tick", "60s", "1m", ...). With unsubscribe_previous, every earlier
 * subscription is dropped first. The record of subscriptions is the one
 * truth of what the broker should hold: before vxi_init a subscription is
 * only recorded and sent at the first connect; every connect subscribes the
 * whole record again, one topic per request; changes made while connected
 * are sent in their order, but a request for a topic is decided when it goes
 * out, so a subscription undone before its request left sends nothing, and
 * however fast the record changes, each topic waits for at most one request.
 * A request the MQTT client cannot take at once is sent again shortly. Symbols whose topic MQTT forbids (control
 * characters, non-characters, misplaced wildcards) are dropped with an ERROR
 * line. 0, or -1 when the subscription could not be recorded (memory
 * exhausted, or a refused child of fork()). */
VXDATA_API int vxi_subscribe(const char* symbols, const char* frequency,
                             bool unsubscribe_previous);

/* Unsubscribes symbols at a frequency and forgets them. An UNSUBSCRIBE goes
 * out for each topic the broker may hold: in doubt (a subscription still
 * unanswered, or an answer lost with its connection) a topic counts as held,
 * so one UNSUBSCRIBE too many may go out. Nothing is sent for a topic whose
 * subscriptions since its last UNSUBSCRIBE the broker all refused, or none of
 * whose subscriptions went out on the current connection. 0, or -1 in a
 * refused child. */
VXDATA_API int vxi_unsubscribe(const char* symbols, const char* frequency);

/* ---- History and current data (records) ---------------------------------
 * On 0, *out points to *count records owned by the library (see the general
 * rules). One attempt. Codes: 1010 when discovery fails, 1014 call failed (a
 * reply that does not parse included), 1022 deadline of 30 seconds passed,
 * 1000 token rejected or not sendable. fill_missing and end_time may be NULL
 * where noted. */

VXDATA_API int vxi_history_ticks(const char* symbols, const char* start_time,
                                 const char* end_time, bool skip_suspended,
                                 const char* fill_missing /* or NULL */, int adjust,
                                 Tick** out, int* count);

VXDATA_API int vxi_history_bars(const char* symbols, const char* frequency,
                                const char* start_time, const char* end_time,
                                bool skip_suspended, const char* fill_missing /* or NULL */,
                                int adjust, Bar** out, int* count);

VXDATA_API int vxi_history_ticks_n(const char* symbol, int count,
                                   const char* end_time /* or NULL */, bool skip_suspended,
                                   const char* fill_missing /* or NULL */, int adjust,
                                   Tick** out, int* out_count);

VXDATA_API int vxi_history_bars_n(const char* symbol, const char* frequency, int count,
                                  const char* end_time /* or NULL */, bool skip_suspended,
                                  const char* fill_missing /* or NULL */, int adjust,
                                  Bar** out, int* out_count);

/* Current tick of each symbol, as records; up to 5 attempts. Codes as for
 * vxi_current_pb. */
VXDATA_API int vxi_current(const char* symbols, Tick** out, int* count);

/* ---- History and current data (serialised messages) ---------------------
 * req/req_len: a serialised request of the method's request type (1011 when
 * it does not parse). On 0, *out points to the serialised reply (data.api.Ticks
 * or data.api.Bars), owned by the library, and *out_len is its length. Up to 5
 * attempts while the result is not 0; each attempt that needs an address and
 * has none discovers again. Codes as for the record functions, except that
 * vxi_history_ticks_pb and vxi_history_bars_pb give discovery's own code
 * (1000, 1001, 1010). */

VXDATA_API int vxi_history_ticks_pb(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_history_bars_pb(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_history_ticks_n_pb(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_history_bars_n_pb(const void* req, int req_len, void** out, int* out_len);

/* Current ticks of a symbol list with a field list (both texts, "" allowed);
 * reply data.api.Ticks. Up to 5 attempts. */
VXDATA_API int vxi_current_pb(const char* symbols, const char* fields, void** out,
                              int* out_len);

/* ---- Fundamental data (serialised messages) -----------------------------
 * Same shape and buffer rules as the functions above; each takes the
 * serialised request of its fundamental method and returns its serialised
 * reply. Codes: 1011 request does not parse, 1017 call failed, 1022 deadline
 * passed, 1000 token rejected, or a discovery code. Up to 5 attempts. */

VXDATA_API int vxi_get_fundamentals(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_fundamentals_n(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_instrumentInfos(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_fuzzy_match_instrumentInfos(const void* req, int req_len, void** out,
                                                   int* out_len);
VXDATA_API int vxi_get_instruments(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_history_instruments(const void* req, int req_len, void** out,
                                           int* out_len);
VXDATA_API int vxi_get_constituents(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_sector(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_industry(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_concept(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_trading_dates(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_previous_trading_date(const void* req, int req_len, void** out,
                                             int* out_len);
VXDATA_API int vxi_get_next_trading_date(const void* req, int req_len, void** out,
                                         int* out_len);
VXDATA_API int vxi_get_dividends(const void* req, int req_len, void** out, int* out_len);
VXDATA_API int vxi_get_dividends_snapshot(const void* req, int req_len, void** out,
                                          int* out_len);
VXDATA_API int vxi_get_continuous_contracts(const void* req, int req_len, void** out,
                                            int* out_len);

#ifdef __cplusplus
}
#endif

#endif /* VXDATA_CSDK_H */
