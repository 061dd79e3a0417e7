// The trading, strategy, back-test and runtime-configuration schema files are
// registered with the generated pool at load, under their bare names, with the
// exact content their peers rely on: imports, type counts, declaration order,
// enum-typed fields and the storage-mapper options.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account.pb.h"
#include "aclocal.service.pb.h"
#include "gogo.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// Every lookup in these tests goes through the generated pool, the one that linked generated code
// registers its files into when the program loads. A file found here under its bare name was
// therefore registered by the linked code, not parsed at run time.
const DescriptorPool& pool() { return *DescriptorPool::generated_pool(); }

// The expected shape of one registered schema file. The first test compares each count with what
// it computes by walking that file's descriptors.
struct SchemaFile {
  const char* name;
  const char* package;
  // Serialized size of the FileDescriptorProto copied from the file. Most edits to a name, field,
  // import or option change it, but a pure reordering may not, which is why declaration order is
  // checked by the tests further down.
  size_t descriptor_size;
  // Compared as a whole vector, so both the set of imports and their declaration order must match.
  std::vector<std::string> imports;
  int top_level_messages;
  int message_types;  // nested messages and map entries included
  int top_level_enums;
  int enums;          // nested enums included
  // Matched against file->service_count(); only top-level services exist in a schema file.
  int services;
};

// A function-local static, built once on first call and returned by reference, so it never depends
// on the order in which static objects are initialized. Worked example for account.proto: 16
// top-level messages but 20 in all means 4 nested message types, and 11 top-level enums but 13 in
// all means 2 nested enums.
const std::vector<SchemaFile>& schema_files() {
  static const std::vector<SchemaFile> files = {
      {"common.proto", "core.api", 966,
       {"google/protobuf/timestamp.proto", "gogo.proto"}, 8, 9, 0, 1, 0},
      {"account.proto", "core.api", 7167,
       {"common.proto", "google/protobuf/timestamp.proto", "gogo.proto"}, 16, 20, 11, 13, 0},
      {"trade.service.proto", "trade.api", 4323,
       {"common.proto", "account.proto", "annotations.proto", "google/protobuf/empty.proto"},
       14, 25, 0, 0, 1},
      {"tradegw.service.proto", "tradegw.api", 1142,
       {"common.proto", "account.proto", "annotations.proto", "google/protobuf/empty.proto"},
       4, 4, 0, 0, 1},
      {"aclocal.service.proto", "tradegw.api", 1501,
       {"data.proto", "common.proto", "account.proto", "annotations.proto",
        "google/protobuf/empty.proto"},
       5, 8, 0, 1, 1},
      {"strategy.proto", "strategy.api", 901,
       {"common.proto", "google/protobuf/timestamp.proto", "gogo.proto"}, 7, 7, 0, 1, 0},
      {"strategy.service.proto", "strategy.api", 2479,
       {"common.proto", "strategy.proto", "annotations.proto", "google/protobuf/empty.proto"},
       10, 10, 0, 0, 1},
      {"performance.proto", "performance.api", 981,
       {"account.proto", "google/protobuf/timestamp.proto", "google/protobuf/duration.proto",
        "gogo.proto"},
       4, 4, 0, 0, 0},
      {"backtest.proto", "backtest.api", 1019,
       {"common.proto", "account.proto", "performance.proto", "annotations.proto",
        "google/protobuf/timestamp.proto", "google/protobuf/duration.proto", "gogo.proto"},
       3, 3, 1, 1, 0},
      {"backtest.stream.service.proto", "backtest.api", 1413,
       {"common.proto", "account.proto", "backtest.proto", "performance.proto",
        "annotations.proto", "google/protobuf/timestamp.proto", "gogo.proto"},
       6, 6, 0, 0, 1},
      {"rtconf.proto", "rtconf.api", 376, {}, 4, 4, 0, 0, 0},
      {"rtconf.service.proto", "rtconf.api", 1026,
       {"common.proto", "rtconf.proto", "annotations.proto", "google/protobuf/empty.proto"},
       3, 3, 0, 0, 1},
  };
  return files;
}

