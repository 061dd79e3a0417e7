// A call of the library made on a thread of its own, with an idle hook of the
// test's (null: none), so that the test can act while the call waits and
// then wait for its return, up to a bound that only a hang reaches, before it
// lets go of what the call may be waiting for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "vxdata_poll_pause.h"

class BackgroundCall {
public:
    explicit BackgroundCall(std::function<int()> call, vxdata_poll_idle_hook_t hook = nullptr)
        : thread_([this, call = std::move(call), hook] {
              vxdata_set_poll_idle_hook(hook);
              const int result = call();
              vxdata_set_poll_idle_hook(nullptr);
              const uint64_t joined = vxdata_last_joined_session();
              std::lock_guard<std::mutex> lock(mutex_);
              result_ = result;
              joined_ = joined;
              returned_ = true;
              changed_.notify_all();
          }) {}
    ~BackgroundCall() { join(); }
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    // True once the call has returned, false after `bound`.
    bool wait_returned(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return returned_; });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Once the call has returned: its result, and the session that the
    // thread last joined (vxdata_last_joined_session).
    int result() {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    uint64_t joined_session() {
        std::lock_guard<std::mutex> lock(mutex_);
        return joined_;
    }

private:
    std::mutex mutex_;  // guards the three below
    std::condition_variable changed_;
    bool returned_ = false;
    int result_ = 0;
    uint64_t joined_ = VXDATA_NO_SESSION;
    std::thread thread_;  // last: starts once the rest is made
};
