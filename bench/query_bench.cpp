// Query speed: the library's history functions side by side with a plain
// client of the same service, against the stand-in platform on loopback.
//
//   build/bin/query_bench [--repeat N] [--rows N]
//
// The plain client is the generated history stub on a channel of its own
// (same channel arguments and call metadata as the library), its reply parsed
// into a fresh generated message per call. The library is timed through its
// record functions (vxi_history_bars, vxi_history_ticks) and its byte-message
// functions (vxi_history_bars_pb, vxi_history_ticks_pb), each also from a
// thread with an idle hook that never cuts a call short (the calls then go
// through gRPC's callback API). They take turns in every repetition; the
// figures are medians and minima in milliseconds and their ratios to the
// plain client (below 1: the library is faster).
// --repeat sets the runs of each client per large case (the small case runs
// twenty times as often); --rows the bars and ticks of the large cases.
//
// The stand-in platform runs in a child process, so that the resident sizes
// printed are the client's alone, and answers each request of the benchmark
// from a memo of its own first answer, so that the server's share of every
// call is small and steady and the figures compare the clients. Before the
// timed runs, the fresh client process measures its resident size around one
// large query (the tick case) and one small query (the small bar case); at the
// end it prints its peak and final resident size.
//
// Then, as ratios side by side: a large query right after another large one
// and right after a small one; a small query on a thread that queries again
// and again, and on a new thread for each query, the library beside the
// plain client; and the virtual size that 64 threads which each made a small
// query take at once (the plain client's first, so that the C heap's
// per-thread arenas already exist when the library's is measured); and how
// the virtual size changes across many small byte-message queries of one
// thread, without an idle hook and with one.
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data.pb.h"
#include "history.service.grpc.pb.h"
#include "standin_platform.h"
#include "vxdata_csdk.h"
#include "vxdata_poll_pause.h"

namespace {

using Clock = std::chrono::steady_clock;
using history::api::HistoryService;

const char kToken[] = "bench-token";
const char kSymbol[] = "SHSE.600000";

struct Options {
    int repeat = 25;   // runs of each client per large case; the small case runs 20 times as often
    int rows = 20000;  // bars and ticks of the large cases; the stand-in gives at most 20,000
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--repeat" || arg == "--rows") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (value <= 0) return false;
            (arg == "--repeat" ? options.repeat : options.rows) = value;
        } else {
            return false;
        }
    }
    options.rows = std::min(options.rows, 20000);
    return true;
}

// "YYYY-MM-DD hh:mm:ss" of 2024-01-02 00:00:00 UTC+8 plus some seconds.
std::string time_text(long long seconds_after) {
    long long s = seconds_after;
    const int day = 2 + static_cast<int>(s / 86400);
    s %= 86400;
    char text[32];
    std::snprintf(text, sizeof text, "2024-01-%02d %02lld:%02lld:%02lld", day, s / 3600,
                  s / 60 % 60, s % 60);
    return text;
}

// ---- Resident size -------------------------------------------------------------

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

double mib(long kib) { return kib / 1024.0; }

// ---- The clients ---------------------------------------------------------

// A query of one case: its request for each client, the rows it must give.
struct QueryCase {
    std::string label;
    bool ticks = false;
    history::api::GetHistoryBarsReq bars_request;
    history::api::GetHistoryTicksReq ticks_request;
    int rows = 0;

    const char* method() const {
        return ticks ? vxstandin::method::kGetHistoryTicks : vxstandin::method::kGetHistoryBars;
    }
    std::string request_bytes() const {
        return ticks ? ticks_request.SerializeAsString() : bars_request.SerializeAsString();
    }
};

QueryCase bars_case(const std::string& label, int minutes) {
    QueryCase c;
    c.label = label;
    c.rows = minutes;
    c.bars_request.set_symbols(kSymbol);
    c.bars_request.set_frequency("60s");
    c.bars_request.set_start_time(time_text(0));
    c.bars_request.set_end_time(time_text(60LL * minutes));
    return c;
}

// About `ticks` ticks: one every half second, both ends of the range included,
// at most 20,000 (the stand-in's limit).
QueryCase ticks_case(int ticks) {
    QueryCase c;
    c.ticks = true;
    c.rows = std::min(ticks / 2 * 2 + 1, 20000);
    c.label = std::to_string(c.rows) + " ticks";
    c.ticks_request.set_symbols(kSymbol);
    c.ticks_request.set_start_time(time_text(0));
    c.ticks_request.set_end_time(time_text(ticks / 2));
    return c;
}

