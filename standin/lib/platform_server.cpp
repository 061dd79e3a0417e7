#include "platform_server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "discovery.service.pb.h"

namespace vxstandin {

// Methods the default answer knows. Apart from GetServices, which default_answer handles first,
// each gets an empty OK reply unless a gate, script or handler decides otherwise.
const std::vector<std::string>& served_methods() {
    static const std::vector<std::string> methods = {
        method::kGetServices,          method::kGetServiceNames,
        method::kGetCurrentTicks,      method::kGetHistoryTicks,
        method::kGetHistoryBars,       method::kGetHistoryTicksN,
        method::kGetHistoryBarsN,      method::kGetBenchmarkReturn,
        method::kGetFundamentals,      method::kGetFundamentalsN,
        method::kGetInstrumentInfos,   method::kGetFuzzyMatchInstrumentInfos,
        method::kGetInstruments,       method::kGetHistoryInstruments,
        method::kGetConstituents,      method::kGetSector,
        method::kGetIndustry,          method::kGetConcept,
        method::kGetTradingDates,      method::kGetPreviousTradingDate,
        method::kGetNextTradingDate,   method::kGetDividends,
        method::kGetDividendsSnapshot, method::kGetContinuousContracts,
    };
    return methods;
}

// The names announce_self registers, so that discovery points each of them at this server's own
// address and port.
const std::vector<std::string>& discovery_names() {
    static const std::vector<std::string> names = {
        "ds-fundamental-rpc-utc",
        "ds-fundamental-rpc-utcgw",
        "ds-history-rpc",
        "ds-history-rpcgw",
        "ds-live-sub",
        "term-serv-rpc",
        "term-serv-sub",
        "ds-backtest-rpc",
        "ds-backtest-rpcgw",
    };
    return names;
}

// ---------------------------------------------------------------- RecordedCall

std::vector<std::string> RecordedCall::metadata_values(const std::string& key) const {
    // Every value of a repeated key, in the order received; empty when the key is absent.
    std::vector<std::string> values;
    for (const auto& entry : metadata) {
        if (entry.first == key) values.push_back(entry.second);
    }
    return values;
}

std::string RecordedCall::metadata_value(const std::string& key) const {
    // Returns the first match. A missing key gives an empty string, the same as an empty value;
    // has_metadata tells the two apart.
    for (const auto& entry : metadata) {
        if (entry.first == key) return entry.second;
    }
    return "";
}

bool RecordedCall::has_metadata(const std::string& key) const {
    for (const auto& entry : metadata) {
        if (entry.first == key) return true;
    }
    return false;
}

std::chrono::milliseconds RecordedCall::time_left_at_arrival() const {
    // Calls without a deadline report the maximum, so a check such as time_left_at_arrival() <
    // limit is false for them.
    if (!has_deadline) return std::chrono::milliseconds::max();
    // Both times come from system_clock in the reactor, so this is the budget the client had left
    // once the request had been read.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - received_at);
}

bool RecordedCall::parse_request(google::protobuf::Message* request_message) const {
    // Parses the decompressed request bytes; false when they do not form the given message type.
    return request_message->ParseFromString(request);
}

// ----------------------------------------------------------------------- Reply

Reply Reply::ok(const google::protobuf::Message& reply_message) {
    Reply reply;
    reply.bytes = reply_message.SerializeAsString();
    return reply;
}

Reply Reply::empty() { return Reply{}; }

Reply Reply::raw(std::string bytes) {
    Reply reply;
    reply.bytes = std::move(bytes);
    return reply;
}

Reply Reply::status(grpc::StatusCode code, std::string message) {
    Reply reply;
    reply.code = code;
    reply.message = std::move(message);
    return reply;
}

// ------------------------------------------------------------------ the server

namespace {

std::string byte_buffer_to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    // A failed dump gives an empty string, which is then handled like an empty request.
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& slice : slices)
        out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

bool looks_gzipped(const std::string& bytes) {
    // A protobuf message never starts with 0x1f (field 3 with the invalid wire
    // type 7), so the gzip magic cannot be mistaken for a request.
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

bool gunzip(const std::string& in, std::string* out) {
    z_stream zs{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char chunk[65536];
    int rc = Z_OK;
    out->clear();
    // Inflates in 64 KiB chunks until zlib reports the end of the stream or an error. Only
    // Z_STREAM_END counts as success, so truncated input fails.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        out->append(chunk, sizeof(chunk) - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

struct ServiceEntry {
    bool self = true;  // answers with this server's own address
    std::string host;
    std::string port;
};

}  // namespace

class PlatformServer::Impl final {
public:
    // Every discovery name points at this server from construction on, before any start.
    Impl() { announce_self(); }

    ~Impl() { stop(); }

    bool start(int port) {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
        // A start while a server is running returns false rather than building a second server.
        if (server_) return false;
        grpc::ServerBuilder builder;
        int selected_port = 0;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                                 grpc::InsecureServerCredentials(), &selected_port);
        // A generic service serves one server only: each start makes its own.
        dispatcher_ = std::make_unique<Dispatcher>(this);
        builder.RegisterCallbackGenericService(dispatcher_.get());
        // INT_MAX lifts the default gRPC message size limits in both directions, so large requests
        // and replies are not rejected by size.
        builder.SetMaxReceiveMessageSize(INT_MAX);
        builder.SetMaxSendMessageSize(INT_MAX);
        // Compressed requests reach the handler as received, so the log can tell
        // whether the client compressed them; they are unpacked here instead.
        builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
        // A port given explicitly must not be shared with another server.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        {
            // stopping_ is cleared before calls can arrive, so delays after a restart are not cut
            // short by the previous stop.
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = false;
        }
        std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
        // selected_port stays 0 when the port could not be bound; start then returns false without
        // keeping the server.
        if (!server || selected_port == 0) return false;
        server_ = std::move(server);
        std::lock_guard<std::mutex> lock(mu_);
        // port_ is kept under mu_ because discovery_answer reads it from worker threads.
        port_ = selected_port;
        return true;
    }

    void stop() {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
        if (!server_) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;  // cuts every pending delay short
        }
        // Wakes workers sleeping in sleep_unless_stopping so that their calls finish within the
        // shutdown deadline.
        stop_cv_.notify_all();
        // Waits up to five seconds for calls in flight; gRPC cancels any still open after that.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        // Joins every worker, finished or not, so no answering thread still runs when the server
        // and dispatcher are destroyed.
        join_workers(/*all=*/true);
        server_.reset();
        // The dispatcher is released only after the server is gone, because the server calls into
        // it.
        dispatcher_.reset();
    }

