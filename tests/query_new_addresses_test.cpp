// A successful discovery against a new endpoint that announces the history
// and fundamental services elsewhere moves every later query there, also
// those whose stubs were made on the old addresses.
#include <gtest/gtest.h>

#include "platform_server.h"
#include "vxdata_csdk.h"

namespace {

namespace method = vxstandin::method;

TEST(NewAddresses, QueriesFollowTheAddressesOfTheLatestSuccessfulDiscovery) {
    vxstandin::PlatformServer first;    // discovery, history and fundamental
    vxstandin::PlatformServer second;   // discovery only, announcing `moved`
    vxstandin::PlatformServer moved;    // history and fundamental
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(moved.start());
    second.set_service_address("ds-history-rpc", moved.address());
    second.set_service_address("ds-fundamental-rpc-utc", moved.address());

    vxi_set_token("new-addresses");
    vxi_set_serv_addr(first.address().c_str());
    void* out = nullptr;
    int len = 0;
    ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
    ASSERT_EQ(first.call_count(method::kGetHistoryBars), 1u);
    ASSERT_EQ(first.call_count(method::kGetSector), 1u);

    // The new endpoint is discovered by the next function that checks.
    vxi_set_serv_addr(second.address().c_str());
    first.clear_calls();
    ASSERT_EQ(vxi_history_bars_n_pb(nullptr, 0, &out, &len), 0);
    EXPECT_EQ(second.call_count(method::kGetServices), 1u);
    ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
    Bar* bars = nullptr;
    int count = 0;
    ASSERT_EQ(vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &bars, &count), 0);

    EXPECT_EQ(moved.call_count(method::kGetHistoryBarsN), 1u);
    EXPECT_EQ(moved.call_count(method::kGetHistoryBars), 2u);
    EXPECT_EQ(moved.call_count(method::kGetSector), 1u);
    EXPECT_EQ(first.call_count(), 0u) << "a query still went to the old address";
    EXPECT_EQ(second.call_count(), 1u);  // the discovery only
}

}  // namespace
