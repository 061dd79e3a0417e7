// History and current queries: records or serialised replies from the history
// service.
#include <cstddef>
#include <string>

#include "config.h"
#include "data.pb.h"
#include "data_convert.h"
#include "history.service.grpc.pb.h"
#include "query_memory.h"
#include "vxcsdk.h"
#include "vxcsdk_query.h"

namespace {

using history::api::HistoryService;

constexpr int kHistoryCallFailed = 1014;
constexpr int kBadRequest = 1011;
constexpr int kNoServerList = 1010;

// Converts every element of a Ticks or Bars reply into consecutive records at
// the start of the result buffer.
template <class Record, class List, class Message>
int write_records(const List& reply, void (*convert)(const Message&, Record&), Record** out,
                  int* count) {
    const int n = reply.data_size();
    char* space = reserve_result_space(static_cast<std::size_t>(n) * sizeof(Record));
    if (space == nullptr) return kHistoryCallFailed;
    Record* records = reinterpret_cast<Record*>(space);
    for (int i = 0; i < n; ++i) convert(reply.data(i), records[i]);
    *out = records;
    *count = n;
    return 0;
}

// One call of a record history function: discovery check, one attempt, the
// reply parsed into the scope's arena.
template <class Request, class List, class Record, class Message>
int record_query(CReplyArenaScope& scope, const char* name,
                 grpc::Status (HistoryService::Stub::*rpc)(grpc::ClientContext*, const Request&,
                                                           List*),
                 const Request& request, void (*convert)(const Message&, Record&), Record** out,
                 int* count) {
    if (g_config.query_data_service_addr() != 0) return kNoServerList;
    List* reply = scope.make<List>();
    const int rc = make_call(&get_history_service, rpc, name, request, *reply, kHistoryCallFailed);
    if (rc != 0) return rc;
    return write_records(*reply, convert, out, count);
}

// One attempt of a byte-message history function.
template <class Request, class List>
int pb_attempt(const char* name,
               grpc::Status (HistoryService::Stub::*rpc)(grpc::ClientContext*, const Request&,
                                                         List*),
               bool check_discovery, const void* req, int req_len, void** out, int* out_len) {
    CReplyArenaScope scope;
    if (check_discovery && g_config.query_data_service_addr() != 0) return kNoServerList;
    Request* request = scope.make<Request>();
    int rc = parse_request(req, req_len, *request);
    if (rc != 0) return rc;
    List* reply = scope.make<List>();
    rc = make_call(&get_history_service, rpc, name, *request, *reply, kHistoryCallFailed);
    if (rc != 0) return rc;
    return write_reply(*reply, out, out_len, kHistoryCallFailed);
}

int _history_ticks_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryTicksReq, data::api::Ticks>(
        "GetHistoryTicks", &HistoryService::Stub::GetHistoryTicks, false, req, req_len, out,
        out_len);
}

int _history_bars_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryBarsReq, data::api::Bars>(
        "GetHistoryBars", &HistoryService::Stub::GetHistoryBars, false, req, req_len, out, out_len);
}

int _history_ticks_n_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryTicksNReq, data::api::Ticks>(
        "GetHistoryTicksN", &HistoryService::Stub::GetHistoryTicksN, true, req, req_len, out,
        out_len);
}

int _history_bars_n_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryBarsNReq, data::api::Bars>(
        "GetHistoryBarsN", &HistoryService::Stub::GetHistoryBarsN, true, req, req_len, out,
        out_len);
}

// One attempt of the current-ticks call, the reply left in ticks.
int _current(CReplyArenaScope& scope, const char* symbols, const char* fields,
             data::api::Ticks& ticks) {
    if (g_config.query_data_service_addr() != 0) return kNoServerList;
    auto* request = scope.make<history::api::GetCurrentTicksReq>();
    request->set_symbols(symbols);
    request->set_fields(fields);
    ticks.Clear();
    return make_call(&get_history_service, &HistoryService::Stub::GetCurrentTicks,
                     "GetCurrentTicks", *request, ticks, kHistoryCallFailed);
}

// The current ticks of symbols, made in the scope's arena; null with rc set
// when every attempt failed.
data::api::Ticks* current_ticks(CReplyArenaScope& scope, const char* symbols, const char* fields,
                                int& rc) {
    auto* ticks = scope.make<data::api::Ticks>();
    rc = with_attempts([&] { return _current(scope, symbols, fields, *ticks); });
    return rc == 0 ? ticks : nullptr;
}

using PbAttempt = int (*)(const void*, int, void**, int*);

int pb_query(const char* name, PbAttempt attempt, const void* req, int req_len, void** out,
             int* out_len) {
    if (out == nullptr || out_len == nullptr) return kBadRequest;
    if (req_len < 0 || (req == nullptr && req_len > 0)) return kBadRequest;
    return run_query(name, kHistoryCallFailed, [&] {
        return with_attempts([&] { return attempt(req, req_len, out, out_len); });
    });
}

}  // namespace