// Counts the message itself plus every nested type, recursively, and map fields count too because
// each one appears as a nested entry type. For example, GetLoginRsp yields 4: itself, LoginReq,
// ConnPropertiesEntry and LoginReq.PropertiesEntry.
int count_message_types(const Descriptor* message) {
  int count = 1;
  for (int i = 0; i < message->nested_type_count(); ++i)
    count += count_message_types(message->nested_type(i));
  return count;
}

// Counts only enums nested inside messages, at any depth. The caller adds the file-level enums
// itself: common.proto has 0 top-level enums and 1 in all, so its single enum sits inside one of
// its messages.
int count_enums(const Descriptor* message) {
  int count = message->enum_type_count();
  for (int i = 0; i < message->nested_type_count(); ++i)
    count += count_enums(message->nested_type(i));
  return count;
}

// SCOPED_TRACE puts the file name on every failure in the loop. The ASSERT_NE below ends the whole
// test at the first missing file, so any files after it in the table go unchecked in that run.
TEST(TradingSchemaFiles, AreRegisteredUnderBareNamesWithTheirExactContent) {
  for (const SchemaFile& expected : schema_files()) {
    SCOPED_TRACE(expected.name);
    const FileDescriptor* file = pool().FindFileByName(expected.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), expected.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);

    FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.ByteSizeLong(), expected.descriptor_size);
    // The copied proto must carry no file-level options of any kind, which would otherwise also
    // show up in the byte size above.
    EXPECT_FALSE(proto.has_options()) << "no file options";

    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, expected.imports);

    int message_types = 0;
    // Starts from the file-level enums; the loop then adds the enums nested in each top-level
    // message.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      message_types += count_message_types(file->message_type(i));
      enums += count_enums(file->message_type(i));
    }
    EXPECT_EQ(file->message_type_count(), expected.top_level_messages);
    EXPECT_EQ(message_types, expected.message_types);
    EXPECT_EQ(file->enum_type_count(), expected.top_level_enums);
    EXPECT_EQ(enums, expected.enums);
    EXPECT_EQ(file->service_count(), expected.services);
  }
}

