// Calls of one method that the stand-in server holds as they reach it
// (before it picks their answer) until the test releases them; each then
// gets the answer it would have had.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform_server.h"

class HeldCalls {
public:
    // Lets every call held, and every later one, go on.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // True once n calls were held (released or not), false after `bound`.
    bool wait_held(int n, std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return held_ >= n; });
    }

    // A gate that holds every call of `rpc` (a full method name); on_held
    // runs as each one is held.
    static vxstandin::Gate gate(const std::shared_ptr<HeldCalls>& calls, std::string rpc,
                                std::function<void()> on_held = {}) {
        return [calls, rpc = std::move(rpc), on_held = std::move(on_held)](
                   const vxstandin::RecordedCall& call) -> std::optional<vxstandin::Reply> {
            if (call.method != rpc) return std::nullopt;
            std::unique_lock<std::mutex> lock(calls->mutex_);
            ++calls->held_;
            if (on_held) on_held();
            calls->changed_.notify_all();
            calls->changed_.wait(lock, [&] { return calls->released_; });
            return std::nullopt;
        };
    }

private:
    std::mutex mutex_;  // guards held_ and released_
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};
