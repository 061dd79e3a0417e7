// Shared pieces of the live-feed tests: a recorder behind both event
// callbacks, a platform (discovery) stand-in pointing "ds-live-sub" at a
// broker, message builders and small waits.
#pragma once

#include "data.pb.h"
#include "log.h"
#include "platform_server.h"
#include "vxcsdk_live.h"
#include "vxcsdk_session.h"
#include "vxdata_csdk.h"
#include "vxdata_def.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace livetest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One delivery to a callback, stamped on the steady clock while the recorder's mutex is held, so
// each vector stays in arrival order.
struct RecordedEvent {
    std::string type;
    std::string payload;  // bytes as the callback saw them ("" for records)
    Clock::time_point at;
};

// Records what both callbacks receive. One process-wide instance, because the
// callbacks are plain function pointers.
class Recorder {
public:
    // The static callbacks have no user pointer, so they reach the recorder only through this
    // function-local instance, which is built on first use.
    static Recorder& get() {
        static Recorder recorder;
        return recorder;
    }

    // Points both library callbacks at this recorder; events that arrive before this call are not
    // recorded.
    void install() {
        vxi_set_event_callback(&Recorder::on_c_event);
        vxi_set_event_callback_pb(&Recorder::on_pb_event);
    }

    // Empties all four vectors under one lock, so a callback running at the same time lands either
    // wholly before or wholly after the clear. The callbacks stay installed.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        c_events_.clear();
        pb_events_.clear();
        ticks_.clear();
        bars_.clear();
    }

    // Each accessor returns a copy taken under the lock, so the caller can iterate while callbacks
    // keep appending. Two calls can return different snapshots, but a later one only ever has more
    // entries.
    std::vector<RecordedEvent> c_events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return c_events_;
    }
    std::vector<RecordedEvent> pb_events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pb_events_;
    }
    std::vector<Tick> ticks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ticks_;
    }
    std::vector<Bar> bars() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bars_;
    }
    // C-callback events of one type.
    size_t count(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts only the C-callback events; a decoded Tick or Bar still adds an entry to
        // c_events_, so count("data.api.Tick") counts ticks too.
        size_t n = 0;
        for (const auto& e : c_events_) n += e.type == type;
        return n;
    }
    // Payloads of the "error" events, in order.
    std::vector<std::string> errors() {
        // Error events are never decoded as records, so their payload holds the bytes the callback
        // got.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : c_events_) {
            if (e.type == "error") out.push_back(e.payload);
        }
        return out;
    }
    // Compares whole payloads exactly, such as the full string from connection_lost(). The lock is
    // taken only inside errors().
    size_t count_errors(const std::string& payload) {
        size_t n = 0;
        for (const std::string& e : errors()) n += e == payload;
        return n;
    }
    // Event types in arrival order, duplicates kept.
    std::vector<std::string> types() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : c_events_) out.push_back(e.type);
        return out;
    }

    // Waits until the condition holds (checked whenever an event arrives and
    // every 50 ms).
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        // done() runs without the mutex held, so it may call count() or ticks(), which lock it
        // themselves. The 50 ms timed wait covers conditions that no event signals, and a notify
        // that falls between the check and the wait. With the 10 s default and no events, done()
        // runs about 200 times before false is returned.
        Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, 50ms);
        }
    }

private:
    // Runs on a library thread. Tick and Bar records are copied by value only when the type
    // matches and len equals the struct size. Any other event, including a Tick of another length,
    // keeps its raw bytes as the payload.
    static void on_c_event(const char* type, void* data, int len) {
        Recorder& r = get();
        std::lock_guard<std::mutex> lock(r.mutex_);
        RecordedEvent e{type, "", Clock::now()};
        if (std::strcmp(type, "data.api.Tick") == 0 && len == static_cast<int>(sizeof(Tick))) {
            r.ticks_.push_back(*static_cast<Tick*>(data));
        } else if (std::strcmp(type, "data.api.Bar") == 0 && len == static_cast<int>(sizeof(Bar))) {
            r.bars_.push_back(*static_cast<Bar*>(data));
        } else if (len > 0) {
            e.payload.assign(static_cast<const char*>(data), static_cast<size_t>(len));
        }
        r.c_events_.push_back(e);
        // Wakes every waiter so that each one checks its own condition again.
        r.changed_.notify_all();
    }
    // Does no decoding; the protobuf bytes are kept, and a len of zero or below leaves the payload
    // empty.
    static void on_pb_event(const char* type, void* data, int len) {
        Recorder& r = get();
        std::lock_guard<std::mutex> lock(r.mutex_);
        RecordedEvent e{type, "", Clock::now()};
        if (len > 0) e.payload.assign(static_cast<const char*>(data), static_cast<size_t>(len));
        r.pb_events_.push_back(e);
        r.changed_.notify_all();
    }

    // Guards all four vectors and is the mutex that changed_ waits on.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> c_events_;
    std::vector<RecordedEvent> pb_events_;
    std::vector<Tick> ticks_;
    std::vector<Bar> bars_;
};

