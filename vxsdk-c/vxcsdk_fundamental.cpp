// The fundamental queries: a serialised request in, the serialised reply out,
// up to five attempts each, all through one cached fundamental stub.
#include <atomic>

#include "data.pb.h"
#include "fundamental.service.grpc.pb.h"
#include "query_memory.h"
#include "vxcsdk.h"
#include "vxcsdk_query.h"

namespace {

using fundamental::api::FundamentalService;

// Returned when a fundamental call or the writing of its reply fails; run_query also gets it as
// the failure code of the whole query.
constexpr int kFundamentalCallFailed = 1017;
// Returned before any call is made when an output pointer is null or the request pointer and
// length disagree.
constexpr int kBadRequest = 1011;

// Starts null and is shared by every thread; cached_data_stub and cached_data_stub_entry both read
// it, so the stub and its channel come from the same cached entry.
std::atomic<const CDataStub<FundamentalService::Stub>*> g_fundamental_service{nullptr};

// One attempt: parse the request, one call, the reply into the result buffer;
// both messages live in the calling thread's reply arena.
template <class Request, class Reply>
int fundamental_attempt(const char* name, const void* req, int req_len, void** out,
                        int* out_len) {
    // Both messages are made in the scope's arena, so they are released when the attempt returns,
    // on every path out of it.
    CReplyArenaScope scope;
    Request* request = scope.make<Request>();
    // A request that does not parse returns its code here, before anything goes over the network.
    int rc = parse_request(req, req_len, *request);
    if (rc != 0) return rc;
    Reply* reply = scope.make<Reply>();
    // The channel getter is passed as a function, so the channel is looked up only when the call
    // is made; any failure of the call itself comes back as 1017.
    rc = make_call(&get_fundamental_channel, kFundamentalServicePrefix, name, *request, *reply,
                   kFundamentalCallFailed);
    if (rc != 0) return rc;
    // The reply is serialised into the calling thread's result buffer, and its start and length go
    // to out and out_len.
    return write_reply(*reply, out, out_len, kFundamentalCallFailed);
}

using Attempt = int (*)(const void*, int, void**, int*);

// Checks the arguments once, then hands the attempt to run_query, which repeats it through
// with_attempts.
int fundamental_query(const char* name, Attempt attempt, const void* req, int req_len, void** out,
                      int* out_len) {
    if (out == nullptr || out_len == nullptr) return kBadRequest;
    // A negative length is rejected, and a null request passes only with length 0: (nullptr, 0)
    // goes on, while (nullptr, 5) returns 1011.
    if (req_len < 0 || (req == nullptr && req_len > 0)) return kBadRequest;
    // Each repeat parses and calls again from the start, because the arena of the previous attempt
    // is already gone.
    return run_query(name, kFundamentalCallFailed, [&] {
        return with_attempts([&] { return attempt(req, req_len, out, out_len); });
    });
}

}  // namespace

FundamentalService::Stub* get_fundamental_service(int& rc) {
    // rc carries the code of the lookup of "ds-fundamental-rpc" in the shared cache.
    return cached_data_stub(g_fundamental_service, "ds-fundamental-rpc", rc);
}

grpc::ChannelInterface* get_fundamental_channel(int& rc) {
    // Reads the same cache entry as get_fundamental_service, so the stub and the channel match; a
    // failed lookup gives a null entry, rc set and a null channel.
    const auto* entry = cached_data_stub_entry(g_fundamental_service, "ds-fundamental-rpc", rc);
    return entry == nullptr ? nullptr : entry->channel;
}

// One attempt function _<name> and its flat function vxi_<name> per method.
#define VXDATA_FUNDAMENTAL_QUERY(name, Rpc, Request, Reply)                                        \
    static int _##name(const void* req, int req_len, void** out, int* out_len) {                   \
        return fundamental_attempt<Request, Reply>(#Rpc, req, req_len, out, out_len);              \
    }                                                                                              \
    extern "C" VXDATA_API int vxi_##name(const void* req, int req_len, void** out, int* out_len) { \
        return fundamental_query(#Rpc, &_##name, req, req_len, out, out_len);                      \
    }

namespace fa = fundamental::api;
namespace da = data::api;

// Each line defines an attempt function _<name> and an exported vxi_<name>; the second argument
// becomes the method name as text, and a reply type may be shared, as GetFundamentalsN replies
// with GetFundamentalsRsp.
VXDATA_FUNDAMENTAL_QUERY(get_next_trading_date, GetNextTradingDate, fa::GetNextTradingDateReq,
                         fa::GetNextTradingDateRsp)
VXDATA_FUNDAMENTAL_QUERY(get_previous_trading_date, GetPreviousTradingDate,
                         fa::GetPreviousTradingDateReq, fa::GetPreviousTradingDateRsp)
VXDATA_FUNDAMENTAL_QUERY(get_trading_dates, GetTradingDates, fa::GetTradingDatesReq,
                         fa::GetTradingDatesRsp)
VXDATA_FUNDAMENTAL_QUERY(get_concept, GetConcept, fa::GetConceptReq, fa::GetConceptRsp)
VXDATA_FUNDAMENTAL_QUERY(get_industry, GetIndustry, fa::GetIndustryReq, fa::GetIndustryRsp)
VXDATA_FUNDAMENTAL_QUERY(get_sector, GetSector, fa::GetSectorReq, fa::GetSectorRsp)
VXDATA_FUNDAMENTAL_QUERY(get_fundamentals, GetFundamentals, fa::GetFundamentalsReq,
                         fa::GetFundamentalsRsp)
VXDATA_FUNDAMENTAL_QUERY(get_fundamentals_n, GetFundamentalsN, fa::GetFundamentalsNReq,
                         fa::GetFundamentalsRsp)
VXDATA_FUNDAMENTAL_QUERY(get_constituents, GetConstituents, fa::GetConstituentsReq,
                         da::Constituents)
VXDATA_FUNDAMENTAL_QUERY(get_continuous_contracts, GetContinuousContracts,
                         fa::GetContinuousContractsReq, da::ContinuousContracts)
VXDATA_FUNDAMENTAL_QUERY(get_dividends, GetDividends, fa::GetDividendsReq, da::Dividends)
VXDATA_FUNDAMENTAL_QUERY(get_dividends_snapshot, GetDividendsSnapshot, fa::GetDividendsSnapshotReq,
                         da::Dividends)
VXDATA_FUNDAMENTAL_QUERY(get_instruments, GetInstruments, fa::GetInstrumentsReq, da::Instruments)
VXDATA_FUNDAMENTAL_QUERY(get_history_instruments, GetHistoryInstruments,
                         fa::GetHistoryInstrumentsReq, da::Instruments)
VXDATA_FUNDAMENTAL_QUERY(get_instrumentInfos, GetInstrumentInfos, fa::GetInstrumentInfosReq,
                         da::InstrumentInfos)
VXDATA_FUNDAMENTAL_QUERY(get_fuzzy_match_instrumentInfos, GetFuzzyMatchInstrumentInfos,
                         fa::GetFuzzyMatchInstrumentInfosReq, da::InstrumentInfos)

#undef VXDATA_FUNDAMENTAL_QUERY
