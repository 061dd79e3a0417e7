// Live benchmark: how many of a stream of ticks each kind of subscriber
// receives, how fast, with what latency and in how much memory, side by side
// with a bare asynchronous Paho client of the same broker.
//
//   build/bin/vxdata_bench_live [--publishers N] [--count N] [--runs N]
//                               [--rate MSG_PER_S] [--paced-seconds S]
//                               [--subscribers a,b,...] [--quick]
//
// It starts its own mosquitto on a free loopback port and a discovery
// stand-in that points "ds-live-sub" at it. Per run, every subscriber in turn
// (each a process of its own, alone on the broker) receives:
//   1. a burst: N publishers send --count serialised data.api.Tick messages of
//      about 132 bytes in all, QoS 0, as fast as they can;
//   2. a paced stream of --rate messages per second for --paced-seconds, each
//      carrying its send time in created_at.
// Printed per subscriber, as medians over the runs: delivered/sent of the
// burst, messages per second (delivered / time from the first publish to the
// last delivery), the ratio to the bare client of the same run, the p50 and
// p99 latency from publish to callback of the paced stream and what they add
// to the bare client's, the peak resident size and how much the burst grew it.
// For the library's C subscribers also the hand-off: per tick of the paced
// stream, the time from the client library's arrival callback (where a bare
// client's code would run) to the library's callback, in the same process, so
// that it is free of the broker's and the machine's noise between runs.
#include "data.pb.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "platform_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VXDATA_BENCH_SOURCE_DIR
// Default folder searched for live_subscriber.py when the build does not set one. Being relative,
// it is resolved against the working directory of the benchmark.
#define VXDATA_BENCH_SOURCE_DIR "bench"
#endif
#ifndef VXDATA_PYTHON_PACKAGE_DIR
// Empty unless the build names the Python package folder. main skips the "tessel" kind when it is
// empty, and PYTHONPATH is then set to an empty value for the Python subscribers.
#define VXDATA_PYTHON_PACKAGE_DIR ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The broker admits the library with this token (allow_library in main), and each subscriber
// process receives it as its seventh argument.
const char kToken[] = "bench-token";
const char kSymbol[] = "SHSE.600000";
// The single topic that all publishers send on and that every subscriber is told to subscribe to.
// The symbol is passed to the subscriber as a separate argument.
const char kTopic[] = "pb/data.api.Tick/SHSE/600000";
// Registered with the broker by main through add_user, and handed to each subscriber process on
// its command line.
const char kSubscriberUser[] = "vx-bench-subscriber";
const char kSubscriberPassword[] = "subscriber-secret";

// Folds the clock into one nanosecond count; for example, 2 s and 5 ns give 2000000005. Payload
// stamps use CLOCK_REALTIME. The burst start uses CLOCK_MONOTONIC and is compared with the
// last-delivery time the subscriber reports, so those two values must come from the same clock.
int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Options ---------------------------------------------------------------

struct Options {
    // parse_options rejects a count smaller than the number of publishers, so every publisher has
    // at least one tick to send.
    int publishers = 4;
    long count = 100000;
    int runs = 5;
    int rate = 1000;
    double paced_seconds = 3.0;
    // This order is the order of measurement within each run. "paho" comes first so that main has
    // the bare result ready before the other kinds need it for their ratio and added latency.
    std::vector<std::string> subscribers{"paho", "records", "protobuf", "tessel", "paho-py"};
};

void usage() {
    std::cerr << "usage: vxdata_bench_live [--publishers N] [--count N] [--runs N] [--rate MSG_PER_S]\n"
                 "                         [--paced-seconds S] [--subscribers paho,records,protobuf,tessel,paho-py]\n"
                 "                         [--quick]\n"
                 "  --quick: one short run (CI): --count 4000 --runs 1 --paced-seconds 0.3\n";
}

