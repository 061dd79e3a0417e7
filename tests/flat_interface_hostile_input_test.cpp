// ctest-split: cases
// Every flat function with hostile caller input: null pointers, empty and very
// long texts, negative, zero and huge counts. Each call must return (a code,
// a text or nothing) without crashing or writing where it should not; the
// sanitizer builds check the second half. Queries go to the stand-in platform.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "query_support.h"
#include "subscribe_manage.h"
#include "vxcsdk_live.h"
#include "vxdata_csdk.h"

namespace {

// run_cases compares a result only when the expected value differs from this marker, so a case
// that expects it checks nothing but that the call came back.
constexpr int kAnyCode = INT_MIN;  // the call only has to return
constexpr int kBadRequest = 1011;

using ByteQuery = int (*)(const void*, int, void**, int*);

// Pairs each byte-message query with its name, so a failing case can say which function it called.
struct NamedByteQuery {
    const char* name;
    ByteQuery function;
};

// Twenty functions that share one signature (request bytes, request length, out buffer, out
// length), so every hostile case below is run against each of them in a loop.
const NamedByteQuery kByteQueries[] = {
    {"vxi_history_ticks_pb", vxi_history_ticks_pb},
    {"vxi_history_bars_pb", vxi_history_bars_pb},
    {"vxi_history_ticks_n_pb", vxi_history_ticks_n_pb},
    {"vxi_history_bars_n_pb", vxi_history_bars_n_pb},
    {"vxi_get_fundamentals", vxi_get_fundamentals},
    {"vxi_get_fundamentals_n", vxi_get_fundamentals_n},
    {"vxi_get_instrumentInfos", vxi_get_instrumentInfos},
    {"vxi_get_fuzzy_match_instrumentInfos", vxi_get_fuzzy_match_instrumentInfos},
    {"vxi_get_instruments", vxi_get_instruments},
    {"vxi_get_history_instruments", vxi_get_history_instruments},
    {"vxi_get_constituents", vxi_get_constituents},
    {"vxi_get_sector", vxi_get_sector},
    {"vxi_get_industry", vxi_get_industry},
    {"vxi_get_concept", vxi_get_concept},
    {"vxi_get_trading_dates", vxi_get_trading_dates},
    {"vxi_get_previous_trading_date", vxi_get_previous_trading_date},
    {"vxi_get_next_trading_date", vxi_get_next_trading_date},
    {"vxi_get_dividends", vxi_get_dividends},
    {"vxi_get_dividends_snapshot", vxi_get_dividends_snapshot},
    {"vxi_get_continuous_contracts", vxi_get_continuous_contracts},
};

// One hostile call: a label for the failure trace, the call wrapped so it can be run later against
// the fixture's out-parameters, and the code it must return, or kAnyCode.
struct Case {
    std::string what;
    std::function<int()> call;
    int expected;
};

// Runs every case even after a failure, because EXPECT_EQ does not stop the loop; the trace labels
// each failure with its case's text.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = c.call();
        if (c.expected != kAnyCode) {
            EXPECT_EQ(rc, c.expected);
        }
    }
}

// "A.1,A.2,..." of about `bytes` bytes.
std::string symbol_list(size_t bytes) {
    // Each entry is "SHSE." plus a six-digit number and a comma, 12 bytes. For 1 << 20 bytes the
    // loop stops at 87382 entries (1048584 bytes), and the last number, 687381, still has six
    // digits.
    std::string list;
    for (int i = 0; list.size() < bytes; ++i) list += "SHSE." + std::to_string(600000 + i) + ",";
    return list;
}

// The subscription manager is global, so it is emptied both before and after each test; otherwise
// one test's subscriptions would show up in another's size or text checks.
class FlatHostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        querytest::reset_shared_server();
        vxi_set_token("hostile-token");
        // Looks up the query service address once, and the test stops if that fails, since every
        // query case needs it.
        ASSERT_EQ(get_config()->query_data_service_addr(), 0);
        // Clears the server's call record after that lookup, so the later zero-call check counts
        // only calls made by the cases.
        querytest::shared_server().clear_calls();
        g_subscribe_manage.remove_all();
    }
    void TearDown() override { g_subscribe_manage.remove_all(); }

    // Out-parameters shared by every case's lambda through [&]; each call may overwrite what the
    // one before left.
    Tick* ticks = nullptr;
    Bar* bars = nullptr;
    int count = 0;
    void* out = nullptr;
    int out_len = 0;
};

