// The query layer shared by the history, current and fundamental functions.
#include "vxcsdk_query.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "config.h"
#include "log.h"
#include "vxcsdk.h"

// ---- Metadata values ---------------------------------------------------------

bool is_valid_metadata_value(const char* text) {
    // A null pointer is never sendable, so it fails before the scan. The scan rejects any byte
    // below 0x20 or above 0x7e, so a control character or any UTF-8 byte fails. An empty string
    // passes.
    if (text == nullptr) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// c_str() would stop at the first NUL and hide the bytes after it, so a NUL anywhere is refused
// before the byte scan.
bool is_valid_metadata_value(const std::string& text) {
    // An embedded NUL would cut the value short: not sendable either.
    return text.find('\0') == std::string::npos && is_valid_metadata_value(text.c_str());
}

// ---- Call context and status mapping -----------------------------------------

namespace {
// Test deadline in milliseconds. Only a value above 0 takes the place of the caller's seconds, so
// 0 (or a negative value) means the real deadline.
std::atomic<long long> g_test_deadline_ms{0};
}  // namespace

void set_call_deadline_for_tests(std::chrono::milliseconds ahead) {
    g_test_deadline_ms.store(ahead.count());
}

int set_sysinfo(grpc::ClientContext& ctx, int seconds, std::string* sent_authorization) {
    std::string token = g_config.auth_token();
    // The token is checked before any metadata is added. On failure ctx is left as it was, and the
    // caller must not use it.
    if (!is_valid_metadata_value(token)) {
        log_error("authorization: the token holds characters that cannot be sent");
        return 1000;
    }
    // vxi_set_version refuses identity texts that cannot be sent.
    const CSdkIdentity identity = get_sdk_identity();
    // With wait-for-ready, a call waits for the channel to become ready instead of failing at once
    // while it is still connecting.
    ctx.set_wait_for_ready(true);
    ctx.AddMetadata("authorization", token);
    ctx.AddMetadata("sdk-version", identity.version);
    ctx.AddMetadata("sdk-lang", identity.language);
    ctx.AddMetadata("sdk-arch", identity.arch);
    ctx.AddMetadata("sdk-os", identity.os);
    // Seconds of 0 or less set no deadline. Example: seconds 30 with a test value of 500 gives a
    // deadline 500 ms from now, and with no test value 30 s from now.
    if (seconds > 0) {
        const long long test_ms = g_test_deadline_ms.load();
        const std::chrono::milliseconds ahead =
            test_ms > 0 ? std::chrono::milliseconds(test_ms) : std::chrono::seconds(seconds);
        ctx.set_deadline(std::chrono::system_clock::now() + ahead);
    }
    // The token is handed over by swap; it is not read again after this.
    if (sent_authorization != nullptr) sent_authorization->swap(token);
    return 0;
}

void log_failed_call(const char* name, const grpc::Status& status,
                     const std::string& authorization) {
    const int code = static_cast<int>(status.error_code());
    // Building this line allocates. If that throws, the fallback writes only the name and code.
    // Forced unwinding of a cancelled thread is rethrown so that it can finish.
    try {
        log_error(name + (": " + std::to_string(code)) + ", " +
                  without_call_tokens(status.error_message(), authorization));
    } catch (...) {
        if (is_forced_unwinding()) throw;
        log_errorf("%s: %d", name, code);
    }
}

int _catch_error(const char* name, const grpc::Status& status, int default_code,
                 const std::string& sent_authorization) {
    log_failed_call(name, status, sent_authorization);
    // The status is logged first, then mapped. Example: UNAUTHENTICATED gives 1000, while
    // UNAVAILABLE falls to default_code.
    switch (status.error_code()) {
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return 1022;
        case grpc::StatusCode::UNAUTHENTICATED:
            return 1000;
        default:
            return default_code;
    }
}

void log_query_out_of_memory(const char* name) { log_errorf("%s: out of memory", name); }

// ---- Channels and stubs ------------------------------------------------------

grpc::ChannelArguments data_channel_arguments() {
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(kMaxReplyBytes);
    arguments.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    return arguments;
}

CIdleHookLock& stub_creation_lock() {
    // Never destroyed (the rule at CNeverDestroyed, vxcsdk.h).
    static CIdleHookLock* const lock = new CIdleHookLock;
    return *lock;
}

namespace {
std::atomic<void (*)(StubCachePoint)> g_stub_cache_hook{nullptr};
}  // namespace

void set_stub_cache_hook_for_tests(void (*hook)(StubCachePoint)) { g_stub_cache_hook.store(hook); }

void run_stub_cache_hook(StubCachePoint point) {
    // A relaxed load is enough because only the hook pointer itself is read. A null hook does
    // nothing.
    if (auto* hook = g_stub_cache_hook.load(std::memory_order_relaxed)) hook(point);
}

namespace {

std::atomic<const CDataStub<history::api::HistoryService::Stub>*> g_history_service{nullptr};

}  // namespace

history::api::HistoryService::Stub* get_history_service(int& rc) {
    return cached_data_stub(g_history_service, "ds-history-rpc", rc);
}

grpc::ChannelInterface* get_history_channel(int& rc) {
    const auto* entry = cached_data_stub_entry(g_history_service, "ds-history-rpc", rc);
    // The returned channel is owned through the entry's stub. Entries are never freed, so the
    // pointer stays usable.
    return entry == nullptr ? nullptr : entry->channel;
}

// The terminal-service channel and its stubs: made on first use, kept for the
// life of the process (the worker strategy stub until it is freed).
namespace {

// This one mutex guards the terminal channel and all five stub slots.
std::mutex g_term_srv_mutex VXDATA_INIT_ORDER(VXDATA_ORDER_CHANNELS);
std::shared_ptr<grpc::Channel> g_term_srv_channel VXDATA_INIT_ORDER(VXDATA_ORDER_CHANNELS);
trade::api::TradeService::Stub* g_trade_service = nullptr;
strategy::api::StrategyService::Stub* g_strategy_serivce = nullptr;
rtconf::api::RuntimeConfigService::Stub* g_rtconfig_serivce = nullptr;
tradegw::api::TradegwService::Stub* g_tradegw_serivce = nullptr;
strategy::api::StrategyService::Stub* g_worker_strategy_serivce = nullptr;

// The caller holds g_term_srv_mutex. The channel is made once, to term_rpc_addr with default
// arguments, so the 16 MiB limit and gzip of the data channels do not apply.
std::shared_ptr<grpc::Channel> term_srv_channel_locked() {
    if (!g_term_srv_channel) {
        note_library_in_use();
        g_term_srv_channel = grpc::CreateCustomChannel(
            g_config.term_rpc_addr(), grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
    }
    return g_term_srv_channel;
}

template <class Stub>
Stub* term_srv_stub(Stub*& slot) {
    std::lock_guard<std::mutex> lock(g_term_srv_mutex);
    // Each slot gets its stub once, and every stub shares the single terminal channel.
    if (slot == nullptr) slot = new Stub(term_srv_channel_locked());
    return slot;
}

}  // namespace

std::shared_ptr<grpc::Channel> get_term_srv_channel() {
    std::lock_guard<std::mutex> lock(g_term_srv_mutex);
    return term_srv_channel_locked();
}

trade::api::TradeService::Stub* get_trade_service() { return term_srv_stub(g_trade_service); }

strategy::api::StrategyService::Stub* get_strategy_serivce() {
    return term_srv_stub(g_strategy_serivce);
}

rtconf::api::RuntimeConfigService::Stub* get_rtconfig_serivce() {
    return term_srv_stub(g_rtconfig_serivce);
}

tradegw::api::TradegwService::Stub* get_tradegw_serivce() {
    return term_srv_stub(g_tradegw_serivce);
}

strategy::api::StrategyService::Stub* get_worker_strategy_serivce() {
    return term_srv_stub(g_worker_strategy_serivce);
}

void free_worker_strategy_serivce() {
    strategy::api::StrategyService::Stub* stub = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_term_srv_mutex);
        // The slot is emptied under the lock, and the stub is deleted after the lock is released.
        // The next get_worker_strategy_serivce makes a fresh stub.
        std::swap(stub, g_worker_strategy_serivce);
    }
    delete stub;
}

// ---- Results -----------------------------------------------------------------

int write_reply(const google::protobuf::Message& reply, void** out, int* out_len,
                int default_code) {
    const std::size_t size = reply.ByteSizeLong();
    // SerializePartialToArray takes an int length, so a size above INT_MAX returns default_code.
    // On any failure *out and *out_len are left untouched.
    if (size > static_cast<std::size_t>(INT_MAX)) return default_code;
    char* space = reserve_result_space(size);
    if (space == nullptr) return default_code;
    if (!reply.SerializePartialToArray(space, static_cast<int>(size))) return default_code;
    *out = space;
    *out_len = static_cast<int>(size);
    return 0;
}

int parse_request(const void* req, int req_len, google::protobuf::Message& request) {
    // Example: req null with length 0 clears the request and returns 0. A length of -1, or null
    // with length 8, returns 1011.
    if (req_len < 0 || (req == nullptr && req_len > 0)) return 1011;
    if (req_len == 0) {
        request.Clear();
        return 0;
    }
    return request.ParseFromArray(req, req_len) ? 0 : 1011;
}
