// The command protocol between the live benchmark and a subscriber process
// written in C or C++ (bench/live_subscriber.py speaks the same in Python).
// One command per line on standard input, one answer line on standard output:
//
//   count                          -> "count N": messages seen so far
//   wait TARGET IDLE_MS TIMEOUT_MS -> "done N LAST_NS": returns once N >= TARGET,
//                                     or when no message came for IDLE_MS, or
//                                     after TIMEOUT_MS; LAST_NS is the
//                                     CLOCK_MONOTONIC time at which the count
//                                     was last seen to change (sampled every ms)
//   record                         -> "ok": from now on note, per tick, the
//                                     arrival time and the send time it carries
//   report                         -> "lat D1 D2 ...": arrival minus send time in
//                                     nanoseconds of each tick noted; stops noting
//   handoff                        -> "hand D1 D2 ...": for the library's
//                                     subscribers, callback time minus the time
//                                     the client library handed the tick to
//                                     libvxdata, in nanoseconds, for each tick
//                                     noted; what the library adds to a bare
//                                     client, measured in one process
//   rss                            -> "rss RSS_KIB PEAK_KIB" (VmRSS, VmHWM)
//   quit                           -> the subscriber stops its client and ends
//
// Before the first command it prints "started" once it is subscribed, or
// "failed".
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace vxbench {

inline int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline int64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }
inline int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// What the arrival callback updates: a count, and in recording mode one
// sample per tick. The callback runs on one thread at a time (the client's
// receive thread or the library's polling thread).
class SubscriberState {
public:
    static constexpr size_t kMaxSamples = 1 << 20;

    void count_one() { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }

    bool recording() const { return recording_.load(std::memory_order_relaxed); }
    void add_sample(int64_t arrival_ns, int64_t sent_ns) {
        const size_t n = samples_.load(std::memory_order_relaxed);
        if (n >= kMaxSamples) return;
        latencies_[n] = arrival_ns - sent_ns;
        samples_.store(n + 1, std::memory_order_release);
    }
    void start_recording() {
        samples_.store(0, std::memory_order_relaxed);
        recording_.store(true, std::memory_order_release);
    }
    // Stops recording; the samples noted so far.
    std::string stop_recording() {
        recording_.store(false, std::memory_order_relaxed);
        const size_t n = samples_.load(std::memory_order_acquire);
        std::ostringstream out;
        out << "lat";
        for (size_t i = 0; i < n; ++i) out << ' ' << latencies_[i];
        return out.str();
    }

    // The receive thread notes when a tick reached the library...
    void add_arrival(int64_t arrival_ns, int64_t sent_ns) {
        const size_t n = arrivals_.load(std::memory_order_relaxed);
        if (n >= kMaxSamples) return;
        arrival_times_[n] = {arrival_ns, sent_ns};
        arrivals_.store(n + 1, std::memory_order_release);
    }
    // ... and the callback, on the polling thread, when it reached the user.
    // Ticks come in the order they arrived: the matching arrival is found by
    // its send time at or after the previous match.
    void add_delivery(int64_t delivered_ns, int64_t sent_ns, int64_t tolerance_ns) {
        const size_t n = arrivals_.load(std::memory_order_acquire);
        for (size_t i = next_arrival_; i < n; ++i) {
            if (std::llabs(arrival_times_[i].sent_ns - sent_ns) > tolerance_ns) continue;
            next_arrival_ = i + 1;
            const size_t k = handoff_count_.load(std::memory_order_relaxed);
            if (k >= kMaxSamples) return;
            handoffs_[k] = delivered_ns - arrival_times_[i].arrival_ns;
            handoff_count_.store(k + 1, std::memory_order_release);
            return;
        }
    }
    std::string handoff_line() const {
        std::ostringstream out;
        out << "hand";
        const size_t n = handoff_count_.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) out << ' ' << handoffs_[i];
        return out.str();
    }

private:
    struct Arrival {
        int64_t arrival_ns;
        int64_t sent_ns;
    };
    std::atomic<uint64_t> count_{0};
    std::atomic<bool> recording_{false};
    std::atomic<size_t> samples_{0};
    // Pages are touched only as samples arrive.
    std::unique_ptr<int64_t[]> latencies_{new int64_t[kMaxSamples]};
    std::atomic<size_t> arrivals_{0};
    std::unique_ptr<Arrival[]> arrival_times_{new Arrival[kMaxSamples]};
    size_t next_arrival_ = 0;  // polling thread only
    std::atomic<size_t> handoff_count_{0};
    std::unique_ptr<int64_t[]> handoffs_{new int64_t[kMaxSamples]};
};

inline std::string memory_line() {
    std::ifstream status("/proc/self/status");
    std::string line;
    long rss = 0, peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    return "rss " + std::to_string(rss) + " " + std::to_string(peak);
}

inline std::string wait_for_count(const SubscriberState& state, uint64_t target, int64_t idle_ms, int64_t timeout_ms) {
    const int64_t start = monotonic_ns();
    uint64_t seen = state.count();
    int64_t last_change = start;
    for (;;) {
        const int64_t now = monotonic_ns();
        const uint64_t n = state.count();
        if (n != seen) {
            seen = n;
            last_change = now;
        }
        if (n >= target || now - last_change >= idle_ms * 1000000 || now - start >= timeout_ms * 1000000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "done " + std::to_string(seen) + " " + std::to_string(last_change);
}

// Answers commands until "quit" or the end of the input.
inline void serve_commands(SubscriberState& state) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "count") {
            std::cout << "count " << state.count() << std::endl;
        } else if (command == "wait") {
            uint64_t target = 0;
            int64_t idle_ms = 0, timeout_ms = 0;
            words >> target >> idle_ms >> timeout_ms;
            std::cout << wait_for_count(state, target, idle_ms, timeout_ms) << std::endl;
        } else if (command == "record") {
            state.start_recording();
            std::cout << "ok" << std::endl;
        } else if (command == "report") {
            std::cout << state.stop_recording() << std::endl;
        } else if (command == "handoff") {
            std::cout << state.handoff_line() << std::endl;
        } else if (command == "rss") {
            std::cout << memory_line() << std::endl;
        } else if (command == "quit") {
            return;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
}

}  // namespace vxbench
