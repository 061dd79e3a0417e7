// Process-wide state of the class interface, its event callback and the
// shape every query method shares.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>
#include <google/protobuf/message.h>

#include "data_convert_cxx.h"
#include "data_set.h"
#include "log.h"
#include "time_convert.h"
#include "vxdata_cxx.h"

// The query lock: every query method of vxdata::Data holds it exclusively
// from its flat call until its result has left the result buffer. Taken by
// nothing else and always first: the flat call made under it takes the
// library's own locks, and nothing that holds one of those takes this one.
// Never destroyed (vxcxxsdk.cpp).
extern boost::shared_mutex& g_cxx_mutex;

// The SDK version the class interface reports.
extern const char g_cxx_sdk_version[];

// The receiver of live events: the most recently constructed vxdata::Data,
// or null when there is none or it has been destroyed.
extern std::atomic<vxdata::Data*> g_strategy;

// The C event callback installed by every vxdata::Data constructor: turns
// one event into one call of an event method of the receiver.
void onData(const char* type, void* data, int len);

// The instruments query with every request field of its own.
vxdata::DataSet* _get_instruments(const char* symbols, const char* exchanges, const char* sec_types,
                                  const char* names, bool skip_suspended, bool skip_st, const char* fields);

namespace cxx_query {

// The class interface's own code for a reply that arrived but cannot be
// read or handed over.
constexpr int kReplyUnreadable = 1012;

// The single-date queries write the 19-character date text and its NUL.
constexpr size_t kOutputDateSize = 20;

// Holds g_cxx_mutex exclusively for its lifetime. Neither taking nor
// releasing it throws (only the forced unwinding of a cancelled thread
// passes).
class CQueryLock {
public:
    CQueryLock();
    ~CQueryLock();
    CQueryLock(const CQueryLock&) = delete;
    CQueryLock& operator=(const CQueryLock&) = delete;

private:
    bool held_ = false;
};

// A flat byte-message function: serialised request in, serialised reply out.
using FlatMessageFn = int (*)(const void* req, int req_len, void** out, int* out_len);

template <typename Message>
bool parse_reply(Message& message, const void* bytes, int len) {
    if (len < 0 || (bytes == nullptr && len > 0)) return false;
    return message.ParseFromArray(bytes, len);
}

// One record query: the flat call `call(&records, &count)` under the query
// lock, the records copied into a new result.
template <typename Record, typename Call>
vxdata::DataArray<Record>* record_query(Call call) {
    CQueryLock lock;
    Record* records = nullptr;
    int count = 0;
    const int status = call(&records, &count);
    owned_result<CDataArrayImp<Record>> result(new CDataArrayImp<Record>(status));
    if (status == 0) {
        if (count < 0 || (records == nullptr && count > 0)) count = 0;
        result->assign(copy_records(records, count), count);
    }
    return result.release();
}

// One flat byte-message call under the lock already held: the request's
// bytes in, the status out, the reply parsed into `reply` on status 0.
// Returns the flat status, or kReplyUnreadable when the reply does not parse.
template <typename Reply>
int call_fundamental(FlatMessageFn flat, std::string& request, Reply& reply) {
    void* reply_bytes = nullptr;
    int reply_len = 0;
    const int status = flat(request.data(), static_cast<int>(request.size()), &reply_bytes, &reply_len);
    if (status != 0) return status;
    return parse_reply(reply, reply_bytes, reply_len) ? 0 : kReplyUnreadable;
}

// A DataSet query: the request serialised before the lock, one flat call
// under it, the reply converted into a new set.
template <typename Reply, typename Convert>
vxdata::DataSet* data_set_query(FlatMessageFn flat, const google::protobuf::Message& request, Convert convert) {
    std::string bytes = request.SerializeAsString();
    CQueryLock lock;
    Reply reply;
    const int status = call_fundamental(flat, bytes, reply);
    owned_result<CDataSetImp> result(new CDataSetImp);
    result->set_status(status);
    if (status == 0) convert(reply, result.get());
    return result.release();
}

// A list query into N-byte text slots: `to_list(reply, texts)` turns the
// reply into texts, false when it cannot. A reply that cannot be read or
// turned into texts, or a text too long for its slot, gives kReplyUnreadable
// and no elements.
template <size_t N, typename Reply, typename ToList>
vxdata::DataArray<char[N]>* text_list_query(const char* what, FlatMessageFn flat,
                                            const google::protobuf::Message& request, ToList to_list) {
    std::string bytes = request.SerializeAsString();
    CQueryLock lock;
    Reply reply;
    const int status = call_fundamental(flat, bytes, reply);
    owned_result<CDataArrayImp<char[N]>> result(new CDataArrayImp<char[N]>(status));
    if (status == 0) {
        std::vector<std::string> texts;
        if (!to_list(reply, texts)) {
            log_errorf("%s: the reply holds a value that cannot be shown", what);
            result->set_status(kReplyUnreadable);
        } else if (!fill_text_slots<N>(texts, result.get())) {
            log_errorf("%s: a reply text does not fit in %zu bytes", what, N);
            result->set_status(kReplyUnreadable);
        }
    }
    return result.release();
}

// The previous or next trading date: the date text goes into the caller's
// buffer only when the query succeeded and the text fits.
template <typename Reply>
int single_date_query(FlatMessageFn flat, const google::protobuf::Message& request, char* output_date) {
    std::string bytes = request.SerializeAsString();
    CQueryLock lock;
    Reply reply;
    const int status = call_fundamental(flat, bytes, reply);
    if (status != 0) return status;
    const std::string date = utc2str(reply.date().seconds());
    if (output_date == nullptr || date.empty() || date.size() >= kOutputDateSize) return kReplyUnreadable;
    std::memcpy(output_date, date.c_str(), date.size() + 1);
    return 0;
}

}  // namespace cxx_query