// Every null argument must be rejected before a request is made. Afterwards the test checks that
// the server saw no call and that nothing was subscribed.
TEST_F(FlatHostileInput, NullPointersGiveBadRequestBeforeAnyCall) {
    const char* s = "SHSE.600000";
    const char* f = "60s";
    const char* t = "2024-01-02 09:30:00";
    // Null pointers to the setters and to subscribe must be ignored with 0. The text converters
    // must give an empty text rather than null, since strlen on null would crash the test itself.
    std::vector<Case> cases = {
        {"ticks: symbols", [&] { return vxi_history_ticks(nullptr, t, t, false, nullptr, 0, &ticks, &count); }, kBadRequest},
        {"ticks: start", [&] { return vxi_history_ticks(s, nullptr, t, false, nullptr, 0, &ticks, &count); }, kBadRequest},
        {"ticks: end", [&] { return vxi_history_ticks(s, t, nullptr, false, nullptr, 0, &ticks, &count); }, kBadRequest},
        {"ticks: out", [&] { return vxi_history_ticks(s, t, t, false, nullptr, 0, nullptr, &count); }, kBadRequest},
        {"ticks: count", [&] { return vxi_history_ticks(s, t, t, false, nullptr, 0, &ticks, nullptr); }, kBadRequest},
        {"bars: symbols", [&] { return vxi_history_bars(nullptr, f, t, t, false, nullptr, 0, &bars, &count); }, kBadRequest},
        {"bars: frequency", [&] { return vxi_history_bars(s, nullptr, t, t, false, nullptr, 0, &bars, &count); }, kBadRequest},
        {"bars: start", [&] { return vxi_history_bars(s, f, nullptr, t, false, nullptr, 0, &bars, &count); }, kBadRequest},
        {"bars: end", [&] { return vxi_history_bars(s, f, t, nullptr, false, nullptr, 0, &bars, &count); }, kBadRequest},
        {"bars: out", [&] { return vxi_history_bars(s, f, t, t, false, nullptr, 0, nullptr, &count); }, kBadRequest},
        {"bars: count", [&] { return vxi_history_bars(s, f, t, t, false, nullptr, 0, &bars, nullptr); }, kBadRequest},
        {"ticks_n: symbol", [&] { return vxi_history_ticks_n(nullptr, 1, t, false, nullptr, 0, &ticks, &count); }, kBadRequest},
        {"ticks_n: out", [&] { return vxi_history_ticks_n(s, 1, t, false, nullptr, 0, nullptr, &count); }, kBadRequest},
        {"ticks_n: count", [&] { return vxi_history_ticks_n(s, 1, t, false, nullptr, 0, &ticks, nullptr); }, kBadRequest},
        {"bars_n: symbol", [&] { return vxi_history_bars_n(nullptr, f, 1, t, false, nullptr, 0, &bars, &count); }, kBadRequest},
        {"bars_n: frequency", [&] { return vxi_history_bars_n(s, nullptr, 1, t, false, nullptr, 0, &bars, &count); }, kBadRequest},
        {"bars_n: out", [&] { return vxi_history_bars_n(s, f, 1, t, false, nullptr, 0, nullptr, &count); }, kBadRequest},
        {"bars_n: count", [&] { return vxi_history_bars_n(s, f, 1, t, false, nullptr, 0, &bars, nullptr); }, kBadRequest},
        {"current: symbols", [&] { return vxi_current(nullptr, &ticks, &count); }, kBadRequest},
        {"current: out", [&] { return vxi_current(s, nullptr, &count); }, kBadRequest},
        {"current: count", [&] { return vxi_current(s, &ticks, nullptr); }, kBadRequest},
        {"current_pb: symbols", [&] { return vxi_current_pb(nullptr, "", &out, &out_len); }, kBadRequest},
        {"current_pb: fields", [&] { return vxi_current_pb(s, nullptr, &out, &out_len); }, kBadRequest},
        {"current_pb: out", [&] { return vxi_current_pb(s, "", nullptr, &out_len); }, kBadRequest},
        {"current_pb: out_len", [&] { return vxi_current_pb(s, "", &out, nullptr); }, kBadRequest},
        {"get_serv_addr: name", [&] { char* a = nullptr; return vxi_get_serv_addr(nullptr, &a); }, 1010},
        {"get_serv_addr: addr", [&] { return vxi_get_serv_addr("ds-history-rpc", nullptr); }, kBadRequest},
        {"set_token", [&] { return vxi_set_token(nullptr); }, 0},
        {"subscribe", [&] { return vxi_subscribe(nullptr, nullptr, false); }, 0},
        {"subscribe, replacing", [&] { return vxi_subscribe(nullptr, nullptr, true); }, 0},
        {"unsubscribe", [&] { return vxi_unsubscribe(nullptr, nullptr); }, 0},
        {"set_serv_addr", [&] { vxi_set_serv_addr(nullptr); return 0; }, 0},
        {"set_version", [&] { vxi_set_version(nullptr, nullptr, nullptr, nullptr); return 0; }, 0},
        {"set_event_callback", [&] { vxi_set_event_callback(nullptr); return 0; }, 0},
        {"set_event_callback_pb", [&] { vxi_set_event_callback_pb(nullptr); return 0; }, 0},
        {"gbk2utf", [&] { return static_cast<int>(std::strlen(vxi_gbk2utf(nullptr))); }, 0},
        {"utf2gbk", [&] { return static_cast<int>(std::strlen(vxi_utf2gbk(nullptr))); }, 0},
    };
    // Five cases per byte query, 100 in all: null out, null out-length, a null request with a
    // nonzero length, and a non-null request with a length of -1 or INT_MIN.
    for (const NamedByteQuery& q : kByteQueries) {
        const std::string name = q.name;
        // The lambda copies the table entry, so each case calls the function it was built for when
        // run_cases runs it after the loop.
        cases.push_back({name + ": out", [&, q] { return q.function(nullptr, 0, nullptr, &out_len); }, kBadRequest});
        cases.push_back({name + ": out_len", [&, q] { return q.function(nullptr, 0, &out, nullptr); }, kBadRequest});
        cases.push_back({name + ": req with a length", [&, q] { return q.function(nullptr, 16, &out, &out_len); }, kBadRequest});
        cases.push_back({name + ": negative length", [&, q] { return q.function("x", -1, &out, &out_len); }, kBadRequest});
        cases.push_back({name + ": INT_MIN length", [&, q] { return q.function("x", INT_MIN, &out, &out_len); }, kBadRequest});
    }
    // The zero-call and zero-size checks come after the whole list has run, so they cover every
    // case at once.
    run_cases(cases);
    EXPECT_EQ(querytest::shared_server().call_count(), 0u);
    EXPECT_EQ(g_subscribe_manage.size(), 0u);
}

