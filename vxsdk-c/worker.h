// The timer worker: repeating timers whose expiries post "timer" events.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CWorker {
public:
    CWorker();
    ~CWorker();  // stops and joins its threads; pending waits are dropped
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    // Starts one more thread that runs the timers (paused timers resume).
    // Returns false when the thread cannot be started.
    bool start();
    // Pauses every timer and returns once every worker thread has ended.
    void stop();
    // Adds a repeating timer with a period of ms milliseconds; ms <= 0 is ignored.
    void set_timer(int ms);
    // Number of running worker threads.
    size_t thread_count();

    // Around fork() (fork_state.h): both locks, so that a child that is a new
    // process finds the service as a caller's step left it.
    void lock_for_fork();
    void unlock_after_fork();

private:
    using Timer = boost::asio::steady_timer;
    struct RepeatingTimer {
        explicit RepeatingTimer(boost::asio::io_context& io) : timer(io) {}
        Timer timer;
        unsigned expiry_set_in_run = 0;  // run_number when its expiry was set
    };
    void run();
    void arm(RepeatingTimer* timer, int ms);
    void handler_timer(RepeatingTimer* timer, int ms, const boost::system::error_code& error);
    // In a child of fork(), before the service is used there: the service
    // makes its descriptors (its epoll set, timer and wake-up descriptors)
    // anew, so that the child's timers never share them with the parent's.
    // With `mutex` held.
    void leave_parents_descriptors();

    boost::asio::io_context io_service;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    // Lock order: lifecycle, then mutex; both come after the library's
    // lifecycle lock (vxcsdk_lifecycle.cpp) and before the event queue's.
    std::mutex lifecycle;  // serialises start and stop (stop joins under it)
    // Guards threads, timers and forks_seen, and every use of the service by a
    // caller's thread (the worker threads use it on their own).
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<RepeatingTimer>> timers;
    // Counts the starts that left the stopped state: a timer whose expiry was
    // set in an earlier run waited through a pause.
    std::atomic<unsigned> run_number{0};
    // fork_generation() when the service's descriptors were last its own.
    unsigned forks_seen = 0;
};

// The worker of the current session (vxcsdk_session.h): vxi_init starts one
// more thread, vxi_stop stops them all. Never destroyed; the end of the
// process stops it.
extern CWorker& g_work;

// Text of a timer event: the period, "|", the Unix time in whole seconds.
std::string timer_payload(int ms, long long unix_seconds);
