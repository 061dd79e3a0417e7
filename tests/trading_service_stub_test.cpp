// The generated client stubs and service bases of the six trading, strategy,
// back-test and runtime-configuration services, against a real gRPC server on
// loopback built from the bases with no handler overridden.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "aclocal.service.grpc.pb.h"
#include "backtest.stream.service.grpc.pb.h"
#include "rtconf.service.grpc.pb.h"
#include "strategy.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace {

using RpcType = grpc::experimental::ServerRpcInfo::Type;

// The six services whose methods the first test enumerates from their descriptors in order to
// build call paths.
const char* const kServices[] = {
    "trade.api.TradeService",        "tradegw.api.TradegwService",
    "tradegw.api.AccountChannelLocal", "strategy.api.StrategyService",
    "backtest.api.BacktestStreamService", "rtconf.api.RuntimeConfigService"};

// One call as the server dispatched it: the method path it matched and whether it ran as unary or
// server-streaming.
struct ServedCall {
  std::string path;
  RpcType type;
};

// Records the path and kind under which the server dispatched each call, so a
// test can tell a call routed to a registered method from any other.
class CallLog : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // Takes shares of the fixture's vector and mutex. The records therefore stay readable from the
  // fixture after the server builder has taken ownership of this factory.
  explicit CallLog(std::shared_ptr<std::vector<ServedCall>> calls, std::shared_ptr<std::mutex> lock)
      : calls_(std::move(calls)), lock_(std::move(lock)) {}

  // The server calls this once for each incoming call it dispatches. It records the call and
  // returns nullptr, so no interceptor is attached and the call proceeds unchanged.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // Server threads may create interceptors while the test thread reads the log through served(),
    // so both sides take the same mutex.
    std::lock_guard<std::mutex> guard(*lock_);
    // A null method name is stored as an empty string, so such a record never matches any path a
    // test looks for.
    calls_->push_back({info->method() ? info->method() : "", info->type()});
    return nullptr;
  }

 private:
  std::shared_ptr<std::vector<ServedCall>> calls_;
  std::shared_ptr<std::mutex> lock_;
};

// An absolute deadline that many seconds after the current wall-clock time, the form that
// ClientContext and Server::Shutdown take.
std::chrono::system_clock::time_point in_seconds(int seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

// Runs one real server on loopback with the six generated service bases, none with a handler
// overridden, plus a channel to it. Each test calls methods and then checks the returned status
// and the CallLog records.
class BaseServicesServer : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. gRPC writes the chosen port into port only once
    // BuildAndStart succeeds, hence the check after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&trade_);
    builder.RegisterService(&tradegw_);
    builder.RegisterService(&account_channel_);
    builder.RegisterService(&strategy_);
    builder.RegisterService(&backtest_);
    builder.RegisterService(&rtconf_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<CallLog>(calls_, calls_lock_));
    // Interceptor creators must be set before BuildAndStart. The vector is moved because the
    // builder takes ownership of the factories.
    builder.experimental().SetInterceptorCreators(std::move(creators));
    server_ = builder.BuildAndStart();
    // A fatal failure in SetUp skips the test body, so no test runs against a missing server or an
    // unknown port.
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    // Creating the channel does not connect; the first call does.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  // Shutdown lets pending calls finish for up to five seconds and then cancels them; Wait returns
  // once all are done. The server has to stop before the service members it dispatches to are
  // destroyed.
  void TearDown() override {
    if (server_) {
      server_->Shutdown(in_seconds(5));
      server_->Wait();
    }
  }

  // Returns a copy taken under the lock, so callers can iterate over it without holding the lock
  // while the server keeps appending.
  std::vector<ServedCall> served() {
    std::lock_guard<std::mutex> guard(*calls_lock_);
    return *calls_;
  }

  // The log accumulates over the whole test, so this requires that the path was called exactly
  // once in that test. Each matching record must also have the given kind.
  void expect_served_once(const std::string& path, RpcType type) {
    int count = 0;
    for (const ServedCall& call : served()) {
      if (call.path != path) continue;
      ++count;
      EXPECT_EQ(static_cast<int>(call.type), static_cast<int>(type)) << path;
    }
    EXPECT_EQ(count, 1) << path;
  }

  // One call with an empty request under a method path, as a peer without the
  // generated code would make it.
  grpc::Status call_by_path(const std::string& path) {
    // A generic stub sends raw bytes under any path string. Calls can therefore reach methods, and
    // paths, that no generated stub offers.
    grpc::GenericStub generic(channel_);
    grpc::ClientContext context;
    context.set_deadline(in_seconds(30));
    grpc::CompletionQueue queue;
    // One slice of length zero, an empty payload, which is the protobuf encoding of a message with
    // every field unset.
    grpc::Slice empty_slice("");
    grpc::ByteBuffer request(&empty_slice, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    // A prepared call does not start until StartCall.
    auto reader = generic.PrepareUnaryCall(&context, path, request, &queue);
    reader->StartCall();
    // this is the tag that identifies the completion of Finish on the queue.
    reader->Finish(&response, &status, this);
    void* tag = nullptr;
    bool ok = false;
    // Blocks until the call finishes, bounded by the 30-second deadline; the only event expected
    // is the one tagged with this.
    EXPECT_TRUE(queue.Next(&tag, &ok));
    EXPECT_EQ(tag, this);
    // A completion queue must be shut down and drained until Next returns false before it is
    // destroyed at the end of this function.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status;
  }

  // Service bases with no handler overridden; each of their methods answers UNIMPLEMENTED from the
  // base class.
  trade::api::TradeService::Service trade_;
  tradegw::api::TradegwService::Service tradegw_;
  tradegw::api::AccountChannelLocal::Service account_channel_;
  strategy::api::StrategyService::Service strategy_;
  backtest::api::BacktestStreamService::Service backtest_;
  rtconf::api::RuntimeConfigService::Service rtconf_;
  // Shared with the CallLog that the server owns; calls_lock_ guards it.
  std::shared_ptr<std::vector<ServedCall>> calls_ = std::make_shared<std::vector<ServedCall>>();
  std::shared_ptr<std::mutex> calls_lock_ = std::make_shared<std::mutex>();
  // Declared after the services, so it is destroyed before them.
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Calls every declared method by its path with an empty request. Each must get the base's
// UNIMPLEMENTED answer and be dispatched under that same path and kind.
TEST_F(BaseServicesServer, AnswersEveryMethodUnimplementedUnderItsOwnPathAndKind) {
  int methods = 0;
  for (const char* name : kServices) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      // The gRPC method path, for example "/trade.api.TradeService/Login" for Login of
      // trade.api.TradeService.
      const std::string path = "/" + service->full_name() + "/" + method->name();
      SCOPED_TRACE(path);
      grpc::Status status = call_by_path(path);
      // The bases answer with the code alone, with no message and no details.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(status.error_message(), "");
      EXPECT_EQ(status.error_details(), "");
      // The kind comes from the server's registration. A server-streaming method is therefore
      // expected to be dispatched as server-streaming even though the generic call here is unary.
      expect_served_once(path, method->server_streaming() ? RpcType::SERVER_STREAMING : RpcType::UNARY);
      ++methods;
    }
  }
  // Total over the six services; adding or removing a method in any of them changes it.
  EXPECT_EQ(methods, 53);
}