    bool running() const {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
        return server_ != nullptr;
    }

    int port() const {
        std::lock_guard<std::mutex> lock(mu_);
        return port_;
    }

    // ---- configuration

    void set_handler(const std::string& name, Handler handler) {
        std::lock_guard<std::mutex> lock(mu_);
        // Replaces any earlier handler for the method.
        handlers_[name] = std::move(handler);
    }

    void reset_handler(const std::string& name) {
        std::lock_guard<std::mutex> lock(mu_);
        handlers_.erase(name);
    }

    void push_replies(const std::string& name, std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(mu_);
        // Appends to the method's queue. Replies are used first in, first out, one per call, ahead
        // of any handler.
        auto& queue = scripts_[name];
        for (auto& reply : replies) queue.push_back(std::move(reply));
    }

    std::size_t pending_replies(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = scripts_.find(name);
        return it == scripts_.end() ? 0 : it->second.size();
    }

    void clear_replies() {
        std::lock_guard<std::mutex> lock(mu_);
        scripts_.clear();
    }

    void set_gate(Gate gate) {
        std::lock_guard<std::mutex> lock(mu_);
        gate_ = std::move(gate);
    }

    void set_service(const std::string& name, const std::string& host, const std::string& port) {
        std::lock_guard<std::mutex> lock(mu_);
        // host and port are stored as given, and discovery returns them verbatim.
        services_[name] = ServiceEntry{false, host, port};
    }

    void remove_service(const std::string& name) {
        std::lock_guard<std::mutex> lock(mu_);
        services_.erase(name);
    }

    // Also clears the self entries; PlatformServer::reset announces them again afterwards.
    void reset() {
        std::lock_guard<std::mutex> lock(mu_);
        handlers_.clear();
        scripts_.clear();
        gate_ = nullptr;
        log_.clear();
        cancelled_.clear();
        services_.clear();
    }

    void announce_self() {
        std::lock_guard<std::mutex> lock(mu_);
        // Overwrites any explicit address for these names with a self entry and keeps entries
        // under other names.
        for (const auto& name : discovery_names()) services_[name] = ServiceEntry{};
    }

    // ---- call log