class PlainClient {
public:
    explicit PlainClient(const std::string& address) {
        grpc::ChannelArguments arguments;
        arguments.SetMaxReceiveMessageSize(16 * 1024 * 1024);
        arguments.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
        stub_ = std::make_unique<HistoryService::Stub>(
            grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
    }

    // Rows of the reply, or -1 when the call failed.
    int query(const QueryCase& c) {
        grpc::ClientContext ctx;
        prepare(ctx);
        if (c.ticks) {
            data::api::Ticks reply;
            return stub_->GetHistoryTicks(&ctx, c.ticks_request, &reply).ok() ? reply.data_size()
                                                                              : -1;
        }
        data::api::Bars reply;
        return stub_->GetHistoryBars(&ctx, c.bars_request, &reply).ok() ? reply.data_size() : -1;
    }

    // The reply serialised; false when the call failed.
    bool fetch(const QueryCase& c, std::string& bytes) {
        grpc::ClientContext ctx;
        prepare(ctx);
        if (c.ticks) {
            data::api::Ticks reply;
            return stub_->GetHistoryTicks(&ctx, c.ticks_request, &reply).ok() &&
                   reply.SerializeToString(&bytes);
        }
        data::api::Bars reply;
        return stub_->GetHistoryBars(&ctx, c.bars_request, &reply).ok() &&
               reply.SerializeToString(&bytes);
    }

private:
    static void prepare(grpc::ClientContext& ctx) {
        ctx.set_wait_for_ready(true);
        ctx.AddMetadata("authorization", std::string("bearer ") + kToken);
        ctx.AddMetadata("sdk-version", "3.0.0");
        ctx.AddMetadata("sdk-lang", "C");
        ctx.AddMetadata("sdk-arch", "64");
        ctx.AddMetadata("sdk-os", "linux-x86_64");
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    }

    std::unique_ptr<HistoryService::Stub> stub_;
};

int library_records(const QueryCase& c) {
    int count = 0;
    if (c.ticks) {
        const auto& r = c.ticks_request;
        Tick* ticks = nullptr;
        return vxi_history_ticks(r.symbols().c_str(), r.start_time().c_str(), r.end_time().c_str(),
                                 false, nullptr, 0, &ticks, &count) == 0
                   ? count
                   : -1;
    }
    const auto& r = c.bars_request;
    Bar* bars = nullptr;
    return vxi_history_bars(r.symbols().c_str(), r.frequency().c_str(), r.start_time().c_str(),
                            r.end_time().c_str(), false, nullptr, 0, &bars, &count) == 0
               ? count
               : -1;
}

// Elements of a serialised Ticks or Bars: its top-level fields 1, counted
// from the wire format without parsing them (the caller's work is not timed).
int count_elements(const void* bytes, int len) {
    google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(bytes), len);
    int n = 0;
    while (const uint32_t tag = in.ReadTag()) {
        if (tag != 0x0a) return -1;
        uint32_t size = 0;
        if (!in.ReadVarint32(&size) || !in.Skip(static_cast<int>(size))) return -1;
        ++n;
    }
    return in.ConsumedEntireMessage() ? n : -1;
}

int library_pb(const QueryCase& c) {
    const std::string request = c.request_bytes();
    void* out = nullptr;
    int len = 0;
    const auto fn = c.ticks ? &vxi_history_ticks_pb : &vxi_history_bars_pb;
    if (fn(request.data(), static_cast<int>(request.size()), &out, &len) != 0) return -1;
    return count_elements(out, len);
}

// The same through the waits of a thread with an idle hook (one that never
// cuts a call short): the library then makes its calls through gRPC's
// callback API and waits for them in idle periods.
int never_cuts_short() { return 0; }

std::function<int(const QueryCase&)> with_idle_hook(int (*query)(const QueryCase&)) {
    return [query](const QueryCase& c) {
        vxdata_set_poll_idle_hook(never_cuts_short);
        const int rows = query(c);
        vxdata_set_poll_idle_hook(nullptr);
        return rows;
    };
}

// ---- Timing --------------------------------------------------------------------

