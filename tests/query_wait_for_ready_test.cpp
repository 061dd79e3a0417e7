// ctest-labels: tsan
// Queries wait for their server to become ready instead of failing at once.

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform_server.h"
#include "mqtt_wire.h"
#include "vxdata_csdk.h"

namespace {

namespace method = vxstandin::method;

TEST(WaitForReady, AQueryWaitsForAHistoryServerThatStartsLate) {
    // Held until just before the history server starts on it, so that no
    // other program nor an outgoing connection takes the port meanwhile.
    std::optional<vxstandin::mqtt::RefusingPort> late;
    late.emplace();
    ASSERT_NE(late->port(), 0);
    const int late_port = late->port();
    vxstandin::PlatformServer discovery;
    ASSERT_TRUE(discovery.start());
    discovery.set_service("ds-history-rpc", "127.0.0.1", std::to_string(late_port));
    vxi_set_serv_addr(discovery.address().c_str());

    // One attempt only: without waiting for the server it would fail at once.
    auto query = std::async(std::launch::async, [] {
        Bar* bars = nullptr;
        int n = 0;
        return vxi_history_bars("SHSE.600000", "60s", "a", "b", false, nullptr, 0, &bars, &n);
    });
    EXPECT_EQ(query.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    vxstandin::PlatformServer history;
    late.reset();
    ASSERT_TRUE(history.start(late_port));
    ASSERT_EQ(query.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(query.get(), 0);
    EXPECT_EQ(history.call_count(method::kGetHistoryBars), 1u);
}

}  // namespace
