// The sixteen fundamental queries against the stand-in, as one table.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include "config.h"
#include "data.pb.h"
#include "fundamental.service.pb.h"
#include "query_support.h"
#include "vxdata_csdk.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using vxstandin::Reply;
namespace method = vxstandin::method;
namespace fa = fundamental::api;
namespace da = data::api;

// Gives every field of a message a value other than its default, one element
// per repeated field and map, down to a few levels of nesting.
void fill_sample(Message* message, int depth = 0) {
    // fill_sample works only through protobuf reflection, so one routine can fill whichever
    // request or reply type a table row holds: the descriptor lists the fields and the reflection
    // object writes them.
    const auto* descriptor = message->GetDescriptor();
    const auto* reflection = message->GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        // Each string field gets "v-" plus its own field name (a field named symbol gets
        // "v-symbol"), so no two string fields in a message share a value.
        const std::string text = "v-" + field->name();
        // A repeated field gets exactly one appended element. Reflection treats a map as a
        // repeated field of entry messages, so a map gets one entry whose key and value are filled
        // one level deeper.
        if (field->is_repeated()) {
            switch (field->cpp_type()) {
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    // The depth cap ends recursion on message types that contain themselves.
                    // Tracing from the top call at depth 0, nesting reaches depth 3, and there
                    // message fields are left without elements.
                    if (depth < 3) fill_sample(reflection->AddMessage(message, field), depth + 1);
                    break;
                case FieldDescriptor::CPPTYPE_STRING:
                    reflection->AddString(message, field, text);
                    break;
                case FieldDescriptor::CPPTYPE_INT32:
                    reflection->AddInt32(message, field, 7);
                    break;
                case FieldDescriptor::CPPTYPE_INT64:
                    reflection->AddInt64(message, field, 8);
                    break;
                case FieldDescriptor::CPPTYPE_DOUBLE:
                    reflection->AddDouble(message, field, 1.5);
                    break;
                case FieldDescriptor::CPPTYPE_FLOAT:
                    reflection->AddFloat(message, field, 2.5f);
                    break;
                case FieldDescriptor::CPPTYPE_BOOL:
                    reflection->AddBool(message, field, true);
                    break;
                case FieldDescriptor::CPPTYPE_ENUM:
                    reflection->AddEnumValue(message, field, 1);
                    break;
                // Repeated unsigned integer fields have no case here, so they stay empty, unlike
                // their singular counterparts below.
                default:
                    break;
            }
            // The continue keeps repeated fields out of the switch below, whose Set calls are
            // valid only for singular fields.
            continue;
        }
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Below depth 3 MutableMessage makes the sub-message present even if all of its
                // own fields are skipped. At depth 3 the field stays unset.
                if (depth < 3) fill_sample(reflection->MutableMessage(message, field), depth + 1);
                break;
            case FieldDescriptor::CPPTYPE_STRING:
                reflection->SetString(message, field, text);
                break;
            case FieldDescriptor::CPPTYPE_INT32:
                reflection->SetInt32(message, field, 7);
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                reflection->SetInt64(message, field, 8);
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                reflection->SetUInt32(message, field, 9);
                break;
            case FieldDescriptor::CPPTYPE_UINT64:
                reflection->SetUInt64(message, field, 10);
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                reflection->SetDouble(message, field, 1.5);
                break;
            case FieldDescriptor::CPPTYPE_FLOAT:
                reflection->SetFloat(message, field, 2.5f);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                reflection->SetBool(message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_ENUM:
                // Enum value 1 is used rather than 0 so that the field differs from its default
                // and is written on serialization.
                reflection->SetEnumValue(message, field, 1);
                break;
        }
    }
}

using FundamentalFunction = int (*)(const void*, int, void**, int*);

struct FundamentalCase {
    const char* name;
    FundamentalFunction function;
    const char* rpc;
    // The messages are held as the Message base type so that one table can hold every method's
    // types. shared_ptr lets the vector copy rows.
    std::shared_ptr<Message> request;  // of the method's request type
    std::shared_ptr<Message> reply;    // of the method's reply type
};

