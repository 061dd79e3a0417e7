// The live feed (see vxcsdk_live.h for what it does).
//
// Locks, outermost first: a thread holding one of them takes only locks
// further down this list. vxi_connect and drop_feeds_up_to run under the
// lifecycle lock (vxcsdk_lifecycle.cpp), which comes before all of them. The
// client library is called with at most a feed's gate (shared) and
// pump_mutex held. Its failure callbacks may run under its
// own lock, so they call nothing of it (SendNext).
//   CLiveFeed::gate (shared_mutex)      callbacks of the feed's handles act
//       holding it shared; drop() takes it exclusively, alone, so that no
//       callback acts once the feed is dropped.
//   CLiveClient::gate (shared_mutex)    message arrivals hold it shared while
//       they post; drop() takes it exclusively, alone, for the last handle.
//   CLiveFeed::pump_mutex               one thread sends queued requests at a
//       time (tried, never waited for).
//   g_channel_mutex                     the subscription book's changes and
//       the request queue of the current connection (CLiveFeed's `online`,
//       `connection`, `channel_client`, `requests`, `in_flight`).
//   CLiveService::mutex                 the background thread's tasks and
//       retired handles; its shut_down takes g_current_mutex under it.
//   g_current_mutex                     g_current_feed.
//   CLiveFeed::state_mutex              the feed's connection state: its
//       current handle, connecting / connected, failures, the attempt
//       ticket, and each handle's Announcement.
//   g_handle_lifecycle_mutex            creating and destroying handles never
//       overlap; held around the client library's create and destroy.
//   ClientRegistry::mutex (shared)      the handles by number.
//   g_monitor_start, g_user_name_mutex, the book's own lock and the event
//       queue's lock are innermost: nothing is taken under them.
// g_callbacks_under_way and g_process_ending (ExitGate) are atomics, not
// locks: the end of the process waits for the callbacks under way.
#include "vxcsdk_live.h"

#include "config.h"
#include "live_topic_requests.h"
#include "log.h"
#include "sole.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"
#include "vxcsdk_session.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Callbacks of the client library, defined below.
void on_mqtt_connect(void* context, MQTTAsync_successData* data);
void on_mqtt_connect_failure(void* context, MQTTAsync_failureData* data);
void on_mqtt_connlost(void* context, char* cause);
int on_mqtt_msgarrvd(void* context, char* topic, int topic_len, MQTTAsync_message* message);
void on_mqtt_subcrible(void* context, MQTTAsync_successData* response);
void on_mqtt_subcrible_failure(void* context, MQTTAsync_failureData* failure);
void on_mqtt_unsubscribe(void* context, MQTTAsync_successData* response);
void on_mqtt_unsubscribe_failure(void* context, MQTTAsync_failureData* failure);

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCodeConnectFailed = 1200;
constexpr int kCodeConnectionLost = 1201;
constexpr int kCodeSubscribeFailed = 1202;
constexpr int kGrantedRefused = 0x80;
// The result of a request on a handle that is being destroyed.
constexpr int kHandleGone = MQTTASYNC_DISCONNECTED;
// Requests of a connection waiting for their answer at most. Each holds one
// of the client library's 65535 packet identifiers, and the client library
// looks for a free identifier among the waiting requests, so a book of any
// size goes out in a sliding window: every answer lets the next request go.
constexpr size_t kSubscribeWindow = 512;
// Topics of one unsubscription request at most.
constexpr size_t kUnsubscribeBatch = 1000;
// A request that the client library refused is sent again after this long.
constexpr milliseconds kRefusedRetry(200);
// Rounds of sending one call of CLiveFeed::pump makes at most.
constexpr int kPumpRounds = 4;
// A connection lost within this time of its connect counts as a failed
// attempt for the pause before the next one, so that a broker that accepts
// and drops every connection gets the growing pauses too.
constexpr milliseconds kShortLivedConnection(2000);
// How often the background thread looks again at handles it could not
// destroy yet (still connected, or in use by a call of this library).
constexpr milliseconds kServiceTick(10);
// A new attempt waits at most this long for retired handles to be destroyed:
// the client library's threads start afresh, and see the new connection at
// once, only when no handle of the process is left.
constexpr milliseconds kRetiredWait(2000);

// Creating and destroying handles never overlap: destroying the last handle
// stops the client library's threads, which must not race a new handle. (Lock
// order: top of the file.)
std::mutex g_handle_lifecycle_mutex;

// Orders changes of the book with the connect callback's read of it, and
// guards the request queue of the current connection (CLiveFeed's channel
// members). Never held while calling the client library. (Lock order: top of
// the file.)
std::mutex g_channel_mutex;

std::atomic<live_subscribe_hook> g_subscribe_hook{nullptr};
std::atomic<live_callback_hook> g_callback_hook{nullptr};

// Callbacks of the client library under way, and whether the process is
// ending: from then on a callback returns at once, so that none of them runs
// while the process destroys what they use. Plain atomics, which the end of
// the process leaves alone.
std::atomic<int> g_callbacks_under_way{0};
std::atomic<bool> g_process_ending{false};
thread_local int t_callbacks_on_this_thread = 0;

// Counts a callback (or the drop at the end of a polling loop) as under way
// for the end of the process; open() is false once the process is ending.
class ExitGate {
public:
    ExitGate() {
        g_callbacks_under_way.fetch_add(1);
        ++t_callbacks_on_this_thread;
        open_ = !g_process_ending.load();
    }
    ~ExitGate() {
        --t_callbacks_on_this_thread;
        g_callbacks_under_way.fetch_sub(1);
    }
    ExitGate(const ExitGate&) = delete;
    ExitGate& operator=(const ExitGate&) = delete;
    bool open() const { return open_; }

private:
    bool open_ = false;
};

void run_callback_hook(LiveCallbackPoint point, void* context) {
    if (const live_callback_hook hook = g_callback_hook.load()) hook(point, context);
}

class CLiveFeed;

// ---- Announcing a connection -------------------------------------------------
// The connect callback announces a connection ("md-connected" and the
// requests of the book); a loss that the client library reports meanwhile, on
// another of its threads, waits for the announcement and is reported by the
// connect callback after it, so "md-disconnected" always follows the
// "md-connected" of its connection. One state per handle, guarded by the
// feed's state_mutex:
//
//   state         connect success              loss reported
//   none          -> announcing, announces     a failed attempt (1200)
//   announcing    ignored                      -> loss_pending
//   loss_pending  ignored                      ignored (noted already)
//   announced     ignored                      1201, "md-disconnected"
//
// When the connect callback has announced: announcing -> announced, and
// loss_pending -> announced, after which it reports the loss itself.
enum class Announcement { none, announcing, loss_pending, announced };

