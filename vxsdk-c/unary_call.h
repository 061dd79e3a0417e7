// One unary gRPC call of the library: an attempt of a query, or a discovery.
//
// Every call follows these rules, kept here and nowhere else:
// - It is made on a channel by the method's full name ("/package.Service/
//   Method"), and its reply arrives as bytes. The calling thread parses them
//   (parse_reply) once the call has completed, so a reply is only ever
//   parsed, and allocated, by the thread that asked for it: no thread of
//   gRPC's writes into a thread's reply arena.
// - A thread without an idle hook makes a blocking call. A thread with one
//   (vxdata_poll_pause.h) makes it with gRPC's callback API and waits for it
//   in idle periods, running the hook between them; when the hook returns
//   nonzero the call is cancelled and waited for until it has completed, so
//   that nothing writes into the call once its caller goes on.
// - A call under way when the process forked (the idle hook forked) has no
//   thread to complete it in the child. There its wait ends once the hook
//   has returned, whatever the hook said, as a call cut short, and what the
//   call holds of gRPC's (its context, its reply, the channel it keeps) is
//   left as it is until the child ends: never destroyed or locked in the
//   child, where a thread of the parent may have held its locks, or a global
//   lock of gRPC's, at the moment of the fork.
// - A call that several threads wait for (a discovery, which serves them
//   all) is started with the callback API whatever the hook, and each waits
//   for the call itself (await), never for the thread that started it; one
//   whose hook cuts its wait short leaves the call to the others, and the
//   last one to leave cancels it and waits until it has completed. A thread
//   that finds the call's outcome of no use any more (a discovery of an
//   endpoint that is no longer set) may ask for its cancellation without
//   waiting: its waiters then see it completed at once.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <google/protobuf/message_lite.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vxcsdk.h"

struct CCallOutcome {
    grpc::Status status;
    bool cut_short;  // the idle hook ended the call (or the process forked); status says nothing then
};

class CUnaryCall {
public:
    CUnaryCall();
    // Leaves the call's gRPC objects alone in a child forked while it was
    // under way (see above); destroys them otherwise.
    ~CUnaryCall();
    CUnaryCall(const CUnaryCall&) = delete;
    CUnaryCall& operator=(const CUnaryCall&) = delete;

    // The call's context, to prepare before run().
    grpc::ClientContext& context() { return state_->context; }

    // Keeps `channel` until the call has ended (a channel of the call's own).
    void keep(std::shared_ptr<grpc::ChannelInterface> channel) { state_->kept_channel = std::move(channel); }

    // Makes the call of `method` on `channel` with `request`; once. The
    // reply's bytes are in reply() when the status is OK.
    template <class Request>
    CCallOutcome run(grpc::ChannelInterface* channel, std::string method, const Request& request);

    // The same in steps, for a call that several threads wait for: start()
    // once, then await() on any number of threads at once.
    template <class Request>
    void start(grpc::ChannelInterface* channel, std::string method, const Request& request);
    // How a wait for the call ended.
    enum class Wait {
        kCompleted,  // status() and reply() hold the outcome
        kCutShort,   // the calling thread's idle hook ended the wait; the call goes on
        kForked,     // the hook forked and this is the child: touch nothing of the call
    };
    // Waits until the started call has completed, running the hook of
    // `turns` (null: none) at each of its turns.
    Wait await(CIdleTurns& turns) { return state_->completion.wait(turns); }
    // Cancels the started call and waits until it has completed.
    void cancel() { state_->completion.cancel(state_->context); }
    // Asks for the call to be cancelled (before it starts too: it then ends
    // as soon as it does) and returns at once; any thread. In a child forked
    // while the call was under way it does nothing (see above).
    void request_cancel();
    // The call's status, once a wait saw it completed.
    const grpc::Status& status() const { return state_->completion.status(); }

    // The reply as received.
    grpc::ByteBuffer& reply() { return state_->reply; }

private:
    // The completion of a call made with the callback API.
    class CCompletion {
    public:
        // The call's completion callback; give it to exactly one call.
        std::function<void(grpc::Status)> callback();
        // Waits until the call has completed, running the hook of `turns`
        // at each of its turns; any number of threads may wait at once.
        Wait wait(CIdleTurns& turns);
        // Cancels the call through ctx and waits until it has completed.
        void cancel(grpc::ClientContext& ctx);
        // The call's status, once a wait saw it completed.
        const grpc::Status& status() const { return status_; }

    private:
        std::mutex mutex_;  // guards done_ and status_; a leaf lock
        std::condition_variable completed_;
        bool done_ = false;
        grpc::Status status_;
    };

    // Everything gRPC may still touch while the call is under way, in one
    // place, so that a child of fork() can leave it all as it is.
    struct CState {
        std::string method;  // gRPC reads the method's name from here
        std::shared_ptr<grpc::ChannelInterface> kept_channel;
        grpc::ClientContext context;
        grpc::ByteBuffer reply;
        CCompletion completion;
    };

    template <class Request>
    void start_with_callback(grpc::ChannelInterface* channel, std::string method,
                             const Request& request);
    CCallOutcome wait_for_completion(vxdata_poll_idle_hook_t idle);

    std::unique_ptr<CState> state_;
    const unsigned forks_at_start_;  // fork_generation() when the call was made
};

// Parses the reply of a call that completed with an OK status into message,
// on the calling thread (and so into the calling thread's reply arena when
// the message lives there). False when it does not parse.
bool parse_reply(grpc::ByteBuffer& reply, google::protobuf::MessageLite& message);

// The status of a reply that does not parse: a failed call.
grpc::Status reply_does_not_parse_status();

template <class Request>
CCallOutcome CUnaryCall::run(grpc::ChannelInterface* channel, std::string method,
                             const Request& request) {
    using grpc::ByteBuffer;
    using google::protobuf::MessageLite;
    const vxdata_poll_idle_hook_t idle = this_thread_idle_hook();
    if (idle != nullptr) {
        start_with_callback(channel, std::move(method), request);
        return wait_for_completion(idle);
    }
    state_->method = std::move(method);
    const grpc::internal::RpcMethod rpc(state_->method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    return {grpc::internal::BlockingUnaryCall<Request, ByteBuffer, MessageLite, ByteBuffer>(
                channel, rpc, &state_->context, request, &state_->reply),
            false};
}

template <class Request>
void CUnaryCall::start(grpc::ChannelInterface* channel, std::string method, const Request& request) {
    start_with_callback(channel, std::move(method), request);
}

template <class Request>
void CUnaryCall::start_with_callback(grpc::ChannelInterface* channel, std::string method,
                                     const Request& request) {
    using grpc::ByteBuffer;
    using google::protobuf::MessageLite;
    state_->method = std::move(method);
    const grpc::internal::RpcMethod rpc(state_->method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::internal::CallbackUnaryCall<Request, ByteBuffer, MessageLite, ByteBuffer>(
        channel, rpc, &state_->context, &request, &state_->reply, state_->completion.callback());
}
