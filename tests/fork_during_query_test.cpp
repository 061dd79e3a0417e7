// ctest-split: cases
// Children of fork() of a process that queries: the library refuses them.
//
// A child made by the idle hook while a query or a discovery call waits for
// its answer: in the child nothing can complete the call, so it ends there as
// cut short once the hook has returned, whatever the hook said, and on its
// way out the child destroys and locks nothing of gRPC's (a thread of the
// parent may have held their locks, or a global lock of gRPC's, at the fork):
// it ends at once. The parent's call goes on and gets its answer. Forks from
// the hook while other threads query, with hooks and without: no child hangs.
//
// A child made by a plain thread or by the hook while other threads query,
// with hooks and without and through the class interface: every function it
// calls that would touch gRPC or wait for the library's threads returns -1
// at once, one ERROR line says why, and the settings still work; a child
// that it forks in turn is refused as well, and says so itself. Many such
// children, forked while the endpoint is set again and again: none hangs, and
// the parent lives on.
#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "fork_children.h"
#include "fork_state.h"
#include "fundamental.service.pb.h"
#include "held_calls.h"
#include "history.service.pb.h"
#include "query_support.h"
#include "vxdata_csdk.h"
#include "vxdata_cxx.h"
#include "vxdata_poll_pause.h"

namespace {

using namespace std::chrono_literals;
using vxstandin::Reply;
namespace method = vxstandin::method;

// ---- What a child does with gRPC's objects ----------------------------------------------

// Counts the client contexts that are destroyed: a child that destroys one on
// its way out of a call touches gRPC's locks.
std::atomic<long> g_contexts_destroyed{0};

class ContextCounter : public grpc::ClientContext::GlobalCallbacks {
public:
    void DefaultConstructor(grpc::ClientContext*) override {}
    void Destructor(grpc::ClientContext*) override { g_contexts_destroyed.fetch_add(1); }
};

// Set once, before any context is made (gRPC allows one such setting).
const bool g_counter_set = [] {
    grpc::ClientContext::SetGlobalCallbacks(new ContextCounter);
    return true;
}();

// Exit codes of a child.
constexpr int kChildClean = 0;
constexpr int kChildNotCutShort = 1;
constexpr int kChildDestroyedAContext = 2;

// The exit code of a child, or -1 when it had not ended after `bound` (it is
// killed then).
int wait_for_child(pid_t child, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(1ms);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

std::string what_the_child_did(int code) {
    switch (code) {
        case kChildClean: return "ended at once, its call cut short";
        case kChildNotCutShort: return "its call did not end as cut short";
        case kChildDestroyedAContext: return "it destroyed a client context of gRPC's";
        case -1: return "hung: still running after its bound, killed";
        default: return "ended with " + std::to_string(code);
    }
}

// "" when every child ended clean, else how many did not and what the first
// of them did.
std::string unclean_children(const std::vector<int>& codes) {
    int unclean = 0;
    std::string first;
    for (int code : codes) {
        if (code == kChildClean) continue;
        if (unclean++ == 0) first = what_the_child_did(code);
    }
    if (unclean == 0) return "";
    return std::to_string(unclean) + " of " + std::to_string(codes.size()) + " children; the first: " + first;
}

// ---- The hook that forks ----------------------------------------------------------------
// Forks once, the first time it runs after `armed` was set; the child's hook
// then answers child_answer, the parent's goes on waiting.

std::atomic<bool> g_armed{false};
std::atomic<int> g_child_answer{1};
std::atomic<pid_t> g_child{0};
pid_t g_parent = 0;
long g_destroyed_at_fork = 0;  // in the child: contexts destroyed before the fork

int fork_once_armed() {
    if (getpid() != g_parent) return g_child_answer.load();
    if (!g_armed.exchange(false)) return 0;
    const pid_t child = fork();
    if (child == 0) {
        g_destroyed_at_fork = g_contexts_destroyed.load();
        return g_child_answer.load();
    }
    g_child.store(child);
    return 0;
}

// In the child, where the forked call returned `rc`: ends the child with what
// it did. In the parent: returns.
void end_child_with(int rc) {
    if (getpid() == g_parent) return;
    if (rc != VXDATA_CUT_SHORT) _exit(kChildNotCutShort);
    if (g_contexts_destroyed.load() != g_destroyed_at_fork) _exit(kChildDestroyedAContext);
    _exit(kChildClean);
}

// ---- The calls ----------------------------------------------------------------------

int history_ticks() {
    Tick* out = nullptr;
    int n = 0;
    return vxi_history_ticks("SHSE.600000", "a", "b", false, nullptr, 0, &out, &n);
}

int history_bars_n_pb() {
    history::api::GetHistoryBarsNReq request;
    request.set_symbol("SHSE.600000");
    request.set_frequency("60s");
    request.set_count(3);
    const std::string bytes = request.SerializeAsString();
    void* out = nullptr;
    int len = 0;
    return vxi_history_bars_n_pb(bytes.data(), static_cast<int>(bytes.size()), &out, &len);
}

int current_ticks() {
    void* out = nullptr;
    int len = 0;
    return vxi_current_pb("SHSE.600000,SZSE.000001", "", &out, &len);
}

int trading_dates() {
    void* out = nullptr;
    int len = 0;
    return vxi_get_trading_dates(nullptr, 0, &out, &len);
}

// The shared server's address, read once: a child of fork() must not take
// the server's locks, which a thread of the parent may hold.
const std::string& server_address() {
    static const std::string address = querytest::shared_server().address();
    return address;
}

// A discovery: the endpoint named again makes the next lookup discover.
int discovery() {
    vxi_set_serv_addr(server_address().c_str());
    char* out = nullptr;
    return vxi_get_serv_addr("ds-history-rpc", &out);
}

// ---- What a refused child may not do --------------------------------------------------

int history_ticks_n() {
    Tick* out = nullptr;
    int n = 0;
    return vxi_history_ticks_n("SHSE.600000", 3, nullptr, false, nullptr, 0, &out, &n);
}

int current_records() {
    Tick* out = nullptr;
    int n = 0;
    return vxi_current("SHSE.600000", &out, &n);
}

int history_ticks_pb() {
    history::api::GetHistoryTicksReq request;
    request.set_symbols("SHSE.600000");
    const std::string bytes = request.SerializeAsString();
    void* out = nullptr;
    int len = 0;
    return vxi_history_ticks_pb(bytes.data(), static_cast<int>(bytes.size()), &out, &len);
}

int known_service_address() {
    char* out = nullptr;
    return vxi_get_serv_addr("ds-history-rpc", &out);
}

int class_interface_current() {
    vxdata::Data data;
    vxdata::DataArray<Tick>* result = data.current("SHSE.600000");
    const int status = result->status();
    result->release();
    return status;
}

struct RefusedCall {
    const char* name;
    int (*call)();
};

// Each returns -1 at once in a refused child.
const RefusedCall kRefusedCalls[] = {
    {"vxi_history_ticks", history_ticks},
    {"vxi_history_ticks_n", history_ticks_n},
    {"vxi_current", current_records},
    {"vxi_history_ticks_pb", history_ticks_pb},
    {"vxi_history_bars_n_pb", history_bars_n_pb},
    {"vxi_current_pb", current_ticks},
    {"vxi_get_trading_dates", trading_dates},
    {"vxi_get_serv_addr", known_service_address},
    {"vxi_get_serv_addr after a new endpoint", discovery},
    {"vxi_init", vxi_init},
    {"vxi_start", vxi_start},
    {"vxi_poll", vxi_poll},
    {"vxi_run", vxi_run},
    {"vxi_subscribe", [] { return vxi_subscribe("SHSE.600000", "tick", false); }},
    {"vxi_unsubscribe", [] { return vxi_unsubscribe("SHSE.600000", "tick"); }},
    {"Data::current", class_interface_current},
};
constexpr int kRefusedCallCount = static_cast<int>(sizeof kRefusedCalls / sizeof kRefusedCalls[0]);

// Exit codes of a refused child beyond kChildClean: the first call that did
// not return -1 (kFirstCallNotRefused + its index), a setting that did not
// work, or a child of its own that was not refused.
constexpr int kSettingsFailed = 3;
constexpr int kGrandchildNotRefused = 4;
constexpr int kFirstCallNotRefused = 10;

std::string what_the_refused_child_did(int code) {
    if (code >= kFirstCallNotRefused && code < kFirstCallNotRefused + kRefusedCallCount) {
        return std::string(kRefusedCalls[code - kFirstCallNotRefused].name) + " was not refused";
    }
    if (code == kSettingsFailed) return "a setting, the timer or vxi_stop did not do what it does";
    if (code == kGrandchildNotRefused) return "a child that it forked was not refused, or did not end";
    return what_the_child_did(code);
}

// In a refused child: a child of its own is refused too (and logs why).
bool grandchild_is_refused() {
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(current_ticks() == kRefusedInChild ? kChildClean : kChildNotCutShort);
    return grandchild > 0 && wait_for_child(grandchild, 20s) == kChildClean;
}

// In a refused child: makes every refused call, then the calls that still
// work there, forks a child that queries, and ends with what it found.
[[noreturn]] void run_refused_child() {
    for (int i = 0; i < kRefusedCallCount; ++i) {
        if (kRefusedCalls[i].call() != kRefusedInChild) _exit(kFirstCallNotRefused + i);
    }
    vxi_set_timer(10);  // does nothing there, and returns
    const bool settings_work = vxi_set_token("fork-token") == 0 && vxi_stop() == 0 &&
                               std::string(vxi_strerror(1000)) != "" &&
                               std::string(vxi_get_c_version()) == "3.1.6";
    if (!settings_work) _exit(kSettingsFailed);
    _exit(grandchild_is_refused() ? kChildClean : kGrandchildNotRefused);
}

bool refusal_logged(const std::string& line) { return line.find("child of fork()") != std::string::npos; }

// Threads that query until they are stopped: through the flat functions
// without a hook and with one that never cuts, through the class interface
// (which holds its query lock across each query) and by discovering again.
class QueryingThreads {
public:
    QueryingThreads() {
        threads_.emplace_back([this] { run(current_ticks); });
        threads_.emplace_back([this] {
            vxdata_set_poll_idle_hook([] { return 0; });
            run(current_ticks);
        });
        threads_.emplace_back([this] { run(class_interface_current); });
        threads_.emplace_back([this] {
            vxdata_set_poll_idle_hook([] { return 0; });
            run(discovery);
        });
    }
    ~QueryingThreads() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    // Waits until every thread has made a query.
    void wait_all_queried() {
        while (started_.load() < static_cast<int>(threads_.size())) std::this_thread::sleep_for(1ms);
    }

private:
    void run(int (*query)()) {
        bool counted = false;
        while (!stop_.load()) {
            query();
            if (!counted) started_.fetch_add(1);
            counted = true;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

class StopSharedServer : public ::testing::Environment {
public:
    void TearDown() override { querytest::shared_server().stop(); }
};
const auto* const g_stop_shared_server = ::testing::AddGlobalTestEnvironment(new StopSharedServer);

class ForkDuringQuery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_counter_set);
        g_parent = getpid();
        g_armed = false;
        querytest::reset_shared_server();
        server_address();  // read before any child could need it
        vxi_set_token("fork-token");
        ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    }
    void TearDown() override { server_.set_gate({}); }

    // Current ticks at once; trading dates late enough for the idle hook of
    // the thread that asks to run (and fork).
    void answer_current_ticks_and_slow_trading_dates() {
        const std::string ticks = querytest::minimal_ticks(2);
        server_.set_handler(method::kGetCurrentTicks,
                            [ticks](const vxstandin::RecordedCall&) { return Reply::raw(ticks); });
        server_.set_handler(method::kGetTradingDates, [](const vxstandin::RecordedCall&) {
            return Reply::raw(std::string()).after(120ms);
        });
    }

    vxstandin::PlatformServer& server_ = querytest::shared_server();
};

struct ForkCase {
    const char* name;
    const char* rpc;
    int (*call)();
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkWhileACallWaits : public ForkDuringQuery,
                            public ::testing::WithParamInterface<std::tuple<ForkCase, int>> {};

// The server holds the call; the hook forks while the call waits. The child
// ends at once with its call cut short, whether its hook asked to stop (1) or
// not (0), having destroyed no client context; the parent's call then gets
// its answer.
TEST_P(ForkWhileACallWaits, EndsTheCallInTheChildAtOnceAndTouchesNothingOfGrpcs) {
    const ForkCase& c = std::get<0>(GetParam());
    g_child_answer = std::get<1>(GetParam());
    auto held = std::make_shared<HeldCalls>();
    server_.set_gate(HeldCalls::gate(held, c.rpc));

    int parent_rc = -2;
    std::thread caller([&] {
        vxdata_set_poll_idle_hook(fork_once_armed);
        const int rc = c.call();
        end_child_with(rc);
        vxdata_set_poll_idle_hook(nullptr);
        parent_rc = rc;
    });
    const bool was_held = held->wait_held(1);
    if (was_held) g_armed = true;
    pid_t child = 0;
    for (int i = 0; was_held && i < 30000 && (child = g_child.exchange(0)) == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    const int code = child != 0 ? wait_for_child(child, 20s) : -2;
    held->release();
    caller.join();

    ASSERT_TRUE(was_held) << "the call did not reach the server";
    ASSERT_NE(child, 0) << "the hook did not fork";
    EXPECT_EQ(code, kChildClean) << "the child: " << what_the_child_did(code);
    EXPECT_EQ(parent_rc, 0) << "the parent's call";
}

INSTANTIATE_TEST_SUITE_P(
    EachKindOfCall, ForkWhileACallWaits,
    ::testing::Combine(::testing::Values(ForkCase{"discovery", method::kGetServices, discovery},
                                         ForkCase{"history_ticks", method::kGetHistoryTicks, history_ticks},
                                         ForkCase{"history_bars_n_pb", method::kGetHistoryBarsN,
                                                  history_bars_n_pb},
                                         ForkCase{"current", method::kGetCurrentTicks, current_ticks},
                                         ForkCase{"trading_dates", method::kGetTradingDates, trading_dates}),
                       ::testing::Values(1, 0)),
    [](const ::testing::TestParamInfo<std::tuple<ForkCase, int>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_ChildsHookStops" : "_ChildsHookGoesOn");
    });

// Children forked from the hook again and again while other threads make
// queries with a hook and without (making and destroying client contexts all
// the while): every child ends at once.
TEST_F(ForkDuringQuery, ChildrenForkedWhileOtherThreadsQueryAllEndAtOnce) {
    constexpr int kForks = 60;
    answer_current_ticks_and_slow_trading_dates();

    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 4; ++t) {
        others.emplace_back([&, t] {
            if (t % 2 != 0) vxdata_set_poll_idle_hook([] { return 0; });
            while (!stop.load()) failed += current_ticks() != 0;
        });
    }

    std::vector<int> codes;
    int parent_failed = 0;
    for (int i = 0; i < kForks; ++i) {
        g_child_answer = i % 2;
        g_armed = true;
        int rc = -2;
        std::thread forker([&] {
            vxdata_set_poll_idle_hook(fork_once_armed);
            rc = trading_dates();
            end_child_with(rc);
        });
        forker.join();
        parent_failed += rc != 0;
        const pid_t child = g_child.exchange(0);
        if (child != 0) codes.push_back(wait_for_child(child, 20s));
    }
    stop = true;
    for (std::thread& t : others) t.join();

    EXPECT_EQ(unclean_children(codes), "");
    EXPECT_GE(codes.size(), static_cast<std::size_t>(kForks / 2)) << "the hook ran too rarely to fork";
    EXPECT_EQ(parent_failed, 0);
    EXPECT_EQ(failed.load(), 0);
}

// ---- Refused children ------------------------------------------------------------------

enum class ForkSite { kPlainThread, kIdleHook };

void PrintTo(ForkSite site, std::ostream* os) {
    *os << (site == ForkSite::kPlainThread ? "a plain thread" : "the idle hook of a query");
}

// Forks from `site` while other threads query; in the child, `child_work`
// runs on the forking thread and never returns. The child's pid in the
// parent (0 when the hook did not fork).
pid_t fork_while_querying(ForkSite site, void (*child_work)()) {
    if (site == ForkSite::kPlainThread) {
        pid_t child = 0;
        std::thread forker([&] {
            child = fork();
            if (child == 0) child_work();
        });
        forker.join();
        return child;
    }
    g_child_answer = 0;
    g_armed = true;
    std::thread forker([&] {
        vxdata_set_poll_idle_hook(fork_once_armed);
        trading_dates();  // held at the server long enough for the hook to run
        if (getpid() != g_parent) child_work();
    });
    forker.join();
    return g_child.exchange(0);
}

class ARefusedChild : public ForkDuringQuery, public ::testing::WithParamInterface<ForkSite> {};

TEST_P(ARefusedChild, RefusesEveryCallThatWouldTouchGrpcOrWaitForTheLibrarysThreadsAtOnce) {
    if (!children_may_allocate()) GTEST_SKIP() << kNoAllocationInChildren;
    answer_current_ticks_and_slow_trading_dates();
    querytest::LogReader log;
    int code = -2;
    {
        QueryingThreads others;
        others.wait_all_queried();
        const pid_t child = fork_while_querying(GetParam(), run_refused_child);
        ASSERT_NE(child, 0) << "the hook did not fork";
        code = wait_for_child(child, 20s);
    }
    EXPECT_EQ(code, kChildClean) << "the child: " << what_the_refused_child_did(code);
    const std::vector<std::string> errors = log.error_messages();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), refusal_logged), 2)
        << "the child and its own child each say once why they are refused";
}

