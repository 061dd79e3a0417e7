// ctest-labels: tsan
// Threads that need the service addresses while a discovery call is under
// way all wait for that one call, never for the thread that started it: a
// thread whose idle hook runs while its discovery waits, and waits there for
// another thread that needs the addresses (a signal handler that joins its
// workers), holds that thread up no longer than the call itself takes. So
// does a thread that makes a service's first stub.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "held_calls.h"
#include "query_support.h"
#include "vxdata_csdk.h"
#include "vxdata_poll_pause.h"

namespace {

using namespace std::chrono_literals;
using vxstandin::Reply;
namespace method = vxstandin::method;

// How long the hook of the thread that discovers waits for the other thread.
constexpr auto kOtherThreadBound = 20s;

// ---- The calls ----------------------------------------------------------------------

int history_ticks() {
    Tick* out = nullptr;
    int n = 0;
    return vxi_history_ticks("SHSE.600000", "a", "b", false, nullptr, 0, &out, &n);
}

int current_pb() {
    void* out = nullptr;
    int len = 0;
    return vxi_current_pb("SHSE.600000", "", &out, &len);
}

int trading_dates() {
    void* out = nullptr;
    int len = 0;
    return vxi_get_trading_dates(nullptr, 0, &out, &len);
}

int history_address() {
    char* out = nullptr;
    return vxi_get_serv_addr("ds-history-rpc", &out);
}

// ---- What the two threads see -------------------------------------------------------

struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    bool first_in_hook = false;     // the first thread's hook runs: its discovery waits
    bool other_waiting = false;     // the other thread waits in the library
    bool other_done = false;
    bool other_done_in_hook = false;  // ...while the first thread was still in its hook

    void set(bool Meeting::*flag) {
        std::lock_guard<std::mutex> lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    bool wait_for(bool Meeting::*flag, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] { return this->*flag; });
    }
};

Meeting* g_meeting = nullptr;

// The first thread's hook: the first time it runs, it waits for the other
// thread's call to end, as a signal handler that joins its workers does.
int wait_for_the_other_thread() {
    static thread_local bool waited = false;
    if (waited) return 0;
    waited = true;
    g_meeting->set(&Meeting::first_in_hook);
    g_meeting->other_done_in_hook = g_meeting->wait_for(&Meeting::other_done, kOtherThreadBound);
    return 0;
}

// The other thread's hook tells that it waits.
int tell_that_it_waits() {
    g_meeting->set(&Meeting::other_waiting);
    return 0;
}

class StopSharedServer : public ::testing::Environment {
public:
    void TearDown() override { querytest::shared_server().stop(); }
};
const auto* const g_stop_shared_server = ::testing::AddGlobalTestEnvironment(new StopSharedServer);

struct TwoThreads {
    const char* name;
    int (*first)();  // discovers, its hook waiting for the other thread
    int (*other)();  // needs the addresses meanwhile
};

void PrintTo(const TwoThreads& c, std::ostream* os) { *os << c.name; }

class SharedDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        querytest::reset_shared_server();  // the next call discovers
        vxi_set_token("shared-discovery-token");
    }
    void TearDown() override {
        held_->release();
        server_.set_gate({});
        g_meeting = nullptr;
    }

    // The first thread's call discovers, the server holding its call; its
    // hook waits for the other thread, whose call needs the addresses. Once
    // the other thread waits, the server answers.
    void run(const TwoThreads& c) {
        Meeting meeting;
        g_meeting = &meeting;
        server_.set_gate(HeldCalls::gate(held_, method::kGetServices));
        server_.clear_calls();
        int first_rc = -2;
        int other_rc = -2;
        std::thread first([&] {
            vxdata_set_poll_idle_hook(wait_for_the_other_thread);
            first_rc = c.first();
            vxdata_set_poll_idle_hook(nullptr);
        });
        ASSERT_TRUE(meeting.wait_for(&Meeting::first_in_hook, 30s)) << "the first thread never waited";
        std::thread other([&] {
            vxdata_set_poll_idle_hook(tell_that_it_waits);
            other_rc = c.other();
            vxdata_set_poll_idle_hook(nullptr);
            meeting.set(&Meeting::other_done);
        });
        const bool other_waited = meeting.wait_for(&Meeting::other_waiting, 30s);
        held_->release();
        other.join();
        first.join();

        EXPECT_TRUE(other_waited);
        EXPECT_TRUE(meeting.other_done_in_hook)
            << "the other thread waited for the first thread to come back from its hook";
        EXPECT_EQ(other_rc, 0);
        EXPECT_EQ(first_rc, 0);
        EXPECT_EQ(server_.call_count(method::kGetServices), 1u) << "one discovery call serves both";
    }

    vxstandin::PlatformServer& server_ = querytest::shared_server();
    std::shared_ptr<HeldCalls> held_ = std::make_shared<HeldCalls>();
};

// First in this program: no stub exists yet. The first thread makes the first
// fundamental stub, and discovers for it; the other makes the first history
// stub.
TEST_F(SharedDiscovery, AThreadMakingAFirstStubHoldsUpNoOtherThreadWhileItsHookRuns) {
    run({"first stubs", trading_dates, history_ticks});
}

class SharedDiscoveryOf : public SharedDiscovery, public ::testing::WithParamInterface<TwoThreads> {};

TEST_P(SharedDiscoveryOf, AThreadWhoseHookRunsHoldsUpNoOtherThread) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    EachPairOfCalls, SharedDiscoveryOf,
    ::testing::Values(TwoThreads{"address_then_query", history_address, history_ticks},
                      TwoThreads{"query_then_query", history_ticks, current_pb},
                      TwoThreads{"query_then_address", current_pb, history_address}),
    [](const ::testing::TestParamInfo<TwoThreads>& info) { return std::string(info.param.name); });

}  // namespace
