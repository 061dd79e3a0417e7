// History and current queries against the stand-in: the requests the server
// sees, the records and replies the caller gets, the result buffer.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "data.pb.h"
#include "history.service.pb.h"
#include "query_support.h"
#include "vxcsdk.h"
#include "vxcsdk_query.h"
#include "vxdata_csdk.h"

namespace {

using vxstandin::RecordedCall;
using vxstandin::Reply;
namespace method = vxstandin::method;

// Each test starts from a reset shared server holding the token "history-token", with the query
// data service address resolved (it must return 0), and with the call record cleared.
class HistoryQuery : public ::testing::Test {
protected:
    void SetUp() override {
        querytest::reset_shared_server();
        vxi_set_token("history-token");
        ASSERT_EQ(get_config()->query_data_service_addr(), 0);
        // Clearing last means last_request and call_count see only the calls the test itself
        // causes, not those made while resolving addresses.
        server.clear_calls();
    }

    // Expects exactly one recorded call of `rpc` and parses the last one. When there is none it
    // returns a default request after the failed expectation, so later field checks fail one by
    // one instead of crashing.
    template <class Request>
    Request last_request(const char* rpc) {
        Request request;
        const auto calls = server.calls(rpc);
        EXPECT_EQ(calls.size(), 1u) << rpc;
        if (!calls.empty()) {
            EXPECT_TRUE(calls.back().parse_request(&request)) << rpc;
        }
        return request;
    }