// make_case only creates default-valued messages of the named types; all_cases fills them
// afterwards.
template <class Request, class Reply>
FundamentalCase make_case(const char* name, FundamentalFunction function, const char* rpc) {
    return FundamentalCase{name, function, rpc, std::make_shared<Request>(),
                           std::make_shared<Reply>()};
}

// Each call builds a fresh table, so each test gets its own messages.
std::vector<FundamentalCase> all_cases() {
    std::vector<FundamentalCase> cases = {
        make_case<fa::GetFundamentalsReq, fa::GetFundamentalsRsp>(
            "vxi_get_fundamentals", &vxi_get_fundamentals, method::kGetFundamentals),
        make_case<fa::GetFundamentalsNReq, fa::GetFundamentalsRsp>(
            "vxi_get_fundamentals_n", &vxi_get_fundamentals_n, method::kGetFundamentalsN),
        make_case<fa::GetInstrumentInfosReq, da::InstrumentInfos>(
            "vxi_get_instrumentInfos", &vxi_get_instrumentInfos, method::kGetInstrumentInfos),
        make_case<fa::GetFuzzyMatchInstrumentInfosReq, da::InstrumentInfos>(
            "vxi_get_fuzzy_match_instrumentInfos", &vxi_get_fuzzy_match_instrumentInfos,
            method::kGetFuzzyMatchInstrumentInfos),
        make_case<fa::GetInstrumentsReq, da::Instruments>("vxi_get_instruments",
                                                          &vxi_get_instruments,
                                                          method::kGetInstruments),
        make_case<fa::GetHistoryInstrumentsReq, da::Instruments>(
            "vxi_get_history_instruments", &vxi_get_history_instruments,
            method::kGetHistoryInstruments),
        make_case<fa::GetConstituentsReq, da::Constituents>(
            "vxi_get_constituents", &vxi_get_constituents, method::kGetConstituents),
        make_case<fa::GetSectorReq, fa::GetSectorRsp>("vxi_get_sector", &vxi_get_sector,
                                                      method::kGetSector),
        make_case<fa::GetIndustryReq, fa::GetIndustryRsp>("vxi_get_industry", &vxi_get_industry,
                                                          method::kGetIndustry),
        make_case<fa::GetConceptReq, fa::GetConceptRsp>("vxi_get_concept", &vxi_get_concept,
                                                        method::kGetConcept),
        make_case<fa::GetTradingDatesReq, fa::GetTradingDatesRsp>(
            "vxi_get_trading_dates", &vxi_get_trading_dates, method::kGetTradingDates),
        make_case<fa::GetPreviousTradingDateReq, fa::GetPreviousTradingDateRsp>(
            "vxi_get_previous_trading_date", &vxi_get_previous_trading_date,
            method::kGetPreviousTradingDate),
        make_case<fa::GetNextTradingDateReq, fa::GetNextTradingDateRsp>(
            "vxi_get_next_trading_date", &vxi_get_next_trading_date, method::kGetNextTradingDate),
        make_case<fa::GetDividendsReq, da::Dividends>("vxi_get_dividends", &vxi_get_dividends,
                                                      method::kGetDividends),
        make_case<fa::GetDividendsSnapshotReq, da::Dividends>(
            "vxi_get_dividends_snapshot", &vxi_get_dividends_snapshot,
            method::kGetDividendsSnapshot),
        make_case<fa::GetContinuousContractsReq, da::ContinuousContracts>(
            "vxi_get_continuous_contracts", &vxi_get_continuous_contracts,
            method::kGetContinuousContracts),
    };
    // Filling both messages makes their serialized forms non-empty, which the first test relies
    // on.
    for (auto& c : cases) {
        fill_sample(c.request.get());
        fill_sample(c.reply.get());
    }
    return cases;
}

