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

    boost::asio::io_context io_service;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::mutex lifecycle;  // serialises start and stop (stop joins under it)
    std::mutex mutex;      // guards threads and timers
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<RepeatingTimer>> timers;
    // Counts the starts that left the stopped state: a timer whose expiry was
    // set in an earlier run waited through a pause.
    std::atomic<unsigned> run_number{0};
};

// The worker of the current session (vxcsdk_session.h): vxi_init starts one
// more thread, vxi_stop stops them all. Never destroyed; the end of the
// process stops it.
extern CWorker& g_work;

// Text of a timer event: the period, "|", the Unix time in whole seconds.
std::string timer_payload(int ms, long long unix_seconds);
