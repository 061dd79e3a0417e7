// Calendar, category, reference-data and fundamental-table queries of
// vxdata::Data against the stand-in platform: the requests as the
// fundamental service receives them and the results made from its replies.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data.pb.h"
#include "fundamental.service.pb.h"
#include "platform_server.h"
#include "query_support.h"
#include "vxcxxsdk.h"
#include "vxdata_csdk.h"
#include "vxdata_cxx.h"

namespace {

using vxstandin::PlatformServer;
using vxstandin::Reply;
namespace method = vxstandin::method;
namespace fapi = fundamental::api;

// SetUp clears the process-wide server so replies and recorded calls from one test never reach the
// next. The data_ token comes back as the "bearer fundamental-token" authorization metadata.
class FundamentalQueries : public ::testing::Test {
protected:
    void SetUp() override { querytest::reset_shared_server(); }

    // A reference to one server shared by every test in the process.
    PlatformServer& server_ = querytest::shared_server();
    vxdata::Data data_{"fundamental-token"};
};

// One query as a table row: the method called, the request it must send,
// and the call itself (its result released).
struct RequestCase {
    const char* name;
    const char* method;
    // Builds a fresh expected request each time it is called, so cases share no message state.
    std::function<std::unique_ptr<google::protobuf::Message>()> expected;
    // Runs the query and releases its result; only the request it sent is checked.
    std::function<void(vxdata::Data&)> call;
};

// Wraps a field-filling lambda into a factory that returns the filled Req through the base Message
// type, so one table can hold every request type.
template <typename Req>
std::function<std::unique_ptr<google::protobuf::Message>()> expect(std::function<void(Req&)> fill) {
    // fill is captured by value, so the factory outlives the lambda passed in.
    return [fill] {
        auto request = std::make_unique<Req>();
        fill(*request);
        // Ownership moves from the typed pointer to the base-typed one.
        return std::unique_ptr<google::protobuf::Message>(std::move(request));
    };
}

// The cases show the rule the request builders keep: a null text argument, or a count or limit of
// 0, leaves its field unset, so its expected request simply omits that field.
std::vector<RequestCase> request_cases() {
    return {
        {"instruments", method::kGetInstruments,
         expect<fapi::GetInstrumentsReq>([](auto& r) {
             r.set_exchanges("SHSE,SZSE");
             r.set_sec_types("1,2");
             r.set_fields("symbol,sec_level");
         }),
         [](vxdata::Data& d) { d.get_instruments("SHSE,SZSE", "1,2", "symbol,sec_level")->release(); }},
        {"instruments all null", method::kGetInstruments, expect<fapi::GetInstrumentsReq>([](auto&) {}),
         [](vxdata::Data& d) { d.get_instruments(nullptr, nullptr, nullptr)->release(); }},
        {"instruments with every field", method::kGetInstruments,
         expect<fapi::GetInstrumentsReq>([](auto& r) {
             // This case calls the flat _get_instruments directly, which also takes symbols, names
             // and the two skip flags that the member overload leaves out.
             r.set_symbols("s");
             r.set_exchanges("e");
             r.set_sec_types("t");
             r.set_names("n");
             r.set_skip_suspended(true);
             r.set_skip_st(true);
             r.set_fields("f");
         }),
         [](vxdata::Data&) { _get_instruments("s", "e", "t", "n", true, true, "f")->release(); }},
        {"history instruments", method::kGetHistoryInstruments,
         expect<fapi::GetHistoryInstrumentsReq>([](auto& r) {
             r.set_symbols("SHSE.600000");
             r.set_fields("symbol");
             // The call passes symbols, start, end and then fields, while the request is filled
             // here in a different order; only the field values matter.
             r.set_start_date("2024-01-01");
             r.set_end_date("2024-01-31");
         }),
         [](vxdata::Data& d) {
             d.get_history_instruments("SHSE.600000", "2024-01-01", "2024-01-31", "symbol")->release();
         }},
        {"instrument infos", method::kGetInstrumentInfos,
         expect<fapi::GetInstrumentInfosReq>([](auto& r) {
             r.set_symbols("s");
             r.set_exchanges("e");
             r.set_sec_types("t");
             r.set_names("n");
             r.set_fields("f");
         }),
         [](vxdata::Data& d) { d.get_instrumentinfos("s", "e", "t", "n", "f")->release(); }},
        {"instrument infos with nulls", method::kGetInstrumentInfos,
         expect<fapi::GetInstrumentInfosReq>([](auto& r) { r.set_names("n"); }),
         [](vxdata::Data& d) { d.get_instrumentinfos(nullptr, nullptr, nullptr, "n", nullptr)->release(); }},
        {"constituents", method::kGetConstituents,
         expect<fapi::GetConstituentsReq>([](auto& r) {
             r.set_index("SHSE.000300");
             // A single constituents date is sent as both the start and the end date.
             r.set_start_date("2024-01-02");
             r.set_end_date("2024-01-02");
         }),
         [](vxdata::Data& d) { d.get_constituents("SHSE.000300", "2024-01-02")->release(); }},
        {"constituents without date or index", method::kGetConstituents,
         expect<fapi::GetConstituentsReq>([](auto&) {}),
         [](vxdata::Data& d) { d.get_constituents(nullptr, nullptr)->release(); }},
        {"dividends", method::kGetDividends,
         expect<fapi::GetDividendsReq>([](auto& r) {
             r.set_symbol("SHSE.600000");
             r.set_start_date("2020-01-01");
             r.set_end_date("2024-01-01");
         }),
         [](vxdata::Data& d) { d.get_dividend("SHSE.600000", "2020-01-01", "2024-01-01")->release(); }},
        {"continuous contracts", method::kGetContinuousContracts,
         expect<fapi::GetContinuousContractsReq>([](auto& r) {
             // A null start date leaves start_date unset, so only csymbol and end_date appear.
             r.set_csymbol("SHFE.RB");
             r.set_end_date("2024-01-01");
         }),
         [](vxdata::Data& d) { d.get_continuous_contracts("SHFE.RB", nullptr, "2024-01-01")->release(); }},
        {"fundamentals", method::kGetFundamentals,
         expect<fapi::GetFundamentalsReq>([](auto& r) {
             r.set_table("trading_derivative_indicator");
             r.set_fields("PETTM,PB");
             r.set_filter("PB>1");
             r.set_symbols("SHSE.600000");
             r.set_start_date("2024-01-01");
             r.set_end_date("2024-01-31");
             r.set_order_by("-PB");
             r.set_limit(100);
         }),
         [](vxdata::Data& d) {
             // Argument order is table, symbols, start, end, fields, filter, order_by, limit,
             // unlike the request's field order.
             d.get_fundamentals("trading_derivative_indicator", "SHSE.600000", "2024-01-01", "2024-01-31",
                                "PETTM,PB", "PB>1", "-PB", 100)
                 ->release();
         }},
        {"fundamentals limit 0 and nulls", method::kGetFundamentals,
         expect<fapi::GetFundamentalsReq>([](auto& r) { r.set_table("t"); }),
         [](vxdata::Data& d) {
             // With every optional argument null and the limit 0, only the table reaches the
             // request.
             d.get_fundamentals("t", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0)->release();
         }},
        {"fundamentals n", method::kGetFundamentalsN,
         expect<fapi::GetFundamentalsNReq>([](auto& r) {
             r.set_table("t");
             r.set_symbols("SHSE.600000");
             r.set_end_date("2024-01-31");
             r.set_fields("PB");
             r.set_count(5);
             r.set_filter("x");
             r.set_order_by("y");
         }),
         [](vxdata::Data& d) {
             d.get_fundamentals_n("t", "SHSE.600000", "2024-01-31", "PB", 5, "x", "y")->release();
         }},
        {"fundamentals n count 0", method::kGetFundamentalsN,
         expect<fapi::GetFundamentalsNReq>([](auto& r) { r.set_table("t"); }),
         [](vxdata::Data& d) {
             // A count of 0 is not sent, like a limit of 0.
             d.get_fundamentals_n("t", nullptr, nullptr, nullptr, 0, nullptr, nullptr)->release();
         }},
        {"industry", method::kGetIndustry, expect<fapi::GetIndustryReq>([](auto& r) { r.set_code("J66"); }),
         [](vxdata::Data& d) { d.get_industry("J66")->release(); }},
        {"industry null", method::kGetIndustry, expect<fapi::GetIndustryReq>([](auto&) {}),
         [](vxdata::Data& d) { d.get_industry(nullptr)->release(); }},
        {"concept", method::kGetConcept, expect<fapi::GetConceptReq>([](auto& r) { r.set_code("AI"); }),
         [](vxdata::Data& d) { d.get_concept("AI")->release(); }},
        {"trading dates", method::kGetTradingDates,
         expect<fapi::GetTradingDatesReq>([](auto& r) {
             r.set_exchange("SHSE");
             r.set_start_date("2024-01-01");
             r.set_end_date("2024-01-31");
         }),
         [](vxdata::Data& d) { d.get_trading_dates("SHSE", "2024-01-01", "2024-01-31")->release(); }},
        {"trading dates all null", method::kGetTradingDates, expect<fapi::GetTradingDatesReq>([](auto&) {}),
         [](vxdata::Data& d) { d.get_trading_dates(nullptr, nullptr, nullptr)->release(); }},
        {"previous trading date", method::kGetPreviousTradingDate,
         expect<fapi::GetPreviousTradingDateReq>([](auto& r) {
             r.set_exchange("SHSE");
             r.set_date("2024-01-02");
         }),
         [](vxdata::Data& d) {
             // Only the request is checked here, so the status and the buffer are ignored.
             char date[LEN_ISO_DATATIME];
             d.get_previous_trading_date("SHSE", "2024-01-02", date);
         }},
        {"next trading date", method::kGetNextTradingDate,
         expect<fapi::GetNextTradingDateReq>([](auto& r) { r.set_date("2024-01-02"); }),
         [](vxdata::Data& d) {
             char date[LEN_ISO_DATATIME];
             // A null exchange leaves only the date in the request.
             d.get_next_trading_date(nullptr, "2024-01-02", date);
         }},
    };
}

TEST_F(FundamentalQueries, RequestsCarryTheNonNullParameters) {
    for (const RequestCase& c : request_cases()) {
        SCOPED_TRACE(c.name);
        // Clearing first makes the single-call check count this case's call alone.
        server_.clear_calls();
        c.call(data_);
        auto calls = server_.calls(c.method);
        ASSERT_EQ(calls.size(), 1u);
        auto expected = c.expected();
        // New() gives an empty message of the expected request's own type, so one parse works for
        // every case.
        std::unique_ptr<google::protobuf::Message> sent(expected->New());
        ASSERT_TRUE(calls[0].parse_request(sent.get()));
        // The text comparison gives a readable difference on failure; the byte comparison checks
        // the exact encoding.
        EXPECT_EQ(sent->DebugString(), expected->DebugString());
        EXPECT_EQ(calls[0].request, expected->SerializeAsString());
        EXPECT_EQ(calls[0].metadata_value("authorization"), "bearer fundamental-token");
    }
}

TEST_F(FundamentalQueries, InstrumentsBecomeRowsWithTheCursorOnTheFirst) {
    data::api::Instruments reply;
    for (const char* symbol : {"SHSE.600000", "SHSE.600001", "SZSE.000001"}) {
        data::api::Instrument* item = reply.add_data();
        item->set_symbol(symbol);
        // 10.5 is exact in a float, so the real and text reads can be compared exactly.
        item->set_settle_price(10.5f);
        item->mutable_created_at()->set_seconds(1704124800);
    }
    // Only the third item loses its timestamp, to show how a missing timestamp is rendered.
    reply.mutable_data(2)->clear_created_at();
    server_.push_reply(method::kGetInstruments, Reply::ok(reply));
    vxdata::DataSet* ds = data_.get_instruments("SHSE", nullptr, nullptr);
    ASSERT_EQ(ds->status(), 0);
    std::vector<std::string> symbols;
    // The cursor starts on the first row and is_end turns true after the last one.
    for (; !ds->is_end(); ds->next()) {
        symbols.push_back(ds->get_string("symbol"));
        // Text reads of a float give six decimals, and the integer read of 10.5 gives 10.
        EXPECT_STREQ(ds->get_string("settle_price"), "10.500000");
        EXPECT_EQ(ds->get_real("settle_price"), 10.5);
        EXPECT_EQ(ds->get_integer("settle_price"), 10);
    }
    EXPECT_EQ(symbols, (std::vector<std::string>{"SHSE.600000", "SHSE.600001", "SZSE.000001"}));
    const std::string text = ds->debug_string();
    // One line per row, with 13 "name: value" pairs in each line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 3 * 13);
    // The cleared created_at of the third row prints as 0.
    EXPECT_NE(text.find("created_at: 0, "), std::string::npos);
    ds->release();
}

// Rows come from the first data element's map only, one row per entry with symbol and weight; the
// second element's member does not appear.
TEST_F(FundamentalQueries, ConstituentsGiveRowsOfTheFirstElementOnly) {
    data::api::Constituents reply;
    (*reply.add_data()->mutable_constituents())["SHSE.600000"] = 0.5f;
    (*reply.mutable_data(0)->mutable_constituents())["SZSE.000001"] = 0.25f;
    (*reply.add_data()->mutable_constituents())["SHSE.601988"] = 1.0f;
    server_.push_reply(method::kGetConstituents, Reply::ok(reply));
    vxdata::DataSet* ds = data_.get_constituents("SHSE.000300", "2024-01-02");
    ASSERT_EQ(ds->status(), 0);
    std::vector<std::string> rows;
    for (; !ds->is_end(); ds->next())
        rows.push_back(std::string(ds->get_string("symbol")) + " " + ds->get_string("weight"));
    // Sorted because protobuf map iteration order is unspecified.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"SHSE.600000 0.500000", "SZSE.000001 0.250000"}));
    ds->release();
}

// Entries of the fields map become columns named by their keys, next to symbol, pub_date and
// end_date.
TEST_F(FundamentalQueries, FundamentalsListFieldColumnsByName) {
    fapi::GetFundamentalsRsp reply;
    auto* item = reply.add_data();
    item->set_symbol("SHSE.600000");
    item->mutable_pub_date()->set_seconds(1700000000);
    item->mutable_end_date()->set_seconds(1690000000);
    (*item->mutable_fields())["pe"] = 5.5f;
    (*item->mutable_fields())["pb"] = 0.75f;
    // The reply is queued for GetFundamentalsN, whose rows use the same item form as
    // GetFundamentalsRsp.
    server_.push_reply(method::kGetFundamentalsN, Reply::ok(reply));
    vxdata::DataSet* ds = data_.get_fundamentals_n("t", "SHSE.600000", nullptr, "pe,pb", 1, nullptr, nullptr);
    ASSERT_EQ(ds->status(), 0);
    // Columns print in name order with ", " after each, and every row ends in "\r\n".
    EXPECT_STREQ(ds->debug_string(),
                 "end_date: 1690000000, pb: 0.750000, pe: 5.500000, pub_date: 1700000000, symbol: SHSE.600000, \r\n");
    EXPECT_EQ(ds->get_long_integer("pub_date"), 1700000000);
    ds->release();
}

// With no reply queued the server answers empty, which is success with no rows. A text read past
// the end gives "" rather than null.
TEST_F(FundamentalQueries, EmptyRepliesGiveSuccessWithoutRows) {
    vxdata::DataSet* ds = data_.get_dividend("SHSE.600000", nullptr, nullptr);
    EXPECT_EQ(ds->status(), 0);
    EXPECT_TRUE(ds->is_end());
    EXPECT_STREQ(ds->get_string("symbol"), "");
    ds->release();
    vxdata::DataArray<char[32]>* members = data_.get_concept("none");
    EXPECT_EQ(members->status(), 0);
    EXPECT_EQ(members->count(), 0);
    // An empty list has a null data pointer, not a pointer to zero slots.
    EXPECT_EQ(members->data(), nullptr);
    members->release();
}

TEST_F(FundamentalQueries, AFailedCallGivesItsCodeAfterFiveAttempts) {
    // A handler answers every attempt, so each retry fails the same way.
    server_.set_handler(method::kGetContinuousContracts, [](const vxstandin::RecordedCall&) {
        return Reply::status(grpc::StatusCode::UNAVAILABLE, "down");
    });
    vxdata::DataSet* ds = data_.get_continuous_contracts("SHFE.RB", nullptr, nullptr);
    // Reset right after the call so that later calls get default replies again.
    server_.reset_handler(method::kGetContinuousContracts);
    EXPECT_EQ(ds->status(), 1017);
    EXPECT_TRUE(ds->is_end());
    EXPECT_STREQ(ds->debug_string(), "");
    // Five calls in all: the first attempt and four retries before the code is given.
    EXPECT_EQ(server_.call_count(method::kGetContinuousContracts), 5u);
    ds->release();

    // One failing reply is queued per attempt, so no retry falls through to a default reply.
    server_.push_replies(method::kGetIndustry,
                          std::vector<Reply>(5, Reply::status(grpc::StatusCode::UNAUTHENTICATED)));
    vxdata::DataArray<char[32]>* members = data_.get_industry("J66");
    // UNAUTHENTICATED gives 1000, while UNAVAILABLE above gave 1017.
    EXPECT_EQ(members->status(), 1000);
    EXPECT_EQ(members->data(), nullptr);
    members->release();
}

TEST_F(FundamentalQueries, MemberSymbolsFillZeroedSlotsInReplyOrder) {
    fapi::GetIndustryRsp reply;
    for (const char* symbol : {"SZSE.000001", "SHSE.600000", "SHSE.601988"}) reply.add_symbols(symbol);
    server_.push_reply(method::kGetIndustry, Reply::ok(reply));
    vxdata::DataArray<char[32]>* members = data_.get_industry("J66");
    ASSERT_EQ(members->status(), 0);
    ASSERT_EQ(members->count(), 3);
    const char zeros[32] = {};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(*members->at(i), reply.symbols(i).c_str());
        // Each symbol is 11 characters, so bytes 11 to 31 of its 32-byte slot (21 bytes) must all
        // be zero: the NUL and the padding.
        EXPECT_EQ(std::memcmp(*members->at(i) + 11, zeros, 21), 0);
    }
    // Slots are contiguous: slot 2 starts 2 × 32 = 64 bytes after the first.
    EXPECT_EQ(reinterpret_cast<char*>(members->at(2)) - reinterpret_cast<char*>(members->data()), 64);
    members->release();
}

