// Every RPC that the generated client stubs make reaches a loopback server
// under its full method name and is dispatched to the handler of the same
// name; a server base without overridden handlers answers UNIMPLEMENTED.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery.service.grpc.pb.h"
#include "fundamental.service.grpc.pb.h"
#include "history.service.grpc.pb.h"

namespace {

namespace da = discovery::api;
namespace fa = fundamental::api;
namespace ha = history::api;

// What the server side saw of the last call: the full method name gRPC
// routed it under and the handler that answered it.
class CallLog {
 public:
  // Called from the interceptor factory on a server thread while the test thread reads. The mutex
  // orders these writes against the getters.
  void RecordMethod(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    method_ = method;
  }
  // Written by the handler that answered, on a server thread.
  void RecordHandler(const std::string& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler;
  }
  // Returns a copy taken under the lock, so the reader never sees a string that is half assigned.
  std::string method() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return method_;
  }
  std::string handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
  }
  // Called before every call. A call that reaches no handler then leaves both strings empty, so it
  // fails the comparison instead of matching the previous call's values.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    method_.clear();
    handler_.clear();
  }

 private:
  // Mutable so the const getters can still lock it.
  mutable std::mutex mutex_;
  std::string method_;
  std::string handler_;
};

// The factory has to hand back an interceptor for each call. This one forwards every hook point
// with Proceed, leaving the call unchanged.
class PassThrough : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class MethodRecorder : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MethodRecorder(CallLog* log) : log_(log) {}
  // Invoked once per incoming RPC before any handler runs. info->method() is the full
  // "/package.Service/Method" path. Because recording happens here, it also covers calls that a
  // bare service base answers with UNIMPLEMENTED, which the second test relies on.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    log_->RecordMethod(info->method());
    return new PassThrough;
  }

 private:
  // Not owned. The CallLog must outlive the server that holds this factory.
  CallLog* log_;
};

// Defines a handler override that records its own method token, stringised by #Method, and returns
// OK with an untouched reply. The recorded name is therefore identical to the last segment of the
// full method name.
#define ANSWER(Method, Request, Reply)                                               \
  grpc::Status Method(grpc::ServerContext*, const Request*, Reply*) override {       \
    log_->RecordHandler(#Method);                                                    \
    return grpc::Status::OK;                                                         \
  }

// Each of these subclasses overrides every method of its service. Any method left out would fall
// back to the base class and answer UNIMPLEMENTED in the first test.
class Discovery final : public da::DiscoveryService::Service {
 public:
  explicit Discovery(CallLog* log) : log_(log) {}
  ANSWER(GetServices, da::GetServicesReq, da::Services)
  ANSWER(GetServiceNames, da::GetServiceNamesReq, da::ServiceNames)

 private:
  CallLog* log_;
};

class History final : public ha::HistoryService::Service {
 public:
  explicit History(CallLog* log) : log_(log) {}
  ANSWER(GetCurrentTicks, ha::GetCurrentTicksReq, data::api::Ticks)
  ANSWER(GetHistoryTicks, ha::GetHistoryTicksReq, data::api::Ticks)
  ANSWER(GetHistoryBars, ha::GetHistoryBarsReq, data::api::Bars)
  ANSWER(GetHistoryTicksN, ha::GetHistoryTicksNReq, data::api::Ticks)
  ANSWER(GetHistoryBarsN, ha::GetHistoryBarsNReq, data::api::Bars)
  ANSWER(GetBenchmarkReturn, ha::GetBenchmarkReturnReq, ha::GetBenchmarkReturnRsp)

 private:
  CallLog* log_;
};

class Fundamental final : public fa::FundamentalService::Service {
 public:
  explicit Fundamental(CallLog* log) : log_(log) {}
  ANSWER(GetFundamentals, fa::GetFundamentalsReq, fa::GetFundamentalsRsp)
  ANSWER(GetFundamentalsN, fa::GetFundamentalsNReq, fa::GetFundamentalsRsp)
  ANSWER(GetInstrumentInfos, fa::GetInstrumentInfosReq, data::api::InstrumentInfos)
  ANSWER(GetFuzzyMatchInstrumentInfos, fa::GetFuzzyMatchInstrumentInfosReq, data::api::InstrumentInfos)
  ANSWER(GetInstruments, fa::GetInstrumentsReq, data::api::Instruments)
  ANSWER(GetHistoryInstruments, fa::GetHistoryInstrumentsReq, data::api::Instruments)
  ANSWER(GetConstituents, fa::GetConstituentsReq, data::api::Constituents)
  ANSWER(GetSector, fa::GetSectorReq, fa::GetSectorRsp)
  ANSWER(GetIndustry, fa::GetIndustryReq, fa::GetIndustryRsp)
  ANSWER(GetConcept, fa::GetConceptReq, fa::GetConceptRsp)
  ANSWER(GetTradingDates, fa::GetTradingDatesReq, fa::GetTradingDatesRsp)
  ANSWER(GetPreviousTradingDate, fa::GetPreviousTradingDateReq, fa::GetPreviousTradingDateRsp)
  ANSWER(GetNextTradingDate, fa::GetNextTradingDateReq, fa::GetNextTradingDateRsp)
  ANSWER(GetDividends, fa::GetDividendsReq, data::api::Dividends)
  ANSWER(GetDividendsSnapshot, fa::GetDividendsSnapshotReq, data::api::Dividends)
  ANSWER(GetContinuousContracts, fa::GetContinuousContractsReq, data::api::ContinuousContracts)

 private:
  CallLog* log_;
};

#undef ANSWER

// All three stubs share one channel and therefore one connection to the loopback server.
struct Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel)
      : discovery(da::DiscoveryService::NewStub(channel)),
        history(ha::HistoryService::NewStub(channel)),
        fundamental(fa::FundamentalService::NewStub(channel)) {}
  std::unique_ptr<da::DiscoveryService::Stub> discovery;
  std::unique_ptr<ha::HistoryService::Stub> history;
  std::unique_ptr<fa::FundamentalService::Stub> fundamental;
};

