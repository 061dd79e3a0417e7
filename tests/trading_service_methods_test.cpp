// Every method of the six trading, strategy, back-test and runtime-configuration
// services, read back from the registered descriptors: names, types, kind and
// the HTTP rule that a gateway elsewhere maps onto it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "annotations.pb.h"
#include "http.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// One HTTP pattern as a verb and a path. Equality compares both, so a rule with the right path
// under the wrong verb still fails. binding_of builds these from descriptor options, and the table
// below holds the expected ones.
struct Binding {
  std::string verb;  // get, put, post, delete or patch
  std::string path;
  bool operator==(const Binding& other) const { return verb == other.verb && path == other.path; }
};

// Lets gtest print a Binding in a failed EXPECT_EQ, for example as "get
// /v3/account-trade/cash/{account_id}". It also prints whole vectors of them when the additional
// bindings differ.
std::ostream& operator<<(std::ostream& out, const Binding& binding) {
  return out << binding.verb << ' ' << binding.path;
}

// Expected shape of one RPC, compared against the generated descriptors: full name, full names of
// the request and reply types, whether the server streams, the main HTTP rule, its body selector
// and its additional bindings in declared order. Where rule has an empty verb the method must
// carry no HTTP option at all, and body and additional are then not compared.
struct Method {
  const char* full_name;
  const char* input;
  const char* output;
  bool server_streaming;
  Binding rule;  // verb empty: no HTTP rule
  // "*" in the rows whose rule sends the whole request as the body, empty in the rest; compared
  // verbatim with the rule's body.
  const char* body;
  std::vector<Binding> additional;
};

// Full name of the well-known empty message, shared by every row in the table that takes or
// returns nothing.
const char* const kEmpty = "google.protobuf.Empty";

