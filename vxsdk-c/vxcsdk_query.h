// What every history, current and fundamental query shares: the call context
// (wait-for-ready, metadata, deadline), the mapping of a failed call to an
// error code with its log line, the cached channels and stubs, the attempt
// loop and room for a result in the result buffer.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "config.h"
#include "fundamental.service.grpc.pb.h"
#include "history.service.grpc.pb.h"
#include "query_memory.h"
#include "rtconf.service.grpc.pb.h"
#include "strategy.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"
#include "vxcsdk.h"

// Seconds every query call may take.
constexpr int kCallDeadlineSeconds = 30;
// Attempts of the byte-message functions, the fundamental functions and
// vxi_current.
constexpr int kMaxAttempts = 5;
// Largest reply a query accepts as received (a compressed one by its
// compressed size).
constexpr int kMaxReplyBytes = 16 * 1024 * 1024;

// True when gRPC can carry the text as a metadata value: printable ASCII
// (0x20 to 0x7e) only. NULL is not valid. A value outside that set would make
// gRPC abort the process, so nothing is sent with one.
bool is_valid_metadata_value(const char* text);
bool is_valid_metadata_value(const std::string& text);

// Prepares a query's context: wait-for-ready, the metadata "authorization",
// "sdk-version", "sdk-lang", "sdk-arch", "sdk-os" with their current values,
// and, when seconds > 0, a deadline that many seconds ahead. Returns 0, or
// 1000 when the authorization value cannot be sent; the context must then not
// be used for a call. When sent_authorization is given, it receives the
// authorization value put into the context.
int set_sysinfo(grpc::ClientContext& ctx, int seconds,
                std::string* sent_authorization = nullptr);

// For tests: a deadline of `ahead` in place of the seconds given to
// set_sysinfo (zero: the seconds again), so that a late server can be tried
// without waiting for the real deadline. Not part of the public interface.
void set_call_deadline_for_tests(std::chrono::milliseconds ahead);

// Logs "<name>: <code>, <message>" as one ERROR line and maps the status:
// DEADLINE_EXCEEDED 1022, UNAUTHENTICATED 1000, anything else default_code.
// The message is logged with every token the call could have carried masked:
// the one of sent_authorization (what set_sysinfo put into the call) and the
// current one.
int _catch_error(const char* name, const grpc::Status& status, int default_code,
                 const std::string& sent_authorization = std::string());

// Logs a failed call as one ERROR line "<name>: <code>, <message>", the
// message with the tokens masked as _catch_error says (authorization: the
// value the call sent). When memory for that line cannot be had, the line
// says "<name>: <code>" alone.
void log_failed_call(const char* name, const grpc::Status& status,
                     const std::string& authorization);

// Arguments of the history and fundamental channels: 16 MiB receive limit,
// gzip for outgoing messages.
grpc::ChannelArguments data_channel_arguments();

// The cached stubs, made once (also when two threads ask first at the same
// time) on the address that discovery gives at that moment, and made again
// on the new address after a discovery that found the service elsewhere
// (a failed discovery leaves them as they are). Null with rc set to the
// discovery's code when no address is known; the next call tries again.
history::api::HistoryService::Stub* get_history_service(int& rc);
fundamental::api::FundamentalService::Stub* get_fundamental_service(int& rc);

// Serialises the first creation of the data stubs, and so the discovery that
// a first stub may need: a query that waits for it runs its idle hook.
CIdleHookLock& stub_creation_lock();

// For tests: points of the data stub cache where a test may act in between.
enum class StubCachePoint {
    kStubRead,           // a caller has read the published stub, not yet judged it current
    kAddressLookedUp,    // the address of a new stub was looked up, the stub not yet made
};
// Called at those points when set (null: none). Not part of the public interface.
void set_stub_cache_hook_for_tests(void (*hook)(StubCachePoint));
void run_stub_cache_hook(StubCachePoint point);

// A data stub with the address generation it was made in, published and
// read as one, so that no caller pairs a stub with a generation it was not
// made in. Never freed: the stub it replaced stays reachable through it,
// since another thread may still be calling that one.
template <class Stub>
struct CDataStub {
    Stub* stub;
    grpc::ChannelInterface* channel;  // the stub's, kept alive by it
    unsigned long generation;
    const CDataStub* replaced;
};