// full_name is the exact path the server must see. call issues the matching stub method with the
// context the caller supplies.
struct Rpc {
  const char* full_name;
  std::function<grpc::Status(Stubs&, grpc::ClientContext*)> call;
};

// A captureless lambda that sends a default-constructed request and discards the reply. Only
// routing is exercised, never message content. `stub` names a member of Stubs.
#define CALL(stub, Method, Request, Reply)                  \
  [](Stubs& stubs, grpc::ClientContext* context) {          \
    Request request;                                        \
    Reply reply;                                            \
    return stubs.stub->Method(context, request, &reply);    \
  }

// Built once on the first call. Its size is checked against 2 + 6 + 16, the same method counts the
// schema registry test expects for the three services.
const std::vector<Rpc>& AllRpcs() {
  static const std::vector<Rpc> rpcs = {
      {"/discovery.api.DiscoveryService/GetServices", CALL(discovery, GetServices, da::GetServicesReq, da::Services)},
      {"/discovery.api.DiscoveryService/GetServiceNames",
       CALL(discovery, GetServiceNames, da::GetServiceNamesReq, da::ServiceNames)},
      {"/history.api.HistoryService/GetCurrentTicks",
       CALL(history, GetCurrentTicks, ha::GetCurrentTicksReq, data::api::Ticks)},
      {"/history.api.HistoryService/GetHistoryTicks",
       CALL(history, GetHistoryTicks, ha::GetHistoryTicksReq, data::api::Ticks)},
      {"/history.api.HistoryService/GetHistoryBars",
       CALL(history, GetHistoryBars, ha::GetHistoryBarsReq, data::api::Bars)},
      {"/history.api.HistoryService/GetHistoryTicksN",
       CALL(history, GetHistoryTicksN, ha::GetHistoryTicksNReq, data::api::Ticks)},
      {"/history.api.HistoryService/GetHistoryBarsN",
       CALL(history, GetHistoryBarsN, ha::GetHistoryBarsNReq, data::api::Bars)},
      {"/history.api.HistoryService/GetBenchmarkReturn",
       CALL(history, GetBenchmarkReturn, ha::GetBenchmarkReturnReq, ha::GetBenchmarkReturnRsp)},
      {"/fundamental.api.FundamentalService/GetFundamentals",
       CALL(fundamental, GetFundamentals, fa::GetFundamentalsReq, fa::GetFundamentalsRsp)},
      {"/fundamental.api.FundamentalService/GetFundamentalsN",
       CALL(fundamental, GetFundamentalsN, fa::GetFundamentalsNReq, fa::GetFundamentalsRsp)},
      {"/fundamental.api.FundamentalService/GetInstrumentInfos",
       CALL(fundamental, GetInstrumentInfos, fa::GetInstrumentInfosReq, data::api::InstrumentInfos)},
      {"/fundamental.api.FundamentalService/GetFuzzyMatchInstrumentInfos",
       CALL(fundamental, GetFuzzyMatchInstrumentInfos, fa::GetFuzzyMatchInstrumentInfosReq,
            data::api::InstrumentInfos)},
      {"/fundamental.api.FundamentalService/GetInstruments",
       CALL(fundamental, GetInstruments, fa::GetInstrumentsReq, data::api::Instruments)},
      {"/fundamental.api.FundamentalService/GetHistoryInstruments",
       CALL(fundamental, GetHistoryInstruments, fa::GetHistoryInstrumentsReq, data::api::Instruments)},
      {"/fundamental.api.FundamentalService/GetConstituents",
       CALL(fundamental, GetConstituents, fa::GetConstituentsReq, data::api::Constituents)},
      {"/fundamental.api.FundamentalService/GetSector",
       CALL(fundamental, GetSector, fa::GetSectorReq, fa::GetSectorRsp)},
      {"/fundamental.api.FundamentalService/GetIndustry",
       CALL(fundamental, GetIndustry, fa::GetIndustryReq, fa::GetIndustryRsp)},
      {"/fundamental.api.FundamentalService/GetConcept",
       CALL(fundamental, GetConcept, fa::GetConceptReq, fa::GetConceptRsp)},
      {"/fundamental.api.FundamentalService/GetTradingDates",
       CALL(fundamental, GetTradingDates, fa::GetTradingDatesReq, fa::GetTradingDatesRsp)},
      {"/fundamental.api.FundamentalService/GetPreviousTradingDate",
       CALL(fundamental, GetPreviousTradingDate, fa::GetPreviousTradingDateReq, fa::GetPreviousTradingDateRsp)},
      {"/fundamental.api.FundamentalService/GetNextTradingDate",
       CALL(fundamental, GetNextTradingDate, fa::GetNextTradingDateReq, fa::GetNextTradingDateRsp)},
      {"/fundamental.api.FundamentalService/GetDividends",
       CALL(fundamental, GetDividends, fa::GetDividendsReq, data::api::Dividends)},
      {"/fundamental.api.FundamentalService/GetDividendsSnapshot",
       CALL(fundamental, GetDividendsSnapshot, fa::GetDividendsSnapshotReq, data::api::Dividends)},
      {"/fundamental.api.FundamentalService/GetContinuousContracts",
       CALL(fundamental, GetContinuousContracts, fa::GetContinuousContractsReq, data::api::ContinuousContracts)},
  };
  return rpcs;
}

