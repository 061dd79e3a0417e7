// Discovery of the service addresses and vxi_get_serv_addr against the
// stand-in platform. No test here sets a token: the library's token stays unset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "discovery.service.pb.h"
#include "query_support.h"
#include "mqtt_wire.h"
#include "vxdata_csdk.h"

namespace {

using querytest::LogReader;
using querytest::shared_server;
using vxstandin::RecordedCall;
using vxstandin::Reply;
namespace method = vxstandin::method;

// Copies the address into a std::string only when the call returns 0 and gives a non-null pointer.
// Any other outcome yields an empty string, so callers must read rc to tell a failure from an
// empty address.
std::string lookup(const char* name, int* rc) {
    char* out = nullptr;
    *rc = vxi_get_serv_addr(name, &out);
    return *rc == 0 && out ? std::string(out) : std::string();
}

class Discovery : public ::testing::Test {
protected:
    // Each test starts from this reset. The tests rely on it: one query after it gives a
    // GetServices call count of exactly 1.
    void SetUp() override { querytest::reset_shared_server(); }
    // A reference to the one server shared by every test in this fixture, not a per-test instance.
    vxstandin::PlatformServer& server = shared_server();
};

// Discovery runs lazily and is cached. Two lookups and an explicit query make only one GetServices
// call, and a null endpoint keeps the cache. Setting any endpoint, even the current one, clears
// discovered(), so the next lookup calls GetServices again.
TEST_F(Discovery, RunsOnceAndAgainOnlyAfterANewEndpoint) {
    int rc = 0;
    lookup("ds-history-rpc", &rc);
    ASSERT_EQ(rc, 0);
    lookup("ds-live-sub", &rc);
    // Returns 0 from the cached result without a new call, which the count of 1 below confirms.
    EXPECT_EQ(get_config()->query_data_service_addr(), 0);
    EXPECT_EQ(server.call_count(method::kGetServices), 1u);

    vxi_set_serv_addr(NULL);  // changes nothing
    lookup("ds-history-rpc", &rc);
    EXPECT_EQ(server.call_count(method::kGetServices), 1u);

    vxi_set_serv_addr(server.address().c_str());  // the same endpoint counts as new
    // Setting the endpoint only marks discovery as pending; the call itself waits for the next
    // lookup.
    EXPECT_FALSE(get_config()->discovered());
    lookup("ds-history-rpc", &rc);
    // Two lookups after the reset add only one call, taking the count from 1 to 2.
    lookup("ds-fundamental-rpc", &rc);
    EXPECT_EQ(server.call_count(method::kGetServices), 2u);
}

// The deadline window below, more than 25 s and at most 30 100 ms left on arrival, pins a deadline
// of about 30 s with 100 ms of slack.
TEST_F(Discovery, AsksTheNineNamesInOrderWithAnEmptyAuthorizationAloneAndADeadline) {
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    ASSERT_EQ(server.call_count(method::kGetServices), 1u);
    const RecordedCall call = server.calls().front();

    discovery::api::GetServicesReq request;
    ASSERT_TRUE(call.parse_request(&request));
    const std::vector<std::string> names(request.names().begin(), request.names().end());
    // The requested names must equal discovery_names() in the same order, not merely as a set.
    EXPECT_EQ(names, vxstandin::discovery_names());

    const auto metadata = querytest::caller_metadata(call);
    // Exactly one caller entry, authorization with an empty value, means no other header is added
    // to this call.
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].first, "authorization");
    EXPECT_EQ(metadata[0].second, "");

    ASSERT_TRUE(call.has_deadline);
    EXPECT_GT(call.time_left_at_arrival(), std::chrono::seconds(25));
    EXPECT_LE(call.time_left_at_arrival(), std::chrono::milliseconds(30100));
}

