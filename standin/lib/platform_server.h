// A stand-in for the platform's gRPC servers: discovery, history and
// fundamental services on one loopback port, answering what the user scripts
// and recording what every call carried.
//
// Typical use in a test:
//
//   vxstandin::PlatformServer server;
//   ASSERT_TRUE(server.start());                  // 127.0.0.1, port chosen now
//   vxi_set_serv_addr(server.address().c_str());  // discovery names -> server
//   server.set_service_address("ds-live-sub", "127.0.0.1:" + broker_port);
//   server.push_replies(vxstandin::method::kGetHistoryBars,
//                       {vxstandin::Reply::status(grpc::StatusCode::UNAVAILABLE),
//                        vxstandin::Reply::ok(bars)});
//   ... call the library ...
//   auto calls = server.calls(vxstandin::method::kGetHistoryBars);
//
// Every call runs through, in this order: the gate (if set), the next scripted
// reply of its method (if any), the method's handler. Without a handler of its
// own, GetServices answers from the service table and every other method of
// the three services answers OK with an empty reply; an unknown method answers
// UNIMPLEMENTED. Handlers run on a thread of their own per call, so a delayed
// reply holds up nothing else.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxstandin {

// Full gRPC method names served by PlatformServer.
namespace method {
inline constexpr const char kGetServices[] = "/discovery.api.DiscoveryService/GetServices";
inline constexpr const char kGetServiceNames[] = "/discovery.api.DiscoveryService/GetServiceNames";

inline constexpr const char kGetCurrentTicks[] = "/history.api.HistoryService/GetCurrentTicks";
inline constexpr const char kGetHistoryTicks[] = "/history.api.HistoryService/GetHistoryTicks";
inline constexpr const char kGetHistoryBars[] = "/history.api.HistoryService/GetHistoryBars";
inline constexpr const char kGetHistoryTicksN[] = "/history.api.HistoryService/GetHistoryTicksN";
inline constexpr const char kGetHistoryBarsN[] = "/history.api.HistoryService/GetHistoryBarsN";
inline constexpr const char kGetBenchmarkReturn[] =
    "/history.api.HistoryService/GetBenchmarkReturn";

#define VXSTANDIN_FUNDAMENTAL(name) "/fundamental.api.FundamentalService/" name
inline constexpr const char kGetFundamentals[] = VXSTANDIN_FUNDAMENTAL("GetFundamentals");
inline constexpr const char kGetFundamentalsN[] = VXSTANDIN_FUNDAMENTAL("GetFundamentalsN");
inline constexpr const char kGetInstrumentInfos[] = VXSTANDIN_FUNDAMENTAL("GetInstrumentInfos");
inline constexpr const char kGetFuzzyMatchInstrumentInfos[] =
    VXSTANDIN_FUNDAMENTAL("GetFuzzyMatchInstrumentInfos");
inline constexpr const char kGetInstruments[] = VXSTANDIN_FUNDAMENTAL("GetInstruments");
inline constexpr const char kGetHistoryInstruments[] =
    VXSTANDIN_FUNDAMENTAL("GetHistoryInstruments");
inline constexpr const char kGetConstituents[] = VXSTANDIN_FUNDAMENTAL("GetConstituents");
inline constexpr const char kGetSector[] = VXSTANDIN_FUNDAMENTAL("GetSector");
inline constexpr const char kGetIndustry[] = VXSTANDIN_FUNDAMENTAL("GetIndustry");
inline constexpr const char kGetConcept[] = VXSTANDIN_FUNDAMENTAL("GetConcept");
inline constexpr const char kGetTradingDates[] = VXSTANDIN_FUNDAMENTAL("GetTradingDates");
inline constexpr const char kGetPreviousTradingDate[] =
    VXSTANDIN_FUNDAMENTAL("GetPreviousTradingDate");
inline constexpr const char kGetNextTradingDate[] = VXSTANDIN_FUNDAMENTAL("GetNextTradingDate");
inline constexpr const char kGetDividends[] = VXSTANDIN_FUNDAMENTAL("GetDividends");
inline constexpr const char kGetDividendsSnapshot[] = VXSTANDIN_FUNDAMENTAL("GetDividendsSnapshot");
inline constexpr const char kGetContinuousContracts[] =
    VXSTANDIN_FUNDAMENTAL("GetContinuousContracts");
#undef VXSTANDIN_FUNDAMENTAL
}  // namespace method

// Every method above, discovery first, then history, then fundamental.
const std::vector<std::string>& served_methods();

// The nine names the library asks discovery for, in the order it asks.
const std::vector<std::string>& discovery_names();

