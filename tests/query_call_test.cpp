// What every history, current and fundamental query sends, how a failed call
// maps to a code with its log line, and how many attempts each makes.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data.pb.h"
#include "fundamental.service.pb.h"
#include "history.service.pb.h"
#include "config.h"
#include "query_support.h"
#include "vxcsdk_query.h"
#include "vxdata_csdk.h"

namespace {

using querytest::LogReader;
using vxstandin::RecordedCall;
using vxstandin::Reply;
namespace method = vxstandin::method;

// Every query must carry this token as "bearer tok-123" in its authorization entry; SetUp sets it
// again before each test, since some tests replace it.
constexpr const char* kToken = "tok-123";

// Gives a request that parses for vxi_history_bars_pb. The ticks and trading-dates cases send no
// bytes at all, which the library takes as a request with every field at its default.
std::string bars_request_bytes() {
    history::api::GetHistoryBarsReq request;
    request.set_symbols("SHSE.600000");
    request.set_frequency("60s");
    request.set_start_time("2024-01-02 09:30:00");
    request.set_end_time("2024-01-02 10:30:00");
    return request.SerializeAsString();
}

std::string bars_n_request_bytes() {
    history::api::GetHistoryBarsNReq request;
    request.set_symbol("SHSE.600000");
    request.set_frequency("1d");
    request.set_count(3);
    return request.SerializeAsString();
}

std::string sector_request_bytes() {
    fundamental::api::GetSectorReq request;
    request.set_code("000001");
    return request.SerializeAsString();
}

// One query as a test drives it.
struct QueryCase {
    const char* label;
    const char* method;  // the RPC it calls
    const char* log_name;
    int default_code;
    int attempts;  // calls made while every call fails
    // Runs the query once against the shared server and returns only its code; whatever it fills
    // in stays inside the lambda.
    std::function<int()> run;
};

// Passes the serialized request with its size and returns the code; the reply buffer and length it
// receives are not looked at.
int run_pb(int (*fn)(const void*, int, void**, int*), const std::string& request) {
    void* out = nullptr;
    int len = -1;
    return fn(request.data(), static_cast<int>(request.size()), &out, &len);
}

// Built on first use and kept for the process. Index 1 is vxi_history_bars, the one-attempt query
// that MetadataFollowsTheCurrentTokenAndIdentity runs.
const std::vector<QueryCase>& query_cases() {
    static const std::vector<QueryCase> cases = {
        {"vxi_history_ticks", method::kGetHistoryTicks, "GetHistoryTicks", 1014, 1,
         [] {
             Tick* out = nullptr;
             int n = 0;
             return vxi_history_ticks("SHSE.600000", "2024-01-02 09:30:00", "2024-01-02 09:31:00",
                                      false, nullptr, 0, &out, &n);
         }},
        {"vxi_history_bars", method::kGetHistoryBars, "GetHistoryBars", 1014, 1,
         [] {
             Bar* out = nullptr;
             int n = 0;
             return vxi_history_bars("SHSE.600000", "60s", "2024-01-02 09:30:00",
                                     "2024-01-02 10:30:00", false, nullptr, 0, &out, &n);
         }},
        {"vxi_history_ticks_n", method::kGetHistoryTicksN, "GetHistoryTicksN", 1014, 1,
         [] {
             Tick* out = nullptr;
             int n = 0;
             return vxi_history_ticks_n("SHSE.600000", 10, nullptr, false, nullptr, 0, &out, &n);
         }},
        {"vxi_history_bars_n", method::kGetHistoryBarsN, "GetHistoryBarsN", 1014, 1,
         [] {
             Bar* out = nullptr;
             int n = 0;
             return vxi_history_bars_n("SHSE.600000", "60s", 10, nullptr, false, nullptr, 0, &out,
                                       &n);
         }},
        {"vxi_history_ticks_pb", method::kGetHistoryTicks, "GetHistoryTicks", 1014, 5,
         [] { return run_pb(&vxi_history_ticks_pb, ""); }},
        {"vxi_history_bars_pb", method::kGetHistoryBars, "GetHistoryBars", 1014, 5,
         [] { return run_pb(&vxi_history_bars_pb, bars_request_bytes()); }},
        {"vxi_history_ticks_n_pb", method::kGetHistoryTicksN, "GetHistoryTicksN", 1014, 5,
         [] { return run_pb(&vxi_history_ticks_n_pb, ""); }},
        {"vxi_history_bars_n_pb", method::kGetHistoryBarsN, "GetHistoryBarsN", 1014, 5,
         [] { return run_pb(&vxi_history_bars_n_pb, bars_n_request_bytes()); }},
        {"vxi_current_pb", method::kGetCurrentTicks, "GetCurrentTicks", 1014, 5,
         [] {
             void* out = nullptr;
             int len = 0;
             return vxi_current_pb("SHSE.600000", "price", &out, &len);
         }},
        {"vxi_current", method::kGetCurrentTicks, "GetCurrentTicks", 1014, 5,
         [] {
             Tick* out = nullptr;
             int n = 0;
             // Two comma-separated symbols still make a single GetCurrentTicks call, as the first
             // test's count of 1 requires.
             return vxi_current("SHSE.600000,SZSE.000001", &out, &n);
         }},
        {"vxi_get_sector", method::kGetSector, "GetSector", 1017, 5,
         [] { return run_pb(&vxi_get_sector, sector_request_bytes()); }},
        {"vxi_get_trading_dates", method::kGetTradingDates, "GetTradingDates", 1017, 5,
         [] { return run_pb(&vxi_get_trading_dates, ""); }},
    };
    return cases;
}

class QueryCall : public ::testing::Test {
protected:
    void SetUp() override {
        // The server is shared by every test in the binary. Resetting it and setting the token and
        // identity again means one test's changes never reach the next.
        querytest::reset_shared_server();
        vxi_set_token(kToken);
        vxi_set_version("3.0.0", "C", "64", "linux-x86_64");
        // A nonzero result stops the test in SetUp, before any query runs.
        ASSERT_EQ(get_config()->query_data_service_addr(), 0);
        // Cleared after the lookup, so the call counts in the tests start from zero whatever SetUp
        // itself sent.
        server.clear_calls();
    }
    vxstandin::PlatformServer& server = querytest::shared_server();
};

// Sorts by key, then by value, so the comparison with the expected list does not depend on the
// order in which the server records entries.
std::vector<std::pair<std::string, std::string>> sorted(
    std::vector<std::pair<std::string, std::string>> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST_F(QueryCall, EveryQueryCarriesTheFiveEntriesAndADeadline30SecondsAhead) {
    // The five entries are added in the order authorization, sdk-version,
    // sdk-lang, sdk-arch, sdk-os; gRPC's client context keeps metadata by key,
    // so what reaches a server is each entry once, grouped in key order.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"authorization", std::string("bearer ") + kToken},
        {"sdk-arch", "64"},
        {"sdk-lang", "C"},
        {"sdk-os", "linux-x86_64"},
        {"sdk-version", "3.0.0"},
    };
    for (const QueryCase& c : query_cases()) {
        server.clear_calls();
        // Taken before the query, so a deadline 30 s from the query's start falls no earlier than
        // 29.9 s after this. For example, a query started 5 ms after `before` has its deadline at
        // before + 30.005 s.
        const auto before = std::chrono::system_clock::now();
        ASSERT_EQ(c.run(), 0) << c.label;
        // Every case succeeds on its first call, so exactly one call is recorded, even for the
        // five-attempt queries.
        ASSERT_EQ(server.call_count(), 1u) << c.label;
        const RecordedCall call = server.calls().front();
        EXPECT_EQ(call.method, c.method) << c.label;
        EXPECT_EQ(sorted(querytest::caller_metadata(call)), expected) << c.label;
        ASSERT_TRUE(call.has_deadline) << c.label;
        // Measured from the start of the query, so a slow connect or a busy
        // server does not eat into it; gRPC may round the time-out it sends.
        EXPECT_GE(call.deadline, before + std::chrono::milliseconds(29900)) << c.label;
        // This is the upper side: the server sees at most 30.1 s left at arrival, so the deadline
        // is not much further away than 30 s.
        EXPECT_LE(call.time_left_at_arrival(), std::chrono::milliseconds(30100)) << c.label;
    }
}

TEST_F(QueryCall, MetadataFollowsTheCurrentTokenAndIdentity) {
    vxi_set_token("second");
    // nullptr for arch and os leaves SetUp's values in place, which the last two checks confirm.
    vxi_set_version("3.0.6", "c++", nullptr, nullptr);
    ASSERT_EQ(query_cases()[1].run(), 0);
    const RecordedCall call = server.calls().back();
    EXPECT_EQ(call.metadata_value("authorization"), "bearer second");
    EXPECT_EQ(call.metadata_value("sdk-version"), "3.0.6");
    EXPECT_EQ(call.metadata_value("sdk-lang"), "c++");
    EXPECT_EQ(call.metadata_value("sdk-arch"), "64");
    EXPECT_EQ(call.metadata_value("sdk-os"), "linux-x86_64");
}

TEST_F(QueryCall, LargeRequestsGoOutGzipCompressed) {
    history::api::GetHistoryBarsReq request;
    std::string symbols;
    // 500 copies of the 12-byte "SHSE.600000," make a 6000-byte symbols field.
    for (int i = 0; i < 500; ++i) symbols += "SHSE.600000,";
    request.set_symbols(symbols);
    const std::string bytes = request.SerializeAsString();
    ASSERT_EQ(run_pb(&vxi_history_bars_pb, bytes), 0);
    const RecordedCall call = server.calls().back();
    EXPECT_EQ(call.compression, "gzip");
    // The server sees the request after decompression, byte for byte what was serialized.
    EXPECT_EQ(call.request, bytes);
}

TEST_F(QueryCall, FailedCallsMapToCodesWithOneErrorLinePerAttempt) {
    const struct {
        grpc::StatusCode status;
        int code;  // 0: the query's default code
    } mapping[] = {
        {grpc::StatusCode::DEADLINE_EXCEEDED, 1022}, {grpc::StatusCode::UNAUTHENTICATED, 1000},
        {grpc::StatusCode::PERMISSION_DENIED, 0},    {grpc::StatusCode::UNAVAILABLE, 0},
        {grpc::StatusCode::INVALID_ARGUMENT, 0},     {grpc::StatusCode::INTERNAL, 0},
        {grpc::StatusCode::RESOURCE_EXHAUSTED, 0},   {grpc::StatusCode::NOT_FOUND, 0},
    };
    // Every query is tried with every status. One failing reply is queued per attempt, so each
    // attempt the query makes gets a failure.
    for (const QueryCase& c : query_cases()) {
        for (const auto& m : mapping) {
            const std::string message = "refused " + std::to_string(m.status);
            server.clear_calls();
            server.clear_replies();
            // Exactly c.attempts failures are queued, and call_count must match that number, so
            // one call more or fewer fails the check.
            server.push_replies(c.method,
                                std::vector<Reply>(c.attempts, Reply::status(m.status, message)));
            LogReader log;
            // Only DEADLINE_EXCEEDED (1022) and UNAUTHENTICATED (1000) have codes of their own.
            // For example, vxi_get_sector refused with PERMISSION_DENIED returns its default 1017
            // after five calls.
            EXPECT_EQ(c.run(), m.code ? m.code : c.default_code) << c.label << " " << m.status;
            EXPECT_EQ(server.call_count(), static_cast<size_t>(c.attempts)) << c.label;
            // The status appears as its gRPC number. For UNAVAILABLE on vxi_get_sector the line
            // reads "GetSector: 14, refused 14", repeated once per attempt.
            const std::string line =
                std::string(c.log_name) + ": " + std::to_string(m.status) + ", " + message;
            EXPECT_EQ(log.error_messages(), std::vector<std::string>(c.attempts, line))
                << c.label;
        }
    }
}

TEST_F(QueryCall, ThreeFailuresThenASuccessReturnTheFourthReply) {
    for (const QueryCase& c : query_cases()) {
        // One-attempt queries are skipped, since they could never reach the fourth reply.
        if (c.attempts == 1) continue;
        server.clear_calls();
        server.clear_replies();
        // Every failing status is retried, DEADLINE_EXCEEDED and UNAUTHENTICATED included, and the
        // empty reply on the fourth call succeeds.
        server.push_replies(c.method,
                            {Reply::status(grpc::StatusCode::UNAVAILABLE, "a"),
                             Reply::status(grpc::StatusCode::DEADLINE_EXCEEDED, "b"),
                             Reply::status(grpc::StatusCode::UNAUTHENTICATED, "c"), Reply::empty()});
        LogReader log;
        EXPECT_EQ(c.run(), 0) << c.label;
        EXPECT_EQ(server.call_count(), 4u) << c.label;
        // The success logs nothing, so there are three lines, carrying UNAVAILABLE,
        // DEADLINE_EXCEEDED and UNAUTHENTICATED as 14, 4 and 16.
        EXPECT_EQ(log.error_messages(),
                  (std::vector<std::string>{std::string(c.log_name) + ": 14, a",
                                            std::string(c.log_name) + ": 4, b",
                                            std::string(c.log_name) + ": 16, c"}))
            << c.label;
    }
}

TEST_F(QueryCall, RecordFunctionsMakeOneAttempt) {
    for (const QueryCase& c : query_cases()) {
        if (c.attempts != 1) continue;
        server.clear_calls();
        server.clear_replies();
        // With an empty reply queued behind the failure, one call and the code 1014 show that no
        // second attempt was made. clear_replies in the next round drops the unused reply.
        server.push_replies(c.method,
                            {Reply::status(grpc::StatusCode::UNAVAILABLE, "a"), Reply::empty()});
        EXPECT_EQ(c.run(), 1014) << c.label;
        EXPECT_EQ(server.call_count(), 1u) << c.label;
    }
}

TEST_F(QueryCall, ARequestThatDoesNotParseGives1011WithNothingSentOrLogged) {
    const std::string garbage("\xff\xff\xff\xff\x0a\x80", 6);
    // vxi_get_dividends has no QueryCase; only its request parsing is exercised here.
    int (*const functions[])(const void*, int, void**, int*) = {
        &vxi_history_ticks_pb, &vxi_history_bars_pb, &vxi_history_ticks_n_pb,
        &vxi_history_bars_n_pb, &vxi_get_sector,     &vxi_get_dividends,
    };
    LogReader log;
    for (auto fn : functions) {
        // Marker values: a refused request must leave both out parameters as they were, neither
        // nulled nor zeroed.
        void* out = reinterpret_cast<void*>(0x1);
        int len = -7;
        EXPECT_EQ(fn(garbage.data(), static_cast<int>(garbage.size()), &out, &len), 1011);
        // A negative length, and a null pointer with a nonzero length, are refused just like bytes
        // that do not parse.
        EXPECT_EQ(fn(garbage.data(), -1, &out, &len), 1011);
        EXPECT_EQ(fn(nullptr, 4, &out, &len), 1011);
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
        EXPECT_EQ(len, -7);
    }
    // None of the eighteen refused calls (six functions, three inputs each) reached the server or
    // logged an error.
    EXPECT_EQ(server.call_count(), 0u);
    EXPECT_TRUE(log.error_messages().empty());

    // No bytes at all are a request with every field at its default.
    void* out = nullptr;
    int len = -1;
    // Unlike nullptr with length 4 above, nullptr with length 0 is accepted and sends an empty
    // request.
    EXPECT_EQ(vxi_history_bars_pb(nullptr, 0, &out, &len), 0);
    EXPECT_EQ(server.call_count(), 1u);
    EXPECT_EQ(server.calls().front().request, "");
}

TEST_F(QueryCall, AReplyThatDoesNotParseIsAFailedCall) {
    for (const QueryCase& c : query_cases()) {
        server.clear_calls();
        server.clear_replies();
        // One unreadable reply is queued per attempt, so every attempt fails to decode.
        server.push_replies(c.method,
                            std::vector<Reply>(c.attempts, Reply::raw(std::string("\xff\xff\xff", 3))));
        LogReader log;
        // A reply that cannot be read counts as a failed call and gives the default code.
        EXPECT_EQ(c.run(), c.default_code) << c.label;
        const auto errors = log.error_messages();
        ASSERT_EQ(errors.size(), static_cast<size_t>(c.attempts)) << c.label;
        // Only the prefix is fixed; the status and message after it are not checked.
        EXPECT_EQ(errors[0].rfind(std::string(c.log_name) + ": ", 0), 0u) << errors[0];
    }
}

TEST_F(QueryCall, RepliesUpTo16MiBPassAndLargerOnesFail) {
    data::api::Bars bars;
    // A symbol 64 bytes short of 16 MiB keeps the whole message, field tags and lengths included,
    // within the limit.
    bars.add_data()->set_symbol(std::string(16 * 1024 * 1024 - 64, 's'));
    server.push_reply(method::kGetHistoryBars, Reply::ok(bars));
    void* out = nullptr;
    int len = 0;
    const std::string request = bars_request_bytes();
    ASSERT_EQ(vxi_history_bars_pb(request.data(), static_cast<int>(request.size()), &out, &len), 0);
    // The returned buffer holds the reply's serialized bytes: its length equals ByteSizeLong and
    // it parses back.
    EXPECT_EQ(len, static_cast<int>(bars.ByteSizeLong()));
    data::api::Bars back;
    ASSERT_TRUE(back.ParseFromArray(out, len));
    EXPECT_EQ(back.data(0).symbol().size(), 16u * 1024 * 1024 - 64);

    // A symbol of exactly 16 MiB puts the message past the limit once tags and lengths are added.
    bars.mutable_data(0)->set_symbol(std::string(16 * 1024 * 1024, 's'));
    // Five oversized replies are queued, one for each attempt of vxi_history_bars_pb.
    server.push_replies(method::kGetHistoryBars, std::vector<Reply>(5, Reply::ok(bars)));
    LogReader log;
    EXPECT_EQ(vxi_history_bars_pb(request.data(), static_cast<int>(request.size()), &out, &len),
              1014);
    ASSERT_EQ(log.error_messages().size(), 5u);
    // 8 is gRPC's RESOURCE_EXHAUSTED, which a client reports for a received message over its size
    // limit; it maps to the default 1014.
    EXPECT_EQ(log.error_messages()[0].rfind("GetHistoryBars: 8, ", 0), 0u);
}

TEST_F(QueryCall, ATokenThatCannotBeSentGives1000WithNothingSent) {
    // Each token holds a byte outside printable ASCII, the kind is_valid_metadata_value refuses
    // below.
    for (const char* token : {"line\nbreak", "tab\there", "del\x7f", "\xe4\xbb\xa4\xe7\x89\x8c",
                              "cr\r"}) {
        vxi_set_token(token);
        // Every query returns 1000 without a call, five-attempt ones included: sixty queries over
        // the five tokens.
        for (const QueryCase& c : query_cases()) EXPECT_EQ(c.run(), 1000) << c.label;
    }
    // Discovery does not send it either.
    vxi_set_serv_addr(server.address().c_str());
    char* address = nullptr;
    // Discovery also returns 1000 without a call, so the server's count is still 0 after all sixty
    // queries and this lookup.
    EXPECT_EQ(vxi_get_serv_addr("ds-history-rpc", &address), 1000);
    EXPECT_EQ(server.call_count(), 0u);

    vxi_set_token(kToken);
    // With a sendable token the same lookup succeeds, so the 1000 above came from the token alone.
    EXPECT_EQ(vxi_get_serv_addr("ds-history-rpc", &address), 0);
}

TEST_F(QueryCall, AnIdentityThatCannotBeSentNeverReachesTheWire) {
    // Each text has a byte outside printable ASCII; SetUp's identity must be what reaches the
    // server.
    vxi_set_version("3.0\n", "C\r", "64\x01", "linux\xff");
    for (const QueryCase& c : query_cases()) {
        server.clear_calls();
        // The bad texts were refused and the old ones kept.
        EXPECT_EQ(c.run(), 0) << c.label;
        ASSERT_GT(server.call_count(), 0u) << c.label;
        const RecordedCall call = server.calls().front();
        EXPECT_EQ(call.metadata_value("sdk-version"), "3.0.0");
        EXPECT_EQ(call.metadata_value("sdk-lang"), "C");
        EXPECT_EQ(call.metadata_value("sdk-arch"), "64");
        EXPECT_EQ(call.metadata_value("sdk-os"), "linux-x86_64");
    }
}

TEST(MetadataValues, OnlyPrintableAsciiCanBeSent) {
    // The empty string passes, and so do letters, digits, space and printable punctuation.
    EXPECT_TRUE(is_valid_metadata_value(""));
    EXPECT_TRUE(is_valid_metadata_value("bearer abc.DEF-123_~ !\"#$%&'()*+,/:;<=>?@[\\]^`{|}"));
    // A null pointer is refused rather than read.
    EXPECT_FALSE(is_valid_metadata_value(static_cast<const char*>(nullptr)));
    for (const char* bad : {"\n", "a\rb", "\t", "\x7f", "\x80", "\xe4\xbb\xa4", "\x1b[0m"}) {
        EXPECT_FALSE(is_valid_metadata_value(bad)) << bad;
    }
    // The std::string of length 3 keeps its NUL in the middle, where a C string would end; the NUL
    // is refused like any control byte.
    EXPECT_FALSE(is_valid_metadata_value(std::string("a\0b", 3)));
}

TEST_F(QueryCall, NullArgumentsAndOutParametersGiveACodeWithNothingSent) {
    Tick* ticks = nullptr;
    Bar* bars = nullptr;
    int n = 0;
    void* out = nullptr;
    int len = 0;
    const char* s = "SHSE.600000";
    const std::string req = bars_request_bytes();
    // s fills each string argument. Each case makes one argument or out parameter null that the
    // function must refuse, and leaves the rest valid.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"ticks symbols", [&] { return vxi_history_ticks(nullptr, s, s, false, s, 0, &ticks, &n); }},
        {"ticks start", [&] { return vxi_history_ticks(s, nullptr, s, false, s, 0, &ticks, &n); }},
        {"ticks end", [&] { return vxi_history_ticks(s, s, nullptr, false, s, 0, &ticks, &n); }},
        {"ticks out", [&] { return vxi_history_ticks(s, s, s, false, s, 0, nullptr, &n); }},
        {"ticks count", [&] { return vxi_history_ticks(s, s, s, false, s, 0, &ticks, nullptr); }},
        {"bars symbols",
         [&] { return vxi_history_bars(nullptr, s, s, s, false, s, 0, &bars, &n); }},
        {"bars frequency",
         [&] { return vxi_history_bars(s, nullptr, s, s, false, s, 0, &bars, &n); }},
        {"bars start", [&] { return vxi_history_bars(s, s, nullptr, s, false, s, 0, &bars, &n); }},
        {"bars end", [&] { return vxi_history_bars(s, s, s, nullptr, false, s, 0, &bars, &n); }},
        {"bars out", [&] { return vxi_history_bars(s, s, s, s, false, s, 0, nullptr, &n); }},
        {"bars count", [&] { return vxi_history_bars(s, s, s, s, false, s, 0, &bars, nullptr); }},
        {"ticks_n symbol",
         [&] { return vxi_history_ticks_n(nullptr, 1, s, false, s, 0, &ticks, &n); }},
        {"ticks_n out", [&] { return vxi_history_ticks_n(s, 1, s, false, s, 0, nullptr, &n); }},
        {"ticks_n count",
         [&] { return vxi_history_ticks_n(s, 1, s, false, s, 0, &ticks, nullptr); }},
        {"bars_n symbol",
         [&] { return vxi_history_bars_n(nullptr, s, 1, s, false, s, 0, &bars, &n); }},
        {"bars_n frequency",
         [&] { return vxi_history_bars_n(s, nullptr, 1, s, false, s, 0, &bars, &n); }},
        {"bars_n out", [&] { return vxi_history_bars_n(s, s, 1, s, false, s, 0, nullptr, &n); }},
        {"bars_n count",
         [&] { return vxi_history_bars_n(s, s, 1, s, false, s, 0, &bars, nullptr); }},
        {"current symbols", [&] { return vxi_current(nullptr, &ticks, &n); }},
        {"current out", [&] { return vxi_current(s, nullptr, &n); }},
        {"current count", [&] { return vxi_current(s, &ticks, nullptr); }},
        {"current_pb symbols", [&] { return vxi_current_pb(nullptr, "", &out, &len); }},
        {"current_pb fields", [&] { return vxi_current_pb(s, nullptr, &out, &len); }},
        {"current_pb out", [&] { return vxi_current_pb(s, "", nullptr, &len); }},
        {"current_pb len", [&] { return vxi_current_pb(s, "", &out, nullptr); }},
        {"bars_pb out",
         [&] { return vxi_history_bars_pb(req.data(), int(req.size()), nullptr, &len); }},
        {"bars_pb len",
         [&] { return vxi_history_bars_pb(req.data(), int(req.size()), &out, nullptr); }},
        {"sector out", [&] { return vxi_get_sector(nullptr, 0, nullptr, &len); }},
        {"sector len", [&] { return vxi_get_sector(nullptr, 0, &out, nullptr); }},
    };
    // All 29 cases return 1011. The two vxi_get_sector cases also pass a null request of length 0,
    // which is a valid empty request as vxi_history_bars_pb showed above, so their 1011 comes from
    // the null out parameter alone.
    for (const auto& call : calls) EXPECT_EQ(call.second(), 1011) << call.first;
    EXPECT_EQ(server.call_count(), 0u);
}

}  // namespace