// Empty pieces are dropped, so "a,,b," gives {"a","b"}. This also matters for the subscriber's
// answers, which are split on spaces: a doubled space does not shift the word indices that measure
// reads.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// Flags are applied left to right, so a later flag overrides an earlier one. For example, "--count
// 9000 --quick" ends with count 4000, while "--quick --count 9000" keeps 9000. An unknown flag, a
// missing value, a number std::stoi/stol/stod cannot parse, or failed validation gives usage and
// nullopt.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the consumed value, so the loop's ++i moves on to the next flag.
        // Throwing invalid_argument sends a missing value to the same catch as a bad number.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        try {
            if (arg == "--publishers") {
                options.publishers = std::stoi(value());
            } else if (arg == "--count") {
                options.count = std::stol(value());
            } else if (arg == "--runs") {
                options.runs = std::stoi(value());
            } else if (arg == "--rate") {
                options.rate = std::stoi(value());
            } else if (arg == "--paced-seconds") {
                options.paced_seconds = std::stod(value());
            } else if (arg == "--subscribers") {
                options.subscribers = split(value(), ',');
            } else if (arg == "--quick") {
                options.count = 4000;
                options.runs = 1;
                options.paced_seconds = 0.3;
            } else {
                usage();
                return std::nullopt;
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            usage();
            return std::nullopt;
        }
    }
    // Checked after all flags are read, so the result does not depend on flag order. For example,
    // "--publishers 8 --count 5" is rejected.
    if (options.publishers < 1 || options.count < options.publishers || options.runs < 1 || options.rate < 1 ||
        options.paced_seconds <= 0 || options.subscribers.empty()) {
        usage();
        return std::nullopt;
    }
    return options;
}

// ---- Subscribers -------------------------------------------------------------

struct SubscriberKind {
    std::string name;   // as given to --subscribers
    std::string title;  // as printed
    bool python;        // runs bench/live_subscriber.py, else vxdata_bench_live_sub
    bool measures_handoff;  // answers "handoff"
};

// Built once as a function-local static, so the pointers find_kind hands out stay valid for the
// whole program. main picks the baseline by the name "paho", so that entry must keep its name.
const std::vector<SubscriberKind>& subscriber_kinds() {
    static const std::vector<SubscriberKind> kinds{
        {"paho", "bare Paho C client", false, false},
        {"records", "libvxdata C callback (records)", false, true},
        {"protobuf", "libvxdata protobuf callback", false, true},
        {"tessel", "tessel callable (py_vxi_start)", true, false},
        {"paho-py", "pure-Python paho-mqtt", true, false},
    };
    return kinds;
}

const SubscriberKind* find_kind(const std::string& name) {
    for (const SubscriberKind& kind : subscriber_kinds()) {
        if (kind.name == name) return &kind;
    }
    return nullptr;
}

// readlink does not NUL-terminate, so only the returned n bytes are used. Cutting at the last '/'
// gives the executable's folder, where vxdata_bench_live_sub is looked for, whatever the working
// directory is. If readlink fails, "." is returned.
std::string own_directory() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string text(path, static_cast<size_t>(n));
    return text.substr(0, text.rfind('/'));
}