TEST_F(FundamentalQueries, ASymbolTooLongForItsSlotGives1012) {
    fapi::GetConceptRsp reply;
    reply.add_symbols("SHSE.600000");
    // 32 characters leave no room for the NUL in a 32-byte slot. That gives 1012 and drops the
    // whole list, including the symbol that fit.
    reply.add_symbols(std::string(32, 'X'));
    server_.push_reply(method::kGetConcept, Reply::ok(reply));
    vxdata::DataArray<char[32]>* members = data_.get_concept("AI");
    EXPECT_EQ(members->status(), 1012);
    EXPECT_EQ(members->count(), 0);
    EXPECT_EQ(members->data(), nullptr);
    members->release();
}

TEST_F(FundamentalQueries, TradingDatesAreShownInUtcPlus8) {
    fapi::GetTradingDatesRsp reply;
    // Shown in UTC+8, 16:00 UTC becomes 2024-01-02 00:00:00; the next value is one day later.
    reply.add_dates()->set_seconds(1704124800);  // 2024-01-01 16:00:00 UTC
    reply.add_dates()->set_seconds(1704211200);
    server_.push_reply(method::kGetTradingDates, Reply::ok(reply));
    vxdata::DataArray<char[36]>* dates = data_.get_trading_dates("SHSE", "2024-01-01", "2024-01-05");
    ASSERT_EQ(dates->status(), 0);
    ASSERT_EQ(dates->count(), 2);
    EXPECT_STREQ(*dates->at(0), "2024-01-02 00:00:00");
    EXPECT_STREQ(*dates->at(1), "2024-01-03 00:00:00");
    // The 19-character date leaves 36 − 19 = 17 trailing bytes in each slot, all zero.
    const char zeros[36 - 19] = {};
    EXPECT_EQ(std::memcmp(*dates->at(1) + 19, zeros, sizeof zeros), 0);
    dates->release();
}

