// ctest-labels: tsan
// The stand-in platform server itself: what it answers and what it records.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "discovery.service.grpc.pb.h"
#include "platform_server.h"

namespace {

using vxstandin::PlatformServer;
using vxstandin::RecordedCall;
using vxstandin::Reply;
namespace method = vxstandin::method;

// A raw client: any method, any bytes, optional gzip and metadata.
struct RawResult {
    // status is whatever the call ended with; bytes stays empty unless the status is OK.
    grpc::Status status;
    std::string bytes;
};

// Sends request bytes unchanged to any method name through a generic stub, so tests can reach
// methods that have no generated stub or send bytes that do not parse. It blocks until the
// callback fires, and it accepts replies of up to 64 MiB (64 << 20).
RawResult raw_call(const std::string& address, const std::string& method_name,
                   const std::string& request, bool gzip = false,
                   const std::vector<std::pair<std::string, std::string>>& metadata = {},
                   int deadline_seconds = 10) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 << 20);
    // Setting the channel's compression algorithm makes gRPC gzip the request, which lets the
    // server's record of compression be checked.
    if (gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    for (const auto& entry : metadata) ctx.AddMetadata(entry.first, entry.second);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(deadline_seconds));
    grpc::Slice slice(request);
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, method_name, grpc::StubOptions(), &request_buffer, &response_buffer,
                   [&done](grpc::Status st) { done.set_value(st); });
    RawResult result;
    // The callback fires once per call, so this get() returns exactly once, after the call has
    // finished.
    result.status = done.get_future().get();
    std::vector<grpc::Slice> slices;
    // Dump hands back the reply as slices, which are appended in order to rebuild the reply bytes.
    if (result.status.ok() && response_buffer.Dump(&slices).ok()) {
        for (auto& s : slices)
            result.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return result;
}

// Typed discovery call. The status comes back through the pointer, and the returned reply is
// default-constructed, so empty, when the call fails.
discovery::api::Services discover(const std::string& address, const std::vector<std::string>& names,
                                  grpc::Status* status) {
    auto stub = discovery::api::DiscoveryService::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    discovery::api::GetServicesReq request;
    for (const auto& name : names) request.add_names(name);
    discovery::api::Services reply;
    grpc::ClientContext ctx;
    *status = stub->GetServices(&ctx, request, &reply);
    return reply;
}

class StandinServer : public ::testing::Test {
protected:
    // Each test gets a freshly started server on a port the server picks itself.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    PlatformServer server;
};

TEST_F(StandinServer, DiscoveryAnnouncesItselfUnlessToldOtherwise) {
    server.set_service_address("ds-live-sub", "127.0.0.1:18830");
    server.remove_service("term-serv-sub");
    grpc::Status st;
    auto reply = discover(server.address(), vxstandin::discovery_names(), &st);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(reply.data().size(), 8u);
    EXPECT_EQ(reply.data().at("ds-history-rpc").address(), "127.0.0.1");
    EXPECT_EQ(reply.data().at("ds-history-rpc").port(), std::to_string(server.port()));
    EXPECT_EQ(reply.data().at("ds-live-sub").port(), "18830");
    EXPECT_EQ(reply.data().count("term-serv-sub"), 0u);

    // announce_self points ds-live-sub back at the server, replacing the 18830 override; names the
    // server does not know are left out of the reply, so only one entry remains.
    server.announce_self();
    reply = discover(server.address(), {"ds-live-sub", "unknown-name"}, &st);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(reply.data().size(), 1u);
    EXPECT_EQ(reply.data().at("ds-live-sub").port(), std::to_string(server.port()));
}