// Inputs that are not null but are empty, very long, binary or out of range must still give a
// code, 0 for most. The invalid UTF-8 case may give any code.
TEST_F(FlatHostileInput, EmptyLongAndOddTextsAndCountsGiveACode) {
    const std::string huge_list = symbol_list(1 << 20);
    const std::string long_symbol = "SHSE." + std::string(200, '6');
    // The length of 10 keeps the zero byte inside the string, but c_str() callers see only the
    // bytes before it.
    const std::string binary("\x01\xff\xfe\x80\x00tail", 10);
    const std::string long_text(1 << 20, 'a');
    // ticks_n and bars_n must accept counts of 0, -1, INT_MIN and INT_MAX, and return 0 without
    // trying to size a buffer from the count.
    const std::vector<Case> cases = {
        {"ticks: empty texts", [&] { return vxi_history_ticks("", "", "", false, "", 0, &ticks, &count); }, 0},
        {"bars: empty texts", [&] { return vxi_history_bars("", "", "", "", false, "", 0, &bars, &count); }, 0},
        {"ticks: 1 MiB symbol list", [&] { return vxi_history_ticks(huge_list.c_str(), "a", "b", true, "last", 1, &ticks, &count); }, 0},
        {"bars: 200-character symbol", [&] { return vxi_history_bars(long_symbol.c_str(), "60s", "a", "b", true, nullptr, 2, &bars, &count); }, 0},
        {"bars: invalid UTF-8 texts", [&] { return vxi_history_bars(binary.c_str(), binary.c_str(), binary.c_str(), binary.c_str(), false, binary.c_str(), 0, &bars, &count); }, kAnyCode},
        {"ticks_n: count 0", [&] { return vxi_history_ticks_n("SHSE.600000", 0, nullptr, false, nullptr, 0, &ticks, &count); }, 0},
        {"ticks_n: count -1", [&] { return vxi_history_ticks_n("SHSE.600000", -1, "", false, "", -1, &ticks, &count); }, 0},
        {"ticks_n: count INT_MIN", [&] { return vxi_history_ticks_n("SHSE.600000", INT_MIN, nullptr, false, nullptr, INT_MIN, &ticks, &count); }, 0},
        {"bars_n: count INT_MAX", [&] { return vxi_history_bars_n("SHSE.600000", "60s", INT_MAX, nullptr, false, nullptr, INT_MAX, &bars, &count); }, 0},
        {"bars_n: 1 MiB frequency", [&] { return vxi_history_bars_n(long_symbol.c_str(), long_text.c_str(), 5, long_text.c_str(), false, nullptr, 0, &bars, &count); }, 0},
        {"current: empty", [&] { return vxi_current("", &ticks, &count); }, 0},
        {"current: 1 MiB symbol list", [&] { return vxi_current(huge_list.c_str(), &ticks, &count); }, 0},
        {"current_pb: 1 MiB fields", [&] { return vxi_current_pb(huge_list.c_str(), long_text.c_str(), &out, &out_len); }, 0},
        {"get_serv_addr: empty name", [&] { char* a = nullptr; return vxi_get_serv_addr("", &a); }, 1010},
        {"get_serv_addr: 1 MiB name", [&] { char* a = nullptr; return vxi_get_serv_addr(long_text.c_str(), &a); }, 1010},
        {"strerror: INT_MIN", [&] { return static_cast<int>(std::strlen(vxi_strerror(INT_MIN))); }, 0},
        {"strerror: INT_MAX", [&] { return static_cast<int>(std::strlen(vxi_strerror(INT_MAX))); }, 0},
        {"set_timer: 0", [&] { vxi_set_timer(0); return 0; }, 0},
        {"set_timer: INT_MIN", [&] { vxi_set_timer(INT_MIN); return 0; }, 0},
        {"gbk2utf: 1 MiB of invalid bytes", [&] { return std::strlen(vxi_gbk2utf(std::string(1 << 20, '\xff').c_str())) < 1024 ? 0 : 1; }, 0},
        {"utf2gbk: 1 MiB of invalid bytes", [&] { return std::strlen(vxi_utf2gbk(std::string(1 << 20, '\xc3').c_str())) < 1024 ? 0 : 1; }, 0},
        {"gbk2utf: 1 MiB of characters", [&] { return std::strlen(vxi_gbk2utf(std::string(1 << 20, '\xb0').c_str())) < 1024 ? 0 : 1; }, 0},
        {"utf2gbk: 1 MiB of text", [&] { return std::strlen(vxi_utf2gbk(long_text.c_str())) == 1023 ? 0 : 1; }, 0},
    };
    // Case-list results are checked first; the byte-message functions follow with their own loop.
    run_cases(cases);

    // Byte-message functions: an empty request, garbage bytes, a 1 MiB request.
    const std::string garbage("\xff\xff\xff\xff\x0f\x0a\x80", 7);
    // For each byte query, an empty request of length 0 must succeed and the seven garbage bytes
    // must be rejected as a bad request. The 1 MiB request's result is not checked; it only has to
    // return.
    for (const NamedByteQuery& q : kByteQueries) {
        SCOPED_TRACE(q.name);
        EXPECT_EQ(q.function("", 0, &out, &out_len), 0);
        EXPECT_EQ(q.function(garbage.data(), static_cast<int>(garbage.size()), &out, &out_len), kBadRequest);
        q.function(long_text.data(), static_cast<int>(long_text.size()), &out, &out_len);
    }
}

