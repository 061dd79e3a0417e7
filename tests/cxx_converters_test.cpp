// Converters from the fundamental service's replies to DataSet rows, text
// lists and DataArray slots.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_convert_cxx.h"

namespace {

// Sets only the seconds; nanos stay 0.
void stamp(google::protobuf::Timestamp* t, int64_t seconds) { t->set_seconds(seconds); }

// Runs one converter on a fresh set and returns its debug text. The set is freed through
// release(), not delete. In that text each row lists its columns sorted by name as "name: value, "
// and ends with "\r\n".
template <typename Reply>
std::string rows_of(const Reply& reply, void (*convert)(const Reply&, CDataSetImp*)) {
    CDataSetImp* ds = new CDataSetImp;
    convert(reply, ds);
    std::string text = ds->debug_string();
    ds->release();
    return text;
}

// Every element gets all thirteen columns, even when only its symbol is set, with zeros for the
// rest. Reals print with six decimals and integers plainly, so multiplier, set from 1, shows
// 1.000000.
TEST(Converters, InstrumentsGiveThirteenColumnsPerElement) {
    data::api::Instruments reply;
    data::api::Instrument* a = reply.add_data();
    a->set_symbol("SHSE.600000");
    a->set_sec_level(1);
    a->set_is_suspended(0);
    a->set_multiplier(1);
    a->set_margin_ratio(0.25);
    a->set_settle_price(10.5f);
    a->set_position(123456789012LL);
    a->set_pre_close(9.75f);
    a->set_pre_settle(10.25f);
    a->set_upper_limit(11.5);
    a->set_lower_limit(8.5);
    a->set_adj_factor(1.5);
    stamp(a->mutable_created_at(), 1700000000);
    // Set only to show that the nested info is not turned into columns.
    a->mutable_info()->set_sec_name("not copied");
    reply.add_data()->set_symbol("SZSE.000001");  // no created_at: 0
    EXPECT_EQ(rows_of(reply, copy_instruments_to_ds),
              "adj_factor: 1.500000, created_at: 1700000000, is_suspended: 0, lower_limit: 8.500000, "
              "margin_ratio: 0.250000, multiplier: 1.000000, position: 123456789012, pre_close: 9.750000, "
              "pre_settle: 10.250000, sec_level: 1, settle_price: 10.500000, symbol: SHSE.600000, "
              "upper_limit: 11.500000, \r\n"
              "adj_factor: 0.000000, created_at: 0, is_suspended: 0, lower_limit: 0.000000, "
              "margin_ratio: 0.000000, multiplier: 0.000000, position: 0, pre_close: 0.000000, "
              "pre_settle: 0.000000, sec_level: 0, settle_price: 0.000000, symbol: SZSE.000001, "
              "upper_limit: 0.000000, \r\n");
}

// The UTF-8 name is copied unchanged, sec_abbr is absent from the row, and the unset delisted_date
// prints 0.
TEST(Converters, InstrumentInfosLeaveTheAbbreviationOut) {
    data::api::InstrumentInfos reply;
    data::api::InstrumentInfo* a = reply.add_data();
    a->set_symbol("SHSE.600000");
    a->set_sec_type(1);
    a->set_exchange("SHSE");
    a->set_sec_id("600000");
    a->set_sec_name("浦发银行");
    a->set_sec_abbr("PFYH");
    a->set_price_tick(0.01);
    stamp(a->mutable_listed_date(), 941558400);
    EXPECT_EQ(rows_of(reply, copy_instrument_infos_to_ds),
              "delisted_date: 0, exchange: SHSE, listed_date: 941558400, price_tick: 0.010000, "
              "sec_id: 600000, sec_name: 浦发银行, sec_type: 1, symbol: SHSE.600000, \r\n");
}

// allotment_price is set to 7 but does not appear among the columns.
TEST(Converters, DividendsLeaveTheAllotmentPriceOut) {
    data::api::Dividends reply;
    data::api::Dividend* a = reply.add_data();
    a->set_symbol("SHSE.600000");
    a->set_cash_div(0.5);
    a->set_share_div_ratio(0.1);
    a->set_share_trans_ratio(0.2);
    a->set_allotment_ratio(0.3);
    a->set_allotment_price(7);
    stamp(a->mutable_created_at(), 1600000000);
    EXPECT_EQ(rows_of(reply, copy_dividends_to_ds),
              "allotment_ratio: 0.300000, cash_div: 0.500000, created_at: 1600000000, share_div_ratio: 0.100000, "
              "share_trans_ratio: 0.200000, symbol: SHSE.600000, \r\n");
}

TEST(Converters, ContinuousContractsGiveSymbolAndTime) {
    data::api::ContinuousContracts reply;
    reply.add_data()->set_symbol("SHFE.rb2405");
    stamp(reply.mutable_data(0)->mutable_created_at(), 1700000000);
    reply.add_data()->set_symbol("SHFE.rb2410");
    // The second contract has no created_at, so its row shows 0.
    EXPECT_EQ(rows_of(reply, copy_continuous_contracts_to_ds),
              "created_at: 1700000000, symbol: SHFE.rb2405, \r\ncreated_at: 0, symbol: SHFE.rb2410, \r\n");
}

// Only data(0)'s map becomes rows, one per entry with symbol and a six-decimal weight, so
// SHSE.601988 from the second element is absent.
TEST(Converters, ConstituentsReadTheFirstElementOnly) {
    data::api::Constituents reply;
    auto& first = *reply.add_data()->mutable_constituents();
    first["SHSE.600000"] = 0.5f;
    first["SZSE.000001"] = 0.25f;
    (*reply.add_data()->mutable_constituents())["SHSE.601988"] = 1.0f;

    CDataSetImp* ds = new CDataSetImp;
    copy_constituents_to_ds(reply, ds);
    // The rows follow the map's own order: compare them as a set.
    std::vector<std::string> rows;
    for (; !ds->is_end(); ds->next())
        rows.push_back(std::string(ds->get_string("symbol")) + "=" + ds->get_string("weight"));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"SHSE.600000=0.500000", "SZSE.000001=0.250000"}));
    ds->release();
}

