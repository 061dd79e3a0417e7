// One unary gRPC call (see unary_call.h).
#include "unary_call.h"

#include <grpcpp/support/proto_buffer_reader.h>

CUnaryCall::CUnaryCall() : state_(std::make_unique<CState>()), forks_at_start_(fork_generation()) {}

CUnaryCall::~CUnaryCall() {
    // A child forked while the call was under way: gRPC's objects stay as
    // they are until the child ends (unary_call.h).
    if (fork_generation() != forks_at_start_) static_cast<void>(state_.release());
}

CCallOutcome CUnaryCall::wait_for_completion(vxdata_poll_idle_hook_t idle) {
    const bool completed = state_->completion.wait(state_->context, idle);
    if (!completed) return {grpc::Status::CANCELLED, true};
    return {state_->completion.status(), false};
}

std::function<void(grpc::Status)> CUnaryCall::CCompletion::callback() {
    return [this](grpc::Status status) {
        // Notified with the lock held: once the waiter sees done_, this
        // callback no longer touches the completion, which the waiter may
        // then destroy.
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = std::move(status);
        done_ = true;
        completed_.notify_all();
    };
}

bool CUnaryCall::CCompletion::wait(grpc::ClientContext& ctx, vxdata_poll_idle_hook_t idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [this] { return done_; };
    if (wait_unless_cut_short(completed_, lock, idle, done)) return true;
    // Given up in a child forked by the hook: the lock is not held, and
    // nothing of the call may be touched.
    if (!lock.owns_lock()) return false;
    lock.unlock();
    ctx.TryCancel();
    lock.lock();
    completed_.wait(lock, done);
    return false;
}

bool parse_reply(grpc::ByteBuffer& reply, google::protobuf::MessageLite& message) {
    // A call that completed without a message has no buffer at all.
    if (!reply.Valid()) return false;
    grpc::ProtoBufferReader reader(&reply);
    return message.ParseFromZeroCopyStream(&reader) && reader.status().ok();
}

grpc::Status reply_does_not_parse_status() {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the reply does not parse");
}