// An identity or token too large to send must fail the call with a code.
TEST_F(FlatHostileInput, AnIdentityOrTokenTooLargeToSendFailsTheCallWithACode) {
    const std::string long_text(1 << 20, 'a');
    // Version fields of 1 MiB must fail both a byte query and a record query with their specific
    // codes.
    vxi_set_version(long_text.c_str(), "\x01", "", long_text.c_str());
    EXPECT_EQ(vxi_get_trading_dates(nullptr, 0, &out, &out_len), 1017);
    EXPECT_EQ(vxi_history_ticks("SHSE.600000", "a", "b", false, nullptr, 0, &ticks, &count), 1014);
    // Restores a normal version; SetUp does not reset it, so a 1 MiB identity left here would fail
    // later tests' calls.
    vxi_set_version("3.0.0", "C", "64", "linux-x86_64");

    vxi_set_token(long_text.c_str());
    // With a 1 MiB token only a nonzero code is required. Setting a normal token again in 205 must
    // let the same call succeed, showing the failure left nothing behind.
    EXPECT_NE(vxi_get_trading_dates(nullptr, 0, &out, &out_len), 0);
    vxi_set_token("hostile-token");
    EXPECT_EQ(vxi_get_trading_dates(nullptr, 0, &out, &out_len), 0);
}

