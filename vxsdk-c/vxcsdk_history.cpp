// History and current queries: records or serialised replies from the history
// service.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "data.pb.h"
#include "data_convert.h"
#include "history.service.grpc.pb.h"
#include "query_memory.h"
#include "vxcsdk.h"
#include "vxcsdk_query.h"

namespace {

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

// ---- Records straight from the wire form of a reply ----------------------------
// A Ticks or Bars reply is read element by element: each element is parsed
// on its own into one reused message and converted into its record, so that
// a reply needs no memory beyond its records and the bytes received.

using google::protobuf::internal::WireFormatLite;

// Tag of the field "data" (1, length-delimited) of Ticks and Bars.
constexpr std::uint32_t kDataTag = 0x0a;

// The elements of a reply in wire form; -1 when the wire form is broken.
int count_elements(grpc::ByteBuffer& reply) {
    grpc::ProtoBufferReader reader(&reply);
    google::protobuf::io::CodedInputStream in(&reader);
    int n = 0;
    for (std::uint32_t tag; (tag = in.ReadTag()) != 0;) {
        if (tag == kDataTag) ++n;
        if (!WireFormatLite::SkipField(&in, tag)) return -1;
    }
    return in.ConsumedEntireMessage() && reader.status().ok() ? n : -1;
}

// Parses the n elements of a reply into records; false when one does not
// parse (the records are then incomplete).
template <class Message, class Record>
bool convert_elements(grpc::ByteBuffer& reply, void (*convert)(const Message&, Record&),
                      Record* records, int n) {
    grpc::ProtoBufferReader reader(&reply);
    google::protobuf::io::CodedInputStream in(&reader);
    Message element;  // reused: it keeps what its fields allocated
    std::string bytes;
    int i = 0;
    for (std::uint32_t tag; (tag = in.ReadTag()) != 0;) {
        if (tag != kDataTag) {
            if (!WireFormatLite::SkipField(&in, tag)) return false;
            continue;
        }
        std::uint32_t length = 0;
        if (i == n || !in.ReadVarint32(&length) ||
            !in.ReadString(&bytes, static_cast<int>(length)) ||
            !element.ParsePartialFromString(bytes)) {
            return false;
        }
        convert(element, records[i++]);
    }
    return i == n;
}

// A reply that does not parse is a failed call, as for the other queries.
int reply_does_not_parse(const char* name) {
    return _catch_error(name, reply_does_not_parse_status(), kHistoryCallFailed);
}

template <class Message, class Record>
int write_records_from_wire(const char* name, grpc::ByteBuffer& reply,
                            void (*convert)(const Message&, Record&), Record** out, int* count) {
    const int n = count_elements(reply);
    if (n < 0) return reply_does_not_parse(name);
    char* space = reserve_result_space(static_cast<std::size_t>(n) * sizeof(Record));
    if (space == nullptr) return kHistoryCallFailed;
    Record* records = reinterpret_cast<Record*>(space);
    if (!convert_elements(reply, convert, records, n)) return reply_does_not_parse(name);
    *out = records;
    *count = n;
    return 0;
}

// The discovery check of a query: 0, VXDATA_CUT_SHORT when the caller's idle
// hook cut the discovery short, else 1010 whatever the discovery's code.
int check_discovery() {
    const int rc = g_config.query_data_service_addr();
    return rc == 0 || rc == VXDATA_CUT_SHORT ? rc : kNoServerList;
}

// One call of a record history function: discovery check, one attempt of the
// history method `rpc`, the reply converted from its wire form.
template <class Request, class Record, class Message>
int record_query(const char* rpc, const Request& request, void (*convert)(const Message&, Record&),
                 Record** out, int* count) {
    if (const int rc = check_discovery()) return rc;
    return call_data_service(&get_history_channel, kHistoryServicePrefix, rpc, request,
                             kHistoryCallFailed, [&](grpc::ByteBuffer& reply) {
                                 return write_records_from_wire(rpc, reply, convert, out, count);
                             });
}

// One attempt of a byte-message history function: both messages live in the
// calling thread's reply arena.
template <class Request, class List>
int pb_attempt(const char* name, bool discovery_first, const void* req, int req_len, void** out,
               int* out_len) {
    CReplyArenaScope scope;
    if (discovery_first) {
        if (const int rc = check_discovery()) return rc;
    }
    Request* request = scope.make<Request>();
    int rc = parse_request(req, req_len, *request);
    if (rc != 0) return rc;
    List* reply = scope.make<List>();
    rc = make_call(&get_history_channel, kHistoryServicePrefix, name, *request, *reply,
                   kHistoryCallFailed);
    if (rc != 0) return rc;
    return write_reply(*reply, out, out_len, kHistoryCallFailed);
}

int _history_ticks_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryTicksReq, data::api::Ticks>(
        "GetHistoryTicks", false, req, req_len, out, out_len);
}

