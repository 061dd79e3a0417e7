// The class interface: vxdata::Data, its event dispatch and its queries.
#include "vxcxxsdk.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "vxcsdk.h"
#include "vxdata_csdk.h"

const char g_cxx_sdk_version[] = "3.0.6";
// Never destroyed (the rule for process-wide objects, vxcsdk.h): threads may
// wait for it, or hold it, while the process ends.
CNeverDestroyed<boost::shared_mutex> g_cxx_mutex_storage;
boost::shared_mutex& g_cxx_mutex = g_cxx_mutex_storage.object;
std::atomic<vxdata::Data*> g_strategy{nullptr};

using namespace cxx_query;

// A lock that cannot be taken lets the query run without it: each thread's
// results have memory of their own (query_memory.h), so the query still
// gets its own result. The forced unwinding of a thread cancelled while it
// waits goes on.
// A refused child of fork() takes no lock (a thread of the parent may have
// held it at the fork): its flat query refuses at once. Anywhere else the
// lock, held across a whole query, marks the process as one that uses the
// library, so that a fork on another thread never leaves it held in a child
// that is served.
CQueryLock::CQueryLock() {
    if (in_refused_child()) return;
    note_library_in_use();
    try {
        g_cxx_mutex.lock();
        held_ = true;
    } catch (...) {
        if (is_forced_unwinding()) throw;
        log_error("query lock: the class interface's query lock cannot be taken; the query runs without it");
    }
}

CQueryLock::~CQueryLock() {
    if (!held_) return;
    try {
        g_cxx_mutex.unlock();
    } catch (...) {
        // Nothing to do: the lock is never destroyed, so this does not happen.
    }
}

namespace {

// ---- event dispatch ------------------------------------------------------

// "code|message": the code is the text before the first "|" read by strtol,
// the message everything after it. No "|": no call.
void dispatch_error(vxdata::Data* receiver, const char* payload, int len) {
    if (payload == nullptr || len <= 0) return;
    const std::string text(payload, strnlen(payload, static_cast<size_t>(len)));
    const size_t bar = text.find('|');
    if (bar == std::string::npos) return;
    const std::string code_text = text.substr(0, bar);
    const std::string message = text.substr(bar + 1);
    const int code = static_cast<int>(std::strtol(code_text.c_str(), nullptr, 10));
    receiver->on_error(code, message.c_str());
}

void dispatch(vxdata::Data* receiver, const char* type, void* data, int len) {
    if (std::strcmp(type, "data.api.Tick") == 0) {
        if (data != nullptr) receiver->on_tick(static_cast<Tick*>(data));
    } else if (std::strcmp(type, "data.api.Bar") == 0) {
        if (data != nullptr) receiver->on_bar(static_cast<Bar*>(data));
    } else if (std::strcmp(type, "error") == 0) {
        dispatch_error(receiver, static_cast<const char*>(data), len);
    } else if (std::strcmp(type, "md-connected") == 0) {
        receiver->on_market_data_connected();
    } else if (std::strcmp(type, "md-disconnected") == 0) {
        receiver->on_market_data_disconnected();
    }
}

void register_receiver(vxdata::Data* receiver) {
    vxi_set_version(g_cxx_sdk_version, "c++", nullptr, nullptr);
    vxi_set_event_callback(onData);
    g_strategy.store(receiver, std::memory_order_release);
}

}  // namespace

// ---- event callback ------------------------------------------------------

// Reads the receiver once, so a receiver destroyed meanwhile is either not
// called at all or was still registered when the event began. An exception
// of an event method stops here: the polling loop goes on. Thread
// cancellation is let through, so a host may cancel its polling thread.
void onData(const char* type, void* data, int len) {
    vxdata::Data* receiver = g_strategy.load(std::memory_order_acquire);
    if (receiver == nullptr || type == nullptr) return;
    try {
        dispatch(receiver, type, data, len);
    } catch (const std::exception& e) {
        log_errorf("event method for %s threw: %s", type, e.what());
    } catch (...) {
        // The unwinding of a cancelled thread is no C++ exception (there is
        // no current exception): it must go on.
        if (is_forced_unwinding()) throw;
        log_errorf("event method for %s threw an unknown exception", type);
    }
}