// Odd symbol lists and frequencies must all subscribe or unsubscribe with 0.
TEST_F(FlatHostileInput, SubscriptionsOfOddListsAndFrequenciesReturnZero) {
    const std::string huge_list = symbol_list(1 << 20);
    const std::string long_symbol = "SHSE." + std::string(200, '6');
    // The minute counts overflow 64-bit seconds: 153722867280912931 × 60 is 9223372036854775860,
    // which is 53 past the largest signed 64-bit value.
    const std::vector<Case> cases = {
        {"empty texts", [&] { return vxi_subscribe("", "", false); }, 0},
        {"separators only", [&] { return vxi_subscribe(",,,.,..", "tick", false); }, 0},
        {"200-character symbol", [&] { return vxi_subscribe(long_symbol.c_str(), "tick", false); }, 0},
        {"invalid UTF-8 symbol", [&] { return vxi_subscribe("SHSE.\xff\xfe", "tick", false); }, 0},
        {"1 MiB frequency", [&] { return vxi_subscribe("SHSE.600000", std::string(1 << 20, 'm').c_str(), false); }, 0},
        {"minutes beyond any integer", [&] { return vxi_subscribe("SHSE.600000", "99999999999999999999m", false); }, 0},
        {"negative minutes beyond any integer", [&] { return vxi_subscribe("SHSE.600000", "-99999999999999999999m", false); }, 0},
        {"minutes whose seconds overflow", [&] { return vxi_subscribe("SHSE.600000", "153722867280912931m", false); }, 0},
        {"1 MiB symbol list", [&] { return vxi_subscribe(huge_list.c_str(), "tick", false); }, 0},
        {"1 MiB symbol list again, replacing", [&] { return vxi_subscribe(huge_list.c_str(), "60s", true); }, 0},
        {"unsubscribe the 1 MiB list", [&] { return vxi_unsubscribe(huge_list.c_str(), "60s"); }, 0},
        {"unsubscribe odd minutes", [&] { return vxi_unsubscribe("SHSE.600000", "99999999999999999999m"); }, 0},
    };
    run_cases(cases);
    // The expected text holds this one entry only, so the replacing subscription and the two
    // unsubscribes before must leave nothing subscribed.
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "99999999999999999999m", false), 0);
    // Twenty nines of minutes saturate to 9223372036854775807 seconds, the largest signed 64-bit
    // value, in the subscription key.
    EXPECT_EQ(g_subscribe_manage.get_string(), "SHSE.600000.bar.9223372036854775807,");
}

TEST(FrequencyUnits, MinutesBeyondTheRangeOfSecondsDoNotOverflow) {
    // Whatever the text, the result is a text; huge minute counts saturate.
    for (const char* frequency : {"99999999999999999999m", "-99999999999999999999m", "153722867280912931m",
                                  "-153722867280912931m", "9223372036854775807m"}) {
        SCOPED_TRACE(frequency);
        const std::string seconds = convert_frequency_unit(frequency);
        // Checked before back(), which on an empty string would be undefined.
        ASSERT_FALSE(seconds.empty());
        EXPECT_EQ(seconds.back(), 's');
    }
    // 153722867280912931 minutes overflows when multiplied by 60, so the result saturates to the
    // 64-bit maximum rather than wrapping.
    EXPECT_EQ(convert_frequency_unit("153722867280912931m"), "9223372036854775807s");
    // The negative counterpart saturates to the 64-bit minimum, -9223372036854775808.
    EXPECT_EQ(convert_frequency_unit("-153722867280912931m"), "-9223372036854775808s");
}

}  // namespace