TEST_F(StandinServer, ScriptedRepliesComeBeforeTheHandlerInOrder) {
    server.set_handler(method::kGetSector,
                       [](const RecordedCall&) { return Reply::raw("handler"); });
    // Pushed replies are used in first-in, first-out order before the handler: calls 1 to 3 get
    // UNAVAILABLE, DEADLINE_EXCEEDED and "scripted", and call 4 reaches the handler.
    server.push_replies(method::kGetSector, {Reply::status(grpc::StatusCode::UNAVAILABLE, "down"),
                                             Reply::status(grpc::StatusCode::DEADLINE_EXCEEDED),
                                             Reply::raw("scripted")});
    EXPECT_EQ(raw_call(server.address(), method::kGetSector, "").status.error_code(),
              grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(raw_call(server.address(), method::kGetSector, "").status.error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(raw_call(server.address(), method::kGetSector, "").bytes, "scripted");
    EXPECT_EQ(raw_call(server.address(), method::kGetSector, "").bytes, "handler");
    EXPECT_EQ(server.pending_replies(method::kGetSector), 0u);
    // call_count counts every call, including the ones answered by pushed replies.
    EXPECT_EQ(server.call_count(method::kGetSector), 4u);
}

TEST_F(StandinServer, UnknownMethodIsUnimplementedAndKnownOnesAnswerEmpty) {
    EXPECT_EQ(raw_call(server.address(), "/no.Such/Method", "").status.error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
    for (const auto& name : vxstandin::served_methods()) {
        if (name == method::kGetServices) continue;
        RawResult result = raw_call(server.address(), name, "");
        EXPECT_TRUE(result.status.ok()) << name;
        EXPECT_TRUE(result.bytes.empty()) << name;
    }
}

TEST_F(StandinServer, RecordsMethodMetadataDeadlineAndRequestBytes) {
    const auto before = std::chrono::system_clock::now();
    // The literal is split so that "abc" is not read as part of the \x03 hex escape, which would
    // change the bytes; the explicit length 5 keeps exactly these bytes.
    raw_call(server.address(), method::kGetHistoryBars,
             std::string("\x0a\x03"
                         "abc",
                         5),
             false, {{"authorization", "bearer t"}, {"sdk-lang", "C"}, {"sdk-lang", "again"}}, 7);
    ASSERT_EQ(server.call_count(), 1u);
    RecordedCall call = server.calls().front();
    EXPECT_EQ(call.method, method::kGetHistoryBars);
    EXPECT_EQ(call.request, std::string("\x0a\x03"
                                        "abc",
                                        5));
    EXPECT_EQ(call.metadata_value("authorization"), "bearer t");
    EXPECT_EQ(call.metadata_values("sdk-lang"), (std::vector<std::string>{"C", "again"}));
    EXPECT_FALSE(call.has_metadata("sdk-os"));
    ASSERT_TRUE(call.has_deadline);
    // With a 7-second deadline, the recorded deadline must lie at least 6.9 s after the moment
    // just before the call was sent.
    EXPECT_GE(call.deadline, before + std::chrono::milliseconds(6900));
    // gRPC may round the time-out it sends up a little.
    EXPECT_LE(call.time_left_at_arrival(), std::chrono::milliseconds(7100));
    // An uncompressed request is recorded with an empty compression name.
    EXPECT_EQ(call.compression, "");
}

TEST_F(StandinServer, TellsAGzipCompressedRequestAndUnpacksIt) {
    discovery::api::GetServicesReq request;
    for (int i = 0; i < 200; ++i) request.add_names("ds-history-rpc");
    const std::string bytes = request.SerializeAsString();
    ASSERT_TRUE(raw_call(server.address(), method::kGetServices, bytes, true).status.ok());
    RecordedCall call = server.calls().front();
    EXPECT_EQ(call.compression, "gzip");
    // The server records the request as the unpacked bytes, which equal the original
    // serialization.
    EXPECT_EQ(call.request, bytes);
}

TEST_F(StandinServer, SendsBytesThatDoNotParseAndLargeReplies) {
    // Bytes that do not parse as any message still come back to the client exactly as they were
    // pushed.
    server.push_reply(method::kGetSector, Reply::raw("\xff\xff\xff"));
    grpc::Status st;
    discover(server.address(), {}, &st);  // warm-up, also checks GetServices with no names
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(raw_call(server.address(), method::kGetSector, "").bytes, "\xff\xff\xff");

    discovery::api::Services big;
    (*big.mutable_data())["ds-live-sub"].set_intro(std::string(16 * 1024 * 1024 - 64, 'x'));
    server.push_reply(method::kGetServices, Reply::ok(big));
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    auto stub = discovery::api::DiscoveryService::NewStub(
        grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), args));
    discovery::api::Services reply;
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->GetServices(&ctx, discovery::api::GetServicesReq(), &reply).ok());
    EXPECT_EQ(reply.data().at("ds-live-sub").intro().size(), 16u * 1024 * 1024 - 64);
    // Stopped while the client's channel still runs: it then closes its
    // connection at once instead of keeping the server's stop waiting.
    server.stop();
}

TEST_F(StandinServer, TokenGateRefusesEveryMethodWithoutTheToken) {
    server.require_token("secret");
    // A wrong bearer token is refused even on GetServices, and so is a call with no authorization
    // metadata at all.
    EXPECT_EQ(raw_call(server.address(), method::kGetServices, "", false,
                       {{"authorization", "bearer wrong"}})
                  .status.error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(raw_call(server.address(), method::kGetDividends, "").status.error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_TRUE(raw_call(server.address(), method::kGetDividends, "", false,
                         {{"authorization", "bearer secret"}})
                    .status.ok());
    // Clearing the gate removes the token check that require_token installed, so calls without
    // metadata succeed again.
    server.set_gate(nullptr);
    EXPECT_TRUE(raw_call(server.address(), method::kGetDividends, "").status.ok());
}

TEST_F(StandinServer, DelayedReplyHoldsUpOnlyItsOwnCall) {
    // Only the first GetSector reply is delayed by 800 ms. The GetConcept call made meanwhile must
    // finish while the late one is still pending.
    server.push_reply(method::kGetSector, Reply::raw("late").after(std::chrono::milliseconds(800)));
    auto late = std::async(std::launch::async, [&] {
        return raw_call(server.address(), method::kGetSector, "").bytes;
    });
    // Waiting until the delayed call has reached the server makes sure the second call overlaps
    // it.
    ASSERT_TRUE(server.wait_for_calls(method::kGetSector, 1));
    EXPECT_TRUE(raw_call(server.address(), method::kGetConcept, "").status.ok());
    EXPECT_EQ(late.get(), "late");
}

TEST_F(StandinServer, StopCutsADelayShortAndStartsAgainOnTheSamePort) {
    const int port = server.port();
    // The 60-second delay is far longer than the test should take, so late.get() returns promptly
    // only if stop cuts the delay short.
    server.push_reply(method::kGetSector, Reply::raw("late").after(std::chrono::seconds(60)));
    auto late = std::async(std::launch::async,
                           [&] { return raw_call(server.address(), method::kGetSector, ""); });
    ASSERT_TRUE(server.wait_for_calls(method::kGetSector, 1));
    server.stop();
    late.get();
    EXPECT_FALSE(server.running());
    // Starting again on the port the server just released must succeed, and the server must report
    // that same port.
    ASSERT_TRUE(server.start(port));
    EXPECT_EQ(server.port(), port);
    EXPECT_TRUE(raw_call(server.address(), method::kGetSector, "").status.ok());
}

TEST(StandinServerPorts, AnExplicitPortInUseIsRefused) {
    PlatformServer first;
    ASSERT_TRUE(first.start());
    PlatformServer second;
    // A second server asked for a port that the first one already holds fails to start instead of
    // sharing the port.
    EXPECT_FALSE(second.start(first.port()));
}

}  // namespace
