// A child of fork() made by the idle hook while a query or a discovery call
// waits for its answer: in the child nothing can complete the call, so it
// ends there as cut short once the hook has returned, whatever the hook said,
// and on its way out the child destroys and locks nothing of gRPC's (a
// thread of the parent may have held their locks, or a global lock of
// gRPC's, at the fork): it ends at once. The parent's call goes on and gets
// its answer. Forks from the hook while other threads query, with hooks and
// without: no child hangs.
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
#include "fundamental.service.pb.h"
#include "held_calls.h"
#include "history.service.pb.h"
#include "query_support.h"
#include "vxdata_csdk.h"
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

// A discovery: the endpoint named again makes the next lookup discover.
int discovery() {
    vxi_set_serv_addr(querytest::shared_server().address().c_str());
    char* out = nullptr;
    return vxi_get_serv_addr("ds-history-rpc", &out);
}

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
        vxi_set_token("fork-token");
        ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    }
    void TearDown() override { server_.set_gate({}); }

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
    const std::string ticks = querytest::minimal_ticks(2);
    server_.set_handler(method::kGetCurrentTicks,
                        [ticks](const vxstandin::RecordedCall&) { return Reply::raw(ticks); });
    // The forking thread's calls wait long enough for the hook to run.
    server_.set_handler(method::kGetTradingDates, [](const vxstandin::RecordedCall&) {
        return Reply::raw(std::string()).after(120ms);
    });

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

    int unclean = 0;
    std::string first;
    for (int code : codes) {
        if (code == kChildClean) continue;
        if (unclean++ == 0) first = what_the_child_did(code);
    }
    EXPECT_EQ(unclean, 0) << unclean << " of " << codes.size() << " children; the first: " << first;
    EXPECT_GE(codes.size(), static_cast<std::size_t>(kForks / 2)) << "the hook ran too rarely to fork";
    EXPECT_EQ(parent_failed, 0);
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