// A subscriber process driven line by line over its standard input and
// output (bench/live_subscriber_protocol.h). Killed when it goes out of scope
// unless it ended by itself.
class SubscriberProcess {
public:
    // Both pipe ends are closed first, then the child is killed with SIGKILL and reaped so it does
    // not stay a zombie. After a successful finish(), pid_ is -1 and the kill is skipped.
    ~SubscriberProcess() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // argv and envp are fully built before fork, so the child only calls prctl, getppid, dup2,
    // execve and _exit. The extra environment entries are appended after a copy of the current
    // environ. Both pipes are close-on-exec; dup2 clears that flag on the new descriptors 0 and 1,
    // so only stdin and stdout survive execve. An exec failure ends the child with status 127.
    bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        env_text.insert(env_text.end(), environment.begin(), environment.end());
        std::vector<char*> env;
        for (const std::string& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG
        // took effect.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal only covers parent deaths after prctl. If the parent had already
            // gone, getppid no longer matches and the child leaves at once.
            if (::getppid() != parent) ::_exit(1);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps the write end of the child's stdin and the read end of its stdout.
        // Closing the child's ends here lets read() see end-of-file once the child exits.
        to_ = in[1];
        from_ = out[0];
        pid_ = pid;
        return true;
    }

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        // A single write. A short write or an error both count as failure.
        return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line, or nothing when none came in time or the process ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        // Lines already buffered are returned before any poll, so one read that brings several
        // lines serves several calls. The poll timeout is recomputed from the fixed deadline on
        // each pass. End-of-file or a read error gives nullopt; bytes after the last newline stay
        // in buffer_ for the next call.
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd fd{from_, POLLIN, 0};
            // A poll that timed out or was interrupted loops back; the deadline check above then
            // ends the wait.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends a command and returns the words of the answer when its first word
    // is `expected`.
    std::optional<std::vector<std::string>> ask(const std::string& command, const std::string& expected,
                                                std::chrono::milliseconds timeout = 30s) {
        // A failed send or a missing line returns nullopt silently. Only a wrong first word is
        // reported, with at most 200 characters of the answer.
        if (!send(command)) return std::nullopt;
        std::optional<std::string> line = read_line(timeout);
        if (!line) return std::nullopt;
        std::vector<std::string> words = split(*line, ' ');
        if (words.empty() || words[0] != expected) {
            std::cerr << "subscriber answered '" << line->substr(0, 200) << "' to '" << command << "'\n";
            return std::nullopt;
        }
        return words;
    }

    // Asks it to quit and waits; a description of how it ended ("" when it
    // ended normally).
    std::string finish() {
        // Closing the pipe after "quit" also gives the child end-of-file on stdin. waitpid is
        // polled with WNOHANG every 10 ms for up to 30 s. On timeout pid_ is kept, so the
        // destructor still kills the child. A reaped child clears pid_ so the destructor leaves it
        // alone.
        send("quit");
        ::close(to_);
        to_ = -1;
        int status = 0;
        const Clock::time_point deadline = Clock::now() + 30s;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (done == 0) return "did not end within 30 s";
        pid_ = -1;
        if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
        return "";
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    // Bytes read past the last line handed out by read_line.
    std::string buffer_;
};

// ---- Publishing -----------------------------------------------------------------

// A tick of about 132 bytes whatever the numbers: the sequence number and the
// publisher travel in fixed-width fields.
std::string tick_payload(int publisher, long sequence, int64_t sent_ns) {
    // All fields except three are constants, so only the sequence (in last_amount, as a double),
    // the publisher (in trade_type, plus one) and the stamp change between ticks. The stamp is
    // split into seconds and nanoseconds; for example, 5123456789 ns gives seconds 5 and nanos
    // 123456789.
    data::api::Tick tick;
    tick.set_symbol(kSymbol);
    tick.set_open(10.01f);
    tick.set_high(10.52f);
    tick.set_low(9.87f);
    tick.set_price(10.25f);
    for (int level = 0; level < 3; ++level) {
        data::api::Quote* quote = tick.add_quotes();
        quote->set_bid_p(10.24f - 0.01f * static_cast<float>(level));
        quote->set_bid_v(1200 + level);
        quote->set_ask_p(10.26f + 0.01f * static_cast<float>(level));
        quote->set_ask_v(900 + level);
    }
    tick.set_cum_volume(12345678901);
    tick.set_cum_amount(1265432100.5);
    tick.set_cum_position(987654321012345);
    tick.set_last_amount(static_cast<double>(sequence));  // the number of the message
    tick.set_last_volume(2000000);
    tick.set_trade_type(publisher + 1);
    tick.mutable_created_at()->set_seconds(sent_ns / 1000000000);
    tick.mutable_created_at()->set_nanos(static_cast<int32_t>(sent_ns % 1000000000));
    return tick.SerializeAsString();
}

class Publishers {
public:
    // Keeps a reference, so the broker must outlive this object and its Bench.
    explicit Publishers(const vxstandin::MosquittoBroker& broker) : broker_(broker) {}

