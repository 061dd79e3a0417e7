#include "vxcsdk_live.h"

#include "config.h"
#include "log.h"
#include "sole.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCodeConnectFailed = 1200;
constexpr int kCodeConnectionLost = 1201;
constexpr int kCodeSubscribeFailed = 1202;
constexpr int kGrantedRefused = 0x80;
// A request holds at most this many topics; a larger book goes in several.
constexpr size_t kMaxTopicsPerRequest = 1048576;
// A dropped client is destroyed only after this long without a callback of
// it, so that the client library has left the callback completely.
constexpr milliseconds kCallbackGrace(100);
constexpr milliseconds kServiceTick(50);
// Retry of an attempt that the client library did not take because it was
// still finishing the previous connect or disconnect of the client.
constexpr milliseconds kBusyRetry(50);
// A new client waits at most this long for dropped clients to be destroyed,
// so that no older client of the process can still connect under the shared
// client identifier after it.
constexpr milliseconds kBuryWait(6000);

// Creating and destroying handles never overlap: destroying the last handle
// stops the client library's threads, which must not race a new handle.
std::mutex g_handle_lifecycle_mutex;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- One MQTT client ----------------------------------------------------------

class CLiveClient : public std::enable_shared_from_this<CLiveClient> {
public:
    explicit CLiveClient(MQTTAsync client) : handle(client) {}

    // Starts a connect attempt unless the client is dropped, connected or
    // already connecting.
    enum class Attempt { started, busy, refused };
    // started: an attempt runs (or none is needed); busy: the client library
    // still finishes the previous connect or disconnect, try again shortly;
    // refused: the client library refused to start it.
    // From the library's own threads:
    Attempt start_attempt();
    // From a callback of this client, which must not take api_mutex (the
    // client cannot be destroyed while its callback runs):
    Attempt start_attempt_in_callback();
    // Marks the client dropped, waits for callbacks under way to finish and
    // asks for a disconnect. The disconnect's result.
    int drop();
    // Destroys the handle when nothing of it can run any more; true once
    // destroyed.
    bool try_destroy();
    // Sends one subscription request per kMaxTopicsPerRequest topics; true
    // when every request was accepted. Callers outside the client library's
    // threads hold api_mutex.
    bool send_subscription(const std::list<std::string>& topics);
    int send_unsubscription(const std::list<std::string>& topics);

    std::atomic<MQTTAsync> handle;
    // Serialises the library's own calls on the handle (caller's thread,
    // polling thread, background thread) with its destruction. Never taken
    // inside a callback of the client library.
    std::mutex api_mutex;
    // Callbacks act while holding it shared; drop() takes it exclusively, so
    // nothing is posted after drop() returned.
    std::shared_mutex gate;
    std::atomic<bool> dropped{false};
    std::atomic<int> in_callback{0};
    std::atomic<int64_t> last_callback_exit_ns{0};

    // Connection state; never held while calling the client library.
    std::mutex state_mutex;
    bool connecting = false;
    bool connected = false;
    int failures = 0;  // failed attempts in a row

private:
    int quiet_checks = 0;  // background thread only
    Clock::time_point last_disconnect_request{};
};

