// One unary gRPC call (see unary_call.h).
#include "unary_call.h"

#include <grpcpp/support/proto_buffer_reader.h>

CUnaryCall::CUnaryCall() : forks_at_start_(fork_generation()) {
    note_library_in_use();  // before the call's first object of gRPC's, its context
    state_ = std::make_unique<CState>();
}

CUnaryCall::~CUnaryCall() {
    // A child forked while the call was under way: gRPC's objects stay as
    // they are until the child ends (unary_call.h).
    if (fork_generation() != forks_at_start_) static_cast<void>(state_.release());
}

void CUnaryCall::request_cancel() {
    if (fork_generation() == forks_at_start_) state_->context.TryCancel();
}

CCallOutcome CUnaryCall::wait_for_completion(vxdata_poll_idle_hook_t idle) {
    CIdleTurns turns(idle);
    switch (await(turns)) {
        case Wait::kCompleted:
            return {status(), false};
        case Wait::kCutShort:
            cancel();
            break;
        case Wait::kForked:
            break;
    }
    return {grpc::Status::CANCELLED, true};
}

std::function<void(grpc::Status)> CUnaryCall::CCompletion::callback() {
    return [this](grpc::Status status) {
        // Notified with the lock held: once a waiter sees done_, this
        // callback no longer touches the completion, which may then be
        // destroyed.
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = std::move(status);
        done_ = true;
        completed_.notify_all();
    };
}

CUnaryCall::Wait CUnaryCall::CCompletion::wait(CIdleTurns& turns) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait_unless_cut_short(completed_, lock, turns, [this] { return done_; })) {
        return Wait::kCompleted;
    }
    // Given up in a child forked by the hook, the lock is not held.
    return lock.owns_lock() ? Wait::kCutShort : Wait::kForked;
}

void CUnaryCall::CCompletion::cancel(grpc::ClientContext& ctx) {
    ctx.TryCancel();
    std::unique_lock<std::mutex> lock(mutex_);
    completed_.wait(lock, [this] { return done_; });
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