// A connect success: whether it announces the connection.
bool begin_announcing(Announcement& state) {
    if (state != Announcement::none) return false;
    state = Announcement::announcing;
    return true;
}

// The announcement is done: whether a loss came meanwhile.
bool end_announcing(Announcement& state) {
    const bool lost_meanwhile = state == Announcement::loss_pending;
    state = Announcement::announced;
    return lost_meanwhile;
}

// A loss: whether it waits for the announcement under way.
bool defer_loss(Announcement& state) {
    if (state != Announcement::announcing && state != Announcement::loss_pending) return false;
    state = Announcement::loss_pending;
    return true;
}

// ---- One handle of the client library ------------------------------------------
// One connect attempt and, when it succeeds, its connection.

//
// The client library hands its callbacks the number of the handle (see
// ClientRegistry), never a pointer to this object, so the object's lifetime
// depends on no timing: a callback holds the object while it runs, and a
// callback that comes after the handle was destroyed finds nothing.

class CLiveClient {
public:
    CLiveClient(MQTTAsync client, std::shared_ptr<CLiveFeed> owner);

    // Runs call(handle) unless the handle is being destroyed; false then. For
    // calls from threads of this library and from callbacks of the handle.
    template <typename Call>
    bool use(Call call);
    // Destroys the handle once it is disconnected and no call of this
    // library uses it; true once destroyed. Background thread only; the
    // handle is retired or dropped.
    bool try_destroy();
    // What the client library hands the callbacks of this handle.
    void* context() const;

    const uint64_t number;
    std::atomic<MQTTAsync> handle;
    const std::shared_ptr<CLiveFeed> feed;
    // Message callbacks act while holding it shared; dropping the feed takes
    // it exclusively, so nothing is posted after vxi_stop returned.
    std::shared_mutex gate;
    // Retired (its attempt failed or its connection was lost) or dropped: its
    // callbacks do nothing any more.
    std::atomic<bool> dropped{false};
    // Guarded by the feed's state_mutex (see Announcement).
    Announcement announcement = Announcement::none;

private:
    std::atomic<int> users{0};
    std::atomic<bool> destroying{false};
    Clock::time_point last_disconnect_request{};  // background thread only
};

// The handles of the client library that are not destroyed, by number. A
// callback looks its handle up here and holds it while it runs; a handle
// leaves once the client library has destroyed it, so a callback that comes
// later (however late) finds nothing and does nothing. Never destroyed:
// callbacks may still come while the process ends.
class ClientRegistry {
public:
    void add(const std::shared_ptr<CLiveClient>& client) {
        std::unique_lock<std::shared_mutex> lock(mutex);
        clients[client->number] = client;
    }
    // By the context a callback of the handle is given (CLiveClient::context).
    std::shared_ptr<CLiveClient> find(void* context) {
        return find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
    }
    std::shared_ptr<CLiveClient> find(uint64_t number) {
        std::shared_lock<std::shared_mutex> lock(mutex);
        auto found = clients.find(number);
        return found != clients.end() ? found->second : nullptr;
    }
    void remove(uint64_t number) {
        std::shared_ptr<CLiveClient> leaving;  // released outside the lock
        std::unique_lock<std::shared_mutex> lock(mutex);
        auto found = clients.find(number);
        if (found == clients.end()) return;
        leaving.swap(found->second);
        clients.erase(found);
    }

private:
    std::shared_mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<CLiveClient>> clients;
};

ClientRegistry& client_registry() {
    static ClientRegistry* const registry = new ClientRegistry;
    return *registry;
}

std::atomic<uint64_t> g_last_client_number{0};

CLiveClient::CLiveClient(MQTTAsync client, std::shared_ptr<CLiveFeed> owner)
    : number(g_last_client_number.fetch_add(1) + 1), handle(client), feed(std::move(owner)) {}

void* CLiveClient::context() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(number)); }

// The context of one request the client library took; it owns the request's
// topic array (a single topic for a subscription).
struct SubscribeContext {
    uint64_t client = 0;      // number of the handle the request was sent on
    uint64_t connection = 0;  // the feed's connection the request was sent on
    uint64_t serial = 0;      // a subscription's number (TopicRequest::serial)
    char** topics = nullptr;
    int count = 0;
    ~SubscribeContext() { CSubscribeManage::free_topics(topics, count); }
};

// ---- The feed --------------------------------------------------------------------
// The connection to the broker from vxi_connect to vxi_stop: connect
// attempts, each on a fresh handle, and the subscription requests of its
// connections.

class CLiveFeed : public std::enable_shared_from_this<CLiveFeed> {
public:
    CLiveFeed(std::string server_uri, uint64_t of_session) : uri(std::move(server_uri)), session(of_session) {}

    enum class Attempt { started, skipped, refused };
    // Starts a connect attempt on a fresh handle unless the feed is dropped,
    // connecting or connected, or `ticket` is not the latest scheduled
    // attempt (0: any). Never from a callback of the client library. A
    // refusal is reported and retried only when `retry_refusal` is set.
    Attempt start_attempt(uint64_t ticket, bool retry_refusal);
    // Schedules an attempt on the background thread after `pause`; an attempt
    // scheduled earlier and not yet run is dropped.
    void schedule_attempt(milliseconds pause);
    bool connected();
    bool has_client();

    // Callbacks of the feed's handles.
    void connected_on(CLiveClient& client);
    void attempt_failed_on(CLiveClient& client);
    void lost_on(CLiveClient& client);
    void answered(uint64_t connection);
    // Whether the connection a request was sent on is the one that is up.
    bool is_online(uint64_t connection);
    // A subscription that failed without a refusal on a connection that is
    // still up: queued again at the head and sent after kRefusedRetry, while
    // its topic is in the book. Its place in the window is freed already.
    void send_again_later(uint64_t connection, const std::string& topic);
    // The broker refused subscription `serial` of `topic` on `connection`.
    void refused(uint64_t connection, const std::string& topic, uint64_t serial);

    // Sends queued requests while the window allows; a thread that finds
    // another one sending leaves the queue to it. A thread sends for at most
    // kPumpRounds rounds, then leaves what callers keep queueing to the
    // background thread: a callback of the client library must return, or
    // the client library handles nothing else (not even a lost connection).
    void pump();
    // Has the background thread pump after `delay`.
    void pump_from_background(milliseconds delay);
    // Drops the feed (see the header). The disconnect's result.
    int drop();
    // At unload: whatever the client library still calls back finds nothing
    // to do.
    void abandon();