    // A reference to the one shared server, so every test in the fixture records into and pushes
    // replies onto the same instance.
    vxstandin::PlatformServer& server = querytest::shared_server();
};

// Fields are derived from close and eob. For example, close 10.5 and eob 1704159060 give open 9.5,
// high 12.5, low 8.5, pre_close 10.0 and bob 1704159000. The fixed position 77 and frequency "60s"
// are checked after conversion.
data::api::Bar make_bar(const std::string& symbol, int64_t eob, float close) {
    data::api::Bar bar;
    bar.set_symbol(symbol);
    bar.set_frequency("60s");
    bar.set_open(close - 1);
    bar.set_high(close + 2);
    bar.set_low(close - 2);
    bar.set_close(close);
    bar.set_volume(1000);
    bar.set_amount(12345.5);
    bar.set_position(77);
    bar.set_pre_close(close - 0.5f);
    bar.mutable_bob()->set_seconds(eob - 60);
    bar.mutable_eob()->set_seconds(eob);
    return bar;
}

// created_at carries 500000000 nanos, so a converted record shows a half second (1704159000
// becomes 1704159000.5). Only one quote is set, so later quote slots of the converted record stay
// zero.
data::api::Tick make_tick(const std::string& symbol, int64_t seconds, float price) {
    data::api::Tick tick;
    tick.set_symbol(symbol);
    tick.set_price(price);
    tick.set_open(price - 1);
    tick.set_cum_volume(500);
    tick.set_last_volume(3);
    tick.mutable_created_at()->set_seconds(seconds);
    tick.mutable_created_at()->set_nanos(500000000);
    auto* quote = tick.add_quotes();
    quote->set_bid_p(price - 0.01f);
    quote->set_bid_v(100);
    quote->set_ask_p(price + 0.01f);
    quote->set_ask_v(200);
    return tick;
}

// Each argument of the record functions must reach its request field as given. The fields and
// adjust_end_time fields, which these functions do not take, stay empty.
TEST_F(HistoryQuery, RecordFunctionsSendEveryArgumentUnchanged) {
    Tick* ticks = nullptr;
    Bar* bars = nullptr;
    int n = 0;

    ASSERT_EQ(vxi_history_ticks("SHSE.600000,SZSE.000001", "2024-01-02 09:30:00",
                                "2024-01-02 15:00:00", true, "last", 1, &ticks, &n),
              0);
    auto ticks_req = last_request<history::api::GetHistoryTicksReq>(method::kGetHistoryTicks);
    EXPECT_EQ(ticks_req.symbols(), "SHSE.600000,SZSE.000001");
    EXPECT_EQ(ticks_req.start_time(), "2024-01-02 09:30:00");
    EXPECT_EQ(ticks_req.end_time(), "2024-01-02 15:00:00");
    EXPECT_TRUE(ticks_req.skip_suspended());
    EXPECT_EQ(ticks_req.fill_missing(), "last");
    EXPECT_EQ(ticks_req.adjust(), 1);
    EXPECT_EQ(ticks_req.fields(), "");
    EXPECT_EQ(ticks_req.adjust_end_time(), "");

    // The frequency goes through unvalidated: "tick" and "not a frequency" reach the server just
    // like "60s".
    for (const char* frequency : {"60s", "1m", "1d", "tick", "not a frequency"}) {
        // Cleared on every pass because last_request expects exactly one GetHistoryBars call.
        server.clear_calls();
        ASSERT_EQ(vxi_history_bars("SHSE.600000", frequency, "2024-01-02", "2024-01-03", false,
                                   "null", -2, &bars, &n),
                  0);
        auto bars_req = last_request<history::api::GetHistoryBarsReq>(method::kGetHistoryBars);
        EXPECT_EQ(bars_req.symbols(), "SHSE.600000");
        EXPECT_EQ(bars_req.frequency(), frequency);
        EXPECT_EQ(bars_req.start_time(), "2024-01-02");
        EXPECT_EQ(bars_req.end_time(), "2024-01-03");
        EXPECT_FALSE(bars_req.skip_suspended());
        EXPECT_EQ(bars_req.fill_missing(), "null");
        EXPECT_EQ(bars_req.adjust(), -2);
        EXPECT_EQ(bars_req.fields(), "");
        EXPECT_EQ(bars_req.adjust_end_time(), "");
    }

    server.clear_calls();
    ASSERT_EQ(vxi_history_ticks_n("SZSE.000001", 25, "2024-01-02 10:00:00", true, "pre", 2, &ticks,
                                  &n),
              0);
    auto ticks_n_req = last_request<history::api::GetHistoryTicksNReq>(method::kGetHistoryTicksN);
    EXPECT_EQ(ticks_n_req.symbol(), "SZSE.000001");
    EXPECT_EQ(ticks_n_req.count(), 25);
    EXPECT_EQ(ticks_n_req.end_time(), "2024-01-02 10:00:00");
    EXPECT_TRUE(ticks_n_req.skip_suspended());
    EXPECT_EQ(ticks_n_req.fill_missing(), "pre");
    EXPECT_EQ(ticks_n_req.adjust(), 2);

    server.clear_calls();
    ASSERT_EQ(vxi_history_bars_n("SZSE.000001", "300s", 7, "2024-01-02", false, "x", 1, &bars, &n),
              0);
    auto bars_n_req = last_request<history::api::GetHistoryBarsNReq>(method::kGetHistoryBarsN);
    EXPECT_EQ(bars_n_req.symbol(), "SZSE.000001");
    EXPECT_EQ(bars_n_req.frequency(), "300s");
    EXPECT_EQ(bars_n_req.count(), 7);
    EXPECT_EQ(bars_n_req.end_time(), "2024-01-02");
    EXPECT_EQ(bars_n_req.fill_missing(), "x");
    EXPECT_EQ(bars_n_req.adjust(), 1);
}

// A null end time or fill_missing must produce no field at all, not an empty string.
TEST_F(HistoryQuery, NullOptionalArgumentsLeaveTheirFieldsEmpty) {
    Tick* ticks = nullptr;
    Bar* bars = nullptr;
    int n = 0;
    ASSERT_EQ(vxi_history_ticks_n("SHSE.600000", 10, nullptr, false, nullptr, 0, &ticks, &n), 0);
    const auto calls = server.calls(method::kGetHistoryTicksN);
    ASSERT_EQ(calls.size(), 1u);
    history::api::GetHistoryTicksNReq expected;
    expected.set_symbol("SHSE.600000");
    expected.set_count(10);
    // The request is compared as bytes with one that holds only symbol and count. Equality shows
    // that nothing else, the nulls included, was written.
    EXPECT_EQ(calls[0].request, expected.SerializeAsString());

    ASSERT_EQ(vxi_history_bars_n("SHSE.600000", "60s", 5, nullptr, false, nullptr, 0, &bars, &n),
              0);
    auto bars_n = last_request<history::api::GetHistoryBarsNReq>(method::kGetHistoryBarsN);
    EXPECT_EQ(bars_n.end_time(), "");
    EXPECT_EQ(bars_n.fill_missing(), "");

    ASSERT_EQ(vxi_history_bars("SHSE.600000", "60s", "a", "b", false, nullptr, 0, &bars, &n), 0);
    EXPECT_EQ(last_request<history::api::GetHistoryBarsReq>(method::kGetHistoryBars).fill_missing(),
              "");
    ASSERT_EQ(vxi_history_ticks("SHSE.600000", "a", "b", false, nullptr, 0, &ticks, &n), 0);
    EXPECT_EQ(
        last_request<history::api::GetHistoryTicksReq>(method::kGetHistoryTicks).fill_missing(),
        "");
}

TEST_F(HistoryQuery, RecordsAreConvertedFromTheReply) {
    data::api::Bars bars;
    *bars.add_data() = make_bar("SHSE.600000", 1704159060, 10.5f);
    *bars.add_data() = make_bar("SHSE.600000", 1704159120, 10.75f);
    server.push_reply(method::kGetHistoryBars, Reply::ok(bars));
    Bar* out = nullptr;
    int n = 0;
    ASSERT_EQ(vxi_history_bars("SHSE.600000", "60s", "a", "b", false, nullptr, 0, &out, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(out[1].symbol, "SHSE.600000");
    EXPECT_STREQ(out[1].frequency, "60s");
    // Timestamps become doubles of whole seconds. The second bar's eob 1704159120 has a bob 60
    // seconds earlier, which is 1704159060.
    EXPECT_EQ(out[1].eob, 1704159120.0);
    EXPECT_EQ(out[1].bob, 1704159060.0);
    EXPECT_FLOAT_EQ(out[1].close, 10.75f);
    EXPECT_EQ(out[1].position, 77);
    EXPECT_EQ(out[0].eob, 1704159060.0);

    data::api::Ticks ticks;
    *ticks.add_data() = make_tick("SZSE.000001", 1704159000, 9.5f);
    server.push_reply(method::kGetHistoryTicksN, Reply::ok(ticks));
    Tick* tick_out = nullptr;
    ASSERT_EQ(vxi_history_ticks_n("SZSE.000001", 1, nullptr, false, nullptr, 0, &tick_out, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(tick_out[0].symbol, "SZSE.000001");
    EXPECT_DOUBLE_EQ(tick_out[0].created_at, 1704159000.5);
    EXPECT_FLOAT_EQ(tick_out[0].price, 9.5f);
    EXPECT_EQ(tick_out[0].quotes[0].bid_v, 100);
    EXPECT_EQ(tick_out[0].quotes[0].ask_v, 200);
    // The reply tick had one quote, so quotes[1] is zero-filled, not left over from an earlier
    // result.
    EXPECT_EQ(tick_out[0].quotes[1].ask_v, 0);
}

// The record functions read a reply element by element: they take what the
// generated class takes (unknown fields anywhere), and a reply it refuses is a
// failed call with one ERROR line and the out-parameters untouched.
TEST_F(HistoryQuery, RecordFunctionsTakeTheRepliesTheGeneratedClassTakes) {
    const std::string first = make_bar("SHSE.600000", 1704159060, 10.5f).SerializeAsString();
    const std::string second = make_bar("SZSE.000001", 1704159120, 20.5f).SerializeAsString();
    // Wraps bytes as field 1 with wire type 2, the repeated data field. It writes a single length
    // byte, so it is only right for elements shorter than 128 bytes, as these bars are.
    const auto element = [](const std::string& bytes) {
        return std::string(1, '\x0a') + static_cast<char>(bytes.size()) + bytes;
    };
    const std::string unknown_field("\xa8\x06\x2a", 3);  // field 101, varint 42
    const std::string bad_utf8 = make_bar("SHSE.\xff", 1704159060, 1.0f).SerializeAsString();
    struct Case {
        const char* label;
        std::string reply;
        bool parses;  // by the generated class
    };
    // The generated class is the reference for each case. Truncating the second element to 20
    // bytes, declaring a length of 0x7f, a non-UTF-8 symbol, and tag byte 0x0f (field 1, wire type
    // 7) must each be refused.
    const Case cases[] = {
        {"two elements", element(first) + element(second), true},
        {"an unknown field between the elements", element(first) + unknown_field + element(second),
         true},
        {"an unknown field inside an element", element(first + unknown_field) + element(second),
         true},
        {"the last element cut short", element(first) + element(second).substr(0, 20), false},
        {"an element longer than the reply", element(first) + "\x0a\x7f" + second, false},
        {"a symbol that is not UTF-8", element(first) + element(bad_utf8), false},
        {"a field of a wire type that does not exist", element(first) + "\x0f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        data::api::Bars expected;
        // What ParseFromString decides is what the library must decide. The `parses` flag only
        // guards that each case still means what its label says.
        const bool parses = expected.ParseFromString(c.reply);
        ASSERT_EQ(parses, c.parses);
        server.push_reply(method::kGetHistoryBars, Reply::raw(c.reply));
        querytest::LogReader log;
        Bar* out = nullptr;
        // n starts at -1, a value no success writes, so an untouched out-parameter can be told
        // apart from an empty result.
        int n = -1;
        const int rc = vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &out, &n);
        if (!parses) {
            // A refused reply fails with 1014, leaves out null and n at -1, and logs exactly one
            // ERROR line.
            EXPECT_EQ(rc, 1014);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(n, -1);
            const auto errors = log.error_messages();
            ASSERT_EQ(errors.size(), 1u);
            // rfind with position 0 is a starts-with test: the line must begin with the method
            // name.
            EXPECT_EQ(errors[0].rfind("GetHistoryBars: ", 0), 0u) << errors[0];
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(n, expected.data_size());
        for (int i = 0; i < n; ++i) {
            EXPECT_STREQ(out[i].symbol, expected.data(i).symbol().c_str());
            EXPECT_EQ(out[i].eob, static_cast<double>(expected.data(i).eob().seconds()));
        }
    }
}

// An empty reply still points the result at the shared result buffer, with a count or length of 0,
// rather than leaving it null. The byte function accepts a null request of length 0.
TEST_F(HistoryQuery, AnEmptyReplyGivesNoRecordsAndNoBytes) {
    Tick* ticks = nullptr;
    int n = -1;
    ASSERT_EQ(vxi_history_ticks("SHSE.600000", "a", "b", false, nullptr, 0, &ticks, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(reinterpret_cast<char*>(ticks), get_returnbuf());

    void* out = nullptr;
    int len = -1;
    ASSERT_EQ(vxi_history_ticks_pb(nullptr, 0, &out, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(out, get_returnbuf());
}

// The request bytes, with their unknown field, must reach the server unchanged. The reply is
// compared with what Bars itself produces after parsing and serialising it, not with the raw bytes
// pushed.
TEST_F(HistoryQuery, ByteMessageFunctionsPassTheRequestAndReturnTheReplyReserialised) {
    data::api::Bars bars;
    *bars.add_data() = make_bar("SHSE.600000", 1704159060, 10.5f);
    std::string reply_bytes = bars.SerializeAsString();
    reply_bytes += std::string("\xa8\x06\x2a", 3);  // field 101 varint 42, unknown to the schema
    history::api::GetHistoryBarsNReq request;
    request.set_symbol("SHSE.600000");
    request.set_count(3);
    std::string request_bytes = request.SerializeAsString();
    request_bytes += std::string("\xa8\x06\x01", 3);  // unknown fields travel too

    server.push_reply(method::kGetHistoryBarsN, Reply::raw(reply_bytes));
    void* out = nullptr;
    int len = 0;
    ASSERT_EQ(vxi_history_bars_n_pb(request_bytes.data(), static_cast<int>(request_bytes.size()),
                                    &out, &len),
              0);
    data::api::Bars parsed;
    ASSERT_TRUE(parsed.ParseFromString(reply_bytes));
    EXPECT_EQ(std::string(static_cast<char*>(out), len), parsed.SerializeAsString());
    EXPECT_EQ(server.calls(method::kGetHistoryBarsN).at(0).request, request_bytes);
}

// vxi_current sends an empty fields string. vxi_current_pb passes its field list through and
// returns the Ticks reply serialised as received.
TEST_F(HistoryQuery, CurrentTicksComeAsRecordsOrAsTheSerialisedReply) {
    data::api::Ticks ticks;
    *ticks.add_data() = make_tick("SHSE.600000", 1704159000, 10.0f);
    *ticks.add_data() = make_tick("SZSE.000001", 1704159001, 20.0f);
    server.push_reply(method::kGetCurrentTicks, Reply::ok(ticks));
    Tick* records = nullptr;
    int n = 0;
    ASSERT_EQ(vxi_current("SHSE.600000,SZSE.000001", &records, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(records[0].symbol, "SHSE.600000");
    EXPECT_STREQ(records[1].symbol, "SZSE.000001");
    EXPECT_FLOAT_EQ(records[1].price, 20.0f);
    auto request = last_request<history::api::GetCurrentTicksReq>(method::kGetCurrentTicks);
    EXPECT_EQ(request.symbols(), "SHSE.600000,SZSE.000001");
    EXPECT_EQ(request.fields(), "");

    server.clear_calls();
    server.push_reply(method::kGetCurrentTicks, Reply::ok(ticks));
    void* out = nullptr;
    int len = 0;
    ASSERT_EQ(vxi_current_pb("SHSE.600000", "symbol,price", &out, &len), 0);
    EXPECT_EQ(std::string(static_cast<char*>(out), len), ticks.SerializeAsString());
    request = last_request<history::api::GetCurrentTicksReq>(method::kGetCurrentTicks);
    EXPECT_EQ(request.fields(), "symbol,price");
}

TEST_F(HistoryQuery, MoreRecordsThanTheResultBufferHoldsAreAllReturned) {
    // Five thousand more bars than the fixed buffer holds, so the records cannot fit in it. Checks
    // at the first, middle and last index show that every record was returned.
    const int bar_count = static_cast<int>(kReturnBufferSize / sizeof(Bar)) + 5000;
    data::api::Bars bars;
    for (int i = 0; i < bar_count; ++i) {
        auto* bar = bars.add_data();
        bar->set_symbol("S");
        bar->mutable_eob()->set_seconds(i);
    }
    server.push_reply(method::kGetHistoryBars, Reply::ok(bars));
    Bar* out = nullptr;
    int n = 0;
    ASSERT_EQ(vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &out, &n), 0);
    ASSERT_EQ(n, bar_count);
    for (int i : {0, bar_count / 2, bar_count - 1}) {
        EXPECT_STREQ(out[i].symbol, "S");
        EXPECT_EQ(out[i].eob, static_cast<double>(i));
    }

    const int tick_count = static_cast<int>(kReturnBufferSize / sizeof(Tick)) + 3000;
    data::api::Ticks ticks;
    for (int i = 0; i < tick_count; ++i) ticks.add_data()->set_last_volume(i);
    server.push_reply(method::kGetCurrentTicks, Reply::ok(ticks));
    Tick* tick_out = nullptr;
    ASSERT_EQ(vxi_current("S", &tick_out, &n), 0);
    ASSERT_EQ(n, tick_count);
    EXPECT_EQ(tick_out[tick_count - 1].last_volume, tick_count - 1);

    // A result that fits goes back to the result buffer.
    ASSERT_EQ(vxi_current("S", &tick_out, &n), 0);
    EXPECT_EQ(reinterpret_cast<char*>(tick_out), get_returnbuf());
}

// Tests write_reply directly, outside the fixture, with one symbol 100 bytes longer than the
// buffer. The pointer must still equal get_returnbuf(), read after the write, and len must be the
// full ByteSizeLong.
TEST(ResultSpace, ASerialisedReplyLargerThanTheResultBufferIsWrittenWhole) {
    data::api::Bars bars;
    bars.add_data()->set_symbol(std::string(kReturnBufferSize + 100, 'z'));
    void* out = nullptr;
    int len = 0;
    ASSERT_EQ(write_reply(bars, &out, &len, 1014), 0);
    EXPECT_EQ(out, static_cast<void*>(get_returnbuf()));
    ASSERT_EQ(static_cast<size_t>(len), bars.ByteSizeLong());
    data::api::Bars back;
    ASSERT_TRUE(back.ParseFromArray(out, len));
    EXPECT_EQ(back.data(0).symbol().size(), kReturnBufferSize + 100);

    // Asking for exactly the buffer size, or for nothing, hands back the buffer itself.
    EXPECT_EQ(reserve_result_space(kReturnBufferSize), get_returnbuf());
    EXPECT_EQ(reserve_result_space(0), get_returnbuf());
}

// Strings, records and bytes all come back in one buffer, so a caller must copy a result before
// the next call.
TEST_F(HistoryQuery, EveryResultOverwritesTheLastInTheSameBuffer) {
    char* address = nullptr;
    ASSERT_EQ(vxi_get_serv_addr("ds-history-rpc", &address), 0);
    EXPECT_EQ(address, get_returnbuf());
    EXPECT_EQ(std::string(address), server.address());

    data::api::Bars bars;
    *bars.add_data() = make_bar("SHSE.600000", 1704159060, 10.5f);
    server.push_reply(method::kGetHistoryBars, Reply::ok(bars));
    Bar* out = nullptr;
    int n = 0;
    ASSERT_EQ(vxi_history_bars("SHSE.600000", "60s", "a", "b", false, nullptr, 0, &out, &n), 0);
    EXPECT_EQ(reinterpret_cast<char*>(out), address);
    // The address string written by vxi_get_serv_addr has been overwritten in place by the bar
    // record, whose first member is its symbol.
    EXPECT_STREQ(address, "SHSE.600000");  // the record's symbol now starts the buffer
}

// Once a query has made the history stub, pointing discovery at an unreachable socket makes
// vxi_history_bars, vxi_history_ticks_n, vxi_history_bars_n_pb and vxi_current fail with 1010.
// Meanwhile vxi_history_bars_pb and vxi_history_ticks_pb still reach the shared server.
TEST_F(HistoryQuery, TheStubKeepsItsAddressWhileDiscoveryChecksFailWith1010) {
    // Any query makes the history stub on the shared server's address.
    void* out = nullptr;
    int len = 0;
    ASSERT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);

    vxi_set_serv_addr("unix:/nonexistent/vxdata-discovery.sock");
    Bar* bars = nullptr;
    Tick* ticks = nullptr;
    int n = 0;
    EXPECT_EQ(vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &bars, &n), 1010);
    EXPECT_EQ(vxi_history_ticks_n("S", 1, nullptr, false, nullptr, 0, &ticks, &n), 1010);
    EXPECT_EQ(vxi_history_bars_n_pb(nullptr, 0, &out, &len), 1010);
    EXPECT_EQ(vxi_current("S", &ticks, &n), 1010);
    // Cleared so the counts below cover only the two byte calls that follow.
    server.clear_calls();
    EXPECT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);
    EXPECT_EQ(vxi_history_ticks_pb(nullptr, 0, &out, &len), 0);
    EXPECT_EQ(server.call_count(method::kGetHistoryBars), 1u);
    // No GetServices call reached the shared server during these two calls.
    EXPECT_EQ(server.call_count(method::kGetServices), 0u);
}

// Each getter makes its stub on first call and returns the same pointer afterwards. Making them
// sends no call to the server.
TEST_F(HistoryQuery, TerminalServiceStubsAreMadeOnceAndSendNothing) {
    auto channel = get_term_srv_channel();
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(get_term_srv_channel(), channel);
    ASSERT_NE(get_trade_service(), nullptr);
    EXPECT_EQ(get_trade_service(), get_trade_service());
    ASSERT_NE(get_tradegw_serivce(), nullptr);
    EXPECT_EQ(get_tradegw_serivce(), get_tradegw_serivce());
    ASSERT_NE(get_rtconfig_serivce(), nullptr);
    EXPECT_EQ(get_rtconfig_serivce(), get_rtconfig_serivce());
    ASSERT_NE(get_strategy_serivce(), nullptr);
    EXPECT_EQ(get_strategy_serivce(), get_strategy_serivce());
    auto* worker = get_worker_strategy_serivce();
    ASSERT_NE(worker, nullptr);
    // The worker stub is a separate object from the strategy stub.
    EXPECT_NE(worker, get_strategy_serivce());
    EXPECT_EQ(get_worker_strategy_serivce(), worker);
    free_worker_strategy_serivce();
    // A second free, with nothing held, must not fail. The getter then makes a new stub, so it is
    // again non-null.
    free_worker_strategy_serivce();  // nothing left to free
    EXPECT_NE(get_worker_strategy_serivce(), nullptr);
    EXPECT_EQ(server.call_count(), 0u);
}

}  // namespace