// The stub in slot with the channel it calls on, made on first use on a data
// channel to the address of lookup_name (see get_history_service).
template <class Stub>
const CDataStub<Stub>* cached_data_stub_entry(std::atomic<const CDataStub<Stub>*>& slot,
                                              const char* lookup_name, int& rc) {
    const auto current = [](const CDataStub<Stub>* made) {
        return made != nullptr && made->generation == get_config()->address_generation();
    };
    const CDataStub<Stub>* made = slot.load(std::memory_order_acquire);
    run_stub_cache_hook(StubCachePoint::kStubRead);
    if (current(made)) {
        rc = 0;
        return made;
    }
    CIdleHookLock& creation = stub_creation_lock();
    if (!creation.lock_unless_cut_short()) {
        rc = VXDATA_CUT_SHORT;
        return nullptr;
    }
    std::lock_guard<CIdleHookLock> lock(creation, std::adopt_lock);
    made = slot.load(std::memory_order_acquire);
    if (current(made)) {
        rc = 0;
        return made;
    }
    // A stub made before the latest discovery moves to the address that
    // discovery found; only a first stub may need a discovery of its own.
    // The address comes with the generation it belongs to.
    std::string address;
    unsigned long generation = 0;
    rc = made == nullptr ? get_config()->get_data_server_addr(lookup_name, address, generation)
                         : get_config()->_get_data_server_addr(lookup_name, address, generation);
    if (rc != 0) return nullptr;
    run_stub_cache_hook(StubCachePoint::kAddressLookedUp);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                             data_channel_arguments());
    auto stub = std::make_unique<Stub>(channel);
    const auto* fresh = new CDataStub<Stub>{stub.get(), channel.get(), generation, made};
    slot.store(fresh, std::memory_order_release);
    stub.release();
    return fresh;
}

template <class Stub>
Stub* cached_data_stub(std::atomic<const CDataStub<Stub>*>& slot, const char* lookup_name,
                       int& rc) {
    const CDataStub<Stub>* entry = cached_data_stub_entry(slot, lookup_name, rc);
    return entry == nullptr ? nullptr : entry->stub;
}

// The channel of the cached history stub (see get_history_service).
grpc::ChannelInterface* get_history_channel(int& rc);

// The terminal-service channel, made on first use to the address discovery
// last gave for "term-serv-rpc" (no discovery of its own; possibly ""), and
// the stubs on it. Nothing in the library calls them.
std::shared_ptr<grpc::Channel> get_term_srv_channel();
trade::api::TradeService::Stub* get_trade_service();
strategy::api::StrategyService::Stub* get_strategy_serivce();
rtconf::api::RuntimeConfigService::Stub* get_rtconfig_serivce();
tradegw::api::TradegwService::Stub* get_tradegw_serivce();
strategy::api::StrategyService::Stub* get_worker_strategy_serivce();
void free_worker_strategy_serivce();

// Runs attempt() up to kMaxAttempts times in a row, without a pause, until it
// returns 0 or the caller's idle hook cut it short (VXDATA_CUT_SHORT); returns
// 0 or the last attempt's code.
template <class Attempt>
int with_attempts(Attempt attempt) {
    int rc = 0;
    for (int i = 0; i < kMaxAttempts; ++i) {
        rc = attempt();
        if (rc == 0 || rc == VXDATA_CUT_SHORT) break;
    }
    return rc;
}

// Logs "<name>: out of memory" as an ERROR line, built in a fixed buffer.
void log_query_out_of_memory(const char* name);

// Runs the body of a flat query function: begins the query (begin_query in
// query_memory.h), then the body. Nothing leaves it as an exception except the
// forced unwinding of a cancelled thread, which passes (a thread must not be
// cancelled inside a query, but its unwinding must not end the process here).
// Memory that ran out is logged as such (the handler allocates nothing); any
// exception gives failure_code, the code of a query that ran out of memory.
template <class Body>
int run_query(const char* name, int failure_code, Body body) {
    try {
        begin_query();
        return body();
    } catch (const std::bad_alloc&) {
        log_query_out_of_memory(name);
        return failure_code;
    } catch (...) {
        if (is_forced_unwinding()) throw;
        return failure_code;
    }
}

// ---- One unary call ----------------------------------------------------------
// A thread without an idle hook makes a blocking call, as always. A thread
// with one makes the call through gRPC's callback API and waits for it in
// idle periods, running the hook between them; when the hook returns
// nonzero the call is cancelled and waited for until it has completed, so
// that nothing writes into its reply or context once the caller goes on.