// "error" payloads of a failed connect and of a lost connection.
inline std::string connect_failed() { return std::string("1200|") + vxi_strerror(1200); }
inline std::string connection_lost() { return std::string("1201|") + vxi_strerror(1201); }

// A discovery stand-in whose "ds-live-sub" is `broker_address`, made the
// library's discovery endpoint.
inline bool point_library_at(vxstandin::PlatformServer& platform, const std::string& broker_address) {
    if (!platform.running() && !platform.start()) return false;
    // The broker address is registered before the library learns the endpoint, so it is in place
    // by the time the library asks for it.
    platform.set_service_address("ds-live-sub", broker_address);
    vxi_set_serv_addr(platform.address().c_str());
    return true;
}

// Every field is derived from price so a converted record can be checked. For example, 10.5 gives
// open 9.5, high 12.5, low 8.5 and one quote with bid 10.0 and ask 11.0. The result is protobuf
// wire bytes, usable as an MQTT payload.
inline std::string tick_bytes(const std::string& symbol, float price, int64_t seconds, int32_t nanos = 0) {
    data::api::Tick tick;
    tick.set_symbol(symbol);
    tick.set_price(price);
    tick.set_open(price - 1);
    tick.set_high(price + 2);
    tick.set_low(price - 2);
    tick.set_cum_volume(1000);
    tick.set_cum_amount(12345.5);
    tick.set_last_volume(7);
    tick.set_trade_type(3);
    auto* quote = tick.add_quotes();
    quote->set_bid_p(price - 0.5f);
    quote->set_bid_v(11);
    quote->set_ask_p(price + 0.5f);
    quote->set_ask_v(12);
    tick.mutable_created_at()->set_seconds(seconds);
    tick.mutable_created_at()->set_nanos(nanos);
    return tick.SerializeAsString();
}

// With close 4 and bob 60, this gives open 3, high 5, low 2, pre_close 1 and eob 120. The eob is
// always bob + 60, whatever the frequency says.
inline std::string bar_bytes(const std::string& symbol, const std::string& frequency, float close, int64_t bob) {
    data::api::Bar bar;
    bar.set_symbol(symbol);
    bar.set_frequency(frequency);
    bar.set_open(close - 1);
    bar.set_high(close + 1);
    bar.set_low(close - 2);
    bar.set_close(close);
    bar.set_volume(500);
    bar.set_amount(6000.25);
    bar.set_position(9);
    bar.set_pre_close(close - 3);
    bar.mutable_bob()->set_seconds(bob);
    bar.mutable_eob()->set_seconds(bob + 60);
    return bar.SerializeAsString();
}

// A file that cannot be opened gives an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Matches do not overlap, because the search resumes after the end of each match. For example,
// "aaaa" holds "aa" twice.
inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The library's log file so far.
inline std::string library_log() { return read_file(log_file_path()); }

// The library's log file from byte `offset` on.
inline std::string library_log_since(size_t offset) {
    // A missing file, or a seek the stream rejects, gives an empty string.
    std::ifstream in(log_file_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return std::string();
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The size of the library's log file so far.
inline size_t library_log_size() {
    // Opening at the end makes tellg the size. A missing file counts as 0, so a later
    // library_log_since(0) reads the whole log.
    std::ifstream in(log_file_path(), std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
}

// On Linux, /proc/self/task has one entry per thread; names starting with '.' skip "." and "..".
// If the directory cannot be opened, the result is 0.
inline size_t thread_count() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Stops the library and waits until its polling threads ended and every
// client is destroyed.
inline bool stop_and_settle(std::chrono::milliseconds timeout = 15s) {
    // One deadline covers both phases. It polls every 10 ms for the loop count to reach zero, then
    // gives live_wait_idle whatever time is left, clamped at zero. With 15 s and loops ending
    // after 2 s, about 13 s remain. If the loops outlast the deadline, it returns false without
    // waiting for idle.
    vxi_stop();
    Clock::time_point deadline = Clock::now() + timeout;
    while (live_start_loops_running() > 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return live_wait_idle(left > 0ms ? left : 0ms);
}

}  // namespace livetest