extern "C" {

VXDATA_API int vxi_history_ticks(const char* symbols, const char* start_time, const char* end_time,
                                 bool skip_suspended, const char* fill_missing, int adjust,
                                 Tick** out, int* count) {
    if (!symbols || !start_time || !end_time || !out || !count) return kBadRequest;
    return run_query("GetHistoryTicks", kHistoryCallFailed, [&] {
        CReplyArenaScope scope;
        auto* request = scope.make<history::api::GetHistoryTicksReq>();
        request->set_symbols(symbols);
        request->set_start_time(start_time);
        request->set_end_time(end_time);
        request->set_skip_suspended(skip_suspended);
        if (fill_missing) request->set_fill_missing(fill_missing);
        request->set_adjust(adjust);
        return record_query(scope, "GetHistoryTicks", &HistoryService::Stub::GetHistoryTicks,
                            *request, &copy_msg_to_tick, out, count);
    });
}

VXDATA_API int vxi_history_bars(const char* symbols, const char* frequency, const char* start_time,
                                const char* end_time, bool skip_suspended, const char* fill_missing,
                                int adjust, Bar** out, int* count) {
    if (!symbols || !frequency || !start_time || !end_time || !out || !count) return kBadRequest;
    return run_query("GetHistoryBars", kHistoryCallFailed, [&] {
        CReplyArenaScope scope;
        auto* request = scope.make<history::api::GetHistoryBarsReq>();
        request->set_symbols(symbols);
        request->set_frequency(frequency);
        request->set_start_time(start_time);
        request->set_end_time(end_time);
        request->set_skip_suspended(skip_suspended);
        if (fill_missing) request->set_fill_missing(fill_missing);
        request->set_adjust(adjust);
        return record_query(scope, "GetHistoryBars", &HistoryService::Stub::GetHistoryBars,
                            *request, &copy_msg_to_bar, out, count);
    });
}

VXDATA_API int vxi_history_ticks_n(const char* symbol, int count, const char* end_time,
                                   bool skip_suspended, const char* fill_missing, int adjust,
                                   Tick** out, int* out_count) {
    if (!symbol || !out || !out_count) return kBadRequest;
    return run_query("GetHistoryTicksN", kHistoryCallFailed, [&] {
        CReplyArenaScope scope;
        auto* request = scope.make<history::api::GetHistoryTicksNReq>();
        request->set_symbol(symbol);
        request->set_count(count);
        if (end_time) request->set_end_time(end_time);
        request->set_skip_suspended(skip_suspended);
        if (fill_missing) request->set_fill_missing(fill_missing);
        request->set_adjust(adjust);
        return record_query(scope, "GetHistoryTicksN", &HistoryService::Stub::GetHistoryTicksN,
                            *request, &copy_msg_to_tick, out, out_count);
    });
}

VXDATA_API int vxi_history_bars_n(const char* symbol, const char* frequency, int count,
                                  const char* end_time, bool skip_suspended,
                                  const char* fill_missing, int adjust, Bar** out, int* out_count) {
    if (!symbol || !frequency || !out || !out_count) return kBadRequest;
    return run_query("GetHistoryBarsN", kHistoryCallFailed, [&] {
        CReplyArenaScope scope;
        auto* request = scope.make<history::api::GetHistoryBarsNReq>();
        request->set_symbol(symbol);
        request->set_frequency(frequency);
        request->set_count(count);
        if (end_time) request->set_end_time(end_time);
        request->set_skip_suspended(skip_suspended);
        if (fill_missing) request->set_fill_missing(fill_missing);
        request->set_adjust(adjust);
        return record_query(scope, "GetHistoryBarsN", &HistoryService::Stub::GetHistoryBarsN,
                            *request, &copy_msg_to_bar, out, out_count);
    });
}

VXDATA_API int vxi_history_ticks_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_query("GetHistoryTicks", &_history_ticks_pb, req, req_len, out, out_len);
}

VXDATA_API int vxi_history_bars_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_query("GetHistoryBars", &_history_bars_pb, req, req_len, out, out_len);
}

VXDATA_API int vxi_history_ticks_n_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_query("GetHistoryTicksN", &_history_ticks_n_pb, req, req_len, out, out_len);
}

VXDATA_API int vxi_history_bars_n_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_query("GetHistoryBarsN", &_history_bars_n_pb, req, req_len, out, out_len);
}

VXDATA_API int vxi_current_pb(const char* symbols, const char* fields, void** out, int* out_len) {
    if (!symbols || !fields || !out || !out_len) return kBadRequest;
    return run_query("GetCurrentTicks", kHistoryCallFailed, [&] {
        CReplyArenaScope scope;
        int rc = 0;
        const data::api::Ticks* ticks = current_ticks(scope, symbols, fields, rc);
        if (ticks == nullptr) return rc;
        return write_reply(*ticks, out, out_len, kHistoryCallFailed);
    });
}

VXDATA_API int vxi_current(const char* symbols, Tick** out, int* count) {
    if (!symbols || !out || !count) return kBadRequest;
    return run_query("GetCurrentTicks", kHistoryCallFailed, [&] {
        CReplyArenaScope scope;
        int rc = 0;
        const data::api::Ticks* ticks = current_ticks(scope, symbols, "", rc);
        if (ticks == nullptr) return rc;
        return write_records(*ticks, &copy_msg_to_tick, out, count);
    });
}

}  // extern "C"
