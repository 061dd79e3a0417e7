// What every history, current and fundamental query shares: the call context
// (wait-for-ready, metadata, deadline), the mapping of a failed call to an
// error code with its log line, the cached channels and stubs, the attempt
// loop and room for a result in the result buffer.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstddef>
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
#include "unary_call.h"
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

// Serialises the making of the data stubs (never held across a call on the
// network: a first stub's discovery is made before it is taken); a query that
// waits for it runs its idle hook.
CIdleHookLock& stub_creation_lock();

// For tests: points of the data stub cache where a test may act in between.
enum class StubCachePoint {
    kStubRead,           // a caller has read the published stub, not yet judged it current
    kAddressLookedUp,    // the address of a new stub was looked up, the stub not yet made
};
// Called at those points when set (null: none). Not part of the public interface.
void set_stub_cache_hook_for_tests(void (*hook)(StubCachePoint));
void run_stub_cache_hook(StubCachePoint point);

// A data stub with the address it calls and the latest address generation
// known to give the service that address, published and read as one, so
// that no caller pairs a stub with a generation whose address it does not
// call. Never freed: the stub it replaced stays reachable through it, since
// another thread may still be calling that one.
template <class Stub>
struct CDataStub {
    Stub* stub;
    grpc::ChannelInterface* channel;  // the stub's, kept alive by it
    std::string address;
    // Raised, under stub_creation_lock, to a later generation that left the
    // service at this address (a discovery that moved other services only),
    // so that such a discovery makes no stub and channel again.
    mutable std::atomic<unsigned long> generation;
    const CDataStub* replaced;
};

// The stub in slot with the channel it calls on, made on first use on a data
// channel to the address of lookup_name (see get_history_service).
template <class Stub>
const CDataStub<Stub>* cached_data_stub_entry(std::atomic<const CDataStub<Stub>*>& slot,
                                              const char* lookup_name, int& rc) {
    const auto current = [](const CDataStub<Stub>* made) {
        return made != nullptr &&
               made->generation.load(std::memory_order_acquire) == get_config()->address_generation();
    };
    const CDataStub<Stub>* made = slot.load(std::memory_order_acquire);
    run_stub_cache_hook(StubCachePoint::kStubRead);
    if (current(made)) {
        rc = 0;
        return made;
    }
    // A first stub may need a discovery, made before the lock is taken: the
    // threads that need it wait for the discovery call, never for a thread
    // that holds the lock.
    if (made == nullptr) {
        rc = get_config()->query_data_service_addr();
        if (rc != 0) return nullptr;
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
    // discovery found, or stays when that is its own. The address comes with
    // the generation it belongs to.
    std::string address;
    unsigned long generation = 0;
    rc = get_config()->_get_data_server_addr(lookup_name, address, generation);
    if (rc != 0) return nullptr;
    run_stub_cache_hook(StubCachePoint::kAddressLookedUp);
    if (made != nullptr && made->address == address) {
        made->generation.store(generation, std::memory_order_release);
        return made;
    }
    note_library_in_use();
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                             data_channel_arguments());
    auto stub = std::make_unique<Stub>(channel);
    const auto* fresh = new CDataStub<Stub>{stub.get(), channel.get(), address, generation, made};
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

// The channels of the cached history and fundamental stubs (see
// get_history_service).
grpc::ChannelInterface* get_history_channel(int& rc);
grpc::ChannelInterface* get_fundamental_channel(int& rc);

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

// Runs the body of a flat query function: refuses it in a refused child of
// fork() (kRefusedInChild, fork_state.h), else begins the query
// (begin_query in query_memory.h), then runs the body. Nothing leaves it as an exception except the
// forced unwinding of a cancelled thread, which passes (a thread must not be
// cancelled inside a query, but its unwinding must not end the process here).
// Memory that ran out is logged as such (the handler allocates nothing); any
// exception gives failure_code, the code of a query that ran out of memory.
template <class Body>
int run_query(const char* name, int failure_code, Body body) {
    if (refused_in_child()) return kRefusedInChild;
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

// ---- One call of a data service -----------------------------------------------
// Each call is a CUnaryCall (unary_call.h): its reply arrives as bytes and is
// parsed by the calling thread.

// Method name prefixes of the two data services.
inline constexpr const char kHistoryServicePrefix[] = "/history.api.HistoryService/";
inline constexpr const char kFundamentalServicePrefix[] = "/fundamental.api.FundamentalService/";

// One call of the method `rpc` of the service named by `prefix`, on the
// channel that get_channel gives (which may discover first), with a context
// from set_sysinfo. Once the call has completed OK, use_reply(bytes) makes
// the result. 0 or use_reply's code, VXDATA_CUT_SHORT when the caller's idle
// hook cut the call short, or the code of the first step that failed (a
// failed call through _catch_error, with rpc as its name).
template <class Request, class UseReply>
int call_data_service(grpc::ChannelInterface* (*get_channel)(int&), const char* prefix,
                      const char* rpc, const Request& request, int default_code,
                      UseReply use_reply) {
    CUnaryCall call;
    std::string sent_authorization;
    int rc = set_sysinfo(call.context(), kCallDeadlineSeconds, &sent_authorization);
    if (rc != 0) return rc;
    grpc::ChannelInterface* channel = get_channel(rc);
    if (channel == nullptr) return rc;
    const CCallOutcome outcome = call.run(channel, std::string(prefix) + rpc, request);
    if (outcome.cut_short) return VXDATA_CUT_SHORT;
    if (!outcome.status.ok()) {
        return _catch_error(rpc, outcome.status, default_code, sent_authorization);
    }
    return use_reply(call.reply());
}

// The same with the reply parsed into `reply`; a reply that does not parse is
// a failed call.
template <class Request>
int make_call(grpc::ChannelInterface* (*get_channel)(int&), const char* prefix, const char* rpc,
              const Request& request, google::protobuf::MessageLite& reply, int default_code) {
    return call_data_service(get_channel, prefix, rpc, request, default_code,
                             [&](grpc::ByteBuffer& bytes) {
                                 if (parse_reply(bytes, reply)) return 0;
                                 return _catch_error(rpc, reply_does_not_parse_status(), default_code);
                             });
}

// Serialises a reply into the result buffer and sets the out-parameters; 0,
// or default_code when it cannot (no memory, or longer than an int can say).
int write_reply(const google::protobuf::Message& reply, void** out, int* out_len, int default_code);

// A serialised request handed in by the caller: 1011 when it cannot be read
// (NULL with a length, negative length) or does not parse, else 0.
int parse_request(const void* req, int req_len, google::protobuf::Message& request);