// Fields declared out of number order keep their declaration place in the
// descriptor; the wire follows the numbers (see the wire-format tests).
TEST(TradingSchemaFiles, KeepDeclarationOrderWhereItDiffersFromNumberOrder) {
  // index is the field's position in declaration order, and number is its field number on the
  // wire.
  struct Case {
    const char* message;
    int index;
    const char* field;
    int number;
  };
  const Case cases[] = {
      {"core.api.Order", 28, "filled_amount", 29},
      {"core.api.Order", 29, "filled_commission", 32},
      {"core.api.Order", 30, "created_at", 30},
      {"core.api.ExecRpt", 7, "position_effect", 10},
      {"core.api.ExecRpt", 8, "side", 11},
      {"core.api.ExecRpt", 17, "created_at", 18},
      {"core.api.Cash", 9, "balance", 22},
      {"core.api.AccountChannel", 3, "logo", 13},
      {"trade.api.GetIntradayOrdersReq", 2, "cl_ord_ids", 4},
      {"trade.api.GetIntradayOrdersReq", 3, "properties", 3},
      {"strategy.api.GetAccountsRsp", 0, "account_ids", 2},
      {"core.api.Heartbeat", 0, "created_at", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* message = pool().FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    ASSERT_LT(c.index, message->field_count());
    EXPECT_EQ(message->field(c.index)->name(), c.field);
    EXPECT_EQ(message->field(c.index)->number(), c.number);
    // FindFieldByNumber must return the very descriptor found by position, proving that index and
    // number name one field. For example, Order has filled_amount at index 28 with number 29 and
    // created_at at index 30 with number 30, so the two orders diverge there.
    EXPECT_EQ(message->FindFieldByNumber(c.number), message->field(c.index));
  }
  // ExecRpt has no field numbered 8, a gap in its numbering; index 7 already carries number 10.
  EXPECT_EQ(pool().FindMessageTypeByName("core.api.Order")->field_count(), 32);
  EXPECT_EQ(pool().FindMessageTypeByName("core.api.ExecRpt")->FindFieldByNumber(8), nullptr);
}

TEST(TradingSchemaFiles, NestTheLoginRequestBeforeTheConnectionPropertiesEntry) {
  // Nested types are listed in declaration order, and a map field's synthesized entry type takes
  // the place where the map field is declared. The checks below therefore require LoginReq to be
  // declared before the conn_properties map field.
  const Descriptor* rsp = tradegw::api::GetLoginRsp::descriptor();
  ASSERT_EQ(rsp->nested_type_count(), 2);
  EXPECT_EQ(rsp->nested_type(0)->full_name(), "tradegw.api.GetLoginRsp.LoginReq");
  EXPECT_EQ(rsp->nested_type(1)->full_name(), "tradegw.api.GetLoginRsp.ConnPropertiesEntry");
  // The map_entry option is what marks the second nested type as synthesized for a map rather than
  // written by hand.
  EXPECT_TRUE(rsp->nested_type(1)->options().map_entry());
  EXPECT_EQ(rsp->nested_type(0)->nested_type(0)->full_name(),
            "tradegw.api.GetLoginRsp.LoginReq.PropertiesEntry");
}

// Only the command kind of a pulled message is typed with its enumeration;
// everywhere else an enumerated value travels in a plain int32.
TEST(TradingSchemaFiles, TypeOnlyTheCommandKindWithItsEnumeration) {
  const FieldDescriptor* cmd_type = tradegw::api::PullMsgRsp::descriptor()->FindFieldByName("cmd_type");
  ASSERT_NE(cmd_type, nullptr);
  EXPECT_EQ(cmd_type->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(cmd_type->enum_type()->full_name(), "tradegw.api.PullMsgRsp.CmdType");
  // The message body travels as raw bytes, not as a typed message.
  EXPECT_EQ(tradegw::api::PullMsgRsp::descriptor()->FindFieldByName("msg_body")->type(),
            FieldDescriptor::TYPE_BYTES);

  // Full names in the form package.Message.field, the form that FindFieldByName expects.
  const std::vector<std::string> plain_int32 = {
      "core.api.Order.side",          "core.api.Order.status",
      "core.api.ExecRpt.exec_type",   "core.api.Position.side",
      "core.api.ConnectionStatus.state", "core.api.AccountChannel.mode",
      "strategy.api.Strategy.stage",  "backtest.api.BacktestReq.mode",
      "trade.api.GetPositionsReq.side"};
  for (const std::string& name : plain_int32) {
    const FieldDescriptor* field = pool().FindFieldByName(name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_EQ(field->type(), FieldDescriptor::TYPE_INT32) << name;
  }
}

TEST(TradingSchemaFiles, KeepEnumerationValuesInDeclarationOrderWithTheirSpelling) {
  // Values stay in declaration order, not number order: value(16) is number 999, yet value(17)
  // follows it. The spelling of each name is part of the contract and is compared verbatim.
  const EnumDescriptor* reasons = core::api::OrderRejectReason_descriptor();
  ASSERT_EQ(reasons->value_count(), 21);
  EXPECT_EQ(reasons->value(15)->name(), "OrderRejectReason_SymbolSusppended");
  EXPECT_EQ(reasons->value(16)->number(), 999);
  EXPECT_EQ(reasons->value(17)->name(), "CancelOrderRejectReason_OrderFinalized");

  const EnumDescriptor* file_enums[] = {
      core::api::ExecType_descriptor(),       core::api::OrderStatus_descriptor(),
      core::api::OrderRejectReason_descriptor(), core::api::OrderSide_descriptor(),
      core::api::OrderType_descriptor(),      core::api::OrderDuration_descriptor(),
      core::api::OrderQualifier_descriptor(), core::api::OrderStyle_descriptor(),
      core::api::PositionSide_descriptor(),   core::api::PositionEffect_descriptor(),
      core::api::CashPositionChangeReason_descriptor()};
  const FileDescriptor* account = pool().FindFileByName("account.proto");
  // Compares descriptor pointers, so account.proto must declare its enums in exactly the order the
  // array lists them.
  for (int i = 0; i < account->enum_type_count(); ++i) EXPECT_EQ(account->enum_type(i), file_enums[i]);

  struct Validity {
    // Points at a generated IsValid function, which accepts only numbers that the enum declares.
    bool (*is_valid)(int);
    std::vector<int> valid;
    std::vector<int> invalid;
  };
  // Each set straddles the edges of a gap. For OrderRejectReason, 8 and 10 are valid while 9 is
  // not, and 999 is valid while 998 is not. For ExecType, 0 and 1 are valid, 2 and 3 are not, 19
  // is valid and 20 is not.
  const Validity checks[] = {
      {core::api::OrderRejectReason_IsValid, {0, 8, 10, 16, 101, 104, 999}, {-1, 9, 17, 100, 105, 998}},
      {core::api::ExecType_IsValid, {0, 1, 4, 19}, {2, 3, 20, -1}},
      {core::api::AccountChannel_Mode_IsValid, {0, 3}, {4, 7, -1}},
      {core::api::ConnectionStatus_State_IsValid, {0, 6}, {7, -1}},
      {tradegw::api::PullMsgRsp_CmdType_IsValid, {0, 3}, {4, 7}},
  };
  for (const Validity& check : checks) {
    for (int value : check.valid) EXPECT_TRUE(check.is_valid(value)) << value;
    for (int value : check.invalid) EXPECT_FALSE(check.is_valid(value)) << value;
  }
}

// The storage-mapper and standard-time options read back as extensions of the
// field options.
TEST(TradingSchemaFiles, CarryTheStorageMapperOptionsOnTheirFields) {
  struct Case {
    const char* field;
    bool stdtime;
    const char* moretags;  // nullptr: no tag
  };
  const Case cases[] = {
      {"core.api.Order.cl_ord_id", false, "xorm:\"pk\""},
      {"core.api.Order.created_at", true, "xorm:\"index\""},
      {"core.api.Order.updated_at", true, nullptr},
      {"core.api.ExecRpt.cl_ord_id", false, nullptr},
      {"core.api.Position.side", false, "xorm:\"pk\""},
      {"core.api.Account.updated_at", true, "xorm:\"updated\""},
      {"core.api.AccountConnection.account", false, "xorm:\"extends\""},
      {"core.api.AccountConnection.conn_properties", false, "xorm:\"json\""},
      {"core.api.Log.created_at", true, "xorm:\"created\""},
      {"strategy.api.Strategy.created_at", true, "xorm:\"created\""},
      {"backtest.api.FinishReq.date", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* field = pool().FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto& options = field->options();
    // HasExtension tells an option that is absent apart from one set to false. A stdtime of false
    // in a case therefore demands that the option is not set at all.
    EXPECT_EQ(options.HasExtension(gogoproto::stdtime), c.stdtime);
    if (c.stdtime) {
      EXPECT_TRUE(options.GetExtension(gogoproto::stdtime));
    }
    // The moretags text is compared exactly, quotes included, against the string stored in the
    // field options.
    EXPECT_EQ(options.HasExtension(gogoproto::moretags), c.moretags != nullptr);
    if (c.moretags) {
      EXPECT_EQ(options.GetExtension(gogoproto::moretags), c.moretags);
    }
  }
  // Only GetExtension is checked here. It returns false when the option is absent, so the
  // expectation holds only when stdduration is set to true.
  const auto& duration = pool().FindFieldByName("performance.api.IndicatorDuration.duration")->options();
  EXPECT_TRUE(duration.GetExtension(gogoproto::stdduration));
}

}  // namespace