struct Variant {
    const char* name;
    std::function<int(const QueryCase&)> run;
    std::vector<double> millis;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// False, with a line on stderr, when a call failed (-1) or gave other rows.
bool expect_rows(int rows, const QueryCase& c, const char* client) {
    if (rows == c.rows) return true;
    std::fprintf(stderr, "%s, %s: %d rows, expected %d\n", c.label.c_str(), client, rows, c.rows);
    return false;
}

// Times one call; false when it failed or gave the wrong number of rows.
bool timed_call(Variant& variant, const QueryCase& c) {
    const auto start = Clock::now();
    const int rows = variant.run(c);
    const auto end = Clock::now();
    if (!expect_rows(rows, c, variant.name)) return false;
    variant.millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    return true;
}

bool run_case(const QueryCase& c, std::vector<Variant>& variants, int repeat) {
    for (Variant& v : variants) {
        if (!timed_call(v, c)) return false;  // warm-up, not counted
        v.millis.clear();
    }
    for (int r = 0; r < repeat; ++r) {
        // Each repetition starts with another client, so none always runs first.
        for (size_t i = 0; i < variants.size(); ++i) {
            if (!timed_call(variants[(r + i) % variants.size()], c)) return false;
        }
    }
    const double plain_median = median(variants[0].millis);
    const double plain_min = minimum(variants[0].millis);
    std::printf("\n%s (%d runs)\n", c.label.c_str(), repeat);
    std::printf("  %-22s %10s %10s %14s %12s\n", "client", "median ms", "min ms", "median ratio",
                "min ratio");
    for (const Variant& v : variants) {
        const double med = median(v.millis);
        const double min = minimum(v.millis);
        std::printf("  %-22s %10.3f %10.3f %14.2f %12.2f\n", v.name, med, min, med / plain_median,
                    min / plain_min);
    }
    return true;
}

// Resident size before one large query and after it and one small one.
bool measure_memory(const QueryCase& large, const QueryCase& small) {
    for (int i = 0; i < 3; ++i) {
        if (!expect_rows(library_records(small), small, "library records")) return false;
    }
    const long before = resident_kib();
    if (!expect_rows(library_records(large), large, "library records")) return false;
    const long after_large = resident_kib();
    if (!expect_rows(library_records(small), small, "library records")) return false;
    const long after_small = resident_kib();
    std::printf("resident size around one large and one small query (record functions)\n");
    std::printf(
        "  before %.1f MiB, after the large query %.1f MiB, after the small one %.1f MiB"
        " (%+.1f MiB)\n",
        mib(before), mib(after_large), mib(after_small), mib(after_small - before));
    return true;
}

// ---- What the query before costs, and what a new thread costs -------------------

// Median milliseconds of `timed` run right after `before`, for each of the
// preceding queries in turn, interleaved so that drifts hit all alike.
std::vector<double> medians_after(const std::vector<std::function<int()>>& befores,
                                  const std::function<int()>& timed, int repeat, bool& ok) {
    std::vector<std::vector<double>> millis(befores.size());
    for (int r = 0; r < repeat && ok; ++r) {
        for (size_t i = 0; i < befores.size() && ok; ++i) {
            const size_t which = (r + i) % befores.size();
            ok = befores[which]() >= 0;
            const auto start = Clock::now();
            ok = ok && timed() >= 0;
            millis[which].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::vector<double> result;
    for (const auto& m : millis) result.push_back(ok ? median(m) : 0);
    return result;
}

// A large query right after another large one, and right after a small one:
// a small result must not make the next large one fault its memory in again.
bool run_large_after_small(const QueryCase& large, const QueryCase& small, int repeat) {
    bool ok = true;
    const auto large_query = [&] { return expect_rows(library_records(large), large, "library") ? 0 : -1; };
    const auto small_query = [&] { return expect_rows(library_records(small), small, "library") ? 0 : -1; };
    const std::vector<double> m = medians_after({large_query, small_query}, large_query, repeat, ok);
    if (!ok) return false;
    std::printf("\n%s right after another query (library records, %d runs each)\n",
                large.label.c_str(), repeat);
    std::printf("  %-28s %10s %10s\n", "query before", "median ms", "ratio");
    std::printf("  %-28s %10.3f %10.2f\n", large.label.c_str(), m[0], 1.0);
    std::printf("  %-28s %10.3f %10.2f\n", small.label.c_str(), m[1], m[1] / m[0]);
    return true;
}

// Microseconds per query of `query` over blocks of `block` queries, made on
// this thread or each on a new thread, blocks of the variants interleaved.
struct ThreadVariant {
    const char* name;
    std::function<int()> query;
    bool new_thread;
    std::vector<double> micros;
};

bool run_on_new_threads(const QueryCase& small, PlainClient& plain, int blocks) {
    constexpr int kBlock = 100;
    const auto library = [&] { return library_records(small) == small.rows ? 0 : -1; };
    const auto bare = [&] { return plain.query(small) == small.rows ? 0 : -1; };
    std::vector<ThreadVariant> variants = {
        {"library, kept thread", library, false, {}},
        {"library, new thread", library, true, {}},
        {"plain stub, kept thread", bare, false, {}},
        {"plain stub, new thread", bare, true, {}},
    };
    for (int b = 0; b <= blocks; ++b) {  // block 0 warms up
        for (size_t i = 0; i < variants.size(); ++i) {
            ThreadVariant& v = variants[(b + i) % variants.size()];
            int failed = 0;
            const auto start = Clock::now();
            for (int q = 0; q < kBlock; ++q) {
                if (v.new_thread) {
                    std::thread([&] { failed += v.query() != 0; }).join();
                } else {
                    failed += v.query() != 0;
                }
            }
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (failed != 0) {
                std::fprintf(stderr, "%s: %d queries failed\n", v.name, failed);
                return false;
            }
            if (b > 0) v.micros.push_back(us / kBlock);
        }
    }
    const double library_kept = median(variants[0].micros);
    const double plain_kept = median(variants[2].micros);
    std::printf("\n%s, each on this thread or on a new thread (%d blocks of %d)\n",
                small.label.c_str(), blocks, kBlock);
    std::printf("  %-26s %12s %22s\n", "client", "us per query", "ratio to kept thread");
    for (const ThreadVariant& v : variants) {
        const double us = median(v.micros);
        const double kept = v.name[0] == 'l' ? library_kept : plain_kept;
        std::printf("  %-26s %12.1f %22.2f\n", v.name, us, us / kept);
    }
    return true;
}

long virtual_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    statm >> size;
    return size * (sysconf(_SC_PAGESIZE) / 1024);
}

// Virtual size while many threads hold the result of a small query at once.
long virtual_growth_with_threads(const std::function<bool()>& query, int threads, int& failed) {
    const long before = virtual_kib();
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    bool release = false;
    long during = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            const bool ok = query();
            std::unique_lock<std::mutex> lock(mutex);
            failed += !ok;
            if (++arrived == threads) {
                during = virtual_kib();
                release = true;
                cv.notify_all();
            }
            cv.wait(lock, [&] { return release; });
        });
    }
    for (std::thread& t : pool) t.join();
    return during - before;
}