// Built once, on the first call, as a function-local static and returned by reference, so both
// tests read the same 53 rows. Row order is part of the expectation: the first test compares the
// table element by element with the methods as declared, service by service in the order of
// kServices. Each row must therefore sit at its method's declared position within its service
// group.
const std::vector<Method>& methods() {
  static const std::vector<Method> table = {
      // trade.api.TradeService
      {"trade.api.TradeService.Login", "trade.api.LoginReq", "trade.api.LoginRsp", false,
       {"post", "/v3/account-trade/login/{account_id}"}, "*", {}},
      {"trade.api.TradeService.Logout", "trade.api.LogoutReq", "trade.api.LogoutRsp", false,
       {"post", "/v3/account-trade/logout/{account_id}"}, "*", {}},
      {"trade.api.TradeService.PlaceOrders", "core.api.Orders", "core.api.Orders", false,
       {"post", "/v3/account-trade/orders"}, "*", {}},
      {"trade.api.TradeService.CancelOrders", "core.api.Orders", kEmpty, false,
       {"post", "/v3/account-trade/cancel-orders"}, "*", {}},
      {"trade.api.TradeService.CancelAllOrders", "trade.api.CancelAllOrdersReq", kEmpty, false,
       {"post", "/v3/account-trade/cancel-all-orders"}, "*", {}},
      {"trade.api.TradeService.CloseAllPositions", "trade.api.CloseAllPositionsReq", "core.api.Orders",
       false, {"post", "/v3/account-trade/close-all-positions"}, "*", {}},
      {"trade.api.TradeService.GetCash", "trade.api.GetCashReq", "core.api.Cashes", false,
       {"get", "/v3/account-trade/cash/{account_id}"}, "", {}},
      {"trade.api.TradeService.GetPositions", "trade.api.GetPositionsReq", "core.api.Positions", false,
       {"get", "/v3/account-trade/positions/{account_id}"}, "",
       {{"get", "/v3/account-trade/positions/{account_id}/{symbol}"},
        {"get", "/v3/account-trade/positions/{account_id}/{symbol}/{side}"}}},
      {"trade.api.TradeService.GetOrders", "trade.api.GetOrdersReq", "core.api.Orders", false,
       {"get", "/v3/account-trade/orders/{account_id}"}, "", {}},
      {"trade.api.TradeService.GetIntradayOrders", "trade.api.GetIntradayOrdersReq", "core.api.Orders",
       false, {"get", "/v3/account-trade/intraday-orders/{account_id}"}, "", {}},
      {"trade.api.TradeService.GetUnfinishedOrders", "trade.api.GetUnfinishedOrdersReq",
       "core.api.Orders", false, {"get", "/v3/account-trade/unfinished-orders/{account_id}"}, "", {}},
      {"trade.api.TradeService.GetExecrpts", "trade.api.GetExecrptsReq", "core.api.ExecRpts", false,
       {"get", "/v3/account-trade/execrpts/{account_id}"}, "",
       {{"get", "/v3/account-trade/execrpts/{account_id}/belong-order/{cl_ord_id}"},
        {"get", "/v3/account-trade/execrpts/{account_id}/exectype/{exec_type}"}}},
      {"trade.api.TradeService.GetIntradayExecrpts", "trade.api.GetIntradayExecrptsReq",
       "core.api.ExecRpts", false, {"get", "/v3/account-trade/intraday-execrpts/{account_id}"}, "", {}},
      {"trade.api.TradeService.GetAccountStatus", "trade.api.GetAccountStatusReq",
       "core.api.AccountStatus", false, {"get", "/v3/account-trade/statuses"}, "", {}},

      // tradegw.api.TradegwService
      {"tradegw.api.TradegwService.GetAccountChannels", "tradegw.api.GetAccountChannelsReq",
       "core.api.AccountChannels", false, {"get", "/v3/account-channels"}, "", {}},
      {"tradegw.api.TradegwService.AddAccountConnection", "core.api.AccountConnection",
       "core.api.AccountConnection", false, {"post", "/v3/account-connections"}, "*", {}},
      {"tradegw.api.TradegwService.GetAccountConnections", "tradegw.api.GetAccountConnectionsReq",
       "core.api.AccountConnections", false, {"get", "/v3/account-connections"}, "", {}},
      {"tradegw.api.TradegwService.SetAccountConnection", "core.api.AccountConnection", kEmpty, false,
       {"put", "/v3/account-connections/{account.account_id}"}, "*", {}},
      {"tradegw.api.TradegwService.DelAccountConnections", "tradegw.api.DelAccountConnectionsReq",
       kEmpty, false, {"delete", "/v3/account-connections"}, "", {}},
      {"tradegw.api.TradegwService.GetAccountStatuses", "tradegw.api.GetAccountStatusesReq",
       "core.api.AccountStatuses", false, {"get", "/v3/account-statuses"}, "", {}},

      // tradegw.api.AccountChannelLocal: no HTTP rules
      {"tradegw.api.AccountChannelLocal.GetLogin", "tradegw.api.GetLoginReq", "tradegw.api.GetLoginRsp",
       false, {}, "", {}},
      {"tradegw.api.AccountChannelLocal.PullMsg", "tradegw.api.PullMsgReq", "tradegw.api.PullMsgRsp",
       true, {}, "", {}},
      {"tradegw.api.AccountChannelLocal.SetCash", "core.api.Cash", kEmpty, false, {}, "", {}},
      {"tradegw.api.AccountChannelLocal.SetPosition", "core.api.Position", kEmpty, false, {}, "", {}},
      {"tradegw.api.AccountChannelLocal.SetOrder", "core.api.Order", kEmpty, false, {}, "", {}},
      {"tradegw.api.AccountChannelLocal.SetExecRpt", "core.api.ExecRpt", kEmpty, false, {}, "", {}},
      {"tradegw.api.AccountChannelLocal.SetAccountStatus", "core.api.AccountStatus", kEmpty, false, {},
       "", {}},
      {"tradegw.api.AccountChannelLocal.SetHeartbeat", "tradegw.api.SetHeartbeatReq", kEmpty, false, {},
       "", {}},

      // strategy.api.StrategyService
      {"strategy.api.StrategyService.AddStrategy", "strategy.api.Strategy", "strategy.api.Strategy",
       false, {"post", "/v3/strategies"}, "*", {}},
      {"strategy.api.StrategyService.GetStrategies", "strategy.api.GetStrategiesReq",
       "strategy.api.Strategies", false, {"get", "/v3/strategies"}, "", {}},
      {"strategy.api.StrategyService.GetStrategiesOfStage", "strategy.api.GetStrategiesOfStageReq",
       "strategy.api.Strategies", false, {"get", "/v3/strategies-of-stage"}, "", {}},
      {"strategy.api.StrategyService.SetStrategy", "strategy.api.Strategy", kEmpty, false,
       {"put", "/v3/strategies/{strategy_id}"}, "*", {}},
      {"strategy.api.StrategyService.DelStrategies", "strategy.api.DelStrategiesReq", kEmpty, false,
       {"delete", "/v3/strategies"}, "", {}},
      {"strategy.api.StrategyService.SetAccounts", "strategy.api.SetAccountsReq", kEmpty, false,
       {"put", "/v3/strategies/{strategy_id}/accounts"}, "*", {}},
      {"strategy.api.StrategyService.GetAccounts", "strategy.api.GetAccountsReq",
       "strategy.api.GetAccountsRsp", false, {"get", "/v3/strategies/{strategy_id}/accounts"}, "", {}},
      {"strategy.api.StrategyService.GetStrategiesToAccount", "strategy.api.GetStrategiesToAccountReq",
       "strategy.api.Strategies", false, {"get", "/v3/strategies-to-account/{account_id}"}, "", {}},
      {"strategy.api.StrategyService.GetStrategyStatuses", "strategy.api.GetStrategyStatusesReq",
       "strategy.api.StrategyStatuses", false, {"get", "/v3/strategy-statuses"}, "", {}},
      {"strategy.api.StrategyService.SetStrategyStatuses", "strategy.api.StrategyStatuses", kEmpty, false,
       {"post", "/v3/strategy-statuses"}, "*", {}},
      {"strategy.api.StrategyService.StopStrategy", "strategy.api.StopCommand", kEmpty, false,
       {"post", "/v3/strategy-commands/{strategy_id}/stop"}, "*", {}},
      {"strategy.api.StrategyService.GetStartCommands", "strategy.api.GetStartCommandsReq",
       "strategy.api.StartCommands", false, {"get", "/v3/strategy-commands"}, "", {}},
      {"strategy.api.StrategyService.SetStartCommand", "strategy.api.StartCommand", kEmpty, false,
       {"put", "/v3/strategy-commands/{strategy_id}"}, "*", {}},
      {"strategy.api.StrategyService.AddStrategyLogs", "core.api.Logs", kEmpty, false,
       {"post", "/v3/strategy-logs"}, "*", {}},
      {"strategy.api.StrategyService.GetStrategyLogs", "strategy.api.GetStrategyLogsReq", "core.api.Logs",
       false, {"get", "/v3/strategy-logs/{strategy_id}"}, "", {}},

      // backtest.api.BacktestStreamService: unary despite its name
      {"backtest.api.BacktestStreamService.Start", "backtest.api.BacktestReq", "backtest.api.BacktestRsp",
       false, {"post", "/v3/backtest-stream"}, "*", {}},
      {"backtest.api.BacktestStreamService.PlaceOrders", "backtest.api.PlaceOrdersReq",
       "backtest.api.PlaceOrdersRsp", false, {"post", "/v3/backtest-stream/{backtest_id}/orders"}, "*",
       {}},
      {"backtest.api.BacktestStreamService.EOD", "backtest.api.EODReq", "backtest.api.EODRsp", false,
       {"post", "/v3/backtest-stream/{backtest_id}/eod"}, "*", {}},
      {"backtest.api.BacktestStreamService.Finish", "backtest.api.FinishReq", "backtest.api.BacktestRes",
       false, {"post", "/v3/backtest-stream/{backtest_id}/finish"}, "*", {}},

      // rtconf.api.RuntimeConfigService
      {"rtconf.api.RuntimeConfigService.AddParameters", "rtconf.api.Parameters", kEmpty, false,
       {"post", "/v3/rtconf/owners/{owner_id}/parameters"}, "*", {}},
      {"rtconf.api.RuntimeConfigService.SetParameters", "rtconf.api.Parameters", kEmpty, false,
       {"put", "/v3/rtconf/owners/{owner_id}/parameters"}, "*", {}},
      {"rtconf.api.RuntimeConfigService.GetParameters", "rtconf.api.GetParametersReq",
       "rtconf.api.Parameters", false, {"get", "/v3/rtconf/owners/{owner_id}/parameters"}, "", {}},
      {"rtconf.api.RuntimeConfigService.DelParameters", "rtconf.api.DelParametersReq", kEmpty, false,
       {"delete", "/v3/rtconf/owners/{owner_id}/parameters"}, "", {}},
      {"rtconf.api.RuntimeConfigService.SetSymbols", "rtconf.api.Symbols", kEmpty, false,
       {"post", "/v3/rtconf/owners/{owner_id}/symbols"}, "*", {}},
      {"rtconf.api.RuntimeConfigService.GetSymbols", "rtconf.api.GetSymbolsReq", "rtconf.api.Symbols",
       false, {"get", "/v3/rtconf/owners/{owner_id}/symbols"}, "", {}},
  };
  return table;
}

