// A meeting point for a fixed number of threads: each call of
// arrive_and_wait returns once all of them have arrived, again and again.
#pragma once

#include <condition_variable>
#include <mutex>

class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned long round = round_;
        if (++waiting_ == parties_) {
            waiting_ = 0;
            ++round_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const int parties_;
    int waiting_ = 0;
    unsigned long round_ = 0;
};