// Virtual size across `queries` small byte-message queries of a new thread,
// after its first three (the threads of gRPC's callback API exist already:
// the timed runs made hooked calls), without an idle hook and with one.
bool measure_address_space_of_queries(const QueryCase& small, int queries) {
    long growth[2] = {0, 0};
    for (int hooked = 0; hooked < 2; ++hooked) {
        const auto query =
            hooked ? with_idle_hook(library_pb) : std::function<int(const QueryCase&)>(library_pb);
        bool ok = true;
        std::thread([&] {
            for (int i = 0; i < 3 && ok; ++i) ok = expect_rows(query(small), small, "library _pb");
            const long before = virtual_kib();
            for (int i = 0; i < queries && ok; ++i) ok = expect_rows(query(small), small, "library _pb");
            growth[hooked] = virtual_kib() - before;
        }).join();
        if (!ok) return false;
    }
    std::printf("\nvirtual size across %d queries of %s (library _pb, one thread)\n", queries,
                small.label.c_str());
    std::printf("  without a hook %+.1f MiB, with a hook %+.1f MiB\n", mib(growth[0]), mib(growth[1]));
    return true;
}

bool measure_threads_at_once(const QueryCase& small, PlainClient& plain, int threads) {
    int failed = 0;
    const long plain_growth =
        virtual_growth_with_threads([&] { return plain.query(small) == small.rows; }, threads, failed);
    const long library_growth = virtual_growth_with_threads(
        [&] { return library_records(small) == small.rows; }, threads, failed);
    std::printf("\nvirtual size with %d threads that each made a small query and wait\n", threads);
    std::printf("  plain stub %+.1f MiB, library %+.1f MiB (%d queries failed)\n",
                mib(plain_growth), mib(library_growth), failed);
    return failed == 0;
}

// ---- The stand-in platform in a child process ------------------------------------

