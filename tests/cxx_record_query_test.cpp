// Record queries of vxdata::Data against the stand-in platform: what the
// history service receives, what the DataArray results hold, and how
// queries from several threads are serialised.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data.pb.h"
#include "history.service.pb.h"
#include "platform_server.h"
#include "query_support.h"
#include "vxdata_csdk.h"
#include "vxdata_cxx.h"

namespace {

using vxstandin::PlatformServer;
using vxstandin::Reply;
namespace method = vxstandin::method;

// Bar i of the n made gets close 10 + i, bob 1704159000 + 60·i and eob 60 seconds later. For i = 2
// that is close 12 and bob 1704159120, which is what the first test reads back from its third
// record.
data::api::Bars make_bars(const std::string& symbol, int n) {
    data::api::Bars bars;
    for (int i = 0; i < n; ++i) {
        data::api::Bar* bar = bars.add_data();
        bar->set_symbol(symbol);
        bar->set_frequency("60s");
        bar->set_close(10.0f + static_cast<float>(i));
        bar->mutable_bob()->set_seconds(1704159000 + 60 * i);
        bar->mutable_eob()->set_seconds(1704159060 + 60 * i);
    }
    return bars;
}

// Tick i gets price 5.5 + i, so the second tick (i = 1) carries 6.5, the value the count-query
// test reads back.
data::api::Ticks make_ticks(const std::string& symbol, int n) {
    data::api::Ticks ticks;
    for (int i = 0; i < n; ++i) {
        data::api::Tick* tick = ticks.add_data();
        tick->set_symbol(symbol);
        tick->set_price(5.5f + static_cast<float>(i));
    }
    return ticks;
}

class RecordQueries : public ::testing::Test {
protected:
    void SetUp() override { querytest::reset_shared_server(); }

    // The last request of a method, parsed.
    template <typename Req>
    Req last_request(const char* name) {
        // A default request is returned when nothing was recorded or parsing failed, so the
        // caller's field checks then fail visibly. EXPECT is used instead of ASSERT because ASSERT
        // cannot be used in a function that returns a value.
        Req request;
        auto calls = server_.calls(name);
        EXPECT_FALSE(calls.empty());
        if (!calls.empty()) {
            EXPECT_TRUE(calls.back().parse_request(&request));
        }
        return request;
    }