    std::vector<RecordedCall> calls(const std::string* name) const {
        std::lock_guard<std::mutex> lock(mu_);
        // A null name returns the whole log. An empty string is matched literally here, unlike in
        // count_locked.
        if (!name) return log_;
        std::vector<RecordedCall> selected;
        for (const auto& call : log_) {
            if (call.method == *name) selected.push_back(call);
        }
        return selected;
    }

    std::size_t count_locked(const std::string& name) const {
        // The caller holds mu_. An empty name counts every call, so wait_for_calls("", 3) waits
        // for any three calls.
        if (name.empty()) return log_.size();
        std::size_t n = 0;
        for (const auto& call : log_) n += call.method == name ? 1 : 0;
        return n;
    }

    std::size_t call_count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mu_);
        return count_locked(name);
    }

    void clear_calls() {
        std::lock_guard<std::mutex> lock(mu_);
        log_.clear();
        cancelled_.clear();
    }

    std::size_t cancelled_locked(const std::string& name) const {
        std::size_t n = 0;
        // An empty name counts cancellations of any method.
        for (const auto& method : cancelled_) n += name.empty() || method == name ? 1 : 0;
        return n;
    }

    std::size_t cancelled_count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mu_);
        return cancelled_locked(name);
    }

    bool wait_for_cancelled(const std::string& name, std::size_t n,
                            std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mu_);
        // Woken by record_cancelled. The predicate guards against spurious wakeups, and the call
        // returns false if the timeout passes first.
        return log_cv_.wait_for(lock, timeout, [&] { return cancelled_locked(name) >= n; });
    }

    bool wait_for_calls(const std::string& name, std::size_t n,
                        std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mu_);
        return log_cv_.wait_for(lock, timeout, [&] { return count_locked(name) >= n; });
    }

    // ---- serving

    grpc::ServerGenericBidiReactor* create_reactor(grpc::GenericCallbackServerContext* ctx) {
        // Each new call first joins workers that have already finished, so the worker list does
        // not keep growing in long runs.
        join_workers(/*all=*/false);
        // gRPC drives the reactor until OnDone, where it deletes itself.
        return new CallReactor(this, ctx);
    }