    // Sends `count` ticks from `publishers` connections at once, as fast as
    // they can; the CLOCK_MONOTONIC time of the start, or nothing on failure.
    std::optional<int64_t> burst(int publishers, long count) {
        // Every connection is made before timing starts. A connect failure returns at once, and
        // the connections already made are destroyed with the vector.
        std::vector<std::unique_ptr<vxstandin::MqttPublisher>> connections;
        for (int p = 0; p < publishers; ++p) {
            auto connection = std::make_unique<vxstandin::MqttPublisher>();
            if (!connection->connect(broker_.port(), broker_.publisher_user(), broker_.publisher_password(),
                                     "vx-bench-publisher-" + std::to_string(p))) {
                return std::nullopt;
            }
            connections.push_back(std::move(connection));
        }
        // Payloads are made before the start so that only sending is timed.
        std::vector<std::vector<std::string>> payloads(static_cast<size_t>(publishers));
        // Round-robin: tick i goes to publisher i % publishers with sequence i / publishers. For
        // example, with 4 publishers tick 9 goes to publisher 1 as sequence 2. The stamp records
        // build time, not send time, so burst ticks are not used for latency.
        for (long i = 0; i < count; ++i) {
            const int p = static_cast<int>(i % publishers);
            payloads[static_cast<size_t>(p)].push_back(tick_payload(p, i / publishers, clock_ns(CLOCK_REALTIME)));
        }
        // Start barrier: each thread counts itself ready, then spins until go. The start time is
        // taken only once all threads wait, so thread creation is not timed.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false}, failed{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < publishers; ++p) {
            threads.emplace_back([&, p] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                vxstandin::MqttPublisher& connection = *connections[static_cast<size_t>(p)];
                for (const std::string& payload : payloads[static_cast<size_t>(p)]) {
                    if (!connection.publish(kTopic, payload)) {
                        // One thread's failure does not stop the others. burst reports failure
                        // after all threads are joined.
                        failed = true;
                        return;
                    }
                }
                // A failed flush counts as a failed burst, just like a failed publish.
                if (!connection.flush()) failed = true;
            });
        }
        while (ready.load() < publishers) std::this_thread::yield();
        // Taken just before the threads are released; measure divides by last delivery minus this
        // value.
        const int64_t start = clock_ns(CLOCK_MONOTONIC);
        go = true;
        for (std::thread& t : threads) t.join();
        if (failed) return std::nullopt;
        return start;
    }

    // Sends `count` ticks at `rate` per second from one connection, each
    // stamped with its send time.
    bool paced(long count, int rate) {
        vxstandin::MqttPublisher connection;
        if (!connection.connect(broker_.port(), broker_.publisher_user(), broker_.publisher_password(),
                                "vx-bench-paced")) {
            return false;
        }
        // Integer period; rate 1000 gives 1 ms and rate 3 gives 333333333 ns. next advances on a
        // fixed schedule from the first send, so a late send does not shift later ones: after a
        // stall, sends catch up back to back.
        const auto period = std::chrono::nanoseconds(1000000000 / rate);
        Clock::time_point next = Clock::now();
        for (long i = 0; i < count; ++i) {
            std::this_thread::sleep_until(next);
            next += period;
            // Stamped right before publish, so created_at carries the send time used for latency.
            if (!connection.publish(kTopic, tick_payload(0, i, clock_ns(CLOCK_REALTIME)))) return false;
        }
        return connection.flush();
    }

    // One tick every 10 ms until `arrived` says one came through.
    bool probe_until(const std::function<bool()>& arrived, std::chrono::milliseconds timeout) {
        vxstandin::MqttPublisher connection;
        if (!connection.connect(broker_.port(), broker_.publisher_user(), broker_.publisher_password(),
                                "vx-bench-probe")) {
            return false;
        }
        const Clock::time_point deadline = Clock::now() + timeout;
        long n = 0;
        while (Clock::now() < deadline) {
            if (!connection.publish(kTopic, tick_payload(0, n++, clock_ns(CLOCK_REALTIME)))) return false;
            connection.flush();
            if (arrived()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    // Reference to the broker Bench was built with; its port and publisher credentials are read on
    // every connect.
    const vxstandin::MosquittoBroker& broker_;
};

// ---- One measurement ---------------------------------------------------------

struct Measurement {
    bool ok = false;
    std::string failure;     // why not ok
    long delivered_count = 0;  // of the burst
    long sent = 0;
    double delivered = 0;    // fraction of the burst
    double rate = 0;         // delivered messages per second
    double p50_us = 0;       // paced stream latency
    double p99_us = 0;
    double paced_delivered = 0;
    double handoff_p50_us = NAN;  // arrival callback to library callback
    double handoff_p99_us = NAN;
    double peak_mib = 0;          // VmHWM at the end
    double burst_growth_mib = 0;  // VmHWM after the burst minus before
};

// Nearest rank: index ceil(q·n) − 1, clamped into range. For example, q 0.5 with n 5 gives
// ceil(2.5) = 3, so index 2, the middle value; with n 4 it gives index 1, the lower middle. The
// vector is taken by value, so sorting leaves the caller's copy alone. Empty input gives NaN,
// which fixed prints as "-".
double percentile(std::vector<int64_t> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    index = std::min(values.size() - 1, index > 0 ? index - 1 : 0);
    return static_cast<double>(values[index]);
}

class Bench {
public:
    // Options and broker are held by reference and must outlive the Bench. The discovery address
    // is copied.
    Bench(const Options& options, vxstandin::MosquittoBroker& broker, const std::string& discovery)
        : options_(options), broker_(broker), discovery_(discovery), publishers_(broker) {}

    // One subscriber process per call, in this order: start, probe until subscribed, burst, paced
    // stream, optional hand-off, quit. Each step needs the previous answer, so the first missing
    // or wrong answer ends with failed() and the process is killed when it leaves scope.
    Measurement measure(const SubscriberKind& kind) {
        Measurement m;
        SubscriberProcess process;
        if (!spawn(kind, process)) return failed(m, "cannot start the subscriber");
        std::optional<std::string> first = process.read_line(60s);
        if (!first || *first != "started") return failed(m, "subscriber did not start: " + first.value_or("no answer"));
        bool ask_failed = false;
        // A missing or short answer sets ask_failed and returns -1. The probe below needs the flag
        // because -1 also passes its "!= 0" test.
        auto count_now = [&]() -> long {
            auto words = process.ask("count", "count");
            if (!words || words->size() < 2) {
                ask_failed = true;
                return -1;
            }
            return std::stol((*words)[1]);
        };
        // A counted probe shows the subscription is live, so the burst is not sent before the
        // subscriber listens.
        if (!publishers_.probe_until([&] { return count_now() != 0; }, 20s) || ask_failed) {
            return failed(m, "no probe tick arrived");
        }
        std::this_thread::sleep_for(200ms);  // late probes arrive
        // Probes delivered so far. Burst deliveries are counted from this mark, so probes are not
        // credited to the burst.
        const long mark = count_now();
        // Only the third word of an "rss" answer is read; dividing by 1024 gives MiB, so it is
        // taken as KiB.
        auto before = process.ask("rss", "rss");
        if (mark < 0 || !before) return failed(m, "subscriber stopped answering");

        const std::optional<int64_t> start = publishers_.burst(options_.publishers, options_.count);
        if (!start) return failed(m, "publishing the burst failed");
        // The target is mark plus the burst size. The "done" answer carries the count reached as
        // its second word and the last delivery time as its third. This ask alone waits up to 330
        // s.
        auto done = process.ask("wait " + std::to_string(mark + options_.count) + " 1500 300000", "done", 330s);
        auto after_burst = process.ask("rss", "rss");
        if (!done || done->size() < 3 || !after_burst) return failed(m, "subscriber stopped answering");
        // For example, mark 12 and a reported 99912 for a 100000 burst give delivered 99900, a
        // fraction of 0.999.
        const long delivered = std::stol((*done)[1]) - mark;
        const int64_t last_ns = std::stoll((*done)[2]);
        m.delivered_count = delivered;
        m.sent = options_.count;
        m.delivered = static_cast<double>(delivered) / static_cast<double>(options_.count);
        // For example, 100000 delivered in 500000000 ns gives 200000 msg/s. When the last delivery
        // is not after the start, the rate is 0.
        m.rate = last_ns > *start ? static_cast<double>(delivered) * 1e9 / static_cast<double>(last_ns - *start) : 0;
        m.burst_growth_mib = (std::stod((*after_burst)[2]) - std::stod((*before)[2])) / 1024.0;

        // Rounded and at least 1; for example, 0.3 s at 1000 msg/s gives 300 ticks.
        const long paced_count = std::max(1L, std::lround(options_.paced_seconds * options_.rate));
        const long paced_mark = count_now();
        // The count mark and the "record" acknowledgement both come before the first paced tick is
        // sent.
        if (paced_mark < 0 || !process.ask("record", "ok")) return failed(m, "subscriber stopped answering");
        if (!publishers_.paced(paced_count, options_.rate)) return failed(m, "publishing the paced stream failed");
        // This answer is not checked: a short stream still gets a report, and paced_delivered
        // shows the shortfall.
        process.ask("wait " + std::to_string(paced_mark + paced_count) + " 1000 60000", "done", 90s);
        auto report = process.ask("report", "lat");
        auto end = process.ask("rss", "rss");
        if (!report || !end) return failed(m, "subscriber stopped answering");
        std::vector<int64_t> latencies;
        // Every word after "lat" is one latency in nanoseconds; dividing by 1000 below gives
        // microseconds.
        for (size_t i = 1; i < report->size(); ++i) latencies.push_back(std::stoll((*report)[i]));
        m.paced_delivered = static_cast<double>(latencies.size()) / static_cast<double>(paced_count);
        m.p50_us = percentile(latencies, 0.50) / 1000.0;
        m.p99_us = percentile(latencies, 0.99) / 1000.0;
        m.peak_mib = std::stod((*end)[2]) / 1024.0;
        // Only kinds that answer "handoff" are asked. The others keep NaN, which the table prints
        // as "-".
        if (kind.measures_handoff) {
            auto handoff = process.ask("handoff", "hand");
            if (!handoff) return failed(m, "subscriber stopped answering");
            std::vector<int64_t> handoffs;
            for (size_t i = 1; i < handoff->size(); ++i) handoffs.push_back(std::stoll((*handoff)[i]));
            m.handoff_p50_us = percentile(handoffs, 0.50) / 1000.0;
            m.handoff_p99_us = percentile(handoffs, 0.99) / 1000.0;
        }

        // A subscriber that exits with a non-zero status, dies by a signal or hangs on quit fails
        // the whole measurement, even though all numbers were collected.
        const std::string ending = process.finish();
        if (!ending.empty()) return failed(m, "subscriber " + ending);
        m.ok = true;
        return m;
    }

private:
    // Returns the same object so callers can write "return failed(m, ...)". Fields filled before
    // the failure are kept but ignored, because ok is false.
    static Measurement& failed(Measurement& m, const std::string& why) {
        m.ok = false;
        m.failure = why;
        return m;
    }

    // Python kinds run /usr/bin/python3 on the script; the others run the sub binary beside this
    // executable. Both get the same trailing arguments in a fixed order: kind name, port, topic,
    // user, password, discovery address, token, symbol.
    bool spawn(const SubscriberKind& kind, SubscriberProcess& process) {
        std::vector<std::string> argv;
        std::vector<std::string> environment;
        if (kind.python) {
            argv = {"/usr/bin/python3", std::string(VXDATA_BENCH_SOURCE_DIR) + "/live_subscriber.py"};
            environment = {std::string("PYTHONPATH=") + VXDATA_PYTHON_PACKAGE_DIR, "PYTHONDONTWRITEBYTECODE=1"};
        } else {
            argv = {own_directory() + "/vxdata_bench_live_sub"};
        }
        argv.insert(argv.end(), {kind.name, std::to_string(broker_.port()), kTopic, kSubscriberUser,
                                 kSubscriberPassword, discovery_, kToken, kSymbol});
        return process.spawn(argv, environment);
    }

    const Options& options_;
    vxstandin::MosquittoBroker& broker_;
    std::string discovery_;
    Publishers publishers_;
};

// ---- Report -----------------------------------------------------------------

double median(std::vector<double> values) {
    // NaN entries are dropped first, so kinds without hand-off or ratio values do not skew the
    // median; if all are NaN the result is NaN. An even count averages the two middle values; for
    // example, {1,3,5,7} gives 4.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One per subscriber name, one entry per successful run. ratio and the added_ vectors only grow in
// runs where the bare client had already succeeded.
struct Series {
    std::vector<double> delivered, rate, ratio, p50, p99, added_p50, added_p99, handoff_p50, handoff_p99, peak, growth;
    int failures = 0;
};

// NaN prints as "-". sign forces a leading sign; for example, 2.5 with one decimal gives "+2.5".
std::string fixed(double value, int decimals, bool sign = false) {
    if (std::isnan(value)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, value);
    return text;
}

void print_run_line(int run, const SubscriberKind& kind, const Measurement& m) {
    if (!m.ok) {
        std::printf("run %d  %-32s FAILED: %s\n", run, kind.title.c_str(), m.failure.c_str());
    } else {
        std::printf("run %d  %-32s %7ld/%-7ld %7.2f %%  %8.0f msg/s  p50 %7.1f us  p99 %7.1f us  peak %6.1f MiB  "
                    "burst %+.1f MiB",
                    run, kind.title.c_str(), m.delivered_count, m.sent, m.delivered * 100, m.rate, m.p50_us, m.p99_us,
                    m.peak_mib, m.burst_growth_mib);
        if (kind.measures_handoff) {
            std::printf("  hand-off p50 %.1f us p99 %.1f us", m.handoff_p50_us, m.handoff_p99_us);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// The map is taken by non-const reference because operator[] creates an empty Series for a kind
// that never succeeded; its medians are NaN and print as "-". The failure suffix's c_str() points
// into a temporary that lives until the printf returns.
void print_table(const std::vector<const SubscriberKind*>& kinds, std::map<std::string, Series>& series, int runs) {
    std::printf("\nmedians of %d run%s (ratio and added latency: against the bare Paho C client of the same run)\n\n",
                runs, runs == 1 ? "" : "s");
    std::printf("%-32s %10s %10s %7s %9s %9s %9s %9s %9s %9s %9s %9s\n", "subscriber", "delivered", "msg/s", "x bare",
                "p50 us", "p99 us", "+p50 us", "+p99 us", "hand p50", "hand p99", "peak MiB", "burst MiB");
    for (const SubscriberKind* kind : kinds) {
        Series& s = series[kind->name];
        std::printf("%-32s %8s %% %10s %7s %9s %9s %9s %9s %9s %9s %9s %9s%s\n", kind->title.c_str(),
                    fixed(median(s.delivered) * 100, 2).c_str(), fixed(median(s.rate), 0).c_str(),
                    fixed(median(s.ratio), 3).c_str(), fixed(median(s.p50), 1).c_str(),
                    fixed(median(s.p99), 1).c_str(), fixed(median(s.added_p50), 1, true).c_str(),
                    fixed(median(s.added_p99), 1, true).c_str(), fixed(median(s.handoff_p50), 1).c_str(),
                    fixed(median(s.handoff_p99), 1).c_str(), fixed(median(s.peak), 1).c_str(),
                    fixed(median(s.growth), 1, true).c_str(),
                    s.failures ? ("  (" + std::to_string(s.failures) + " failed)").c_str() : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A usage error ends with status 2; broker or discovery start failures and failed measurements
    // end with 1.
    std::optional<Options> parsed = parse_options(argc, argv);
    if (!parsed) return 2;
    const Options& options = *parsed;
    std::vector<const SubscriberKind*> kinds;
    for (const std::string& name : options.subscribers) {
        const SubscriberKind* kind = find_kind(name);
        if (kind == nullptr) {
            std::cerr << "unknown subscriber " << name << "\n";
            usage();
            return 2;
        }
        // Only "tessel" needs the package folder; "paho-py" still runs without it.
        if (kind->python && std::string(VXDATA_PYTHON_PACKAGE_DIR).empty() && name == "tessel") {
            std::cerr << "tessel skipped: built without the Python module\n";
            continue;
        }
        kinds.push_back(kind);
    }

    vxstandin::MosquittoBroker broker;
    broker.set_log_types({"error", "warning"});
    broker.add_config_line("set_tcp_nodelay true");
    broker.allow_library(kToken);
    broker.add_user(kSubscriberUser, kSubscriberPassword);
    if (!broker.start()) {
        std::cerr << "mosquitto did not start\n";
        return 1;
    }
    vxstandin::PlatformServer discovery;
    if (!discovery.start()) {
        std::cerr << "the discovery stand-in did not start\n";
        return 1;
    }
    // Subscribers are given the discovery address; it resolves "ds-live-sub" to this broker.
    discovery.set_service_address("ds-live-sub", broker.address());

    // The printed size comes from a sample tick; its stamp has no effect on what is reported.
    std::printf("live benchmark: mosquitto on %s; burst of %ld ticks of %zu bytes (QoS 0) from %d publishers as fast "
                "as they can; paced stream of %d msg/s for %.1f s; %d run%s\n",
                broker.address().c_str(), options.count, tick_payload(0, 0, clock_ns(CLOCK_REALTIME)).size(),
                options.publishers, options.rate, options.paced_seconds, options.runs, options.runs == 1 ? "" : "s");
    std::fflush(stdout);

    Bench bench(options, broker, discovery.address());
    std::map<std::string, Series> series;
    int failures = 0;
    for (int run = 1; run <= options.runs; ++run) {
        // Reset every run, so ratios and added latency compare with the bare client of the same
        // run. If "paho" failed or was not selected, that run adds nothing to those columns.
        std::optional<Measurement> bare;
        for (const SubscriberKind* kind : kinds) {
            Measurement m = bench.measure(*kind);
            print_run_line(run, *kind, m);
            Series& s = series[kind->name];
            if (!m.ok) {
                ++s.failures;
                ++failures;
                continue;
            }
            // Set before the pushes below, so the bare client itself records ratio 1 and added
            // latency 0.
            if (kind->name == "paho") bare = m;
            s.delivered.push_back(m.delivered);
            s.rate.push_back(m.rate);
            s.p50.push_back(m.p50_us);
            s.p99.push_back(m.p99_us);
            s.handoff_p50.push_back(m.handoff_p50_us);
            s.handoff_p99.push_back(m.handoff_p99_us);
            s.peak.push_back(m.peak_mib);
            s.growth.push_back(m.burst_growth_mib);
            if (bare) {
                // A bare rate of 0 gives NaN, which median later drops.
                s.ratio.push_back(bare->rate > 0 ? m.rate / bare->rate : NAN);
                s.added_p50.push_back(m.p50_us - bare->p50_us);
                s.added_p99.push_back(m.p99_us - bare->p99_us);
            }
        }
    }
    print_table(kinds, series, options.runs);
    broker.stop();
    discovery.stop();
    // The table is still printed, but any failed measurement makes the exit status 1.
    if (failures > 0) {
        std::printf("\n%d measurement%s failed\n", failures, failures == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
