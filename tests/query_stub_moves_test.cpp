// ctest-labels: tsan
// A service that discovery moves is followed at once, also when the move
// lands while a query is reading the cached stub or making a new one: a stub
// is never taken for the address of a discovery newer than the one it was
// made on. A discovery that moves other services only keeps the stub (a stub
// made again leaves the old one and its channel for the life of the process).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "config.h"
#include "platform_server.h"
#include "vxcsdk_query.h"
#include "vxdata_csdk.h"

namespace {

namespace method = vxstandin::method;

// Runs an action once, on the first thread that reaches a point of the stub
// cache after it was armed.
class ActionAtPoint {
public:
    static void arm(StubCachePoint point, std::function<void()> action) {
        action_ = std::move(action);
        point_ = point;
        armed_.store(true);
        set_stub_cache_hook_for_tests(&reached);
    }
    static void disarm() {
        set_stub_cache_hook_for_tests(nullptr);
        armed_.store(false);
    }
    static bool ran() { return ran_.load(); }

private:
    static void reached(StubCachePoint point) {
        if (point != point_ || !armed_.exchange(false)) return;
        action_();
        ran_.store(true);
    }

    static inline std::function<void()> action_;
    static inline StubCachePoint point_ = StubCachePoint::kStubRead;
    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<bool> ran_{false};
};

// `first` answers discovery and the data services; `second` answers discovery
// only and announces `moved` for the data services.
class StubMoves : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        ASSERT_TRUE(moved.start());
        second.set_service_address("ds-history-rpc", moved.address());
        second.set_service_address("ds-fundamental-rpc-utc", moved.address());
        vxi_set_token("stub-moves");
        vxi_set_serv_addr(first.address().c_str());
    }
    void TearDown() override { ActionAtPoint::disarm(); }

    // Another thread moves the services by a discovery against `second`
    // and, when asked, queries the sectors there.
    void move_on_another_thread(bool then_query_sectors) {
        std::thread([&] {
            vxi_set_serv_addr(second.address().c_str());
            EXPECT_EQ(get_config()->query_data_service_addr(), 0);
            if (then_query_sectors) {
                EXPECT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
            }
        }).join();
    }

    vxstandin::PlatformServer first;
    vxstandin::PlatformServer second;
    vxstandin::PlatformServer moved;
    void* out = nullptr;
    int len = 0;
};

TEST_F(StubMoves, AStubReadJustBeforeAMoveIsNotTakenForTheNewAddress) {
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
    ASSERT_EQ(first.call_count(method::kGetSector), 1u);

    // Between this thread's read of the cached stub and its use, another
    // thread moves the service and makes the stub on the new address.
    ActionAtPoint::arm(StubCachePoint::kStubRead, [&] { move_on_another_thread(true); });
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
    ASSERT_TRUE(ActionAtPoint::ran());

    EXPECT_EQ(moved.call_count(method::kGetSector), 2u);
    EXPECT_EQ(first.call_count(method::kGetSector), 1u)
        << "a query went to the address that discovery no longer names";
}

TEST_F(StubMoves, AStubMadeJustBeforeAMoveIsMadeAgainOnTheNewAddress) {
    // The first history stub: its address is looked up, then, before it is
    // made, another thread's discovery moves the service.
    ActionAtPoint::arm(StubCachePoint::kAddressLookedUp, [&] { move_on_another_thread(false); });
    ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);
    ASSERT_TRUE(ActionAtPoint::ran());
    // That call may still have gone to the address it looked up; the next
    // ones go where the latest discovery says.
    first.clear_calls();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);

    EXPECT_EQ(moved.call_count(method::kGetHistoryBars), 3u);
    EXPECT_EQ(first.call_count(method::kGetHistoryBars), 0u)
        << "queries keep going to the address that discovery no longer names";
}

// Discoveries that move other services only: the stub of a service whose
// address stays is kept, and the queries go on reaching it.
TEST_F(StubMoves, AStubStaysWhileDiscoveriesMoveOnlyOtherServices) {
    struct Case {
        const char* name;
        const char* moving_service;
    };
    const Case cases[] = {
        {"the live feed moves", "ds-live-sub"},
        {"the history gateway moves", "ds-history-rpcgw"},
    };
    int rc = 0;
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
    const auto* history = get_history_service(rc);
    const auto* fundamental = get_fundamental_service(rc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) {
            first.set_service_address(c.moving_service, "127.0.0.1:" + std::to_string(1000 + i));
            vxi_set_serv_addr(first.address().c_str());
            ASSERT_EQ(get_config()->query_data_service_addr(), 0);
            ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);
            ASSERT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
            EXPECT_EQ(get_history_service(rc), history) << "the history stub was made again";
            EXPECT_EQ(get_fundamental_service(rc), fundamental)
                << "the fundamental stub was made again";
        }
    }
}

}  // namespace