// Method paths match exactly, case included: a path that capitalises the
// lower-case r of the execution-report queries reaches no handler.
TEST_F(BaseServicesServer, RoutesNoCallWhosePathDiffersInCase) {
  // Each path differs from a declared method path only in case.
  for (const char* path : {"/trade.api.TradeService/GetExecRpts", "/trade.api.TradeService/GetIntradayExecRpts",
                           "/tradegw.api.AccountChannelLocal/pullMsg"}) {
    SCOPED_TRACE(path);
    // The status alone cannot show whether the call was routed, so the log check below does.
    EXPECT_EQ(call_by_path(path).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    for (const ServedCall& call : served()) EXPECT_NE(call.path, path);
  }
}

// Each generated stub sends under its method's exact path; one call per
// service, through NewStub and through the plain constructor.
TEST_F(BaseServicesServer, GeneratedStubsCallTheirOwnPaths) {
  using Call = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)>;
  // Pairs each path with a call through a generated stub, with a default-constructed request
  // passed as {}. The rows mix NewStub, the plain Stub constructor and NewStub with StubOptions.
  const std::pair<const char*, Call> calls[] = {
      {"/trade.api.TradeService/GetExecrpts",
       [](const auto& channel, auto* context) {
         core::api::ExecRpts reply;
         return trade::api::TradeService::NewStub(channel)->GetExecrpts(context, {}, &reply);
       }},
      {"/trade.api.TradeService/Login",
       [](const auto& channel, auto* context) {
         trade::api::LoginRsp reply;
         return trade::api::TradeService::Stub(channel).Login(context, {}, &reply);
       }},
      {"/tradegw.api.TradegwService/SetAccountConnection",
       [](const auto& channel, auto* context) {
         google::protobuf::Empty reply;
         return tradegw::api::TradegwService::Stub(channel).SetAccountConnection(context, {}, &reply);
       }},
      {"/tradegw.api.AccountChannelLocal/SetExecRpt",
       [](const auto& channel, auto* context) {
         google::protobuf::Empty reply;
         return tradegw::api::AccountChannelLocal::NewStub(channel, grpc::StubOptions("stats"))
             ->SetExecRpt(context, {}, &reply);
       }},
      {"/strategy.api.StrategyService/StopStrategy",
       [](const auto& channel, auto* context) {
         google::protobuf::Empty reply;
         return strategy::api::StrategyService::Stub(channel).StopStrategy(context, {}, &reply);
       }},
      {"/backtest.api.BacktestStreamService/Finish",
       [](const auto& channel, auto* context) {
         backtest::api::BacktestRes reply;
         return backtest::api::BacktestStreamService::NewStub(channel)->Finish(context, {}, &reply);
       }},
      {"/rtconf.api.RuntimeConfigService/GetSymbols",
       [](const auto& channel, auto* context) {
         rtconf::api::Symbols reply;
         return rtconf::api::RuntimeConfigService::Stub(channel).GetSymbols(context, {}, &reply);
       }},
  };
  for (const auto& [path, call] : calls) {
    SCOPED_TRACE(path);
    // A fresh ClientContext for each call, since a context must not be reused for a second RPC.
    grpc::ClientContext context;
    context.set_deadline(in_seconds(30));
    grpc::Status status = call(channel_, &context);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
    // Every method listed is unary, so each must show as exactly one UNARY dispatch under the path
    // the stub used.
    expect_served_once(path, RpcType::UNARY);
  }
}