private:
    class Dispatcher final : public grpc::CallbackGenericService {
    public:
        explicit Dispatcher(Impl* owner) : owner_(owner) {}
        grpc::ServerGenericBidiReactor* CreateReactor(
            grpc::GenericCallbackServerContext* ctx) override {
            return owner_->create_reactor(ctx);
        }

    private:
        Impl* owner_;
    };

    // One call: reads the request, records it, answers on a worker thread.
    class CallReactor final : public grpc::ServerGenericBidiReactor {
    public:
        CallReactor(Impl* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner) {
            call_.method = ctx->method();
            // Metadata, deadline and peer are taken from the context at construction, before the
            // read starts.
            for (const auto& entry : ctx->client_metadata()) {
                call_.metadata.emplace_back(std::string(entry.first.data(), entry.first.size()),
                                            std::string(entry.second.data(), entry.second.size()));
            }
            auto deadline = ctx->deadline();
            // gRPC reports a call without a deadline as time_point::max().
            call_.has_deadline = deadline != std::chrono::system_clock::time_point::max();
            if (call_.has_deadline) call_.deadline = deadline;
            call_.peer = ctx->peer();
            // Only one request message is read; the call is answered after the first message.
            StartRead(&request_);
        }

        void OnReadDone(bool ok) override {
            // ok is false when the client's stream ended without a message.
            if (!ok) {
                Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
                return;
            }
            call_.received_at = std::chrono::system_clock::now();
            std::string bytes = byte_buffer_to_string(request_);
            // The server does not decompress per message, so gzip requests arrive still packed and
            // are unpacked here; compression records that the client compressed the request.
            if (looks_gzipped(bytes)) {
                call_.compression = "gzip";
                if (!gunzip(bytes, &call_.request)) {
                    Finish(grpc::Status(grpc::StatusCode::INTERNAL, "request does not decompress"));
                    return;
                }
            } else {
                call_.request = std::move(bytes);
            }
            // Logged before answering, so wait_for_calls sees the call even while its reply is
            // delayed or blocked in a handler.
            owner_->record(call_);
            // Answering on a separate thread keeps handlers and delays off gRPC's callback
            // threads.
            owner_->run_worker([this] { Answer(); });
        }

        void OnDone() override { delete this; }

        // The client cancelled the call, or its deadline passed, before it
        // was answered.
        void OnCancel() override { owner_->record_cancelled(call_.method); }

    private:
        void Answer() {
            Reply reply = owner_->answer(call_);
            // stop() ends the delay early by setting stopping_, so shutdown does not wait out long
            // scripted delays.
            if (reply.delay.count() > 0) owner_->sleep_unless_stopping(reply.delay);
            // A non-OK reply finishes with that status and sends no message body.
            if (reply.code != grpc::StatusCode::OK) {
                Finish(grpc::Status(reply.code, reply.message));
                return;
            }
            // The reply bytes are sent unchanged; empty bytes give an empty message.
            grpc::Slice slice(reply.bytes);
            response_ = grpc::ByteBuffer(&slice, 1);
            StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
        }

        Impl* owner_;
        RecordedCall call_;
        grpc::ByteBuffer request_;
        grpc::ByteBuffer response_;
    };

    struct Worker {
        std::thread thread;
        // The thread sets done itself when its job returns, so join_workers(false) can join it
        // without blocking.
        std::atomic<bool> done{false};
    };

    void record(const RecordedCall& call) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            log_.push_back(call);
        }
        // Notifies after unlocking, so woken waiters can take mu_ at once.
        log_cv_.notify_all();
    }

    void record_cancelled(const std::string& method) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            cancelled_.push_back(method);
        }
        log_cv_.notify_all();
    }

    void run_worker(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(workers_mu_);
        workers_.emplace_back();
        // std::list keeps element addresses stable, so the pointer captured by the thread stays
        // valid while other workers are added or spliced away.
        Worker* worker = &workers_.back();
        worker->thread = std::thread([worker, job = std::move(job)] {
            job();
            worker->done = true;
        });
    }

    void join_workers(bool all) {
        std::list<Worker> finished;
        {
            std::lock_guard<std::mutex> lock(workers_mu_);
            for (auto it = workers_.begin(); it != workers_.end();) {
                auto next = std::next(it);
                // splice moves the node without copying it, so the Worker keeps its address until
                // it is joined. With all set, unfinished workers are moved too.
                if (all || it->done) finished.splice(finished.end(), workers_, it);
                it = next;
            }
        }
        // Joins outside workers_mu_, so run_worker for new calls is not blocked while a join
        // waits.
        for (auto& worker : finished) worker.thread.join();
    }

    void sleep_unless_stopping(std::chrono::milliseconds delay) {
        std::unique_lock<std::mutex> lock(mu_);
        // Returns when the delay passes or stopping_ becomes true, whichever comes first.
        stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
    }

    Reply answer(const RecordedCall& call) {
        Gate gate;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The gate is copied under the lock and called without it, as handlers are below.
            gate = gate_;
        }
        if (gate) {
            // A gate that returns a reply refuses the call, and nullopt lets it through. A refused
            // call does not use up a scripted reply.
            if (std::optional<Reply> refused = gate(call)) return *refused;
        }
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto script = scripts_.find(call.method);
            // A queue already emptied by earlier calls falls through to the handler, as if there
            // were no script.
            if (script != scripts_.end() && !script->second.empty()) {
                Reply reply = std::move(script->second.front());
                script->second.pop_front();
                return reply;
            }
            auto it = handlers_.find(call.method);
            if (it != handlers_.end()) handler = it->second;
        }
        // The handler runs outside mu_, so it may take time or call the server's own methods
        // without blocking other calls.
        return handler ? handler(call) : default_answer(call);
    }

    Reply default_answer(const RecordedCall& call) {
        if (call.method == method::kGetServices) return discovery_answer(call);
        for (const auto& name : served_methods()) {
            if (name == call.method) return Reply::empty();
        }
        // Any method not listed gets UNIMPLEMENTED with an empty message.
        return Reply::status(grpc::StatusCode::UNIMPLEMENTED, "");
    }

    Reply discovery_answer(const RecordedCall& call) {
        discovery::api::GetServicesReq request;
        if (!call.parse_request(&request)) {
            return Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
        }
        discovery::api::Services reply;
        std::lock_guard<std::mutex> lock(mu_);
        // Names without an entry are left out of the map rather than answered with an error.
        // Asking for ds-live-sub and an unknown name returns one entry.
        for (const auto& name : request.names()) {
            auto it = services_.find(name);
            if (it == services_.end()) continue;
            discovery::api::Service& service = (*reply.mutable_data())[name];
            service.set_name(name);
            service.set_id(name + "-standin");
            service.set_address(it->second.self ? "127.0.0.1" : it->second.host);
            service.set_port(it->second.self ? std::to_string(port_) : it->second.port);
        }
        return Reply::ok(reply);
    }

    // Kept separate from mu_, because stop holds it while joining workers that still need mu_.
    mutable std::mutex lifecycle_mu_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<grpc::Server> server_;

    mutable std::mutex mu_;
    mutable std::condition_variable log_cv_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    int port_ = 0;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::deque<Reply>> scripts_;
    Gate gate_;
    std::map<std::string, ServiceEntry> services_;
    std::vector<RecordedCall> log_;
    std::vector<std::string> cancelled_;  // method of each cancelled call

    // Guards only the worker list, so run_worker never waits on mu_.
    std::mutex workers_mu_;
    std::list<Worker> workers_;
};