    const std::string uri;
    const uint64_t session;  // the session that owns the feed
    // Callbacks other than message arrival act while holding it shared;
    // drop() takes it exclusively.
    std::shared_mutex gate;
    std::atomic<bool> dropped{false};

    // The channel, guarded by g_channel_mutex. `online` from the connect
    // callback, which marks the whole book, to the loss of the connection.
    bool online = false;
    uint64_t connection = 0;  // number of the latest connection
    std::shared_ptr<CLiveClient> channel_client;
    TopicRequests requests{g_subscribe_manage};
    size_t in_flight = 0;

private:
    void subscribe_all_data_topic(const std::shared_ptr<CLiveClient>& client);
    // Ends the connection (or attempt) of the feed's current handle when the
    // client library reported it lost; while its connect callback announces
    // it, only notes the loss for that callback. The caller holds the gate
    // shared.
    void end_connection(CLiveClient& lost_client);
    void go_offline();
    void report_failed_attempt(int failures);
    void send_queued();
    // Takes the handle away from the feed if it is still the feed's current
    // one and neither is dropped; the feed is then neither connecting nor
    // connected. Null otherwise. With state_mutex held.
    std::shared_ptr<CLiveClient> detach_current(CLiveClient& which);

    // Connection state.
    std::mutex state_mutex;
    std::shared_ptr<CLiveClient> client;  // the attempt's or the connection's handle
    bool connecting = false;
    bool is_connected = false;
    int failures = 0;  // failed attempts in a row
    Clock::time_point connected_at{};
    uint64_t attempt_ticket = 0;

    std::mutex pump_mutex;
    std::atomic<bool> pump_wanted{false};
};

// ---- Background thread: delayed connect attempts and request retries, and
// the destruction of retired and dropped handles. It runs only while it has
// work.

class CLiveService {
public:
    enum class Task { attempt, pump };

    // At the end of the process: from now on nothing is scheduled or buried,
    // whatever the client library still calls back finds nothing to do, and
    // the background thread ends.
    void shut_down();
    void schedule(const std::shared_ptr<CLiveFeed>& feed, Task task, uint64_t ticket, milliseconds delay);
    void bury(const std::shared_ptr<CLiveClient>& client);
    // Waits until every retired or dropped handle is destroyed, at most until
    // `deadline`; the calling thread's idle hook runs meanwhile and can cut
    // the wait short (`cut_short`).
    bool wait_buried(Clock::time_point deadline, bool& cut_short);
    bool wait_idle(milliseconds timeout);
    size_t buried_count();

private:
    struct Scheduled {
        std::weak_ptr<CLiveFeed> feed;
        Task task;
        uint64_t ticket;
        Clock::time_point first_due;
    };

    void ensure_thread();
    void loop();
    void destroy_buried(std::unique_lock<std::mutex>& lock);
    void run(const Scheduled& scheduled, bool handles_left, std::vector<Scheduled>& postponed);

    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    bool thread_running = false;
    bool shutting_down = false;
    std::multimap<Clock::time_point, Scheduled> tasks;
    std::vector<std::shared_ptr<CLiveClient>> graveyard;
};

// Process-wide state of the live module, never destroyed (the rule at
// CNeverDestroyed, vxcsdk.h): callers' threads and the client library's
// threads may still use it while the process ends. The end of the process
// ends the background thread instead (live_quiet_for_exit).
std::once_flag g_mqtt_client_id_once;
CNeverDestroyed<std::string> g_mqtt_client_id_storage VXDATA_INIT_ORDER(VXDATA_ORDER_MQTT_CLIENT_ID);
std::string& g_mqtt_client_id = g_mqtt_client_id_storage.object;
std::once_flag g_user_name_once;
std::mutex g_user_name_mutex;
// The MQTT user name; guarded by g_user_name_mutex.
CNeverDestroyed<std::string> g_sdk_info_storage;
std::string& g_sdk_info = g_sdk_info_storage.object;
std::mutex g_current_mutex;
CNeverDestroyed<std::shared_ptr<CLiveFeed>> g_current_feed_storage;
std::shared_ptr<CLiveFeed>& g_current_feed = g_current_feed_storage.object;
CNeverDestroyed<CLiveService> g_live_service_storage;
CLiveService& g_live_service = g_live_service_storage.object;

std::shared_ptr<CLiveFeed> current_feed() {
    std::lock_guard<std::mutex> lock(g_current_mutex);
    return g_current_feed;
}

// ---- Connect values -----------------------------------------------------------

const std::string& user_name_for_attempt() {
    std::call_once(g_user_name_once, [] {
        CSdkIdentity id = get_sdk_identity();
        std::string name = "sdk-lang=" + id.language + "|sdk-version=" + id.version +
                           "|sdk-arch=" + id.arch + "|sdk-os=" + id.os;
        std::lock_guard<std::mutex> lock(g_user_name_mutex);
        g_sdk_info = std::move(name);
    });
    return g_sdk_info;  // written once, before any reader gets here
}

// Discovers when needed: never under the lifecycle lock.
int live_broker_address(std::string& address) { return g_config.get_data_server_addr("ds-live-sub", address); }

std::string live_password() { return g_config.auth_token(); }

std::shared_ptr<CLiveClient> create_mqtt_client(const std::shared_ptr<CLiveFeed>& feed) {
    std::lock_guard<std::mutex> lifecycle(g_handle_lifecycle_mutex);
    note_library_in_use();  // the client library's threads start with the connect
    MQTTAsync handle = nullptr;
    int rc = MQTTAsync_create(&handle, feed->uri.c_str(), get_mqtt_client_id().c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                              nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("cannot create the live client for " + feed->uri + ", return code " + std::to_string(rc));
        if (handle != nullptr) MQTTAsync_destroy(&handle);
        return nullptr;
    }
    auto client = std::make_shared<CLiveClient>(handle, feed);
    client_registry().add(client);
    rc = MQTTAsync_setCallbacks(handle, client->context(), on_mqtt_connlost, on_mqtt_msgarrvd, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("cannot set the callbacks of the live client, return code " + std::to_string(rc));
        MQTTAsync_destroy(&handle);
        client_registry().remove(client->number);
        return nullptr;
    }
    return client;
}