INSTANTIATE_TEST_SUITE_P(ForkedBy, ARefusedChild, ::testing::Values(ForkSite::kPlainThread, ForkSite::kIdleHook),
                         [](const ::testing::TestParamInfo<ForkSite>& info) {
                             return info.param == ForkSite::kPlainThread ? std::string("APlainThread")
                                                                         : std::string("TheIdleHook");
                         });

// A child that only queries and discovers, each refused, then ends.
[[noreturn]] void query_in_refused_child() {
    const bool refused = current_ticks() == kRefusedInChild && discovery() == kRefusedInChild;
    _exit(refused ? kChildClean : kChildNotCutShort);
}

// Rounds of eight forks, half from plain threads and half from the hook,
// while four threads query (two with hooks that cut one wait in ten) and the
// endpoint is set again every 70 ms, so that discoveries come and go: every
// child ends at once, refused, and the parent, whose gRPC threads a child
// that registered anything with gRPC's inherited poller would reach, lives
// on.
TEST_F(ForkDuringQuery, ManyRefusedChildrenNeitherHangNorHarmTheParent) {
    if (!children_may_allocate()) GTEST_SKIP() << kNoAllocationInChildren;
    constexpr int kRounds = 12;
    constexpr int kForksPerRound = 8;
    answer_current_ticks_and_slow_trading_dates();

    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 4; ++t) {
        others.emplace_back([&, t] {
            if (t % 2 != 0) {
                vxdata_set_poll_idle_hook([] {
                    thread_local int waits = 0;
                    return ++waits % 10 == 0 ? 1 : 0;
                });
            }
            while (!stop.load()) current_ticks();
        });
    }
    others.emplace_back([&] {
        while (!stop.load()) {
            vxi_set_serv_addr(server_address().c_str());
            std::this_thread::sleep_for(70ms);
        }
    });

    std::vector<int> codes;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pid_t> children;
        for (int i = 0; i < kForksPerRound; ++i) {
            const ForkSite site = i % 2 == 0 ? ForkSite::kPlainThread : ForkSite::kIdleHook;
            const pid_t child = fork_while_querying(site, query_in_refused_child);
            if (child != 0) children.push_back(child);
        }
        for (pid_t child : children) codes.push_back(wait_for_child(child, 20s));
    }
    stop = true;
    for (std::thread& t : others) t.join();

    EXPECT_EQ(unclean_children(codes), "");
    EXPECT_GE(codes.size(), static_cast<std::size_t>(kRounds * kForksPerRound / 2));
}

}  // namespace