// ------------------------------------------------------------ PlatformServer

PlatformServer::PlatformServer() : impl_(new Impl) {}
// Stops before impl_ is destroyed, so no worker thread outlives it.
PlatformServer::~PlatformServer() { impl_->stop(); }

bool PlatformServer::start(int port) { return impl_->start(port); }
void PlatformServer::stop() { impl_->stop(); }
bool PlatformServer::running() const { return impl_->running(); }
int PlatformServer::port() const { return impl_->port(); }
std::string PlatformServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

void PlatformServer::set_handler(const std::string& name, Handler handler) {
    impl_->set_handler(name, std::move(handler));
}
void PlatformServer::reset_handler(const std::string& name) { impl_->reset_handler(name); }
void PlatformServer::reset() {
    // Impl::reset clears the self entries too; announcing again restores the default in which
    // every discovery name points at this server.
    impl_->reset();
    impl_->announce_self();
}
void PlatformServer::push_replies(const std::string& name, std::vector<Reply> replies) {
    impl_->push_replies(name, std::move(replies));
}
void PlatformServer::push_reply(const std::string& name, Reply reply) {
    std::vector<Reply> one;
    one.push_back(std::move(reply));
    impl_->push_replies(name, std::move(one));
}
std::size_t PlatformServer::pending_replies(const std::string& name) const {
    return impl_->pending_replies(name);
}
void PlatformServer::clear_replies() { impl_->clear_replies(); }
void PlatformServer::set_gate(Gate gate) { impl_->set_gate(std::move(gate)); }

void PlatformServer::require_token(const std::string& token) {
    // The authorization value must equal "bearer " + token exactly: token abc needs "bearer abc".
    // Only the first authorization entry is compared.
    const std::string expected = "bearer " + token;
    impl_->set_gate([expected](const RecordedCall& call) -> std::optional<Reply> {
        if (call.metadata_value("authorization") == expected) return std::nullopt;
        return Reply::status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
    });
}

void PlatformServer::set_service(const std::string& name, const std::string& host,
                                 const std::string& port) {
    impl_->set_service(name, host, port);
}

void PlatformServer::set_service_address(const std::string& name, const std::string& address) {
    // Splits at the last colon, so "host:7001" gives host "host" and port "7001". An address
    // without a colon keeps an empty port.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        impl_->set_service(name, address, "");
    } else {
        impl_->set_service(name, address.substr(0, colon), address.substr(colon + 1));
    }
}

void PlatformServer::remove_service(const std::string& name) { impl_->remove_service(name); }
void PlatformServer::announce_self() { impl_->announce_self(); }

std::vector<RecordedCall> PlatformServer::calls() const { return impl_->calls(nullptr); }
std::vector<RecordedCall> PlatformServer::calls(const std::string& name) const {
    return impl_->calls(&name);
}
std::size_t PlatformServer::call_count(const std::string& name) const {
    return impl_->call_count(name);
}
void PlatformServer::clear_calls() { impl_->clear_calls(); }
std::size_t PlatformServer::cancelled_count(const std::string& name) const {
    return impl_->cancelled_count(name);
}
bool PlatformServer::wait_for_cancelled(const std::string& name, std::size_t n,
                                        std::chrono::milliseconds timeout) const {
    return impl_->wait_for_cancelled(name, n, timeout);
}
bool PlatformServer::wait_for_calls(const std::string& name, std::size_t n,
                                    std::chrono::milliseconds timeout) const {
    return impl_->wait_for_calls(name, n, timeout);
}

}  // namespace vxstandin