#undef CALL

// Returns the text after the last slash. For example,
// "/history.api.HistoryService/GetHistoryBarsN" gives "GetHistoryBarsN". With no slash, rfind
// gives npos, npos + 1 wraps to 0, and the whole string comes back.
std::string HandlerName(const std::string& full_name) { return full_name.substr(full_name.rfind('/') + 1); }

// A loopback server on a port chosen by the system, holding the three
// services, with every call's method name recorded.
class LoopbackServer {
 public:
  // Port 0 lets the system choose a port, and BuildAndStart writes the chosen one into port_. The
  // services are borrowed, not owned. The tests declare them before the server, so the server is
  // destroyed first.
  LoopbackServer(std::vector<grpc::Service*> services, CallLog* log) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* service : services) builder.RegisterService(service);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> recorders;
    recorders.push_back(std::make_unique<MethodRecorder>(log));
    // The factory list is moved into the builder. The server then creates one interceptor per call
    // through it.
    builder.experimental().SetInterceptorCreators(std::move(recorders));
    server_ = builder.BuildAndStart();
  }
  // Gives calls still in flight up to 5 seconds before shutdown cancels them.
  ~LoopbackServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  // A failed bind or start leaves either server_ null or port_ at 0, so checking both catches
  // either case.
  bool running() const { return server_ != nullptr && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A fresh ClientContext for every call, because a context is not meant to be reused across calls.
// The 30-second deadline turns a hung call into a DEADLINE_EXCEEDED failure instead of a blocked
// test.
grpc::Status CallWithDeadline(const Rpc& rpc, Stubs& stubs) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return rpc.call(stubs, &context);
}

TEST(ServiceRouting, EveryStubMethodReachesItsHandlerUnderItsFullName) {
  CallLog log;
  Discovery discovery(&log);
  History history(&log);
  Fundamental fundamental(&log);
  LoopbackServer server({&discovery, &history, &fundamental}, &log);
  ASSERT_TRUE(server.running());
  Stubs stubs(grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));

  // Ties the table to the per-service method counts, so a method added to a service but missing
  // from AllRpcs fails here.
  ASSERT_EQ(AllRpcs().size(), 2u + 6u + 16u);
  for (const Rpc& rpc : AllRpcs()) {
    SCOPED_TRACE(rpc.full_name);
    log.Clear();
    grpc::Status status = CallWithDeadline(rpc, stubs);
    // On failure, prints the status code and message next to the traced method name.
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(log.method(), rpc.full_name);
    EXPECT_EQ(log.handler(), HandlerName(rpc.full_name));
  }
}

// The generated service bases supply a default handler for every method. The interceptor still
// records the routed name, so routing is checked here as well; the handler name stays empty and is
// not compared.
TEST(ServiceRouting, ServiceBaseWithoutHandlersAnswersUnimplemented) {
  CallLog log;
  da::DiscoveryService::Service discovery;
  ha::HistoryService::Service history;
  fa::FundamentalService::Service fundamental;
  LoopbackServer server({&discovery, &history, &fundamental}, &log);
  ASSERT_TRUE(server.running());
  Stubs stubs(grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));

  for (const Rpc& rpc : AllRpcs()) {
    SCOPED_TRACE(rpc.full_name);
    log.Clear();
    grpc::Status status = CallWithDeadline(rpc, stubs);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // Requires the default UNIMPLEMENTED answer to carry no message at all.
    EXPECT_EQ(status.error_message(), "");
    EXPECT_EQ(log.method(), rpc.full_name);
  }
}

}  // namespace