TEST(Converters, ConstituentsWithoutEntriesGiveNoRows) {
    // Both no elements and one element with an empty map give an empty set, without error.
    for (int elements : {0, 1}) {
        data::api::Constituents reply;
        for (int i = 0; i < elements; ++i) reply.add_data();
        CDataSetImp* ds = new CDataSetImp;
        copy_constituents_to_ds(reply, ds);
        EXPECT_TRUE(ds->is_end());
        EXPECT_STREQ(ds->debug_string(), "");
        ds->release();
    }
}

// The fixed columns symbol, pub_date and end_date are filled before the map entries. Filling keeps
// a column's first value, so the map key "symbol" cannot replace the element's symbol. Map columns
// differ per row: the second row has roe only.
TEST(Converters, FundamentalsPutFixedColumnsFirstAndMapFieldsAfter) {
    fundamental::api::GetFundamentalsRsp reply;
    auto* a = reply.add_data();
    a->set_symbol("SHSE.600000");
    stamp(a->mutable_pub_date(), 1700000000);
    stamp(a->mutable_end_date(), 1690000000);
    (*a->mutable_fields())["pe"] = 5.5f;
    (*a->mutable_fields())["pb"] = 0.75f;
    (*a->mutable_fields())["symbol"] = 99.0f;  // must not replace the element's symbol
    auto* b = reply.add_data();
    b->set_symbol("SZSE.000001");
    (*b->mutable_fields())["roe"] = 0.125f;
    EXPECT_EQ(rows_of(reply, copy_fundamentals_rsp_to_ds),
              "end_date: 1690000000, pb: 0.750000, pe: 5.500000, pub_date: 1700000000, symbol: SHSE.600000, \r\n"
              "end_date: 0, pub_date: 0, roe: 0.125000, symbol: SZSE.000001, \r\n");
}

TEST(Converters, IndustryRowsHoldTheSymbol) {
    fundamental::api::GetIndustryRsp reply;
    reply.add_symbols("SHSE.600000");
    reply.add_symbols("SZSE.000001");
    // One row per symbol string, in reply order.
    EXPECT_EQ(rows_of(reply, copy_industry_rsp_to_ds), "symbol: SHSE.600000, \r\nsymbol: SZSE.000001, \r\n");
}