    // Declared before data_, so the reference is bound before the Data object is built. SetUp
    // resets this shared server before every test.
    PlatformServer& server_ = querytest::shared_server();
    vxdata::Data data_{"record-token"};
};

TEST_F(RecordQueries, HistoryBarsSendAdjustLastAndNoAdjustEndTime) {
    server_.push_reply(method::kGetHistoryBars, Reply::ok(make_bars("SHSE.600000", 3)));
    // Arguments in order: symbols, frequency, start, end, adjust 2, adjust end time "2024-06-01",
    // skip_suspended false, fill_missing "last". The request checks below show the adjust end time
    // is not sent.
    vxdata::DataArray<Bar>* bars = data_.history_bars("SHSE.600000", "60s", "2024-01-02 09:30:00",
                                                      "2024-01-02 15:00:00", 2, "2024-06-01", false, "last");
    auto request = last_request<history::api::GetHistoryBarsReq>(method::kGetHistoryBars);
    EXPECT_EQ(request.symbols(), "SHSE.600000");
    EXPECT_EQ(request.frequency(), "60s");
    EXPECT_EQ(request.start_time(), "2024-01-02 09:30:00");
    EXPECT_EQ(request.end_time(), "2024-01-02 15:00:00");
    EXPECT_EQ(request.adjust(), 2);
    EXPECT_EQ(request.adjust_end_time(), "");
    EXPECT_FALSE(request.skip_suspended());
    EXPECT_EQ(request.fill_missing(), "last");
    EXPECT_EQ(server_.calls(method::kGetHistoryBars).back().metadata_value("authorization"),
              "bearer record-token");

    ASSERT_EQ(bars->status(), 0);
    ASSERT_EQ(bars->count(), 3);
    // at(0) is the start of data(), and at(2) lies two records further on. Each Bar record is 104
    // bytes, so the offset is 2 × 104 = 208.
    EXPECT_EQ(bars->at(0), bars->data());
    EXPECT_EQ(reinterpret_cast<char*>(bars->at(2)) - reinterpret_cast<char*>(bars->data()), 2 * 104);
    EXPECT_STREQ(bars->at(2)->symbol, "SHSE.600000");
    EXPECT_EQ(bars->at(2)->close, 12.0f);
    EXPECT_EQ(bars->at(2)->bob, 1704159120.0);
    bars->release();
}

TEST_F(RecordQueries, HistoryTicksSendTheirArgumentsInFlatOrder) {
    // No reply is pushed here. A null fill_missing arrives at the server as an empty string.
    vxdata::DataArray<Tick>* ticks =
        data_.history_ticks("SHSE.600000,SZSE.000001", "2024-01-02 09:30:00", "2024-01-02 09:31:00", 1,
                            "2024-01-03", true, nullptr);
    auto request = last_request<history::api::GetHistoryTicksReq>(method::kGetHistoryTicks);
    EXPECT_EQ(request.symbols(), "SHSE.600000,SZSE.000001");
    EXPECT_EQ(request.start_time(), "2024-01-02 09:30:00");
    EXPECT_EQ(request.end_time(), "2024-01-02 09:31:00");
    EXPECT_EQ(request.adjust(), 1);
    EXPECT_EQ(request.adjust_end_time(), "");
    EXPECT_TRUE(request.skip_suspended());
    EXPECT_EQ(request.fill_missing(), "");
    ticks->release();
}

TEST_F(RecordQueries, CountQueriesSendNoEndTimeOrFillMissingWhenNull) {
    server_.push_reply(method::kGetHistoryTicksN, Reply::ok(make_ticks("SHSE.600000", 2)));
    // Arguments are symbol, count 10, a null end time, adjust 0, a null adjust end time,
    // skip_suspended false and a null fill_missing.
    vxdata::DataArray<Tick>* ticks = data_.history_ticks_n("SHSE.600000", 10, nullptr, 0, nullptr, false, nullptr);
    auto ticks_request = last_request<history::api::GetHistoryTicksNReq>(method::kGetHistoryTicksN);
    // Equal bytes mean every field other than symbol and count is left unset or at its default,
    // end time and fill_missing included.
    EXPECT_EQ(ticks_request.SerializeAsString(), [] {
        history::api::GetHistoryTicksNReq expected;
        expected.set_symbol("SHSE.600000");
        expected.set_count(10);
        return expected.SerializeAsString();
    }());
    ASSERT_EQ(ticks->count(), 2);
    EXPECT_EQ(ticks->at(1)->price, 6.5f);
    ticks->release();

    vxdata::DataArray<Bar>* bars =
        data_.history_bars_n("SHSE.600000", "1d", 5, "2024-01-02", 3, "ignored", true, "pre");
    auto bars_request = last_request<history::api::GetHistoryBarsNReq>(method::kGetHistoryBarsN);
    EXPECT_EQ(bars_request.symbol(), "SHSE.600000");
    EXPECT_EQ(bars_request.frequency(), "1d");
    EXPECT_EQ(bars_request.count(), 5);
    EXPECT_EQ(bars_request.end_time(), "2024-01-02");
    EXPECT_EQ(bars_request.adjust(), 3);
    EXPECT_EQ(bars_request.adjust_end_time(), "");
    EXPECT_TRUE(bars_request.skip_suspended());
    EXPECT_EQ(bars_request.fill_missing(), "pre");
    bars->release();
}

TEST_F(RecordQueries, AdjustEndTimeChangesNothingThatIsSent) {
    // A date, an empty string and null are tried as the adjust end time. All three requests must
    // be byte-identical.
    for (const char* adjust_end_time : {"2024-01-01", "", static_cast<const char*>(nullptr)}) {
        data_.history_bars("SHSE.600000", "60s", "a", "b", 1, adjust_end_time, true, nullptr)->release();
    }
    auto calls = server_.calls(method::kGetHistoryBars);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request, calls[1].request);
    EXPECT_EQ(calls[0].request, calls[2].request);
}

