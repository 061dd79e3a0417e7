/*
 * Turns service replies into the class interface's results. Each copy_*_to_ds converter hands
 * fill_data_set a row count and a lambda that writes one reply item into one row. Every value is
 * stored as text by the *_text helpers, and CDataSetImp's getters parse it back. The *_to_ls
 * converters instead replace the content of a string list. The explicit instantiations below
 * provide the CDataArrayImp code that the header's extern declarations keep out of other
 * translation units.
 */
#include "data_convert_cxx.h"

#include "time_convert.h"

template class CDataArrayImp<Tick>;
template class CDataArrayImp<Bar>;
template class CDataArrayImp<char[32]>;
template class CDataArrayImp<char[36]>;

// Plain decimal with a leading minus for negatives, which strtol and strtoll in CDataSetImp read
// back whole.
std::string int32_text(int32_t value) { return std::to_string(value); }

std::string int64_text(int64_t value) { return std::to_string(value); }

// std::to_string(double) prints "%f" into a buffer sized for the largest
// double, so no value is cut.
std::string real_text(double value) { return std::to_string(value); }

// Only the seconds count is kept and the nanoseconds are dropped, so a stamp of 12 s and 900000000
// ns gives "12"; an unset stamp gives "0".
std::string time_text(const google::protobuf::Timestamp& stamp) { return int64_text(stamp.seconds()); }

namespace {

using Row = CDataSetImp::Row;

// A column already in the row keeps its first value.
void put(Row& row, std::string column, std::string value) { row.emplace(std::move(column), std::move(value)); }

}  // namespace

void copy_instruments_to_ds(const data::api::Instruments& reply, CDataSetImp* ds) {
    // The lambda captures the reply by reference, which is fine because fill_data_set calls it
    // synchronously, for i from 0 to data_size()-1, before it returns.
    fill_data_set(ds, reply.data_size(), [&reply](int i, Row& row) {
        const data::api::Instrument& item = reply.data(i);
        put(row, "symbol", item.symbol());
        put(row, "sec_level", int32_text(item.sec_level()));
        put(row, "is_suspended", int32_text(item.is_suspended()));
        put(row, "multiplier", real_text(item.multiplier()));
        put(row, "margin_ratio", real_text(item.margin_ratio()));
        put(row, "settle_price", real_text(item.settle_price()));
        put(row, "position", int64_text(item.position()));
        put(row, "pre_close", real_text(item.pre_close()));
        put(row, "pre_settle", real_text(item.pre_settle()));
        put(row, "upper_limit", real_text(item.upper_limit()));
        put(row, "lower_limit", real_text(item.lower_limit()));
        put(row, "adj_factor", real_text(item.adj_factor()));
        put(row, "created_at", time_text(item.created_at()));
    });
}

void copy_instrument_infos_to_ds(const data::api::InstrumentInfos& reply, CDataSetImp* ds) {
    fill_data_set(ds, reply.data_size(), [&reply](int i, Row& row) {
        const data::api::InstrumentInfo& item = reply.data(i);
        put(row, "symbol", item.symbol());
        put(row, "sec_type", int32_text(item.sec_type()));
        put(row, "exchange", item.exchange());
        put(row, "sec_id", item.sec_id());
        put(row, "sec_name", item.sec_name());
        put(row, "price_tick", real_text(item.price_tick()));
        put(row, "listed_date", time_text(item.listed_date()));
        put(row, "delisted_date", time_text(item.delisted_date()));
    });
}

// Only the first element is read: it holds the index's weights on the asked
// date, one row per map entry in the map's own order.
void copy_constituents_to_ds(const data::api::Constituents& reply, CDataSetImp* ds) {
    // data(0) is read below, so a reply without elements is handled first; the call still empties
    // the rows, which leaves the set at its end.
    if (reply.data_size() == 0) {
        fill_data_set(ds, 0, [](int, Row&) {});
        return;
    }
    const auto& weights = reply.data(0).constituents();
    auto entry = weights.begin();
    // The row index is ignored and the iterator moves on once per call. This gives one map entry
    // per row only because fill_data_set calls the lambda exactly weights.size() times, in row
    // order: with two entries, row 0 gets begin() and row 1 its successor.
    fill_data_set(ds, static_cast<int>(weights.size()), [&entry](int, Row& row) {
        put(row, "symbol", entry->first);
        put(row, "weight", real_text(entry->second));
        ++entry;
    });
}

void copy_dividends_to_ds(const data::api::Dividends& reply, CDataSetImp* ds) {
    fill_data_set(ds, reply.data_size(), [&reply](int i, Row& row) {
        const data::api::Dividend& item = reply.data(i);
        put(row, "symbol", item.symbol());
        put(row, "cash_div", real_text(item.cash_div()));
        put(row, "share_div_ratio", real_text(item.share_div_ratio()));
        put(row, "share_trans_ratio", real_text(item.share_trans_ratio()));
        put(row, "allotment_ratio", real_text(item.allotment_ratio()));
        put(row, "created_at", time_text(item.created_at()));
    });
}

void copy_continuous_contracts_to_ds(const data::api::ContinuousContracts& reply, CDataSetImp* ds) {
    fill_data_set(ds, reply.data_size(), [&reply](int i, Row& row) {
        const data::api::ContinuousContract& item = reply.data(i);
        put(row, "symbol", item.symbol());
        put(row, "created_at", time_text(item.created_at()));
    });
}

// The three fixed columns go in first, so a field named like one of them
// does not replace it.
void copy_fundamentals_rsp_to_ds(const fundamental::api::GetFundamentalsRsp& reply, CDataSetImp* ds) {
    fill_data_set(ds, reply.data_size(), [&reply](int i, Row& row) {
        const fundamental::api::GetFundamentalsRsp::Fundamental& item = reply.data(i);
        put(row, "symbol", item.symbol());
        put(row, "pub_date", time_text(item.pub_date()));
        put(row, "end_date", time_text(item.end_date()));
        // Each field becomes a column named after it, so rows of one reply can have different
        // columns; a column that a row lacks reads as empty text, or 0 through the numeric
        // getters.
        for (const auto& [field, value] : item.fields()) put(row, field, real_text(value));
    });
}

void copy_industry_rsp_to_ds(const fundamental::api::GetIndustryRsp& reply, CDataSetImp* ds) {
    // The same symbols as copy_industry_rsp_to_ls, here as one row each with a single symbol
    // column.
    fill_data_set(ds, reply.symbols_size(),
                  [&reply](int i, Row& row) { put(row, "symbol", reply.symbols(i)); });
}

void copy_tradeingdate_rsp_to_ls(const fundamental::api::GetTradingDatesRsp& reply,
                                 std::vector<std::string>& dates) {
    // Cleared first, so no earlier content survives; reserving the known count avoids regrowth.
    dates.clear();
    dates.reserve(static_cast<size_t>(reply.dates_size()));
    // Only each date's seconds go to utc2str; the nanoseconds are not used.
    for (const google::protobuf::Timestamp& date : reply.dates()) dates.push_back(utc2str(date.seconds()));
}

void copy_industry_rsp_to_ls(const fundamental::api::GetIndustryRsp& reply, std::vector<std::string>& symbols) {
    // assign replaces the whole content, and an empty reply leaves an empty list.
    symbols.assign(reply.symbols().begin(), reply.symbols().end());
}

void copy_concept_rsp_to_ls(const fundamental::api::GetConceptRsp& reply, std::vector<std::string>& symbols) {
    symbols.assign(reply.symbols().begin(), reply.symbols().end());
}
