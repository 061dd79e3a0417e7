// Queries while discovery fails: every attempt of a repeating function that
// needs an address discovers again, and each reports the code its own rules
// give. One test: what it checks depends on no stub existing yet in this
// process.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform_server.h"
#include "vxdata_csdk.h"

namespace {

namespace method = vxstandin::method;

// One query, the code it must return, and how many discovery calls the server must record while it
// runs.
struct Case {
    const char* name;
    std::function<int()> call;
    int code;
    size_t discoveries;
};

// Output targets shared by the capture-free lambdas below; their contents are never checked.
void* g_out = nullptr;
int g_len = 0;
Bar* g_bars = nullptr;
Tick* g_ticks = nullptr;
int g_count = 0;

TEST(Rediscovery, EachAttemptDiscoversAgainUntilTheStubsExistThenOnlyWhereTheFunctionChecks) {
    vxstandin::PlatformServer server;
    ASSERT_TRUE(server.start());
    vxi_set_token("rediscovery");
    vxi_set_serv_addr(server.address().c_str());
    // Discovery refuses the token: its own code is 1000.
    server.set_gate([](const vxstandin::RecordedCall& call) -> std::optional<vxstandin::Reply> {
        // Only discovery gets the refusal; the gate passes every other method on with nullopt.
        if (call.method != method::kGetServices) return std::nullopt;
        return vxstandin::Reply::status(grpc::StatusCode::UNAUTHENTICATED, "refused");
    });

    // Five discoveries per call means each repeated attempt discovers again; the records form of
    // history bars discovers once. Codes differ by function: 1000 is discovery's own code, 1010 is
    // what the others report.
    const Case before_stubs[] = {
        {"history bars, bytes", [] { return vxi_history_bars_pb(nullptr, 0, &g_out, &g_len); }, 1000, 5},
        {"history ticks, bytes", [] { return vxi_history_ticks_pb(nullptr, 0, &g_out, &g_len); }, 1000, 5},
        {"last bars, bytes", [] { return vxi_history_bars_n_pb(nullptr, 0, &g_out, &g_len); }, 1010, 5},
        {"last ticks, bytes", [] { return vxi_history_ticks_n_pb(nullptr, 0, &g_out, &g_len); }, 1010, 5},
        {"current, bytes", [] { return vxi_current_pb("SHSE.600000", "", &g_out, &g_len); }, 1010, 5},
        {"current, records", [] { return vxi_current("SHSE.600000", &g_ticks, &g_count); }, 1010, 5},
        {"sector", [] { return vxi_get_sector(nullptr, 0, &g_out, &g_len); }, 1000, 5},
        {"trading dates", [] { return vxi_get_trading_dates(nullptr, 0, &g_out, &g_len); }, 1000, 5},
        {"history bars, records",
         [] { return vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &g_bars, &g_count); }, 1010, 1},
    };
    for (const Case& c : before_stubs) {
        SCOPED_TRACE(c.name);
        // Counts are reset so that each case sees only its own calls.
        server.clear_calls();
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(server.call_count(method::kGetServices), c.discoveries);
        // Equal totals show that no query method reached the server, only discovery.
        EXPECT_EQ(server.call_count(), c.discoveries);  // nothing but discovery was sent
    }

    // Discovery works: the stubs are made. Then it fails again.
    server.set_gate({});
    // These two calls succeed, so their stubs now exist in this process.
    ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &g_out, &g_len), 0);
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &g_out, &g_len), 0);
    server.set_gate([](const vxstandin::RecordedCall& call) -> std::optional<vxstandin::Reply> {
        if (call.method != method::kGetServices) return std::nullopt;
        return vxstandin::Reply::status(grpc::StatusCode::UNAUTHENTICATED, "refused");
    });
    // The address is set again while the stubs already exist.
    vxi_set_serv_addr(server.address().c_str());

    // Bars and sector now reuse their stubs, with no discovery and code 0. Last-N bars and current
    // still discover on each of their five attempts.
    const Case after_stubs[] = {
        {"history bars, bytes", [] { return vxi_history_bars_pb(nullptr, 0, &g_out, &g_len); }, 0, 0},
        {"sector", [] { return vxi_get_sector(nullptr, 0, &g_out, &g_len); }, 0, 0},
        {"last bars, bytes", [] { return vxi_history_bars_n_pb(nullptr, 0, &g_out, &g_len); }, 1010, 5},
        {"current, bytes", [] { return vxi_current_pb("SHSE.600000", "", &g_out, &g_len); }, 1010, 5},
    };
    for (const Case& c : after_stubs) {
        SCOPED_TRACE(c.name);
        server.clear_calls();
        EXPECT_EQ(c.call(), c.code);
        // Only discovery is counted here, because the stubbed calls do reach the server.
        EXPECT_EQ(server.call_count(method::kGetServices), c.discoveries);
    }
}

}  // namespace
