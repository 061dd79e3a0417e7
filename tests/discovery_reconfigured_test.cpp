// ctest-labels: tsan
// A discovery is shared by the threads that would send the same request: the
// same endpoint and the same authorization value. Setting the endpoint while
// threads wait for a discovery fails none of them: when it is the endpoint
// asked, they take that discovery's result; when it is another, that
// discovery is stale, and they discover again at the endpoint now set, at
// once. Threads that ask after the token was corrected send the corrected
// one, whatever a discovery with the refused token still waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "background_call.h"
#include "config.h"
#include "held_calls.h"
#include "platform_server.h"
#include "silent_endpoint.h"
#include "vxdata_csdk.h"
#include "vxdata_poll_pause.h"

namespace {

using namespace std::chrono_literals;
using vxstandin::RecordedCall;
using vxstandin::Reply;
namespace method = vxstandin::method;

// Only a hang takes this long.
constexpr auto kHangBound = 20s;
constexpr int kWaiters = 4;

// ---- Threads that wait for a discovery ---------------------------------------------------

// Counts the threads whose idle hook has run: each of them waits for a
// discovery call (the only wait of vxi_get_serv_addr).
class WaitingThreads {
public:
    void note() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangBound, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;  // guards count_
    std::condition_variable changed_;
    int count_ = 0;
};

WaitingThreads* g_waiting = nullptr;

int note_that_it_waits() {
    thread_local bool noted = false;
    if (!noted) {
        noted = true;
        g_waiting->note();
    }
    return 0;
}

struct Lookup {
    int rc = -2;
    std::string address;
};

Lookup lookup_history_address() {
    Lookup made;
    char* out = nullptr;
    made.rc = vxi_get_serv_addr("ds-history-rpc", &out);
    if (made.rc == 0 && out != nullptr) made.address = out;
    return made;
}

// Threads that each look up the history service's address, after `before`,
// with the hook above.
class Askers {
public:
    void start(int n, const std::function<void()>& before = [] {}) {
        found_.resize(static_cast<size_t>(n));
        for (Lookup& slot : found_) {
            calls_.push_back(std::make_unique<BackgroundCall>(
                [&slot, before] {
                    before();
                    slot = lookup_history_address();
                    return slot.rc;
                },
                note_that_it_waits));
        }
    }
    // True once every one has returned, false after kHangBound.
    bool all_returned() {
        for (const auto& call : calls_) {
            if (!call->wait_returned(kHangBound)) return false;
        }
        return true;
    }
    // Once they have returned.
    const std::vector<Lookup>& join() {
        for (const auto& call : calls_) call->join();
        return found_;
    }

private:
    std::vector<Lookup> found_;
    std::vector<std::unique_ptr<BackgroundCall>> calls_;
};

// Two discovery endpoints whose replies tell which of them answered.
class DiscoveryReconfigured : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        a.set_service("ds-history-rpc", "host-a", "1");
        b.set_service("ds-history-rpc", "host-b", "2");
        vxi_set_token("reconfigured-token");
        vxi_set_serv_addr(a.address().c_str());
        g_waiting = &waiting;
    }
    void TearDown() override {
        held->release();
        askers.join();
        later.join();
        g_waiting = nullptr;
    }

    // A's discovery calls are held until the test releases them.
    void hold_discovery_at_a() { a.set_gate(HeldCalls::gate(held, method::kGetServices)); }

    size_t discovery_calls() const {
        return a.call_count(method::kGetServices) + b.call_count(method::kGetServices);
    }

    vxstandin::PlatformServer a;
    vxstandin::PlatformServer b;
    std::shared_ptr<HeldCalls> held = std::make_shared<HeldCalls>();
    WaitingThreads waiting;
    Askers askers;
    Askers later;
};

// ---- The endpoint set while threads wait ----------------------------------------------------

enum class Endpoint { a, b };

struct EndpointChange {
    const char* name;
    std::vector<Endpoint> sets;  // made in this order while the threads wait
    size_t calls_at_last;        // discovery calls that the last endpoint set gets
};

void PrintTo(const EndpointChange& c, std::ostream* os) { *os << c.name; }

class EndpointSetWhileThreadsWait : public DiscoveryReconfigured,
                                    public ::testing::WithParamInterface<EndpointChange> {
protected:
    vxstandin::PlatformServer& server(Endpoint which) { return which == Endpoint::a ? a : b; }
};

// The threads wait for a discovery at A, held there, when the endpoint is
// set. Each gets the addresses of the endpoint set last; none fails. When
// that is another endpoint, they have them before A's call is released:
// they no longer wait for it, and it is cancelled.
TEST_P(EndpointSetWhileThreadsWait, NoneFailsAndEachGetsTheAddressesOfTheEndpointSetLast) {
    const EndpointChange& c = GetParam();
    const Endpoint last = c.sets.back();
    hold_discovery_at_a();
    askers.start(kWaiters);
    ASSERT_TRUE(held->wait_held(1));
    ASSERT_TRUE(waiting.wait_for(kWaiters));

    for (Endpoint which : c.sets) vxi_set_serv_addr(server(which).address().c_str());
    if (last == Endpoint::b) {
        EXPECT_TRUE(askers.all_returned()) << "the threads waited for the stale discovery";
        EXPECT_TRUE(a.wait_for_cancelled(method::kGetServices, 1));
    }
    held->release();
    const std::string expected = last == Endpoint::a ? "host-a:1" : "host-b:2";
    for (const Lookup& found : askers.join()) {
        EXPECT_EQ(found.rc, 0);
        EXPECT_EQ(found.address, expected);
    }
    EXPECT_TRUE(get_config()->discovered());
    EXPECT_EQ(server(last).call_count(method::kGetServices), c.calls_at_last);

    // The addresses stay known: the next lookup sends nothing.
    const size_t calls = discovery_calls();
    EXPECT_EQ(lookup_history_address().address, expected);
    EXPECT_EQ(discovery_calls(), calls);
}

