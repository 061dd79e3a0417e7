// One subscriber of the live benchmark, as a process of its own so that its
// peak resident size is its own. Started by vxdata_bench_live:
//
//   vxdata_bench_live_sub KIND BROKER_PORT TOPIC USER PASSWORD DISCOVERY TOKEN SYMBOL
//
// KIND: "paho" (a bare asynchronous Paho client counting in its arrival
// callback), "records" (libvxdata's C callback through vxi_start) or
// "protobuf" (libvxdata's protobuf callback through vxi_start). The bare
// client uses the broker port, topic, user and password; the library uses the
// discovery address, token and symbol. The commands it answers on standard
// input are those of bench/live_subscriber_protocol.h.
//
// For the library's subscribers this program also measures, per tick, what
// the library adds to a bare client: it stands in for the client library's
// MQTTAsync_setCallbacks (the program's own definition comes first in symbol
// lookup), notes when the client library hands a tick to libvxdata, and
// compares that with when the callback receives it.
#include "live_subscriber_protocol.h"
#include "tick_wire.h"

#include <MQTTAsync.h>

#include "vxdata_csdk.h"
#include "vxdata_def.h"

#include <dlfcn.h>

#include <cstring>
#include <iostream>
#include <string>

namespace {

using namespace vxbench;

SubscriberState g_state;

// ---- Bare Paho client -------------------------------------------------------

int bare_message_arrived(void*, char* topic, int, MQTTAsync_message* message) {
    if (g_state.recording()) {
        const int64_t now = realtime_ns();
        int64_t sent = 0;
        if (tick_created_at_ns(message->payload, static_cast<size_t>(message->payloadlen), sent)) {
            g_state.add_sample(now, sent);
        }
    }
    g_state.count_one();
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

struct BareClient {
    MQTTAsync handle = nullptr;
    std::string topic;
    std::mutex mutex;
    std::condition_variable changed;
    int outcome = 0;  // 0 waiting, 1 subscribed, -1 failed

    void finish(int result) {
        std::lock_guard<std::mutex> lock(mutex);
        outcome = result;
        changed.notify_all();
    }
};

void bare_subscribed(void* context, MQTTAsync_successData*) { static_cast<BareClient*>(context)->finish(1); }
void bare_failed(void* context, MQTTAsync_failureData*) { static_cast<BareClient*>(context)->finish(-1); }

void bare_connected(void* context, MQTTAsync_successData*) {
    auto* client = static_cast<BareClient*>(context);
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = bare_subscribed;
    options.onFailure = bare_failed;
    options.context = client;
    if (MQTTAsync_subscribe(client->handle, client->topic.c_str(), 0, &options) != MQTTASYNC_SUCCESS) {
        client->finish(-1);
    }
}

bool start_bare(BareClient& client, int port, const std::string& user, const std::string& password) {
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    if (MQTTAsync_create(&client.handle, uri.c_str(), "vx-bench-bare", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS) {
        return false;
    }
    MQTTAsync_setCallbacks(client.handle, nullptr, nullptr, bare_message_arrived, nullptr);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = 20;
    options.cleansession = 1;
    options.username = user.c_str();
    options.password = password.c_str();
    options.connectTimeout = 5;
    options.onSuccess = bare_connected;
    options.onFailure = bare_failed;
    options.context = &client;
    if (MQTTAsync_connect(client.handle, &options) != MQTTASYNC_SUCCESS) return false;
    std::unique_lock<std::mutex> lock(client.mutex);
    client.changed.wait_for(lock, std::chrono::seconds(20), [&] { return client.outcome != 0; });
    return client.outcome == 1;
}

void stop_bare(BareClient& client) {
    if (client.handle == nullptr) return;
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 1000;
    MQTTAsync_disconnect(client.handle, &options);
    for (int i = 0; i < 200 && MQTTAsync_isConnected(client.handle); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    MQTTAsync_destroy(&client.handle);
}

// ---- Where the client library hands a tick to libvxdata ---------------------

std::atomic<bool> g_note_arrivals{false};
MQTTAsync_messageArrived* g_library_arrived = nullptr;

int noting_message_arrived(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    if (g_state.recording()) {
        const int64_t now = realtime_ns();
        int64_t sent = 0;
        if (tick_created_at_ns(message->payload, static_cast<size_t>(message->payloadlen), sent)) {
            g_state.add_arrival(now, sent);
        }
    }
    return g_library_arrived(context, topic, topic_len, message);
}

}  // namespace

extern "C" int MQTTAsync_setCallbacks(MQTTAsync handle, void* context, MQTTAsync_connectionLost* lost,
                                      MQTTAsync_messageArrived* arrived, MQTTAsync_deliveryComplete* complete) {
    using SetCallbacks = int (*)(MQTTAsync, void*, MQTTAsync_connectionLost*, MQTTAsync_messageArrived*,
                                 MQTTAsync_deliveryComplete*);
    static const auto real = reinterpret_cast<SetCallbacks>(dlsym(RTLD_NEXT, "MQTTAsync_setCallbacks"));
    if (real == nullptr) return MQTTASYNC_FAILURE;
    if (g_note_arrivals.load() && arrived != nullptr) {
        g_library_arrived = arrived;
        arrived = noting_message_arrived;
    }
    return real(handle, context, lost, arrived, complete);
}

namespace {

// ---- The library's two callbacks ---------------------------------------------

void on_record(const char* type, void* data, int len) {
    if (g_state.recording() && len == static_cast<int>(sizeof(Tick)) && std::strcmp(type, "data.api.Tick") == 0) {
        const int64_t now = realtime_ns();
        // A double of seconds since 1970 resolves about a quarter microsecond.
        const int64_t sent = static_cast<int64_t>(static_cast<const Tick*>(data)->created_at * 1e9);
        g_state.add_sample(now, sent);
        g_state.add_delivery(now, sent, 1000);
    }
    g_state.count_one();
}

void on_protobuf(const char* type, void* data, int len) {
    if (g_state.recording() && len > 0 && std::strcmp(type, "data.api.Tick") == 0) {
        const int64_t now = realtime_ns();
        int64_t sent = 0;
        if (tick_created_at_ns(data, static_cast<size_t>(len), sent)) {
            g_state.add_sample(now, sent);
            g_state.add_delivery(now, sent, 0);
        }
    }
    g_state.count_one();
}

bool start_library(bool records, const std::string& discovery, const std::string& token, const std::string& symbol) {
    vxi_set_token(token.c_str());
    vxi_set_serv_addr(discovery.c_str());
    if (records) {
        vxi_set_event_callback(on_record);
    } else {
        vxi_set_event_callback_pb(on_protobuf);
    }
    if (vxi_subscribe(symbol.c_str(), "tick", 0) != 0) return false;
    return vxi_start() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::cerr << "usage: vxdata_bench_live_sub KIND BROKER_PORT TOPIC USER PASSWORD DISCOVERY TOKEN SYMBOL\n";
        return 2;
    }
    const std::string kind = argv[1];
    BareClient bare;
    bare.topic = argv[3];
    bool started = false;
    if (kind == "paho") {
        started = start_bare(bare, std::atoi(argv[2]), argv[4], argv[5]);
    } else if (kind == "records" || kind == "protobuf") {
        g_note_arrivals = true;
        started = start_library(kind == "records", argv[6], argv[7], argv[8]);
    } else {
        std::cerr << "unknown subscriber kind " << kind << "\n";
        return 2;
    }
    if (!started) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "started" << std::endl;
    serve_commands(g_state);
    if (kind == "paho") {
        stop_bare(bare);
    } else {
        vxi_stop();
    }
    std::cout << "bye" << std::endl;
    return 0;
}