class FundamentalQuery : public ::testing::Test {
protected:
    // Resetting the shared server clears replies and calls left by an earlier test. The token is
    // set again because the authorization metadata is checked.
    void SetUp() override {
        querytest::reset_shared_server();
        vxi_set_token("fundamental-token");
    }
    // This refers to one server shared by every test in the process, not to a per-test copy.
    vxstandin::PlatformServer& server = querytest::shared_server();
};

TEST_F(FundamentalQuery, EachFunctionSendsItsRequestUnchangedAndReturnsItsReply) {
    for (const FundamentalCase& c : all_cases()) {
        const std::string request = c.request->SerializeAsString();
        const std::string reply = c.reply->SerializeAsString();
        // A non-empty request keeps the unchanged-request check from passing trivially on empty
        // bytes.
        ASSERT_FALSE(request.empty()) << c.name;
        server.clear_calls();
        // The reply is queued as raw bytes, so the function must hand back exactly what the server
        // sent.
        server.push_reply(c.rpc, Reply::raw(reply));
        void* out = nullptr;
        int len = -1;
        ASSERT_EQ(c.function(request.data(), static_cast<int>(request.size()), &out, &len), 0)
            << c.name;

        const auto calls = server.calls(c.rpc);
        ASSERT_EQ(calls.size(), 1u) << c.name;
        // The server must have received byte for byte what was passed in, with a bearer token
        // taken from vxi_set_token.
        EXPECT_EQ(calls[0].request, request) << c.name;
        EXPECT_EQ(calls[0].metadata_value("authorization"), "bearer fundamental-token");

        // New() gives an empty message of the reply's own type. Parsing the output and serializing
        // it again checks that out and len describe the whole reply.
        std::unique_ptr<Message> parsed(c.reply->New());
        ASSERT_TRUE(parsed->ParseFromArray(out, len)) << c.name;
        EXPECT_EQ(parsed->SerializeAsString(), reply) << c.name;
    }
}

TEST_F(FundamentalQuery, AZeroLengthRequestIsSentAsAnEmptyRequest) {
    for (const FundamentalCase& c : all_cases()) {
        server.clear_calls();
        void* out = nullptr;
        int len = -1;
        // A null request with length 0 must be accepted and sent as an empty request.
        ASSERT_EQ(c.function(nullptr, 0, &out, &len), 0) << c.name;
        // No reply is pushed in this test, and it expects status 0 with a zero-length reply.
        EXPECT_EQ(len, 0) << c.name;
        ASSERT_EQ(server.call_count(c.rpc), 1u) << c.name;
        EXPECT_EQ(server.calls(c.rpc)[0].request, "") << c.name;
    }
}

TEST_F(FundamentalQuery, ARefusedCallGives1017AfterFiveAttempts) {
    for (const FundamentalCase& c : all_cases()) {
        server.clear_calls();
        // Exactly five refusals are queued, and the count below is checked, so one attempt more or
        // fewer fails the test.
        server.push_replies(c.rpc, std::vector<Reply>(5, Reply::status(
                                                             grpc::StatusCode::INVALID_ARGUMENT)));
        void* out = nullptr;
        int len = -1;
        // After the fifth refused attempt the function is expected to return 1017 rather than 0.
        EXPECT_EQ(c.function(nullptr, 0, &out, &len), 1017) << c.name;
        EXPECT_EQ(server.call_count(c.rpc), 5u) << c.name;
    }
}

// After a first call, the test points the service address at a socket that does not exist. The
// next query must still reach the same server.
TEST_F(FundamentalQuery, TheStubKeepsItsAddressAfterANewEndpoint) {
    void* out = nullptr;
    int len = -1;
    ASSERT_EQ(vxi_get_sector(nullptr, 0, &out, &len), 0);
    vxi_set_serv_addr("unix:/nonexistent/vxdata-discovery.sock");
    server.clear_calls();
    EXPECT_EQ(vxi_get_dividends(nullptr, 0, &out, &len), 0);
    EXPECT_EQ(server.call_count(method::kGetDividends), 1u);
    // A zero count for kGetServices shows that the new address caused no new lookup.
    EXPECT_EQ(server.call_count(method::kGetServices), 0u);
}

}  // namespace