int _history_bars_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryBarsReq, data::api::Bars>(
        "GetHistoryBars", false, req, req_len, out, out_len);
}

int _history_ticks_n_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryTicksNReq, data::api::Ticks>(
        "GetHistoryTicksN", true, req, req_len, out, out_len);
}

int _history_bars_n_pb(const void* req, int req_len, void** out, int* out_len) {
    return pb_attempt<history::api::GetHistoryBarsNReq, data::api::Bars>(
        "GetHistoryBarsN", true, req, req_len, out, out_len);
}

// One attempt of the current-ticks call, the reply left in ticks.
int _current(CReplyArenaScope& scope, const char* symbols, const char* fields,
             data::api::Ticks& ticks) {
    if (const int rc = check_discovery()) return rc;
    auto* request = scope.make<history::api::GetCurrentTicksReq>();
    request->set_symbols(symbols);
    request->set_fields(fields);
    ticks.Clear();
    return make_call(&get_history_channel, kHistoryServicePrefix, "GetCurrentTicks", *request,
                     ticks, kHistoryCallFailed);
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
        history::api::GetHistoryTicksReq request;
        request.set_symbols(symbols);
        request.set_start_time(start_time);
        request.set_end_time(end_time);
        request.set_skip_suspended(skip_suspended);
        if (fill_missing) request.set_fill_missing(fill_missing);
        request.set_adjust(adjust);
        return record_query("GetHistoryTicks", request, &copy_msg_to_tick, out, count);
    });
}

VXDATA_API int vxi_history_bars(const char* symbols, const char* frequency, const char* start_time,
                                const char* end_time, bool skip_suspended, const char* fill_missing,
                                int adjust, Bar** out, int* count) {
    if (!symbols || !frequency || !start_time || !end_time || !out || !count) return kBadRequest;
    return run_query("GetHistoryBars", kHistoryCallFailed, [&] {
        history::api::GetHistoryBarsReq request;
        request.set_symbols(symbols);
        request.set_frequency(frequency);
        request.set_start_time(start_time);
        request.set_end_time(end_time);
        request.set_skip_suspended(skip_suspended);
        if (fill_missing) request.set_fill_missing(fill_missing);
        request.set_adjust(adjust);
        return record_query("GetHistoryBars", request, &copy_msg_to_bar, out, count);
    });
}

VXDATA_API int vxi_history_ticks_n(const char* symbol, int count, const char* end_time,
                                   bool skip_suspended, const char* fill_missing, int adjust,
                                   Tick** out, int* out_count) {
    if (!symbol || !out || !out_count) return kBadRequest;
    return run_query("GetHistoryTicksN", kHistoryCallFailed, [&] {
        history::api::GetHistoryTicksNReq request;
        request.set_symbol(symbol);
        request.set_count(count);
        if (end_time) request.set_end_time(end_time);
        request.set_skip_suspended(skip_suspended);
        if (fill_missing) request.set_fill_missing(fill_missing);
        request.set_adjust(adjust);
        return record_query("GetHistoryTicksN", request, &copy_msg_to_tick, out, out_count);
    });
}

VXDATA_API int vxi_history_bars_n(const char* symbol, const char* frequency, int count,
                                  const char* end_time, bool skip_suspended,
                                  const char* fill_missing, int adjust, Bar** out, int* out_count) {
    if (!symbol || !frequency || !out || !out_count) return kBadRequest;
    return run_query("GetHistoryBarsN", kHistoryCallFailed, [&] {
        history::api::GetHistoryBarsNReq request;
        request.set_symbol(symbol);
        request.set_frequency(frequency);
        request.set_count(count);
        if (end_time) request.set_end_time(end_time);
        request.set_skip_suspended(skip_suspended);
        if (fill_missing) request.set_fill_missing(fill_missing);
        request.set_adjust(adjust);
        return record_query("GetHistoryBarsN", request, &copy_msg_to_bar, out, out_count);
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