// Counts a callback of a client as running for the reaper.
class CallbackScope {
public:
    explicit CallbackScope(CLiveClient* c) : client(c) { client->in_callback.fetch_add(1); }
    ~CallbackScope() {
        client->last_callback_exit_ns.store(now_ns());
        client->in_callback.fetch_sub(1);
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    CLiveClient* client;
};

// The context of one subscription request; it owns the request's topics.
struct SubscribeContext {
    CLiveClient* client = nullptr;
    char** topics = nullptr;
    int count = 0;
    ~SubscribeContext() { CSubscribeManage::free_topics(topics, count); }
};

// ---- Background thread: delayed connect attempts and destruction of dropped
// clients. It runs only while it has work.

class CLiveService {
public:
    ~CLiveService();
    void schedule_connect(const std::shared_ptr<CLiveClient>& client, milliseconds delay);
    void bury(const std::shared_ptr<CLiveClient>& client);
    // Waits until every dropped client is destroyed.
    bool wait_buried(milliseconds timeout);
    bool wait_idle(milliseconds timeout);
    size_t buried_count();

private:
    void ensure_thread(std::unique_lock<std::mutex>& lock);
    void loop();

    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    bool thread_running = false;
    bool shutting_down = false;
    std::multimap<Clock::time_point, std::weak_ptr<CLiveClient>> attempts;
    std::vector<std::shared_ptr<CLiveClient>> graveyard;
};

// Declared before the service, so that they outlive it at unload.
std::once_flag g_mqtt_client_id_once;
std::string g_mqtt_client_id VXDATA_INIT_ORDER(VXDATA_ORDER_MQTT_CLIENT_ID);
std::once_flag g_user_name_once;
std::mutex g_user_name_mutex;
std::string g_sdk_info;  // the MQTT user name; guarded by g_user_name_mutex
std::mutex g_current_mutex;
std::shared_ptr<CLiveClient> g_current_client;

CLiveService g_live_service;

std::shared_ptr<CLiveClient> current_client() {
    std::lock_guard<std::mutex> lock(g_current_mutex);
    return g_current_client;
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

int live_broker_address(std::string& address) { return g_config.get_data_server_addr("ds-live-sub", address); }

std::string live_password() { return g_config.auth_token(); }

// ---- Subscription bookkeeping used by the callbacks -----------------------------

void subscribe_all_data_topic(CLiveClient& client) {
    std::list<std::string> topics = g_subscribe_manage.topic_list();
    if (!topics.empty()) client.send_subscription(topics);
}

void schedule_retry(CLiveClient& client, milliseconds pause) {
    std::shared_ptr<CLiveClient> self = client.weak_from_this().lock();
    if (self) g_live_service.schedule_connect(self, pause);
}

// What follows an attempt that did not start. The caller holds the client's
// gate shared and has seen it not dropped.
void after_attempt(CLiveClient& client, CLiveClient::Attempt attempt) {
    if (attempt == CLiveClient::Attempt::busy) {
        schedule_retry(client, kBusyRetry);
    } else if (attempt == CLiveClient::Attempt::refused) {
        // Counted as a failed attempt: reported, then tried again after the
        // next pause.
        int failures;
        {
            std::lock_guard<std::mutex> state(client.state_mutex);
            failures = ++client.failures;
        }
        log_error("connect live server fail, start connect to msg server ...");
        post_error_code_event(kCodeConnectFailed);
        schedule_retry(client, std::max(reconnect_pause(failures), kBusyRetry));
    }
}

// The next attempt after a failure or a lost connection: at once inside the
// callback, or after a pause on the background thread.
void retry_from_callback(CLiveClient& client, milliseconds pause) {
    if (pause > milliseconds(0)) {
        schedule_retry(client, pause);
    } else {
        after_attempt(client, client.start_attempt_in_callback());
    }
}

}  // namespace

// ---- Callbacks of the client library --------------------------------------------
// Each runs on a thread of the client library, catches everything, and does
// nothing for a dropped client.

void on_mqtt_connect(void* context, MQTTAsync_successData* /*data*/) {
    auto* client = static_cast<CLiveClient*>(context);
    CallbackScope scope(client);
    try {
        {
            std::lock_guard<std::mutex> state(client->state_mutex);
            client->connecting = false;
            client->connected = true;
            client->failures = 0;
        }
        std::shared_lock<std::shared_mutex> gate(client->gate);
        if (client->dropped) {
            // An attempt that was under way when the client was dropped: leave
            // the broker at once, the identifier belongs to the new client.
            MQTTAsync_disconnect(client->handle.load(), nullptr);
            return;
        }
        log_info("connect live server successful!");
        subscribe_all_data_topic(*client);
        post_back_single_live_message("md-connected", nullptr, 0);
        report_start_success();
    } catch (...) {
    }
}

void on_mqtt_connect_failure(void* context, MQTTAsync_failureData* /*data*/) {
    auto* client = static_cast<CLiveClient*>(context);
    CallbackScope scope(client);
    try {
        int failures;
        {
            std::lock_guard<std::mutex> state(client->state_mutex);
            client->connecting = false;
            client->connected = false;
            failures = ++client->failures;
        }
        std::shared_lock<std::shared_mutex> gate(client->gate);
        if (client->dropped) return;
        log_error("connect live server fail, start connect to msg server ...");
        post_error_code_event(kCodeConnectFailed);
        retry_from_callback(*client, reconnect_pause(failures));
    } catch (...) {
    }
}

void on_mqtt_connlost(void* context, char* /*cause*/) {
    auto* client = static_cast<CLiveClient*>(context);
    CallbackScope scope(client);
    try {
        {
            std::lock_guard<std::mutex> state(client->state_mutex);
            client->connected = false;
            client->failures = 0;
        }
        std::shared_lock<std::shared_mutex> gate(client->gate);
        if (client->dropped) return;
        post_error_code_event(kCodeConnectionLost);
        post_back_single_live_message("md-disconnected", nullptr, 0);
        retry_from_callback(*client, milliseconds(0));
    } catch (...) {
    }
}

int on_mqtt_msgarrvd(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    auto* client = static_cast<CLiveClient*>(context);
    CallbackScope scope(client);
    try {
        std::shared_lock<std::shared_mutex> gate(client->gate);
        if (!client->dropped && topic != nullptr && message != nullptr) {
            // Searched in place: this runs once per tick on the receive thread.
            const size_t length = topic_len > 0 ? static_cast<size_t>(topic_len) : std::strlen(topic);
            auto topic_has = [&](const char* part) {
                return memmem(topic, length, part, std::strlen(part)) != nullptr;
            };
            const char* type = nullptr;
            if (topic_has("data.api.Tick")) {
                type = "data.api.Tick";
            } else if (topic_has("data.api.Bar")) {
                type = "data.api.Bar";
            }
            if (type != nullptr) {
                int len = message->payloadlen > 0 && message->payload != nullptr ? message->payloadlen : 0;
                post_back_live_message(type, message->payload, len);
            }
        }
    } catch (...) {
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

void on_mqtt_subcrible(void* context, MQTTAsync_successData* response) {
    std::unique_ptr<SubscribeContext> request(static_cast<SubscribeContext*>(context));
    CallbackScope scope(request->client);
    try {
        std::shared_lock<std::shared_mutex> gate(request->client->gate);
        if (request->client->dropped) return;
        log_info("subscribe msg successful!");
        for (int i = 0; i < request->count; ++i) {
            int granted = 0;
            if (response != nullptr) {
                if (request->count == 1) {
                    granted = response->alt.qos;
                } else if (response->alt.qosList != nullptr) {
                    granted = response->alt.qosList[i];
                }
            }
            std::string symbol = CSubscribeManage::get_symbol_from_topic(request->topics[i]);
            if (granted == kGrantedRefused) {
                log_error("订阅失败:" + symbol);
                post_error_event(kCodeSubscribeFailed, "subscribe " + symbol + " fail");
            } else {
                log_info("成功订阅:" + symbol);
            }
        }
    } catch (...) {
    }
}

void on_mqtt_subcrible_failure(void* context, MQTTAsync_failureData* /*failure*/) {
    std::unique_ptr<SubscribeContext> request(static_cast<SubscribeContext*>(context));
    CallbackScope scope(request->client);
    try {
        std::shared_lock<std::shared_mutex> gate(request->client->gate);
        if (request->client->dropped) return;
        log_error("subscribe msg fail!");
        post_error_event(kCodeSubscribeFailed, "subscribe fail");
    } catch (...) {
    }
}

// ---- CLiveClient ------------------------------------------------------------------

namespace {

CLiveClient::Attempt CLiveClient::start_attempt() {
    std::lock_guard<std::mutex> api(api_mutex);
    return start_attempt_in_callback();
}

CLiveClient::Attempt CLiveClient::start_attempt_in_callback() {
    MQTTAsync client = handle.load();
    if (dropped || client == nullptr) return Attempt::started;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        if (connecting || connected) return Attempt::started;
        connecting = true;
    }
    const std::string& user_name = user_name_for_attempt();
    const std::string password = live_password();

    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.struct_version = 5;
    options.keepAliveInterval = 20;
    options.cleansession = 1;
    options.username = user_name.c_str();
    options.password = password.c_str();
    options.connectTimeout = 5;
    options.onSuccess = on_mqtt_connect;
    options.onFailure = on_mqtt_connect_failure;
    options.context = this;
    options.automaticReconnect = 0;
    // MQTT 3.1.1, the version the client library's default choice tries
    // first. With the default choice the client library, on losing an
    // established connection, also queues a connect of its own with MQTT 3.1,
    // the password of the earlier attempt and no callbacks, so the book would
    // not be subscribed again and a new token would not be used.
    options.MQTTVersion = MQTTVERSION_3_1_1;

    int rc = MQTTAsync_connect(client, &options);
    if (rc == MQTTASYNC_SUCCESS) return Attempt::started;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        connecting = false;
    }
    if (rc == MQTTASYNC_COMMAND_IGNORED) return Attempt::busy;
    std::printf("Failed to start connect, return code %d\n", rc);
    std::fflush(stdout);
    return Attempt::refused;
}

int CLiveClient::drop() {
    dropped = true;
    last_callback_exit_ns.store(now_ns());
    { std::unique_lock<std::shared_mutex> wait_for_callbacks(gate); }
    std::lock_guard<std::mutex> api(api_mutex);
    MQTTAsync client = handle.load();
    return client != nullptr ? MQTTAsync_disconnect(client, nullptr) : 0;
}

bool CLiveClient::try_destroy() {
    std::lock_guard<std::mutex> api(api_mutex);
    MQTTAsync client = handle.load();
    if (client == nullptr) return true;
    const int64_t quiet_for = now_ns() - last_callback_exit_ns.load();
    if (in_callback.load() > 0 || quiet_for < std::chrono::nanoseconds(kCallbackGrace).count()) {
        quiet_checks = 0;
        return false;
    }
    if (MQTTAsync_isConnected(client)) {
        quiet_checks = 0;
        const Clock::time_point now = Clock::now();
        if (now - last_disconnect_request >= std::chrono::seconds(1)) {
            MQTTAsync_disconnect(client, nullptr);
            last_disconnect_request = now;
        }
        return false;
    }
    // Two quiet looks in a row: a message callback that had just been
    // entered when the connection closed would have shown itself by now.
    if (++quiet_checks < 2) return false;
    std::lock_guard<std::mutex> lifecycle(g_handle_lifecycle_mutex);
    MQTTAsync_destroy(&client);  // pending requests fail here, seeing the client dropped
    handle.store(nullptr);
    return true;
}

bool CLiveClient::send_subscription(const std::list<std::string>& topics) {
    MQTTAsync client = handle.load();
    if (client == nullptr) return false;
    bool all_accepted = true;
    auto it = topics.begin();
    while (it != topics.end()) {
        std::list<std::string> chunk;
        while (it != topics.end() && chunk.size() < kMaxTopicsPerRequest) chunk.push_back(*it++);
        auto request = std::make_unique<SubscribeContext>();
        request->client = this;
        request->count = static_cast<int>(chunk.size());
        request->topics = CSubscribeManage::to_topics_array(chunk);
        std::vector<int> qos(chunk.size());
        CSubscribeManage::to_qos_list(qos.data(), 0, request->count);

        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        options.struct_version = 0;
        options.onSuccess = on_mqtt_subcrible;
        options.onFailure = on_mqtt_subcrible_failure;
        options.context = request.get();
        int rc = MQTTAsync_subscribeMany(client, request->count, request->topics, qos.data(), &options);
        if (rc == MQTTASYNC_SUCCESS) {
            request.release();  // the request's callback releases it
        } else {
            all_accepted = false;
        }
    }
    return all_accepted;
}

int CLiveClient::send_unsubscription(const std::list<std::string>& topics) {
    MQTTAsync client = handle.load();
    if (client == nullptr) return MQTTASYNC_FAILURE;
    int result = MQTTASYNC_SUCCESS;
    auto it = topics.begin();
    while (it != topics.end()) {
        std::list<std::string> chunk;
        while (it != topics.end() && chunk.size() < kMaxTopicsPerRequest) chunk.push_back(*it++);
        int count = static_cast<int>(chunk.size());
        char** array = CSubscribeManage::to_topics_array(chunk);
        int rc = MQTTAsync_unsubscribeMany(client, count, array, nullptr);
        CSubscribeManage::free_topics(array, count);
        if (rc != MQTTASYNC_SUCCESS && result == MQTTASYNC_SUCCESS) result = rc;
    }
    return result;
}

// ---- CLiveService ------------------------------------------------------------------

CLiveService::~CLiveService() {
    std::unique_lock<std::mutex> lock(mutex);
    shutting_down = true;
    // The process is going away: whatever the client library still calls
    // back must find nothing to do.
    for (auto& client : graveyard) client->dropped = true;
    {
        std::lock_guard<std::mutex> current(g_current_mutex);
        if (g_current_client) g_current_client->dropped = true;
    }
    changed.notify_all();
    lock.unlock();
    if (thread.joinable()) thread.join();
}

void CLiveService::ensure_thread(std::unique_lock<std::mutex>& /*locked*/) {
    if (thread_running || shutting_down) return;
    if (thread.joinable()) thread.join();  // it has left its loop already
    thread = std::thread(&CLiveService::loop, this);
    thread_running = true;
}

void CLiveService::schedule_connect(const std::shared_ptr<CLiveClient>& client, milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex);
    if (shutting_down) return;
    attempts.emplace(Clock::now() + delay, client);
    ensure_thread(lock);
    changed.notify_all();
}

void CLiveService::bury(const std::shared_ptr<CLiveClient>& client) {
    std::unique_lock<std::mutex> lock(mutex);
    if (shutting_down) return;
    graveyard.push_back(client);
    ensure_thread(lock);
    changed.notify_all();
}

bool CLiveService::wait_buried(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return graveyard.empty(); });
}