// Service order here must match the order of the groups in methods(), because the first test
// concatenates each service's methods in this order before comparing.
const std::vector<std::string> kServices = {
    "trade.api.TradeService",        "tradegw.api.TradegwService",
    "tradegw.api.AccountChannelLocal", "strategy.api.StrategyService",
    "backtest.api.BacktestStreamService", "rtconf.api.RuntimeConfigService"};

// Turns the pattern oneof of an HttpRule into a Binding whose verb matches the table's spelling. A
// custom pattern gets its kind prefixed with "custom:", so a custom kind spelled like a standard
// verb still differs from that verb. A rule with no pattern set yields an empty Binding, which
// fails against any table row that has a verb.
Binding binding_of(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: return {"get", rule.get()};
    case google::api::HttpRule::kPut: return {"put", rule.put()};
    case google::api::HttpRule::kPost: return {"post", rule.post()};
    case google::api::HttpRule::kDelete: return {"delete", rule.delete_()};
    case google::api::HttpRule::kPatch: return {"patch", rule.patch()};
    case google::api::HttpRule::kCustom: return {"custom:" + rule.custom().kind(), rule.custom().path()};
    case google::api::HttpRule::PATTERN_NOT_SET: break;
  }
  // Reached for PATTERN_NOT_SET and for any pattern case the switch does not list.
  return {};
}

