// The live feed: the library's one MQTT client for the broker that discovery
// names "ds-live-sub", its connect values, its callbacks, reconnects with
// growing pauses, the subscription requests of the book, and the start
// monitor that vxi_start waits on.
//
// Clients: at most one client is current. vxi_stop (and the end of a polling
// loop) drops it: a dropped client is disconnected, never reconnects, posts
// no event, subscribes nothing and wakes no vxi_start; a background thread
// destroys its handle once no callback of it can run any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>

// Makes the client when none is current and starts a connect attempt (an
// existing client that is connected or connecting is left alone; a connected
// one counts as a success for a waiting vxi_start). 0, the address lookup's
// code, or 1200 when no client could be made or no attempt started.
int vxi_connect();
// Drops the current client (see above). 0 when none was current, else the
// result of the disconnect request.
int _vxi_destroy_connection();

// The client identifier of the process: a version 4 UUID as 32 lower-case
// hexadecimal digits, made once.
const std::string& get_mqtt_client_id();
// The MQTT user name, built from the SDK identity at the first connect
// attempt of the process and kept; "" before that attempt.
std::string get_mqtt_user_name();

// Subscription requests on the current client (caller's thread).
// Sends one request for the topics when the client is connected; false when
// there is no client or the client refused the request (the book keeps the
// topics, so the next connect subscribes them).
bool live_subscribe_topics(const std::list<std::string>& topics);
// Results of live_unsubscribe_topics.
enum class LiveRequest { sent, no_client, not_connected, refused };
LiveRequest live_unsubscribe_topics(const std::list<std::string>& topics);

// Pause before the next connect attempt after `failures` failed attempts in a
// row: none after the first, then growing up to a few seconds.
std::chrono::milliseconds reconnect_pause(int failures);

// Start monitor of vxi_start.
void start_monitor_begin();                      // result 1200, a start in progress
void start_monitor_end();                        // no start in progress
bool start_monitor_wait(std::chrono::milliseconds timeout);  // true once connected
void report_start_success();                     // the current client connected

// Subscriptions (vxcsdk_subscribe.cpp).
// "<n>m" becomes "<n*60>s"; any other frequency text is returned unchanged.
std::string convert_frequency_unit(const char* frequency);
// Drops every recorded topic on the broker: 0, or -1 when the client refused.
int unsubscribe_all_topic();

// Polling threads of vxi_start still running (vxcsdk_lifecycle.cpp).
int live_start_loops_running();

// For tests and diagnostics: clients whose handles still exist (the current
// one and dropped ones not yet destroyed), and a wait until every dropped
// client is destroyed and the background thread has ended.
size_t live_client_count();
bool live_wait_idle(std::chrono::milliseconds timeout);