bool CLiveService::wait_idle(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return graveyard.empty() && !thread_running; });
}

size_t CLiveService::buried_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return graveyard.size();
}

void CLiveService::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!shutting_down && !(attempts.empty() && graveyard.empty())) {
        const Clock::time_point now = Clock::now();
        std::vector<std::shared_ptr<CLiveClient>> due;
        while (!attempts.empty() && attempts.begin()->first <= now) {
            if (auto client = attempts.begin()->second.lock()) due.push_back(client);
            attempts.erase(attempts.begin());
        }
        std::vector<std::shared_ptr<CLiveClient>> buried = graveyard;
        lock.unlock();

        for (auto& client : due) {
            const CLiveClient::Attempt attempt = client->start_attempt();
            std::shared_lock<std::shared_mutex> gate(client->gate);
            if (!client->dropped) after_attempt(*client, attempt);
        }
        std::vector<CLiveClient*> destroyed;
        for (auto& client : buried) {
            if (client->try_destroy()) destroyed.push_back(client.get());
        }
        due.clear();
        buried.clear();

        lock.lock();
        if (!destroyed.empty()) {
            graveyard.erase(std::remove_if(graveyard.begin(), graveyard.end(),
                                           [&](const std::shared_ptr<CLiveClient>& c) {
                                               return std::find(destroyed.begin(), destroyed.end(), c.get()) !=
                                                      destroyed.end();
                                           }),
                            graveyard.end());
            changed.notify_all();
        }
        Clock::time_point wake = Clock::now() + std::chrono::hours(1);
        if (!graveyard.empty()) wake = Clock::now() + kServiceTick;
        if (!attempts.empty()) wake = std::min(wake, attempts.begin()->first);
        if (!attempts.empty() || !graveyard.empty()) changed.wait_until(lock, wake);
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

std::shared_ptr<CLiveClient> create_mqtt_client(const std::string& address) {
    const std::string uri = "tcp://" + address;
    std::lock_guard<std::mutex> lifecycle(g_handle_lifecycle_mutex);
    MQTTAsync handle = nullptr;
    int rc = MQTTAsync_create(&handle, uri.c_str(), get_mqtt_client_id().c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                              nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("cannot create the live client for " + uri + ", return code " + std::to_string(rc));
        if (handle != nullptr) MQTTAsync_destroy(&handle);
        return nullptr;
    }
    auto client = std::make_shared<CLiveClient>(handle);
    rc = MQTTAsync_setCallbacks(handle, client.get(), on_mqtt_connlost, on_mqtt_msgarrvd, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("cannot set the callbacks of the live client, return code " + std::to_string(rc));
        MQTTAsync_destroy(&handle);
        return nullptr;
    }
    return client;
}

}  // namespace