// Starts the connect of a fresh handle: the client library's result.
int connect_mqtt_client(CLiveClient& client) {
    const std::string& user_name = user_name_for_attempt();
    const std::string password = live_password();

    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.struct_version = 5;
    options.keepAliveInterval = 20;
    options.cleansession = 1;
    options.maxInflight = 10;
    options.username = user_name.c_str();
    options.password = password.c_str();
    options.connectTimeout = 5;
    options.onSuccess = on_mqtt_connect;
    options.onFailure = on_mqtt_connect_failure;
    options.context = client.context();
    options.automaticReconnect = 0;
    // MQTT 3.1.1, the version the client library's default choice tries
    // first. With the default choice the client library, on losing an
    // established connection, also queues a connect of its own with MQTT 3.1,
    // the password of the earlier attempt and no callbacks, and a refused
    // attempt would be tried twice.
    options.MQTTVersion = MQTTVERSION_3_1_1;

    int rc = kHandleGone;
    client.use([&](MQTTAsync handle) { rc = MQTTAsync_connect(handle, &options); });
    return rc;
}

// A handle that is done with: its callbacks do nothing from now on, and the
// background thread destroys it.
void retire(const std::shared_ptr<CLiveClient>& client) {
    if (!client) return;
    client->dropped = true;
    g_live_service.bury(client);
}

// The ERROR line and the "error" event of a topic the broker refused.
void report_refused_topic(const std::string& symbol) {
    log_error("订阅失败:" + symbol);
    post_error_event(kCodeSubscribeFailed, "subscribe " + symbol + " fail");
}

int call_subscribe(MQTTAsync handle, int count, char* const* topics, const int* qos,
                   MQTTAsync_responseOptions* options) {
    live_subscribe_hook hook = g_subscribe_hook.load();
    if (hook != nullptr && count > 0) {
        const int refusal = hook(topics[0]);
        if (refusal != 0) return refusal;
    }
    return MQTTAsync_subscribeMany(handle, count, topics, qos, options);
}

// Hands one request to the client library: its result.
int send_request(CLiveClient& target, uint64_t connection, const TopicRequest& request) {
    auto context = std::make_unique<SubscribeContext>();
    context->client = target.number;
    context->connection = connection;
    context->serial = request.serial;
    context->count = static_cast<int>(request.topics.size());
    context->topics = CSubscribeManage::to_topics_array(request.topics);

    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.struct_version = 0;
    options.context = context.get();
    int rc = kHandleGone;
    if (request.subscribe) {
        std::vector<int> qos(request.topics.size());
        CSubscribeManage::to_qos_list(qos.data(), 0, context->count);
        options.onSuccess = on_mqtt_subcrible;
        options.onFailure = on_mqtt_subcrible_failure;
        target.use([&](MQTTAsync handle) {
            rc = call_subscribe(handle, context->count, context->topics, qos.data(), &options);
        });
    } else {
        options.onSuccess = on_mqtt_unsubscribe;
        options.onFailure = on_mqtt_unsubscribe_failure;
        target.use([&](MQTTAsync handle) {
            rc = MQTTAsync_unsubscribeMany(handle, context->count, context->topics, &options);
        });
    }
    if (rc == MQTTASYNC_SUCCESS) context.release();  // the request's callback releases it
    return rc;
}

}  // namespace

// ---- Callbacks of the client library --------------------------------------------
// Each runs on a thread of the client library, catches everything, and does
// nothing for a retired or dropped handle.

void on_mqtt_connect(void* context, MQTTAsync_successData* /*data*/) {
    ExitGate gate;
    if (!gate.open()) return;
    run_callback_hook(LiveCallbackPoint::connect_entered, context);
    try {
        if (std::shared_ptr<CLiveClient> client = client_registry().find(context)) client->feed->connected_on(*client);
    } catch (...) {
    }
}

void on_mqtt_connect_failure(void* context, MQTTAsync_failureData* /*data*/) {
    ExitGate gate;
    if (!gate.open()) return;
    try {
        if (std::shared_ptr<CLiveClient> client = client_registry().find(context)) {
            client->feed->attempt_failed_on(*client);
        }
    } catch (...) {
    }
}

void on_mqtt_connlost(void* context, char* /*cause*/) {
    ExitGate gate;
    if (!gate.open()) return;
    try {
        if (std::shared_ptr<CLiveClient> client = client_registry().find(context)) client->feed->lost_on(*client);
    } catch (...) {
    }
}

namespace {

// Queues a tick or a bar that arrived on a handle's connection; nothing once
// the handle is dropped or destroyed.
void post_arrived_message(void* context, const char* topic, int topic_len, const MQTTAsync_message* message) {
    const std::shared_ptr<CLiveClient> client = client_registry().find(context);
    if (!client) return;
    std::shared_lock<std::shared_mutex> client_gate(client->gate);
    if (client->dropped || topic == nullptr || message == nullptr) return;
    // Searched in place: this runs once per tick on the receive thread.
    const size_t length = topic_len > 0 ? static_cast<size_t>(topic_len) : std::strlen(topic);
    auto topic_has = [&](const char* part) { return memmem(topic, length, part, std::strlen(part)) != nullptr; };
    const char* type = nullptr;
    if (topic_has("data.api.Tick")) {
        type = "data.api.Tick";
    } else if (topic_has("data.api.Bar")) {
        type = "data.api.Bar";
    }
    if (type != nullptr) {
        const int len = message->payloadlen > 0 && message->payload != nullptr ? message->payloadlen : 0;
        post_back_live_message(type, message->payload, len);
    }
}

}  // namespace