TEST_F(FundamentalQueries, SingleDateQueriesWriteOnlyOnSuccess) {
    struct Case {
        const char* name;
        Reply reply;
        int expected_status;
        const char* expected_text;  // nullptr: buffer untouched
    };
    fapi::GetPreviousTradingDateRsp date;
    date.mutable_date()->set_seconds(1704124800);
    fapi::GetPreviousTradingDateRsp five_digit_year;
    // A five-digit year does not fit the date form, so the query gives 1012 and writes nothing.
    five_digit_year.mutable_date()->set_seconds(253402300800LL);  // 10000-01-01 UTC
    // An empty reply means second 0, shown as 1970-01-01 08:00:00 in UTC+8 with status 0.
    // INVALID_ARGUMENT gives 1017, like UNAVAILABLE.
    const Case cases[] = {
        {"date", Reply::ok(date), 0, "2024-01-02 00:00:00"},
        {"no date", Reply::empty(), 0, "1970-01-01 08:00:00"},
        {"five-digit year", Reply::ok(five_digit_year), 1012, nullptr},
        {"refused", Reply::status(grpc::StatusCode::INVALID_ARGUMENT), 1017, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases succeed on their first attempt and leave four queued replies, which must
        // not reach this case.
        server_.clear_replies();
        // Five copies give every retry the same reply.
        server_.push_replies(method::kGetPreviousTradingDate, std::vector<Reply>(5, c.reply));
        char buffer[LEN_ISO_DATATIME];
        // Filling with 'Z' exposes any write, even a partial one.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(data_.get_previous_trading_date("SHSE", "2024-01-03", buffer), c.expected_status);
        if (c.expected_text != nullptr) {
            EXPECT_STREQ(buffer, c.expected_text);
        } else {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'Z'));
        }
    }
}