int vxi_connect() {
    std::shared_ptr<CLiveClient> client = current_client();
    if (!client) {
        g_live_service.wait_buried(kBuryWait);
        std::string address;
        int rc = live_broker_address(address);
        if (rc != 0) return rc;
        client = create_mqtt_client(address);
        if (!client) return kCodeConnectFailed;
        std::lock_guard<std::mutex> lock(g_current_mutex);
        g_current_client = client;
    } else {
        std::lock_guard<std::mutex> state(client->state_mutex);
        if (client->connected) {
            report_start_success();
            return 0;
        }
    }
    switch (client->start_attempt()) {
        case CLiveClient::Attempt::started:
            return 0;
        case CLiveClient::Attempt::busy:
            g_live_service.schedule_connect(client, kBusyRetry);
            return 0;
        case CLiveClient::Attempt::refused:
            break;
    }
    return kCodeConnectFailed;
}

int _vxi_destroy_connection() {
    std::shared_ptr<CLiveClient> client;
    {
        std::lock_guard<std::mutex> lock(g_current_mutex);
        client.swap(g_current_client);
    }
    if (!client) return 0;
    int rc = client->drop();
    g_live_service.bury(client);
    return rc;
}

namespace {
// The end of a polling loop drops the client current at that moment.
const bool g_disconnect_hook_registered = (set_live_disconnect_hook(&_vxi_destroy_connection), true);
}  // namespace