// Calls the server-streaming PullMsg through its generated stub. The base ends the stream with
// UNIMPLEMENTED before sending any message.
TEST_F(BaseServicesServer, EndsThePulledStreamWithoutAResponse) {
  auto stub = tradegw::api::AccountChannelLocal::NewStub(channel_);
  grpc::ClientContext context;
  context.set_deadline(in_seconds(30));
  tradegw::api::PullMsgReq request;
  // Any account id will do; the call is expected to end without a response whatever the request
  // holds.
  request.set_account_id("a1");
  auto reader = stub->PullMsg(&context, request);
  tradegw::api::PullMsgRsp response;
  // Read returns false once the stream has ended, here before any message arrived.
  EXPECT_FALSE(reader->Read(&response));
  // Finish is called after Read has returned false, to collect the final status.
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
  expect_served_once("/tradegw.api.AccountChannelLocal/PullMsg", RpcType::SERVER_STREAMING);
}

TEST_F(BaseServicesServer, StartsAPreparedCallOnlyWhenAsked) {
  auto stub = tradegw::api::AccountChannelLocal::NewStub(channel_);
  grpc::CompletionQueue queue;
  grpc::ClientContext prepared_context;
  prepared_context.set_deadline(in_seconds(30));
  // Prepare creates the call on queue without starting it.
  auto prepared = stub->PrepareAsyncSetCash(&prepared_context, core::api::Cash(), &queue);

  // A later call on the same channel completes while the prepared one waits.
  grpc::ClientContext context;
  context.set_deadline(in_seconds(30));
  google::protobuf::Empty reply;
  EXPECT_EQ(stub->SetHeartbeat(&context, {}, &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The absence of any SetCash record shows that the prepared call has not yet reached the server.
  for (const ServedCall& call : served()) EXPECT_NE(call.path, "/tradegw.api.AccountChannelLocal/SetCash");

  prepared->StartCall();
  grpc::Status status;
  // &queue doubles as the tag that is checked after Next.
  prepared->Finish(&reply, &status, &queue);
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(queue.Next(&tag, &ok));
  EXPECT_EQ(tag, &queue);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  expect_served_once("/tradegw.api.AccountChannelLocal/SetCash", RpcType::UNARY);
  // Shut down and drained before the queue goes out of scope.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

// A loopback port that is bound but not listening: nothing can answer on it
// and no other process can take it while the test holds it.
class SilentPort {
 public:
  // Binds a TCP socket to loopback with port 0, so the system picks a free port, then reads that
  // port back with getsockname. listen is never called, so connection attempts to the port are
  // refused. If any step fails, port_ stays 0, which callers check.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  // Closing the socket releases the port.
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that the descriptor is closed only once.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Constructing a stub only registers its methods with the channel: it
// connects to nothing and fails nowhere, whether or not a server is there.
TEST(TradingServiceStubs, ConstructOnAnUnreachableAddressWithoutSendingAnything) {
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(silent.port()), grpc::InsecureChannelCredentials());
  {
    // A vector of shared_ptr<void> holds stubs of different types; the unique_ptr that NewStub
    // returns converts into one. Each stub holds its own share of channel.
    std::vector<std::shared_ptr<void>> stubs = {
        std::make_shared<trade::api::TradeService::Stub>(channel),
        trade::api::TradeService::NewStub(channel),
        std::make_shared<tradegw::api::TradegwService::Stub>(channel),
        tradegw::api::AccountChannelLocal::NewStub(channel),
        std::make_shared<strategy::api::StrategyService::Stub>(channel),
        std::make_shared<strategy::api::StrategyService::Stub>(channel),
        backtest::api::BacktestStreamService::NewStub(channel),
        std::make_shared<rtconf::api::RuntimeConfigService::Stub>(channel),
    };
    // Here 1 + 8 = 9: the local channel plus one share for each stub.
    EXPECT_EQ(channel.use_count(), 1 + static_cast<long>(stubs.size())) << "each stub keeps a share";
    // GetState(false) reads the state without asking the channel to connect.
    EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_IDLE) << "no connection was attempted";
  }
  EXPECT_EQ(channel.use_count(), 1) << "deleting a stub releases only its own share";
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_IDLE);

  // A call is where the failure shows, as the call's status.
  auto stub = rtconf::api::RuntimeConfigService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(in_seconds(10));
  rtconf::api::Parameters reply;
  grpc::Status status = stub->GetParameters(&context, {}, &reply);
  // The refused connection makes the call fail with UNAVAILABLE instead of running out the
  // 10-second deadline.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
}

}  // namespace
