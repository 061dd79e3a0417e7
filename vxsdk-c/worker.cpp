// Asio's handler dispatch uses a standalone fence that ThreadSanitizer cannot
// model; the worker's shared state is guarded by mutexes of its own.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "worker.h"

#include "vxcsdk.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <ctime>

namespace {
// Never destroyed (the rule at CNeverDestroyed, vxcsdk.h): a caller's thread
// may still set a timer while the process ends. The end of the process stops
// its threads instead (vxcsdk_lifecycle.cpp).
CNeverDestroyed<CWorker> g_work_holder VXDATA_INIT_ORDER(VXDATA_ORDER_WORKER);
}  // namespace
CWorker& g_work = g_work_holder.object;

std::string timer_payload(int ms, long long unix_seconds) {
    return std::to_string(ms) + "|" + std::to_string(unix_seconds);
}

CWorker::CWorker() : work(boost::asio::make_work_guard(io_service)) {}

CWorker::~CWorker() {
    try {
        stop();
    } catch (...) {
    }
}

bool CWorker::start() {
    try {
        std::lock_guard<std::mutex> guard(lifecycle);
        std::lock_guard<std::mutex> lock(mutex);
        leave_parents_descriptors();
        note_library_in_use();
        // Only a service with no running thread may leave its stopped state.
        if (threads.empty()) {
            io_service.restart();
            run_number.fetch_add(1);
        }
        threads.emplace_back([this] { run(); });
        return true;
    } catch (...) {
        return false;
    }
}

void CWorker::stop() {
    std::lock_guard<std::mutex> guard(lifecycle);
    std::vector<std::thread> ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        io_service.stop();
        ending.swap(threads);
    }
    for (std::thread& thread : ending) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // stop called from a timer handler's own thread
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

void CWorker::lock_for_fork() {
    lifecycle.lock();
    mutex.lock();
}

void CWorker::unlock_after_fork() {
    mutex.unlock();
    lifecycle.unlock();
}

void CWorker::leave_parents_descriptors() {
    const unsigned forks = fork_generation();
    if (forks == forks_seen) return;
    io_service.notify_fork(boost::asio::execution_context::fork_child);
    forks_seen = forks;
}

size_t CWorker::thread_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
}

void CWorker::run() {
    for (;;) {
        try {
            io_service.run();
            return;
        } catch (...) {
            // A failing handler must not end the thread (or the process); the
            // service goes on with the next handler.
        }
    }
}

void CWorker::set_timer(int ms) {
    if (ms <= 0) return;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        leave_parents_descriptors();
        auto timer = std::make_unique<RepeatingTimer>(io_service);
        RepeatingTimer* raw = timer.get();
        timers.push_back(std::move(timer));
        raw->timer.expires_after(std::chrono::milliseconds(ms));
        raw->expiry_set_in_run = run_number.load();
        // The wait starts on a worker thread, so that the timer is only ever
        // touched by the service's threads from here on.
        boost::asio::post(io_service, [this, raw, ms] { arm(raw, ms); });
    } catch (...) {
    }
}

void CWorker::arm(RepeatingTimer* timer, int ms) {
    timer->timer.async_wait(
        [this, timer, ms](const boost::system::error_code& error) { handler_timer(timer, ms, error); });
}

void CWorker::handler_timer(RepeatingTimer* timer, int ms, const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    const std::string payload = timer_payload(ms, static_cast<long long>(std::time(nullptr)));
    post_back_single_live_message("timer", payload.data(), static_cast<int>(payload.size()));
    // Keep the period without drift. An expiry set before a pause fired on
    // the resume (or on its own time after it): the next period begins now,
    // so the old phase cannot bring a second event right after this one.
    const auto period = std::chrono::milliseconds(ms);
    const auto now = Timer::clock_type::now();
    auto next = timer->timer.expiry() + period;
    const unsigned run = run_number.load();
    if (timer->expiry_set_in_run != run || next <= now) next = now + period;
    timer->timer.expires_at(next);
    timer->expiry_set_in_run = run;
    arm(timer, ms);
}

extern "C" VXDATA_API void vxi_set_timer(int ms) {
    if (refused_in_child()) return;
    g_work.set_timer(ms);
}
