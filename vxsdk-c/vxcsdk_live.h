// The live feed: the library's one connection to the broker that discovery
// names "ds-live-sub", its connect values, its callbacks, reconnects with
// growing pauses, the subscription requests of the book, and the start
// monitor that vxi_start waits on.
//
// Feed and handles: vxi_connect makes the feed of a session
// (vxcsdk_session.h), which lives until the stop that ends the session drops
// it; both run under the lifecycle lock, so a session has one feed at a time
// and nothing else drops it. Every connect attempt of the feed runs on a
// handle of the client library of its own: a failed attempt or a
// lost connection retires its handle, and the next attempt starts on a fresh
// one once the retired handles are destroyed, so that the client library's
// threads start afresh and see the new connection at once instead of after
// their one-second wait. A dropped feed is disconnected, never reconnects,
// posts no event, subscribes nothing and wakes no vxi_start; a background
// thread destroys retired and dropped handles once they are disconnected.
// Callbacks name their handle by a number that they look up, so a callback
// that comes after its handle was destroyed finds nothing, whenever it runs.
//
// Connection events: a loss that the client library reports while (or
// before) the connect callback of the same handle is handled is reported
// after the connect's "md-connected" (or, before it, as a failed attempt), so
// "md-disconnected" always follows the "md-connected" of its connection.
//
// Subscriptions: the subscription book is the one truth of what should be
// subscribed, and what is sent to the broker converges on it. Every SUBSCRIBE
// request holds one topic, so that each answer names its topic whatever the
// broker sends back. After each connect the whole book is marked, then every
// topic that a caller's change touches; a marked topic waits once, in the
// order it was first marked, and its request (subscribe, unsubscribe or
// nothing) is decided from the book when it is sent. So requests for a topic
// that the book no longer wants are dropped before they are sent, what waits
// is bounded by the book (and the topics the broker still holds), and a new
// subscription goes out behind at most one request per topic. At most
// kSubscribeWindow requests wait for an answer at a time; topics are marked
// under the same lock as the book is changed, so the broker ends up holding
// exactly the book. Which topics the broker may hold, and so which need an
// UNSUBSCRIBE, is kept per connection (live_topic_requests.h). Only a
// broker's refusal is reported (1202); a request cut short by a lost
// connection is not, since the next connect requests the whole book again.
#pragma once

#include <MQTTAsync.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

// A new feed waits at most this long for the handles that earlier stops
// dropped to be destroyed, so that no older handle of the process can still
// connect under the shared client identifier after the new one.
constexpr std::chrono::milliseconds kDroppedHandlesWait(6000);

// Makes the feed of `session` when none is current (dropping a current feed
// of an earlier session) and starts a connect attempt (a feed that is
// connected or connecting is left alone; a connected one counts as a success
// for a waiting vxi_start). A new feed connects to the broker at
// `broker_address`, which the caller looked up without discovering, since
// nothing under the lifecycle lock waits for the network; only a feed to make
// (live_feed_to_make) needs it, and nothing means not known. A new feed first
// waits for the handles that earlier stops dropped, until `dropped_gone_by`
// at the latest. 0, 1010 when a feed is to be made and no address was given,
// or 1200 when no client could be made or no attempt started. The caller
// holds the lifecycle lock (vxcsdk_session.h).
int vxi_connect(uint64_t session, std::chrono::steady_clock::time_point dropped_gone_by,
                const std::optional<std::string>& broker_address);
// The same for tests, without the lifecycle lock: waits up to
// kDroppedHandlesWait from now, and looks the broker's address up as a query
// does (discovering when needed). 0, the lookup's code, or 1200.
int vxi_connect(uint64_t session);
// True when the current feed is not the feed of `session`: vxi_connect would
// make one.
bool live_feed_to_make(uint64_t session);
// The same wait, made before the lifecycle lock is taken, so that it runs
// the calling thread's idle hook and holds up no stop: when the current
// session has no feed of its own yet (vxi_connect will make one), waits until
// the dropped handles are destroyed or `deadline` has passed. False when the
// idle hook cut it short (vxdata_poll_pause.h).
bool wait_for_dropped_handles(std::chrono::steady_clock::time_point deadline);
// Drops the current feed if it belongs to `session` or an earlier one (see
// above); the stop that ends `session` calls it, with the lifecycle lock
// held. 0 when none was dropped, else the result of the disconnect request.
int drop_feeds_up_to(uint64_t session);
// Drops the current feed, whatever its session (for tests).
int _vxi_destroy_connection();

