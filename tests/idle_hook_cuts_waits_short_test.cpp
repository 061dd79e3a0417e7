// ctest-labels: tsan
// ctest-split: cases
// The calling thread's idle hook cuts short every wait of a flat function on
// the network or on another thread's work: the discovery call (of vxi_init,
// vxi_start, vxi_get_serv_addr and the queries), each query call, the wait
// for another thread's discovery or first stub, and vxi_init's wait for the
// live handles that the last stop dropped, also the discovery that vxi_init
// makes again when the endpoint was set again before it composed its session
// (which holds up no stop). The function returns VXDATA_CUT_SHORT once the
// call it cut short has ended (the server sees it cancelled), makes no
// further attempt, writes nothing, and vxi_init and vxi_start cut short make
// no session. The same calls without a hook work.
#include "background_call.h"
#include "config.h"
#include "held_calls.h"
#include "fundamental.service.pb.h"
#include "history.service.pb.h"
#include "live_broker_fixture.h"
#include "query_support.h"
#include "silent_endpoint.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"
#include "vxcsdk_session.h"
#include "vxdata_poll_pause.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace livetest;
using vxstandin::Reply;
namespace method = vxstandin::method;

const char kToken[] = "cut-short-token";

// A wait that the hook cut short ends at once; only a hang takes this long.
constexpr auto kHangBound = 10s;

// ---- The hook -------------------------------------------------------------------------
// Asks to stop from its third call on, once the call to cut short has reached
// the server when a test waits for that (a held call), and notes when it
// first asked.

std::atomic<int> g_hook_calls{0};
std::atomic<bool> g_wait_for_held_call{false};
std::atomic<bool> g_call_held{false};
std::atomic<Clock::rep> g_first_stop{0};  // Clock ticks; 0: not yet

int stop_from_third_call() {
    if (++g_hook_calls < 3) return 0;
    if (g_wait_for_held_call.load() && !g_call_held.load()) return 0;
    Clock::rep none = 0;
    g_first_stop.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    return 1;
}

void reset_hook(bool wait_for_held_call) {
    g_hook_calls = 0;
    g_call_held = false;
    g_wait_for_held_call = wait_for_held_call;
    g_first_stop = 0;
}

bool hook_asked_to_stop() { return g_first_stop.load() != 0; }
Clock::time_point first_stop() { return Clock::time_point(Clock::duration(g_first_stop.load())); }

// What a call made with the hook did.
struct HookedCall {
    int result = 0;
    bool returned = false;          // before a hang was assumed
    Clock::duration after_stop{};   // from the hook's first request to stop to the return
    uint64_t joined = 0;            // vxdata_last_joined_session() on the calling thread
};

// Runs call() on a thread of its own whose idle hook is stop_from_third_call.
// Waits for its return until kHangBound after the hook first asked to stop
// (or kHangBound + 20 s after the call began, when the hook never asked);
// past that, `unblock` lets the call finish before the thread is joined.
HookedCall call_with_hook(const std::function<int()>& call, const std::function<void()>& unblock) {
    std::mutex mutex;
    std::condition_variable changed;
    HookedCall made;
    bool done = false;
    Clock::time_point returned_at;
    std::thread caller([&] {
        vxdata_set_poll_idle_hook(stop_from_third_call);
        const int result = call();
        const Clock::time_point at = Clock::now();
        vxdata_set_poll_idle_hook(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        made.result = result;
        made.joined = vxdata_last_joined_session();
        returned_at = at;
        done = true;
        changed.notify_all();
    });
    const Clock::time_point begun = Clock::now();
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done) {
            const Clock::time_point give_up = hook_asked_to_stop() ? first_stop() + kHangBound : begun + kHangBound + 20s;
            if (Clock::now() >= give_up) break;
            changed.wait_for(lock, 50ms);
        }
        made.returned = done;
    }
    if (!made.returned) unblock();
    caller.join();
    if (made.returned && hook_asked_to_stop()) made.after_stop = returned_at - first_stop();
    return made;
}