TEST_F(FundamentalQueries, NextTradingDateReadsItsOwnReply) {
    fapi::GetNextTradingDateRsp reply;
    reply.mutable_date()->set_seconds(1704211200);
    server_.push_reply(method::kGetNextTradingDate, Reply::ok(reply));
    // 20 bytes hold the 19-character date and its NUL.
    char buffer[20];
    EXPECT_EQ(data_.get_next_trading_date("SHSE", "2024-01-02", buffer), 0);
    EXPECT_STREQ(buffer, "2024-01-03 00:00:00");
}

// The flat functions hand back the reply they parsed themselves, so a reply
// the class interface cannot read is made here by a flat function of the
// test's own.
int unreadable_reply(const void*, int, void** out, int* out_len) {
    // Static, so the pointer stays valid after the function returns.
    static char garbage[] = "\xff\xff\xff\xff";
    *out = garbage;
    *out_len = 4;
    return 0;
}

// Each of the three query helpers turns an unparseable reply into 1012: no rows, a null list and
// an untouched date buffer.
TEST(ReplyParsing, AnUnreadableReplyGives1012AndNoRows) {
    data::api::Instruments any_request;
    // The request is never read by unreadable_reply, so any message serves as the request.
    vxdata::DataSet* ds =
        cxx_query::data_set_query<data::api::Instruments>(unreadable_reply, any_request, copy_instruments_to_ds);
    EXPECT_EQ(ds->status(), 1012);
    EXPECT_TRUE(ds->is_end());
    ds->release();

    auto* list = cxx_query::text_list_query<32, fapi::GetIndustryRsp>(
        "test", unreadable_reply, any_request, [](const fapi::GetIndustryRsp&, std::vector<std::string>&) {
            return true;
        });
    EXPECT_EQ(list->status(), 1012);
    EXPECT_EQ(list->data(), nullptr);
    list->release();

    char buffer[20];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(cxx_query::single_date_query<fapi::GetNextTradingDateRsp>(unreadable_reply, any_request, buffer),
              1012);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'Z'));
}

}  // namespace