// The ports show the order of discovery_names(): the fundamental utc and utcgw entries, history
// rpc and rpcgw, live-sub, the two terminal names at 1006 and 1007, then the backtest entries at
// 1008 and 1009. Lookup name ds-fundamental-rpc reads the ds-fundamental-rpc-utc entry.
TEST_F(Discovery, LookupNamesGiveTheirOwnAddressesAndOtherNames1010) {
    // A distinct address for each name shows which entry each lookup reads.
    int port = 1000;
    for (const std::string& name : vxstandin::discovery_names()) {
        // ++port makes the first name 1001, so each port is the name's 1-based position in the
        // list.
        server.set_service(name, "host-" + name, std::to_string(++port));
    }
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);

    const struct {
        const char* name;
        const char* address;
    } found[] = {
        {"ds-fundamental-rpc", "host-ds-fundamental-rpc-utc:1001"},
        {"ds-fundamental-rpcgw", "host-ds-fundamental-rpc-utcgw:1002"},
        {"ds-history-rpc", "host-ds-history-rpc:1003"},
        {"ds-history-rpcgw", "host-ds-history-rpcgw:1004"},
        {"ds-live-sub", "host-ds-live-sub:1005"},
        {"ds-backtest-rpc", "host-ds-backtest-rpc:1008"},
        {"ds-backtest-rpcgw", "host-ds-backtest-rpcgw:1009"},
    };
    for (const auto& entry : found) {
        int rc = -1;
        EXPECT_EQ(lookup(entry.name, &rc), entry.address) << entry.name;
        EXPECT_EQ(rc, 0) << entry.name;
    }
    // The terminal addresses reach callers only through these config accessors; vxi_get_serv_addr
    // refuses the terminal names below.
    EXPECT_EQ(get_config()->term_rpc_addr(), "host-term-serv-rpc:1006");
    EXPECT_EQ(get_config()->term_sub_addr(), "host-term-serv-sub:1007");

    // Matching is exact: raw discovery names, terminal names, the empty string, other case, a
    // trailing space and a prefix all give 1010.
    for (const char* name :
         {"ds-fundamental-rpc-utc", "ds-fundamental-rpc-utcgw", "term-serv-rpc", "term-serv-sub",
          "", "DS-HISTORY-RPC", "ds-history-rpc ", "ds-history"}) {
        // A non-null marker value lets the next check show that a failed lookup leaves out
        // untouched.
        char* out = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(vxi_get_serv_addr(name, &out), 1010) << name;
        EXPECT_EQ(out, reinterpret_cast<char*>(0x1)) << name;
    }
    char* out = nullptr;
    EXPECT_EQ(vxi_get_serv_addr(nullptr, &out), 1010);
    // None of the failed lookups, the null name included, causes a new GetServices call.
    EXPECT_EQ(server.call_count(method::kGetServices), 1u);
}

// The address is host, a colon and port, kept as received. An empty host gives ":7061", a
// 300-character host is kept whole, and a space or non-numeric port is not rejected.
TEST_F(Discovery, AddressIsHostColonPortWhateverTheirForm) {
    const std::string long_host(300, 'h');
    server.set_service("ds-history-rpc", "", "7061");
    server.set_service("ds-live-sub", long_host, "1883");
    server.set_service("ds-backtest-rpc", "odd host", "not-a-port");
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    int rc = 0;
    EXPECT_EQ(lookup("ds-history-rpc", &rc), ":7061");
    EXPECT_EQ(lookup("ds-live-sub", &rc), long_host + ":1883");
    EXPECT_EQ(lookup("ds-backtest-rpc", &rc), "odd host:not-a-port");
}

TEST_F(Discovery, TerminalNamesAreOptionalAndKeepTheirOldAddresses) {
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    const std::string term_rpc = get_config()->term_rpc_addr();
    // Before any set_service, the server's default entries give term-serv-rpc the server's own
    // address.
    ASSERT_EQ(term_rpc, server.address());

    // Setting the endpoint forces the next query to discover again against a reply lacking both
    // terminal names.
    vxi_set_serv_addr(server.address().c_str());
    server.remove_service("term-serv-rpc");
    server.remove_service("term-serv-sub");
    server.set_service("ds-history-rpc", "elsewhere", "1");
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    // The query succeeded without the terminal names, and term_rpc_addr kept the earlier value
    // while ds-history-rpc was updated.
    EXPECT_EQ(get_config()->term_rpc_addr(), term_rpc);
    int rc = 0;
    EXPECT_EQ(lookup("ds-history-rpc", &rc), "elsewhere:1");
}

// Each of the seven required names, if missing, fails the whole reply with 1010. discovered()
// stays false, ds-history-rpc keeps its old address instead of changed:2, and exactly one error
// line names the missing entry. The reply is therefore checked in full before any address is
// stored.
TEST_F(Discovery, AReplyLackingARequiredNameFailsAndChangesNothing) {
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    std::string before;
    // Records the address from the first successful discovery, for comparison after each failed
    // one.
    ASSERT_EQ(get_config()->_get_data_server_addr("ds-history-rpc", before), 0);

    for (const char* missing :
         {"ds-fundamental-rpc-utc", "ds-fundamental-rpc-utcgw", "ds-history-rpc",
          "ds-history-rpcgw", "ds-live-sub", "ds-backtest-rpc", "ds-backtest-rpcgw"}) {
        // The reset undoes the previous iteration's removal, so only one name is missing each
        // time.
        querytest::reset_shared_server();
        server.set_service("ds-history-rpc", "changed", "2");
        server.remove_service(missing);
        LogReader log;
        int rc = 0;
        lookup("ds-history-rpc", &rc);
        EXPECT_EQ(rc, 1010) << missing;
        EXPECT_FALSE(get_config()->discovered()) << missing;
        std::string after;
        ASSERT_EQ(get_config()->_get_data_server_addr("ds-history-rpc", after), 0);
        EXPECT_EQ(after, before) << missing;
        EXPECT_EQ(log.error_messages(),
                  std::vector<std::string>{std::string("GetServices: the reply lacks ") + missing});
    }

    // The next call that needs an address discovers again.
    querytest::reset_shared_server();
    // Clearing the recorded calls makes the count below see only the discovery triggered by the
    // next query.
    server.clear_calls();
    EXPECT_EQ(get_config()->query_data_service_addr(), 0);
    EXPECT_EQ(server.call_count(method::kGetServices), 1u);
}