// The completion of one call made with the callback API.
class CCallCompletion {
public:
    // The call's completion callback; give it to exactly one call.
    std::function<void(grpc::Status)> callback();
    // Waits until the call has completed, running idle every idle period;
    // when idle returns nonzero, cancels the call through ctx and waits
    // until it has completed all the same (in a child of fork(), where
    // nothing completes it, it returns at once). False when idle cut it
    // short.
    bool wait(grpc::ClientContext& ctx, vxdata_poll_idle_hook_t idle);
    // The call's status, once wait() has returned.
    const grpc::Status& status() const { return status_; }

private:
    std::mutex mutex_;  // guards done_ and status_; a leaf lock
    std::condition_variable completed_;
    bool done_ = false;
    grpc::Status status_;
};

struct CCallOutcome {
    grpc::Status status;
    bool cut_short;  // the idle hook ended the call; status says nothing then
};

// One unary call: blocking() makes it blocking, start(callback) makes it
// with the callback API (see above).
template <class Blocking, class Start>
CCallOutcome unary_call(grpc::ClientContext& ctx, Blocking blocking, Start start) {
    const vxdata_poll_idle_hook_t idle = this_thread_idle_hook();
    if (idle == nullptr) return {blocking(), false};
    CCallCompletion completion;
    start(completion.callback());
    const bool completed = completion.wait(ctx, idle);
    return {completion.status(), !completed};
}

// The callback form of a generated stub's method, a member of Stub::async.
template <class Async, class Request, class Reply>
using AsyncRpc = void (Async::*)(grpc::ClientContext*, const Request*, Reply*,
                                 std::function<void(grpc::Status)>);

// One call of rpc (rpc_async, its callback form) on the stub that get_stub
// gives, with a context from set_sysinfo. 0 with reply filled,
// VXDATA_CUT_SHORT when the caller's idle hook cut it short, or the code of
// the first step that failed (a failed call through _catch_error with name).
template <class Stub, class Async, class Request, class Reply>
int make_call(Stub* (*get_stub)(int&),
              grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Request&, Reply*),
              AsyncRpc<Async, Request, Reply> rpc_async, const char* name,
              const Request& request, Reply& reply, int default_code) {
    grpc::ClientContext ctx;
    std::string sent_authorization;
    int rc = set_sysinfo(ctx, kCallDeadlineSeconds, &sent_authorization);
    if (rc != 0) return rc;
    Stub* stub = get_stub(rc);
    if (stub == nullptr) return rc;
    const CCallOutcome outcome = unary_call(
        ctx, [&] { return (stub->*rpc)(&ctx, request, &reply); },
        [&](std::function<void(grpc::Status)> done) {
            (stub->async()->*rpc_async)(&ctx, &request, &reply, std::move(done));
        });
    if (outcome.cut_short) return VXDATA_CUT_SHORT;
    if (!outcome.status.ok()) {
        return _catch_error(name, outcome.status, default_code, sent_authorization);
    }
    return 0;
}

// The same for a reply left as received: one call of the method (its full
// name, "/package.Service/Method") on the history channel.
template <class Request>
int make_raw_history_call(const char* method_name, const char* name, const Request& request,
                          grpc::ByteBuffer& reply, int default_code) {
    grpc::ClientContext ctx;
    std::string sent_authorization;
    int rc = set_sysinfo(ctx, kCallDeadlineSeconds, &sent_authorization);
    if (rc != 0) return rc;
    grpc::ChannelInterface* channel = get_history_channel(rc);
    if (channel == nullptr) return rc;
    const grpc::internal::RpcMethod method(method_name, grpc::internal::RpcMethod::NORMAL_RPC);
    const CCallOutcome outcome = unary_call(
        ctx,
        [&] {
            return grpc::internal::BlockingUnaryCall<Request, grpc::ByteBuffer,
                                                     grpc::protobuf::MessageLite, grpc::ByteBuffer>(
                channel, method, &ctx, request, &reply);
        },
        [&](std::function<void(grpc::Status)> done) {
            grpc::internal::CallbackUnaryCall<Request, grpc::ByteBuffer,
                                              grpc::protobuf::MessageLite, grpc::ByteBuffer>(
                channel, method, &ctx, &request, &reply, std::move(done));
        });
    if (outcome.cut_short) return VXDATA_CUT_SHORT;
    if (!outcome.status.ok()) {
        return _catch_error(name, outcome.status, default_code, sent_authorization);
    }
    return 0;
}

// Serialises a reply into the result buffer and sets the out-parameters; 0,
// or default_code when it cannot (no memory, or longer than an int can say).
int write_reply(const google::protobuf::Message& reply, void** out, int* out_len, int default_code);

// A serialised request handed in by the caller: 1011 when it cannot be read
// (NULL with a length, negative length) or does not parse, else 0.
int parse_request(const void* req, int req_len, google::protobuf::Message& request);