// Runs the platform in a child until the parent closes its end of a pipe
// (which also happens when the parent dies).
class StandinChild {
public:
    // False when the child could not be made or its platform did not start.
    bool start(const std::vector<const QueryCase*>& cases) {
        int to_parent[2], from_parent[2];
        // Close-on-exec, so that the broker the child starts holds no end.
        if (pipe2(to_parent, O_CLOEXEC) != 0 || pipe2(from_parent, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(to_parent[0]);
            close(from_parent[1]);
            serve(cases, to_parent[1], from_parent[0]);
        }
        close(to_parent[1]);
        close(from_parent[0]);
        keep_alive_ = from_parent[1];
        char text[128] = {};
        size_t got = 0;
        ssize_t n = 0;
        while (got < sizeof text - 1 &&
               (n = read(to_parent[0], text + got, sizeof text - 1 - got)) > 0) {
            got += static_cast<size_t>(n);
        }
        close(to_parent[0]);
        address_.assign(text, got);
        return !address_.empty();
    }

    const std::string& address() const { return address_; }

    void stop() {
        if (pid_ <= 0) return;
        close(keep_alive_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    ~StandinChild() { stop(); }

private:
    [[noreturn]] static void serve(const std::vector<const QueryCase*>& cases, int to_parent,
                                   int from_parent) {
        int rc = 1;
        {
            vxstandin::StandinPlatform platform(kToken);
            if (platform.start() && memoise_answers(platform.server(), cases)) {
                const std::string address = platform.discovery_address();
                if (write(to_parent, address.data(), address.size()) ==
                    static_cast<ssize_t>(address.size())) {
                    close(to_parent);
                    char byte;
                    while (read(from_parent, &byte, 1) > 0) {
                    }
                    rc = 0;
                }
            }
            platform.stop();
        }
        _exit(rc);
    }

    // Answers the history bars and ticks requests of the cases from the
    // stand-in's own first answer to them; the benchmark sends no others. The
    // stand-in's token check stays as it was.
    static bool memoise_answers(vxstandin::PlatformServer& server,
                                const std::vector<const QueryCase*>& cases) {
        using Memo = std::map<std::string, std::string>;  // request bytes -> reply bytes
        auto bars = std::make_shared<Memo>();
        auto ticks = std::make_shared<Memo>();
        PlainClient client(server.address());
        for (const QueryCase* c : cases) {
            std::string reply;
            if (!client.fetch(*c, reply)) return false;
            (*(c->ticks ? ticks : bars))[c->request_bytes()] = std::move(reply);
        }
        server.set_handler(vxstandin::method::kGetHistoryBars, memo_handler(bars));
        server.set_handler(vxstandin::method::kGetHistoryTicks, memo_handler(ticks));
        return true;
    }

    static vxstandin::Handler memo_handler(
        std::shared_ptr<const std::map<std::string, std::string>> memo) {
        return [memo](const vxstandin::RecordedCall& call) {
            const auto it = memo->find(call.request);
            if (it == memo->end()) {
                return vxstandin::Reply::status(grpc::StatusCode::INVALID_ARGUMENT,
                                                "not a request of the benchmark");
            }
            return vxstandin::Reply::raw(it->second);
        };
    }

    pid_t pid_ = -1;
    int keep_alive_ = -1;
    std::string address_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--repeat N] [--rows N]\n", argv[0]);
        return 2;
    }
    const QueryCase large_bars =
        bars_case(std::to_string(options.rows) + " one-minute bars", options.rows);
    const QueryCase large_ticks = ticks_case(options.rows);
    const QueryCase small_bars = bars_case("20 one-minute bars", 20);
    const std::vector<const QueryCase*> cases = {&large_bars, &large_ticks, &small_bars};

    // Forked before this process makes any gRPC object.
    StandinChild standin;
    if (!standin.start(cases)) {
        std::fprintf(stderr, "the stand-in platform did not start\n");
        return 1;
    }
    vxi_set_token(kToken);
    vxi_set_serv_addr(standin.address().c_str());

    bool ok = measure_memory(large_ticks, small_bars);

    PlainClient plain(standin.address());
    std::vector<Variant> variants = {
        {"plain generated stub", [&](const QueryCase& c) { return plain.query(c); }, {}},
        {"library records", library_records, {}},
        {"library _pb", library_pb, {}},
        {"library records, hook", with_idle_hook(library_records), {}},
        {"library _pb, hook", with_idle_hook(library_pb), {}},
    };

    ok = ok && run_case(large_bars, variants, options.repeat);
    ok = ok && run_case(large_ticks, variants, options.repeat);
    // A small query takes a fraction of a millisecond: more runs for steady figures.
    ok = ok && run_case(small_bars, variants, options.repeat * 20);
    ok = ok && run_large_after_small(large_ticks, small_bars, options.repeat * 2);
    ok = ok && run_on_new_threads(small_bars, plain, std::max(3, options.repeat / 2));
    ok = ok && measure_threads_at_once(small_bars, plain, 64);
    ok = ok && measure_address_space_of_queries(small_bars, std::max(20, options.repeat * 8));

    std::printf("\npeak resident %.1f MiB, final resident %.1f MiB\n", mib(peak_resident_kib()),
                mib(resident_kib()));
    standin.stop();
    if (!ok) {
        std::fprintf(stderr, "query_bench: a query failed\n");
        return 1;
    }
    return 0;
}
