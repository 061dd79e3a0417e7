// ctest-labels: tsan
// Queries wait for their server to become ready instead of failing at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform_server.h"
#include "vxdata_csdk.h"

namespace {

namespace method = vxstandin::method;

// A port on 127.0.0.1 that nothing listens on yet.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(WaitForReady, AQueryWaitsForAHistoryServerThatStartsLate) {
    const int late_port = free_port();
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
    ASSERT_TRUE(history.start(late_port));
    ASSERT_EQ(query.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(query.get(), 0);
    EXPECT_EQ(history.call_count(method::kGetHistoryBars), 1u);
}

}  // namespace