TEST_F(RecordQueries, ZeroRecordsGiveSuccessWithAnArray) {
    // No reply is pushed, and the remaining arguments take their defaults. The result is success
    // with an empty array whose data() is still non-null, unlike the failure cases below.
    vxdata::DataArray<Bar>* bars = data_.history_bars("SHSE.600000", "60s", "a", "b");
    EXPECT_EQ(bars->status(), 0);
    EXPECT_EQ(bars->count(), 0);
    EXPECT_NE(bars->data(), nullptr);
    bars->release();
}

TEST_F(RecordQueries, FailuresGiveTheirCodeAndNoArray) {
    struct Case {
        grpc::StatusCode code;
        int expected;
    };
    // gRPC codes map to statuses: UNAVAILABLE and INTERNAL give 1014, UNAUTHENTICATED gives 1000,
    // and DEADLINE_EXCEEDED gives 1022.
    for (const Case& c : {Case{grpc::StatusCode::UNAVAILABLE, 1014}, Case{grpc::StatusCode::INTERNAL, 1014},
                          Case{grpc::StatusCode::UNAUTHENTICATED, 1000},
                          Case{grpc::StatusCode::DEADLINE_EXCEEDED, 1022}}) {
        SCOPED_TRACE(c.expected);
        server_.push_reply(method::kGetHistoryTicksN, Reply::status(c.code, "scripted"));
        vxdata::DataArray<Tick>* ticks = data_.history_ticks_n("SHSE.600000", 1);
        EXPECT_EQ(ticks->status(), c.expected);
        EXPECT_EQ(ticks->count(), 0);
        EXPECT_EQ(ticks->data(), nullptr);
        ticks->release();
    }
}

TEST_F(RecordQueries, CurrentMakesFiveAttemptsBeforeItFails) {
    // Five UNAVAILABLE replies are scripted, one for each attempt.
    server_.push_replies(method::kGetCurrentTicks,
                          std::vector<Reply>(5, Reply::status(grpc::StatusCode::UNAVAILABLE)));
    vxdata::DataArray<Tick>* ticks = data_.current("SHSE.600000");
    EXPECT_EQ(ticks->status(), 1014);
    EXPECT_EQ(ticks->data(), nullptr);
    ticks->release();

    // The second query succeeds only if the first used up all five scripted failures; a leftover
    // failure would be answered first.
    server_.push_reply(method::kGetCurrentTicks, Reply::ok(make_ticks("SZSE.000001", 1)));
    ticks = data_.current("SZSE.000001");
    ASSERT_EQ(ticks->status(), 0);
    ASSERT_EQ(ticks->count(), 1);
    EXPECT_STREQ(ticks->at(0)->symbol, "SZSE.000001");
    ticks->release();
}

TEST_F(RecordQueries, UnreachableAddressesGive1010) {
    // A second server whose discovery call (kGetServices) fails with INTERNAL. Pointing the
    // library at it makes the address lookup fail, which a query reports as 1010.
    PlatformServer refusing;
    ASSERT_TRUE(refusing.start());
    refusing.set_handler(method::kGetServices,
                         [](const vxstandin::RecordedCall&) { return Reply::status(grpc::StatusCode::INTERNAL); });
    vxi_set_serv_addr(refusing.address().c_str());
    vxdata::DataArray<Bar>* bars = data_.history_bars("SHSE.600000", "60s", "a", "b");
    EXPECT_EQ(bars->status(), 1010);
    EXPECT_EQ(bars->data(), nullptr);
    bars->release();
}