int on_mqtt_msgarrvd(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    ExitGate gate;
    if (gate.open()) {
        run_callback_hook(LiveCallbackPoint::message_entered, context);
        try {
            post_arrived_message(context, topic, topic_len, message);
        } catch (...) {
        }
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

namespace {

// How the requests queued behind an answer are sent: on the answer's thread,
// or by the background thread. The client library may call a failure
// callback with its own lock held, and a call into it from there would
// release that lock under its feet.
enum class SendNext { here, from_background };

// The common part of the answers to a request: the context goes with the
// call, an answer for a dropped feed or handle is ignored, the answer frees
// its place in the window for the requests queued behind it, and `report`
// (called with the feed's gate held) says what the answer means.
template <typename Report>
void on_request_answered(void* context, SendNext send_next, Report report) {
    std::unique_ptr<SubscribeContext> request(static_cast<SubscribeContext*>(context));
    ExitGate gate;
    if (!gate.open()) return;
    try {
        const std::shared_ptr<CLiveClient> client = client_registry().find(request->client);
        if (!client) return;
        CLiveFeed& feed = *client->feed;
        {
            std::shared_lock<std::shared_mutex> feed_gate(feed.gate);
            if (feed.dropped || client->dropped) return;
            feed.answered(request->connection);
            report(feed, *request);
        }
        if (send_next == SendNext::here) {
            feed.pump();
        } else {
            feed.pump_from_background(milliseconds(0));
        }
    } catch (...) {
    }
}

}  // namespace

// One topic per request, so the broker's answer is read from alt.qos alone:
// the client library puts a single return code there and fills alt.qosList
// (a pointer in the same union) only when a broker sends more codes than the
// request had topics.
void on_mqtt_subcrible(void* context, MQTTAsync_successData* response) {
    on_request_answered(context, SendNext::here, [response](CLiveFeed& feed, const SubscribeContext& request) {
        log_info("subscribe msg successful!");
        if (request.count != 1) return;
        const std::string symbol = CSubscribeManage::get_symbol_from_topic(request.topics[0]);
        const int granted = response != nullptr ? response->alt.qos : 0;
        if (granted == kGrantedRefused) {
            feed.refused(request.connection, request.topics[0], request.serial);
            report_refused_topic(symbol);
        } else {
            log_info("成功订阅:" + symbol);
        }
    });
}

namespace {

// Whether a subscription request failed because its connection went away:
// the client library ends the requests under way with "interrupted" when the
// connection is lost and refuses to go on with them once it is not
// connected, and any failure that comes after the feed has left that
// connection has the same cause.
bool failed_with_its_connection(CLiveFeed& feed, uint64_t connection, int code) {
    return code == MQTTASYNC_OPERATION_INCOMPLETE || code == MQTTASYNC_DISCONNECTED || !feed.is_online(connection);
}

}  // namespace

// How a failed subscription request is reported:
// - the broker refused it (the client library hands on its SUBACK code 128
//   here for a one-topic request): "1202|subscribe <symbol> fail", as for a
//   refused topic in a successful answer; a request of several topics that
//   the broker refused: "1202|subscribe fail";
// - its connection went away: not reported (the loss is, as 1201); the next
//   connect requests the whole book again;
// - anything else, on a connection that is still up: not refused either; an
//   ERROR line, and the request is sent again shortly.
void on_mqtt_subcrible_failure(void* context, MQTTAsync_failureData* failure) {
    on_request_answered(context, SendNext::from_background, [failure](CLiveFeed& feed, const SubscribeContext& request) {
        const int code = failure != nullptr ? failure->code : MQTTASYNC_FAILURE;
        if (code == kGrantedRefused) {
            if (request.count == 1) {
                feed.refused(request.connection, request.topics[0], request.serial);
                report_refused_topic(CSubscribeManage::get_symbol_from_topic(request.topics[0]));
            } else {
                log_error("subscribe msg fail!");
                post_error_event(kCodeSubscribeFailed, "subscribe fail");
            }
            return;
        }
        if (failed_with_its_connection(feed, request.connection, code)) return;
        log_error("a subscription request failed, return code " + std::to_string(code) +
                  "; it is sent again shortly");
        for (int i = 0; i < request.count; ++i) feed.send_again_later(request.connection, request.topics[i]);
    });
}

// Unsubscriptions are not reported; their answers only free the window.
void on_mqtt_unsubscribe(void* context, MQTTAsync_successData* /*response*/) {
    on_request_answered(context, SendNext::here, [](CLiveFeed&, const SubscribeContext&) {});
}

void on_mqtt_unsubscribe_failure(void* context, MQTTAsync_failureData* /*failure*/) {
    on_request_answered(context, SendNext::from_background, [](CLiveFeed&, const SubscribeContext&) {});
}

// ---- CLiveClient ------------------------------------------------------------------

namespace {

template <typename Call>
bool CLiveClient::use(Call call) {
    users.fetch_add(1);
    MQTTAsync client = destroying.load() ? nullptr : handle.load();
    if (client != nullptr) call(client);
    users.fetch_sub(1);
    return client != nullptr;
}

bool CLiveClient::try_destroy() {
    MQTTAsync client = handle.load();
    if (client == nullptr) return true;
    if (users.load() > 0) return false;
    if (MQTTAsync_isConnected(client)) {
        const Clock::time_point now = Clock::now();
        if (now - last_disconnect_request >= std::chrono::seconds(1)) {
            MQTTAsync_disconnect(client, nullptr);
            last_disconnect_request = now;
        }
        return false;
    }
    destroying.store(true);
    if (users.load() > 0) {  // a call of this library began meanwhile
        destroying.store(false);
        return false;
    }
    {
        std::lock_guard<std::mutex> lifecycle(g_handle_lifecycle_mutex);
        // Requests still pending fail here, on this thread, and find the
        // handle retired: their callbacks only release their contexts. A
        // callback of the handle under way on a thread of the client library
        // holds the client library's lock, which the destroy waits for.
        MQTTAsync_destroy(&client);
    }
    handle.store(nullptr);
    // From now on the handle's number finds nothing: a callback that still
    // comes does nothing, and this object goes with its last holder.
    client_registry().remove(number);
    return true;
}

// ---- CLiveFeed ----------------------------------------------------------------------

CLiveFeed::Attempt CLiveFeed::start_attempt(uint64_t ticket, bool retry_refusal) {
    {
        std::lock_guard<std::mutex> state(state_mutex);
        if (dropped || connecting || is_connected) return Attempt::skipped;
        if (ticket != 0 && ticket != attempt_ticket) return Attempt::skipped;
        connecting = true;
    }
    std::shared_ptr<CLiveClient> fresh = create_mqtt_client(shared_from_this());
    bool abandoned = false;
    if (fresh) {
        std::lock_guard<std::mutex> state(state_mutex);
        if (dropped) {
            abandoned = true;  // drop() ran meanwhile and found no handle
        } else {
            client = fresh;
        }
    }
    if (abandoned) {
        retire(fresh);
        return Attempt::skipped;
    }
    int rc = MQTTASYNC_FAILURE;
    if (fresh) {
        rc = connect_mqtt_client(*fresh);
        if (rc == MQTTASYNC_SUCCESS) return Attempt::started;
        // A stop dropped the feed (and its fresh handle) meanwhile.
        if (dropped) return Attempt::skipped;
        std::printf("Failed to start connect, return code %d\n", rc);
        std::fflush(stdout);
    }
    // No attempt runs: counted as a failed one.
    int count;
    std::shared_ptr<CLiveClient> refused;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        connecting = false;
        if (fresh && client == fresh) refused.swap(client);
        count = ++failures;
    }
    retire(refused);
    if (retry_refusal) {
        std::shared_lock<std::shared_mutex> callbacks(gate);
        if (!dropped) report_failed_attempt(count);
    }
    return Attempt::refused;
}

void CLiveFeed::schedule_attempt(milliseconds pause) {
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        ticket = ++attempt_ticket;
    }
    g_live_service.schedule(shared_from_this(), CLiveService::Task::attempt, ticket, pause);
}

bool CLiveFeed::connected() {
    std::lock_guard<std::mutex> state(state_mutex);
    return is_connected;
}

bool CLiveFeed::has_client() {
    std::lock_guard<std::mutex> state(state_mutex);
    return client != nullptr;
}

void CLiveFeed::connected_on(CLiveClient& connected_client) {
    std::shared_lock<std::shared_mutex> callbacks(gate);
    std::shared_ptr<CLiveClient> current;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        if (!dropped && !connected_client.dropped && client.get() == &connected_client &&
            begin_announcing(connected_client.announcement)) {
            current = client;
            connecting = false;
            is_connected = true;
            connected_at = Clock::now();
        }
    }
    if (!current) {
        // An attempt that was under way when the feed was dropped, or whose
        // loss came first: leave the broker at once, the identifier belongs
        // to the feed's successor.
        connected_client.use([](MQTTAsync handle) { MQTTAsync_disconnect(handle, nullptr); });
        return;
    }
    run_callback_hook(LiveCallbackPoint::connect_announcing, connected_client.context());
    log_info("connect live server successful!");
    subscribe_all_data_topic(current);
    post_back_single_live_message("md-connected", nullptr, 0);
    report_start_success();
    bool lost_meanwhile;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        lost_meanwhile = end_announcing(connected_client.announcement);
    }
    // A loss reported while the connection was announced: reported now, after
    // "md-connected".
    if (lost_meanwhile) end_connection(connected_client);
}