namespace vxdata {

// ---- construction and events ---------------------------------------------

// A request's text field is set only from a parameter that is not null.

Data::Data() { register_receiver(this); }

Data::Data(const char* token) {
    vxi_set_token(token);
    register_receiver(this);
}

// Unregisters this object when it is still the receiver; a newer receiver
// stays registered.
Data::~Data() {
    Data* self = this;
    g_strategy.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void Data::on_tick(Tick*) {}
void Data::on_bar(Bar*) {}
void Data::on_error(int, const char*) {}
void Data::on_market_data_connected() {}
void Data::on_market_data_disconnected() {}

// ---- forwarding ----------------------------------------------------------

int Data::start() { return vxi_start(); }
int Data::stop() { return vxi_stop(); }
int Data::subscribe(const char* symbols, const char* frequency, bool unsubscribe_previous) {
    return vxi_subscribe(symbols, frequency, unsubscribe_previous);
}
int Data::unsubscribe(const char* symbols, const char* frequency) { return vxi_unsubscribe(symbols, frequency); }
int Data::set_token(const char* token) { return vxi_set_token(token); }
void Data::set_endpoint(const char* endpoint) { vxi_set_serv_addr(endpoint); }

// ---- record queries ------------------------------------------------------
// adjust_end_time has no place in the flat record functions: it is not sent.

DataArray<Tick>* Data::current(const char* symbols) {
    return record_query<Tick>([&](Tick** records, int* count) { return vxi_current(symbols, records, count); });
}

DataArray<Tick>* Data::history_ticks(const char* symbols, const char* start_time, const char* end_time,
                                     int adjust, const char* /*adjust_end_time*/, bool skip_suspended,
                                     const char* fill_missing) {
    return record_query<Tick>([&](Tick** records, int* count) {
        return vxi_history_ticks(symbols, start_time, end_time, skip_suspended, fill_missing, adjust, records,
                                 count);
    });
}

DataArray<Bar>* Data::history_bars(const char* symbols, const char* frequency, const char* start_time,
                                   const char* end_time, int adjust, const char* /*adjust_end_time*/,
                                   bool skip_suspended, const char* fill_missing) {
    return record_query<Bar>([&](Bar** records, int* count) {
        return vxi_history_bars(symbols, frequency, start_time, end_time, skip_suspended, fill_missing, adjust,
                                records, count);
    });
}

DataArray<Tick>* Data::history_ticks_n(const char* symbol, int count, const char* end_time, int adjust,
                                       const char* /*adjust_end_time*/, bool skip_suspended,
                                       const char* fill_missing) {
    return record_query<Tick>([&](Tick** records, int* out_count) {
        return vxi_history_ticks_n(symbol, count, end_time, skip_suspended, fill_missing, adjust, records,
                                   out_count);
    });
}

DataArray<Bar>* Data::history_bars_n(const char* symbol, const char* frequency, int count, const char* end_time,
                                     int adjust, const char* /*adjust_end_time*/, bool skip_suspended,
                                     const char* fill_missing) {
    return record_query<Bar>([&](Bar** records, int* out_count) {
        return vxi_history_bars_n(symbol, frequency, count, end_time, skip_suspended, fill_missing, adjust,
                                  records, out_count);
    });
}

// ---- calendar and category queries ---------------------------------------

DataArray<char[32]>* Data::get_industry(const char* code) {
    fundamental::api::GetIndustryReq request;
    if (code != nullptr) request.set_code(code);
    return text_list_query<LEN_DATA_SYMBOL, fundamental::api::GetIndustryRsp>(
        "GetIndustry", vxi_get_industry, request,
        [](const fundamental::api::GetIndustryRsp& reply, std::vector<std::string>& symbols) {
            copy_industry_rsp_to_ls(reply, symbols);
            return true;
        });
}

DataArray<char[32]>* Data::get_concept(const char* code) {
    fundamental::api::GetConceptReq request;
    if (code != nullptr) request.set_code(code);
    return text_list_query<LEN_DATA_SYMBOL, fundamental::api::GetConceptRsp>(
        "GetConcept", vxi_get_concept, request,
        [](const fundamental::api::GetConceptRsp& reply, std::vector<std::string>& symbols) {
            copy_concept_rsp_to_ls(reply, symbols);
            return true;
        });
}

DataArray<char[36]>* Data::get_trading_dates(const char* exchange, const char* start_date, const char* end_date) {
    fundamental::api::GetTradingDatesReq request;
    if (exchange != nullptr) request.set_exchange(exchange);
    if (start_date != nullptr) request.set_start_date(start_date);
    if (end_date != nullptr) request.set_end_date(end_date);
    return text_list_query<LEN_ISO_DATATIME, fundamental::api::GetTradingDatesRsp>(
        "GetTradingDates", vxi_get_trading_dates, request,
        [](const fundamental::api::GetTradingDatesRsp& reply, std::vector<std::string>& dates) {
            copy_tradeingdate_rsp_to_ls(reply, dates);
            // utc2str gives "" for a time whose year it cannot show.
            return std::none_of(dates.begin(), dates.end(), [](const std::string& d) { return d.empty(); });
        });
}

int Data::get_previous_trading_date(const char* exchange, const char* date, char* output_date) {
    fundamental::api::GetPreviousTradingDateReq request;
    if (exchange != nullptr) request.set_exchange(exchange);
    if (date != nullptr) request.set_date(date);
    return single_date_query<fundamental::api::GetPreviousTradingDateRsp>(vxi_get_previous_trading_date,
                                                                          request, output_date);
}

int Data::get_next_trading_date(const char* exchange, const char* date, char* output_date) {
    fundamental::api::GetNextTradingDateReq request;
    if (exchange != nullptr) request.set_exchange(exchange);
    if (date != nullptr) request.set_date(date);
    return single_date_query<fundamental::api::GetNextTradingDateRsp>(vxi_get_next_trading_date, request,
                                                                      output_date);
}

// ---- reference-data queries ----------------------------------------------

DataSet* Data::get_instruments(const char* exchanges, const char* sec_types, const char* fields) {
    return _get_instruments(nullptr, exchanges, sec_types, nullptr, false, false, fields);
}

DataSet* Data::get_history_instruments(const char* symbols, const char* start_date, const char* end_date,
                                       const char* fields) {
    using Req = fundamental::api::GetHistoryInstrumentsReq;
    Req request;
    if (symbols != nullptr) request.set_symbols(symbols);
    if (fields != nullptr) request.set_fields(fields);
    if (start_date != nullptr) request.set_start_date(start_date);
    if (end_date != nullptr) request.set_end_date(end_date);
    return data_set_query<data::api::Instruments>(vxi_get_history_instruments, request, copy_instruments_to_ds);
}

DataSet* Data::get_instrumentinfos(const char* symbols, const char* exchanges, const char* sec_types,
                                   const char* names, const char* fields) {
    using Req = fundamental::api::GetInstrumentInfosReq;
    Req request;
    if (symbols != nullptr) request.set_symbols(symbols);
    if (exchanges != nullptr) request.set_exchanges(exchanges);
    if (sec_types != nullptr) request.set_sec_types(sec_types);
    if (names != nullptr) request.set_names(names);
    if (fields != nullptr) request.set_fields(fields);
    return data_set_query<data::api::InstrumentInfos>(vxi_get_instrumentInfos, request,
                                                      copy_instrument_infos_to_ds);
}

DataSet* Data::get_constituents(const char* index, const char* trade_date) {
    using Req = fundamental::api::GetConstituentsReq;
    Req request;
    if (index != nullptr) request.set_index(index);
    if (trade_date != nullptr) {
        request.set_start_date(trade_date);
        request.set_end_date(trade_date);
    }
    return data_set_query<data::api::Constituents>(vxi_get_constituents, request, copy_constituents_to_ds);
}

DataSet* Data::get_dividend(const char* symbol, const char* start_date, const char* end_date) {
    using Req = fundamental::api::GetDividendsReq;
    Req request;
    if (symbol != nullptr) request.set_symbol(symbol);
    if (start_date != nullptr) request.set_start_date(start_date);
    if (end_date != nullptr) request.set_end_date(end_date);
    return data_set_query<data::api::Dividends>(vxi_get_dividends, request, copy_dividends_to_ds);
}

DataSet* Data::get_continuous_contracts(const char* csymbol, const char* start_date, const char* end_date) {
    using Req = fundamental::api::GetContinuousContractsReq;
    Req request;
    if (csymbol != nullptr) request.set_csymbol(csymbol);
    if (start_date != nullptr) request.set_start_date(start_date);
    if (end_date != nullptr) request.set_end_date(end_date);
    return data_set_query<data::api::ContinuousContracts>(vxi_get_continuous_contracts, request,
                                                          copy_continuous_contracts_to_ds);
}

// ---- fundamental tables --------------------------------------------------

DataSet* Data::get_fundamentals(const char* table, const char* symbols, const char* start_date,
                                const char* end_date, const char* fields, const char* filter,
                                const char* order_by, int limit) {
    using Req = fundamental::api::GetFundamentalsReq;
    Req request;
    if (table != nullptr) request.set_table(table);
    if (fields != nullptr) request.set_fields(fields);
    if (filter != nullptr) request.set_filter(filter);
    if (symbols != nullptr) request.set_symbols(symbols);
    if (start_date != nullptr) request.set_start_date(start_date);
    if (end_date != nullptr) request.set_end_date(end_date);
    if (order_by != nullptr) request.set_order_by(order_by);
    request.set_limit(limit);
    return data_set_query<fundamental::api::GetFundamentalsRsp>(vxi_get_fundamentals, request,
                                                                copy_fundamentals_rsp_to_ds);
}

DataSet* Data::get_fundamentals_n(const char* table, const char* symbols, const char* end_date,
                                  const char* fields, int count, const char* filter, const char* order_by) {
    using Req = fundamental::api::GetFundamentalsNReq;
    Req request;
    if (table != nullptr) request.set_table(table);
    if (fields != nullptr) request.set_fields(fields);
    if (filter != nullptr) request.set_filter(filter);
    if (symbols != nullptr) request.set_symbols(symbols);
    if (end_date != nullptr) request.set_end_date(end_date);
    if (order_by != nullptr) request.set_order_by(order_by);
    request.set_count(count);
    return data_set_query<fundamental::api::GetFundamentalsRsp>(vxi_get_fundamentals_n, request,
                                                                copy_fundamentals_rsp_to_ds);
}

}  // namespace vxdata

vxdata::DataSet* _get_instruments(const char* symbols, const char* exchanges, const char* sec_types,
                                  const char* names, bool skip_suspended, bool skip_st, const char* fields) {
    using Req = fundamental::api::GetInstrumentsReq;
    Req request;
    if (symbols != nullptr) request.set_symbols(symbols);
    if (exchanges != nullptr) request.set_exchanges(exchanges);
    if (sec_types != nullptr) request.set_sec_types(sec_types);
    if (names != nullptr) request.set_names(names);
    request.set_skip_suspended(skip_suspended);
    request.set_skip_st(skip_st);
    if (fields != nullptr) request.set_fields(fields);
    return data_set_query<data::api::Instruments>(vxi_get_instruments, request, copy_instruments_to_ds);
}