TEST_F(RecordQueries, AResultOutlivesLaterQueries) {
    server_.push_reply(method::kGetHistoryBars, Reply::ok(make_bars("SHSE.600000", 2)));
    vxdata::DataArray<Bar>* first = data_.history_bars("SHSE.600000", "60s", "a", "b");
    ASSERT_EQ(first->count(), 2);
    // Byte copy of the first result, taken before two larger queries (50 bars and 40 ticks) run
    // and are released.
    std::vector<Bar> before(first->data(), first->data() + 2);
    server_.push_reply(method::kGetHistoryBars, Reply::ok(make_bars("SZSE.000001", 50)));
    server_.push_reply(method::kGetCurrentTicks, Reply::ok(make_ticks("SZSE.000002", 40)));
    data_.history_bars("SZSE.000001", "60s", "a", "b")->release();
    data_.current("SZSE.000002")->release();
    EXPECT_EQ(first->count(), 2);
    EXPECT_EQ(std::memcmp(first->data(), before.data(), sizeof(Bar) * 2), 0);
    first->release();
}

TEST_F(RecordQueries, TokenOfTheConstructorAndNullTokenKeepsIt) {
    // Building another Data with a token changes the token that data_'s own queries send. Building
    // one with a null token leaves that token as it is.
    vxdata::Data with_token("second-token");
    vxdata::Data without_token(nullptr);
    data_.history_bars("SHSE.600000", "60s", "a", "b")->release();
    EXPECT_EQ(server_.calls(method::kGetHistoryBars).back().metadata_value("authorization"),
              "bearer second-token");
    EXPECT_EQ(server_.calls(method::kGetHistoryBars).back().metadata_value("sdk-version"), "3.0.6");
    EXPECT_EQ(server_.calls(method::kGetHistoryBars).back().metadata_value("sdk-lang"), "c++");
    // Restores the token data_ was built with, for later tests on the shared server.
    vxi_set_token("record-token");
}

// Two threads query at once; the server answers slowly and each thread asks
// for its own symbol. The calls must not overlap, and every result must hold
// its own thread's bars only.
TEST_F(RecordQueries, QueriesFromTwoThreadsAreSerialised) {
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    // The handler counts calls running at once and sleeps 30 ms while counted, so two overlapping
    // calls would push most_in_flight to 2.
    server_.set_handler(method::kGetHistoryBars, [&](const vxstandin::RecordedCall& call) {
        const int now = ++in_flight;
        int seen = most_in_flight.load();
        // compare_exchange_weak reloads seen when it fails, so the loop ends once most_in_flight
        // is at least now.
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        history::api::GetHistoryBarsReq request;
        call.parse_request(&request);
        --in_flight;
        return Reply::ok(make_bars(request.symbols(), 20));
    });
    std::atomic<int> wrong{0};
    auto worker = [&](const std::string& symbol) {
        for (int i = 0; i < 5; ++i) {
            vxdata::DataArray<Bar>* bars = data_.history_bars(symbol.c_str(), "60s", "a", "b");
            // A failed or short result counts as wrong, and so does any record whose symbol is not
            // this thread's own.
            if (bars->status() != 0 || bars->count() != 20) ++wrong;
            for (int j = 0; j < bars->count(); ++j)
                if (symbol != bars->at(j)->symbol) ++wrong;
            bars->release();
        }
    };
    std::thread a(worker, "SHSE.600000");
    std::thread b(worker, "SZSE.000001");
    a.join();
    b.join();
    // Runs after both joins, so no call is still using the handler that captures these locals.
    server_.reset_handler(method::kGetHistoryBars);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(most_in_flight.load(), 1);
    // Two workers making five queries each give 10 calls.
    EXPECT_EQ(server_.call_count(method::kGetHistoryBars), 10u);
}

}  // namespace