std::shared_ptr<CLiveClient> CLiveFeed::detach_current(CLiveClient& which) {
    std::shared_ptr<CLiveClient> detached;
    if (dropped || which.dropped || client.get() != &which) return detached;
    detached.swap(client);
    connecting = false;
    is_connected = false;
    return detached;
}

void CLiveFeed::attempt_failed_on(CLiveClient& failed_client) {
    std::shared_lock<std::shared_mutex> callbacks(gate);
    std::shared_ptr<CLiveClient> failed;
    int count;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        failed = detach_current(failed_client);
        if (!failed) return;
        count = ++failures;
    }
    retire(failed);
    report_failed_attempt(count);
}

void CLiveFeed::lost_on(CLiveClient& lost_client) {
    std::shared_lock<std::shared_mutex> callbacks(gate);
    end_connection(lost_client);
}

void CLiveFeed::end_connection(CLiveClient& lost_client) {
    std::shared_ptr<CLiveClient> lost;
    bool announced;
    int count;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        if (defer_loss(lost_client.announcement)) return;
        announced = lost_client.announcement == Announcement::announced;
        lost = detach_current(lost_client);
        if (!lost) return;
        const bool short_lived = Clock::now() - connected_at < kShortLivedConnection;
        failures = !announced || short_lived ? failures + 1 : 0;
        count = failures;
    }
    if (!announced) {
        // Lost before its connect callback announced it: for the caller the
        // connection was never made, so it is reported as a failed attempt,
        // and "md-disconnected" only ever follows an "md-connected".
        retire(lost);
        report_failed_attempt(count);
        return;
    }
    go_offline();
    retire(lost);
    post_error_code_event(kCodeConnectionLost);
    post_back_single_live_message("md-disconnected", nullptr, 0);
    schedule_attempt(reconnect_pause(count));
}

// One ERROR line and one "error" event per failed attempt, then the next
// attempt after its pause. The caller holds the gate shared.
void CLiveFeed::report_failed_attempt(int count) {
    log_error("connect live server fail, start connect to msg server ...");
    post_error_code_event(kCodeConnectFailed);
    schedule_attempt(reconnect_pause(count));
}

void CLiveFeed::subscribe_all_data_topic(const std::shared_ptr<CLiveClient>& connected_client) {
    {
        std::lock_guard<std::mutex> lock(g_channel_mutex);
        online = true;
        ++connection;
        channel_client = connected_client;
        in_flight = 0;
        requests.start_connection(g_subscribe_manage.topic_list());
    }
    pump();
}

void CLiveFeed::go_offline() {
    std::lock_guard<std::mutex> lock(g_channel_mutex);
    online = false;
    channel_client.reset();
    in_flight = 0;
    requests.clear();
}

void CLiveFeed::answered(uint64_t number) {
    std::lock_guard<std::mutex> lock(g_channel_mutex);
    if (number == connection && in_flight > 0) --in_flight;
}

bool CLiveFeed::is_online(uint64_t number) {
    std::lock_guard<std::mutex> lock(g_channel_mutex);
    return online && number == connection;
}

void CLiveFeed::send_again_later(uint64_t number, const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(g_channel_mutex);
        // Sent again only while the book wants it (decided when it is sent);
        // a new connection requests the whole book.
        if (dropped || !online || number != connection) return;
        requests.retry_first(topic);
    }
    pump_from_background(kRefusedRetry);
}

void CLiveFeed::refused(uint64_t number, const std::string& topic, uint64_t serial) {
    std::lock_guard<std::mutex> lock(g_channel_mutex);
    if (online && number == connection) requests.refused(topic, serial);
}

void CLiveFeed::pump() {
    pump_wanted.store(true);
    for (int round = 0; pump_wanted.load(); ++round) {
        std::unique_lock<std::mutex> pumping(pump_mutex, std::try_to_lock);
        if (!pumping.owns_lock()) return;  // its holder sends what was queued
        if (round == kPumpRounds) {
            pump_from_background(milliseconds(0));
            return;
        }
        pump_wanted.store(false);
        send_queued();
    }
}

void CLiveFeed::pump_from_background(milliseconds delay) {
    g_live_service.schedule(shared_from_this(), CLiveService::Task::pump, 0, delay);
}

void CLiveFeed::send_queued() {
    for (;;) {
        TopicRequest request;
        std::shared_ptr<CLiveClient> target;
        uint64_t number;
        {
            std::lock_guard<std::mutex> lock(g_channel_mutex);
            if (dropped || !online || in_flight >= kSubscribeWindow) return;
            if (!requests.next(request, kUnsubscribeBatch)) return;
            target = channel_client;
            number = connection;
            ++in_flight;
        }
        const int rc = send_request(*target, number, request);
        if (rc == MQTTASYNC_SUCCESS) continue;
        {
            std::lock_guard<std::mutex> lock(g_channel_mutex);
            if (number != connection || !online) continue;  // a new connection requests the whole book
            --in_flight;
            // Not connected any more: the connection-lost callback is on its
            // way, and the next connect requests the whole book.
            if (rc == MQTTASYNC_DISCONNECTED) return;
            requests.put_back(request);
        }
        log_error("the client library refused a subscription request, return code " + std::to_string(rc) +
                  "; it is sent again shortly");
        pump_from_background(kRefusedRetry);
        return;
    }
}