// What one call carried, as the server saw it.
struct RecordedCall {
    std::string method;  // full method name
    // Metadata as gRPC's server hands it over: the caller's entries and gRPC's
    // own visible ones (such as "user-agent"), grouped by key in key order (the
    // server API keeps no other order); entries under one key keep theirs.
    std::vector<std::pair<std::string, std::string>> metadata;
    bool has_deadline = false;
    std::chrono::system_clock::time_point deadline;     // meaningful when has_deadline
    std::chrono::system_clock::time_point received_at;  // when the request had arrived
    std::string compression;  // "gzip" when the request message arrived compressed, else ""
    std::string request;      // the request message bytes, decompressed
    std::string peer;

    // Values of one metadata key, in the order received.
    std::vector<std::string> metadata_values(const std::string& key) const;
    // The first value of a key, or "" when absent.
    std::string metadata_value(const std::string& key) const;
    bool has_metadata(const std::string& key) const;
    // Deadline minus arrival time; a huge value when there is no deadline.
    std::chrono::milliseconds time_left_at_arrival() const;

    // Parses the request bytes into a message; false when they do not parse.
    bool parse_request(google::protobuf::Message* request_message) const;
};

// The answer to one call.
struct Reply {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;                 // status message for a non-OK code
    std::string bytes;                   // reply message bytes, sent with OK only
    std::chrono::milliseconds delay{0};  // wait before answering

    static Reply ok(const google::protobuf::Message& reply_message);
    static Reply empty();                 // OK with a zero-byte message
    static Reply raw(std::string bytes);  // OK with any bytes, parsing or not
    static Reply status(grpc::StatusCode code, std::string message = "");
    Reply& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
};

using Handler = std::function<Reply(const RecordedCall& call)>;
// A gate sees every call first; a reply from it answers the call.
using Gate = std::function<std::optional<Reply>(const RecordedCall& call)>;

// Builds a handler that parses the request as Req (INVALID_ARGUMENT when it
// does not parse), lets `fill` fill a Rsp, and answers it, or the status that
// `fill` returns when that is not OK.
template <class Req, class Rsp>
Handler typed_handler(std::function<grpc::Status(const Req&, Rsp*, const RecordedCall&)> fill) {
    return [fill = std::move(fill)](const RecordedCall& call) {
        Req request;
        if (!call.parse_request(&request)) {
            return Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
        }
        Rsp reply;
        grpc::Status st = fill(request, &reply, call);
        if (!st.ok()) return Reply::status(st.error_code(), st.error_message());
        return Reply::ok(reply);
    };
}

class PlatformServer {
public:
    PlatformServer();
    ~PlatformServer();  // stops the server
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port chosen now). False when the
    // port cannot be bound or the server already runs. After a start every
    // discovery name that has no address of its own points at this server.
    bool start(int port = 0);
    // Stops listening; calls in progress are answered first. A client
    // connection still open (for instance a channel in gRPC's global
    // subchannel pool after a large reply) can hold stop() up for seconds. Handlers, scripts,
    // the service table and the call log stay, so start() may follow again.
    void stop();
    bool running() const;
    int port() const;             // 0 before the first start
    std::string address() const;  // "127.0.0.1:<port>"

    // Forgets handlers, scripted replies, the gate and the call log, and points
    // every discovery name at this server again.
    void reset();

    // Handlers and scripted replies.
    void set_handler(const std::string& method, Handler handler);
    void reset_handler(const std::string& method);  // back to the default answer
    void push_replies(const std::string& method, std::vector<Reply> replies);
    void push_reply(const std::string& method, Reply reply);
    std::size_t pending_replies(const std::string& method) const;
    void clear_replies();
    void set_gate(Gate gate);  // empty Gate: none
    // Gate that answers UNAUTHENTICATED to any call, discovery included, whose
    // "authorization" is not "bearer " followed by the token.
    void require_token(const std::string& token);

    // Discovery service table: name -> address and port as GetServices answers
    // them. A name without an entry is left out of the reply.
    void set_service(const std::string& name, const std::string& host, const std::string& port);
    // "host:port", split at the last colon.
    void set_service_address(const std::string& name, const std::string& address);
    void remove_service(const std::string& name);
    // Points every discovery name at this server again (done by start() for
    // the names that have no entry).
    void announce_self();

    // Call log, in arrival order.
    std::vector<RecordedCall> calls() const;
    std::vector<RecordedCall> calls(const std::string& method) const;
    std::size_t call_count(const std::string& method = "") const;
    void clear_calls();
    // Waits until at least n calls of the method ("" = any) were recorded.
    bool wait_for_calls(const std::string& method, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Calls of the method ("" = any) that ended before the server answered
    // them, as gRPC told the server: the client cancelled them, or their
    // deadline passed. Kept apart from the call log; forgotten by reset() and
    // clear_calls().
    std::size_t cancelled_count(const std::string& method = "") const;
    bool wait_for_cancelled(const std::string& method, std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vxstandin