// ---- A connect callback held ------------------------------------------------------------

// Holds the connect callback of the live feed's handle until released: while
// it runs, the handle cannot be destroyed.
struct HeldConnect {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
HeldConnect g_connect;

void hold_connect(LiveCallbackPoint point, void*) {
    if (point != LiveCallbackPoint::connect_entered) return;
    std::unique_lock<std::mutex> lock(g_connect.mutex);
    g_connect.entered = true;
    g_connect.changed.notify_all();
    g_connect.changed.wait(lock, [] { return g_connect.released; });
}

void release_connect() {
    std::lock_guard<std::mutex> lock(g_connect.mutex);
    g_connect.released = true;
    g_connect.changed.notify_all();
}

class IdleHookCutsShort : public LiveBrokerTest {
protected:
    IdleHookCutsShort() : LiveBrokerTest(kToken) {}

    void SetUp() override {
        LiveBrokerTest::SetUp();
        if (HasFatalFailure()) return;
        reset_hook(false);
        // Each test has a platform of its own: the discovery moves the
        // query stubs to it (a fundamental query would not discover).
        ASSERT_EQ(g_config.query_data_service_addr(), 0);
    }
    void TearDown() override {
        held->release();
        release_connect();
        live_set_callback_hook(nullptr);
        LiveBrokerTest::TearDown();
    }

    // The platform holds every call of `rpc` from now on.
    void hold_calls_of(const char* rpc) {
        platform.set_gate(HeldCalls::gate(held, rpc, [] { g_call_held = true; }));
        g_wait_for_held_call = true;
    }

    // A vxi_init whose connect callback is held, then a stop: the stop drops
    // the handle, which cannot go while its callback still runs.
    void leave_a_dropped_handle_behind() {
        {
            std::lock_guard<std::mutex> lock(g_connect.mutex);
            g_connect.entered = g_connect.released = false;
        }
        live_set_callback_hook(hold_connect);
        ASSERT_EQ(vxi_init(), 0);
        {
            std::unique_lock<std::mutex> lock(g_connect.mutex);
            ASSERT_TRUE(g_connect.changed.wait_for(lock, 20s, [] { return g_connect.entered; }));
        }
        vxi_stop();
        ASSERT_EQ(live_client_count(), 1u);
    }