int CLiveFeed::drop() {
    dropped = true;
    { std::unique_lock<std::shared_mutex> wait_for_callbacks(gate); }
    std::shared_ptr<CLiveClient> last;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        last.swap(client);
        connecting = false;
        is_connected = false;
    }
    go_offline();
    if (!last) return 0;
    last->dropped = true;
    { std::unique_lock<std::shared_mutex> wait_for_messages(last->gate); }
    int rc = 0;
    last->use([&](MQTTAsync handle) { rc = MQTTAsync_disconnect(handle, nullptr); });
    g_live_service.bury(last);
    return rc;
}

void CLiveFeed::abandon() {
    dropped = true;
    std::lock_guard<std::mutex> state(state_mutex);
    if (client) client->dropped = true;
}

// ---- CLiveService ------------------------------------------------------------------

void CLiveService::shut_down() {
    std::unique_lock<std::mutex> lock(mutex);
    if (shutting_down) return;
    shutting_down = true;
    // The process is going away: whatever the client library still calls
    // back must find nothing to do.
    for (auto& client : graveyard) client->dropped = true;
    {
        std::lock_guard<std::mutex> current(g_current_mutex);
        if (g_current_feed) g_current_feed->abandon();
    }
    changed.notify_all();
    lock.unlock();
    if (thread.joinable()) thread.join();
}

void CLiveService::ensure_thread() {
    if (thread_running || shutting_down) return;
    if (thread.joinable()) thread.join();  // it has left its loop already
    note_library_in_use();
    thread = std::thread(&CLiveService::loop, this);
    thread_running = true;
}

void CLiveService::schedule(const std::shared_ptr<CLiveFeed>& feed, Task task, uint64_t ticket,
                            milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex);
    if (shutting_down) return;
    const Clock::time_point due = Clock::now() + delay;
    tasks.emplace(due, Scheduled{feed, task, ticket, due});
    ensure_thread();
    changed.notify_all();
}

void CLiveService::bury(const std::shared_ptr<CLiveClient>& client) {
    std::lock_guard<std::mutex> lock(mutex);
    if (shutting_down) return;
    graveyard.push_back(client);
    ensure_thread();
    changed.notify_all();
}

bool CLiveService::wait_buried(Clock::time_point deadline, bool& cut_short) {
    std::unique_lock<std::mutex> lock(mutex);
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return wait_running_idle_hook(changed, lock, std::max(left, milliseconds(0)),
                                  [this] { return graveyard.empty(); }, &cut_short);
}

bool CLiveService::wait_idle(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return graveyard.empty() && !thread_running; });
}

size_t CLiveService::buried_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return graveyard.size();
}

// Destroys what can be destroyed; called and returns with the lock held.
void CLiveService::destroy_buried(std::unique_lock<std::mutex>& lock) {
    if (graveyard.empty()) return;
    std::vector<std::shared_ptr<CLiveClient>> buried = graveyard;
    lock.unlock();
    std::vector<CLiveClient*> destroyed;
    for (auto& client : buried) {
        if (client->try_destroy()) destroyed.push_back(client.get());
    }
    lock.lock();
    if (destroyed.empty()) return;
    graveyard.erase(std::remove_if(graveyard.begin(), graveyard.end(),
                                   [&](const std::shared_ptr<CLiveClient>& c) {
                                       return std::find(destroyed.begin(), destroyed.end(), c.get()) !=
                                              destroyed.end();
                                   }),
                    graveyard.end());
    // The last references of destroyed handles (and of their feeds) go with
    // `buried`, outside the lock.
    lock.unlock();
    buried.clear();
    lock.lock();
    changed.notify_all();
}

void CLiveService::run(const Scheduled& scheduled, bool handles_left, std::vector<Scheduled>& postponed) {
    std::shared_ptr<CLiveFeed> feed = scheduled.feed.lock();
    if (!feed || feed->dropped) return;
    if (scheduled.task == Task::pump) {
        feed->pump();
        return;
    }
    if (handles_left && Clock::now() - scheduled.first_due < kRetiredWait) {
        postponed.push_back(scheduled);
        return;
    }
    feed->start_attempt(scheduled.ticket, true);
}

void CLiveService::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!shutting_down && !(tasks.empty() && graveyard.empty())) {
        destroy_buried(lock);
        const Clock::time_point now = Clock::now();
        std::vector<Scheduled> due;
        while (!tasks.empty() && tasks.begin()->first <= now) {
            due.push_back(tasks.begin()->second);
            tasks.erase(tasks.begin());
        }
        const bool handles_left = !graveyard.empty();
        lock.unlock();

        std::vector<Scheduled> postponed;
        for (const Scheduled& scheduled : due) run(scheduled, handles_left, postponed);
        due.clear();

        lock.lock();
        for (const Scheduled& scheduled : postponed) tasks.emplace(Clock::now() + kServiceTick, scheduled);
        if (shutting_down || (tasks.empty() && graveyard.empty())) break;
        Clock::time_point wake = Clock::now() + std::chrono::hours(1);
        if (!graveyard.empty()) wake = Clock::now() + kServiceTick;
        if (!tasks.empty()) wake = std::min(wake, tasks.begin()->first);
        changed.wait_until(lock, wake);
    }
    thread_running = false;
    changed.notify_all();
}

}  // namespace

// ---- Connect and drop ------------------------------------------------------------

const std::string& get_mqtt_client_id() {
    std::call_once(g_mqtt_client_id_once, [] {
        std::string text = sole::uuid4().str();
        text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
        g_mqtt_client_id = text;
    });
    return g_mqtt_client_id;
}

std::string get_mqtt_user_name() {
    std::lock_guard<std::mutex> lock(g_user_name_mutex);
    return g_sdk_info;
}

namespace {

// Takes the current feed away, if `belongs` says it may, and drops it.
template <typename Belongs>
int drop_current_feed_if(Belongs belongs) {
    ExitGate gate;
    if (!gate.open()) return 0;
    std::shared_ptr<CLiveFeed> feed;
    {
        std::lock_guard<std::mutex> lock(g_current_mutex);
        if (g_current_feed && belongs(*g_current_feed)) feed.swap(g_current_feed);
    }
    return feed ? feed->drop() : 0;
}

}  // namespace

bool wait_for_dropped_handles(Clock::time_point deadline) {
    const std::shared_ptr<CLiveFeed> feed = current_feed();
    if (feed && feed->session == g_sessions.current()) return true;  // joined: no new feed
    bool cut_short = false;
    g_live_service.wait_buried(deadline, cut_short);
    return !cut_short;
}