// Checks three things: the six services exist in the generated pool, they carry no service-level
// options, and together they declare exactly the table's methods, in the same order and with none
// extra.
TEST(TradingServiceMethods, DeclareEveryMethodInOrderAndNoOther) {
  std::vector<std::string> declared;
  for (const std::string& name : kServices) {
    // generated_pool holds only descriptors compiled into the test binary, so a service whose
    // generated code is not linked in is reported as missing here.
    const ServiceDescriptor* service = DescriptorPool::generated_pool()->FindServiceByName(name);
    // ASSERT stops the test at the first missing service, before method_count would be read
    // through a null pointer.
    ASSERT_NE(service, nullptr) << name;
    // A ByteSizeLong of zero means no option of any kind is set, extensions included; zero
    // converts to false.
    EXPECT_FALSE(service->options().ByteSizeLong()) << name << " has no service options";
    // method(i) follows declaration order, which is what makes the vector comparison below
    // sensitive to order.
    for (int i = 0; i < service->method_count(); ++i) declared.push_back(service->method(i)->full_name());
  }
  std::vector<std::string> expected;
  for (const Method& method : methods()) expected.push_back(method.full_name);
  // Checked on its own so that a table edit adding or dropping a row shows as a plain count
  // mismatch before the longer vector diff.
  EXPECT_EQ(expected.size(), 53u);
  // Vector equality catches a missing method, an extra one and two swapped ones alike.
  EXPECT_EQ(declared, expected);
}

// For each table row, looks the method up by full name and compares its types, streaming kind and
// HTTP option, including the additional bindings in their order.
TEST(TradingServiceMethods, CarryTheirTypesKindAndHttpRule) {
  for (const Method& expected : methods()) {
    // Tags every failure in this iteration with the method's full name, since the checks below do
    // not print it themselves.
    SCOPED_TRACE(expected.full_name);
    const MethodDescriptor* method = DescriptorPool::generated_pool()->FindMethodByName(expected.full_name);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->full_name(), expected.input);
    EXPECT_EQ(method->output_type()->full_name(), expected.output);
    // No method in the table streams from the client, so this needs no column in the table.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), expected.server_streaming);

    // Every method is declared with an option block, so its descriptor always
    // carries an options message, empty where there is no HTTP rule.
    google::protobuf::MethodDescriptorProto proto;
    // options() returns a default instance even when none were declared; copying to a proto is
    // what reveals whether an options message is actually present.
    method->CopyTo(&proto);
    EXPECT_TRUE(proto.has_options());

    const auto& options = method->options();
    // The http extension must be present exactly when the row has a verb. ASSERT ends the test on
    // a mismatch, so the checks below never compare a default rule against an expected one.
    ASSERT_EQ(options.HasExtension(google::api::http), !expected.rule.verb.empty());
    if (expected.rule.verb.empty()) {
      // With no HTTP rule the options must be empty as a whole, so no other method option goes
      // unnoticed.
      EXPECT_EQ(options.ByteSizeLong(), 0u);
      continue;
    }
    const google::api::HttpRule& rule = options.GetExtension(google::api::http);
    EXPECT_EQ(binding_of(rule), expected.rule);
    EXPECT_EQ(rule.body(), expected.body);
    // No row has a selector or a response body, so both must stay empty.
    EXPECT_EQ(rule.selector(), "");
    EXPECT_EQ(rule.response_body(), "");
    std::vector<Binding> additional;
    // Each additional binding must itself carry no body and no nested bindings, so only its verb
    // and path remain to compare. It is turned into a Binding by the same helper as the main rule.
    for (const auto& extra : rule.additional_bindings()) {
      EXPECT_EQ(extra.body(), "");
      EXPECT_EQ(extra.additional_bindings_size(), 0);
      additional.push_back(binding_of(extra));
    }
    // Compared as ordered vectors, so the bindings must appear in declared order; for
    // GetPositions, the {symbol} path must come before the {symbol}/{side} path.
    EXPECT_EQ(additional, expected.additional);
  }
}

}  // namespace