INSTANTIATE_TEST_SUITE_P(
    SameOrOther, EndpointSetWhileThreadsWait,
    ::testing::Values(EndpointChange{"same_endpoint", {Endpoint::a}, 1},
                      EndpointChange{"another_endpoint", {Endpoint::b}, 1},
                      EndpointChange{"another_and_back", {Endpoint::b, Endpoint::a}, 2}),
    [](const ::testing::TestParamInfo<EndpointChange>& info) { return std::string(info.param.name); });

// Workers that each set the same endpoint before they ask, as a pool that
// configures the library before every job, share one discovery call.
TEST_F(DiscoveryReconfigured, WorkersSettingTheSameEndpointBeforeTheyAskShareOneDiscovery) {
    hold_discovery_at_a();
    const std::string endpoint = a.address();
    askers.start(kWaiters, [endpoint] { vxi_set_serv_addr(endpoint.c_str()); });
    ASSERT_TRUE(waiting.wait_for(kWaiters));
    held->release();
    for (const Lookup& found : askers.join()) {
        EXPECT_EQ(found.rc, 0);
        EXPECT_EQ(found.address, "host-a:1");
    }
    EXPECT_EQ(a.call_count(method::kGetServices), 1u);
}

// ---- The token corrected while a discovery with the refused one waits ---------------------

// A refuses every token but the corrected one, and holds the discoveries
// that send another. Threads that ask after the token was corrected send it,
// and have the addresses while the refused discovery is still held; the
// threads that asked before take that discovery's refusal.
TEST_F(DiscoveryReconfigured, ThreadsThatAskAfterTheTokenWasCorrectedNeverGet1000) {
    const auto hold = HeldCalls::gate(held, method::kGetServices);
    a.set_gate([hold](const RecordedCall& call) -> std::optional<Reply> {
        if (call.method != method::kGetServices ||
            call.metadata_value("authorization") == "bearer corrected-token") {
            return std::nullopt;
        }
        hold(call);
        return Reply::status(grpc::StatusCode::UNAUTHENTICATED, "token refused");
    });
    vxi_set_token("refused-token");
    askers.start(kWaiters);
    ASSERT_TRUE(held->wait_held(1));
    ASSERT_TRUE(waiting.wait_for(kWaiters));

    vxi_set_token("corrected-token");
    later.start(kWaiters);
    EXPECT_TRUE(later.all_returned()) << "the threads waited for the discovery with the refused token";
    held->release();
    for (const Lookup& found : later.join()) {
        EXPECT_EQ(found.rc, 0);
        EXPECT_EQ(found.address, "host-a:1");
    }
    for (const Lookup& found : askers.join()) EXPECT_EQ(found.rc, 1000);

    std::vector<std::string> sent;
    for (const RecordedCall& call : a.calls(method::kGetServices)) {
        sent.push_back(call.metadata_value("authorization"));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"bearer refused-token", "bearer corrected-token"}));
}

// ---- The endpoint set again and again while a hooked thread waits ---------------------

// The number of endpoint changes made when the waiting thread's hook first
// ran; -1 while it has not.
std::atomic<int> g_changes_at_first_turn{-1};
std::atomic<int> g_changes{0};

int cut_at_first_turn() {
    int not_yet = -1;
    g_changes_at_first_turn.compare_exchange_strong(not_yet, g_changes.load());
    return 1;
}

// A thread with an idle hook waits for a discovery at endpoints that never
// answer, while the endpoint is set to the other one every few milliseconds,
// far more often than the idle period: each change makes its discovery stale,
// and it discovers again at once. Its hook still runs, one period into the
// whole call, while the endpoint keeps changing; the hook asks to cut, and
// the call returns cut short.
TEST(DiscoveryWhileTheEndpointKeepsChanging, TheIdleHookStillRunsAndCutsTheCallShort) {
    constexpr int kMostChanges = 2500;  // at least 5 s of changes: many idle periods
    SilentEndpoint first;
    SilentEndpoint second;
    ASSERT_TRUE(first.listening() && second.listening());
    vxi_set_serv_addr(first.address().c_str());
    g_changes = 0;
    g_changes_at_first_turn = -1;

    BackgroundCall caller([] { return lookup_history_address().rc; }, cut_at_first_turn);
    for (int i = 1; i <= kMostChanges && !caller.wait_returned(0s); ++i) {
        std::this_thread::sleep_for(2ms);
        vxi_set_serv_addr((i % 2 != 0 ? second : first).address().c_str());
        g_changes = i;
    }
    ASSERT_TRUE(caller.wait_returned(kHangBound));
    EXPECT_EQ(caller.result(), VXDATA_CUT_SHORT);
    const int changes = g_changes_at_first_turn.load();
    EXPECT_GE(changes, 0) << "the hook never ran";
    EXPECT_LT(changes, kMostChanges) << "the hook ran only once the endpoint stopped changing";
}

}  // namespace