    std::shared_ptr<HeldCalls> held = std::make_shared<HeldCalls>();
};

// ---- A thread that waits for another thread's discovery ---------------------------------
// First in this program: its first case needs the first fundamental stub of
// the process to be made while it runs.

// Thread A (no hook) discovers, and the discovery service holds its call;
// thread B needs what A's discovery brings and waits for it, until B's own
// hook cuts the wait short. B sends nothing; A's call goes on and succeeds.
struct WaitCase {
    const char* name;
    std::function<int()> first;    // A's call
    std::function<int()> waiting;  // B's call, which waits for A
};

int lookup_history_address() {
    char* out = nullptr;
    return vxi_get_serv_addr("ds-history-rpc", &out);
}

int run_fundamental(int (*query)(const void*, int, void**, int*)) {
    void* out = nullptr;
    int len = 0;
    return query("", 0, &out, &len);
}

TEST_F(IdleHookCutsShort, AThreadWaitingForAnotherThreadsDiscoveryStopsWhenItsHookSaysSo) {
    const WaitCase cases[] = {
        // A makes the first fundamental stub, which discovers first; B needs
        // a stub too and waits for A to have made its own.
        {"first_stub", [] { return run_fundamental(vxi_get_sector); },
         [] { return run_fundamental(vxi_get_trading_dates); }},
        // A discovers; B needs an address and waits for A's discovery.
        {"discovery", lookup_history_address, lookup_history_address},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        held = std::make_shared<HeldCalls>();
        reset_hook(false);
        vxi_set_serv_addr(platform.address().c_str());  // discover again
        platform.clear_calls();
        hold_calls_of(method::kGetServices);
        g_wait_for_held_call = false;  // B's own call is not held: A's is
        int first_result = -2;
        std::thread first([&] { first_result = c.first(); });
        const bool first_waits = held->wait_held(1);
        HookedCall waiting;
        if (first_waits) waiting = call_with_hook(c.waiting, [this] { held->release(); });
        const size_t calls = platform.call_count();
        platform.set_gate(nullptr);
        held->release();
        first.join();

        ASSERT_TRUE(first_waits);
        EXPECT_TRUE(waiting.returned) << "the waiting thread was not cut short";
        EXPECT_EQ(waiting.result, VXDATA_CUT_SHORT);
        EXPECT_EQ(calls, 1u) << "the waiting thread made a call of its own";
        EXPECT_EQ(first_result, 0);
    }
}

// ---- Discovery ----------------------------------------------------------------------------

enum class Endpoint { silent_socket, held_discovery };

struct DiscoveryCase {
    const char* name;
    Endpoint endpoint;
    std::function<int()> call;
};

int init() { return vxi_init(); }
int start() { return vxi_start(); }
int history_bars_n() {
    Bar* out = nullptr;
    int n = 0;
    return vxi_history_bars_n("SHSE.600000", "60s", 3, nullptr, false, nullptr, 0, &out, &n);
}
int current() {
    Tick* out = nullptr;
    int n = 0;
    return vxi_current("SHSE.600000", &out, &n);
}

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryCutShort : public IdleHookCutsShort, public ::testing::WithParamInterface<DiscoveryCase> {};

// Discovery against an endpoint that takes the connection and never answers,
// or whose handler never returns: the hook ends it long before its 30-second
// deadline; no session is made; the same call without a hook then works.
TEST_P(DiscoveryCutShort, EndsAtOnceMakesNoSessionAndLeavesTheNextCallWorking) {
    const DiscoveryCase c = GetParam();
    SilentEndpoint silent;
    ASSERT_TRUE(silent.listening());
    if (c.endpoint == Endpoint::silent_socket) {
        vxi_set_serv_addr(silent.address().c_str());
    } else {
        vxi_set_serv_addr(platform.address().c_str());
        platform.clear_calls();
        hold_calls_of(method::kGetServices);
    }

    const HookedCall made = call_with_hook(c.call, [this] { held->release(); });
    ASSERT_TRUE(made.returned) << "the call was not cut short";
    EXPECT_EQ(made.result, VXDATA_CUT_SHORT);
    EXPECT_LT(made.after_stop, kHangBound);
    EXPECT_EQ(made.joined, VXDATA_NO_SESSION);
    EXPECT_EQ(live_client_count(), 0u) << "a live feed was made";
    EXPECT_EQ(g_work.thread_count(), 0u) << "a timer worker thread was started";
    EXPECT_EQ(live_start_loops_running(), 0);
    if (c.endpoint == Endpoint::held_discovery) {
        EXPECT_EQ(platform.call_count(method::kGetServices), 1u);
        EXPECT_TRUE(platform.wait_for_cancelled(method::kGetServices, 1));
        platform.set_gate(nullptr);
        held->release();
    }

    vxi_set_serv_addr(platform.address().c_str());
    EXPECT_EQ(c.call(), 0) << "the same call without a hook";
}

INSTANTIATE_TEST_SUITE_P(
    EachEndpointAndCaller, DiscoveryCutShort,
    ::testing::Values(DiscoveryCase{"init_silent", Endpoint::silent_socket, init},
                      DiscoveryCase{"init_held", Endpoint::held_discovery, init},
                      DiscoveryCase{"start_silent", Endpoint::silent_socket, start},
                      DiscoveryCase{"start_held", Endpoint::held_discovery, start},
                      DiscoveryCase{"history_bars_n_silent", Endpoint::silent_socket, history_bars_n},
                      DiscoveryCase{"current_held", Endpoint::held_discovery, current},
                      DiscoveryCase{"get_serv_addr_held", Endpoint::held_discovery, lookup_history_address}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& info) { return std::string(info.param.name); });

// ---- Query calls -----------------------------------------------------------------------------

// One query and where its result is: out and the bytes it covers.
struct QueryResult {
    int rc = 0;
    const void* out = nullptr;
    size_t bytes = 0;
};

// What a function writes into out on success; never a real result.
void* const kUntouched = reinterpret_cast<void*>(0x1);

QueryResult history_ticks() {
    QueryResult r;
    Tick* out = static_cast<Tick*>(kUntouched);
    int n = -1;
    r.rc = vxi_history_ticks("SHSE.600000", "2024-01-02 09:30:00", "2024-01-02 09:31:00", false, nullptr, 0, &out, &n);
    r.out = out;
    r.bytes = n > 0 ? static_cast<size_t>(n) * sizeof(Tick) : 0;
    return r;
}

QueryResult history_bars_n_pb() {
    history::api::GetHistoryBarsNReq request;
    request.set_symbol("SHSE.600000");
    request.set_frequency("60s");
    request.set_count(3);
    const std::string bytes = request.SerializeAsString();
    QueryResult r;
    void* out = kUntouched;
    int len = -1;
    r.rc = vxi_history_bars_n_pb(bytes.data(), static_cast<int>(bytes.size()), &out, &len);
    r.out = out;
    r.bytes = len > 0 ? static_cast<size_t>(len) : 0;
    return r;
}

QueryResult current_ticks() {
    QueryResult r;
    Tick* out = static_cast<Tick*>(kUntouched);
    int n = -1;
    r.rc = vxi_current("SHSE.600000,SZSE.000001", &out, &n);
    r.out = out;
    r.bytes = n > 0 ? static_cast<size_t>(n) * sizeof(Tick) : 0;
    return r;
}

QueryResult trading_dates() {
    QueryResult r;
    void* out = kUntouched;
    int len = -1;
    r.rc = vxi_get_trading_dates("", 0, &out, &len);
    r.out = out;
    r.bytes = len > 0 ? static_cast<size_t>(len) : 0;
    return r;
}

std::string three_trading_dates() {
    fundamental::api::GetTradingDatesRsp dates;
    for (int i = 0; i < 3; ++i) dates.add_dates()->set_seconds(1704153600 + i * 86400);
    return dates.SerializeAsString();
}

struct QueryCase {
    const char* name;
    const char* rpc;
    const char* log_name;
    QueryResult (*run)();
    std::string earlier_reply;  // the reply of the query made before
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class QueryCutShort : public IdleHookCutsShort, public ::testing::WithParamInterface<QueryCase> {};

// The thread queries once, then again against a handler that never answers:
// the hook ends that call long before its deadline. The server sees exactly
// one call, cancelled; no further attempt, nothing logged, the
// out-parameters untouched, and the thread's earlier result stays as it was,
// also once the server has answered the call that was cut short.
TEST_P(QueryCutShort, CancelsTheOneCallAndWritesNothing) {
    const QueryCase& c = GetParam();
    // The earlier query's reply, then one that the call cut short would have
    // had.
    platform.push_replies(c.rpc, {Reply::raw(c.earlier_reply), Reply::raw(c.earlier_reply + c.earlier_reply)});
    querytest::LogReader log;
    g_wait_for_held_call = true;  // the earlier query is not cut short

    QueryResult earlier;
    std::string earlier_bytes;
    QueryResult cut;
    const HookedCall made = call_with_hook(
        [&] {
            earlier = c.run();
            if (earlier.rc == 0) earlier_bytes.assign(static_cast<const char*>(earlier.out), earlier.bytes);
            platform.clear_calls();
            hold_calls_of(c.rpc);
            cut = c.run();
            return cut.rc;
        },
        [this] { held->release(); });
    ASSERT_EQ(earlier.rc, 0);
    ASSERT_GT(earlier.bytes, 0u);
    ASSERT_TRUE(made.returned) << "the call was not cut short";
    EXPECT_EQ(made.result, VXDATA_CUT_SHORT);
    EXPECT_LT(made.after_stop, kHangBound);
    EXPECT_EQ(cut.out, kUntouched);
    EXPECT_EQ(platform.call_count(c.rpc), 1u) << "another attempt was made";
    EXPECT_TRUE(platform.wait_for_cancelled(c.rpc, 1)) << "the call was not cancelled";

    held->release();
    // The server has taken the answer of the call cut short.
    ASSERT_TRUE(events.wait_for([&] { return platform.pending_replies(c.rpc) == 0; }));
    EXPECT_EQ(std::string(static_cast<const char*>(earlier.out), earlier.bytes), earlier_bytes);
    for (const std::string& line : log.error_messages()) {
        EXPECT_EQ(line.find(c.log_name), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachKindOfQuery, QueryCutShort,
    ::testing::Values(
        QueryCase{"history_ticks", method::kGetHistoryTicks, "GetHistoryTicks", history_ticks, querytest::minimal_ticks(3)},
        QueryCase{"history_bars_n_pb", method::kGetHistoryBarsN, "GetHistoryBarsN", history_bars_n_pb,
                  querytest::minimal_bars(3)},
        QueryCase{"current", method::kGetCurrentTicks, "GetCurrentTicks", current_ticks, querytest::minimal_ticks(2)},
        QueryCase{"trading_dates", method::kGetTradingDates, "GetTradingDates", trading_dates, three_trading_dates()}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

// ---- The wait of vxi_init for the handles that the last stop dropped -----------------------

// A stop drops a handle that cannot go yet; the next vxi_init waits for it,
// until its hook cuts the wait short: VXDATA_CUT_SHORT and no session.
TEST_F(IdleHookCutsShort, TheWaitOfInitForTheHandlesALastStopDroppedEndsWhenTheHookSaysSo) {
    ASSERT_NO_FATAL_FAILURE(leave_a_dropped_handle_behind());

    const HookedCall made = call_with_hook(init, release_connect);
    ASSERT_TRUE(made.returned) << "the wait was not cut short";
    EXPECT_EQ(made.result, VXDATA_CUT_SHORT);
    EXPECT_EQ(made.joined, VXDATA_NO_SESSION);
    EXPECT_EQ(live_client_count(), 1u) << "a live feed was made";
    EXPECT_EQ(g_work.thread_count(), 0u) << "a timer worker thread was started";

    release_connect();
    live_set_callback_hook(nullptr);
    ASSERT_TRUE(live_wait_idle(20s));
    EXPECT_EQ(vxi_init(), 0) << "the same call without a hook";
    EXPECT_EQ(live_client_count(), 1u);
    EXPECT_EQ(g_work.thread_count(), 1u);
}

// ---- vxi_init whose endpoint is set again before it composes its session --------------------

// What the init thread's hook does: while the init waits for the handle that
// the last stop dropped (its discovery has ended), it sets the endpoint again,
// the same one, and lets the handle go, so that the init comes to compose its
// session with addresses that are not known any more. With
// g_cut_renewed_discovery it then asks to stop once the call it is to cut
// short is held.
std::string g_endpoint_to_set;  // written before the init thread starts
std::atomic<bool> g_endpoint_set_again{false};
std::atomic<bool> g_cut_renewed_discovery{false};

int set_the_endpoint_again() {
    if (!g_endpoint_set_again.exchange(true)) {
        vxi_set_serv_addr(g_endpoint_to_set.c_str());
        release_connect();
        return 0;
    }
    return g_cut_renewed_discovery.load() && g_call_held.load() ? 1 : 0;
}

// What happens while the init's renewed discovery is held at the server.
enum class Meanwhile { stop, stop_session, hook_cuts_short };

void PrintTo(Meanwhile what, std::ostream* os) {
    *os << (what == Meanwhile::stop ? "stop" : what == Meanwhile::stop_session ? "stop_session" : "hook_cuts_short");
}

class InitWithEndpointSetAgain : public IdleHookCutsShort, public ::testing::WithParamInterface<Meanwhile> {};

// The init discovers again, without the lock that makes and ends sessions
// and with its hook in force: a stop made meanwhile returns while the
// discovery call is held, and the hook can cut that call short, which leaves
// no session, feed or worker thread made.
TEST_P(InitWithEndpointSetAgain, DiscoversAgainWithoutHoldingUpAStopAndWithItsHookInForce) {
    const Meanwhile what = GetParam();
    ASSERT_NO_FATAL_FAILURE(leave_a_dropped_handle_behind());

    platform.clear_calls();
    hold_calls_of(method::kGetServices);
    g_endpoint_to_set = platform.address();
    g_endpoint_set_again = false;
    g_cut_renewed_discovery = what == Meanwhile::hook_cuts_short;
    BackgroundCall init_call(vxi_init, set_the_endpoint_again);
    const bool discovers_again = held->wait_held(1);
    bool returned_while_held = false;
    bool cancelled_while_held = false;
    if (discovers_again && what == Meanwhile::hook_cuts_short) {
        returned_while_held = init_call.wait_returned(kHangBound);
        // Before the call is released: a released call may be answered
        // before the server has seen its cancellation.
        cancelled_while_held = returned_while_held && platform.wait_for_cancelled(method::kGetServices, 1);
    } else if (discovers_again) {
        const uint64_t session = g_sessions.current();
        BackgroundCall stop([what, session] {
            return what == Meanwhile::stop ? vxi_stop() : vxdata_stop_session(session, 1);
        });
        returned_while_held = stop.wait_returned(kHangBound);
        held->release();  // before the stop's thread is joined: it may wait for the call
    }
    held->release();
    init_call.join();
    live_set_callback_hook(nullptr);

    ASSERT_TRUE(discovers_again) << "the init did not discover again";
    EXPECT_TRUE(returned_while_held) << "a discovery call held it up";
    EXPECT_EQ(platform.call_count(method::kGetServices), 1u);
    if (what == Meanwhile::hook_cuts_short) {
        EXPECT_EQ(init_call.result(), VXDATA_CUT_SHORT);
        EXPECT_EQ(init_call.joined_session(), VXDATA_NO_SESSION);
        EXPECT_TRUE(cancelled_while_held) << "the renewed discovery was not cancelled";
        EXPECT_TRUE(live_wait_idle(20s));
        EXPECT_EQ(live_client_count(), 0u) << "a live feed was made";
        EXPECT_EQ(g_work.thread_count(), 0u) << "a timer worker thread was started";
    } else {
        EXPECT_EQ(init_call.result(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachStopAndTheHook, InitWithEndpointSetAgain,
    ::testing::Values(Meanwhile::stop, Meanwhile::stop_session, Meanwhile::hook_cuts_short),
    [](const ::testing::TestParamInfo<Meanwhile>& info) {
        std::ostringstream name;
        PrintTo(info.param, &name);
        return name.str();
    });

// ---- Without a hook ---------------------------------------------------------------------------

// A thread without an idle hook waits for its call as it always did: a held
// call is answered once released, and its result comes back.
TEST_F(IdleHookCutsShort, WithoutAHookACallWaitsForItsAnswer) {
    platform.push_reply(method::kGetTradingDates, Reply::raw(three_trading_dates()));
    hold_calls_of(method::kGetTradingDates);
    QueryResult r;
    std::thread caller([&r] { r = trading_dates(); });
    const bool held_there = held->wait_held(1);
    held->release();
    caller.join();
    ASSERT_TRUE(held_there);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.bytes, three_trading_dates().size());
    EXPECT_EQ(platform.cancelled_count(), 0u);
}

}  // namespace