// The client identifier of the process: a version 4 UUID as 32 lower-case
// hexadecimal digits, made once.
const std::string& get_mqtt_client_id();
// The MQTT user name, built from the SDK identity at the first connect
// attempt of the process and kept; "" before that attempt.
std::string get_mqtt_user_name();

// Book changes of vxi_subscribe and vxi_unsubscribe (caller's thread). Each
// changes the book and, while a connection is up, queues the requests that
// bring the broker to the changed book, both under the lock that the connect
// callback holds while it reads the whole book for a new connection.
// live_subscribe first empties the book when replace_book is set (dropping
// its topics on the broker), then records `topics` (those of a symbol list).
void live_subscribe(const std::list<std::string>& topics, bool replace_book);
void live_unsubscribe(const std::list<std::string>& topics);

// Pause before the next connect attempt after `failures` failed attempts in a
// row (a connection lost soon after it was made counts as a failed attempt):
// none after the first, then growing up to one second, so that a broker that
// is back for two seconds is always met.
std::chrono::milliseconds reconnect_pause(int failures);

// Start monitor of vxi_start. Each start waits for its own news: a
// connection of the current feed reported after the start began (also the
// report of vxi_connect that the feed is connected already), so starts on
// several threads never take each other's news away.
uint64_t start_monitor_begin();  // the start's ticket
// True once a connection was reported after `ticket` was taken; false after
// `timeout`, at once when `session` has ended, or when the calling thread's
// idle hook cut the wait short (vxdata_poll_pause.h).
bool start_monitor_wait(uint64_t ticket, std::chrono::milliseconds timeout, uint64_t session);
void report_start_success();         // the current feed connected
void start_monitor_session_ended();  // a stop ended the current session

// Subscriptions (vxcsdk_subscribe.cpp).
// "<n>m" becomes "<n*60>s"; any other frequency text is returned unchanged.
std::string convert_frequency_unit(const char* frequency);

// Around fork() in a process that has not used the library (fork_state.h):
// the locks that a caller's thread takes there (the subscriptions' and the
// start monitor's), in their order.
void live_lock_for_fork();
void live_unlock_after_fork();

// For tests and diagnostics: handles that still exist (the current one and
// retired or dropped ones not yet destroyed), and a wait until every dropped
// handle is destroyed and the background thread has ended.
size_t live_client_count();
bool live_wait_idle(std::chrono::milliseconds timeout);
// For tests: topics of the current connection that wait for their request.
size_t live_topics_waiting();

// At the end of the process, before its objects are destroyed: callbacks of
// the client library return at once from now on (freeing what they are
// handed), this waits up to `wait` for those under way, and the background
// thread ends.
void live_quiet_for_exit(std::chrono::milliseconds wait);

// For tests: a hook asked before each subscription request goes to the client
// library, with the request's topic; a result other than 0 is taken as the
// client library's refusal with that return code. Null: no hook. Lets a test
// see what the feed does when the client library refuses a request.
using live_subscribe_hook = int (*)(const char* topic);
void live_set_subscribe_hook(live_subscribe_hook hook);

// For tests: a hook run by callbacks of the client library at these points,
// on the client library's thread, with the callback's context. Lets a test
// hold a callback back, or run another callback of the same handle meanwhile,
// as a client library that calls back on several threads might. Null: none.
enum class LiveCallbackPoint {
    connect_entered,     // connect success, before anything is done
    connect_announcing,  // the connection is taken, before it is announced
    message_entered,     // message arrival, before anything is done
};
using live_callback_hook = void (*)(LiveCallbackPoint point, void* context);
void live_set_callback_hook(live_callback_hook hook);

// The callbacks of the client library (for the tests that call them with a
// context a hook saw).
void on_mqtt_connect(void* context, MQTTAsync_successData* data);
void on_mqtt_connlost(void* context, char* cause);
int on_mqtt_msgarrvd(void* context, char* topic, int topic_len, MQTTAsync_message* message);
