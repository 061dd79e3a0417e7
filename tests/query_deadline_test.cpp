// A server that answers after the call's deadline: the call ends at its
// deadline with 1022 and one ERROR line per attempt, without waiting for the
// late reply. The deadline is shortened for the test; the real one (30
// seconds) is checked on the wire by the query call tests.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "data.pb.h"
#include "platform_server.h"
#include "query_support.h"
#include "vxcsdk_query.h"
#include "vxdata_csdk.h"

namespace {

namespace method = vxstandin::method;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDeadline = 300ms;
constexpr auto kLate = 2500ms;

struct Case {
    const char* name;
    const char* method;
    std::function<int()> call;
    size_t attempts;
    const char* log_name;
};

void* g_out = nullptr;
int g_len = 0;
Bar* g_bars = nullptr;
int g_count = 0;

TEST(LateServer, ACallEndsAtItsDeadlineWith1022) {
    vxstandin::PlatformServer& server = querytest::shared_server();
    querytest::reset_shared_server();
    vxi_set_token("deadline");
    // Connected channels first, so that every attempt below reaches the server.
    ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &g_out, &g_len), 0);
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &g_out, &g_len), 0);
    set_call_deadline_for_tests(kDeadline);

    const Case cases[] = {
        {"last bars as records", method::kGetHistoryBarsN,
         [] { return vxi_history_bars_n("S", "60s", 1, nullptr, false, nullptr, 0, &g_bars, &g_count); }, 1,
         "GetHistoryBarsN"},
        {"bars as bytes", method::kGetHistoryBars, [] { return vxi_history_bars_pb(nullptr, 0, &g_out, &g_len); },
         5, "GetHistoryBars"},
        {"sector", method::kGetSector, [] { return vxi_get_sector(nullptr, 0, &g_out, &g_len); }, 5, "GetSector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_handler(c.method, [](const vxstandin::RecordedCall&) {
            return vxstandin::Reply::empty().after(kLate);
        });
        server.clear_calls();
        querytest::LogReader log;
        g_out = nullptr;
        const Clock::time_point before = Clock::now();
        EXPECT_EQ(c.call(), 1022);
        // Each attempt gave up at its own deadline, long before the reply.
        EXPECT_LT(Clock::now() - before, c.attempts * kLate);
        EXPECT_EQ(g_out, nullptr);  // out-parameters untouched
        // A loaded machine may deliver an attempt only after its deadline,
        // when the server no longer hands it to the handler.
        EXPECT_GE(server.call_count(c.method), 1u);
        EXPECT_LE(server.call_count(c.method), c.attempts);
        for (const vxstandin::RecordedCall& call : server.calls(c.method)) {
            EXPECT_TRUE(call.has_deadline);
            EXPECT_LT(call.time_left_at_arrival(), 5s);  // the shortened deadline, not 30 s
        }
        const std::vector<std::string> errors = log.error_messages();
        ASSERT_EQ(errors.size(), c.attempts);
        for (const std::string& line : errors) {
            EXPECT_EQ(line.rfind(std::string(c.log_name) + ": 4, ", 0), 0u) << line;
        }
    }
    set_call_deadline_for_tests(0ms);
}

}  // namespace