// Error mapping: UNAVAILABLE gives 1001, UNAUTHENTICATED gives 1000, and the other statuses give
// 1010. Each failure logs one line, GetServices followed by the numeric status and the message.
TEST_F(Discovery, FailedCallsMapToTheirCodesWithOneErrorLineEach) {
    const struct {
        grpc::StatusCode status;
        int code;
    } cases[] = {
        {grpc::StatusCode::UNAVAILABLE, 1001},       {grpc::StatusCode::UNAUTHENTICATED, 1000},
        {grpc::StatusCode::PERMISSION_DENIED, 1010}, {grpc::StatusCode::DEADLINE_EXCEEDED, 1010},
        {grpc::StatusCode::INTERNAL, 1010},          {grpc::StatusCode::UNIMPLEMENTED, 1010},
    };
    for (const auto& c : cases) {
        // Setting the endpoint each round makes the lookup start a new discovery, which consumes
        // the pushed reply.
        vxi_set_serv_addr(server.address().c_str());
        server.push_reply(method::kGetServices, Reply::status(c.status, "scripted failure"));
        LogReader log;
        int rc = 0;
        lookup("ds-history-rpc", &rc);
        EXPECT_EQ(rc, c.code) << c.status;
        EXPECT_FALSE(get_config()->discovered());
        EXPECT_EQ(log.error_messages(),
                  std::vector<std::string>{"GetServices: " + std::to_string(c.status) +
                                           ", scripted failure"});
    }
}

// A refused connection reaches the client as status 14, UNAVAILABLE, and so gives 1001. The rest
// of the log text comes from the transport, so only its prefix is compared.
TEST_F(Discovery, AnEndpointThatRefusesTheConnectionGives1001) {
    const vxstandin::mqtt::RefusingPort closed;
    const std::string endpoint = "127.0.0.1:" + std::to_string(closed.port());
    vxi_set_serv_addr(endpoint.c_str());
    LogReader log;
    char* out = nullptr;
    EXPECT_EQ(vxi_get_serv_addr("ds-live-sub", &out), 1001);
    ASSERT_EQ(log.error_messages().size(), 1u);
    // rfind with start position 0 returns 0 only when the line begins with the prefix.
    EXPECT_EQ(log.error_messages()[0].rfind("GetServices: 14, ", 0), 0u);
}

// Only a nonzero result is required here; the exact code for each malformed form is not fixed.
TEST_F(Discovery, AMalformedEndpointFailsWithoutHarm) {
    // Only forms that cannot send anything off this machine.
    for (const char* endpoint : {"unix:", "unix:/nonexistent/vxdata.sock",
                                 "ipv4:127.0.0.1:bad\nport", "ipv4:not-an-address"}) {
        vxi_set_serv_addr(endpoint);
        int rc = 0;
        lookup("ds-history-rpc", &rc);
        EXPECT_NE(rc, 0) << endpoint;
    }
}

// A data query made before any token still sends an authorization header, empty, among five caller
// entries. An UNAUTHENTICATED reply to the query maps to 1000, as for discovery.
TEST_F(Discovery, AQueryBeforeAnyTokenSendsAnEmptyAuthorization) {
    Bar* bars = nullptr;
    int n = 0;
    ASSERT_EQ(vxi_history_bars("SHSE.600000", "60s", "a", "b", false, nullptr, 0, &bars, &n), 0);
    const auto calls = server.calls(method::kGetHistoryBars);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].has_metadata("authorization"));
    EXPECT_EQ(calls[0].metadata_value("authorization"), "");
    EXPECT_EQ(querytest::caller_metadata(calls[0]).size(), 5u);

    server.push_reply(method::kGetHistoryBars,
                      Reply::status(grpc::StatusCode::UNAUTHENTICATED, "no token"));
    EXPECT_EQ(vxi_history_bars("SHSE.600000", "60s", "a", "b", false, nullptr, 0, &bars, &n), 1000);
}

TEST_F(Discovery, GetServAddrNeedsAnOutParameter) {
    // A null out pointer gives 1011, distinct from the 1010 of a name that is not found.
    EXPECT_EQ(vxi_get_serv_addr("ds-history-rpc", nullptr), 1011);
}

}  // namespace