bool live_feed_to_make(uint64_t session) {
    const std::shared_ptr<CLiveFeed> feed = current_feed();
    return !feed || feed->session != session;
}

int vxi_connect(uint64_t session, Clock::time_point dropped_gone_by,
                const std::optional<std::string>& broker_address) {
    // A feed of an earlier session that no stop dropped (the end of the
    // process ends a session without a drop) goes now.
    drop_current_feed_if([session](const CLiveFeed& feed) { return feed.session != session; });
    std::shared_ptr<CLiveFeed> feed = current_feed();
    if (feed) {
        if (feed->connected()) {
            report_start_success();
        } else {
            feed->schedule_attempt(milliseconds(0));  // nothing when one runs already
        }
        return 0;
    }
    if (!broker_address) return 1010;
    // Mostly waited for before the lifecycle lock was taken
    // (wait_for_dropped_handles); a stop made since may have dropped more.
    bool cut_short = false;  // no idle hook runs under the lifecycle lock
    g_live_service.wait_buried(dropped_gone_by, cut_short);
    feed = std::make_shared<CLiveFeed>("tcp://" + *broker_address, session);
    {
        std::lock_guard<std::mutex> lock(g_current_mutex);
        g_current_feed = feed;
    }
    if (feed->start_attempt(0, false) != CLiveFeed::Attempt::refused) return 0;
    // No client could be made or connected: nothing stays current.
    drop_feeds_up_to(session);
    return kCodeConnectFailed;
}

int vxi_connect(uint64_t session) {
    std::string address;
    const int rc = live_broker_address(address);
    if (rc != 0) return rc;
    return vxi_connect(session, Clock::now() + kDroppedHandlesWait, address);
}

int drop_feeds_up_to(uint64_t session) {
    return drop_current_feed_if([session](const CLiveFeed& feed) { return feed.session <= session; });
}

int _vxi_destroy_connection() {
    return drop_current_feed_if([](const CLiveFeed&) { return true; });
}

std::chrono::milliseconds reconnect_pause(int failures) {
    if (failures <= 1) return milliseconds(0);
    switch (failures) {
        case 2:
            return milliseconds(100);
        case 3:
            return milliseconds(250);
        case 4:
            return milliseconds(500);
        default:
            return milliseconds(1000);
    }
}

// ---- Subscriptions ----------------------------------------------------------------------

void live_subscribe(const std::list<std::string>& topics, bool replace_book) {
    std::shared_ptr<CLiveFeed> feed;
    {
        std::lock_guard<std::mutex> lock(g_channel_mutex);
        feed = current_feed();
        const bool online = feed && feed->online;
        if (replace_book) {
            const std::list<std::string> previous = g_subscribe_manage.topic_list();
            g_subscribe_manage.remove_all();
            if (online) {
                for (const std::string& topic : previous) feed->requests.mark(topic, false);
            }
        }
        if (!topics.empty()) {
            g_subscribe_manage.subscribe(topics);
            if (online) {
                for (const std::string& topic : topics) feed->requests.mark(topic, true);
            }
        }
    }
    if (feed) feed->pump();
}

void live_unsubscribe(const std::list<std::string>& topics) {
    std::shared_ptr<CLiveFeed> feed;
    {
        std::lock_guard<std::mutex> lock(g_channel_mutex);
        feed = current_feed();
        g_subscribe_manage.unsubscribe(topics);
        if (feed && feed->online) {
            for (const std::string& topic : topics) feed->requests.mark(topic, false);
        }
    }
    if (feed) feed->pump();
}

void live_set_subscribe_hook(live_subscribe_hook hook) { g_subscribe_hook.store(hook); }

void live_set_callback_hook(live_callback_hook hook) { g_callback_hook.store(hook); }

void live_quiet_for_exit(std::chrono::milliseconds wait) {
    g_process_ending.store(true);
    const Clock::time_point deadline = Clock::now() + wait;
    while (g_callbacks_under_way.load() > t_callbacks_on_this_thread && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    g_live_service.shut_down();
}

// ---- Start monitor -------------------------------------------------------------------

namespace {
// Guards g_connections_reported; a leaf lock.
std::mutex g_monitor_start VXDATA_INIT_ORDER(VXDATA_ORDER_START_MONITOR);
// Never destroyed: a vxi_start of another thread may wait on it while the
// process ends (and a forked child must not wait for the parent's waiters).
CNeverDestroyed<std::condition_variable> g_condition_start_storage VXDATA_INIT_ORDER(VXDATA_ORDER_START_MONITOR);
std::condition_variable& g_condition_start = g_condition_start_storage.object;
// Connections of the current feed reported so far: a start's ticket is the
// count when it began.
uint64_t g_connections_reported = 0;
}  // namespace

uint64_t start_monitor_begin() {
    std::lock_guard<std::mutex> lock(g_monitor_start);
    return g_connections_reported;
}

bool start_monitor_wait(uint64_t ticket, std::chrono::milliseconds timeout, uint64_t session) {
    std::unique_lock<std::mutex> lock(g_monitor_start);
    const auto connected = [ticket] { return g_connections_reported > ticket; };
    wait_running_idle_hook(g_condition_start, lock, timeout,
                           [&] { return connected() || !g_sessions.is_current(session); });
    return connected() && g_sessions.is_current(session);
}

void report_start_success() {
    {
        std::lock_guard<std::mutex> lock(g_monitor_start);
        ++g_connections_reported;
    }
    g_condition_start.notify_all();
}

void start_monitor_session_ended() {
    // Taking the lock orders this wake-up after a waiter's look at the
    // session.
    { std::lock_guard<std::mutex> lock(g_monitor_start); }
    g_condition_start.notify_all();
}

// ---- fork() ---------------------------------------------------------------------------

void live_lock_for_fork() {
    g_channel_mutex.lock();
    g_current_mutex.lock();
    g_subscribe_manage.lock_for_fork();
    g_monitor_start.lock();
}

void live_unlock_after_fork() {
    g_monitor_start.unlock();
    g_subscribe_manage.unlock_after_fork();
    g_current_mutex.unlock();
    g_channel_mutex.unlock();
}

// ---- Diagnostics ------------------------------------------------------------------------

size_t live_client_count() {
    std::shared_ptr<CLiveFeed> feed = current_feed();
    return (feed && feed->has_client() ? 1 : 0) + g_live_service.buried_count();
}

bool live_wait_idle(std::chrono::milliseconds timeout) { return g_live_service.wait_idle(timeout); }

size_t live_topics_waiting() {
    std::lock_guard<std::mutex> lock(g_channel_mutex);
    const std::shared_ptr<CLiveFeed> feed = current_feed();
    return feed ? feed->requests.waiting() : 0;
}