std::chrono::milliseconds reconnect_pause(int failures) {
    if (failures <= 1) return milliseconds(0);
    const milliseconds longest(4000);
    if (failures >= 10) return longest;
    return std::min(longest, milliseconds(250) * (1 << (failures - 2)));
}

// ---- Subscription requests ---------------------------------------------------------

bool live_subscribe_topics(const std::list<std::string>& topics) {
    std::shared_ptr<CLiveClient> client = current_client();
    if (!client || topics.empty()) return false;
    std::lock_guard<std::mutex> api(client->api_mutex);
    if (client->dropped) return false;
    return client->send_subscription(topics);
}

LiveRequest live_unsubscribe_topics(const std::list<std::string>& topics) {
    std::shared_ptr<CLiveClient> client = current_client();
    if (!client) return LiveRequest::no_client;
    if (topics.empty()) return LiveRequest::sent;
    std::lock_guard<std::mutex> api(client->api_mutex);
    if (client->dropped) return LiveRequest::no_client;
    int rc = client->send_unsubscription(topics);
    if (rc == MQTTASYNC_SUCCESS) return LiveRequest::sent;
    return rc == MQTTASYNC_DISCONNECTED ? LiveRequest::not_connected : LiveRequest::refused;
}

// ---- Start monitor -------------------------------------------------------------------

