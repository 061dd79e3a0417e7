// ctest-labels: tsan
// Threads and the class interface: the query lock keeps concurrent queries
// from sharing the library's result buffer, and the receiver registration
// may change while the polling thread dispatches.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fundamental.service.pb.h"
#include "vxcxxsdk.h"
#include "vxdata_cxx.h"

namespace {

// Stands in for the result buffer of the flat functions: each fake flat call
// writes its answer here and hands out a pointer into it, as the real ones
// do. Unserialised callers would race on it.
char g_fake_result[4096];
std::atomic<int> g_in_flight{0};
std::atomic<int> g_most_in_flight{0};

void enter() {
    const int now = ++g_in_flight;
    int seen = g_most_in_flight.load();
    while (now > seen && !g_most_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Answers a GetIndustryReq with one member: the requested code.
int fake_industry(const void* req, int req_len, void** out, int* out_len) {
    enter();
    fundamental::api::GetIndustryReq request;
    request.ParseFromArray(req, req_len);
    fundamental::api::GetIndustryRsp reply;
    reply.add_symbols(request.code());
    const int len = static_cast<int>(reply.ByteSizeLong());
    reply.SerializeToArray(g_fake_result, len);
    *out = g_fake_result;
    *out_len = len;
    --g_in_flight;
    return 0;
}

TEST(QueryLock, ConcurrentQueriesTakeTurnsOnTheResultBuffer) {
    g_most_in_flight = 0;
    std::atomic<int> wrong{0};
    auto worker = [&wrong](const std::string& code) {
        fundamental::api::GetIndustryReq request;
        request.set_code(code);
        for (int i = 0; i < 20; ++i) {
            auto* members = cxx_query::text_list_query<32, fundamental::api::GetIndustryRsp>(
                "test", fake_industry, request,
                [](const fundamental::api::GetIndustryRsp& reply, std::vector<std::string>& texts) {
                    copy_industry_rsp_to_ls(reply, texts);
                    return true;
                });
            if (members->count() != 1 || code != *members->at(0)) ++wrong;
            members->release();
        }
    };
    std::thread a(worker, "A1");
    std::thread b(worker, "B2");
    std::thread c(worker, "C3");
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_most_in_flight.load(), 1);
}

TEST(QueryLock, RecordQueriesTakeTurnsToo) {
    g_most_in_flight = 0;
    static Bar fake_bars[8];
    std::atomic<int> wrong{0};
    auto worker = [&wrong](char tag) {
        for (int i = 0; i < 20; ++i) {
            vxdata::DataArray<Bar>* bars = cxx_query::record_query<Bar>([tag](Bar** out, int* count) {
                enter();
                for (Bar& bar : fake_bars) {
                    std::memset(&bar, 0, sizeof bar);
                    bar.symbol[0] = tag;
                }
                *out = fake_bars;
                *count = 8;
                --g_in_flight;
                return 0;
            });
            for (int j = 0; j < bars->count(); ++j)
                if (bars->at(j)->symbol[0] != tag) ++wrong;
            bars->release();
        }
    };
    std::thread a(worker, 'a');
    std::thread b(worker, 'b');
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_most_in_flight.load(), 1);
}

class Counter : public vxdata::Data {
public:
    std::atomic<int> connected{0};
    void on_market_data_connected() override { ++connected; }
};

// The polling thread reads the registration while the caller's thread makes
// and destroys receivers; an ignored event type reaches no method, so only
// the registration itself is shared.
TEST(Registration, ChangesWhileThePollingThreadDispatches) {
    Counter lasting;
    std::atomic<bool> stop{false};
    std::thread poller([&stop] {
        while (!stop.load()) onData("timer", nullptr, 0);
    });
    for (int i = 0; i < 2000; ++i) {
        Counter passing;
    }
    stop = true;
    poller.join();
    EXPECT_EQ(g_strategy.load(), nullptr);
    onData("md-connected", nullptr, 0);
    EXPECT_EQ(lasting.connected.load(), 0);
}

}  // namespace