TEST(Converters, EmptyRepliesLeaveTheCursorBeforeTheFirstRow) {
    CDataSetImp* ds = new CDataSetImp;
    // With no rows the cursor starts before the first row and is already at the end.
    copy_instruments_to_ds(data::api::Instruments(), ds);
    EXPECT_TRUE(ds->is_end());
    ds->next();  // cursor -1 -> 0, still no row
    EXPECT_TRUE(ds->is_end());
    ds->release();
}

TEST(Converters, TradingDatesAreShownInUtcPlus8) {
    fundamental::api::GetTradingDatesRsp reply;
    stamp(reply.add_dates(), 1704124800);  // 2024-01-01 16:00:00 UTC
    stamp(reply.add_dates(), 0);
    std::vector<std::string> dates{"stale"};
    // The output list is cleared first: the "stale" entry is gone. Each time is shifted 8 hours,
    // so 0 becomes 1970-01-01 08:00:00.
    copy_tradeingdate_rsp_to_ls(reply, dates);
    EXPECT_EQ(dates, (std::vector<std::string>{"2024-01-02 00:00:00", "1970-01-01 08:00:00"}));
}

// Texts go into contiguous 32-byte slots: at(i) is data() plus i*32, so at(2) lies 64 bytes past
// at(0). A slot takes at most 31 characters and its terminator, and the unused bytes are zeroed.
TEST(TextSlots, TextsAreZeroFilledInTheirSlots) {
    CDataArrayImp<char[32]>* result = new CDataArrayImp<char[32]>(0);
    ASSERT_TRUE(fill_text_slots<32>({"SHSE.600000", "", std::string(31, 'x')}, result));
    ASSERT_EQ(result->count(), 3);
    EXPECT_EQ(static_cast<void*>(result->at(0)), static_cast<void*>(result->data()));
    EXPECT_EQ(reinterpret_cast<char*>(result->at(2)) - reinterpret_cast<char*>(result->at(0)), 64);
    EXPECT_STREQ(*result->at(0), "SHSE.600000");
    EXPECT_STREQ(*result->at(1), "");
    EXPECT_EQ(std::string(*result->at(2)), std::string(31, 'x'));
    const char zeros[32] = {};
    EXPECT_EQ(std::memcmp(*result->at(0) + 11, zeros, 32 - 11), 0);
    EXPECT_EQ(std::memcmp(*result->at(1), zeros, 32), 0);
    result->release();
}

// A 32-character text leaves no room for the terminator. The whole list is refused and no array is
// made, even though the first text would fit.
TEST(TextSlots, ATextTooLongForItsSlotIsRefusedWithoutWriting) {
    CDataArrayImp<char[32]>* result = new CDataArrayImp<char[32]>(0);
    EXPECT_FALSE(fill_text_slots<32>({"SHSE.600000", std::string(32, 'x')}, result));
    EXPECT_EQ(result->data(), nullptr);
    EXPECT_EQ(result->count(), 0);
    result->release();
}

TEST(TextSlots, AnEmptyListLeavesNoArray) {
    CDataArrayImp<char[36]>* result = new CDataArrayImp<char[36]>(0);
    // An empty list succeeds but allocates nothing, and at(0) then returns null.
    EXPECT_TRUE(fill_text_slots<36>({}, result));
    EXPECT_EQ(result->data(), nullptr);
    EXPECT_EQ(result->at(0), nullptr);
    EXPECT_EQ(result->count(), 0);
    result->release();
}

TEST(Records, ACopyIsNeverNullAndHoldsTheRecordsAsTheyWere) {
    Bar bars[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::snprintf(bars[i].symbol, sizeof bars[i].symbol, "S%d", i);
        bars[i].close = static_cast<float>(i);
    }
    // The records are copied byte for byte.
    Bar* copy = copy_records(bars, 3);
    EXPECT_EQ(std::memcmp(copy, bars, sizeof bars), 0);
    delete[] copy;
    // Even a null source with count 0 gives a non-null array, which must still be freed with
    // delete[].
    Bar* none = copy_records<Bar>(nullptr, 0);
    EXPECT_NE(none, nullptr);
    delete[] none;
}

}  // namespace