namespace {
std::mutex g_monitor_start VXDATA_INIT_ORDER(VXDATA_ORDER_START_MONITOR);
std::condition_variable g_condition_start VXDATA_INIT_ORDER(VXDATA_ORDER_START_MONITOR);
bool g_isstarting = false;
int g_result_start = kCodeConnectFailed;
}  // namespace

void start_monitor_begin() {
    std::lock_guard<std::mutex> lock(g_monitor_start);
    g_result_start = kCodeConnectFailed;
    g_isstarting = true;
}

void start_monitor_end() {
    std::lock_guard<std::mutex> lock(g_monitor_start);
    g_isstarting = false;
}

bool start_monitor_wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_monitor_start);
    bool connected = g_condition_start.wait_for(lock, timeout, [] { return g_result_start == 0; });
    g_isstarting = false;
    return connected;
}

void report_start_success() {
    std::lock_guard<std::mutex> lock(g_monitor_start);
    if (!g_isstarting) return;
    g_result_start = 0;
    g_condition_start.notify_all();
}

// ---- Diagnostics ------------------------------------------------------------------------

size_t live_client_count() { return (current_client() ? 1 : 0) + g_live_service.buried_count(); }

bool live_wait_idle(std::chrono::milliseconds timeout) { return g_live_service.wait_idle(timeout); }
