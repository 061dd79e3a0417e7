// ctest-labels: tsan
// The first queries of a process: before any stub exists, discovery failures
// reach the caller; threads that start querying at the same moment share one
// discovery and one stub of each service.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "platform_server.h"
#include "vxcsdk_query.h"
#include "vxdata_csdk.h"

namespace {

namespace method = vxstandin::method;

// One test: what it checks depends on no stub existing yet in this process.
TEST(FirstUse, DiscoveryCodesBeforeTheStubsExistThenOneStubForConcurrentFirstQueries) {
    vxi_set_token("first-use");
    vxi_set_serv_addr("unix:/nonexistent/vxdata-discovery.sock");
    void* out = nullptr;
    int len = 0;
    Bar* bars = nullptr;
    int n = 0;
    EXPECT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 1001);
    EXPECT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 1001);
    EXPECT_EQ(vxi_history_bars_n_pb(nullptr, 0, &out, &len), 1010);
    EXPECT_EQ(vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &bars, &n), 1010);
    // The request is parsed before the stub getter discovers.
    EXPECT_EQ(vxi_history_ticks_pb("\xff\xff", 2, &out, &len), 1011);
    EXPECT_EQ(vxi_history_ticks_n_pb("\xff\xff", 2, &out, &len), 1010);

    vxstandin::PlatformServer server;
    ASSERT_TRUE(server.start());
    vxi_set_serv_addr(server.address().c_str());

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<int> codes(kThreads * 2, -1);
    std::vector<history::api::HistoryService::Stub*> history_stubs(kThreads);
    std::vector<fundamental::api::FundamentalService::Stub*> fundamental_stubs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            void* reply = nullptr;
            int reply_len = 0;
            if (i % 2 == 0) {
                codes[2 * i] = vxi_history_ticks_pb(nullptr, 0, &reply, &reply_len);
                codes[2 * i + 1] = vxi_get_concept(nullptr, 0, &reply, &reply_len);
            } else {
                codes[2 * i] = vxi_get_concept(nullptr, 0, &reply, &reply_len);
                codes[2 * i + 1] = vxi_history_ticks_pb(nullptr, 0, &reply, &reply_len);
            }
            int rc = -1;
            history_stubs[i] = get_history_service(rc);
            fundamental_stubs[i] = get_fundamental_service(rc);
        });
    }
    for (auto& t : threads) t.join();
    for (int code : codes) EXPECT_EQ(code, 0);
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(history_stubs[i], history_stubs[0]);
        EXPECT_EQ(fundamental_stubs[i], fundamental_stubs[0]);
    }
    EXPECT_EQ(server.call_count(method::kGetServices), 1u);
    EXPECT_EQ(server.call_count(method::kGetHistoryTicks), static_cast<size_t>(kThreads));
    EXPECT_EQ(server.call_count(method::kGetConcept), static_cast<size_t>(kThreads));
}

}  // namespace
